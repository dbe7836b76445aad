// The network probe report and the printed forms of the result enumerations and IPX records.
#include <sstream>

#include <gtest/gtest.h>

#include "util/stun/ipx_info.h"
#include "util/stun/stun_client_result.h"

namespace tarvo::stun {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v6;
using boost::asio::ip::udp;

// Takes numeric addresses only; `make_address` throws on text it cannot parse, so a typing mistake
// fails the test at once.
udp::endpoint ep(const char* address, unsigned short port) { return {make_address(address), port}; }

// A fresh stream for each value keeps format flags from leaking from one check into the next.
template <class T>
std::string text(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Compares the whole report, so a changed label, space or line order fails here. Flags print as 0
// or 1, and an IPv6 endpoint gets brackets to keep its port apart from the address.
TEST(ProbeReportTest, KnownResultGivesTheExactText) {
  StunClientResult result;
  result.nat64.present = true;
  result.nat64.predictable = true;
  result.nat64.prefix = make_address_v6("64:ff9b::");
  result.filtering = StunFilteringType::ADDRESS_DEPENDENT;
  // Any value but BLOCKED gives the "is P2P enabled" headline expected below.
  result.mapping = StunMappingType::INDEPENDENT;
  // Set although the expected text has no line for it: the firewall verdict is not part of the
  // printed report.
  result.missingFirewall = true;
  result.portPreserving = true;
  result.hairpin = false;
  result.genericNatAlg = true;
  result.globalIpChanges = false;
  result.localEndpoint = ep("192.168.1.20", 40000);
  result.mappedEndpoint = ep("198.51.100.7", 40000);
  result.mappedChangedAddress = ep("198.51.100.7", 40000);
  result.mappedChangedPort = ep("2001:db8::7", 40001);
  result.dnsLatencyMs = 12;
  result.udpLatencyMs = 345;
  // Inserted out of order: the set prints ascending address, then port.
  result.knownServers = {ep("203.0.113.9", 3478), ep("192.0.2.10", 3479), ep("192.0.2.10", 3478)};
  // Printed from its own field, on a line apart from the list of known servers.
  result.fastestServer = ep("192.0.2.10", 3478);
  EXPECT_EQ(text(result),
            "STUN client was examined with success and is P2P enabled\n"
            "Known STUN servers: \n"
            " - 192.0.2.10:3478\n"
            " - 192.0.2.10:3479\n"
            " - 203.0.113.9:3478\n"
            "Fastest responding STUN server : 192.0.2.10:3478\n"
            "DNS latency         : 12ms\n"
            "UDP latency         : 345ms\n"
            "Stun mapping type   : INDEPENDENT\n"
            "Stun filtering type : ADDRESS_DEPENDENT\n"
            "Hairpin             : 0\n"
            "Generic nat alg     : 1\n"
            "Port preserving nat : 1\n"
            "Global IP Changes   : 0\n"
            "Local address                  : 192.168.1.20:40000\n"
            "Mapped address                 : 198.51.100.7:40000\n"
            "Mapped address changed address : 198.51.100.7:40000\n"
            "Mapped address changed port    : [2001:db8::7]:40001\n"
            "Nat64 Present the Nat64 prefix is predictable the prefix is 64:ff9b::\n");
}

// Pins the defaults of an untouched result. The mapping starts as BLOCKED, which selects the "not
// P2P enabled" headline, while the filtering starts as PENDING. With no known servers the list
// shrinks to its heading.
TEST(ProbeReportTest, InitialResult) {
  std::ostringstream out;
  // `boolalpha` would turn flags into "true" and "false", yet the report must still show 0: its
  // text does not depend on the format flags the caller left on the stream.
  out << std::boolalpha << StunClientResult();
  EXPECT_EQ(out.str(),
            "STUN client was examined with success but is not P2P enabled (is UDP blocked?)\n"
            "Known STUN servers: \n"
            "Fastest responding STUN server : 0.0.0.0:0\n"
            "DNS latency         : 0ms\n"
            "UDP latency         : 0ms\n"
            "Stun mapping type   : BLOCKED\n"
            "Stun filtering type : PENDING\n"
            "Hairpin             : 0\n"
            "Generic nat alg     : 0\n"
            "Port preserving nat : 0\n"
            "Global IP Changes   : 0\n"
            "Local address                  : 0.0.0.0:0\n"
            "Mapped address                 : 0.0.0.0:0\n"
            "Mapped address changed address : 0.0.0.0:0\n"
            "Mapped address changed port    : 0.0.0.0:0\n"
            "No Nat64 available.\n");
}

// A value without a name must still print as something readable, here its number, so that a report
// stays complete.
TEST(ProbeReportTest, ValuesOutsideTheTablesPrintAsNumbers) {
  StunClientResult result;
  result.mapping = static_cast<StunMappingType>(7);
  result.filtering = static_cast<StunFilteringType>(0);
  // Only `present` is set, which selects the NAT64 sentence without a prefix.
  result.nat64.present = true;
  const std::string report = text(result);
  // The line breaks on both sides pin the whole line, so a longer number or trailing text would
  // not match.
  EXPECT_NE(report.find("\nStun mapping type   : 7\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\nStun filtering type : 0\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\nNat64 Present the Nat64 prefix is not predictable\n"),
            std::string::npos);
  // Any mapping but BLOCKED counts as enabled.
  EXPECT_EQ(report.rfind("STUN client was examined with success and is P2P enabled\n", 0), 0u);
}

TEST(ResultEnumerationTest, Names) {
  EXPECT_EQ(text(StunMappingType::NO_NAT), "NO_NAT");
  EXPECT_EQ(text(StunMappingType::PORT_DEPENDENT), "PORT_DEPENDENT");
  // Zero has no name among the mapping types, so a zeroed value cannot pass for a real verdict in
  // the output.
  EXPECT_EQ(text(static_cast<StunMappingType>(0)), "0");
  EXPECT_EQ(text(StunFilteringType::PORT_DEPENDENT), "PORT_DEPENDENT");
  EXPECT_EQ(text(static_cast<StunFilteringType>(5)), "5");
  EXPECT_EQ(text(Nat64Type::NOT_PRESENT), "NOT_PRESENT");
  EXPECT_EQ(text(Nat64Type::PREDICTABLE), "PREDICTABLE");
  EXPECT_EQ(text(static_cast<Nat64Type>(4)), "4");
}

// The low hexadecimal digit of the flags selects the type name: 7 is SymNAT, 8 is Firewall, 2 is
// Open, 0 is Unknown, and C has no name and prints as "?". Bit 0x80 adds "no-rendez-vous" and bit
// 0x20 adds "cp-async". So 0xA7, which is 0x80 + 0x20 + 0x07, prints all three parts, while in
// 0x52 the bits 0x40 and 0x10 leave no trace.
TEST(IpxInfoTest, PrintedForms) {
  const udp::endpoint local = ep("192.168.1.20", 40000);
  const udp::endpoint global = ep("2001:db8::7", 40001);
  const struct {
    IpxInfo info;
    const char* expected;
  } cases[] = {
      {IpxInfo(), "private/global: 0.0.0.0:0/0.0.0.0:0/Unknown"},
      {IpxInfo(local, global, 0xA7),
       "private/global: 192.168.1.20:40000/[2001:db8::7]:40001/SymNAT no-rendez-vous cp-async"},
      {IpxInfo(local, global, 0x0C), "private/global: 192.168.1.20:40000/[2001:db8::7]:40001/?"},
      {IpxInfo(local, local, 0x28),
       "private/global: 192.168.1.20:40000/192.168.1.20:40000/Firewall cp-async"},
      {IpxInfo(local, local, 0x52), "private/global: 192.168.1.20:40000/192.168.1.20:40000/Open"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.info), c.expected);
}

// The setters set single bits and leave the type digit alone: 0x07 becomes 0x87, then 0xA7.
TEST(IpxInfoTest, OptionBitsAddToTheFlags) {
  IpxInfo info(ep("10.0.0.1", 1), ep("198.51.100.1", 2), 0x07);
  info.setNoRendezvous();
  EXPECT_EQ(info.flags(), 0x87);
  info.setCpAsync();
  // Repeated on purpose: setting the bit again changes nothing, where adding 0x20 a second time
  // would give 0xC7.
  info.setCpAsync();
  EXPECT_EQ(info.flags(), 0xA7);
  EXPECT_EQ(info.privateEndpoint(), ep("10.0.0.1", 1));
  EXPECT_EQ(info.globalEndpoint(), ep("198.51.100.1", 2));
  // Zero flags are what the default record prints as "Unknown".
  EXPECT_EQ(IpxInfo().flags(), 0);
}

}  // namespace
}  // namespace tarvo::stun
