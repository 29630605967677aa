// The host programs as processes. The video host: its usage errors, how it names a taken output, and
// real interrupts (SIGINT, SIGTERM, SIGHUP) sent to it in the middle of a run. The picture demo host:
// Ctrl-C stops its loop at the next failure, whatever the message. The host under test is
// braxen_restore_reduced (the host's own code with the Wan widths of the small assets), restoring the
// four-frame clip that make_braxen_assets --small writes.
//
// To catch a host at a known point, its standard error (the demo's standard output) is a one-page pipe: once the run's temporary
// movie exists, the test fills that pipe and waits until the host's next progress line blocks the
// run's thread there (the engine cannot reach a cancel check) until the test reads the pipe again.
#include "tests/support/clips.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kFiller = '\x01';

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// One run of a host program. The stream `piped` (1 standard output, 2 standard error) goes to a pipe
// the test reads; the other one to `other_file`.
class HostRun {
 public:
  HostRun(const std::vector<std::string>& args, const fs::path& other_file, const char* program = BRAXEN_HOST,
          int piped = 2) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read_ = fds[0];
    write_ = fds[1];
    ::fcntl(write_, F_SETPIPE_SZ, 4096);
    std::vector<char*> argv{const_cast<char*>(program)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 3 - piped, other_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, write_, piped);
    const int spawned = posix_spawn(&pid_, program, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("posix_spawn");
    // The test's own way into the pipe, to fill it: a description of its own, so that making it
    // non-blocking leaves the host's standard error blocking.
    filler_ = ::open(("/proc/self/fd/" + std::to_string(write_)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ::close(write_);
    write_ = -1;
    ::fcntl(read_, F_SETFL, O_NONBLOCK);
  }

  ~HostRun() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    ::close(read_);
    if (filler_ >= 0) ::close(filler_);
  }

  // Reads what the program wrote to the pipe until `ready` holds; false after 120 s.
  bool read_until(const std::function<bool()>& ready) {
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (!ready()) {
      if (Clock::now() > deadline || exited()) return ready();
      pollfd p{read_, POLLIN, 0};
      if (::poll(&p, 1, 2) > 0) drain();
    }
    return true;
  }

  // Fills the pipe: the program's next write to it blocks.
  void stall() {
    const std::string block(512, kFiller);
    while (::write(filler_, block.data(), block.size()) > 0) {
    }
    while (::write(filler_, block.data(), 1) > 0) {
    }
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // Waits until the program's main thread is blocked writing to descriptor `fd` (the pipe filled);
  // false when it exits first or after 120 s.
  bool wait_blocked_writing(int fd) {
    const std::string expected = "1 0x" + std::to_string(fd) + " ";  // write(fd, ...)
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < deadline && !exited()) {
      std::ifstream in("/proc/" + std::to_string(pid_) + "/syscall");
      std::string line;
      std::getline(in, line);
      if (line.compare(0, expected.size(), expected) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Reads standard error to its end and reaps the host; the wait status.
  int finish() {
    ::close(filler_);
    filler_ = -1;
    for (;;) {
      pollfd p{read_, POLLIN, 0};
      ::poll(&p, 1, 100);
      if (!drain() && exited()) break;
    }
    return wait();
  }

  // What came through the pipe, without the filler.
  std::string text() const {
    std::string t = text_;
    t.erase(std::remove(t.begin(), t.end(), kFiller), t.end());
    return t;
  }

 private:
  // Reads what is there; false at the end of the pipe or when nothing is there.
  bool drain() {
    char buffer[4096];
    const ssize_t n = ::read(read_, buffer, sizeof buffer);
    if (n <= 0) return false;
    text_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  bool exited() {
    if (reaped_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      status_ = status;
    }
    return reaped_;
  }

  int wait() {
    if (!reaped_) {
      ::waitpid(pid_, &status_, 0);
      reaped_ = true;
    }
    return status_;
  }

  pid_t pid_ = -1;
  int read_ = -1;
  int write_ = -1;
  int filler_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string text_;
};

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

class BraxenHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    assets_ = new omb::test::TempDir;
    const std::string command = std::string("'") + BRAXEN_ASSETS + "' --small '" + assets_->path().string() +
                                "' > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  static void TearDownTestSuite() {
    delete assets_;
    assets_ = nullptr;
  }
  void SetUp() override { fs::create_directory(out_dir()); }

  static fs::path models() { return assets_->path() / "models"; }
  static fs::path clip() { return assets_->path() / "clip.mp4"; }
  fs::path out_dir() const { return work_ / "out"; }
  fs::path output() const { return out_dir() / "clip-x4.mp4"; }
  fs::path temporary() const { return out_dir() / "clip-x4-brax-video.mp4"; }

  // The host restoring the clip into `output()`, with progress lines from the first frame on.
  std::unique_ptr<HostRun> start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--x4", "--expected", "0.001"};
    args.insert(args.end(), extra.begin(), extra.end());
    for (const fs::path& p : {models(), clip(), output()}) args.push_back(p.string());
    return std::make_unique<HostRun>(args, work_ / "stdout.txt");
  }

  // Starts a run and holds it once its temporary movie exists: the host's thread is blocked writing
  // its first progress line (after the first frame), where no cancel check can run.
  std::unique_ptr<HostRun> start_and_hold() {
    auto host = start();
    EXPECT_TRUE(host->read_until([&] { return fs::exists(temporary()); })) << host->text();
    host->stall();
    EXPECT_TRUE(host->wait_blocked_writing(2)) << host->text();
    return host;
  }

  static omb::test::TempDir* assets_;
  omb::test::TempDir work_;
};

omb::test::TempDir* BraxenHostTest::assets_ = nullptr;

TEST_F(BraxenHostTest, NumbersThatAreNotSecondsAreUsageErrors) {
  struct Case {
    std::vector<std::string> options;
    int status;  // 2 usage; 1 the engine's refusal of the missing input
  };
  const Case cases[] = {
      {{"--start", "-1"}, 2},       {{"--start", "-0.001"}, 2},  {{"--start", "nan"}, 2},
      {{"--start", "inf"}, 2},      {{"--start", "-inf"}, 2},    {{"--start", "1e400"}, 2},
      {{"--duration", "inf"}, 2},   {{"--duration", "nan"}, 2},  {{"--duration", "-inf"}, 2},
      {{"--expected", "inf"}, 2},   {{"--expected", "nan"}, 2},  {{"--expected", "-inf"}, 2},
      {{"--start", "1.5x"}, 2},     {{"--start"}, 2},
      {{"--start", "0"}, 1},        {{"--start", "-0"}, 1},      {{"--start", "2.5"}, 1},
      {{"--duration", "-1"}, 1},    {{"--expected", "-3"}, 1},   {{"--expected", "0"}, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.options;
    for (const char* p : {"models", "absent-input.mp4", "absent-output.mp4"}) args.push_back(p);
    HostRun host(args, work_ / "stdout.txt");
    const int status = host.finish();
    std::string shown;
    for (const std::string& a : c.options) shown += a + " ";
    EXPECT_EQ(exit_code(status), c.status) << shown << host.text();
    if (c.status == 1) EXPECT_EQ(host.text(), "input movie missing\n") << shown;
  }
}

TEST_F(BraxenHostTest, TakenOutputIsNamedWithTheTemporaryMovie) {
  for (const fs::path& taken : {output(), temporary()}) {
    std::ofstream(taken) << "precious";
    HostRun host({models().string(), clip().string(), output().string()}, work_ / "stdout.txt");
    EXPECT_EQ(exit_code(host.finish()), 1);
    const std::string expected = std::string("输出或临时文件已经存在\n") +
                                 "  output: " + output().string() + (taken == output() ? " (exists)" : "") +
                                 "\n  temporary movie: " + temporary().string() +
                                 (taken == temporary() ? " (exists)" : "") + "\n";
    EXPECT_EQ(host.text(), expected);
    EXPECT_EQ(listing(out_dir()), std::vector<std::string>{taken.filename().string()});
    fs::remove(taken);
  }
}

// One interrupt of any of the three kinds cancels: the engine removes its files, the host exits 130.
TEST_F(BraxenHostTest, OneInterruptCancelsAndLeavesNothing) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    auto host = start_and_hold();
    host->signal(sig);
    const int status = host->finish();  // reading the pipe lets the run go on to its cancel check
    EXPECT_EQ(exit_code(status), 130) << strsignal(sig) << "\n" << host->text();
    EXPECT_NE(host->text().find("cancelled\n"), std::string::npos);
    EXPECT_TRUE(listing(out_dir()).empty()) << strsignal(sig);
  }
}

// Ctrl-C while a frame is being decoded stops the run inside that frame; it does not wait for the
// frame to be finished and written. Each of the clip's two frames prints a progress line once written
// ("progress 10%", then "progress 20%"). The host is held at the first line, released, and
// interrupted a moment later, while it decodes the second frame (at the decoder's full width a
// 96 x 64 frame takes seconds).
TEST_F(BraxenHostTest, InterruptInsideAFrameDoesNotFinishIt) {
  const fs::path two_frames = work_ / "two-frames.mp4";
  omb::test::make_clip(two_frames, 96, 64, 2, "30000/1001", 0);
  HostRun host({"--x4", "--expected", "0.264", models().string(), two_frames.string(), output().string()},
               work_ / "stdout.txt");
  ASSERT_TRUE(host.read_until([&] { return fs::exists(temporary()); })) << host.text();
  host.stall();
  ASSERT_TRUE(host.wait_blocked_writing(2)) << host.text();
  ASSERT_TRUE(host.read_until([&] { return host.text().find("progress 10%\n") != std::string::npos; }))
      << host.text();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  host.signal(SIGINT);
  const int status = host.finish();
  EXPECT_EQ(exit_code(status), 130) << host.text();
  EXPECT_NE(host.text().find("cancelled\n"), std::string::npos) << host.text();
  EXPECT_EQ(host.text().find("progress 20%"), std::string::npos) << host.text();
  EXPECT_TRUE(listing(out_dir()).empty());
}

// A second interrupt ends the host while the engine is still held: the host removes the run's
// temporary movie itself, leaves what others made beside it, and a rerun to the same output works.
TEST_F(BraxenHostTest, SecondInterruptRemovesTheRunsFilesAndAllowsARerun) {
  fs::create_directory(out_dir() / ".brax-tiles-before");
  std::ofstream(out_dir() / "unrelated.txt") << "keep";
  for (const auto& [first, second] : {std::make_pair(SIGINT, SIGINT), std::make_pair(SIGTERM, SIGHUP)}) {
    auto host = start_and_hold();
    host->signal(first);
    // Made during the run, by another process than the host.
    ASSERT_EQ(std::system(("mkdir '" + (out_dir() / ".brax-tiles-during").string() + "'").c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    host->signal(second);
    const int status = host->finish();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == second) << status << "\n" << host->text();
    EXPECT_EQ(listing(out_dir()),
              (std::vector<std::string>{".brax-tiles-before", ".brax-tiles-during", "unrelated.txt"}));
    fs::remove(out_dir() / ".brax-tiles-during");
  }
  auto rerun = start();
  EXPECT_EQ(exit_code(rerun->finish()), 0) << rerun->text();
  EXPECT_TRUE(fs::is_regular_file(output()));
  std::ifstream printed(work_ / "stdout.txt");
  std::string first_line;
  std::getline(printed, first_line);
  EXPECT_EQ(first_line, output().string());
}

// A signal ignored by whoever started the host stays ignored: SIGHUP under nohup, SIGINT for a
// background job of a script. The run goes on to its end.
TEST_F(BraxenHostTest, SignalsIgnoredAtStartStayIgnored) {
  for (const int sig : {SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    struct sigaction ignore {}, saved {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(sig, &ignore, &saved), 0);
    std::unique_ptr<HostRun> host;
    try {
      host = start_and_hold();  // inherits the disposition
    } catch (...) {
      ::sigaction(sig, &saved, nullptr);
      throw;
    }
    ::sigaction(sig, &saved, nullptr);
    host->signal(sig);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    host->signal(sig);  // a second one would end a run that took it
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(exit_code(host->finish()), 0) << host->text();
    EXPECT_TRUE(fs::is_regular_file(output()));
    EXPECT_EQ(listing(out_dir()), std::vector<std::string>{output().filename().string()});
    fs::remove(output());
  }
}

// Signals that arrive once the run has ended change nothing: the host is held while it writes its
// success line (standard output is a full pipe), where two Ctrl-C would otherwise kill it, or end
// it after removing its output.
TEST_F(BraxenHostTest, SignalsAfterTheRunEndedChangeNothing) {
  std::vector<std::string> args = {"--x4"};
  for (const fs::path& p : {models(), clip(), output()}) args.push_back(p.string());
  HostRun host(args, work_ / "stderr.txt", BRAXEN_HOST, 1);
  host.stall();
  ASSERT_TRUE(host.wait_blocked_writing(1));
  host.signal(SIGINT);
  host.signal(SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int status = host.finish();
  EXPECT_EQ(exit_code(status), 0) << status;
  EXPECT_EQ(host.text().substr(0, output().string().size() + 1), output().string() + "\n") << host.text();
  EXPECT_TRUE(fs::is_regular_file(output()));
}

// The demo host restores three pictures. Ctrl-C arrives once the first is restored; the second
// "picture" is a pipe the test feeds only then, so its failure ("image open failed", not "cancelled")
// comes after the interrupt and must end the loop: the third is never started.
TEST(DemoHostTest, InterruptStopsAtTheNextFailureWhateverItsMessage) {
  omb::test::TempDir work;
  const std::string command = std::string("'") + DEMO_ASSETS + "' '" + work.path().string() + "' > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const fs::path broken = work / "broken.png";
  ASSERT_EQ(::mkfifo(broken.c_str(), 0644), 0);
  fs::copy_file(work / "picture.png", work / "third.png");
  HostRun demo({"--weights", (work / "weights").string(), (work / "package").string(), (work / "out").string(),
                (work / "picture.png").string(), broken.string(), (work / "third.png").string()},
               work / "stdout.txt", DEMO_HOST, 2);
  ASSERT_TRUE(demo.read_until([&] { return fs::exists(work / "out/picture-restored.png"); })) << demo.text();
  demo.signal(SIGINT);
  // The demo now waits in opening the pipe; feed it something that is no picture.
  int fd = -1;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (fd < 0 && Clock::now() < deadline) {
    fd = ::open(broken.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(fd, 0);
  ::close(fd);
  const int status = demo.finish();
  std::ifstream in(work / "stdout.txt");
  const std::string printed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(exit_code(status), 1) << printed << demo.text();
  EXPECT_NE(printed.find("picture.png: 1440x1080"), std::string::npos) << printed;
  EXPECT_NE(printed.find("broken.png: image open failed"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("third.png"), std::string::npos) << printed;
}

}  // namespace
