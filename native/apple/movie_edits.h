// Giving the tracks of a freshly written MP4 file the edit lists of their composition: the movie box
// (which must be the file's last top-level box, as FFmpeg's muxer leaves it) is read back, each named
// track's edit list is replaced and its duration set to the sum of its edits, the movie's duration to
// its longest track's, and the box is written again in place. Sample tables and data are untouched.
// One thread per file.
#pragma once

#include "native/apple/mp4_movie.h"

#include <cstdint>
#include <map>
#include <vector>

namespace omb::mp4 {

// `fd` is open for reading and writing. Edit durations are in the movie time scale, which must be
// `movie_timescale`; media times in each track's own (-1 for an empty edit; every media rate is 1).
// Throws FormatError when the file's structure is not as written, std::runtime_error when a read or
// write fails.
void replace_edit_lists(int fd, std::uint32_t movie_timescale,
                        const std::map<std::uint32_t, std::vector<EditEntry>>& edits_by_track_id);

}  // namespace omb::mp4
