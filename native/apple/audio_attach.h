// omb::attach_audio: the final movie of a video run. The video track of a newly written movie and
// the audio tracks of the source movie, cut to the restored clip, go together into a new MPEG-4 file
// without re-encoding the video: its packets are copied unchanged. Audio is copied as it is when the
// container can carry it, or (when exact timing is not required) re-encoded to AAC. The output is
// created exclusively, and on any failure or cancellation only the file this call created is removed.
// Runs on the caller's thread, which is also where the cancel predicate is called.
#pragma once

#include "native/apple/media_types.h"
#include "native/common/export.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

namespace omb {

// `start` is the clip's beginning in the audio source's timeline and `duration` its length, used
// unless `seconds` is present and not negative: greater than 0 it gives the length (as its exact
// fraction), equal to 0 every audio track runs to its own end. `cancel` may be empty. `exact` allows
// the copy of the audio only. Throws std::runtime_error: "audio output already exists", "invalid UTF8
// path", "video mux failed: ...", "audio mux failed: ...", "cancelled", "audio export timeout", "audio
// export changed video codec", "audio export failed: ...", or the exact-time message.
OMB_EXPORT void attach_audio(const std::filesystem::path& audio_source,
                             const std::filesystem::path& video_source,
                             const std::filesystem::path& output, Time start, Time duration,
                             std::function<bool()> cancel, bool exact, std::optional<double> seconds);
OMB_EXPORT void attach_audio(const std::filesystem::path& audio_source,
                             const std::filesystem::path& video_source,
                             const std::filesystem::path& output, Time start, Time duration,
                             std::function<bool()> cancel, bool exact);

// Throws what attach_audio with `exact` set would throw at its end ("audio export failed: ...") when an
// audio track of `audio_source` cannot be copied into an MPEG-4 file as it is (PCM, for one), so that
// a caller can refuse such a source before it does its work. Tracks the clip would leave out are
// checked too. Throws "audio mux failed: ..." for an audio track whose samples last no time (see
// omb::check_audio_extent) and when the source cannot be opened.
OMB_EXPORT void check_audio_copy(const std::filesystem::path& audio_source);

namespace detail {

// How often the cancel predicate is consulted while an export runs, and how long an export may run.
struct ExportWatch {
  std::chrono::nanoseconds poll_interval = std::chrono::milliseconds(500);
  std::chrono::nanoseconds timeout = std::chrono::nanoseconds(21600000000001);
};

// attach_audio with the watch's settings (the exported functions use the defaults).
void attach_audio(const std::filesystem::path& audio_source, const std::filesystem::path& video_source,
                  const std::filesystem::path& output, Time start, Time duration,
                  const std::function<bool()>& cancel, bool exact, std::optional<double> seconds,
                  const ExportWatch& watch);

}  // namespace detail
}  // namespace omb
