// Stand-in for unified logging's log handles and signposts (os_log_create, os_signpost_id_generate,
// os_signpost_interval_begin/end). Signposts cost a relaxed atomic load unless a test turns the
// recorder on; then every interval event is kept in order. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace omb::platform::os_log {

// An os_log_t: its subsystem and category.
struct Log {
  std::string subsystem;
  std::string category;
};
using LogRef = std::shared_ptr<const Log>;

LogRef create(const std::string& subsystem, const std::string& category);

// OS_SIGNPOST_ID_INVALID and OS_SIGNPOST_ID_NULL.
constexpr std::uint64_t kSignpostIdInvalid = ~std::uint64_t{0};
constexpr std::uint64_t kSignpostIdNull = 0;

// A fresh identifier for `log` (never null or invalid for a live log; invalid for a null log).
std::uint64_t signpost_id_generate(const LogRef& log);
// Whether signposts on `log` are recorded (only while the test recorder runs).
bool signpost_enabled(const LogRef& log);
void signpost_interval_begin(const LogRef& log, std::uint64_t id, const std::string& name,
                             const std::string& message);
void signpost_interval_end(const LogRef& log, std::uint64_t id, const std::string& name,
                           const std::string& message);

// Test recorder.
struct SignpostEvent {
  bool begin = false;
  std::string category;
  std::uint64_t id = 0;
  std::string name;
  std::string message;
};
void set_signpost_recording_for_testing(bool enabled);
std::vector<SignpostEvent> recorded_signposts_for_testing();  // and clears them

}  // namespace omb::platform::os_log
