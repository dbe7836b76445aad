// The CONNECTION_INFO payload (0x50): one connection attempt in the statistics packet, as
// statistics items of the vocabulary `np_payload_connection_info_e`.
#pragma once

#include <cstdint>
#include <string>

#include "comm/packet/payloadstats.h"

namespace tarvo {

enum class np_payload_connection_info_e : std::uint8_t {
  type = 1,
  duration = 2,
  sentBytes = 3,
  sentPackets = 4,
  receivedBytes = 5,
  receivedPackets = 6,
  clientIp = 7,
  deviceIp = 8,
};

// How a connection was made (one byte; also CONNECT_STATS' connection type).
enum class np_payload_connect_stats_connection_type_e : std::uint8_t {
  CONNECTING = 0,
  LOCAL = 1,
  P2P = 2,
  UDP_RELAY = 3,
  TCP_RELAY = 4,
  HTTP_RELAY = 5,
  LOCAL_LEGACY = 6,
};

// "type" ... "deviceIp"; "unknown(" id ")" for other ids.
std::string connectionInfoItemName(unsigned id);
// "CONNECTING" ... "LOCAL_LEGACY"; "unknown(" value ")" for other values.
std::string connectionTypeName(unsigned value);

template <>
struct StatsVocabulary<np_payload_connection_info_e> {
  static std::string itemName(unsigned id) { return connectionInfoItemName(id); }
};
template <>
struct StatsValueJson<np_payload_connect_stats_connection_type_e> {
  static Json::Value toJson(std::uint32_t stored) {
    return Json::Value(connectionTypeName(stored));
  }
};

namespace connection_info_items {
template <class Stored, class Value, std::uint8_t Id>
using Item = StatsInfoTemplate<Stored, Value, Id, np_payload_connection_info_e>;
using Type = Item<std::uint8_t, np_payload_connect_stats_connection_type_e, 1>;
using Duration = Item<std::uint32_t, std::uint32_t, 2>;
using SentBytes = Item<std::uint32_t, std::uint32_t, 3>;
using SentPackets = Item<std::uint32_t, std::uint32_t, 4>;
using ReceivedBytes = Item<std::uint32_t, std::uint32_t, 5>;
using ReceivedPackets = Item<std::uint32_t, std::uint32_t, 6>;
using ClientIp = Item<std::uint32_t, SIIpV4, 7>;
using DeviceIp = Item<std::uint32_t, SIIpV4, 8>;
}  // namespace connection_info_items

class PayloadConnectionInfo : public PayloadStatsItemList {
 public:
  // Empty, type 0x50, flags 0.
  PayloadConnectionInfo() : PayloadStatsItemList(PayloadType::CONNECTION_INFO) {}
  explicit PayloadConnectionInfo(IBuffer& window)
      : PayloadStatsItemList(PayloadType::CONNECTION_INFO, window, &decodeItem) {}

  // Id 1 is one byte, 2 to 8 are 32-bit; other ids log "Unknown connection info type ".
  static Item decodeItem(std::uint8_t id, IBuffer& window);
};

}  // namespace tarvo
