/*
 * Drives the UDP transceiver over real loopback sockets, first towards a fixed address and then
 * towards a peer found by rendezvous. A test creates a transceiver, starts trConnect with the
 * handler of a Completion and waits for that before it judges the outcome. Handlers run on another
 * thread, so their results cross over through the Completion's atomic flag. Close, failure and
 * destruction are checked from outside as well, by what a device socket receives and by counting
 * the sockets left open.
 */
#include "comm/framing/transceiver_udp.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "comm/framing/rendezvous.h"
#include "comm/framing/rendezvous_test_util.h"
#include "comm/packet/rendezvous_stats.h"
#include "support/log_capture.h"
#include "support/loopback_udp.h"
#include "support/wait.h"

namespace tarvo::test {
namespace {

// Both ends of a rendezvous are created with this one value, and the answer a test builds by hand
// carries it too.
constexpr std::uint32_t kSpNsi = 0x00C0FFEE;

// A packet the transceiver can send: what it carries does not matter here.
std::shared_ptr<Packet> somePacket(std::uint16_t sequence = 7) {
  return makeRendezvousPacket(kSpNsi, sequence, ep("192.0.2.1", 1), anyEndpoint());
}

// Records where a completion ran and what it got.
struct Completion {
  // Stored last and loaded first, this flag is what makes the plain fields below readable without
  // taking the mutex.
  std::atomic<bool> called{false};
  std::thread::id thread;
  error_code code;
  std::size_t bytes = 0;
  std::mutex mutex;

  // The handler keeps a bare pointer to this object, so the Completion has to stay alive and in
  // place until the handler has run.
  auto connectHandler() {
    return [this](const error_code& error) { set(error, 0); };
  }
  auto receiveHandler() {
    return [this](const error_code& error, std::size_t n) { set(error, n); };
  }
  void set(const error_code& error, std::size_t n) {
    {
      // The inner block unlocks the mutex before the flag is stored. With the guard still held, a
      // waiter woken by the flag could destroy the mutex while it is locked.
      std::lock_guard<std::mutex> guard(mutex);
      thread = std::this_thread::get_id();
      code = error;
      bytes = n;
    }
    // Last: the waiter may destroy this object as soon as it sees the flag.
    called = true;
  }
  // The other fields may be read only after this has returned true. The flag is not reset, so each
  // operation needs a Completion of its own.
  bool wait(std::chrono::milliseconds limit = 10s) {
    return waitUntil([&] { return called.load(); }, limit);
  }
};

class TransceiverUdpTest : public FramingTest {};

// ---- local kind

TEST_F(TransceiverUdpTest, LocalConnectTurnsMappedAddressesIntoIpv4) {
  LoopbackUdpPeer device("127.0.0.1");
  ASSERT_TRUE(device.ok());
  struct Case {
    std::string address;
    std::string expected;
    bool reachable;
  };
  const Case cases[] = {
      {"::ffff:127.0.0.1", "127.0.0.1", true},
      {"::127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"::1", "::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto transceiver = TransceiverUDP::create("micro", true, ep(c.address, device.port()));
    EXPECT_EQ(transceiver->getConnectionType(), 5);
    EXPECT_TRUE(transceiver->isOpen());
    // isOpen is already true in CREATED, so only the state tells whether the connect has
    // completed.
    EXPECT_EQ(transceiver->state(), TransceiverUDP::CREATED);
    Completion connected;
    transceiver->trConnect(connected.connectHandler());
    ASSERT_TRUE(connected.wait());
    // The handler must come from another thread, not from inside the trConnect call.
    EXPECT_NE(connected.thread, std::this_thread::get_id());
    EXPECT_EQ(connected.code, tarvoCode(tarvoerr::success));
    EXPECT_EQ(transceiver->state(), TransceiverUDP::OPEN);
    EXPECT_EQ(transceiver->getConnectionType(), 5);
    EXPECT_EQ(transceiver->peerEndpoint(), ep(c.expected, device.port()));
    EXPECT_TRUE(transceiver->tagged());
    EXPECT_EQ(transceiver->name(), "micro");
    if (!c.reachable) continue;
    std::shared_ptr<Packet> packet = somePacket();
    // A result of 0 does not prove that anything was sent, since a closed transceiver returns it
    // too; the datagram at the device is the proof.
    EXPECT_EQ(transceiver->trSendPacket(packet), 0);
    auto datagram = device.receive(5s);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->bytes, encode(packet));
    EXPECT_EQ(datagram->from.port(), portOf(*transceiver->socket()));
  }
}

TEST_F(TransceiverUdpTest, ReceivesFromAnySenderAndRecordsIt) {
  LoopbackUdpPeer device("127.0.0.1");
  LoopbackUdpPeer stranger("127.0.0.1");
  auto transceiver = TransceiverUDP::create("micro", false, device.endpoint());
  Completion connected;
  transceiver->trConnect(connected.connectHandler());
  ASSERT_TRUE(connected.wait());
  const UdpEndpoint local = ep("127.0.0.1", portOf(*transceiver->socket()));
  // The transceiver was connected to the device alone, yet a datagram from the second sender must
  // be delivered as well.
  for (LoopbackUdpPeer* sender : {&device, &stranger}) {
    std::vector<std::uint8_t> buffer(65536);
    Completion received;
    transceiver->trRecvPacket(buffer.data(), buffer.size(), received.receiveHandler());
    // Each sender has its own pattern, so a repeat of the first datagram would not pass for the
    // second.
    const std::vector<std::uint8_t> bytes = patternBytes(300, sender == &device ? 1 : 2);
    ASSERT_TRUE(sender->sendTo(local, bytes));
    ASSERT_TRUE(received.wait());
    EXPECT_FALSE(received.code);
    ASSERT_EQ(received.bytes, bytes.size());
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 300), bytes);
    // Follows the latest datagram: first the device, then the stranger.
    EXPECT_EQ(transceiver->senderEndpoint(), sender->endpoint());
  }
}

TEST_F(TransceiverUdpTest, CloseIsFinalAndHappensOnce) {
  LoopbackUdpPeer device("127.0.0.1");
  auto transceiver = TransceiverUDP::create("micro", true, device.endpoint());
  Completion connected;
  transceiver->trConnect(connected.connectHandler());
  ASSERT_TRUE(connected.wait());

  // A receive pending at close ends with the socket layer's error.
  std::vector<std::uint8_t> pendingBuffer(512);
  // Still unanswered when the close comes; its buffer and Completion have to live until the
  // handler has run.
  Completion pending;
  transceiver->trRecvPacket(pendingBuffer.data(), pendingBuffer.size(), pending.receiveHandler());

  LogCapture capture;
  transceiver->trClose();
  transceiver->trClose();
  // Two closes, one log line: the second finds nothing left to do. In spite of its wording the
  // line comes from trClose here, as the transceiver is still alive.
  EXPECT_EQ(capture.count("TransceiverUDP dtor closing UDP socket"), 1);
  EXPECT_EQ(transceiver->state(), TransceiverUDP::CLOSED);
  EXPECT_FALSE(transceiver->isOpen());
  EXPECT_TRUE(transceiver->isClosed());
  ASSERT_TRUE(pending.wait());
  EXPECT_TRUE(pending.code);
  EXPECT_NE(pending.code.category(), tarvoErrorCategory());

  std::vector<std::uint8_t> buffer(512);
  Completion received;
  // A receive begun after the close still completes, with 0 bytes and the library's own stopped
  // code, unlike the pending one above. Without that completion a caller waiting for its handler
  // would hang.
  transceiver->trRecvPacket(buffer.data(), buffer.size(), received.receiveHandler());
  ASSERT_TRUE(received.wait());
  EXPECT_NE(received.thread, std::this_thread::get_id());
  EXPECT_EQ(received.code, tarvoCode(tarvoerr::stopped));
  EXPECT_EQ(received.bytes, 0U);

  // Sending on a closed transceiver reports 0 as well, but nothing may reach the device.
  EXPECT_EQ(transceiver->trSendPacket(somePacket()), 0);
  EXPECT_FALSE(device.receive(100ms));
}

TEST_F(TransceiverUdpTest, DroppingTheLastReferenceClosesTheSocket) {
  LoopbackUdpPeer device("127.0.0.1");
  auto transceiver = TransceiverUDP::create("micro", true, device.endpoint());
  Completion connected;
  transceiver->trConnect(connected.connectHandler());
  ASSERT_TRUE(connected.wait());
  // This second reference keeps the socket object alive past the reset, so the closing seen below
  // is the transceiver's doing and not that of the socket's own destructor.
  std::shared_ptr<udp::socket> socket = transceiver->socket();
  ASSERT_TRUE(socket->isOpen());
  transceiver.reset();
  EXPECT_FALSE(socket->isOpen());
}

// ---- remote kind

TEST_F(TransceiverUdpTest, RemotePairConnectsThroughRendezvousAndCarriesPackets) {
  // The sockets are opened first because each side has to be told the other's port when it is
  // created.
  std::shared_ptr<udp::socket> socketA = openSocket(io());
  std::shared_ptr<udp::socket> socketB = openSocket(io());
  const UdpEndpoint localA = ep("127.0.0.1", portOf(*socketA));
  const UdpEndpoint localB = ep("127.0.0.1", portOf(*socketB));
  const IpxInfo ipxA(localA, localA, 4);
  const IpxInfo ipxB(localB, localB, 4);
  // Own addresses come before the peer's, so the two calls mirror each other.
  auto a = TransceiverUDP::create("A", socketA, kSpNsi, true, ipxA, ipxB);
  auto b = TransceiverUDP::create("B", socketB, kSpNsi, false, ipxB, ipxA);
  EXPECT_EQ(a->getConnectionType(), 4);
  // A transceiver given a socket starts as OPEN, before any connect. The missing statistics and
  // the unset peer show that the rendezvous has not run yet.
  EXPECT_EQ(a->state(), TransceiverUDP::OPEN);
  EXPECT_EQ(a->getRendezvousStats(), nullptr);
  EXPECT_EQ(a->peerEndpoint(), anyEndpoint());

  Completion connectedA, connectedB;
  // Both connects are started before either is waited for, since each side needs the other's
  // packets to finish.
  a->trConnect(connectedA.connectHandler());
  b->trConnect(connectedB.connectHandler());
  ASSERT_TRUE(connectedA.wait());
  ASSERT_TRUE(connectedB.wait());
  EXPECT_EQ(connectedA.code, tarvoCode(tarvoerr::success));
  EXPECT_EQ(connectedB.code, tarvoCode(tarvoerr::success));
  EXPECT_EQ(a->getConnectionType(), 4);
  EXPECT_EQ(a->peerEndpoint(), localB);
  EXPECT_EQ(b->peerEndpoint(), localA);
  EXPECT_TRUE(a->isOpen());
  ASSERT_NE(a->getRendezvousStats(), nullptr);
  EXPECT_EQ(a->getRendezvousStats()->ownIpxFlags, 4);

  // Late U_CONNECT packets of the exchange may still arrive first; they are passed up too.
  std::shared_ptr<Packet> packet = somePacket(9);
  const std::vector<std::uint8_t> expected = encode(packet);
  EXPECT_EQ(a->trSendPacket(packet), 0);
  std::vector<std::uint8_t> buffer(65536);
  std::vector<std::uint8_t> got;
  // Up to four leftover packets may come first; the fifth receive at the latest has to bring the
  // expected bytes.
  for (int i = 0; i < 5 && got != expected; ++i) {
    Completion received;
    b->trRecvPacket(buffer.data(), buffer.size(), received.receiveHandler());
    ASSERT_TRUE(received.wait());
    ASSERT_FALSE(received.code);
    got.assign(buffer.begin(), buffer.begin() + received.bytes);
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(b->senderEndpoint(), localA);
}

TEST_F(TransceiverUdpTest, RemoteAdoptsAnExtraSocketThatWinsAndClosesTheGivenOne) {
  LoopbackUdpPeer peer("127.0.0.1");
  ASSERT_TRUE(peer.ok());
  // Counted after the peer has opened its socket and before the transceiver's is opened, so the
  // peer's cancels out in the comparisons below.
  const int baseline = countSockets();
  std::shared_ptr<udp::socket> main = openSocket(io());
  const std::uint16_t mainPort = portOf(*main);
  auto transceiver =
      TransceiverUDP::create("A", main, kSpNsi, true, IpxInfo(anyEndpoint(), anyEndpoint(), 7),
                             IpxInfo(anyEndpoint(), peer.endpoint(), 0));
  Completion connected;
  transceiver->trConnect(connected.connectHandler());

  // The peer answers only an extra socket (as a port-changing NAT in between would let it).
  UdpEndpoint extra;
  // Port 0 means none found yet. The first datagram whose source is not the main port must come
  // from an extra socket.
  for (int i = 0; i < 200 && extra.port() == 0; ++i) {
    auto datagram = peer.receive(5s);
    ASSERT_TRUE(datagram);
    if (datagram->from.port() != mainPort) extra = datagram->from;
  }
  ASSERT_NE(extra.port(), 0);
  ASSERT_TRUE(peer.sendTo(extra, encode(makeRendezvousPacket(kSpNsi, 1, extra, anyEndpoint()))));
  ASSERT_TRUE(connected.wait());
  ASSERT_EQ(connected.code, tarvoCode(tarvoerr::success));
  EXPECT_EQ(transceiver->peerEndpoint(), peer.endpoint());
  // The transceiver has changed sockets, so a pointer taken from it or given to it before the
  // connect may now refer to a closed one.
  ASSERT_NE(transceiver->socket(), main);
  EXPECT_EQ(portOf(*transceiver->socket()), extra.port());
  EXPECT_TRUE(transceiver->isOpen());
  EXPECT_FALSE(main->isOpen());
  const std::shared_ptr<RendezvousStats> stats = transceiver->getRendezvousStats();
  ASSERT_NE(stats, nullptr);
  EXPECT_GE(stats->socketsOpened, 1U);
  EXPECT_EQ(stats->rendezvousType, 1);
  // Only the winner is left open of all the sockets the rendezvous used.
  EXPECT_TRUE(waitUntil([&] { return countSockets() == baseline + 1; }, 5s))
      << countSockets() << " sockets, " << baseline << " before";
  // The test still holds main, but that was closed on adoption, so the count falls back to the
  // baseline.
  transceiver.reset();
  EXPECT_TRUE(waitUntil([&] { return countSockets() == baseline; }, 5s));
}

TEST_F(TransceiverUdpTest, RemoteConnectFailsAtTheTimeLimitAndReleasesEverySocket) {
  // A peer that never answers: every U_CONNECT is lost.
  LoopbackUdpPeer silent("127.0.0.1");
  ASSERT_TRUE(silent.ok());
  const int baseline = countSockets();
  std::shared_ptr<udp::socket> main = openSocket(io());
  // Own flags 7: extra sockets are opened too, and must all be released.
  auto transceiver =
      TransceiverUDP::create("A", main, kSpNsi, true, IpxInfo(anyEndpoint(), anyEndpoint(), 7),
                             IpxInfo(anyEndpoint(), silent.endpoint(), 0));
  Completion connected;
  const auto begin = std::chrono::steady_clock::now();
  transceiver->trConnect(connected.connectHandler());
  // Longer than the 15 s allowed below, so a connect that gives up late is still seen completing
  // and fails on its duration.
  ASSERT_TRUE(connected.wait(20s));
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(connected.code, tarvoCode(tarvoerr::rendezvous_connect_failed));
  EXPECT_GE(elapsed, 4900ms);
  EXPECT_LT(elapsed, 15s);
  // A failed connect closes the transceiver by itself; no trClose is needed to get the sockets
  // back.
  EXPECT_TRUE(transceiver->isClosed());
  EXPECT_EQ(transceiver->state(), TransceiverUDP::CLOSED);
  const std::shared_ptr<RendezvousStats> stats = transceiver->getRendezvousStats();
  ASSERT_NE(stats, nullptr);
  EXPECT_GT(stats->socketsOpened, 0U);
  EXPECT_EQ(stats->portsOpened, 0U);
  EXPECT_EQ(stats->rendezvousType, 1);
  EXPECT_TRUE(waitUntil([&] { return countSockets() == baseline; }, 5s))
      << countSockets() << " sockets, " << baseline << " before";
}

TEST_F(TransceiverUdpTest, CloseDuringRendezvousFailsTheConnect) {
  LoopbackUdpPeer silent("127.0.0.1");
  const int baseline = countSockets();
  auto transceiver = TransceiverUDP::create("A", openSocket(io()), kSpNsi, true,
                                            IpxInfo(anyEndpoint(), anyEndpoint(), 7),
                                            IpxInfo(anyEndpoint(), silent.endpoint(), 0));
  Completion connected;
  transceiver->trConnect(connected.connectHandler());
  // The first datagram at the peer shows that the rendezvous is under way, so the close really
  // interrupts it.
  ASSERT_TRUE(silent.receive(5s));
  transceiver->trClose();
  // Well below the 4.9 s that an unanswered connect takes at least, so running into the time limit
  // cannot pass for the effect of the close.
  ASSERT_TRUE(connected.wait(3s));
  EXPECT_EQ(connected.code, tarvoCode(tarvoerr::rendezvous_connect_failed));
  EXPECT_TRUE(transceiver->isClosed());
  EXPECT_TRUE(waitUntil([&] { return countSockets() == baseline; }, 5s));
}

}  // namespace
}  // namespace tarvo::test
