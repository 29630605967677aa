// Unified logging and signposts stand-in: a no-op unless a test records.
#include "native/platform/os_log.h"

#include <atomic>
#include <mutex>

namespace omb::platform::oslog {
namespace {

// Keeps signpost begin and end events in one process-wide list while a recording flag is set, and
// drops them otherwise. Both calls test the flag before they take the mutex, so no lock is taken
// while recording is off.
std::atomic<bool> g_recording{false};
// Starts at 1 because 0 is the null identifier.
std::atomic<std::uint64_t> g_next_id{1};
std::mutex g_mutex;
std::vector<SignpostEvent> g_events;  // guarded by g_mutex

}  // namespace

LogRef create(const std::string& subsystem, const std::string& category) {
  return std::make_shared<const Log>(subsystem, category);
}

std::uint64_t signpost_id_generate(const Log&) { return g_next_id.fetch_add(1, std::memory_order_relaxed); }

bool signposts_enabled(const Log&) { return g_recording.load(std::memory_order_acquire); }

void signpost_interval_begin(const Log& log, std::uint64_t id, const char* name, const std::string& message) {
  if (!signposts_enabled(log)) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_events.push_back({log.category(), name, message, true, id});
}

void signpost_interval_end(const Log& log, std::uint64_t id, const char* name) {
  if (!signposts_enabled(log)) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_events.push_back({log.category(), name, std::string(), false, id});
}

void set_signpost_recording_for_testing(bool recording) {
  // Changes only the flag; events already kept stay until they are taken.
  g_recording.store(recording, std::memory_order_release);
}

std::vector<SignpostEvent> take_recorded_signposts_for_testing() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<SignpostEvent> out;
  // Swapping with an empty vector hands over the events and clears the list under one lock.
  out.swap(g_events);
  return out;
}

}  // namespace omb::platform::oslog
