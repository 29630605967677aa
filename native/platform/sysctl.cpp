// Hardware queries answered from uname(2) and sysconf(3), with test overrides.
#include "native/platform/sysctl.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

namespace omb::platform::sysctl {
namespace {

// A value and its width in bytes (4 or 8).
struct Answer {
  // A 4-byte answer is kept here as its unsigned bit pattern, so an override of -1 is held as
  // 0xFFFFFFFF until by_name narrows it again.
  std::uint64_t value = 0;
  std::size_t size = 0;
};

std::mutex g_mutex;
// An entry that holds nothing differs from a missing entry: the first makes by_name fail with
// ENOENT, the second lets the machine answer.
std::map<std::string, std::optional<Answer>> g_overrides;  // guarded by g_mutex

bool machine_is_arm64() {
  utsname names{};
  if (::uname(&names) != 0) return false;
  return std::strcmp(names.machine, "aarch64") == 0 || std::strcmp(names.machine, "arm64") == 0;
}

// The machine's own answer for `name`, or nothing when it has none.
std::optional<Answer> machine_value(const std::string& name) {
  // On any other machine the name runs through to the empty result, so the query fails instead of
  // answering 0.
  if (name == "hw.optional.arm64" && machine_is_arm64()) return Answer{1, sizeof(std::int32_t)};
  if (name == "hw.memsize") {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    // sysconf reports failure as -1, which would turn into a huge count once made unsigned. The
    // product is taken in 64 bits: 4194304 pages of 4096 bytes give 17179869184, too much for 32
    // bits.
    if (pages > 0 && page > 0)
      return Answer{static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page),
                    sizeof(std::uint64_t)};
  }
  return std::nullopt;
}

}  // namespace

int by_name(const char* name, void* value, std::size_t* size) {
  if (name == nullptr || size == nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::optional<Answer> answer;
  {
    // The answer is copied out under the lock, so the buffer work below runs without it.
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_overrides.find(name);
    answer = it != g_overrides.end() ? it->second : machine_value(name);
  }
  if (!answer) {
    errno = ENOENT;
    return -1;
  }
  if (value != nullptr) {
    // A larger buffer is accepted and only the answer's own bytes are written; on this failure
    // `*size` keeps the caller's number.
    if (*size < answer->size) {
      errno = ENOMEM;
      return -1;
    }
    // Copying from a variable of the exact width gives the right bytes in either byte order, and
    // memcpy asks no alignment of `value`.
    if (answer->size == sizeof(std::int32_t)) {
      const std::int32_t narrow = static_cast<std::int32_t>(answer->value);
      std::memcpy(value, &narrow, sizeof narrow);
    } else {
      std::memcpy(value, &answer->value, sizeof answer->value);
    }
  }
  *size = answer->size;
  return 0;
}

void override_for_testing(const std::string& name, std::optional<std::int32_t> value) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_overrides[name] =
      value ? std::optional<Answer>(Answer{static_cast<std::uint32_t>(*value), sizeof(std::int32_t)})
            : std::nullopt;
}

void override_u64_for_testing(const std::string& name, std::optional<std::uint64_t> value) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_overrides[name] =
      value ? std::optional<Answer>(Answer{*value, sizeof(std::uint64_t)}) : std::nullopt;
}

void reset_for_testing() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_overrides.clear();
}

}  // namespace omb::platform::sysctl
