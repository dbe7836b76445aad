/*
 * Maps the item ids and connection type values of CONNECTION_INFO to names, and picks the reader
 * for each received item by its id. The name tables and the switch must stay in step with the
 * enums and item aliases in the header.
 */
#include "comm/packet/payload_connection_info.h"

#include "base/log.h"
#include "base/log_rate_limit.h"

TARVO_LOG_MODULE(PROTOCOL)

namespace tarvo {

std::string connectionInfoItemName(unsigned id) {
  static const char* const kNames[] = {"type",        "duration",      "sentBytes",
                                       "sentPackets", "receivedBytes", "receivedPackets",
                                       "clientIp",    "deviceIp"};
  // Ids start at 1, so 7 reads kNames[6], "clientIp"; 0 and 9 get the unknown form.
  if (id >= 1 && id <= 8) return kNames[id - 1];
  return unknownStatsName(id);
}

std::string connectionTypeName(unsigned value) {
  static const char* const kNames[] = {"CONNECTING", "LOCAL",      "P2P",         "UDP_RELAY",
                                       "TCP_RELAY",  "HTTP_RELAY", "LOCAL_LEGACY"};
  // Values start at 0, so no shift is needed: 3 is "UDP_RELAY".
  if (value <= 6) return kNames[value];
  return unknownStatsName(value);
}

PayloadStatsItemList::Item PayloadConnectionInfo::decodeItem(std::uint8_t id, IBuffer& window) {
  namespace ci = connection_info_items;
  switch (id) {
    case 1:
      return readStatsItem<ci::Type>(window);
    case 2:
      return readStatsItem<ci::Duration>(window);
    case 3:
      return readStatsItem<ci::SentBytes>(window);
    case 4:
      return readStatsItem<ci::SentPackets>(window);
    case 5:
      return readStatsItem<ci::ReceivedBytes>(window);
    case 6:
      return readStatsItem<ci::ReceivedPackets>(window);
    case 7:
      return readStatsItem<ci::ClientIp>(window);
    case 8:
      return readStatsItem<ci::DeviceIp>(window);
    default:
      TLOG_LIMITED(error) << "Unknown connection info type " << static_cast<unsigned>(id);
      // Null tells the caller that no item was made; nothing has been read from the window for
      // this id.
      return nullptr;
  }
}

}  // namespace tarvo
