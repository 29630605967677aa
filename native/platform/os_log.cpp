// Log handles and signposts: a no-op unless the test recorder runs.
#include "native/platform/os_log.h"

#include <atomic>
#include <mutex>

namespace omb::platform::os_log {
namespace {

std::atomic<bool> g_recording{false};
std::atomic<std::uint64_t> g_next_id{1};
std::mutex g_mutex;
std::vector<SignpostEvent> g_events;

void record(bool begin, const LogRef& log, std::uint64_t id, const std::string& name,
            const std::string& message) {
  if (!log || !g_recording.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_events.push_back({begin, log->category, id, name, message});
}

}  // namespace

LogRef create(const std::string& subsystem, const std::string& category) {
  return std::make_shared<const Log>(Log{subsystem, category});
}

std::uint64_t signpost_id_generate(const LogRef& log) {
  if (!log) return kSignpostIdInvalid;
  return g_next_id.fetch_add(1, std::memory_order_relaxed);
}

bool signpost_enabled(const LogRef& log) {
  return log && g_recording.load(std::memory_order_relaxed);
}

void signpost_interval_begin(const LogRef& log, std::uint64_t id, const std::string& name,
                             const std::string& message) {
  record(true, log, id, name, message);
}

void signpost_interval_end(const LogRef& log, std::uint64_t id, const std::string& name,
                           const std::string& message) {
  record(false, log, id, name, message);
}

void set_signpost_recording_for_testing(bool enabled) { g_recording.store(enabled); }

std::vector<SignpostEvent> recorded_signposts_for_testing() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<SignpostEvent> events;
  events.swap(g_events);
  return events;
}

}  // namespace omb::platform::os_log
