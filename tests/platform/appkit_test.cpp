// Modal alerts printed to a console: their text, and waiting for Enter only when somebody can answer.
#include "native/platform/appkit.h"

#include <gtest/gtest.h>

#include <sstream>

namespace omb::platform::appkit {
namespace {

class AlertTest : public ::testing::Test {
 protected:
  void TearDown() override { set_console_for_testing(std::nullopt); }

  // Runs `alert` on a test console; returns what it printed and what it left of `input`.
  std::pair<std::string, std::string> run(Alert& alert, bool interactive,
                                          const std::string& input = "\nrest\n") {
    std::ostringstream out;
    std::istringstream in(input);
    set_console_for_testing(Console{&out, &in, interactive});
    EXPECT_EQ(alert.run_modal(), kAlertFirstButtonReturn);
    std::string left((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return {out.str(), left};
  }
};

TEST_F(AlertTest, PrintsStyleTextsAndButtons) {
  Alert critical;
  critical.set_alert_style(AlertStyle::critical);
  critical.set_message_text("启动失败");
  critical.set_informative_text("Second line.");
  critical.add_button_with_title("退出");
  EXPECT_EQ(run(critical, false).first, "critical: 启动失败\nSecond line.\n[退出]\n");

  Alert plain;  // warning style by default, "OK" when it has no button, no empty line
  plain.set_message_text("Title");
  EXPECT_EQ(run(plain, false).first, "warning: Title\n[OK]\n");

  Alert two;
  two.set_alert_style(AlertStyle::informational);
  two.set_message_text("T");
  two.set_informative_text("I");
  two.add_button_with_title("A");
  two.add_button_with_title("B");
  EXPECT_EQ(run(two, false).first, "informational: T\nI\n[A] [B]\n");
}

TEST_F(AlertTest, WaitsForOneLineOnlyWhenInteractive) {
  Alert alert;
  alert.set_message_text("T");
  EXPECT_EQ(run(alert, true).second, "rest\n");
  EXPECT_EQ(run(alert, false).second, "\nrest\n");
  // Input that ends before a line still dismisses the alert.
  EXPECT_EQ(run(alert, true, "").second, "");
}

}  // namespace
}  // namespace omb::platform::appkit
