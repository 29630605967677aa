// Application state and alerts printed to standard error.
#include "native/platform/appkit.h"

#include <unistd.h>

#include <atomic>
#include <iostream>
#include <mutex>

namespace omb::platform::appkit {
namespace {

// Keeps the process-wide application state in two atomics and prints each alert as one block of
// text. run_modal() takes its streams from the console override when one is set, else from the
// standard ones, then reads one line if somebody can answer.
std::atomic<ActivationPolicy> g_policy{ActivationPolicy::prohibited};
std::atomic<bool> g_active{false};

std::mutex g_console_mutex;
std::optional<Console> g_console;  // guarded by g_console_mutex

const char* style_name(AlertStyle style) {
  switch (style) {
    case AlertStyle::informational: return "informational";
    case AlertStyle::critical: return "critical";
    case AlertStyle::warning: break;
  }
  return "warning";
}

}  // namespace

Application& Application::shared() {
  static Application application;
  return application;
}

void Application::set_activation_policy(ActivationPolicy policy) { g_policy.store(policy); }
ActivationPolicy Application::activation_policy() const { return g_policy.load(); }
void Application::activate_ignoring_other_apps(bool) { g_active.store(true); }
bool Application::is_active() const { return g_active.load(); }

long Alert::run_modal() {
  Console console;
  {
    // The console is copied under the lock, so neither printing nor waiting for input blocks
    // set_console_for_testing().
    std::lock_guard<std::mutex> lock(g_console_mutex);
    if (g_console) console = *g_console;
  }
  // An override without an output stream is replaced as a whole, its input included.
  if (console.out == nullptr) {
    console = Console{&std::cerr, &std::cin, ::isatty(STDIN_FILENO) == 1};
  }

  std::string text = std::string(style_name(style_)) + ": " + message_ + "\n";
  if (!informative_.empty()) text += informative_ + "\n";
  const std::vector<std::string> titles = buttons_.empty() ? std::vector<std::string>{"OK"} : buttons_;
  // Titles "Yes" and "No" become "[Yes] [No]".
  for (std::size_t i = 0; i < titles.size(); ++i) text += (i ? " [" : "[") + titles[i] + "]";
  text += "\n";
  *console.out << text << std::flush;

  if (console.interactive && console.in != nullptr) {
    std::string line;
    // The line's content is ignored, and end of input also ends the wait.
    std::getline(*console.in, line);
  }
  return kAlertFirstButtonReturn;
}

void set_console_for_testing(std::optional<Console> console) {
  std::lock_guard<std::mutex> lock(g_console_mutex);
  g_console = console;
}

}  // namespace omb::platform::appkit
