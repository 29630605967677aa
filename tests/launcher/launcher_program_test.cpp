// The built launcher program, run from a bundle laid out in a temporary folder: exit status 1, the
// exact alert on standard error in the chosen language, and waiting for Enter only on a terminal.
#include "Native/IntelStartup/startup.h"

#include "native/platform/sysctl.h"
#include "tests/support/app_bundle.h"
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace {

namespace fs = std::filesystem;

// A file descriptor closed when it goes away.
class Fd {
 public:
  // The default of -1 stands for no descriptor. A failed open() also returns -1, so wrapping its
  // result directly is fine: get() then shows the failure and the destructor skips the close.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    // Zero is a valid descriptor, so the test is for negative numbers, not for zero.
    if (fd_ >= 0) ::close(fd_);
  }
  // Two copies would close the same number twice, and the second close could hit a descriptor
  // opened in between. Deleting these also leaves the class without move operations.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string read_file(const fs::path& path) {
  // A file that cannot be opened reads as an empty string, so a missing capture file looks the
  // same as no output.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Outcome {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// The built program's bundle, copied into a temporary folder, and runs of it.
class LauncherProgramTest : public ::testing::Test {
 protected:
  LauncherProgramTest() {
    const fs::path built = OMB_LAUNCHER_PATH;
    // The program sits at Contents/MacOS/launcher, so two steps up give "Contents". Working on a
    // copy lets a test delete the resources without touching the build.
    const fs::path built_contents = built.parent_path().parent_path();
    contents_ = dir_ / "Ombrel2.app" / "Contents";
    fs::create_directories(contents_ / "MacOS");
    fs::copy_file(built, contents_ / "MacOS" / "launcher");
    fs::copy_file(built_contents / "Info.json", contents_ / "Info.json");
    // Without the recursive option the language folders inside "Resources" would not be copied.
    fs::copy(built_contents / "Resources", contents_ / "Resources", fs::copy_options::recursive);
    // Info.json has to be in place before this line: the identifier comes from it, and both
    // dereferences need a value to be there.
    domain_ = *omb::platform::Bundle::at_path(dir_ / "Ombrel2.app")->identifier();
  }

  // Runs the program with only `variables` (plus HOME and XDG_CONFIG_HOME) in its environment and
  // `input` as its standard input.
  Outcome run(const std::map<std::string, std::string>& variables, int input) {
    std::map<std::string, std::string> all = {
        {"HOME", (dir_ / "home").string()}, {"XDG_CONFIG_HOME", (dir_ / "config").string()}};
    // Assigned after the defaults, so a case may also replace HOME or XDG_CONFIG_HOME.
    for (const auto& [name, value] : variables) all[name] = value;
    std::vector<std::string> entries;
    for (const auto& [name, value] : all) entries.push_back(name + "=" + value);
    std::vector<char*> env;
    // The pointers are taken only once `entries` is complete. A later push_back could move the
    // strings and leave the earlier pointers dangling.
    for (std::string& e : entries) env.push_back(e.data());
    env.push_back(nullptr);

    const fs::path program = contents_ / "MacOS" / "launcher";
    const fs::path out = dir_ / "stdout", err = dir_ / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy that dup2 makes in the child has no close-on-exec flag, so descriptors opened with
    // O_CLOEXEC still arrive as standard input while the originals close.
    posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    // Several runs in one test share these two files, and O_TRUNC drops what the previous run
    // printed.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // argv takes pointers to mutable characters, hence a local string rather than the path's own
    // storage.
    std::string argv0 = program.string();
    char* argv[] = {argv0.data(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    Outcome result;
    EXPECT_EQ(spawned, 0) << "cannot start " << program;
    // There is no child to wait for here, and with pid still -1 waitpid would wait for any child
    // of the test process.
    if (spawned != 0) return result;
    int wstatus = 0;
    // A signal can interrupt the wait before the child ends, so only EINTR leads to another try.
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal leaves the status at -1, which no test takes for the expected 1.
    if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    // Read after the wait, when the child has ended and written everything it will write.
    result.out = read_file(out);
    result.err = read_file(err);
    return result;
  }

  // /dev/null is not a terminal and gives end of file at once, so a run without an explicit input
  // cannot hang on a read.
  Outcome run(const std::map<std::string, std::string>& variables) {
    const Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    return run(variables, null.get());
  }

  // Writes into the folder that run() passes as XDG_CONFIG_HOME, under the launcher's own domain.
  // Call it before run(), since the program reads the choice while it runs.
  void store_language(const std::string& language) {
    omb::test::write_user_defaults(dir_ / "config", domain_, {{"appLanguage", language}});
  }

  // The alert expected of this machine: the Intel text unless the hardware supports arm64.
  static std::string alert(const std::string& title, const std::string& intel,
                           const std::string& rosetta, const std::string& button) {
    std::int32_t arm64 = 0;
    std::size_t size = sizeof arm64;
    // A failed query counts as hardware without arm64, whatever the call left in the variable.
    if (omb::platform::sysctl::by_name("hw.optional.arm64", &arm64, &size) != 0) arm64 = 0;
    return "critical: " + title + "\n" + (arm64 ? rosetta : intel) + "\n[" + button + "]\n";
  }
  // The lookup keys are themselves the Simplified Chinese texts, so this is the expected alert
  // both for "zh-Hans" and for a bundle without any table.
  static std::string chinese_alert() {
    return alert(QDStartupTitleText, QDIntelText, QDRosettaText, QDQuitButtonText);
  }
  static std::string english_alert() {
    return alert("Startup Failed",
                 "This app runs only on Macs with Apple Silicon (M-series chips). Intel processors "
                 "are not supported.",
                 "The app can’t start in native Apple Silicon mode. Turn off “Open using Rosetta” "
                 "and try again.",
                 "Quit");
  }
  static std::string traditional_chinese_alert() {
    return alert("啟動失敗",
                 "此應用程式只能在 Apple Silicon（M 系列晶片）Mac 上執行，不支援 Intel 處理器。",
                 "無法以 Apple Silicon 原生模式啟動，請關閉「使用 Rosetta 開啟」後再試一次。", "結束");
  }
  static std::string german_alert() {
    return alert("Start fehlgeschlagen",
                 "Diese App läuft nur auf Mac-Computern mit Apple Silicon (Chips der M-Serie). "
                 "Intel-Prozessoren werden nicht unterstützt.",
                 "Die App kann nicht im nativen Apple-Silicon-Modus starten. Deaktiviere „Mit "
                 "Rosetta öffnen“ und versuche es erneut.",
                 "Beenden");
  }

  omb::test::TempDir dir_;
  fs::path contents_;
  std::string domain_;
};

TEST_F(LauncherProgramTest, ShowsTheAlertInTheUsersLanguageAndExitsWithOne) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> variables;
    std::optional<std::string> stored;
    std::string expected;
  };
  // In the LANGUAGE case "ko" has no table, so the search moves on to zh_TW and ends at
  // Traditional Chinese. The stored "pt" is unsupported too, and zh_HK from LC_ALL decides
  // instead.
  const Case cases[] = {
      {"C locale", {{"LANG", "C"}}, std::nullopt, english_alert()},
      {"German locale", {{"LANG", "de_DE.UTF-8"}}, std::nullopt, german_alert()},
      {"LANGUAGE list to Taiwan",
       {{"LANGUAGE", "ko:zh_TW"}, {"LANG", "ko_KR.UTF-8"}}, std::nullopt,
       traditional_chinese_alert()},
      {"Stored choice wins", {{"LANG", "de_DE.UTF-8"}}, "zh-Hans", chinese_alert()},
      {"Stored unsupported choice ignored", {{"LC_ALL", "zh_HK.UTF-8"}}, "pt",
       traditional_chinese_alert()},
  };
  for (const Case& c : cases) {
    // Clears the choice stored by an earlier case, so that a case with nothing stored depends on
    // its environment alone.
    fs::remove_all(dir_ / "config");
    if (c.stored) store_language(*c.stored);
    const Outcome r = run(c.variables);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, c.expected) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

TEST_F(LauncherProgramTest, WithoutLanguageFoldersTheKeysAreShown) {
  fs::remove_all(contents_ / "Resources");
  // The folder is put back empty: the bundle keeps its layout and only the tables are gone.
  fs::create_directories(contents_ / "Resources");
  const Outcome r = run({{"LANG", "fr_FR.UTF-8"}});
  EXPECT_EQ(r.status, 1);
  // French is a supported language, yet without fr.lproj and without a table of the bundle's own
  // each text falls back to its key.
  EXPECT_EQ(r.err, chinese_alert());
}

TEST_F(LauncherProgramTest, WaitsForEnterOnATerminalOnly) {
  // A terminal holding one line: the program reads it (the button is pressed) and exits.
  const Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_GE(master.get(), 0);
  // grantpt and unlockpt must both succeed before the other side of the terminal can be opened by
  // name.
  ASSERT_EQ(::grantpt(master.get()), 0);
  ASSERT_EQ(::unlockpt(master.get()), 0);
  // O_NOCTTY keeps this from becoming the controlling terminal of the test process.
  const Fd terminal(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_GE(terminal.get(), 0);
  // Bytes written to the master side arrive as typed input. The line is queued before the program
  // starts, so its read returns without anybody pressing a key.
  ASSERT_EQ(::write(master.get(), "\n", 1), 1);
  const Outcome on_terminal = run({{"LANG", "en_US.UTF-8"}}, terminal.get());
  EXPECT_EQ(on_terminal.status, 1);
  EXPECT_EQ(on_terminal.err, english_alert());
  int unread = -1;
  // FIONREAD gives the number of bytes still waiting, so 0 means that the program took the line.
  ASSERT_EQ(::ioctl(terminal.get(), FIONREAD, &unread), 0);
  EXPECT_EQ(unread, 0) << "the line was not read";

  // A pipe is nobody to answer: its line stays unread.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  // Both ends get an owner at once, so they are closed even when a later ASSERT leaves the test
  // early.
  const Fd read_end(ends[0]), write_end(ends[1]);
  ASSERT_EQ(::write(write_end.get(), "\n", 1), 1);
  const Outcome on_pipe = run({{"LANG", "en_US.UTF-8"}}, read_end.get());
  EXPECT_EQ(on_pipe.status, 1);
  EXPECT_EQ(on_pipe.err, english_alert());
  ASSERT_EQ(::ioctl(read_end.get(), FIONREAD, &unread), 0);
  // The single newline byte is still in the pipe, which shows that the program did not read from
  // it.
  EXPECT_EQ(unread, 1);
}

}  // namespace
