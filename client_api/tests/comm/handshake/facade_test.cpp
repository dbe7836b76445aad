/*
 * Feeds hand-made packets to a facade and checks which ones it accepts, what it logs and what it
 * hands on to the message and dump printers. A test describes a packet with Crafted, craft() turns
 * that into raw bytes, and receivedPacket() decodes them again as if they had come from the base
 * station. receivePacket then judges the result against an expected type and direction and leaves
 * its findings in the facade and the context. The log capture and the rate limiter are shared
 * between packets, so tests that look at log lines reset them first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "base/log_rate_limit.h"
#include "comm/handshake/facadecontextcpsp.h"
#include "comm/handshake/facadeimpl.h"
#include "comm/handshake/facademessage.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadmisc.h"
#include "comm/packet/payloadnonce.h"
#include "crypto/cryptocontext.h"
#include "support/config_fixture.h"
#include "support/log_capture.h"
#include "util/buffer.h"

namespace tarvo {
namespace {

using Bytes = std::vector<std::uint8_t>;
const boost::asio::ip::udp::endpoint kBaseStation(boost::asio::ip::make_address("127.0.0.1"), 7000);

// The defaults describe an answer that receivePacket accepts when a response of type 11 is
// expected. Each setter changes one property and returns the object, so a table row names just
// what differs from a good answer.
struct Crafted {
  std::uint8_t type = PacketType::CP_REQ_SP;
  std::uint8_t version = 2;
  std::uint16_t sequence = 0;
  bool response = true;
  bool notify = false;
  bool notifyInsideCrypto = false;
  std::size_t verify = 0;  // VERIFY bytes at the end
  bool truncatePayload = false;

  Crafted& withType(std::uint8_t v) {
    type = v;
    return *this;
  }
  Crafted& withVersion(std::uint8_t v) {
    version = v;
    return *this;
  }
  Crafted& withSequence(std::uint16_t v) {
    sequence = v;
    return *this;
  }
  Crafted& asRequest() {
    response = false;
    return *this;
  }
  Crafted& withNotify() {
    notify = true;
    return *this;
  }
  Crafted& withNotifyInsideCrypto() {
    notifyInsideCrypto = true;
    return *this;
  }
  Crafted& withVerify(std::size_t n) {
    verify = n;
    return *this;
  }
  Crafted& truncated() {
    truncatePayload = true;
    return *this;
  }
};

// Encodes a regular packet first and then patches the copied bytes, which allows faults in the
// result that the packet classes are not asked to produce.
Bytes craft(const Crafted& c) {
  Packet packet(c.version, c.type, c.sequence, Nsi{1001, 7, 5}, 0);
  const Bytes challenge(32, 0x11);
  // Stays the first payload, because the truncation patch at the end computes its position from
  // that.
  packet.addPayload(std::make_shared<PayloadNonce>(challenge.size(), challenge.data()));
  if (c.notify) packet.addPayload(std::make_shared<PayloadNotify>(0x8004, 0, nullptr));
  // Puts the same NOTIFY inside a CRYPTO payload, where a search through the outer payloads alone
  // does not meet it.
  if (c.notifyInsideCrypto) {
    auto sealed = std::make_shared<PayloadCrypto>(CryptoContext::CRYPT_W_NULL, makeCryptoContext());
    sealed->addEmbedded(std::make_shared<PayloadNotify>(0x8004, 0, nullptr));
    packet.addPayload(sealed);
  }
  if (c.verify > 0) packet.addPayload(std::make_shared<PayloadVerify>(c.verify));
  std::shared_ptr<OBufferOwner> encoded = packet.encodedBuffer();
  Bytes bytes(encoded->begin(), encoded->begin() + packet.length());
  // OR keeps the other flags that the encoder has put into byte 11.
  if (c.response) bytes[11] |= PacketHeader::kFlagResponse;
  if (c.truncatePayload) {
    // The first payload claims to be shorter than its own header.
    const std::size_t at = PacketHeader::kFixedSize + 8 + 2;
    // Writes 2 into the payload's big-endian length field. The field itself fills bytes 2 and 3 of
    // the payload, so a length of 2 ends before it.
    bytes[at] = 0;
    bytes[at + 1] = 2;
  }
  return bytes;
}

// Runs the decoding constructor over the bytes, so a broken payload shows up here just as it would
// for a packet from the network.
std::shared_ptr<Packet> receivedPacket(const Bytes& bytes) {
  return std::make_shared<Packet>(bytes.data(), bytes.size(), Endpoint(kBaseStation));
}

class FacadeTest : public test::FreshLogTest {
 protected:
  void SetUp() override {
    configuration_ = std::make_unique<test::TestConfiguration>();
    // The "Invalid packet:" dump is written at trace level; with a coarser setting the rows that
    // expect it would fail.
    resetLog({"DEFAULT.trace"});
    // The limiter's counts are shared by the whole process, so lines written by an earlier test
    // could otherwise silence the ones expected here.
    LogRateLimit::resetAll();
  }
  std::unique_ptr<test::TestConfiguration> configuration_;
};

struct ReceiveCase {
  const char* name;
  Crafted packet;
  std::uint8_t expectType;
  bool expectResponse;
  bool accepted;
  const char* line;  // a line the check must write ("" for none)
  bool dumped;       // "Invalid packet:" trace dump
  int errorCause;
};

TEST_F(FacadeTest, ReceivePacketChecksEveryHeaderField) {
  // The expected lines show the received value first and the wanted one second: a CP_CONN_SP where
  // CP_REQ_SP is due reads 12!=11. A detach is refused with such a line too, but without a dump.
  const ReceiveCase cases[] = {
      {"valid response", Crafted(), 11, true, true, "", false, 0},
      {"request bit where a response is due", Crafted().asRequest(), 11, true, false,
       "pck->isResponse() != expectR: 0!=1", true, 0},
      {"old sequence number", Crafted().withSequence(1), 11, true, false,
       "pck->sequence() != expSeq: 1!=0", true, 0},
      {"other type", Crafted().withType(PacketType::CP_CONN_SP), 11, true, false,
       "pck->type() != expectType: 12!=11", true, 0},
      {"detach ends the check at once", Crafted().withType(PacketType::SP_DETACH), 11, true, false,
       "pck->type() != expectType: 4!=11", false, 0},
      {"undecodable payload", Crafted().truncated(), 11, true, false, "!pck->isValid():", true, 0},
      {"other version is accepted but remembered", Crafted().withVersion(3), 11, true, true, "",
       false, 1},
      {"quiet while an alive request is expected", Crafted().withSequence(4), PacketType::SP_ALIVE,
       false, false, "", true, 0},
  };
  for (const ReceiveCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this a line from an earlier row could satisfy the checks of this one.
    capture->clear();
    FacadeContextCP_SP context(1001, 2);
    FacadeImpl facade;
    const bool accepted = facade.receivePacket(context, receivedPacket(craft(c.packet)),
                                               c.expectType, c.expectResponse);
    EXPECT_EQ(accepted, c.accepted);
    // The facade keeps the packet even when it refuses it.
    EXPECT_TRUE(facade.getPacket());
    if (*c.line != '\0') {
      EXPECT_TRUE(capture->contains(c.line));
    }
    EXPECT_EQ(capture->contains("Invalid packet:"), c.dumped);
    // In this row type, sequence and direction are all wrong, yet no error line may appear; only
    // the trace dump tells of the packet.
    if (c.expectType == PacketType::SP_ALIVE) {
      EXPECT_FALSE(capture->contains("pck->"));
    }
    EXPECT_EQ(context.errorCause(), c.errorCause);
  }
}

// Anyone can send a base station's answer: a flood of bad answers writes at most a few error
// lines (with their packet dump) a second for each kind of fault.
TEST_F(FacadeTest, BadAnswerLinesAreRateLimited) {
  const struct {
    const char* name;
    Crafted packet;
    const char* line;
  } cases[] = {
      {"request bit", Crafted().asRequest(), "pck->isResponse() != expectR"},
      {"old sequence", Crafted().withSequence(1), "pck->sequence() != expSeq"},
      {"other type", Crafted().withType(PacketType::CP_CONN_SP), "pck->type() != expectType"},
      {"undecodable payload", Crafted().truncated(), "!pck->isValid():"},
  };
  constexpr int kFloods = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each kind of fault its full allowance, whatever the row before has used up.
    LogRateLimit::resetAll();
    capture->clear();
    const Bytes bytes = craft(c.packet);
    for (int i = 0; i < kFloods; ++i) {
      // A new context and facade for each packet, so a limit kept in either of them would not
      // pass; the count has to live outside both.
      FacadeContextCP_SP context(1001, 2);
      FacadeImpl facade;
      EXPECT_FALSE(facade.receivePacket(context, receivedPacket(bytes), 11, true));
    }
    const int lines = capture->count(LogLevel::error, c.line);
    // The first lines always; never one per packet, even if the loop crosses a few one-second
    // windows on a slow machine.
    EXPECT_GE(lines, static_cast<int>(LogRateLimit::kDefaultLinesPerSecond));
    // At most 249 lines for the 1000 packets.
    EXPECT_LT(lines, kFloods / 4);
  }
}

TEST_F(FacadeTest, SignedRangeStopsBeforeTheHashBytes) {
  for (std::size_t verify : {std::size_t{0}, std::size_t{12}}) {
    SCOPED_TRACE(verify);
    FacadeContextCP_SP context(1001, 2);
    FacadeImpl facade;
    const Bytes bytes = craft(Crafted().withVerify(verify));
    FacadeImpl::SignedRange range;
    // Goes in as the number of hash bytes to leave out and comes back as the number of bytes
    // covered: a packet of n bytes gives n - 12 with a 12-byte VERIFY and n without one.
    range.length = 12;
    ASSERT_TRUE(facade.receivePacket(context, receivedPacket(bytes), 11, true, &range));
    EXPECT_EQ(range.length, verify == 12 ? bytes.size() - 12 : bytes.size());
    EXPECT_EQ(std::memcmp(range.data, bytes.data(), range.length), 0);
  }
}

TEST_F(FacadeTest, OnlyANotificationInClearCounts) {
  struct Case {
    Crafted packet;
    bool found;
  };
  for (const Case& c : {Case{Crafted().withNotify(), true},
                        Case{Crafted().withNotifyInsideCrypto(), false}, Case{Crafted(), false}}) {
    FacadeContextCP_SP context(1001, 2);
    // Even with null crypto on the context, a NOTIFY inside the CRYPTO payload must not be
    // reported.
    context.crypto()->initCodes(true);
    FacadeImpl facade;
    ASSERT_TRUE(facade.receivePacket(context, receivedPacket(craft(c.packet)), 11, true));
    std::uint32_t code = 0;
    const std::uint8_t* data = nullptr;
    // Starts at an odd value, so the check for 0 below proves that the call has set it.
    std::size_t size = 99;
    EXPECT_EQ(facade.getNotification(code, data, size), c.found);
    if (c.found) {
      EXPECT_EQ(code, 0x8004u);
      EXPECT_EQ(size, 0u);
    }
  }
}

TEST_F(FacadeTest, RetransmitTimeoutOnlyForRetransmittableFacades) {
  FacadeContextCP_SP context(1001, 2);
  Facade facade;
  // 7 and 9 are marks: they must survive the refused call unchanged and be overwritten by the
  // accepted one.
  std::uint32_t timeout = 7;
  std::uint32_t count = 9;
  EXPECT_FALSE(facade.retransmitTimeout(context, timeout, count));
  EXPECT_EQ(timeout, 7u);
  EXPECT_EQ(count, 9u);
  facade.setRetransmittable(true);
  ASSERT_TRUE(facade.retransmitTimeout(context, timeout, count));
  // The configured first interval is 500 and at most 124 is added to it. The count is still 0, as
  // nothing has been resent.
  EXPECT_GE(timeout, 500u);
  EXPECT_LE(timeout, 624u);
  EXPECT_EQ(count, 0u);
}

TEST_F(FacadeTest, PrintWithoutPacketNamesTheState) {
  Facade facade;
  facade.setStateName("CP_SP::AWAIT_co_CP_REQ_SP_RSP");
  std::ostringstream out;
  facade.print(out);
  EXPECT_EQ(out.str(),
            "Facade: tarvo::Facade in state: CP_SP::AWAIT_co_CP_REQ_SP_RSP "
            "(length(pck)=0)");
}

TEST_F(FacadeTest, MessageCarriesTheFacadesBytes) {
  auto facade = std::make_shared<Facade>();
  auto packet = std::make_shared<Packet>(2, PacketType::CP_REQ_SP, 1001);
  const Bytes challenge(8, 0x22);
  packet->addPayload(std::make_shared<PayloadNonce>(challenge.size(), challenge.data()));
  ASSERT_TRUE(packet->encode());
  // A copy of its own, taken before the facade gets the packet, so the comparison does not depend
  // on what the message does later.
  const Bytes bytes = packet->encodedBuffer()->data();
  facade->setPacket(packet);
  FacadeMessage message(facade, AutomataId('C', 1, 2));
  ASSERT_EQ(message.size(), static_cast<int>(bytes.size()));
  std::shared_ptr<std::uint8_t[]> copy = message.bytes();
  ASSERT_TRUE(copy);
  EXPECT_EQ(std::memcmp(copy.get(), bytes.data(), bytes.size()), 0);
  std::ostringstream summary;
  message.print(summary);
  EXPECT_NE(summary.str().find("CP_REQ_SP"), std::string::npos);

  // A message without a facade is allowed. Its size is -1 rather than 0, bytes() gives null and
  // writes a log line, and printing puts a placeholder where the packet would be.
  FacadeMessage empty(nullptr, AutomataId('C', 1, 2));
  EXPECT_EQ(empty.size(), -1);
  EXPECT_FALSE(empty.bytes());
  EXPECT_TRUE(capture->contains("Could not get buffer from facade"));
  EXPECT_EQ(empty.toString().rfind("<no facade yet> id=", 0), 0u);
  EXPECT_NE(empty.toString().find(" zink="), std::string::npos);
  EXPECT_TRUE(empty.endpoint() == Endpoint());
  // There is no facade to ask for an address, so the message has to hold this one itself.
  empty.setEndpoint(Endpoint(kBaseStation));
  EXPECT_TRUE(empty.endpoint() == Endpoint(kBaseStation));
}

TEST_F(FacadeTest, DumpPrinterShowsPacketsThenTheRest) {
  std::ostringstream none;
  // An empty view with a null pointer must print nothing, not even a header.
  packetDumpPrinter(none, makeBufferView(nullptr, 0, 1, 256));
  EXPECT_EQ(none.str(), "");

  // The packets are joined with nothing between them, so the printer has to find where one ends
  // and the next begins.
  Bytes bytes = craft(Crafted());
  const Bytes second = craft(Crafted().withType(PacketType::CP_CONN_SP).withSequence(1));
  bytes.insert(bytes.end(), second.begin(), second.end());
  // A third packet cut short: only its header and the bytes after it can be shown.
  const Bytes third = craft(Crafted().withSequence(2));
  bytes.insert(bytes.end(), third.begin(), third.begin() + 30);
  std::ostringstream out;
  packetDumpPrinter(out, makeBufferView(bytes.data(), bytes.size(), 1, 256));
  const std::string text = out.str();
  std::size_t headers = 0;
  for (std::size_t at = text.find("==== Packet"); at != std::string::npos;
       at = text.find("==== Packet", at + 1)) {
    ++headers;
  }
  // The third packet counts as well, although only its first 30 bytes are there; its rest appears
  // as a plain dump with offsets, hence the search for "0000:".
  EXPECT_EQ(headers, 3u) << text;
  EXPECT_NE(text.find("CP_CONN_SP"), std::string::npos);
  EXPECT_NE(text.find("0000:"), std::string::npos) << text;
}

}  // namespace
}  // namespace tarvo
