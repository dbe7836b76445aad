// The SYSTEM_INFO payload (0x4A): what the network probe found out about the client's network,
// as statistics items of the vocabulary `np_payload_system_info_e`.
#pragma once

#include <cstdint>
#include <string>

#include "comm/packet/payloadstats.h"

namespace tarvo {

namespace stun {
struct StunClientResult;
}

enum class np_payload_system_info_e : std::uint8_t {
  stunDnsLatency = 1,
  stunUdpLatency = 2,
  stunMapping = 3,
  stunFiltering = 4,
  stunMissingFirewall = 5,
  stunPortPreserving = 6,
  stunHairPinning = 7,
  stunGenericNatAlg = 8,
  nat64 = 9,
  globalIpChanges = 10,
};

// "stunDnsLatency" ... "globalIpChanges"; "unknown(" id ")" for other ids.
std::string systemInfoItemName(unsigned id);

template <>
struct StatsVocabulary<np_payload_system_info_e> {
  static std::string itemName(unsigned id) { return systemInfoItemName(id); }
};

// Value types of the STUN classifications (one byte each, numbered and named as the STUN
// client's own enumerations: mapping 1 "BLOCKED" ... 6 "PORT_DEPENDENT", filtering 1 "PENDING"
// ... 4 "PORT_DEPENDENT", NAT64 1 "NOT_PRESENT" ... 3 "PREDICTABLE"). A value without a name
// shows as its decimal digits.
struct SIStunMapping {};
struct SIStunFiltering {};
struct SINat64 {};
std::string stunMappingName(unsigned value);
std::string stunFilteringName(unsigned value);
std::string nat64Name(unsigned value);

template <>
struct StatsValueJson<SIStunMapping> {
  static Json::Value toJson(std::uint32_t stored) { return Json::Value(stunMappingName(stored)); }
};
template <>
struct StatsValueJson<SIStunFiltering> {
  static Json::Value toJson(std::uint32_t stored) { return Json::Value(stunFilteringName(stored)); }
};
template <>
struct StatsValueJson<SINat64> {
  static Json::Value toJson(std::uint32_t stored) { return Json::Value(nat64Name(stored)); }
};

namespace system_info_items {
template <class Stored, class Value, std::uint8_t Id>
using Item = StatsInfoTemplate<Stored, Value, Id, np_payload_system_info_e>;
using StunDnsLatency = Item<std::uint32_t, std::uint32_t, 1>;
using StunUdpLatency = Item<std::uint32_t, std::uint32_t, 2>;
using StunMapping = Item<std::uint8_t, SIStunMapping, 3>;
using StunFiltering = Item<std::uint8_t, SIStunFiltering, 4>;
using StunMissingFirewall = Item<std::uint8_t, bool, 5>;
using StunPortPreserving = Item<std::uint8_t, bool, 6>;
using StunHairPinning = Item<std::uint8_t, bool, 7>;
using StunGenericNatAlg = Item<std::uint8_t, bool, 8>;
using Nat64 = Item<std::uint8_t, SINat64, 9>;
using GlobalIpChanges = Item<std::uint8_t, bool, 10>;
}  // namespace system_info_items

class PayloadSystemInfo : public PayloadStatsItemList {
 public:
  // Empty, type 0x4A, flags 0.
  PayloadSystemInfo() : PayloadStatsItemList(PayloadType::SYSTEM_INFO) {}
  explicit PayloadSystemInfo(IBuffer& window)
      : PayloadStatsItemList(PayloadType::SYSTEM_INFO, window, &decodeItem) {}

  // Ids 1 and 2 are 32-bit, 3 to 10 one byte; other ids log "Unknown system info type ".
  static Item decodeItem(std::uint8_t id, IBuffer& window);
};

// Appends the items of one probe result, in the order 3, 4, 5 (only when the missing-firewall
// outcome is known), 6, 7, 8, 10, 9, 1, 2; items already in the list stay.
void fillSystemInfo(PayloadSystemInfo& payload, const stun::StunClientResult& result);

}  // namespace tarvo
