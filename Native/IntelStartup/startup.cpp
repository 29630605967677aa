// The launcher's decisions and texts.
#include "Native/IntelStartup/startup.h"

#include "native/platform/locale.h"
#include "native/platform/sysctl.h"
#include "native/platform/user_defaults.h"

#include <algorithm>
#include <cstdint>

namespace appkit = omb::platform::appkit;
using omb::platform::Bundle;

namespace {

bool is_supported(const std::string& language) {
  return std::find(QDSupportedLanguages.begin(), QDSupportedLanguages.end(), language) !=
         QDSupportedLanguages.end();
}

}  // namespace

int QDChooseStartupAction(int native, int arm64) {
  // The hardware test comes first, so `native` counts only when `arm64` is nonzero: (1, 0) still
  // gives the Intel action, while (0, 1) gives Rosetta.
  if (arm64 == 0) return QDStartupActionIntel;
  return native != 0 ? QDStartupActionNative : QDStartupActionRosetta;
}

std::string QDStartupLanguage(const std::optional<std::string>& stored,
                              const std::vector<std::string>& preferred) {
  // A stored value outside the list, such as "zh" or "en-US", is ignored and the preferred
  // languages decide.
  if (stored && is_supported(*stored)) return *stored;
  const std::vector<std::string> chinese = {"zh-Hans", "zh-Hant"};
  for (const std::string& identifier : preferred) {
    const std::string code = omb::platform::Locale(identifier).language_code();
    // Plain "zh" is not in QDSupportedLanguages, so without this branch a Chinese preference would
    // fail the check below and be skipped.
    if (code == "zh") {
      const std::vector<std::string> picked =
          omb::platform::preferred_localizations(chinese, {identifier});
      // Walking `chinese` rather than `picked` fixes the priority: if both scripts were picked,
      // "zh-Hans" wins.
      for (const std::string& script : chinese) {
        if (std::find(picked.begin(), picked.end(), script) != picked.end()) return script;
      }
      // With neither script picked, Chinese still beats any later preference.
      return "zh-Hans";
    }
    // An unsupported code, such as "it", passes the turn to the next preferred language.
    if (is_supported(code)) return code;
  }
  return "en";
}

std::string QDStartupText(const Bundle& bundle, const std::string& key) {
  const std::string language =
      QDStartupLanguage(omb::platform::UserDefaults::standard().string_for_key("appLanguage"),
                        omb::platform::preferred_languages());
  // Stays empty when the language has no folder, which makes the lookup below use `bundle` itself.
  std::optional<Bundle> localized;
  if (const auto folder = bundle.path_for_resource(language, "lproj")) {
    localized = Bundle::at_path(*folder);
  }
  return (localized ? *localized : bundle).localized_string(key, key, "Localizable");
}

std::unique_ptr<appkit::Alert> QDIntelFailureAlert(const Bundle& bundle) {
  auto alert = std::make_unique<appkit::Alert>();
  alert->set_alert_style(appkit::AlertStyle::critical);
  alert->set_message_text(QDStartupText(bundle, QDStartupTitleText));
  alert->set_informative_text(QDStartupText(bundle, QDIntelText));
  alert->add_button_with_title(QDStartupText(bundle, QDQuitButtonText));
  return alert;
}

int QDRunStartup(const Bundle& bundle) {
  std::int32_t arm64 = 0;
  std::size_t size = sizeof arm64;
  // A failed query, as on a system without this name, counts as no arm64 support and so leads to
  // the Intel text.
  if (omb::platform::sysctl::by_name("hw.optional.arm64", &arm64, &size) != 0) arm64 = 0;
  // This program is x86-64 code: it never runs natively on Apple Silicon.
  const int action = QDChooseStartupAction(0, arm64);

  appkit::Application& application = appkit::Application::shared();
  application.set_activation_policy(appkit::ActivationPolicy::regular);
  application.activate_ignoring_other_apps(true);

  // The alert has one owner, this scope, which releases it once.
  const std::unique_ptr<appkit::Alert> alert = QDIntelFailureAlert(bundle);
  // With `native` fixed at 0 the action is either Rosetta or Intel, and the alert already carries
  // the Intel text, so only Rosetta needs a replacement.
  if (action == QDStartupActionRosetta) {
    alert->set_informative_text(QDStartupText(bundle, QDRosettaText));
  }
  alert->run_modal();
  return 1;
}
