/*
 * Checks the payloads that carry a block of bytes, some with a 32-bit number in front: nonce, key
 * id, random, notify, piggy and nonce id. One test encodes objects built for sending; others
 * decode bodies and ask each getter what it will answer. Several types answer the same getters, so
 * a getter's success doesn't by itself tell the type. Printed text is compared too, and for
 * notifications it depends on a log setting that one test switches on midway.
 */
#include <gtest/gtest.h>

#include "comm/packet/payloadnonce.h"
#include "packet_test_util.h"

namespace tarvo {
namespace {

using test::Bytes;
using test::hex;
using test::printed;

class NoncePayloadTest : public test::PacketLogTest {};

// Returns a copy of the nonce bytes, or DE AD when nonce() refuses, so a refusal can't be mistaken
// for an empty nonce.
Bytes nonceData(const Payload& payload) {
  std::size_t size = 0;
  const std::uint8_t* bytes = nullptr;
  if (!payload.nonce(size, bytes)) return {0xDE, 0xAD};
  return Bytes(bytes, bytes + size);
}

TEST_F(NoncePayloadTest, SendSideGoldenVectors) {
  const Bytes data = hex("0A0B0C");
  struct Case {
    const char* name;
    std::shared_ptr<Payload> payload;
    const char* wire;
  };
  // NOTIFY puts its code in 4 bytes ahead of the data: 4 + 4 + 3 = 11, or 0x0B. In the last case
  // the null pointer overrides the size: 5 bytes are announced, none are sent and the length is 4.
  const Case cases[] = {
      {"NONCE", std::make_shared<PayloadNonce>(data.size(), data.data()), "32 00 0007 0A0B0C"},
      {"KEY_ID", std::make_shared<PayloadKeyId>(data.size(), data.data()), "52 00 0007 0A0B0C"},
      {"RANDOM", std::make_shared<PayloadRandom>(data.size(), data.data()), "51 00 0007 0A0B0C"},
      {"NOTIFY", std::make_shared<PayloadNotify>(0x8002, data.size(), data.data()),
       "34 00 000B 00008002 0A0B0C"},
      {"NOTIFY without data", std::make_shared<PayloadNotify>(0x8002, 0, nullptr),
       "34 00 0008 00008002"},
      {"NONCE without bytes", std::make_shared<PayloadNonce>(5, nullptr), "32 00 0004"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.payload->state(), Payload::ENCODABLE);
    EXPECT_EQ(test::encoded(*c.payload), hex(c.wire));
    EXPECT_EQ(c.payload->length(), hex(c.wire).size());
  }
}

TEST_F(NoncePayloadTest, ReceivedKindsAnswerTheirGetters) {
  const Bytes data = test::counting(20, 0x61);
  std::shared_ptr<Payload> notify =
      test::decodeBody(PayloadType::NOTIFY, test::concat(hex("00000001"), data));
  ASSERT_TRUE(notify && notify->isValid());
  std::uint32_t code = 0;
  std::size_t size = 0;
  const std::uint8_t* bytes = nullptr;
  ASSERT_TRUE(notify->notification(code, size, bytes));
  EXPECT_EQ(code, 1u);
  EXPECT_EQ(Bytes(bytes, bytes + size), data);
  // NOTIFY also answers nonceId() and nonce(), treating its code as the id.
  ASSERT_TRUE(notify->nonceId(code, size, bytes));
  EXPECT_EQ(nonceData(*notify), data);
  EXPECT_FALSE(notify->piggy(code, size, bytes));

  std::shared_ptr<Payload> piggy =
      test::decodeBody(PayloadType::PIGGY, test::concat(hex("00000009"), hex("7071")));
  ASSERT_TRUE(piggy && piggy->isValid());
  ASSERT_TRUE(piggy->piggy(code, size, bytes));
  EXPECT_EQ(code, 9u);
  EXPECT_EQ(size, 2u);
  // PIGGY answers notification() too, so code that tells the two apart must ask piggy() first or
  // look at type().
  ASSERT_TRUE(piggy->notification(code, size, bytes));

  // An id with no data is enough, while the three bytes further down can't fill the 4-byte id.
  std::shared_ptr<Payload> nonceId = test::decodeBody(PayloadType::NONCE_ID, hex("00000005"));
  ASSERT_TRUE(nonceId && nonceId->isValid());
  ASSERT_TRUE(nonceId->nonceId(code, size, bytes));
  EXPECT_EQ(code, 5u);
  EXPECT_EQ(size, 0u);
  EXPECT_FALSE(nonceId->notification(code, size, bytes));

  std::shared_ptr<Payload> shortId = test::decodeBody(PayloadType::NONCE_ID, hex("000005"));
  ASSERT_TRUE(shortId);
  EXPECT_FALSE(shortId->isValid());

  // An empty nonce is valid, and data() reports it as no value rather than as an empty vector.
  std::shared_ptr<Payload> empty = test::decodeBody(PayloadType::NONCE, {});
  ASSERT_TRUE(empty && empty->isValid());
  EXPECT_FALSE(std::dynamic_pointer_cast<PayloadNonce>(empty)->data());
  // KEY_ID can be cast to PayloadNonce and read through data(), but it has no id, so nonceId()
  // refuses.
  std::shared_ptr<Payload> key = test::decodeBody(PayloadType::KEY_ID, hex("0102"));
  EXPECT_EQ(std::dynamic_pointer_cast<PayloadNonce>(key)->data(),
            std::optional<Bytes>(hex("0102")));
  EXPECT_FALSE(key->nonceId(code, size, bytes));
}

TEST_F(NoncePayloadTest, NotificationNames) {
  // The error names start at 0x8000. 0x800E is the first value past the named ones and prints in
  // decimal, as 32782.
  const std::pair<std::uint32_t, const char*> names[] = {
      {1, "ATTACH_OK"},
      {2, "ATTACH_CLOSE"},
      {3, "MICRO_ACK"},
      {4, "MICRO_CLOSED"},
      {5, "MICRO_NO_ANSWER"},
      {0x8000, "ERROR"},
      {0x8001, "ERROR_UNKNOWN_SERVER"},
      {0x8002, "ERROR_SP_CERTIFICATE"},
      {0x8003, "ERROR_CP_CERTIFICATE"},
      {0x8004, "ERROR_CP_ACCESS"},
      {0x8005, "ERROR_PROTOCOL_VERSION"},
      {0x8006, "ERROR_BAD_CERT_ID"},
      {0x8007, "ERROR_UNKNOWN_MICRO"},
      {0x8008, "ERROR_ENCR_MISMATCH"},
      {0x8009, "ERROR_BUSY_MICRO"},
      {0x800A, "ERROR_MICRO_REQ_ERR"},
      {0x800B, "ERROR_MICRO_REATTACHING"},
      {0x800C, "ERROR_MICRO_SELF_SIGNED"},
      {0x800D, "ERROR_CP_ACCESS_BS"},
      {0x800E, "Unknown(32782)"},
      {0, "Unknown(0)"},
  };
  for (const auto& [code, name] : names) EXPECT_EQ(notifyCodeName(code), name);
}

TEST_F(NoncePayloadTest, PrintedForms) {
  EXPECT_EQ(printed(*test::decodeBody(PayloadType::NOTIFY, hex("00008005"))),
            "---- Payload : NOTIFY l=8 f=- s=DECODED\n"
            "Notification : ERROR_PROTOCOL_VERSION (no data)\n");
  EXPECT_EQ(printed(*test::decodeBody(PayloadType::NOTIFY, hex("00000003 AB"))),
            "---- Payload : NOTIFY l=9 f=- s=DECODED\n"
            "Notification : MICRO_ACK data(1) 0000:  ab                                            "
            "    .\n");
  // 20 bytes need two rows of 16. By default the first is printed; once PROTOCOL.verb2 is on, the
  // row at 0010 appears as well, so these two checks must stay in this order.
  const std::string twenty = printed(
      *test::decodeBody(PayloadType::NOTIFY, test::concat(hex("00000001"), test::counting(20))));
  EXPECT_NE(twenty.find("Notification : ATTACH_OK data(20\n0000:  00 01"), std::string::npos);
  EXPECT_EQ(twenty.find("0010:"), std::string::npos);
  logEnable("PROTOCOL.verb2", __FILE__, __LINE__);
  EXPECT_NE(printed(*test::decodeBody(PayloadType::NOTIFY,
                                      test::concat(hex("00000001"), test::counting(20))))
                .find("0010:  10 11 12 13"),
            std::string::npos);

  EXPECT_EQ(printed(*test::decodeBody(PayloadType::NONCE, {})),
            "---- Payload : NONCE l=4 f=- s=DECODED\nnone\n");
  // KEY_ID and RANDOM print under the name NONCE, so the printed form doesn't tell these types
  // apart.
  EXPECT_EQ(printed(*test::decodeBody(PayloadType::KEY_ID, hex("AA"))),
            "---- Payload : NONCE l=5 f=- s=DECODED\n"
            "0000:  aa                                                .\n");
  EXPECT_EQ(printed(*test::decodeBody(PayloadType::RANDOM, {})),
            "---- Payload : NONCE l=4 f=- s=DECODED\nnone\n");
  EXPECT_EQ(printed(*test::decodeBody(PayloadType::NONCE_ID, hex("0000002A"))),
            "---- Payload : NONCE_ID l=8 f=- s=DECODED\n"
            "Nonce Id     : 42\n"
            "Nonce (len= 0):\n"
            "none\n");
  EXPECT_EQ(printed(*test::decodeBody(PayloadType::PIGGY, hex("00000007 4142"))),
            "---- Payload : PIGGY l=10 f=- s=DECODED\n"
            "PiggyID      : 7\n"
            "Piggy. data  : length:  2:\n"
            "0000:  41 42                                             AB\n");
  EXPECT_EQ(printed(*test::decodeBody(PayloadType::PIGGY, hex("00000007"))),
            "---- Payload : PIGGY l=8 f=- s=DECODED\n"
            "PiggyID      : 7\n"
            "Piggy. data  : none\n");
}

}  // namespace
}  // namespace tarvo
