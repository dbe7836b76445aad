/*
 * Converts network probe results into statistics items and back into names for display. On the way
 * out, fillSystemInfo wraps the fields of a StunClientResult in typed items; on the way in,
 * decodeItem picks the item type by id and reads it from the window. The item aliases in the
 * header tie an id to its stored width and value type for both directions. Classification names
 * come from the STUN client's own stream operators, so they are not listed again here.
 */
#include "comm/packet/payload_system_info.h"

#include <memory>
#include <sstream>

#include "base/log.h"
#include "base/log_rate_limit.h"
#include "util/stun/stun_client_result.h"

TARVO_LOG_MODULE(PROTOCOL)

namespace tarvo {

namespace {
// N is deduced from the array, so the bound follows the table when a name is added. With ten
// names, 10 reads names[9], while 0 and 11 go to unknownStatsName.
template <std::size_t N>
std::string tableName(const char* const (&names)[N], unsigned value) {
  if (value >= 1 && value <= N) return names[value - 1];
  return unknownStatsName(value);
}
}  // namespace

std::string systemInfoItemName(unsigned id) {
  static const char* const kNames[] = {
      "stunDnsLatency",  "stunUdpLatency",      "stunMapping",
      "stunFiltering",   "stunMissingFirewall", "stunPortPreserving",
      "stunHairPinning", "stunGenericNatAlg",   "nat64",
      "globalIpChanges"};
  return tableName(kNames, id);
}

namespace {
// The STUN client's own name of a classification value (decimal digits when it has none).
template <class Enum>
std::string stunName(unsigned value) {
  // The cast makes overload resolution pick the enumeration's output operator; streaming the plain
  // unsigned would give digits even for named values.
  std::ostringstream text;
  text << static_cast<Enum>(value);
  return text.str();
}
}  // namespace

std::string stunMappingName(unsigned value) { return stunName<stun::StunMappingType>(value); }
std::string stunFilteringName(unsigned value) { return stunName<stun::StunFilteringType>(value); }
std::string nat64Name(unsigned value) { return stunName<stun::Nat64Type>(value); }

PayloadStatsItemList::Item PayloadSystemInfo::decodeItem(std::uint8_t id, IBuffer& window) {
  namespace si = system_info_items;
  // The alias carries the id as well as the width, so a case paired with the wrong alias would
  // produce an item that reports another id.
  switch (id) {
    case 1:
      return readStatsItem<si::StunDnsLatency>(window);
    case 2:
      return readStatsItem<si::StunUdpLatency>(window);
    case 3:
      return readStatsItem<si::StunMapping>(window);
    case 4:
      return readStatsItem<si::StunFiltering>(window);
    case 5:
      return readStatsItem<si::StunMissingFirewall>(window);
    case 6:
      return readStatsItem<si::StunPortPreserving>(window);
    case 7:
      return readStatsItem<si::StunHairPinning>(window);
    case 8:
      return readStatsItem<si::StunGenericNatAlg>(window);
    case 9:
      return readStatsItem<si::Nat64>(window);
    case 10:
      return readStatsItem<si::GlobalIpChanges>(window);
    default:
      TLOG_LIMITED(error) << "Unknown system info type " << static_cast<unsigned>(id);
      return nullptr;
  }
}

void fillSystemInfo(PayloadSystemInfo& payload, const stun::StunClientResult& result) {
  namespace si = system_info_items;
  const auto flag = [](bool value) { return static_cast<std::uint8_t>(value ? 1 : 0); };
  payload.add(std::make_shared<si::StunMapping>(static_cast<std::uint8_t>(result.mapping)));
  payload.add(std::make_shared<si::StunFiltering>(static_cast<std::uint8_t>(result.filtering)));
  // Leaving item 5 out lets a reader tell an unknown outcome from a known false, which is sent as
  // 0.
  if (result.missingFirewall) {
    payload.add(std::make_shared<si::StunMissingFirewall>(flag(*result.missingFirewall)));
  }
  payload.add(std::make_shared<si::StunPortPreserving>(flag(result.portPreserving)));
  payload.add(std::make_shared<si::StunHairPinning>(flag(result.hairpin)));
  payload.add(std::make_shared<si::StunGenericNatAlg>(flag(result.genericNatAlg)));
  payload.add(std::make_shared<si::GlobalIpChanges>(flag(result.globalIpChanges)));
  // The probe's nat64 result is first reduced to a Nat64Type, whose number is what nat64Name turns
  // back into text.
  payload.add(
      std::make_shared<si::Nat64>(static_cast<std::uint8_t>(stun::nat64Type(result.nat64))));
  payload.add(std::make_shared<si::StunDnsLatency>(result.dnsLatencyMs));
  payload.add(std::make_shared<si::StunUdpLatency>(result.udpLatencyMs));
}

}  // namespace tarvo
