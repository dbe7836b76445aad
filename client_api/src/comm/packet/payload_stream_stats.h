// The STREAM_STATS payload (0x4E): the counters of one reliable byte stream, as statistics items
// of the vocabulary `np_payload_stream_stats_e`. Only decoded (and re-encoded) here.
#pragma once

#include <cstdint>
#include <string>

#include "comm/packet/payloadstats.h"

namespace tarvo {

enum class np_payload_stream_stats_e : std::uint8_t {
  sentPackets = 1,
  sentBytes = 2,
  sentResentPackets = 3,
  receivedPackets = 4,
  receivedBytes = 5,
  receivedResentPackets = 6,
  reorderedOrLostPackets = 7,
  userWrite = 8,
  userRead = 9,
  rttMin = 10,
  rttMax = 11,
  rttAvg = 12,
  cwndMin = 13,
  cwndMax = 14,
  cwndAvg = 15,
  ssThresholdMin = 16,
  ssThresholdMax = 17,
  ssThresholdAvg = 18,
  flightSizeMin = 19,
  flightSizeMax = 20,
  flightSizeAvg = 21,
  duration = 22,
  status = 23,
  cpId = 24,
  spId = 25,
  tag = 26,
  timeFirstMbReceived = 27,
  timeFirstMbSent = 28,
  timeouts = 29,
  sendSegmentAllocFailures = 30,
};

enum class np_payload_stream_stats_status_e : std::uint8_t {
  OPEN = 1,
  CLOSED = 2,
  CLOSED_ABORTED = 3,
};

// "sentPackets" ... "sendSegmentAllocFailures"; "unknown(" id ")" for other ids.
std::string streamStatsItemName(unsigned id);
// "OPEN", "CLOSED", "CLOSED_ABORTED"; "unknown(" value ")" for other values.
std::string streamStatusName(unsigned value);

template <>
struct StatsVocabulary<np_payload_stream_stats_e> {
  static std::string itemName(unsigned id) { return streamStatsItemName(id); }
};
template <>
struct StatsValueJson<np_payload_stream_stats_status_e> {
  static Json::Value toJson(std::uint32_t stored) { return Json::Value(streamStatusName(stored)); }
};

namespace stream_stats_items {
template <std::uint8_t Id>
using Counter = StatsInfoTemplate<std::uint32_t, std::uint32_t, Id, np_payload_stream_stats_e>;
template <std::uint8_t Id>
using Short = StatsInfoTemplate<std::uint16_t, std::uint16_t, Id, np_payload_stream_stats_e>;
using Status = StatsInfoTemplate<std::uint8_t, np_payload_stream_stats_status_e, 23,
                                 np_payload_stream_stats_e>;
}  // namespace stream_stats_items

class PayloadStreamStats : public PayloadStatsItemList {
 public:
  // Empty, type 0x4E, flags 0.
  PayloadStreamStats() : PayloadStatsItemList(PayloadType::STREAM_STATS) {}
  explicit PayloadStreamStats(IBuffer& window)
      : PayloadStatsItemList(PayloadType::STREAM_STATS, window, &decodeItem) {}

  // Ids 10-21 and 24-26 are 16-bit, 23 one byte, the others 32-bit; other ids log
  // "Unknown stream stats type ".
  static Item decodeItem(std::uint8_t id, IBuffer& window);
};

}  // namespace tarvo
