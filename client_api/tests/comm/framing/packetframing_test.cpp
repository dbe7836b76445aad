/*
 * Drives PacketFraming without a network, from the choice of a transceiver through sending and
 * receiving to closing. ScriptedTransceiver objects take the place of UDP and relay, so a test
 * decides when a candidate connects, fails, refuses a send or delivers bytes. Outgoing traffic is
 * judged from the far end: packets the transceiver recorded are reopened with the device half of a
 * CryptoEnds pair. Incoming traffic runs the other way, encrypted by that device half and handed
 * to the transceiver as wire bytes. A framing starts out CONNECTING, so tests that need a
 * connected one call completeConnect first.
 */
#include "comm/framing/framingpacket.h"

#include <gtest/gtest.h>

#include "comm/framing/framingkeepalive.h"
#include "comm/framing/packetframing_test_util.h"
#include "comm/framing/recording_stream_manager.h"
#include "comm/framing/rendezvous_test_util.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadnonce.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace tarvo::test {

// Turns the packet back into wire bytes and parses those anew, so the checks see what would really
// travel and not the sender's own object. A packet that fails verification or holds no decrypted
// payload yields an untouched Opened.
Opened openAtDevice(CryptoHelper& device, const std::shared_ptr<Packet>& sent) {
  Opened opened;
  Bytes bytes = wireOf(sent);
  auto packet = std::make_shared<Packet>(bytes.data(), bytes.size(), Endpoint());
  // Must come before the payload lookup, because the body is read from the decrypted data of the
  // CRYPTO payload.
  if (!device.decryptAndVerify(packet)) return opened;
  std::shared_ptr<Payload> enclosing;
  auto crypto = std::dynamic_pointer_cast<PayloadCrypto>(
      packet->findPayload(PayloadType::CRYPTO, 0, enclosing));
  if (!crypto || !crypto->decryptedData()) return opened;
  opened.tag = packet->tag();
  opened.body = *crypto->decryptedData();
  opened.sequence = packet->sequence();
  return opened;
}

namespace {

// Kinds given to the scripted transceivers; getConnectionType reports the kind of the chosen one,
// or 7 when none was chosen.
constexpr int kUdp = 4;
constexpr int kRelay = 1;

// The control codes the device end finds among the packets a transceiver carried.
std::vector<std::uint32_t> controlCodes(CryptoHelper& device, const ScriptedTransceiver& over) {
  std::vector<std::uint32_t> codes;
  for (const auto& packet : over.sent()) {
    Opened opened = openAtDevice(device, packet);
    // Packets with another tag or a body under four bytes are skipped. The code is the first four
    // bytes, most significant first: a body of 0, 0, 0, 3 gives 3.
    if (opened.tag == Framing::kTagControl && opened.body.size() >= 4) {
      codes.push_back((std::uint32_t{opened.body[0]} << 24) |
                      (std::uint32_t{opened.body[1]} << 16) | (std::uint32_t{opened.body[2]} << 8) |
                      opened.body[3]);
    }
  }
  return codes;
}

// The googletest fixture is built anew for each test, so each has its own pair of crypto ends; the
// rows of a table inside one test share that pair.
class PacketFramingTest : public FramingTest {
 protected:
  CryptoEnds ends{CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256};
};

// ---- choosing the transceiver

enum class Event { UdpOk, UdpFail, RelayOk, RelayFail };

// One run of the race between the two candidates: the events are played in list order, then the
// end state of the framing and of both transceivers is compared.
struct SelectionCase {
  const char* name;
  std::vector<Event> events;
  int connectTimeoutMs;  // short when the case waits for the timer
  bool waitForTimer;
  int expectedState;
  int expectedKind;  // 7: none chosen
  bool udpClosed;
  bool relayClosed;
  // True when the relay carried exactly one control code and it was UDT_OK; an additional code
  // would make the comparison false.
  bool udtOkOnRelay;
};

// UDP has priority: its success wins even over a relay that connected earlier. A connected relay
// is taken only once UDP has failed. RelayOk alone therefore leaves the framing CONNECTING, and
// with a limit of 150 ms the timer then fails it although the relay was up.
TEST_F(PacketFramingTest, SelectionMatrix) {
  const SelectionCase cases[] = {
      {"UDP wins, relay closed before it finished",
       {Event::UdpOk},
       15000,
       false,
       PacketFraming::CONNECTED,
       kUdp,
       false,
       true,
       false},
      {"UDP wins over a connected relay",
       {Event::RelayOk, Event::UdpOk},
       15000,
       false,
       PacketFraming::CONNECTED,
       kUdp,
       false,
       true,
       false},
      {"relay first, then UDP fails: the relay with UDT_OK",
       {Event::RelayOk, Event::UdpFail},
       15000,
       false,
       PacketFraming::CONNECTED,
       kRelay,
       true,
       false,
       true},
      {"UDP fails, then the relay connects",
       {Event::UdpFail, Event::RelayOk},
       15000,
       false,
       PacketFraming::CONNECTED,
       kRelay,
       true,
       false,
       true},
      {"both fail: everything closed",
       {Event::UdpFail, Event::RelayFail},
       15000,
       false,
       PacketFraming::FAILED,
       7,
       true,
       true,
       false},
      {"timer with the relay connected and UDP undecided fails",
       {Event::RelayOk},
       150,
       true,
       PacketFraming::FAILED,
       7,
       true,
       true,
       false},
      {"timer with nothing connected fails and closes both",
       {},
       150,
       true,
       PacketFraming::FAILED,
       7,
       true,
       true,
       false},
      {"timer with UDP failed and the relay undecided fails",
       {Event::UdpFail},
       150,
       true,
       PacketFraming::FAILED,
       7,
       true,
       true,
       false},
  };
  for (const SelectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto udp = std::make_shared<ScriptedTransceiver>(kUdp);
    auto relay = std::make_shared<ScriptedTransceiver>(kRelay);
    auto framing =
        PacketFraming::create("(4242.7.1)", ends.client, udp, relay, nullptr, c.connectTimeoutMs);
    // Both candidates must already be connecting when create returns; they race and are not tried
    // one after the other.
    ASSERT_TRUE(udp->connectStarted());
    ASSERT_TRUE(relay->connectStarted());
    EXPECT_EQ(framing->state(), PacketFraming::CONNECTING);
    EXPECT_FALSE(framing->isReady());
    for (Event event : c.events) {
      const boost::system::error_code failed = makeTarvoErrorCode(13);
      switch (event) {
        case Event::UdpOk:
          ASSERT_TRUE(udp->completeConnect({}));
          break;
        case Event::UdpFail:
          ASSERT_TRUE(udp->completeConnect(failed));
          break;
        case Event::RelayOk:
          ASSERT_TRUE(relay->completeConnect({}));
          break;
        case Event::RelayFail:
          ASSERT_TRUE(relay->completeConnect(failed));
          break;
      }
    }
    // Only the 150 ms rows wait here. The other rows use a limit of 15000 ms, so that the timer
    // cannot decide them, and expect the final state as soon as the last completeConnect returns.
    if (c.waitForTimer) {
      ASSERT_TRUE(waitUntil([&] { return framing->state() != PacketFraming::CONNECTING; }, 10s));
    }
    EXPECT_EQ(framing->state(), c.expectedState);
    EXPECT_EQ(framing->getConnectionType(), c.expectedKind);
    EXPECT_EQ(udp->isClosed(), c.udpClosed);
    EXPECT_EQ(relay->isClosed(), c.relayClosed);
    const std::vector<std::uint32_t> codes = controlCodes(*ends.device, *relay);
    EXPECT_EQ(codes == std::vector<std::uint32_t>{PacketFraming::UDT_OK}, c.udtOkOnRelay);
    EXPECT_EQ(framing->isClosed(), c.expectedState == PacketFraming::FAILED);
    // A late answer of the other candidate changes nothing.
    if (c.expectedState == PacketFraming::CONNECTED) {
      // Only in the first row has the loser not answered yet. In the other connected rows this is
      // a second answer from a candidate that had already connected or failed.
      ScriptedTransceiver& other = c.expectedKind == kUdp ? *relay : *udp;
      other.completeConnect({});
      EXPECT_EQ(framing->getConnectionType(), c.expectedKind);
    }
  }
}

TEST_F(PacketFramingTest, WithoutTransceiversItFailsInCreate) {
  // With no candidate there is nothing to wait for, so the framing is FAILED on return and send
  // gives SEND_FAIL, not the SEND_BUSY of a framing that is still connecting.
  auto framing = PacketFraming::create("(4242.7.1)", ends.client, nullptr, nullptr, nullptr);
  EXPECT_EQ(framing->state(), PacketFraming::FAILED);
  EXPECT_TRUE(framing->isClosed());
  EXPECT_EQ(framing->getConnectionType(), 7);
  Bytes data = {1, 2};
  Buffer out(data.data(), data.size());
  // Send takes the bytes before the buffer's position as the body, so the position is moved behind
  // the two bytes first.
  out.goTo(out.begin() + 2);
  EXPECT_EQ(framing->send(out, 0, false, nullptr), FramingResult::SEND_FAIL);
}

TEST_F(PacketFramingTest, OnlyARelayIsUsedOnceConnected) {
  auto relay = std::make_shared<ScriptedTransceiver>(kRelay, false);
  auto framing = PacketFraming::create("(4242.7.1)", ends.client, nullptr, relay, nullptr);
  // Without a UDP candidate there is no failure to wait for, so the relay's success settles the
  // choice at once.
  ASSERT_TRUE(relay->completeConnect({}));
  EXPECT_EQ(framing->state(), PacketFraming::CONNECTED);
  EXPECT_EQ(framing->getConnectionType(), kRelay);
  EXPECT_FALSE(framing->usesTags());
}

// ---- sending

TEST_F(PacketFramingTest, SendResults) {
  auto udp = std::make_shared<ScriptedTransceiver>(kUdp);
  auto framing = PacketFraming::create("(4242.7.1)", ends.client, udp, nullptr, nullptr);
  Bytes data = {9, 8, 7};
  Buffer out(data.data(), data.size());
  out.goTo(out.begin() + 3);
  // Still connecting: busy, the caller may try again.
  EXPECT_EQ(framing->send(out, 0, false, nullptr), FramingResult::SEND_BUSY);
  ASSERT_TRUE(udp->completeConnect({}));

  // The sendState is what the transceiver reports before a send, trResult what the send itself
  // returns. Tag 5 is refused without touching the connection, while anyTag lets a stream tag such
  // as 0x1001 through.
  struct Case {
    const char* name;
    std::uint16_t tag;
    bool anyTag;
    int sendState;
    int trResult;
    FramingResult expected;
    bool queueStopped;
  };
  // The rows share one framing, and the row that stops its receive queue comes last, so the rows
  // before it can expect a running queue.
  const Case cases[] = {
      {"user data", 0, false, 0, 0, FramingResult::OK, false},
      {"high tag allowed", 0xF001, false, 0, 0, FramingResult::OK, false},
      {"invalid tag is the caller's error only", 5, false, 0, 0, FramingResult::SEND_FAIL, false},
      {"stream tag with anyTag", 0x1001, true, 0, 0, FramingResult::OK, false},
      {"transceiver busy before sending", 0, false, 4, 0, FramingResult::SEND_BUSY, false},
      {"transceiver busy on send", 0, false, 0, 1, FramingResult::SEND_BUSY, false},
      {"transceiver refuses: receive queue stops", 0, false, 0, 2, FramingResult::SEND_FAIL, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    udp->setSendState(c.sendState);
    udp->setSendResult(c.trResult);
    // The record of sent packets grows over all rows, so the count is taken before each send to
    // prove that it added exactly one.
    const std::size_t before = udp->sent().size();
    EXPECT_EQ(framing->send(out, c.tag, c.anyTag, nullptr), c.expected);
    EXPECT_EQ(framing->getReceiveQueue()->isStopped(), c.queueStopped);
    if (c.expected == FramingResult::OK) {
      ASSERT_EQ(udp->sent().size(), before + 1);
      Opened opened = openAtDevice(*ends.device, udp->sent().back());
      EXPECT_EQ(opened.tag, c.tag);
      EXPECT_EQ(opened.body, data);
    }
  }
}

// ---- receiving

TEST_F(PacketFramingTest, ReceivedPacketsAreSortedByTag) {
  // The factory is shared by all framings, so it is replaced before this one is created and the
  // previous one is put back at the end of the test.
  auto previous = setFramingStreamManagerFactory(
      [](Framing& framing) { return std::make_shared<RecordingStreamManager>(&framing); });
  auto udp = std::make_shared<ScriptedTransceiver>(kUdp);
  auto framing = PacketFraming::create("(4242.7.1)", ends.client, udp, nullptr, nullptr);
  ASSERT_TRUE(udp->completeConnect({}));

  // A packet goes to the receive queue, to the stream manager or to neither. Tags 0x1000 to 0x1FFF
  // belong to streams, so 0x0FFF and 0x2000 are queued; tag 3 is control traffic that the framing
  // consumes itself.
  struct Case {
    const char* name;
    std::uint16_t tag;
    Bytes body;
    bool queued;
    bool toStreams;
  };
  const Case cases[] = {
      {"user data", 0, {1, 2, 3}, true, false},
      {"below the stream range", 0x0FFF, {4}, true, false},
      {"first stream tag", 0x1000, {5}, false, true},
      {"last stream tag", 0x1FFF, {6}, false, true},
      {"above the stream range", 0x2000, {7}, true, false},
      {"KEEP_ALIVE", 3, {0, 0, 0, 0, 0, 0, 0, 1}, false, false},
      {"UDP_CLOSED only logged", 3, {0, 0, 0, 3}, false, false},
      {"2-byte control message", 3, {0, 1}, false, false},
  };
  int streamPackets = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set by encrypt to the sequence number it used, which recv must later report for the same
    // packet.
    std::uint16_t used = 0;
    auto packet =
        ends.device->encrypt(c.body.data(), c.body.size(), c.tag, {}, std::nullopt, 0, used);
    ASSERT_TRUE(udp->deliver(wireOf(packet)));
    if (c.toStreams) ++streamPackets;
    auto manager = std::dynamic_pointer_cast<RecordingStreamManager>(framing->getStreamManager());
    ASSERT_TRUE(manager);
    // The manager's calls add up over the rows, so the target is a running total: 1 after the row
    // with tag 0x1000, 2 after the one with 0x1FFF. For other rows this wait ends at once.
    ASSERT_TRUE(waitUntil(
        [&] {
          int delivered = 0;
          for (const auto& call : manager->calls()) delivered += call == "deliverPacket";
          return delivered == streamPackets;
        },
        10s));
    Bytes got(16);
    Buffer in(got.data(), got.size());
    // No row uses this tag, so a match below proves that recv wrote it.
    std::uint16_t tag = 0xFFFF;
    std::uint16_t sequence = 0;
    // A queued packet ends the wait as soon as it arrives, so 5000 ms costs nothing. Absence can
    // only be shown by letting the time run out, hence the short 50 ms.
    const FramingResult read = framing->recv(in, &tag, c.queued ? 5000 : 50, &sequence);
    if (c.queued) {
      ASSERT_EQ(read, FramingResult::OK);
      EXPECT_EQ(tag, c.tag);
      EXPECT_EQ(sequence, used);
      EXPECT_EQ(Bytes(got.begin(), got.begin() + in.used()), c.body);
    } else {
      EXPECT_EQ(read, FramingResult::NONE_AVAIL);
    }
    // Counted again after recv, to catch a packet that reached the streams late and by mistake.
    int delivered = 0;
    for (const auto& call : manager->calls()) delivered += call == "deliverPacket";
    EXPECT_EQ(delivered, streamPackets);
  }
  // Packets that do not open end nothing.
  ASSERT_TRUE(udp->deliver({1, 2, 3}));
  // A second, unrelated pair of ends: its packet is well formed but was not encrypted by this
  // framing's peer.
  CryptoEnds strangers(CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256);
  std::uint16_t used = 0;
  Bytes foreign = {1};
  ASSERT_TRUE(udp->deliver(
      wireOf(strangers.device->encrypt(foreign.data(), 1, 0, {}, std::nullopt, 0, used))));
  EXPECT_EQ(framing->state(), PacketFraming::CONNECTED);
  framing.reset();
  setFramingStreamManagerFactory(previous);
}

TEST_F(PacketFramingTest, ReceiveErrorClosesTheFraming) {
  auto udp = std::make_shared<ScriptedTransceiver>(kUdp);
  auto framing = PacketFraming::create("(4242.7.1)", ends.client, udp, nullptr, nullptr);
  ASSERT_TRUE(udp->completeConnect({}));
  ASSERT_TRUE(udp->failReceive(boost::asio::error::connection_refused));
  ASSERT_TRUE(waitUntil([&] { return framing->isClosed(); }, 10s));
  // The framing is closed before it closes its transceiver, on the thread that saw the error.
  EXPECT_TRUE(waitUntil([&] { return udp->isClosed(); }, 10s));
  Bytes data(8);
  Buffer buf(data.data(), data.size());
  buf.goTo(buf.begin() + 1);
  std::uint16_t tag = 0;
  // An exchange begun after the close reports SEND_FAIL, since its request cannot be sent any
  // more.
  EXPECT_EQ(framing->sendRecv(buf, &tag, 200, 100), FramingResult::SEND_FAIL);
}

// ---- closing

TEST_F(PacketFramingTest, CloseSendsUdtClosedOnceOverUdpOnly) {
  struct Case {
    int kind;
    bool udtClosed;
  };
  // Kinds 4 and 5 both take the UDP place in create and announce the close; the relay takes the
  // other place and closes without a message.
  for (const Case& c : {Case{kUdp, true}, Case{5, true}, Case{kRelay, false}}) {
    SCOPED_TRACE(c.kind);
    auto tr = std::make_shared<ScriptedTransceiver>(c.kind);
    auto framing = c.kind == kRelay
                       ? PacketFraming::create("(4242.7.1)", ends.client, nullptr, tr, nullptr)
                       : PacketFraming::create("(4242.7.1)", ends.client, tr, nullptr, nullptr);
    ASSERT_TRUE(tr->completeConnect({}));
    EXPECT_EQ(framing->framingClose(), FramingResult::CLOSED);
    // The second close must return the same result but neither close the transceiver again nor
    // send another code, which the counts below check.
    EXPECT_EQ(framing->framingClose(), FramingResult::CLOSED);
    EXPECT_TRUE(tr->isClosed());
    EXPECT_EQ(tr->closeCalls(), 1);
    EXPECT_TRUE(framing->isClosed());
    std::vector<std::uint32_t> codes = controlCodes(*ends.device, *tr);
    if (c.kind == kRelay) codes.erase(codes.begin());  // its UDT_OK
    // For kind 4 the list holds the one UDT_CLOSED. For the relay it held only UDT_OK, so nothing
    // is left after the removal.
    EXPECT_EQ(codes.size(), c.udtClosed ? 1u : 0u);
    if (c.udtClosed && !codes.empty()) {
      EXPECT_EQ(codes[0], PacketFraming::UDT_CLOSED);
    }
  }
}

TEST_F(PacketFramingTest, DroppingTheLastReferenceClosesEverything) {
  auto udp = std::make_shared<ScriptedTransceiver>(kUdp);
  auto relay = std::make_shared<ScriptedTransceiver>(kRelay);
  auto framing = PacketFraming::create("(4242.7.1)", ends.client, udp, relay, nullptr);
  // Expires only if nobody else owns the framing. The connects still pending and the connect timer
  // must therefore not hold a strong reference, or dropping the framing would leave both
  // transceivers open.
  std::weak_ptr<PacketFraming> weak = framing;
  framing.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(udp->isClosed());
  EXPECT_TRUE(relay->isClosed());
  // A connect answer after the framing is gone reaches nobody.
  udp->completeConnect({});
}

TEST_F(PacketFramingTest, CloseWhileConnectingWakesAWaitingExchange) {
  auto udp = std::make_shared<ScriptedTransceiver>(kUdp);
  auto framing = PacketFraming::create("(4242.7.1)", ends.client, udp, nullptr, nullptr);
  // Closes from a second thread while the main thread is inside sendRecv, which cannot send yet
  // because UDP never connects.
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    framing->framingClose();
  });
  Bytes data(8);
  Buffer buf(data.data(), data.size());
  buf.goTo(buf.begin() + 1);
  std::uint16_t tag = 0;
  const auto started = std::chrono::steady_clock::now();
  const FramingResult result = framing->sendRecv(buf, &tag, 20000, 100);
  // The thread uses the local framing by reference, and destroying a std::thread that was not
  // joined ends the program.
  closer.join();
  // Which of the two comes back depends on whether the exchange notices the close while waiting or
  // while trying to send.
  EXPECT_TRUE(result == FramingResult::CLOSED || result == FramingResult::SEND_FAIL);
  // The bound lies between the close after 50 ms and the exchange's own limit of 20000 ms, so a
  // call that merely timed out fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace
}  // namespace tarvo::test
