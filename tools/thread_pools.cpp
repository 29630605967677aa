// The video host's thread pools' waiting (see thread_pools.h).
#include "tools/thread_pools.h"

#include <unistd.h>

#include <cstdlib>

namespace braxen_host {

std::vector<std::pair<std::string, std::string>> thread_pool_settings(
    const std::function<const char*(const char*)>& lookup) {
  const auto unset = [&](std::initializer_list<const char*> names) {
    for (const char* name : names)
      if (lookup(name) != nullptr) return false;
    return true;
  };
  std::vector<std::pair<std::string, std::string>> settings;
  if (unset({"OMP_WAIT_POLICY", "GOMP_SPINCOUNT"})) settings.emplace_back("OMP_WAIT_POLICY", "PASSIVE");
  if (unset({"OPENBLAS_THREAD_TIMEOUT", "GOTO_THREAD_TIMEOUT"})) settings.emplace_back("OPENBLAS_THREAD_TIMEOUT", "4");
  return settings;
}

void settle_thread_pools(char** argv) {
  const auto settings = thread_pool_settings([](const char* name) { return std::getenv(name); });
  if (settings.empty()) return;  // as the user chose (and so after the start again)
  for (const auto& [name, value] : settings) ::setenv(name.c_str(), value.c_str(), 0);
  ::execv("/proc/self/exe", argv);
  // Not started again: the run goes on with the pools as they are (what was set is harmless).
}

}  // namespace braxen_host
