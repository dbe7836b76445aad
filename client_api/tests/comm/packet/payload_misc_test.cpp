/*
 * Checks the remaining payload types, each with its own body layout: acknowledgement pairs, window
 * bytes, verify data, time, key-value lists, syslog settings, ping and push. Tests build an object
 * or decode a body, then compare encoded bytes, printed text and getter results. How a short body
 * is treated differs by type: some types keep what could be read and stay valid, others become
 * invalid, so the limits are tested one by one. Syslog decoding also depends on the active
 * configuration, which supplies the starting values.
 */
#include <gtest/gtest.h>

#include "comm/packet/payloadmisc.h"
#include "comm/packet/payloadstream.h"
#include "packet_test_util.h"

namespace tarvo {
namespace {

using test::Bytes;
using test::hex;
using test::printed;

class MiscPayloadTest : public test::PacketLogTest {};

// ---- stream payloads

TEST_F(MiscPayloadTest, SackKeepsFourPairs) {
  // Pairs past the fourth are dropped on construction: 4 + 4 * 8 = 36 bytes, or 0x24, where six
  // pairs would take 52.
  const std::vector<PayloadSack::Pair> six = {{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}, {11, 12}};
  PayloadSack sack(six);
  EXPECT_EQ(sack.length(), 36u);
  EXPECT_EQ(sack.pairs().size(), 4u);
  EXPECT_EQ(test::encoded(sack), hex("41 00 0024 00000001 00000002 00000003 00000004 "
                                     "00000005 00000006 00000007 00000008"));
  EXPECT_EQ(printed(sack),
            "---- Payload : SACK l=36 f=- s=ENCODABLE\nPairs= 4\n -  [1,2] [3,4] [5,6] [7,8]\n");

  test::Decoded seventeen = test::decodeOne(test::payloadBytes(
      PayloadType::SACK, 0, test::concat(hex("00000001 00000002 00000003 00000004"), {9})));
  ASSERT_TRUE(seventeen.payload && seventeen.payload->isValid());
  EXPECT_EQ(std::dynamic_pointer_cast<PayloadSack>(seventeen.payload)->pairs(),
            (std::vector<PayloadSack::Pair>{{1, 2}, {3, 4}}));
  EXPECT_TRUE(logged(LogLevel::warn, "Excess bytes in payload type 'SACK', 1 bytes ignored"));

  // Less than one pair gives an empty list, not an error, unlike the window payload below, which
  // needs at least a byte.
  std::shared_ptr<Payload> few = test::decodeBody(PayloadType::SACK, hex("0102"));
  ASSERT_TRUE(few && few->isValid());
  EXPECT_TRUE(std::dynamic_pointer_cast<PayloadSack>(few)->pairs().empty());
}

TEST_F(MiscPayloadTest, WindowNeedsBytes) {
  const Bytes data = hex("0A0B");
  PayloadWindow window(data.data(), data.size());
  EXPECT_EQ(test::encoded(window), hex("3D 00 0006 0A0B"));
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  ASSERT_TRUE(window.window(bytes, size));
  EXPECT_EQ(Bytes(bytes, bytes + size), data);
  // Without bytes the object stays CREATED instead of becoming ENCODABLE, and window() refuses.
  PayloadWindow empty(nullptr, 0);
  EXPECT_EQ(empty.state(), Payload::CREATED);
  EXPECT_FALSE(empty.window(bytes, size));

  std::shared_ptr<Payload> received = test::decodeBody(PayloadType::WINDOW, data);
  ASSERT_TRUE(received && received->isValid());
  EXPECT_EQ(printed(*received),
            "---- Payload : WINDOW l=6 f=- s=DECODED\nSize/data    : 2\n"
            "0000:  0a 0b                                             ..\n");
  std::shared_ptr<Payload> none = test::decodeBody(PayloadType::WINDOW, {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->isValid());
  EXPECT_TRUE(logged(LogLevel::user1, "Can't read Win"));
}

// ---- VERIFY and TIME

TEST_F(MiscPayloadTest, VerifyReservesItsBody) {
  // The length counts the reserved body, 4 + 128 = 132 or 0x84, but encoding writes the four
  // header bytes alone. Code that sends this payload has to account for the other 128 bytes.
  PayloadVerify verify(128);
  EXPECT_EQ(verify.length(), 132u);
  EXPECT_EQ(test::encoded(verify), hex("37 00 0084"));
  const Bytes short127 = test::counting(127);
  // A block one byte short is refused as a whole, and the reserved body keeps its zeros.
  EXPECT_FALSE(verify.setVerifyData(short127.data(), short127.size()));
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  ASSERT_TRUE(verify.verifyData(bytes, size));
  EXPECT_EQ(Bytes(bytes, bytes + size), Bytes(128, 0));
  const Bytes full = test::counting(128);
  ASSERT_TRUE(verify.setVerifyData(full.data(), full.size()));
  ASSERT_TRUE(verify.verifyData(bytes, size));
  EXPECT_EQ(Bytes(bytes, bytes + size), full);
  EXPECT_EQ(PayloadVerify(0).state(), Payload::CREATED);

  std::shared_ptr<Payload> none = test::decodeBody(PayloadType::VERIFY, {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->isValid());
  EXPECT_TRUE(logged(LogLevel::user1, "Can't verify"));
  std::shared_ptr<Payload> received = test::decodeBody(PayloadType::VERIFY, hex("0102"));
  ASSERT_TRUE(received && received->isValid());
  EXPECT_EQ(printed(*received),
            "---- Payload : VERIFY l=6 f=- s=DECODED\nSize         : 2\n"
            "0000:  01 02                                             ..\n");
}

TEST_F(MiscPayloadTest, TimeOfKindZeroOnly) {
  // The body is a kind byte and 32-bit seconds: 0x5F5E1000 is 1600000000.
  std::shared_ptr<Payload> zero = test::decodeBody(PayloadType::TIME, hex("00 5F5E1000"));
  ASSERT_TRUE(zero && zero->isValid());
  std::uint64_t seconds = 0;
  ASSERT_TRUE(zero->time(seconds));
  EXPECT_EQ(seconds, 0x5F5E1000u);
  EXPECT_EQ(printed(*zero),
            "---- Payload : TIME l=9 f=- s=DECODED\nTime         : (0) 1600000000\n");

  // Another kind still decodes as valid, but time() refuses it, so callers must check the result
  // of time() and not isValid() alone.
  std::shared_ptr<Payload> one = test::decodeBody(PayloadType::TIME, hex("01 5F5E1000"));
  ASSERT_TRUE(one && one->isValid());
  std::uint8_t kind = 0;
  ASSERT_TRUE(one->timeKind(kind));
  EXPECT_EQ(kind, 1);
  EXPECT_FALSE(one->time(seconds));

  std::shared_ptr<Payload> shortTime = test::decodeBody(PayloadType::TIME, hex("00 5F5E10"));
  ASSERT_TRUE(shortTime);
  EXPECT_FALSE(shortTime->isValid());

  // Encoding writes the current time and keeps it.
  const auto before = static_cast<std::uint64_t>(std::time(nullptr));
  const Bytes wire = test::encoded(*zero);
  ASSERT_EQ(wire.size(), 9u);
  ASSERT_TRUE(zero->time(seconds));
  // The field is 32 bits wide, hence the masks. The two extra seconds in the upper bound allow for
  // the clock moving on after before was taken.
  EXPECT_GE(seconds, before & 0xFFFFFFFFu);
  EXPECT_LE(seconds, (before + 2) & 0xFFFFFFFFu);
  EXPECT_EQ(wire[4], 0);
}

// ---- key-value lists

TEST_F(MiscPayloadTest, KeyValuePairsInKeyOrder) {
  PayloadKeyValue::Map values;
  // The map keeps both "a" entries in the order they were added, and that order survives the wire.
  values.emplace("b", "2");
  values.emplace("a", "1");
  values.emplace("a", "0");
  PayloadBasestationAuth auth(values);
  EXPECT_EQ(auth.type(), PayloadType::BASESTATION_AUTH);
  // Each pair takes 2 + 1 + 2 + 1 = 6 bytes, so the total is 22, or 0x16.
  EXPECT_EQ(auth.length(), 4u + 3 * 6);
  const Bytes wire = test::encoded(auth);
  EXPECT_EQ(wire, hex("4F 00 0016 0001 61 0001 31 0001 61 0001 30 0001 62 0001 32"));
  // This payload prints nothing, not even its header line.
  EXPECT_EQ(printed(auth), "");

  std::shared_ptr<Payload> received = test::decodeOne(wire).payload;
  ASSERT_TRUE(received && received->isValid());
  auto kv = std::dynamic_pointer_cast<PayloadKeyValue>(received);
  ASSERT_TRUE(kv);
  std::vector<std::pair<std::string, std::string>> pairs(kv->values().begin(), kv->values().end());
  EXPECT_EQ(pairs,
            (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"a", "0"}, {"b", "2"}}));

  // A pair that is cut off ends the list: the key without a value and the key claiming 9 bytes
  // with 2 left are both dropped, while the pair before them is kept and the payload stays valid.
  std::shared_ptr<Payload> cut =
      test::decodeBody(PayloadType::BASESTATION_AUTH, hex("0001 61 0001 31 0001 62"));
  ASSERT_TRUE(cut && cut->isValid());
  EXPECT_EQ(std::dynamic_pointer_cast<PayloadKeyValue>(cut)->values().size(), 1u);
  std::shared_ptr<Payload> longKey =
      test::decodeBody(PayloadType::BASESTATION_AUTH, hex("0001 61 0001 31 0009 6263"));
  ASSERT_TRUE(longKey && longKey->isValid());
  EXPECT_EQ(std::dynamic_pointer_cast<PayloadKeyValue>(longKey)->values().size(), 1u);
}

// ---- SYSLOG_CONFIG

TEST_F(MiscPayloadTest, SyslogSettings) {
  const Bytes body = hex("01 10 0202 C0000207 0000003C 0007 2A2E6465627567 0004 686F7374");
  std::shared_ptr<Payload> received = test::decodeBody(PayloadType::SYSLOG_CONFIG, body);
  ASSERT_TRUE(received && received->isValid());
  SyslogConfig config = std::dynamic_pointer_cast<PayloadSyslogConfig>(received)->config();
  EXPECT_EQ(config.host, "192.0.2.7");
  EXPECT_EQ(config.port, 514);
  EXPECT_EQ(config.facility, 16);
  EXPECT_EQ(config.expirySeconds, 60);
  EXPECT_EQ(config.logSetting, "*.debug");
  EXPECT_EQ(config.hostName, "host");
  EXPECT_TRUE(config.enabled);
  EXPECT_EQ(printed(*received), "---- Payload : SYSLOG_CONFIG l=31 f=- s=DECODED\n");
  EXPECT_EQ(test::encoded(*received), test::payloadBytes(PayloadType::SYSLOG_CONFIG, 0, body));

  Bytes disabled = body;
  // 0x02 reads as disabled, so the flag is not simply tested for being non-zero.
  disabled[0] = 0x02;
  std::shared_ptr<Payload> off = test::decodeBody(PayloadType::SYSLOG_CONFIG, disabled);
  ASSERT_TRUE(off && off->isValid());
  EXPECT_FALSE(std::dynamic_pointer_cast<PayloadSyslogConfig>(off)->config().enabled);

  // Too short: the configured defaults stay.
  std::shared_ptr<Payload> eleven =
      test::decodeBody(PayloadType::SYSLOG_CONFIG, Bytes(body.begin(), body.begin() + 11));
  ASSERT_TRUE(eleven);
  EXPECT_FALSE(eleven->isValid());
  // The body carries port 514 too; the next test configures 1514 to tell the default from the
  // received value.
  EXPECT_EQ(std::dynamic_pointer_cast<PayloadSyslogConfig>(eleven)->config().port, 514);
  // Unlike in a key-value list, a string cut short makes the payload invalid: the host name claims
  // 4 bytes and 3 are left.
  std::shared_ptr<Payload> missingHost =
      test::decodeBody(PayloadType::SYSLOG_CONFIG, Bytes(body.begin(), body.end() - 1));
  ASSERT_TRUE(missingHost);
  EXPECT_FALSE(missingHost->isValid());
}

TEST(SyslogPayloadDefaults, StartFromTheConfiguration) {
  // The body stops inside the expiry, after a complete facility 16 and port 514. The configured 20
  // and 1514 must remain, so a decode that fails here does not take over what came before the cut.
  test::TestConfiguration configuration{"syslogPort=1514", "syslogFacility=20"};
  std::shared_ptr<Payload> p =
      test::decodeBody(PayloadType::SYSLOG_CONFIG, hex("01 10 0202 C0000207 0000"));
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->isValid());
  SyslogConfig config = std::dynamic_pointer_cast<PayloadSyslogConfig>(p)->config();
  EXPECT_EQ(config.port, 1514);
  EXPECT_EQ(config.facility, 20);
  test::TestConfiguration reset;
}

TEST_F(MiscPayloadTest, SyslogEncodingNeedsAnIpv4Address) {
  SyslogConfig config;
  // The address field holds four bytes, so a host name or an IPv6 address gives no output at all,
  // not a partial payload.
  config.host = "syslog.example";
  EXPECT_TRUE(test::encoded(PayloadSyslogConfig(config)).empty());
  EXPECT_TRUE(logged(LogLevel::error,
                     "syslog config packets must be used with an ip address but "
                     "syslog.exampleis not an ip address"));
  config.host = "2001:db8::1";
  EXPECT_TRUE(test::encoded(PayloadSyslogConfig(config)).empty());
  EXPECT_TRUE(logged(LogLevel::error, "ip address must be an ipv4 address"));
  // 1514 is 0x05EA. The empty setting and host name still take their 2-byte lengths, so the
  // payload is 4 + 12 + 2 + 2 = 20 bytes, or 0x14.
  config.host = "10.0.0.9";
  config.enabled = false;
  config.port = 1514;
  EXPECT_EQ(test::encoded(PayloadSyslogConfig(config)),
            hex("48 00 0014 00 10 05EA 0A000009 00000000 0000 0000"));
  // 10 is less than the 20 bytes needed; the result is nothing rather than a truncated payload.
  EXPECT_TRUE(test::encoded(PayloadSyslogConfig(config), 10).empty());
  EXPECT_TRUE(logged(LogLevel::user1, "Could not encode payload"));
}

// ---- received-only payloads

TEST_F(MiscPayloadTest, PingPushAndPushData) {
  // The fixed part is 2 + 2 + 1 + 8 = 13 bytes and what follows is data. The 12-byte body below is
  // therefore one byte too short.
  const Bytes pingBody = hex("0001 0002 03 0000000000000004 AABB");
  std::shared_ptr<Payload> ping = test::decodeBody(PayloadType::PING, pingBody);
  ASSERT_TRUE(ping && ping->isValid());
  auto p = std::dynamic_pointer_cast<PayloadPing>(ping);
  EXPECT_EQ(p->first(), 1);
  EXPECT_EQ(p->second(), 2);
  EXPECT_EQ(p->byteValue(), 3);
  EXPECT_EQ(p->value(), 4u);
  EXPECT_EQ(p->data(), hex("AABB"));
  EXPECT_EQ(printed(*ping), "");
  EXPECT_EQ(test::encoded(*ping), test::payloadBytes(PayloadType::PING, 0, pingBody));
  EXPECT_TRUE(logged(LogLevel::log, " - payload PING: "));
  std::shared_ptr<Payload> shortPing = test::decodeBody(PayloadType::PING, test::counting(12));
  ASSERT_TRUE(shortPing);
  EXPECT_FALSE(shortPing->isValid());
  EXPECT_TRUE(logged(LogLevel::user1, "Can't read ping payload"));

  std::shared_ptr<Payload> push = test::decodeBody(PayloadType::PUSH, hex("00000010 0022 05"));
  ASSERT_TRUE(push && push->isValid());
  std::uint32_t sequence = 0;
  std::uint16_t pns = 0;
  bool flag = false;
  ASSERT_TRUE(push->pushSequence(sequence));
  ASSERT_TRUE(push->pnsId(pns));
  EXPECT_EQ(sequence, 16u);
  EXPECT_EQ(pns, 0x22);
  // The return value says that the payload has flags, the out parameter whether the bit is set:
  // 0x05 contains 0x04 but not 0x02, and the call returns true for both.
  ASSERT_TRUE(push->pushFlag(flag, 0x04));
  EXPECT_TRUE(flag);
  ASSERT_TRUE(push->pushFlag(flag, 0x02));
  EXPECT_FALSE(flag);
  EXPECT_EQ(printed(*push),
            "---- Payload : Push l=11 f=- s=DECODED\nSequence number: 16, pnsId: 34\n");
  // Without the flag byte the body is one short of the 7 it needs.
  EXPECT_FALSE(test::decodeBody(PayloadType::PUSH, hex("00000010 0022"))->isValid());

  std::shared_ptr<Payload> pushData = test::decodeBody(PayloadType::PUSH_DATA, hex("07 02 6869"));
  ASSERT_TRUE(pushData && pushData->isValid());
  std::uint8_t purpose = 0;
  std::uint8_t dataType = 0;
  ASSERT_TRUE(pushData->purpose(purpose));
  ASSERT_TRUE(pushData->dataType(dataType));
  EXPECT_EQ(purpose, 7);
  EXPECT_EQ(dataType, 2);
  EXPECT_EQ(printed(*pushData),
            "---- Payload : PUSH_DATA l=8 f=- s=DECODED\nPurpose: 7, data type: 2, data:\nhi");
  // A purpose alone is valid. The data type then reads as 0, overwriting the 2 left in the
  // variable by the earlier call.
  std::shared_ptr<Payload> oneByte = test::decodeBody(PayloadType::PUSH_DATA, hex("07"));
  ASSERT_TRUE(oneByte && oneByte->isValid());
  ASSERT_TRUE(oneByte->purpose(purpose));
  ASSERT_TRUE(oneByte->dataType(dataType));
  EXPECT_EQ(purpose, 7);
  EXPECT_EQ(dataType, 0);
  EXPECT_TRUE(std::dynamic_pointer_cast<PayloadPushData>(oneByte)->data().empty());
}

}  // namespace
}  // namespace tarvo
