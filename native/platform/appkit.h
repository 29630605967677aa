// Stand-in for AppKit's application object and modal alerts.
//
// There is no window server here: the application object only keeps its activation policy and
// whether it was activated, and a modal alert is printed to standard error as
//
//   <style>: <message text>
//   <informative text>              (left out when empty)
//   [<button>] [<button>] ...
//
// where <style> is "warning", "informational" or "critical". An alert without buttons shows "OK". When
// standard input is a terminal the alert then waits for a line (Enter presses the first button);
// otherwise nobody can answer it and it returns at once as if the first button had been pressed.
// The application object is process-wide and thread-safe; an alert belongs to one thread.
#pragma once

#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace omb::platform::appkit {

enum class ActivationPolicy { regular, accessory, prohibited };

class Application {
 public:
  static Application& shared();

  void set_activation_policy(ActivationPolicy policy);
  ActivationPolicy activation_policy() const;
  // Brings the application to the front.
  void activate_ignoring_other_apps(bool ignoring);
  bool is_active() const;

 private:
  Application() = default;
};

enum class AlertStyle { warning, informational, critical };

// The answer of run_modal() for the first button; the n-th button answers one more per button.
constexpr long kAlertFirstButtonReturn = 1000;

class Alert {
 public:
  Alert() = default;
  Alert(const Alert&) = delete;
  Alert& operator=(const Alert&) = delete;

  void set_alert_style(AlertStyle style) { style_ = style; }
  AlertStyle alert_style() const { return style_; }
  void set_message_text(std::string text) { message_ = std::move(text); }
  const std::string& message_text() const { return message_; }
  void set_informative_text(std::string text) { informative_ = std::move(text); }
  const std::string& informative_text() const { return informative_; }
  void add_button_with_title(std::string title) { buttons_.push_back(std::move(title)); }
  const std::vector<std::string>& button_titles() const { return buttons_; }

  // Shows the alert and returns the pressed button's answer.
  long run_modal();

 private:
  AlertStyle style_ = AlertStyle::warning;
  std::string message_;
  std::string informative_;
  std::vector<std::string> buttons_;
};

// Where modal alerts print and read, and whether anybody can answer them.
struct Console {
  std::ostream* out = nullptr;
  std::istream* in = nullptr;
  bool interactive = false;
};
// Routes modal alerts to `console` instead of standard error and standard input; nothing gives back
// the standard streams.
void set_console_for_testing(std::optional<Console> console);

}  // namespace omb::platform::appkit
