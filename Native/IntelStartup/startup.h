// The launcher's logic: why the application cannot run on this machine (an Intel Mac, or Intel code
// run under Rosetta), the user's language, the localised texts from the bundle's "Localizable"
// tables, and the one alert that says so. Everything here is called on the main thread.
#pragma once

#include "native/platform/appkit.h"
#include "native/platform/bundle.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// What the launcher has to say, the result of QDChooseStartupAction.
enum : int {
  QDStartupActionNative = 0,   // native Apple Silicon code (never this program)
  QDStartupActionRosetta = 1,  // arm64 hardware running this x86-64 code: Rosetta
  QDStartupActionIntel = 2,    // no arm64 support: an Intel Mac
};

// The interface languages, in order of the list the application supports.
inline const std::array<std::string, 8> QDSupportedLanguages = {
    "zh-Hans", "zh-Hant", "en", "es", "fr", "ar", "ja", "de"};

// The texts, each both the key in the "Localizable" tables and the text shown without a translation.
inline const std::string QDStartupTitleText = "启动失败";
inline const std::string QDIntelText =
    "此应用只能在 Apple Silicon（M 系列芯片）Mac 上运行，不支持 Intel 处理器。";
inline const std::string QDRosettaText =
    "无法以 Apple Silicon 原生模式启动，请关闭“使用 Rosetta 打开”后重试。";
inline const std::string QDQuitButtonText = "退出";

// `native`: this code runs natively; `arm64`: the hardware supports arm64.
int QDChooseStartupAction(int native, int arm64);

// The language to show: the stored choice when it is a supported language (exactly), else the first
// preferred language that is supported (Chinese by script), else "en".
std::string QDStartupLanguage(const std::optional<std::string>& stored,
                              const std::vector<std::string>& preferred);

// The text for `key` in the chosen language's table of `bundle`, or in the bundle's own table when the
// bundle has no folder for that language; `key` itself when the table has no entry.
std::string QDStartupText(const omb::platform::Bundle& bundle, const std::string& key);

// The critical alert with the Intel texts and one button. The caller is its only owner.
std::unique_ptr<omb::platform::appkit::Alert> QDIntelFailureAlert(
    const omb::platform::Bundle& bundle);

// The whole run for `bundle`: find out the case, show its alert until dismissed. Returns the exit
// status, always 1.
int QDRunStartup(const omb::platform::Bundle& bundle);
