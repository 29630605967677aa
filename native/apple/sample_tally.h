// The packets FFmpeg's movie demuxer delivers for one stream, tallied against the stream's sample
// table (the demuxer's index, one entry per sample in decode order), so that a file cut short is told
// from a track that ended: a sample the file holds only in part, or samples missing at the end of
// the file. A fragmented movie declares its samples fragment by fragment, as the demuxer comes to
// them: a file that ends inside a fragment's header has lost what that fragment and those after it
// held. Reading must start at the beginning of the file and never seek. One thread per object.
#pragma once

#include <cstdint>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

namespace omb {

class SampleTally {
 public:
  // `fragment_lost`: the file ends inside a movie fragment's header.
  SampleTally(AVStream* stream, bool fragment_lost) : stream_(stream), fragment_lost_(fragment_lost) {}

  // Counts a packet of the stream. False when the file holds fewer bytes of the packet's sample than
  // the table declares; the tally then takes nothing more.
  bool take(const AVPacket& packet);

  // Whether every sample of the table came whole; asked at the demuxer's end of file.
  bool complete() const;

  // "<kind> track cut short: the file holds <whole> of its <declared> samples", or when only a
  // fragment was lost, "<kind> track cut short: the file ends inside a movie fragment".
  std::string shortfall(const std::string& kind) const;

  // "<kind> track cut short: the file holds <whole> of its <declared> samples".
  static std::string holds(const std::string& kind, std::int64_t whole, std::int64_t declared);

 private:
  std::int64_t declared() const;

  AVStream* stream_;
  bool fragment_lost_;
  std::int64_t whole_ = 0;
  bool cut_ = false;
};

}  // namespace omb
