// Tallying demuxed packets against the sample table.
#include "native/apple/sample_tally.h"

namespace omb {

bool SampleTally::take(const AVPacket& packet) {
  if (cut_) return false;
  if (whole_ < declared()) {
    const AVIndexEntry* entry = avformat_index_get_entry(stream_, static_cast<int>(whole_));
    // Sizes are compared only when the positions match, so an entry for other data can't mark this
    // packet as cut. Against an entry of 1000 bytes, a packet of 600 ends the tally without being
    // counted.
    if (entry != nullptr && entry->pos == packet.pos && packet.size < entry->size) {
      cut_ = true;
      return false;
    }
  }
  ++whole_;
  return true;
}

bool SampleTally::complete() const { return !cut_ && whole_ >= declared() && !fragment_lost_; }

std::string SampleTally::shortfall(const std::string& kind) const {
  // For a tally that is not complete(), nothing cut and the count reached leaves the lost fragment
  // as the only cause.
  if (!cut_ && whole_ >= declared()) return kind + " track cut short: the file ends inside a movie fragment";
  return holds(kind, whole_, declared());
}

std::string SampleTally::holds(const std::string& kind, std::int64_t whole, std::int64_t declared) {
  return kind + " track cut short: the file holds " + std::to_string(whole) + " of its " +
         std::to_string(declared) + " samples";
}

std::int64_t SampleTally::declared() const { return avformat_index_get_entries_count(stream_); }

}  // namespace omb
