// The video host: restores one clip of a movie through bx::RestoreVideo and reports its progress.
// It uses the library's public header only.
//
//   braxen_restore [--x2|--x4] [--wan-streaming] [--no-wan-tensorops] [--no-flash-tensorops]
//                  [--start S] [--duration S] [--expected S] <model dir> <input> <output>
//
// Each option maps onto one argument of the call (start 0, duration 0 = to the end, expected 0 = no
// progress while decoding, unless given). Progress goes to standard error: a bar redrawn at most ten
// times a second on a terminal, otherwise a line per tenth. Ctrl-C cancels the run; a second Ctrl-C
// ends the program at once. Exit status: 0 done (the output path and the elapsed time on standard
// output), 1 the engine's message, 2 usage, 130 cancelled.
#include "native/braxen/restore_video.h"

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
#include <string>
#include <vector>

namespace {

std::atomic<int> g_interrupts{0};

void on_interrupt(int) {
  if (g_interrupts.fetch_add(1) >= 1) {
    std::signal(SIGINT, SIG_DFL);
    std::raise(SIGINT);
  }
}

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

// A number of seconds, the whole argument; false when it is not one.
bool parse_seconds(const char* text, double& out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  if (*end != '\0' || errno == ERANGE) return false;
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
  if (positional.size() != 3) return usage();

  std::signal(SIGINT, on_interrupt);
  ProgressBar bar;
  const auto begin = std::chrono::steady_clock::now();
  try {
    bx::RestoreVideo(
        positional[1], positional[2], positional[0], start_s, duration_s, expected_s,
        [] { return g_interrupts.load() > 0; }, [&bar](double p) { bar(p); }, options);
  } catch (const std::exception& e) {
    bar.close();
    if (g_interrupts.load() > 0 && std::strcmp(e.what(), "cancelled") == 0) {
      std::fprintf(stderr, "cancelled\n");
      return 130;
    }
    std::fprintf(stderr, "%s\n", message_of(e).c_str());
    return 1;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::printf("%s\n%.2f s\n", positional[2], seconds);
  return 0;
}
