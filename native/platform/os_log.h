// Stand-in for unified logging and signposts: log handles named by a reverse-DNS subsystem and a
// category, signpost identifiers, and signpost intervals. Logging costs nothing here: signposts are
// "enabled" on a handle only while a test records them, and then each interval's begin and end are
// kept with the handle's category, the interval's name and its message. All functions are
// thread-safe; handles are immutable values shared by pointer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace omb::platform::oslog {

// os_log_t.
class Log {
 public:
  Log(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}
  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

 private:
  std::string subsystem_;
  std::string category_;
};
using LogRef = std::shared_ptr<const Log>;

// os_log_create.
LogRef create(const std::string& subsystem, const std::string& category);

// OS_SIGNPOST_ID_NULL and OS_SIGNPOST_ID_INVALID.
constexpr std::uint64_t kSignpostIdNull = 0;
constexpr std::uint64_t kSignpostIdInvalid = ~std::uint64_t{0};

// os_signpost_id_generate: a fresh identifier (never null or invalid here).
std::uint64_t signpost_id_generate(const Log& log);
// os_signpost_enabled.
bool signposts_enabled(const Log& log);
// os_signpost_interval_begin / _end with a formatted message (the end has none).
void signpost_interval_begin(const Log& log, std::uint64_t id, const char* name, const std::string& message);
void signpost_interval_end(const Log& log, std::uint64_t id, const char* name);

// Test recorder.
struct SignpostEvent {
  std::string category;
  std::string name;
  std::string message;  // begin only
  bool begin = false;
  std::uint64_t id = 0;
};
// While recording, signposts are enabled on every handle and each begin and end is kept.
void set_signpost_recording_for_testing(bool recording);
// The events kept since recording started (in order), and forgets them.
std::vector<SignpostEvent> take_recorded_signposts_for_testing();

}  // namespace omb::platform::oslog
