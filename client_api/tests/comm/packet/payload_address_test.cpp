/*
 * Checks the payloads that carry network addresses by comparing hand-written wire bytes with what
 * encoding gives, and by feeding wire bytes back through the payload factory. The decoded object
 * is then read through its typed getters and its printed form. Decoding hands back an object even
 * for a malformed body, so a test first asserts the pointer and then looks at isValid(). Tests
 * that look for log lines share the fixture's capture, and clear it where an earlier line could
 * satisfy a later check.
 */
#include <gtest/gtest.h>

#include "base/endpoint.h"
#include "comm/packet/payloadendpoint.h"
#include "comm/packet/payloadipx.h"
#include "packet_test_util.h"

namespace tarvo {
namespace {

using boost::asio::ip::make_address;
using test::Bytes;
using test::hex;
using test::printed;
using Udp = boost::asio::ip::udp::endpoint;

// Adds nothing to PacketLogTest but a test suite name; each test starts with fresh log levels, an
// attached capture and reset rate limits.
class AddressPayloadTest : public test::PacketLogTest {};

// The length 10 is 4 header bytes, 4 address bytes and 2 port bytes, and port 8080 travels as
// 1F90. The sent payload carries the optional flag (80 on the wire), while decodeBody passes flags
// 0, which is why the printed form shows "f=-".
TEST_F(AddressPayloadTest, EndpointGoldenVectors) {
  PayloadEP sent(Udp(make_address("192.168.1.2"), 8080));
  EXPECT_EQ(sent.length(), 10u);
  EXPECT_EQ(sent.flags(), Payload::kFlagOptional);
  EXPECT_EQ(test::encoded(sent), hex("39 80 000A C0A80102 1F90"));

  std::shared_ptr<Payload> received = test::decodeBody(PayloadType::EP, hex("C0A80102 1F90"));
  ASSERT_TRUE(received);
  ASSERT_TRUE(received->isValid());
  Udp udp;
  ASSERT_TRUE(received->udpEndpoint(udp));
  EXPECT_EQ(udp, Udp(make_address("192.168.1.2"), 8080));
  Endpoint endpoint;
  ASSERT_TRUE(received->endpoint(endpoint));
  EXPECT_EQ(endpoint.udpEndpoint(), udp);
  EXPECT_EQ(printed(*received),
            "---- Payload : EP l=10 f=- s=DECODED\nendpoint     : 192.168.1.2:8080\n");

  // Five bytes hold the address and half of the port. The factory still returns a payload, but an
  // invalid one.
  std::shared_ptr<Payload> shortBody = test::decodeBody(PayloadType::EP, hex("C0A80102 1F"));
  ASSERT_TRUE(shortBody);
  EXPECT_FALSE(shortBody->isValid());
  EXPECT_TRUE(logged(LogLevel::user1, "Can't read EP"));
}

TEST_F(AddressPayloadTest, EndpointAddressesBecomeIpv4) {
  struct Case {
    const char* address;
    const char* wire;
    bool warns;
  };
  const Case cases[] = {
      {"10.1.2.3", "0A010203", false},   {"::ffff:10.1.2.3", "0A010203", false},
      {"::10.1.2.3", "0A010203", false}, {"2001:db8::1", "00000000", true},
      {"::1", "00000000", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // Without this, the warning of 2001:db8::1 would satisfy the check for ::1. It also means that
    // after the loop the capture holds the lines of the last case, on which the check below the
    // loop depends.
    capture->clear();
    PayloadEP payload(Udp(make_address(c.address), 0x1234));
    // The hex digits are joined across the space, so the prefix reads 39 80 00 0A, followed by the
    // address and the port.
    EXPECT_EQ(test::encoded(payload),
              test::concat(hex(std::string("39800 00A") + c.wire), hex("1234")));
    EXPECT_EQ(logged(LogLevel::warn, "Cannot convert address"), c.warns);
  }
  // Port 0x1234 is printed in decimal as 4660. This needs ::1 to stay the last row of the table.
  EXPECT_TRUE(logged(LogLevel::warn, "Cannot convert address [::1]:4660 to an 32bit ipv4 address"));
}

// A gateway body is address (4), port (2), nsi (4) and an optional id of 20 bytes: 30 bytes, or 34
// with the header. A body ending after the nsi is complete, while one ending inside the nsi is
// invalid.
TEST_F(AddressPayloadTest, GatewayWithAndWithoutItsId) {
  const Bytes id = test::counting(20, 0x40);
  const Bytes body = test::concat(hex("0A000001 1388 0000002A"), id);
  std::shared_ptr<Payload> full = test::decodeBody(PayloadType::GW, body);
  ASSERT_TRUE(full);
  ASSERT_TRUE(full->isValid());
  Udp udp;
  std::uint32_t nsi = 0;
  GatewayConnectionId gatewayId;
  ASSERT_TRUE(full->gateway(udp, &nsi, &gatewayId));
  EXPECT_EQ(udp, Udp(make_address("10.0.0.1"), 5000));
  EXPECT_EQ(nsi, 42u);
  EXPECT_EQ(gatewayId.bytes(), id);
  // Both outputs after the endpoint may be null when the caller does not want them.
  ASSERT_TRUE(full->gateway(udp, nullptr, nullptr));
  ASSERT_TRUE(full->udpEndpoint(udp));
  EXPECT_EQ(udp.port(), 5000);
  EXPECT_EQ(test::encoded(*full), test::payloadBytes(PayloadType::GW, 0, body));
  // rfind with position 0 tests for a prefix, so the printed form of the id itself is not pinned
  // down.
  EXPECT_EQ(printed(*full).rfind("---- Payload : GW l=34 f=- s=DECODED\n"
                                 "gateway      : 10.0.0.1:5000  nsi: 42 (GatewayConnectionId ",
                                 0),
            0u);

  std::shared_ptr<Payload> noId = test::decodeBody(PayloadType::GW, hex("0A000001 1388 0000002A"));
  ASSERT_TRUE(noId && noId->isValid());
  // gatewayId still holds the id from the full payload, so finding it empty shows that the getter
  // resets it when the body has none.
  ASSERT_TRUE(noId->gateway(udp, &nsi, &gatewayId));
  EXPECT_TRUE(gatewayId.empty());

  capture->clear();
  // Nineteen bytes are one short of an id. They are reported as excess and ignored, and the
  // payload stays valid with an empty id.
  std::shared_ptr<Payload> partial = test::decodeBody(
      PayloadType::GW, test::concat(hex("0A000001 1388 0000002A"), test::counting(19)));
  ASSERT_TRUE(partial && partial->isValid());
  ASSERT_TRUE(partial->gateway(udp, &nsi, &gatewayId));
  EXPECT_TRUE(gatewayId.empty());
  EXPECT_TRUE(logged(LogLevel::warn, "Excess bytes in payload type 'GW', 19 bytes ignored"));

  std::shared_ptr<Payload> noNsi = test::decodeBody(PayloadType::GW, hex("0A000001 1388 0000"));
  ASSERT_TRUE(noNsi);
  EXPECT_FALSE(noNsi->isValid());
  EXPECT_TRUE(logged(LogLevel::user1, "Can't read GW"));
}

TEST_F(AddressPayloadTest, WebsocketGateway) {
  const Bytes id = test::counting(20, 1);
  const Bytes body =
      test::concat(hex("0010"), test::concat(Bytes{'w', 's', ':', '/', '/', 'g', 'w', '.', 'e', 'x',
                                                   'a', 'm', 'p', 'l', 'e', '/'},
                                             test::concat(hex("00000007"), id)));
  std::shared_ptr<Payload> payload = test::decodeBody(PayloadType::GWWS, body);
  ASSERT_TRUE(payload);
  ASSERT_TRUE(payload->isValid());
  auto gwws = std::dynamic_pointer_cast<PayloadGWWS>(payload);
  std::uint32_t nsi = 0;
  GatewayConnectionId gatewayId;
  EXPECT_EQ(gwws->url(&nsi, &gatewayId), "ws://gw.example/");
  EXPECT_EQ(nsi, 7u);
  EXPECT_EQ(gatewayId.bytes(), id);
  EXPECT_TRUE(logged(LogLevel::trace, "url: ws://gw.example/ nsi: 7 gwId: "));
  EXPECT_EQ(test::encoded(*payload), test::payloadBytes(PayloadType::GWWS, 0, body));
  EXPECT_EQ(printed(*payload).rfind("Payload GW WS url: ws://gw.example/ nsi: 7 gwID ", 0), 0u);

  struct Case {
    Bytes body;
    const char* message;
  };
  // Each row breaks off in a later field: half a length, 2 of 5 URL characters, 2 of 4 nsi bytes,
  // 2 of 20 id bytes. Unlike in GW, a partial id makes this payload invalid.
  const Case broken[] = {
      {hex("00"), "Can't read url"},
      {hex("0005 6162"), "Can't read url"},
      {hex("0001 61 0000"), "Can't read GW"},
      {hex("0001 61 00000001 0102"), "Can't read GW id"},
  };
  for (const Case& c : broken) {
    SCOPED_TRACE(c.message);
    // The first two rows expect the same message, so the second could otherwise pass on the line
    // logged by the first.
    capture->clear();
    std::shared_ptr<Payload> bad = test::decodeBody(PayloadType::GWWS, c.body);
    ASSERT_TRUE(bad);
    EXPECT_FALSE(bad->isValid());
    EXPECT_TRUE(logged(LogLevel::user1, c.message));
  }
}

// What a base station sends, built here: each gateway payload decodes to the values it was
// built from, with the wire form the decoder's golden vectors use.
TEST_F(AddressPayloadTest, GatewayPayloadsBuiltForSendingDecodeToTheirValues) {
  const Bytes id = test::counting(20, 0x40);
  struct Case {
    const char* name;
    std::shared_ptr<Payload> sent;
    Bytes wire;
    std::string url;  // GWWS only
    Udp endpoint;     // GW only
    std::uint32_t nsi;
    Bytes id;
  };
  const std::string url = "ws://gw.example/";
  // The lengths are 0x22 = 4 + 10 + 20 for GW with an id, 0x0E = 4 + 10 without one, and 0x2E = 4
  // + 2 + 16 + 4 + 20 for GWWS. The second row is built from an IPv4-mapped address and expects
  // the plain IPv4 endpoint back.
  const Case cases[] = {
      {"GW with its id",
       std::make_shared<PayloadGW>(Udp(make_address("10.0.0.1"), 5000), 42,
                                   GatewayConnectionId(id)),
       test::concat(hex("38 00 0022 0A000001 1388 0000002A"), id), "",
       Udp(make_address("10.0.0.1"), 5000), 42, id},
      {"GW without an id",
       std::make_shared<PayloadGW>(Udp(make_address("::ffff:192.0.2.9"), 443), 7,
                                   GatewayConnectionId()),
       hex("38 00 000E C0000209 01BB 00000007"),
       "",
       Udp(make_address("192.0.2.9"), 443),
       7,
       {}},
      {"GWWS", std::make_shared<PayloadGWWS>(url, 7, GatewayConnectionId(id)),
       test::concat(test::concat(hex("49 00 002E 0010"), Bytes(url.begin(), url.end())),
                    test::concat(hex("00000007"), id)),
       url, Udp(), 7, id},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.sent->isEncodable());
    // Gateway payloads are built without the optional flag that PayloadEP sets on itself.
    EXPECT_EQ(c.sent->flags(), 0);
    const Bytes wire = test::encoded(*c.sent);
    EXPECT_EQ(wire, c.wire);
    EXPECT_EQ(c.sent->length(), wire.size());
    std::shared_ptr<Payload> received = test::decodeOne(wire).payload;
    ASSERT_TRUE(received && received->isValid());
    std::uint32_t nsi = 0;
    GatewayConnectionId gatewayId;
    // An empty url marks the GW rows, which are read through the generic getter; GWWS needs the
    // cast to reach url().
    if (c.url.empty()) {
      Udp udp;
      ASSERT_TRUE(received->gateway(udp, &nsi, &gatewayId));
      EXPECT_EQ(udp, c.endpoint);
    } else {
      auto gwws = std::dynamic_pointer_cast<PayloadGWWS>(received);
      ASSERT_TRUE(gwws);
      EXPECT_EQ(gwws->url(&nsi, &gatewayId), c.url);
    }
    EXPECT_EQ(nsi, c.nsi);
    EXPECT_EQ(gatewayId.bytes(), c.id);
    EXPECT_EQ(test::encoded(*received), wire);
  }

  // A URL beyond the 16-bit length field is never sent.
  PayloadGWWS tooLong(std::string(0x10000, 'u'), 1, GatewayConnectionId(id));
  // 0x10000 is 65536, one more than 16 bits can hold.
  EXPECT_FALSE(tooLong.isEncodable());
}

// The fixed record is 13 bytes: two endpoints of 6 bytes and one flag byte. With 4 header bytes
// and 3 extra bytes the length is 20, or 0x14.
TEST_F(AddressPayloadTest, IpxRecordAndExtraBytes) {
  IpxInfo info(Udp(make_address("192.168.0.10"), 5000), Udp(make_address("203.0.113.7"), 61000),
               0xA7);
  const Bytes extra = hex("010203");
  PayloadIPX sent(info, extra.data(), extra.size());
  EXPECT_EQ(sent.length(), 20u);
  const Bytes wire = test::encoded(sent);
  EXPECT_EQ(wire, hex("35 00 0014 C0A8000A 1388 CB007107 EE48 A7 010203"));

  std::shared_ptr<Payload> received = test::decodeOne(wire).payload;
  ASSERT_TRUE(received && received->isValid());
  IpxInfo out;
  const std::uint8_t* extraOut = nullptr;
  std::size_t extraCount = 0;
  ASSERT_TRUE(received->ipx(out, &extraOut, &extraCount));
  EXPECT_EQ(out, info);
  // The getter gives a raw pointer and a count, so the bytes are compared while the payload is
  // still held.
  EXPECT_EQ(Bytes(extraOut, extraOut + extraCount), extra);
  // Extra outputs only when both are wanted.
  extraCount = 99;
  // 99 serves as a marker: it survives because the count is left untouched when the pointer output
  // is null.
  ASSERT_TRUE(received->ipx(out, nullptr, &extraCount));
  EXPECT_EQ(extraCount, 99u);

  // Twelve bytes are one short of the fixed record, so the flag byte is missing.
  std::shared_ptr<Payload> twelve = test::decodeBody(PayloadType::IPX, test::counting(12));
  ASSERT_TRUE(twelve);
  EXPECT_FALSE(twelve->isValid());
  EXPECT_TRUE(logged(LogLevel::user1, "Can't read IPX"));
}

// Covers a record without extra bytes, with a few that print on the same line, and with 50 that
// start a dump on a new line.
TEST_F(AddressPayloadTest, IpxPrintedForms) {
  std::shared_ptr<Payload> plain =
      test::decodeBody(PayloadType::IPX, hex("C0A8000A 1388 CB007107 EE48 0C"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(printed(*plain),
            "---- Payload : IPX l=17 f=- s=DECODED\n"
            "IP's         : private/global: 192.168.0.10:5000/203.0.113.7:61000/?\n");

  std::shared_ptr<Payload> small =
      test::decodeBody(PayloadType::IPX, hex("00000000 0000 00000000 0000 A7 AABB"));
  ASSERT_TRUE(small);
  EXPECT_EQ(printed(*small),
            "---- Payload : IPX l=19 f=- s=DECODED\n"
            "IP's         : private/global: 0.0.0.0:0/0.0.0.0:0/SymNAT no-rendez-vous cp-async, "
            "extra(2) 0000:  aa bb                                             ..\n");

  std::shared_ptr<Payload> large = test::decodeBody(
      PayloadType::IPX, test::concat(hex("00000000 0000 00000000 0000 00"), test::counting(50)));
  ASSERT_TRUE(large);
  const std::string text = printed(*large);
  EXPECT_NE(text.find("0.0.0.0:0/Unknown, extra(50\n0000:"), std::string::npos);
  EXPECT_NE(text.find("\n"), std::string::npos);
  EXPECT_EQ(text.find("0010:"), std::string::npos);  // 16 bytes at default levels
  // The dump grows with the log level: one row of 16 bytes by default, a second row with verb1,
  // and with verb2 also the row at 0x30 that holds the last two of the 50 bytes. Levels stay on
  // once enabled, so the checks must run in this order.
  logEnable("PROTOCOL.verb1", __FILE__, __LINE__);
  EXPECT_NE(printed(*large).find("0010:"), std::string::npos);
  EXPECT_EQ(printed(*large).find("0020:"), std::string::npos);
  logEnable("PROTOCOL.verb2", __FILE__, __LINE__);
  EXPECT_NE(printed(*large).find("0030:"), std::string::npos);
}

TEST(IpxInfoPrint, NamesAndOptionBits) {
  EXPECT_EQ(printed(IpxInfo()), "private/global: 0.0.0.0:0/0.0.0.0:0/Unknown");
  // The low bits name the kind of NAT, 0x20 adds cp-async and 0x80 adds no-rendez-vous. So 0xA7 is
  // 0x80 + 0x20 + 0x07 (SymNAT), and 0x24 is 0x20 + 0x04 (ConeNAT). 0x0C has no name and prints as
  // "?".
  const std::pair<int, const char*> cases[] = {{0xA7, "SymNAT no-rendez-vous cp-async"},
                                               {0x0C, "?"},
                                               {0x08, "Firewall"},
                                               {0x80, "Unknown no-rendez-vous"},
                                               {0x24, "ConeNAT cp-async"}};
  for (const auto& [flags, tail] : cases) {
    EXPECT_EQ(printed(IpxInfo(Udp(), Udp(), static_cast<std::uint8_t>(flags))),
              std::string("private/global: 0.0.0.0:0/0.0.0.0:0/") + tail);
  }
  // Each setter adds its own bit and keeps the other: 0x20 and 0x80 give 0xA0.
  IpxInfo info;
  info.setCpAsync();
  info.setNoRendezvous();
  EXPECT_EQ(info.flags(), 0xA0);
}

}  // namespace
}  // namespace tarvo
