/*
 * Tests the statistics reports of a client, from the bytes of the STATS packet to the UDP datagram
 * that reaches the host. Building a packet also posts its message to the AutomataList given at
 * creation. The packet tests therefore start no worker and pop the message themselves, while the
 * network tests register a StatisticsAutomataClient, start one worker and read what arrives on a
 * loopback socket. Failures on the sending side are observed through captured log lines. A test
 * that gives up the fixture's list must put a new one in its place, because the tear-down uses it.
 */
#include "statistics/client/statistics_automata_client.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/peer_version.h"
#include "base/version.h"
#include "comm/packet/packet.h"
#include "comm/packet/rendezvous_stats.h"
#include "framework/automatalist.h"
#include "support/config_fixture.h"
#include "support/hex.h"
#include "support/log_capture.h"
#include "support/loopback_udp.h"
#include "support/wait.h"
#include "util/io_service_registry.h"

namespace tarvo {
namespace {

using test::waitUntil;

using Bytes = std::vector<std::uint8_t>;
using Udp = boost::asio::ip::udp;
using std::chrono::milliseconds;

// kWait bounds things that must happen, so a passing test rarely uses it up. kQuiet is how long
// nothing may arrive, and a passing check spends all of it.
constexpr milliseconds kWait{10000};
constexpr milliseconds kQuiet{200};

using test::hex;

Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A STATS datagram taken apart: the header and each top-level payload's bytes, in order.
struct StatsDatagram {
  std::shared_ptr<Packet> packet;
  // Runs parallel to payloads: entry i of both describes the same payload. The stored bytes
  // include the four-byte payload header.
  std::vector<std::uint8_t> types;
  std::vector<Bytes> payloads;

  // The first payload of the type, or null when there is none. The pointer leads into this
  // datagram and is valid no longer than it.
  const Bytes* payload(std::uint8_t type) const {
    for (std::size_t i = 0; i < types.size(); ++i) {
      if (types[i] == type) return &payloads[i];
    }
    return nullptr;
  }
};

// Decodes the bytes twice: through Packet, and by walking the payload headers by hand, so that
// tests can compare exact wire bytes and not just what the packet code reads back.
StatsDatagram parse(const Bytes& bytes) {
  StatsDatagram out;
  out.packet = Packet::fromBuffer(bytes.data(), bytes.size());
  EXPECT_EQ(out.packet->state(), Packet::DECODED);
  EXPECT_TRUE(out.packet->readPayloads(nullptr));
  std::size_t at = out.packet->header().size();
  // Four bytes must be left before the length field can be read.
  while (at + 4 <= bytes.size()) {
    // The length is big-endian and counts its own header: 42 00 00 05 04 gives 5, four bytes of
    // header and one of value.
    const std::size_t length = (static_cast<std::size_t>(bytes[at + 2]) << 8) | bytes[at + 3];
    // A length under 4 could not cover its own header, and 0 would keep the loop at the same place
    // for ever.
    if (length < 4 || at + length > bytes.size()) {
      ADD_FAILURE() << "bad payload length at " << at;
      break;
    }
    out.types.push_back(bytes[at]);
    out.payloads.emplace_back(bytes.begin() + static_cast<long>(at),
                              bytes.begin() + static_cast<long>(at + length));
    at += length;
  }
  // Catches one to three stray bytes after the last payload, which end the loop without a failure
  // of their own.
  EXPECT_EQ(at, bytes.size());
  return out;
}

// Copies the built packet out of the message; empty when none has been built.
Bytes messageBytes(StatisticsMessageClient& message) {
  const std::shared_ptr<std::uint8_t[]> bytes = message.bytes();
  if (!bytes || message.size() <= 0) return {};
  return Bytes(bytes.get(), bytes.get() + message.size());
}

std::shared_ptr<RendezvousStats> rendezvous(const char* peerAddress) {
  auto stats = std::make_shared<RendezvousStats>();
  stats->socketsOpened = 0x10005;  // cut to 16 bits on the wire
  stats->portsOpened = 3;
  stats->ownIpxFlags = 0x17;
  stats->peerIpxFlags = 0x27;
  stats->rendezvousType = 1;
  stats->peerGlobalAddress = boost::asio::ip::make_address(peerAddress);
  return stats;
}

class StatisticsTest : public test::FreshLogTest {
 protected:
  void SetUp() override {
    configuration_ = std::make_unique<test::TestConfiguration>();
    test::FreshLogTest::SetUp();
    resetLog({"DEFAULT.debug"});
    list_ = AutomataList::create("stats");
  }
  void TearDown() override {
    // The packet tests never start workers, so the list may not be running here.
    if (list_->running()) list_->stop();
    list_.reset();
    test::FreshLogTest::TearDown();
  }

  // Builds the message and takes it back from the list's queue.
  Bytes buildAndTake(const std::shared_ptr<StatisticsMessageClient>& message, std::uint8_t type) {
    // Encodes the packet and posts the message in one call. Popping it again leaves the queue
    // empty, so a test can call this helper repeatedly and still find exactly one entry.
    message->buildStatsPacket(type);
    std::shared_ptr<Message> posted;
    EXPECT_EQ(list_->queueSize(), 1U);
    EXPECT_TRUE(list_->pop(posted));
    EXPECT_EQ(posted, message);
    // The receiver is the id under which the statistics automaton registers; with another id the
    // list could not bring the report to it.
    EXPECT_EQ(posted->automataId(), AutomataId('d', 1, 0));
    EXPECT_EQ(posted->zinkAId(), AutomataId());
    return messageBytes(*message);
  }

  // A statistics automaton with a worker of its own list, sending to `service`.
  std::shared_ptr<StatisticsAutomataClient> startClient(const std::string& service) {
    // The service is the destination port as text; the host comes from the message. The tests pass
    // the port of their own receiver here.
    auto client = StatisticsAutomataClient::create(nullptr, service);
    EXPECT_TRUE(list_->add(client));
    // The automaton is added before the worker starts, so it is registered by the time a message
    // can be taken.
    list_->setWorkerCount(1);
    EXPECT_TRUE(list_->startWorkers());
    return client;
  }

  std::unique_ptr<test::TestConfiguration> configuration_;
  std::shared_ptr<AutomataList> list_;
};

TEST_F(StatisticsTest, PacketCarriesEverythingInOrder) {
  auto message = StatisticsMessageClient::create("device-0001", list_);
  message->setClientId("alice@example.com");
  message->setFlag(2);
  message->setNsi(0x11, 0x22, 0x33, 0x44);
  message->setRendezvousStats(rendezvous("192.0.2.10"));
  stun::StunClientResult probe;
  probe.mapping = stun::StunMappingType::INDEPENDENT;
  probe.filtering = stun::StunFilteringType::PORT_DEPENDENT;
  probe.missingFirewall = false;
  probe.hairpin = true;
  probe.dnsLatencyMs = 7;
  probe.udpLatencyMs = 300;
  message->setStunStatistics(probe);

  const StatsDatagram datagram = parse(buildAndTake(message, 4));
  EXPECT_EQ(datagram.packet->type(), PacketType::STATS);
  EXPECT_EQ(datagram.packet->version(), 2);
  EXPECT_EQ(datagram.packet->nsiCP(), 0x11U);
  EXPECT_EQ(datagram.packet->nsiSP(), 0x22U);
  // The order is part of the check: 0x3F is there because a client id was set, 0x44 because
  // rendezvous statistics were.
  EXPECT_EQ(datagram.types, (std::vector<std::uint8_t>{0x42, 0x3A, 0x31, 0x3F, 0x44, 0x4A, 0x50}));

  EXPECT_EQ(*datagram.payload(0x42), hex("42 00 00 05 04"));
  PeerVersion version;
  // Index 1 is the second payload on the wire, type 0x3A.
  ASSERT_TRUE(datagram.packet->payloads()[1]->version(version));
  EXPECT_EQ(version.kind, 1);
  EXPECT_EQ(version.version.toString(), Version::current().toString());
  // Length 0x10 is 16: four bytes of header, one byte 02 and the 11 characters of the id. The
  // client id below gives 4 + 1 + 17 = 22, or 0x16.
  EXPECT_EQ(*datagram.payload(0x31), concat(hex("31 00 00 10 02"), textBytes("device-0001")));
  EXPECT_EQ(*datagram.payload(0x3F), concat(hex("3F 00 00 16 01"), textBytes("alice@example.com")));
  // After the byte 01 come the own flags 17, the peer's flags 27, 3 opened ports as 00 03 and the
  // opened sockets, where 0x10005 has lost its upper half and reads 00 05.
  EXPECT_EQ(*datagram.payload(0x44), hex("44 00 00 0B 01 17 27 00 03 00 05"));
  // Items are a type, a length that counts these two bytes, and a value. Eight items of 3 bytes,
  // two of 6 and the header make 40, or 0x28. The latencies come last as 32-bit values: 7, and 300
  // as 00 00 01 2C.
  EXPECT_EQ(*datagram.payload(0x4A), hex("4A 00 00 28"
                                         "03 03 04  04 03 04  05 03 00  06 03 00  07 03 01"
                                         "08 03 00  0A 03 00  09 03 01"
                                         "01 06 00 00 00 07  02 06 00 00 01 2C"));
  // Duration (its value aside), type P2P, device address 192.0.2.10.
  const Bytes& info = *datagram.payload(0x50);
  // 19 bytes: header 4, duration item 6, type item 3, address item 6. Bytes 6 to 9 hold the
  // duration, which differs from run to run, so the comparisons go around them.
  ASSERT_EQ(info.size(), 19U);
  EXPECT_EQ(Bytes(info.begin(), info.begin() + 6), hex("50 00 00 13 02 06"));
  EXPECT_EQ(Bytes(info.begin() + 10, info.end()), hex("01 03 02  08 06 C0 00 02 0A"));
}

// The STUN items of the report come from the last STUN result given; without one they are
// those of an empty result.
TEST_F(StatisticsTest, ReportCarriesTheLastStunResult) {
  // The two results set different fields, so a report that merged them would show it: the hairpin
  // flag and the 12 ms of the first are not set in the last.
  stun::StunClientResult first;
  first.mapping = stun::StunMappingType::PORT_DEPENDENT;
  first.hairpin = true;
  first.udpLatencyMs = 12;
  stun::StunClientResult last;
  last.mapping = stun::StunMappingType::NO_NAT;
  last.filtering = stun::StunFilteringType::INDEPENDENT;
  last.portPreserving = true;
  last.dnsLatencyMs = 3;
  // Builds a fresh message for each list of results and returns a copy of its 0x4A payload, since
  // the datagram it points into ends with the call.
  const auto stunItems = [this](const std::vector<const stun::StunClientResult*>& given) {
    auto message = StatisticsMessageClient::create("host", list_);
    for (const stun::StunClientResult* result : given) message->setStunStatistics(*result);
    const StatsDatagram datagram = parse(buildAndTake(message, 5));
    const Bytes* items = datagram.payload(0x4A);
    return items != nullptr ? *items : Bytes();
  };
  const Bytes none = stunItems({});
  const Bytes onlyFirst = stunItems({&first});
  const Bytes onlyLast = stunItems({&last});
  ASSERT_FALSE(none.empty());
  // These differences give the last check its meaning: a report that ignored the results would
  // otherwise pass it too.
  EXPECT_NE(onlyFirst, none);
  EXPECT_NE(onlyLast, none);
  EXPECT_NE(onlyFirst, onlyLast);
  // The later result replaces the earlier one as a whole.
  EXPECT_EQ(stunItems({&first, &last}), onlyLast);
}

TEST_F(StatisticsTest, OptionalPartsFollowWhatTheMessageHolds) {
  struct Case {
    const char* label;
    std::string clientId;
    const char* rendezvousPeer;  // null: no rendezvous statistics
    std::vector<std::uint8_t> types;
    Bytes connectionInfoTail;  // after the duration item
  };
  const std::vector<std::uint8_t> bare = {0x42, 0x3A, 0x31, 0x4A, 0x50};
  const std::vector<std::uint8_t> withRendezvous = {0x42, 0x3A, 0x31, 0x44, 0x4A, 0x50};
  const Case cases[] = {
      {"nothing known", "", nullptr, bare, hex("01 03 00")},
      {"client id", "bob", nullptr, {0x42, 0x3A, 0x31, 0x3F, 0x4A, 0x50}, hex("01 03 00")},
      {"unspecified IPv4", "", "0.0.0.0", withRendezvous, hex("01 03 00")},
      {"plain IPv6", "", "2001:db8::1", withRendezvous, hex("01 03 00")},
      {"IPv6 loopback", "", "::1", withRendezvous, hex("01 03 00")},
      {"IPv4-mapped", "", "::ffff:10.0.0.1", withRendezvous, hex("01 03 00 08 06 0A 00 00 01")},
      {"IPv4-compatible", "", "::10.0.0.2", withRendezvous, hex("01 03 00 08 06 0A 00 00 02")},
      {"IPv4", "", "10.0.0.3", withRendezvous, hex("01 03 00 08 06 0A 00 00 03")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto message = StatisticsMessageClient::create("host", list_);
    message->setClientId(c.clientId);
    if (c.rendezvousPeer != nullptr) message->setRendezvousStats(rendezvous(c.rendezvousPeer));
    const StatsDatagram datagram = parse(buildAndTake(message, 5));
    EXPECT_EQ(datagram.types, c.types);
    EXPECT_EQ(*datagram.payload(0x42), hex("42 00 00 05 05"));
    const Bytes& info = *datagram.payload(0x50);
    // Fatal, because the next line starts its copy at byte 10.
    ASSERT_GE(info.size(), 10U);
    EXPECT_EQ(Bytes(info.begin() + 10, info.end()), c.connectionInfoTail);
    // The unset probe result still gives its nine items.
    EXPECT_EQ(datagram.payload(0x4A)->size(), 4U + 7 * 3 + 2 * 6);
  }
}

// A report nobody takes stays in the list it was posted to (a stopped list keeps its messages);
// it must not keep that list alive, nor should a report built after the list went post anywhere.
TEST_F(StatisticsTest, UntakenReportDoesNotKeepItsListAlive) {
  // The queue owns the message, so a message that owned its list in turn would close a cycle and
  // neither would ever be freed.
  auto waiting = StatisticsMessageClient::create("device-0001", list_);
  waiting->buildStatsPacket(5);
  ASSERT_EQ(list_->queueSize(), 1U);
  // Outlives the list, to show that a message still held by its maker does not keep the list
  // either.
  auto late = StatisticsMessageClient::create("device-0002", list_);
  std::weak_ptr<AutomataList> watch = list_;
  std::weak_ptr<StatisticsMessageClient> watchMessage = waiting;
  // Leaves the queue as the owner of the message, so that it must go together with the list.
  waiting.reset();
  list_.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(watchMessage.expired());
  // With the list gone the packet is still encoded; there is just nowhere to post it.
  late->buildStatsPacket(5);
  EXPECT_GT(late->size(), 0);
  // The tear-down calls the list without a null check.
  list_ = AutomataList::create("stats");
}

TEST(StatisticsDuration, WholeMillisecondsSinceCreation) {
  using Clock = StatisticsMessageClient::WallClock;
  const Clock::time_point created = Clock::now();
  struct Case {
    std::chrono::microseconds after;
    std::uint32_t expected;
  };
  // Fractions are cut, not rounded: 1999.9 ms gives 1999. A time before the creation gives 0.
  // Sixty days are 5,184,000,000 ms, more than 32 bits hold, so the value stops at the maximum
  // instead of wrapping.
  const Case cases[] = {{std::chrono::microseconds(1999900), 1999},
                        {std::chrono::microseconds(999), 0},
                        {std::chrono::microseconds(0), 0},
                        {std::chrono::microseconds(-5000), 0},
                        {std::chrono::hours(24 * 60), 0xFFFFFFFF}};
  for (const Case& c : cases) {
    EXPECT_EQ(StatisticsMessageClient::durationMs(created, created + c.after), c.expected)
        << c.after.count();
  }
}

TEST_F(StatisticsTest, OneDatagramPerAttemptToTheTargetedHost) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    test::LoopbackUdpPeer receiver(host);
    ASSERT_TRUE(receiver.ok());
    auto client = startClient(std::to_string(receiver.port()));

    // One report of each kind, 4 and 5, to the same host; each must cost one datagram.
    auto established = StatisticsMessageClient::create(host, list_);
    auto failed = StatisticsMessageClient::create(host, list_);
    established->buildStatsPacket(4);
    failed->buildStatsPacket(5);

    // A multiset, so that the order of arrival does not matter but a report sent twice in place of
    // the other is noticed.
    std::multiset<Bytes> got;
    for (int i = 0; i < 2; ++i) {
      const std::optional<test::LoopbackUdpPeer::Datagram> datagram = receiver.receive(kWait);
      ASSERT_TRUE(datagram);
      // Both datagrams must come from the client's own socket.
      EXPECT_EQ(datagram->from.port(), client->localEndpoint().port());
      got.insert(datagram->bytes);
    }
    EXPECT_EQ(got, (std::multiset<Bytes>{messageBytes(*established), messageBytes(*failed)}));
    // A third datagram would mean that a report was sent again.
    EXPECT_FALSE(receiver.receive(kQuiet));
    EXPECT_EQ(capture->count("Failed to send statistics message"), 0);
    EXPECT_EQ(capture->count("No more endpoints"), 0);
    // The next round registers another automaton under the same id, so it needs a list of its own.
    list_->stop();
    list_ = AutomataList::create("stats");
  }
}

TEST_F(StatisticsTest, FailedSendsGoOnWithTheNextEndpoint) {
  test::LoopbackUdpPeer receiver("127.0.0.1");
  ASSERT_TRUE(receiver.ok());
  auto client = StatisticsAutomataClient::create(nullptr, "5566");
  auto message = StatisticsMessageClient::create("127.0.0.1", list_);
  // Takes the message off the queue; the sends below are called directly, without list, worker or
  // name lookup.
  const Bytes bytes = buildAndTake(message, 5);
  // A broadcast address is refused at once (no SO_BROADCAST).
  const Udp::endpoint refused(boost::asio::ip::make_address("255.255.255.255"), receiver.port());

  // The refused endpoint stands first, so the datagram can reach the receiver only if the failure
  // leads on to the next one.
  auto endpoints = std::make_shared<StatisticsAutomataClient::EndpointQueue>(
      StatisticsAutomataClient::EndpointQueue{refused, receiver.endpoint()});
  client->sendToNext(message, endpoints);
  const std::optional<test::LoopbackUdpPeer::Datagram> datagram = receiver.receive(kWait);
  ASSERT_TRUE(datagram);
  EXPECT_EQ(datagram->bytes, bytes);

  // With a single refused endpoint the queue runs out after the failure, and the line must name
  // that last error.
  client->sendToNext(message, std::make_shared<StatisticsAutomataClient::EndpointQueue>(
                                  StatisticsAutomataClient::EndpointQueue{refused}));
  // The failure is reported from the client's IO thread, so the line has to be waited for.
  EXPECT_TRUE(waitUntil([&] {
    return capture->contains(
        "No more endpoints to try, the last error is Permission denied msg "
        "length: " +
        std::to_string(bytes.size()));
  }));
  // An empty queue has nothing to wait for: the log is checked right after the call.
  client->sendToNext(message, std::make_shared<StatisticsAutomataClient::EndpointQueue>());
  EXPECT_TRUE(capture->contains("Failed to send statistics message"));
  client->close();
}

// A name that does not resolve is an error line and nothing more: no send is tried. The
// service name is what fails here, so the lookup never leaves the host.
TEST_F(StatisticsTest, ResolutionFailureIsLoggedAndNothingIsSent) {
  auto client = startClient("tarvo-no-such-service");
  auto message = StatisticsMessageClient::create("127.0.0.1", list_);
  message->buildStatsPacket(4);
  EXPECT_TRUE(waitUntil([&] { return capture->contains("Could not resolve host "); }));
  // Exactly one line, and at error level: a failed lookup is not repeated.
  EXPECT_EQ(capture->count(LogLevel::error, "Could not resolve host "), 1);
  EXPECT_FALSE(capture->contains("Failed to send statistics message"));
  EXPECT_FALSE(capture->contains("No more endpoints"));
  client->close();
}

TEST_F(StatisticsTest, StaysRegisteredThroughIdleCollection) {
  // Without a service argument the client falls back to port 5566.
  auto client = StatisticsAutomataClient::create(nullptr);
  EXPECT_EQ(client->service(), "5566");
  EXPECT_EQ(client->id(), AutomataId('d', 1, 0));
  ASSERT_TRUE(list_->add(client));
  // An hour ahead, to make the automaton look long idle without any waiting; several rounds, in
  // case removal takes more than one.
  const auto later = Automata::Clock::now() + std::chrono::hours(1);
  for (int i = 0; i < 3; ++i) list_->cleanup(later);
  EXPECT_EQ(list_->find(AutomataId('d', 1, 0)), client);
  EXPECT_EQ(list_->deletedTotal(), 0U);
  client->close();
}

TEST_F(StatisticsTest, ClosedClientDropsMessagesAndIgnoresOtherKinds) {
  test::LoopbackUdpPeer receiver("127.0.0.1");
  auto client = startClient(std::to_string(receiver.port()));
  // Not a statistics message: ignored without a line.
  capture->clear();
  // Addressed to the statistics automaton but of the plain Message type, so it is delivered and
  // must be passed over there.
  list_->enqueueMessage(std::make_shared<Message>(AutomataId('d', 1, 0), AutomataId()));
  // An empty queue shows that the worker took the message, not that it has finished with it; the
  // short sleep below leaves time for a log line.
  ASSERT_TRUE(waitUntil([&] { return list_->queueSize() == 0; }));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_TRUE(capture->messages().empty());

  client->close();
  // Closing a second time must do no harm.
  client->close();
  {
    // The message holds the list until it is gone.
    auto message = StatisticsMessageClient::create("127.0.0.1", list_);
    // The automaton is still registered and its worker runs, so the report is delivered after the
    // close and must end as a log line, not a datagram.
    message->buildStatsPacket(5);
    EXPECT_TRUE(waitUntil([&] { return capture->contains("Statistics client closed"); }));
    EXPECT_FALSE(receiver.receive(kQuiet));
  }

  // The own IO service goes with the automaton.
  list_->stop();
  // The list holds a reference to the automaton; it has to go first, or the reset of client below
  // would not be the last release.
  list_.reset();
  list_ = AutomataList::create("stats");
  std::weak_ptr<StatisticsAutomataClient> watch = client;
  client.reset();
  EXPECT_TRUE(watch.expired());
  // An IO service that outlived its automaton would still be listed here under the client's name.
  const Json::Value services = IoServiceRegistry::toJson();
  for (const Json::Value& service : services) {
    EXPECT_NE(service["name"].asString(), "StatisticsAutomataClient");
  }
}

}  // namespace
}  // namespace tarvo
