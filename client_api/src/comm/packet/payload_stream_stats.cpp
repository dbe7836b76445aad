/*
 * Turns the numeric ids of stream statistics into typed items and readable names. The window
 * constructor in the header gives decodeItem to the base list; decodeItem looks an id up in a
 * table built at compile time, and the function found there reads the value. The two name tables
 * serve the JSON side through StatsVocabulary and StatsValueJson. Ids and status values count from
 * 1, so the tables are indexed with the value minus one.
 */
#include "comm/packet/payload_stream_stats.h"

#include <array>
#include <utility>

#include "base/log.h"
#include "base/log_rate_limit.h"

TARVO_LOG_MODULE(PROTOCOL)

namespace tarvo {

namespace {

using Decoder = PayloadStatsItemList::Item (*)(IBuffer&);

// The decoder of one id, with the width of its row.
template <std::uint8_t Id>
constexpr Decoder decoderFor() {
  // Resolved at compile time, so an id instantiates just its own item type. Id 22 falls between
  // the two 16-bit ranges and ends up as a 32-bit Counter.
  if constexpr (Id == 23) {
    return &readStatsItem<stream_stats_items::Status>;
  } else if constexpr ((Id >= 10 && Id <= 21) || (Id >= 24 && Id <= 26)) {
    return &readStatsItem<stream_stats_items::Short<Id>>;
  } else {
    return &readStatsItem<stream_stats_items::Counter<Id>>;
  }
}

template <std::size_t... Ids>
constexpr std::array<Decoder, sizeof...(Ids)> makeDecoders(std::index_sequence<Ids...>) {
  // Index sequences start at 0 and ids at 1, hence the + 1: slot 0 decodes id 1, slot 22 decodes
  // id 23.
  return {{decoderFor<static_cast<std::uint8_t>(Ids + 1)>()...}};
}

// A new id needs this count raised together with the names and the limit in streamStatsItemName.
constexpr auto kDecoders = makeDecoders(std::make_index_sequence<30>());

}  // namespace

std::string streamStatsItemName(unsigned id) {
  static const char* const kNames[] = {"sentPackets",
                                       "sentBytes",
                                       "sentResentPackets",
                                       "receivedPackets",
                                       "receivedBytes",
                                       "receivedResentPackets",
                                       "reorderedOrLostPackets",
                                       "userWrite",
                                       "userRead",
                                       "rttMin",
                                       "rttMax",
                                       "rttAvg",
                                       "cwndMin",
                                       "cwndMax",
                                       "cwndAvg",
                                       "ssThresholdMin",
                                       "ssThresholdMax",
                                       "ssThresholdAvg",
                                       "flightSizeMin",
                                       "flightSizeMax",
                                       "flightSizeAvg",
                                       "duration",
                                       "status",
                                       "cpId",
                                       "spId",
                                       "tag",
                                       "timeFirstMbReceived",
                                       "timeFirstMbSent",
                                       "timeouts",
                                       "sendSegmentAllocFailures"};
  // The lower bound matters as well: id 0 would wrap to a huge unsigned index.
  if (id >= 1 && id <= 30) return kNames[id - 1];
  return unknownStatsName(id);
}

std::string streamStatusName(unsigned value) {
  static const char* const kNames[] = {"OPEN", "CLOSED", "CLOSED_ABORTED"};
  if (value >= 1 && value <= 3) return kNames[value - 1];
  return unknownStatsName(value);
}

PayloadStatsItemList::Item PayloadStreamStats::decodeItem(std::uint8_t id, IBuffer& window) {
  // An id outside the table gives a null item and leaves the window unread.
  if (id >= 1 && id <= kDecoders.size()) return kDecoders[id - 1](window);
  TLOG_LIMITED(error) << "Unknown stream stats type " << static_cast<unsigned>(id);
  return nullptr;
}

}  // namespace tarvo
