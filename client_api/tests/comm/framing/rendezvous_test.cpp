/*
 * Tests how two ends find a working UDP path to each other through numbered packets, in steps of
 * growing realism. The packet is first checked alone, then one Rendezvous faces a scripted peer,
 * then two instances meet on loopback, and at last two hosts meet across NATs in network
 * namespaces. Results come back on IO threads through Completions, so a test waits there before it
 * reads the winner socket, the winner endpoint or the statistics. A rendezvous has to be stopped
 * and its completion awaited before the objects its handler points to go away.
 */
#include "comm/framing/rendezvous.h"

#include <array>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "comm/framing/rendezvous_test_util.h"
#include "comm/packet/payloadendpoint.h"
#include "comm/packet/payloadnonce.h"
#include "netns/nat_network_fixture.h"
#include "support/loopback_udp.h"
#include "support/wait.h"

namespace tarvo::test {
namespace {

using ::tarvo::testing::NamespaceIoService;
using ::tarvo::testing::NatKind;
using ::tarvo::testing::NatNetwork;

// The id both ends must agree on; the scripted test uses this value plus one as a foreign id that
// has to be ignored.
constexpr std::uint32_t kSpNsi = 0x0A0B0C0D;

// ---- the packet on the wire

TEST(RendezvousPacket, CarriesEndpointsAndKeepAliveIntervalBySequence) {
  // The interval is larger than 65535 on purpose: a nonce cut to 16 bits would lose the 0x0001
  // half and fail the byte comparison below.
  TestConfiguration configuration({"microKeepAliveInterval=70000"});
  const UdpEndpoint destination = ep("192.0.2.7", 5570);
  const UdpEndpoint mine = ep("198.51.100.9", 40001);
  struct Case {
    std::uint16_t sequence;
    bool secondEp;
    bool nonce;
  };
  // `mine` is passed in all three rounds, yet it may appear only from sequence 1 on, and the nonce
  // only in sequence 2.
  for (const Case& c : {Case{0, false, false}, Case{1, true, false}, Case{2, true, true}}) {
    SCOPED_TRACE(c.sequence);
    // Encoding and decoding again makes the checks below apply to the wire bytes, not to the
    // object just built.
    std::shared_ptr<Packet> packet =
        decode(encode(makeRendezvousPacket(kSpNsi, c.sequence, destination, mine)));
    ASSERT_TRUE(packet->isValid());
    EXPECT_EQ(packet->type(), PacketType::U_CONNECT);
    EXPECT_EQ(packet->version(), 2);
    EXPECT_EQ(packet->sequence(), c.sequence);
    EXPECT_EQ(packet->nsiCP(), 0U);
    EXPECT_EQ(packet->nsiSP(), kSpNsi);
    EXPECT_EQ(packet->nsiExtension(), 0U);
    EXPECT_EQ(packet->tag(), 0);
    EXPECT_EQ(endpointPayload(*packet, 0), destination);
    EXPECT_EQ(endpointPayload(*packet, 1),
              c.secondEp ? std::optional<UdpEndpoint>(mine) : std::nullopt);
    std::shared_ptr<Payload> crypto;
    std::shared_ptr<Payload> nonce = packet->findPayload(PayloadType::NONCE, 0, crypto);
    ASSERT_EQ(nonce != nullptr, c.nonce);
    if (nonce) {
      std::size_t size = 0;
      const std::uint8_t* bytes = nullptr;
      ASSERT_TRUE(nonce->nonce(size, bytes));
      // 70000 = 0x00011170, big-endian.
      EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + size),
                (std::vector<std::uint8_t>{0x00, 0x01, 0x11, 0x70}));
    }
  }
}

// ---- against a scripted peer on loopback

class RendezvousScriptedPeer : public FramingTest {
 protected:
  // Also called from within a test to start afresh, so it has to reset what an earlier round left,
  // such as the recorded completions. The own information is empty, and the peer is known by its
  // global endpoint alone.
  void SetUp() override {
    configure({"microKeepAliveInterval=70000"});
    ASSERT_TRUE(peer_.ok());
    socket_ = openSocket(io());
    target_ = ep("127.0.0.1", portOf(*socket_));
    done_.clear();
    rendezvous_ = std::make_shared<Rendezvous>("scripted", kSpNsi);
    rendezvous_->start(socket_, IpxInfo(), IpxInfo(anyEndpoint(), peer_.endpoint(), 0),
                       done_.handler());
  }
  // The handler holds a plain pointer to done_, so the completion must have come before done_ is
  // cleared or destroyed. A rendezvous that has already concluded passes the wait at once. The
  // socket is released before the base class shuts down the IO service it was opened on.
  void TearDown() override {
    rendezvous_->stop();
    done_.wait();
    rendezvous_.reset();
    socket_.reset();
    FramingTest::TearDown();
  }

  void send(const std::shared_ptr<Packet>& packet) {
    ASSERT_TRUE(peer_.sendTo(target_, encode(packet)));
  }
  // The next packet other than the periodic sequence-0 ones, within `wait`.
  std::shared_ptr<Packet> nextReply(std::chrono::milliseconds wait) {
    // The deadline is fixed once, so the periodic packets skipped below do not lengthen the wait.
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      auto datagram = peer_.receive(left);
      if (!datagram) return nullptr;
      std::shared_ptr<Packet> packet = decode(datagram->bytes);
      if (packet->sequence() != 0) return packet;
    }
  }

  LoopbackUdpPeer peer_{"127.0.0.1"};
  std::shared_ptr<udp::socket> socket_;
  UdpEndpoint target_;
  std::shared_ptr<Rendezvous> rendezvous_;
  Completions done_;
};

TEST_F(RendezvousScriptedPeer, SendsSequenceZeroToTheCandidatesFirst) {
  auto datagram = peer_.receive(3s);
  ASSERT_TRUE(datagram);
  // The first packet has to leave from the main socket, whose port is the one the caller opened.
  EXPECT_EQ(datagram->from.port(), target_.port());
  std::shared_ptr<Packet> packet = decode(datagram->bytes);
  ASSERT_TRUE(packet->isValid());
  EXPECT_EQ(packet->type(), PacketType::U_CONNECT);
  EXPECT_EQ(packet->sequence(), 0);
  EXPECT_EQ(packet->nsiSP(), kSpNsi);
  EXPECT_EQ(endpointPayload(*packet, 0), peer_.endpoint());
  // Sequence 0 carries one endpoint, the address it was sent to.
  EXPECT_EQ(endpointPayload(*packet, 1), std::nullopt);
}

TEST_F(RendezvousScriptedPeer, AnswersAndConcludesBySequenceNumber) {
  const UdpEndpoint other = ep("203.0.113.5", 4242);
  struct Case {
    const char* name;
    std::shared_ptr<Packet> packet;
    int replySequence;  // -1: no reply
    std::optional<UdpEndpoint> replySecondEp;
    bool concludes;
  };
  Nsi dataNsi;
  dataNsi.sp = kSpNsi;
  // Has the id, sequence and endpoints of a proper sequence 1 packet but another type, to show
  // that the type does not decide whether it is answered.
  auto data = std::make_shared<Packet>(2, PacketType::DATA, 1, dataNsi, 0);
  data->addPayload(std::make_shared<PayloadEP>(target_));
  data->addPayload(std::make_shared<PayloadEP>(other));
  // Right type, id and sequence, so the missing endpoint is the one reason for it to be ignored.
  auto noEp = std::make_shared<Packet>(2, PacketType::U_CONNECT, 1, dataNsi, 0);
  const Case cases[] = {
      {"seq 0, one EP", makeRendezvousPacket(kSpNsi, 0, target_, other), 1, anyEndpoint(), false},
      {"seq 1", makeRendezvousPacket(kSpNsi, 1, target_, other), 2, other, true},
      {"seq 2", makeRendezvousPacket(kSpNsi, 2, target_, other), -1, std::nullopt, true},
      {"seq 3", makeRendezvousPacket(kSpNsi, 3, target_, other), -1, std::nullopt, false},
      {"other spNsi", makeRendezvousPacket(kSpNsi + 1, 1, target_, other), -1, std::nullopt, false},
      {"another packet type, seq 1", data, 2, other, true},
      {"no EP", noEp, -1, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A concluded rendezvous stays concluded, so each case needs a new one. Tearing down first
    // pairs with the SetUp the test framework has already run, and leaves one live instance for
    // its final TearDown.
    TearDown();
    SetUp();
    send(c.packet);
    // Silence can be shown only by waiting the whole time out, so the cases without a reply get
    // the short limit.
    std::shared_ptr<Packet> reply = nextReply(c.replySequence >= 0 ? 3s : 300ms);
    if (c.replySequence < 0) {
      EXPECT_EQ(reply, nullptr);
    } else {
      ASSERT_NE(reply, nullptr);
      EXPECT_EQ(reply->type(), PacketType::U_CONNECT);
      EXPECT_EQ(reply->sequence(), c.replySequence);
      EXPECT_EQ(reply->nsiSP(), kSpNsi);
      EXPECT_EQ(endpointPayload(*reply, 0), peer_.endpoint());
      EXPECT_EQ(endpointPayload(*reply, 1), c.replySecondEp);
      std::shared_ptr<Payload> crypto;
      EXPECT_EQ(reply->findPayload(PayloadType::NONCE, 0, crypto) != nullptr, c.replySequence == 2);
    }
    if (c.concludes) {
      // The reply may reach the peer before the handler has run, so the completion needs a wait of
      // its own.
      ASSERT_TRUE(done_.wait(1, 3s));
      EXPECT_EQ(done_.code(), tarvoCode(tarvoerr::success));
      EXPECT_EQ(rendezvous_->state(), Rendezvous::CONCLUDED);
      EXPECT_EQ(rendezvous_->winnerEndpoint(), peer_.endpoint());
      EXPECT_EQ(rendezvous_->winnerSocket(), socket_);
      EXPECT_TRUE(socket_->isOpen());
    } else {
      EXPECT_EQ(done_.count(), 0U);
      EXPECT_EQ(rendezvous_->state(), Rendezvous::RUNNING);
      EXPECT_EQ(rendezvous_->winnerSocket(), nullptr);
    }
  }
}

TEST_F(RendezvousScriptedPeer, StopReportsFailureOnceAndClosesTheMainSocket) {
  rendezvous_->stop();
  // The second call must find the work done and report nothing more; the count below is still 1.
  rendezvous_->stop();
  ASSERT_TRUE(done_.wait());
  EXPECT_EQ(done_.code(), tarvoCode(tarvoerr::rendezvous_connect_failed));
  EXPECT_FALSE(socket_->isOpen());
  // A late answer neither concludes nor calls the handler again.
  send(makeRendezvousPacket(kSpNsi, 2, target_, anyEndpoint()));
  // Gives a wrong second callback time to arrive before the count is read.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(done_.count(), 1U);
  EXPECT_EQ(rendezvous_->winnerSocket(), nullptr);
}

TEST_F(RendezvousScriptedPeer, StopAfterConclusionDoesNotCallTheHandlerAgain) {
  send(makeRendezvousPacket(kSpNsi, 2, target_, anyEndpoint()));
  ASSERT_TRUE(done_.wait());
  rendezvous_->stop();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(done_.count(), 1U);
  EXPECT_EQ(done_.code(), tarvoCode(tarvoerr::success));
  // After success stop() leaves the socket open for its user, whereas stopping before a conclusion
  // closes it, as the previous test shows.
  EXPECT_TRUE(socket_->isOpen());
}

// ---- two instances on loopback, each the other's peer

struct LoopbackSide {
  std::shared_ptr<udp::socket> socket;
  std::shared_ptr<Rendezvous> rendezvous;
  Completions done;
  UdpEndpoint local;
};

class RendezvousLoopback : public FramingTest {};

TEST_F(RendezvousLoopback, TwoInstancesConclude) {
  struct Case {
    const char* name;
    // When false, A starts without any address for B. B does know A, so its packets give A
    // something to answer.
    bool aKnowsB;  // else A's peer information is empty
    bool globalKnown;
    std::uint8_t flagsA, flagsB;
    std::uint8_t typeA;
  };
  const Case cases[] = {
      {"both endpoints known", true, true, 4, 4, 0},
      {"only the private endpoint", true, false, 7, 7, 0},
      {"A knows nothing of B", false, false, 7, 7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackSide a, b;
    for (LoopbackSide* side : {&a, &b}) {
      side->socket = openSocket(io());
      side->local = ep("127.0.0.1", portOf(*side->socket));
    }
    a.rendezvous = std::make_shared<Rendezvous>("A", kSpNsi);
    b.rendezvous = std::make_shared<Rendezvous>("B", kSpNsi);
    const UdpEndpoint globalA = c.globalKnown ? a.local : anyEndpoint();
    const UdpEndpoint globalB = c.globalKnown ? b.local : anyEndpoint();
    const IpxInfo ownA(a.local, globalA, c.flagsA);
    const IpxInfo ownB(b.local, globalB, c.flagsB);
    a.rendezvous->start(a.socket, ownA, c.aKnowsB ? ownB : IpxInfo(), a.done.handler());
    b.rendezvous->start(b.socket, ownB, ownA, b.done.handler());
    ASSERT_TRUE(a.done.wait(1, 4s));
    ASSERT_TRUE(b.done.wait(1, 4s));
    EXPECT_EQ(a.done.code(), tarvoCode(tarvoerr::success));
    EXPECT_EQ(b.done.code(), tarvoCode(tarvoerr::success));
    EXPECT_EQ(a.rendezvous->winnerEndpoint(), b.local);
    EXPECT_EQ(b.rendezvous->winnerEndpoint(), a.local);
    EXPECT_EQ(a.rendezvous->winnerSocket(), a.socket);
    EXPECT_EQ(b.rendezvous->winnerSocket(), b.socket);
    const std::shared_ptr<RendezvousStats> stats = a.rendezvous->statistics();
    // The type is 0 in all three cases, also with flags 7, so no extra sockets or ports are opened
    // here. Behind the port-changing NAT further down, the same flags lead to type 1.
    EXPECT_EQ(stats->rendezvousType, c.typeA);
    EXPECT_EQ(stats->socketsOpened, 0U);
    EXPECT_EQ(stats->portsOpened, 0U);
    EXPECT_EQ(stats->ownIpxFlags, c.flagsA);
    // An empty IpxInfo reports flags 0, as expected when A knows nothing of B.
    EXPECT_EQ(stats->peerIpxFlags, c.aKnowsB ? c.flagsB : 0);
  }
}

// ---- across real NATs in network namespaces

class RendezvousNat : public ::tarvo::testing::NatNetworkTest {
 protected:
  struct Side {
    std::unique_ptr<NamespaceIoService> service;
    std::shared_ptr<udp::socket> socket;
    std::shared_ptr<Rendezvous> rendezvous;
    Completions done;
    UdpEndpoint local;
    // The order matters. Stopping makes the handler fire if it has not yet, and the wait lets it
    // finish while `done` still exists. The socket goes before the service because it was opened
    // on that service's IO context.
    ~Side() {
      if (rendezvous) rendezvous->stop();
      done.wait(1, 5s);
      rendezvous.reset();
      socket.reset();
      service.reset();
    }
  };

  void TearDown() override { NatNetworkTest::TearDown(); }

  // Starts one rendezvous on each host; each side's global endpoint is its NAT's public address
  // with its local port (what the base station would report behind a port-keeping NAT).
  void startPair(Side& a, Side& b, std::uint8_t flagsA, std::uint8_t flagsB) {
    a.service = std::make_unique<NamespaceIoService>(network_->hostA());
    b.service = std::make_unique<NamespaceIoService>(network_->hostB());
    std::string reason;
    ASSERT_TRUE(a.service->ok(&reason)) << reason;
    ASSERT_TRUE(b.service->ok(&reason)) << reason;
    // A Linux socket belongs to the network namespace of the thread that creates it, so it is
    // opened through the host's service and not directly on the test thread.
    a.socket = a.service->call([&] { return openSocket(a.service->io()); });
    b.socket = b.service->call([&] { return openSocket(b.service->io()); });
    const std::uint16_t portA = portOf(*a.socket);
    const std::uint16_t portB = portOf(*b.socket);
    const IpxInfo ownA(UdpEndpoint(NatNetwork::hostAAddress(), portA),
                       UdpEndpoint(NatNetwork::natAPublic(), portA), flagsA);
    const IpxInfo ownB(UdpEndpoint(NatNetwork::hostBAddress(), portB),
                       UdpEndpoint(NatNetwork::natBPublic(), portB), flagsB);
    // Despite its name, `local` holds the global endpoint: the address at which the other side
    // should see this one.
    a.local = ownA.globalEndpoint();
    b.local = ownB.globalEndpoint();
    a.rendezvous = std::make_shared<Rendezvous>("A", kSpNsi);
    b.rendezvous = std::make_shared<Rendezvous>("B", kSpNsi);
    // Both sockets are open and both descriptions complete before either side starts, since each
    // start needs the other side's port.
    a.rendezvous->start(a.socket, ownA, ownB, a.done.handler());
    b.rendezvous->start(b.socket, ownB, ownA, b.done.handler());
  }

  // A datagram from one winner socket to its winner endpoint arrives at the other's winner.
  // Late rendezvous packets may still be queued there ahead of it: those are passed over.
  static bool pathWorks(Side& from, Side& to) {
    std::shared_ptr<udp::socket> sender = from.rendezvous->winnerSocket();
    std::shared_ptr<udp::socket> receiver = to.rendezvous->winnerSocket();
    if (!sender || !receiver) return false;
    static const char text[] = "hello through the NATs";
    // Held by shared pointer because the receive can outlast this function when the wait times
    // out; its buffer and source address must live as long as it does.
    struct Reception {
      std::promise<bool> arrived;
      std::array<char, 64> buffer{};
      UdpEndpoint source;
      std::function<void()> next;
    };
    auto reception = std::make_shared<Reception>();
    // `next` is stored inside the object it works on, so a strong capture would form a cycle and
    // never be freed. The pending receive holds the strong reference instead.
    std::weak_ptr<Reception> weak = reception;
    reception->next = [weak, receiver] {
      std::shared_ptr<Reception> self = weak.lock();
      if (!self) return;
      receiver->asyncReceiveFrom(self->buffer.data(), self->buffer.size(), self->source,
                                 [self](const error_code& error, std::size_t n) {
                                   if (error) {
                                     self->arrived.set_value(false);
                                   } else if (std::string(self->buffer.data(), n) == text) {
                                     self->arrived.set_value(true);
                                   } else {
                                     // Any other datagram is skipped by receiving again; the
                                     // promise is set once, by the matching text or by an error.
                                     self->next();
                                   }
                                 });
    };
    std::future<bool> result = reception->arrived.get_future();
    reception->next();
    // The size leaves out the closing zero, so 22 bytes are sent and compare equal to the text on
    // arrival. The array is static and so outlives the asynchronous send.
    sender->asyncSendTo(text, sizeof text - 1, from.rendezvous->winnerEndpoint(),
                        [](const error_code&, std::size_t) {});
    const bool arrived = result.wait_for(5s) == std::future_status::ready;
    if (!arrived) {
      error_code ignored;
      // Ends the pending receive, so that its handler runs with an error and lets go of the
      // Reception.
      receiver->cancel(ignored);
      return false;
    }
    return result.get();
  }

  std::unique_ptr<TestConfiguration> configuration_;
};

TEST_F(RendezvousNat, ConcludesAcrossEachNatKind) {
  struct Case {
    const char* name;
    NatKind natA;
    std::uint8_t flagsA;
    int timeoutMs;
  };
  // Against the port-changing NAT the brute force needs a few seconds (birthday collisions of
  // extra sockets and probed ports), so it gets a longer limit.
  const Case cases[] = {
      {"endpoint-independent", NatKind::EndpointIndependent, 4, 5000},
      {"port-changing, flags 7", NatKind::PortChanging, 7, 30000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configuration_ = std::make_unique<TestConfiguration>(
        std::initializer_list<std::string>{"rendezvousTimeout=" + std::to_string(c.timeoutMs)});
    bringUp(c.natA, NatKind::EndpointIndependent, 0);
    {
      // The inner block destroys both sides, with their sockets and services, before the network
      // they live in is taken down.
      Side a, b;
      startPair(a, b, c.flagsA, 4);
      // Five seconds beyond the rendezvous's own limit, 35 s for a limit of 30000 ms. A rendezvous
      // that times out then shows up as a wrong code below, not as a missing completion.
      ASSERT_TRUE(a.done.wait(1, std::chrono::milliseconds(c.timeoutMs + 5000)));
      ASSERT_TRUE(b.done.wait(1, std::chrono::milliseconds(c.timeoutMs + 5000)));
      ASSERT_EQ(a.done.code(), tarvoCode(tarvoerr::success));
      ASSERT_EQ(b.done.code(), tarvoCode(tarvoerr::success));
      // Each side sees the other behind its NAT's public address.
      EXPECT_EQ(a.rendezvous->winnerEndpoint(), b.local);
      // The port-changing NAT does not keep A's port, so with flags 7 only the address can be
      // predicted; the full endpoint is compared in the other case.
      EXPECT_EQ(b.rendezvous->winnerEndpoint().address(), NatNetwork::natAPublic());
      if (c.flagsA != 7) {
        EXPECT_EQ(b.rendezvous->winnerEndpoint(), a.local);
      }
      const auto statsA = a.rendezvous->statistics();
      const auto statsB = b.rendezvous->statistics();
      EXPECT_EQ(statsA->rendezvousType, c.flagsA == 7 ? 1 : 0);
      EXPECT_EQ(statsB->rendezvousType, c.flagsA == 7 ? 1 : 0);
      // The work is split in the port-changing case: A, behind that NAT, opens extra sockets,
      // while B probes extra ports. In the plain case both counts must stay 0.
      EXPECT_EQ(statsA->socketsOpened > 0, c.flagsA == 7);
      EXPECT_EQ(statsB->portsOpened > 0, c.flagsA == 7);
      EXPECT_EQ(statsA->peerGlobalAddress, NatNetwork::natBPublic());
      EXPECT_TRUE(pathWorks(a, b));
      EXPECT_TRUE(pathWorks(b, a));
    }
    network_->down();
  }
}

TEST_F(RendezvousNat, ConcludesWithTwentyPercentLoss) {
  configuration_ = std::make_unique<TestConfiguration>(
      std::initializer_list<std::string>{"rendezvousTimeout=5000"});
  // The last argument is the packet loss in percent: 0 in the test above, 100 in the one below.
  bringUp(NatKind::EndpointIndependent, NatKind::EndpointIndependent, 20);
  // The exchange's last packet is not acknowledged: when it is lost, the side that sent it has
  // concluded and the other times out. So a pair may fail now and then at this loss by design;
  // six failing in a row would mean the loss is not survived at all.
  bool concluded = false;
  int attempts = 0;
  while (attempts < 6 && !concluded) {
    ++attempts;
    // New sides for each attempt, so neither a socket closed by a failure nor an old completion
    // reaches the next one.
    Side a, b;
    startPair(a, b, 4, 4);
    // A failed attempt completes as well, with an error after its 5 s limit, so both waits must
    // succeed in each round and only the codes tell the outcome.
    ASSERT_TRUE(a.done.wait(1, 10s));
    ASSERT_TRUE(b.done.wait(1, 10s));
    concluded = a.done.code() == tarvoCode(tarvoerr::success) &&
                b.done.code() == tarvoCode(tarvoerr::success);
    if (concluded) {
      EXPECT_EQ(a.rendezvous->winnerEndpoint(), b.local);
      EXPECT_EQ(b.rendezvous->winnerEndpoint(), a.local);
    }
  }
  std::cout << "attempts: " << attempts << std::endl;
  EXPECT_TRUE(concluded);
}

TEST_F(RendezvousNat, DroppedPathEndsWithTheTimeLimitError) {
  configuration_ = std::make_unique<TestConfiguration>(
      std::initializer_list<std::string>{"rendezvousTimeout=2000"});
  bringUp(NatKind::EndpointIndependent, NatKind::EndpointIndependent, 100);
  Side a, b;
  // Taken before the setup, so the measured time can only be longer than the rendezvous itself.
  // The bound of 1900 ms leaves 100 ms of slack below the 2000 ms limit and still catches an early
  // failure.
  const auto begin = std::chrono::steady_clock::now();
  startPair(a, b, 4, 4);
  ASSERT_TRUE(a.done.wait(1, 10s));
  ASSERT_TRUE(b.done.wait(1, 10s));
  EXPECT_EQ(a.done.code(), tarvoCode(tarvoerr::rendezvous_connect_failed));
  EXPECT_EQ(b.done.code(), tarvoCode(tarvoerr::rendezvous_connect_failed));
  EXPECT_GE(a.done.time() - begin, 1900ms);
  // Running out of time closes the main socket, just as stop() does before a conclusion.
  EXPECT_FALSE(a.socket->isOpen());
  EXPECT_FALSE(b.socket->isOpen());
}

}  // namespace
}  // namespace tarvo::test
