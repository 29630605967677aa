// The video host: restores one clip of a movie through bx::RestoreVideo and reports its progress.
// It uses the library's public header only.
//
//   braxen_restore [--x2|--x4] [--wan-streaming] [--no-wan-tensorops] [--no-flash-tensorops]
//                  [--start S] [--duration S] [--expected S] <model dir> <input> <output>
//
// Each option maps onto one argument of the call (start 0, duration 0 = to the end, expected 0 = no
// progress while decoding, unless given); the numbers must be finite and the start not negative.
// Progress goes to standard error: a bar redrawn at most ten times a second on a terminal, otherwise
// a line per tenth. Ctrl-C, SIGTERM and SIGHUP cancel the run (the engine removes what it made); a
// second one ends the program at once, after removing the temporary movie, the output and the tile
// scratch directory this run made (the engine has no chance to). A signal that was ignored when the
// program started (SIGHUP under nohup, SIGINT in a script's background job) stays ignored, and once
// the run has ended no signal changes its outcome. Unless the environment says otherwise, the
// program starts itself again once with idle threads that sleep (tools/thread_pools.h). Exit status:
// 0 done (the output path and the elapsed time on standard output), 1 the engine's message, 2 usage,
// 130 cancelled.
#include "native/braxen/restore_video.h"
#include "tools/run_files.h"
#include "tools/thread_pools.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<int> g_signals{0};
std::atomic<int> g_last_signal{0};
std::atomic<int> g_wake_fd{-1};

// Async-signal-safe: counts the signal and wakes the watcher thread.
void on_signal(int signal) {
  const int saved = errno;
  g_last_signal.store(signal);
  g_signals.fetch_add(1);
  const int fd = g_wake_fd.load();
  const char byte = 1;
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

// Ends the process by `signal` with its default action, as if the host had never caught it.
[[noreturn]] void end_by(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  ::sigaction(signal, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

// The interrupts of one run. The first signal asks the engine to cancel; the engine then removes
// what it made and the run ends with "cancelled". A second signal does not wait for that: the watcher
// thread removes what this run made (RunFiles) and ends the program. The watcher also claims the run's
// files while it works, so that a scratch directory with no file open at the second signal is known.
// A signal ignored by the process that started this one is left ignored. Once the run has ended its
// outcome is settled: signals are taken and ignored until the process is gone (libtorch's teardown
// after main takes a while; a signal must not turn a finished run into a killed one).
class Interrupts {
 public:
  explicit Interrupts(braxen_host::RunFiles& files) : files_(files) {
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
    g_wake_fd.store(pipe_[1]);
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : kSignals) {
      struct sigaction inherited {};
      if (::sigaction(signal, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
      ::sigaction(signal, &action, nullptr);
    }
    thread_ = std::thread([this] { watch(); });
  }

  ~Interrupts() {
    run_ended();
    stop_.store(true);
    const char byte = 0;
    if (pipe_[1] >= 0) (void)!::write(pipe_[1], &byte, 1);
    thread_.join();
    // Not the default action: the run is over, so a signal from here on must not end the process.
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    for (const int signal : kSignals) ::sigaction(signal, &action, nullptr);
    g_wake_fd.store(-1);
    for (const int fd : pipe_)
      if (fd >= 0) ::close(fd);
  }

  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;

  bool cancelled() const { return g_signals.load() > 0; }

  // RestoreVideo has returned: what is left beside the output is no longer the run's to remove.
  void run_ended() {
    const std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
  }

 private:
  void watch() {
    for (;;) {
      pollfd wake{pipe_[0], POLLIN, 0};
      if (pipe_[0] < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      } else if (::poll(&wake, 1, 250) > 0) {
        char bytes[64];
        while (::read(pipe_[0], bytes, sizeof bytes) > 0) {
        }
      }
      if (stop_.load()) return;
      const std::lock_guard<std::mutex> lock(mutex_);
      // After the run has ended, what it left is its result and its outcome stands.
      if (ended_) continue;
      files_.claim();
      if (g_signals.load() >= 2) {
        files_.remove_claimed();
        end_by(g_last_signal.load());
      }
    }
  }

  braxen_host::RunFiles& files_;
  int pipe_[2] = {-1, -1};
  std::mutex mutex_;
  bool ended_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The engine's refusal when the output or the temporary movie beside it is taken.
constexpr char kFilesExist[] = "输出或临时文件已经存在";

// The engine's message without the backtrace libtorch appends to its own errors.
std::string message_of(const std::exception& e) {
  std::string text = e.what();
  const std::size_t trace = text.find("\nException raised from ");
  if (trace != std::string::npos) text.erase(trace);
  return text;
}

int usage() {
  std::fprintf(stderr,
               "usage: braxen_restore [--x2|--x4] [--wan-streaming] [--no-wan-tensorops] "
               "[--no-flash-tensorops] [--start S] [--duration S] [--expected S] <model dir> <input> "
               "<output>\n");
  return 2;
}

// A finite number of seconds, the whole argument; false when it is not one.
bool parse_seconds(const char* text, double& out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  if (*end != '\0' || errno == ERANGE || !std::isfinite(v)) return false;
  out = v;
  return true;
}

// Draws the progress fractions the engine reports.
class ProgressBar {
 public:
  ProgressBar() : terminal_(::isatty(STDERR_FILENO) == 1) {}

  void operator()(double p) {
    if (!std::isfinite(p)) return;
    p = std::min(std::max(p, 0.0), 1.0);
    if (terminal_) {
      const auto now = std::chrono::steady_clock::now();
      if (drawn_ && p < 1.0 && now - last_ < std::chrono::milliseconds(100)) return;
      last_ = now;
      drawn_ = true;
      constexpr int kWidth = 40;
      const int filled = static_cast<int>(p * kWidth);
      std::string bar(static_cast<std::size_t>(filled), '#');
      bar.append(static_cast<std::size_t>(kWidth - filled), '-');
      std::fprintf(stderr, "\r[%s] %5.1f%%", bar.c_str(), p * 100.0);
      if (p >= 1.0) std::fputc('\n', stderr);
      std::fflush(stderr);
    } else {
      const int tenth = static_cast<int>(std::floor(p * 10.0 + 1e-9));
      while (tenths_ < tenth) {
        ++tenths_;
        std::fprintf(stderr, "progress %d%%\n", tenths_ * 10);
      }
    }
  }

  // Ends a bar left half drawn.
  void close() {
    if (terminal_ && drawn_) std::fputc('\n', stderr);
    drawn_ = false;
  }

 private:
  bool terminal_;
  bool drawn_ = false;
  int tenths_ = 0;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace

int main(int argc, char** argv) {
  braxen_host::settle_thread_pools(argv);
  bx::BraxOptions options;
  double start_s = 0, duration_s = 0, expected_s = 0;
  std::vector<const char*> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--x2") {
      options.x2 = true;
    } else if (arg == "--x4") {
      options.x4 = true;
    } else if (arg == "--wan-streaming") {
      options.wan_streaming = true;
    } else if (arg == "--no-wan-tensorops") {
      options.wan_tensorops = false;
    } else if (arg == "--no-flash-tensorops") {
      options.flash_tensorops = false;
    } else if (arg == "--start" || arg == "--duration" || arg == "--expected") {
      double* target = arg == "--start" ? &start_s : arg == "--duration" ? &duration_s : &expected_s;
      if (i + 1 >= argc || !parse_seconds(argv[++i], *target)) return usage();
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usage();
    } else {
      positional.push_back(argv[i]);
    }
  }
  if (positional.size() != 3 || start_s < 0) return usage();

  const std::filesystem::path output = positional[2];
  braxen_host::RunFiles files(output);
  Interrupts interrupts(files);
  ProgressBar bar;
  const auto begin = std::chrono::steady_clock::now();
  try {
    bx::RestoreVideo(
        positional[1], output, positional[0], start_s, duration_s, expected_s,
        [&interrupts] { return interrupts.cancelled(); }, [&bar](double p) { bar(p); }, options);
  } catch (const std::exception& e) {
    interrupts.run_ended();
    bar.close();
    if (interrupts.cancelled() && std::strcmp(e.what(), "cancelled") == 0) {
      std::fprintf(stderr, "cancelled\n");
      return 130;
    }
    const std::string message = message_of(e);
    std::fprintf(stderr, "%s\n", message.c_str());
    if (message == kFilesExist) {
      // Name the two paths the engine checks, and which of them is taken.
      const std::pair<const char*, std::filesystem::path> paths[] = {{"output", files.output()},
                                                                    {"temporary movie", files.temporary()}};
      for (const auto& [what, path] : paths) {
        std::error_code ec;
        const bool taken = std::filesystem::exists(std::filesystem::symlink_status(path, ec));
        std::fprintf(stderr, "  %s: %s%s\n", what, path.c_str(), taken ? " (exists)" : "");
      }
    }
    return 1;
  }
  interrupts.run_ended();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::printf("%s\n%.2f s\n", positional[2], seconds);
  // Now, not at exit: standard output may be a pipe or a file, and the run's success must be known
  // whatever happens to the process afterwards.
  std::fflush(stdout);
  return 0;
}
