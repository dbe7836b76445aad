/*
 * Checks the text, level and number of log records that the packet and datagram logging functions
 * produce under different PROTOCOL settings. The fixture builds one STATS packet and its encoded
 * bytes, so packet-based and byte-based calls can be compared against the same summary. Each test
 * starts from a silent log, switches on the levels it needs, makes the calls and then reads the
 * captured records.
 */
#include "comm/packet/logutil.h"

#include <gtest/gtest.h>

#include "base/endpoint.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadstats.h"
#include "packet_test_util.h"

namespace tarvo {
namespace {

using test::Bytes;
using test::hex;

class PacketTraceTest : public test::FreshLogTest {
 protected:
  void SetUp() override {
    // With these two settings even the notice from logAll stays silent, so a test sees output only
    // after it calls enable.
    resetLog({"*.-info", "*.-warn"});
    packet = std::make_shared<Packet>(PacketType::STATS, 1, 2, 0, 0);
    packet->addPayload(std::make_shared<PayloadStats>(4));
    std::shared_ptr<OBufferOwner> buffer = packet->encodedBuffer();
    // Copies size() bytes, 21 for this packet, so the datagram holds exactly the encoded packet.
    datagram.assign(buffer->begin(), buffer->begin() + buffer->size());
  }
  void TearDown() override {
    capture.reset();
    logShutdown();
  }

  // Switches a level on; the log's own line about it is not part of the test.
  void enable(const char* setting) {
    logEnable(setting, __FILE__, __LINE__);
    // Without this, the size checks and the fixed indexes into levels() would also count the
    // record about the setting.
    capture->clear();
  }

  // Every variant once.
  void logAll() {
    logReceivedPacket(5570, peer, packet);
    logReceivedDatagram(5570, peer, datagram.data(), datagram.size());
    // The TCP variants get a TCP local endpoint but the same UDP peer, which is why the expected
    // lines mix Tcp: and Udp:.
    logReceivedTcpPacket(local, peer, datagram.data(), datagram.size());
    logSentPacket(5570, peer, packet, false);
    // The final argument raises this one record from trace to info.
    logSentPacket(5570, peer, packet, true);
    logSentDatagram(5570, peer, datagram.data(), datagram.size());
    logSentTcpPacket(local, peer, datagram.data(), datagram.size());
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const std::string& m : capture->messages()) out.push_back(test::messageText(m));
    return out;
  }

  std::shared_ptr<Packet> packet;
  Bytes datagram;
  Endpoint peer{boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("10.0.0.2"), 5566)};
  Endpoint local{boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("10.0.0.1"), 4000)};
};

TEST_F(PacketTraceTest, InfoAloneLogsOnlyNotices) {
  enable("PROTOCOL.info");
  logAll();
  const std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(capture->levels()[0], LogLevel::info);
  EXPECT_EQ(got[0], "(1.2.0) STATS Request[v2,#0], 21 bytes, :5570 ---> Udp:10.0.0.2:5566");
}

TEST_F(PacketTraceTest, TraceGivesOneLinePerPacket) {
  enable("PROTOCOL.trace");
  logAll();
  const std::string summary = "(1.2.0) STATS Request[v2,#0], 21 bytes";
  // The order matches the calls in logAll: three received, then four sent.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         summary + ", :5570 <--- Udp:10.0.0.2:5566",
                         summary + ", :5570 <--- Udp:10.0.0.2:5566",
                         summary + ", Tcp:10.0.0.1:4000 <--- Udp:10.0.0.2:5566",
                         summary + ", :5570 ---> Udp:10.0.0.2:5566",
                         summary + ", :5570 ---> Udp:10.0.0.2:5566",
                         summary + ", :5570 ---> Udp:10.0.0.2:5566",
                         summary + ", Tcp:10.0.0.1:4000 ---> Udp:10.0.0.2:5566",
                     }));
  const std::vector<LogLevel> levels = capture->levels();
  // Indexes 3 and 4 are the two logSentPacket calls, with false and then true.
  EXPECT_EQ(levels[3], LogLevel::trace);
  EXPECT_EQ(levels[4], LogLevel::info);
}

TEST_F(PacketTraceTest, TrafficLevelAddsThePacketToTheSameRecord) {
  enable("PROTOCOL.trace");
  enable("PROTOCOL.trffc");
  logReceivedDatagram(5570, peer, datagram.data(), datagram.size());
  // Both levels are on, yet the summary and the packet dump share one record, logged at trffc.
  ASSERT_EQ(capture->messages().size(), 1u);
  EXPECT_EQ(capture->levels()[0], LogLevel::trffc);
  EXPECT_EQ(test::messageText(capture->messages()[0]),
            "(1.2.0) STATS Request[v2,#0], 21 bytes, :5570 <--- Udp:10.0.0.2:5566\n"
            "==== Packet  : STATS Request L=21 (1.2.0) l=16 v=2 s=0 f= S=DECODED");
}

TEST_F(PacketTraceTest, BrokenDatagramsAreStillLogged) {
  enable("PROTOCOL.trace");
  // Four bytes give 7, four give 8, then 0B is the type and 02 the version. Nothing is left for
  // the later fields, so they print as 0.
  const Bytes ten = hex("00000007 00000008 0B 02");
  logReceivedDatagram(1, peer, ten.data(), ten.size());
  // No bytes at all: every field keeps its zero value and the type prints as Unknown.
  logSentDatagram(1, peer, nullptr, 0);
  const std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 2u);
  // The summary shows the header fields read before the bytes ran out.
  EXPECT_EQ(got[0], "(7.8.0) CP_REQ_SP Request[v2,#0], 0 bytes, :1 <--- Udp:10.0.0.2:5566");
  EXPECT_EQ(got[1], "(0.0.0) Unknown Request[v0,#0], 0 bytes, :1 ---> Udp:10.0.0.2:5566");
  // A wrong length field: the header fields read before the check still show.
  Bytes wrong = datagram;
  // The datagram is now 22 bytes, but the summary still prints the 21 read from its length field.
  wrong.push_back(0);
  logReceivedDatagram(1, peer, wrong.data(), wrong.size());
  EXPECT_EQ(lines().back(), "(1.2.0) STATS Request[v2,#0], 21 bytes, :1 <--- Udp:10.0.0.2:5566");
}

TEST_F(PacketTraceTest, NothingWhenTraceIsOff) {
  logAll();
  EXPECT_TRUE(capture->messages().empty());
}

}  // namespace
}  // namespace tarvo
