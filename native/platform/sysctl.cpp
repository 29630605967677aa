// Hardware queries answered from uname(2), with test overrides.
#include "native/platform/sysctl.h"

#include <sys/utsname.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

namespace omb::platform::sysctl {
namespace {

std::mutex g_mutex;
std::map<std::string, std::optional<std::int32_t>> g_overrides;  // guarded by g_mutex

bool machine_is_arm64() {
  utsname names{};
  if (::uname(&names) != 0) return false;
  return std::strcmp(names.machine, "aarch64") == 0 || std::strcmp(names.machine, "arm64") == 0;
}

// The machine's own answer for `name`, or nothing when it has none.
std::optional<std::int32_t> machine_value(const std::string& name) {
  if (name == "hw.optional.arm64" && machine_is_arm64()) return 1;
  return std::nullopt;
}

}  // namespace

int by_name(const char* name, void* value, std::size_t* size) {
  if (name == nullptr || size == nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::optional<std::int32_t> answer;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_overrides.find(name);
    answer = it != g_overrides.end() ? it->second : machine_value(name);
  }
  if (!answer) {
    errno = ENOENT;
    return -1;
  }
  if (value != nullptr) {
    if (*size < sizeof(std::int32_t)) {
      errno = ENOMEM;
      return -1;
    }
    std::memcpy(value, &*answer, sizeof(std::int32_t));
  }
  *size = sizeof(std::int32_t);
  return 0;
}

void override_for_testing(const std::string& name, std::optional<std::int32_t> value) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_overrides[name] = value;
}

void reset_for_testing() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_overrides.clear();
}

}  // namespace omb::platform::sysctl
