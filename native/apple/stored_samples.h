// Whether a movie file still holds the samples a restore of one clip of it needs, judged before any
// work: the movie's sample tables (FFmpeg's index of the opened movie) say where every sample lies,
// and the file's size says where the file ends. A file cut short inside what the clip needs is
// refused here with the message that reading it would give at the point where the samples run out.
// Only samples declared when the movie is opened are judged (the movie box's tables); those of movie
// fragments come as the demuxer reaches them and are tallied then. Any thread; no shared state.
#pragma once

#include <filesystem>

namespace omb {

// The clip starts at `start_s` seconds of the movie's presentation timeline. `duration_s` greater
// than 0 is its length; otherwise the video runs to its end. With `audio`, the audio tracks are
// judged as omb::attach_audio cuts them with seconds = `duration_s`: to the clip's end, to each
// track's own end (0), or to the video's end (negative).
// Throws std::runtime_error "decode failed: video track cut short: the file holds <n> of its <m>
// samples" when a video sample that decoding the clip needs lies past the end of the file (the
// reader decodes from the first sample on: every sample up to the last one, in decode order, that is
// presented before the clip's end, as omb::exact_time::Clock::end_of places it), and "audio mux failed: audio track cut short: ..." likewise when an audio track that
// the clip carries loses samples before the clip's end. Failures to open the movie are left to the
// readers that come after (nothing is thrown for them here).
void check_clip_stored(const std::filesystem::path& movie, double start_s, double duration_s,
                       bool audio);

}  // namespace omb
