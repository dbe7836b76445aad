// The TCP relay connection against the fake gateway: handshake, data phase, one send at a time,
// failures that end the connection, the registry and its dump.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "comm/fallback/fb_connection_tcp.h"
#include "comm/fallback/fb_manager.h"
#include "comm/framing/transceiver_fb.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadnonce.h"
#include "fallback_test_util.h"
#include "gateway/fake_gateway.h"
#include "support/config_fixture.h"
#include "support/wait.h"
#include "util/buffer.h"
#include "util/tarvo_error.h"
#include "util/tarvo_io_service.h"
#include "ws_server/ws_test_server.h"

namespace tarvo {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::Completions;
using test::FakeGateway;
using test::gatewayId;
using test::makeDataPacket;
using test::testNsi;

// Expected values go through the same maker of error codes as the library's own numbers. A
// `boost::system::error_code` compares by category as well as by value, so a bare number would not
// do.
boost::system::error_code tarvoCode(int value) { return makeTarvoErrorCode(value); }

// Entries of the live-connection dump that belong to this connection.
Json::Value dumpEntryOf(const std::shared_ptr<FallbackConnection>& connection) {
  // Searches the whole live dump, which may also hold connections that belong to other objects, so
  // both the name and the Nsi have to match.
  Json::Value json;
  dumpFallbackConnections(json);
  for (const auto& item : json) {
    // The Nsi text is `testNsi()` in decimal: 0x01020304 is 16909060 and 0x05060708 is 84281096. A
    // change to `testNsi()` has to be carried over here.
    if (item["name"].asString() == connection->name() &&
        item["nsi"].asString() == "(16909060.84281096.1230066625199609624)") {
      return item;
    }
  }
  // No match gives a null value, which callers tell apart from an entry with `isObject()`.
  return Json::Value();
}

// Judges by the number of entries alone: true when the dump holds more than `before`. The caller
// therefore has to take that count right before it creates the connection.
bool registered(const FallbackConnection* connection, std::size_t before) {
  Json::Value json;
  dumpFallbackConnections(json);
  (void)connection;
  return json.size() > before;
}

// Fixture that runs real TCP connections over loopback against fake gateways. The helpers turn
// each asynchronous call into a blocking one: they start it, wait for its completion from an IO
// thread and hand back the result.
class FallbackConnectionTcpTest : public test::ConfiguredTest {
 protected:
  void SetUp() override {
    ConfiguredTest::SetUp();
    io_ = std::make_shared<TarvoIoService>("fbTest");
    // SecondConcurrentSendGetsItsError occupies exactly two workers to stall the service, so a
    // change of this number has to be made there too.
    io_->start(2);
    manager_ = std::make_shared<FallbackConnectionManager>();
  }
  // The order matters. The manager closes its connections while the IO threads still run, so
  // pending operations can end with their error; then the references go, then the threads, and the
  // gateways last.
  void TearDown() override {
    manager_->stopAll();
    connections_.clear();
    io_->stop();
    for (auto& gateway : gateways_) gateway->stop();
  }

  // The reference stays valid when later calls add gateways, because the vector holds pointers and
  // only those move. The knobs are set before the start so that the first connection already meets
  // them.
  FakeGateway& startGateway(FakeGateway::Mode mode, const FakeGateway::Knobs& knobs = {}) {
    gateways_.push_back(std::make_unique<FakeGateway>(mode, keys_.gatewayCertificate));
    FakeGateway& gateway = *gateways_.back();
    gateway.setKnobs(knobs);
    EXPECT_TRUE(gateway.start());
    return gateway;
  }

  // Each context carries the same Nsi and gateway id, which is what lets two legs be paired. Keys
  // are attached only for the protected form. The pairing test uses role 1 for the client and 2
  // for the device.
  std::shared_ptr<FallbackConnectionContext> context(const FakeGateway& gateway, bool encrypted,
                                                     std::int32_t role = 1) {
    return makeTcpFallbackContext(testNsi(), gatewayId(),
                                  {boost::asio::ip::address_v4::loopback(), gateway.port()},
                                  encrypted, role, encrypted ? keys_.clientContext() : nullptr);
  }

  // Keeps a second reference until TearDown, so a connection made here outlives the test body's
  // own pointer. A test that wants to see the connection destroyed has to call
  // `FallbackConnectionTCP::create` itself.
  std::shared_ptr<FallbackConnectionTCP> create(std::shared_ptr<FallbackConnectionContext> ctx) {
    auto connection = FallbackConnectionTCP::create(io_, std::move(ctx), manager_);
    connections_.push_back(connection);
    return connection;
  }

  // The EXPECT is what reports a timeout: without a completion, `at(0)` gives a default Result,
  // whose error reads as success.
  boost::system::error_code connect(const std::shared_ptr<FallbackConnectionTCP>& connection) {
    Completions done;
    connection->asyncConnect(done.errorHandler());
    EXPECT_TRUE(done.waitFor(1));
    return done.at(0).error;
  }

  // On return `delivered` holds exactly the received packet, or nothing after an error. The buffer
  // starts at 65536 bytes, one more than the largest packet these tests send.
  Completions::Result receive(const std::shared_ptr<FallbackConnectionTCP>& connection,
                              Bytes& delivered) {
    Completions done;
    delivered.assign(65536, 0);
    connection->asyncRecvPacket(delivered.data(), delivered.size(), done.countHandler());
    EXPECT_TRUE(done.waitFor(1));
    const Completions::Result result = done.at(0);
    // The handler has to run on an IO thread, not inside the call that started the receive nor
    // otherwise on the test's thread.
    EXPECT_NE(result.thread, std::this_thread::get_id());
    delivered.resize(result.error ? 0 : result.count);
    return result;
  }

  // Waits for the completion, so the caller's bytes stay in place for the whole send and the next
  // call cannot overlap this one.
  boost::system::error_code send(const std::shared_ptr<FallbackConnectionTCP>& connection,
                                 const Bytes& packet) {
    Completions done;
    connection->asyncSendPacket(packet.data(), packet.size(), done.errorHandler());
    EXPECT_TRUE(done.waitFor(1));
    return done.at(0).error;
  }

  test::RelayKeys keys_;
  std::shared_ptr<TarvoIoService> io_;
  std::shared_ptr<FallbackConnectionManager> manager_;
  std::vector<std::unique_ptr<FakeGateway>> gateways_;
  std::vector<std::shared_ptr<FallbackConnectionTCP>> connections_;
};

TEST_F(FallbackConnectionTcpTest, DataPhaseAndEchoInBothForms) {
  FakeGateway::Knobs plainReply;
  plainReply.replyForm = FakeGateway::ReplyForm::plain;
  // `encrypted` is the form of the request and `plainHandshake` the form of the reply. They are
  // separate because the third case asks in the protected form and is answered in the plain one.
  struct Case {
    const char* name;
    bool encrypted;
    FakeGateway::Knobs knobs;
    bool plainHandshake;
  } cases[] = {
      {"GW_CONN_U", false, {}, true},
      {"GW_CONN", true, {}, false},
      // The reply's form is the gateway's choice.
      {"GW_CONN answered with GW_CONN_U", true, plainReply, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool encrypted = c.encrypted;
    FakeGateway& gateway = startGateway(FakeGateway::Mode::device, c.knobs);
    auto connection = create(context(gateway, encrypted));
    EXPECT_EQ(connection->stateName(), "FB_INIT");
    EXPECT_FALSE(connection->isReliable());
    EXPECT_EQ(connection->tracker().className(), "tarvo::FallbackConnectionTCP");

    ASSERT_FALSE(connect(connection));
    // The gateway's view shows which form really went out; the connection's own view below follows
    // the reply instead.
    EXPECT_EQ(gateway.lastRequestType(),
              encrypted ? int{PacketType::GW_CONN} : int{PacketType::GW_CONN_U});
    EXPECT_TRUE(connection->isDataPhase());
    EXPECT_EQ(connection->stateName(), "FB_DATA");
    EXPECT_EQ(connection->usedUnencryptedHandshake(), c.plainHandshake);
    EXPECT_TRUE(connection->wantsKeepAlive());
    // Only the plain reply tells the gateway's flags; the protected form leaves them unknown.
    EXPECT_EQ(connection->isReliable(), c.plainHandshake);
    EXPECT_TRUE(manager_->contains(connection));

    // 16 is the lower edge for a length: FailuresEndTheConnection has a reply claiming 15 refused
    // as `invalid_header`. Each packet is echoed before the next is sent, so a mix-up of
    // boundaries shows at once.
    for (const std::size_t size : {16u, 100u, 1400u}) {
      const Bytes packet = makeDataPacket(testNsi().cp, testNsi().sp, size, 9);
      ASSERT_FALSE(send(connection, packet));
      Bytes echoed;
      ASSERT_FALSE(receive(connection, echoed).error);
      EXPECT_EQ(echoed, packet);
    }
    const TrafficCounters counters = connection->statistics();
    EXPECT_EQ(counters.numWrite, 4u);  // the handshake and three packets
    EXPECT_EQ(counters.numRead, 4u);
  }
}

TEST_F(FallbackConnectionTcpTest, KeepAliveFollowsThePlainFlags) {
  FakeGateway::Knobs knobs;
  knobs.replyFlags = FbFlags::RELIABLE;
  FakeGateway& gateway = startGateway(FakeGateway::Mode::device, knobs);
  auto ctx = context(gateway, false);
  // A reliable gateway alone does not end keep-alives: the plain cases of
  // DataPhaseAndEchoInBothForms are reliable and still want them, with `localFlags` left alone.
  // The flag is set before the connect, which sends the handshake.
  ctx->localFlags = FbFlags::RELIABLE;
  auto connection = create(ctx);
  ASSERT_FALSE(connect(connection));
  EXPECT_FALSE(connection->wantsKeepAlive());
  EXPECT_TRUE(connection->isReliable());
}

TEST_F(FallbackConnectionTcpTest, TwoLegsPairedByIdRelayBothWays) {
  FakeGateway& gateway = startGateway(FakeGateway::Mode::pair);
  // One leg is protected and the other plain, so the form of the handshake is a matter of each leg
  // and does not hinder the pairing.
  auto client = create(context(gateway, true, 1));
  auto device = create(context(gateway, false, 2));
  // The first leg completes its handshake while the second does not exist yet; the gateway's reply
  // does not wait for the partner.
  ASSERT_FALSE(connect(client));
  ASSERT_FALSE(connect(device));

  const Bytes request = makeDataPacket(testNsi().cp, testNsi().sp, 300, 1);
  // A length and a number other than the request's, so an echo of a leg's own packet cannot pass
  // for the partner's.
  const Bytes answer = makeDataPacket(testNsi().cp, testNsi().sp, 700, 2);
  ASSERT_FALSE(send(client, request));
  Bytes got;
  ASSERT_FALSE(receive(device, got).error);
  EXPECT_EQ(got, request);
  ASSERT_FALSE(send(device, answer));
  ASSERT_FALSE(receive(client, got).error);
  EXPECT_EQ(got, answer);
}

TEST_F(FallbackConnectionTcpTest, PacketCoalescedWithTheReplyIsKept) {
  FakeGateway::Knobs knobs;
  const Bytes first = makeDataPacket(testNsi().cp, testNsi().sp, 64, 3);
  // These 64 bytes follow the handshake reply directly, so they may have arrived by the time the
  // connect completes. No receive is pending then, and the first one started afterwards must still
  // get them whole.
  knobs.afterReply = first;
  knobs.splitWrites = 0;
  FakeGateway& gateway = startGateway(FakeGateway::Mode::device, knobs);
  auto connection = create(context(gateway, false));
  ASSERT_FALSE(connect(connection));
  Bytes got;
  ASSERT_FALSE(receive(connection, got).error);
  EXPECT_EQ(got, first);
}

TEST_F(FallbackConnectionTcpTest, ReplyWrittenOneByteAtATime) {
  FakeGateway::Knobs knobs;
  // With one byte per write, a read may end at any point of the reply's header or body, so the
  // connection has to gather the parts before it decodes them.
  knobs.splitWrites = 1;
  FakeGateway& gateway = startGateway(FakeGateway::Mode::device, knobs);
  auto connection = create(context(gateway, true));
  ASSERT_FALSE(connect(connection));
  const Bytes packet = makeDataPacket(testNsi().cp, testNsi().sp, 50, 4);
  ASSERT_FALSE(send(connection, packet));
  Bytes got;
  ASSERT_FALSE(receive(connection, got).error);
  EXPECT_EQ(got, packet);
}

TEST_F(FallbackConnectionTcpTest, SecondConcurrentSendGetsItsError) {
  FakeGateway& gateway = startGateway(FakeGateway::Mode::device);
  auto connection = create(context(gateway, false));
  ASSERT_FALSE(connect(connection));

  // Both IO workers are held, so the first send cannot complete before the second starts.
  // The holders share their state, since they may leave their wait after the test has ended.
  struct Hold {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    // Atomic because the test polls it without taking the mutex.
    std::atomic<int> held{0};
  };
  auto hold = std::make_shared<Hold>();
  for (int i = 0; i < 2; ++i) {
    boost::asio::post(io_->ioService(), [hold] {
      ++hold->held;
      std::unique_lock<std::mutex> lock(hold->mutex);
      // The predicate covers a release that comes before this worker begins to wait; a bare wait
      // would miss the notification and sleep on.
      hold->released.wait(lock, [&] { return hold->release; });
    });
  }
  // Both workers must be inside the wait first. A free one could complete the first send early,
  // and the second would then be accepted.
  ASSERT_TRUE(test::waitUntil([&] { return hold->held == 2; }));
  const Bytes a = makeDataPacket(testNsi().cp, testNsi().sp, 30, 1);
  const Bytes b = makeDataPacket(testNsi().cp, testNsi().sp, 30, 2);
  // A separate collector for each send, so the order in which the two complete does not matter.
  Completions first;
  Completions second;
  connection->asyncSendPacket(a.data(), a.size(), first.errorHandler());
  connection->asyncSendPacket(b.data(), b.size(), second.errorHandler());
  // This holds for the refused send as well: its error is known at once, yet it comes through the
  // handler on an IO thread.
  EXPECT_EQ(first.size() + second.size(), 0u);  // nothing runs in the caller's call
  {
    std::lock_guard<std::mutex> guard(hold->mutex);
    hold->release = true;
  }
  hold->released.notify_all();
  ASSERT_TRUE(first.waitFor(1));
  ASSERT_TRUE(second.waitFor(1));
  EXPECT_FALSE(first.at(0).error);
  EXPECT_EQ(second.at(0).error, tarvoCode(tarvoerr::already_sending));

  // Once the first completed, the next send goes out.
  ASSERT_FALSE(send(connection, b));
  ASSERT_TRUE(gateway.waitForPackets(0, 2));
  // The `b` here comes from the third send, since the second was refused. The refusal neither
  // disturbed the first write nor closed the connection.
  EXPECT_EQ(gateway.received(0), (std::vector<Bytes>{a, b}));
}

TEST_F(FallbackConnectionTcpTest, FailuresEndTheConnection) {
  FakeGateway::Knobs wrongNsi;
  wrongNsi.wrongNsi = true;
  FakeGateway::Knobs wrongId;
  wrongId.wrongId = true;
  FakeGateway::Knobs shortId;
  // One byte short of the 20 that `gatewayId()` builds.
  shortId.replyIdLength = 19;
  FakeGateway::Knobs badHeader;
  // A GW_CONN header claiming 16 bytes although its Nsi extension needs 24: it does not decode.
  badHeader.rawReply = {0, 0, 0, 1, 0, 0, 0, 2, 21, 2, 0, 0x80, 0, 0, 0, 16};
  // Differs from `badHeader` only in its last byte, 15 instead of 16, yet ends in another error:
  // 15 fails on the length itself, while 16 passes that check and fails when the header is
  // decoded.
  FakeGateway::Knobs belowSixteen;
  belowSixteen.rawReply = {0, 0, 0, 1, 0, 0, 0, 2, 21, 2, 0, 0x80, 0, 0, 0, 15};

  struct Case {
    const char* name;
    FakeGateway::Knobs knobs;
    bool encrypted;
    boost::system::error_code error;
  } cases[] = {
      {"other connection id", wrongNsi, false, tarvoCode(tarvoerr::handshake_verification_failed)},
      {"other gateway id", wrongId, true, tarvoCode(tarvoerr::handshake_verification_failed)},
      {"19-byte id", shortId, false, tarvoCode(tarvoerr::handshake_verification_failed)},
      {"reply header does not decode", badHeader, false,
       tarvoCode(tarvoerr::handshake_verification_failed)},
      {"reply length below 16", belowSixteen, false, tarvoCode(tarvoerr::invalid_header)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGateway& gateway = startGateway(FakeGateway::Mode::device, c.knobs);
    // The registry is shared by the whole process, so the test compares with the count found here
    // instead of with zero.
    Json::Value before;
    dumpFallbackConnections(before);
    // Made without the fixture's `create`, which would keep a reference in `connections_`; the
    // connection would then never leave the registry below.
    auto connection = FallbackConnectionTCP::create(io_, context(gateway, c.encrypted), manager_);
    const FallbackConnection* raw = connection.get();
    EXPECT_TRUE(registered(raw, before.size()));
    EXPECT_EQ(connect(connection), c.error);
    EXPECT_TRUE(connection->isClosed());
    EXPECT_EQ(connection->stateName(), "FB_CLOSED");
    EXPECT_FALSE(manager_->contains(connection));
    // Leg 0 is this connection, because every case starts a gateway of its own.
    ASSERT_TRUE(gateway.waitForClosed(0));
    // Once the last reference is gone, the connection leaves the live registry.
    connection.reset();
    // Polled because a handler on an IO thread may still hold the last reference for a moment
    // after the reset.
    EXPECT_TRUE(test::waitUntil([&] {
      Json::Value now;
      dumpFallbackConnections(now);
      return now.size() == before.size();
    }));
  }
}

TEST_F(FallbackConnectionTcpTest, ConnectOrBuildFailureLeavesTheManager) {
  test::RefusingTcpPort refusing;
  ASSERT_TRUE(refusing.ok());
  auto refused = create(makeTcpFallbackContext(
      testNsi(), gatewayId(), {boost::asio::ip::address_v4::loopback(), refusing.port()}, false, 1,
      nullptr));
  // The socket's own error reaches the caller unchanged, whereas a handshake that cannot be built,
  // further down, gets a `tarvoerr` code.
  EXPECT_EQ(connect(refused), boost::asio::error::connection_refused);
  EXPECT_FALSE(manager_->contains(refused));
  EXPECT_TRUE(refused->isClosed());

  // Protected form without keys: the handshake cannot be built.
  FakeGateway& gateway = startGateway(FakeGateway::Mode::device);
  auto ctx = context(gateway, true);
  ctx->crypto.reset();
  auto unbuilt = create(ctx);
  EXPECT_EQ(connect(unbuilt), tarvoCode(tarvoerr::fallback_handshake_packet));
  EXPECT_FALSE(manager_->contains(unbuilt));
  EXPECT_TRUE(unbuilt->isClosed());
}

TEST_F(FallbackConnectionTcpTest, GatewayClosingMidStreamEndsTheReceive) {
  FakeGateway::Knobs knobs;
  knobs.closeMidStream = true;
  FakeGateway& gateway = startGateway(FakeGateway::Mode::device, knobs);
  auto connection = create(context(gateway, false));
  ASSERT_FALSE(connect(connection));
  Bytes got;
  // The end of the stream is reported as plain `eof`, and nothing that came after the reply is
  // counted as a packet read.
  EXPECT_EQ(receive(connection, got).error, boost::asio::error::eof);
  EXPECT_EQ(connection->statistics().numRead, 1u);  // the handshake reply only
}

TEST_F(FallbackConnectionTcpTest, CloseEndsASendThatTheGatewayNeverReads) {
  FakeGateway::Knobs knobs;
  knobs.stallReads = true;
  FakeGateway& gateway = startGateway(FakeGateway::Mode::device, knobs);
  auto connection = create(context(gateway, false));
  ASSERT_FALSE(connect(connection));

  // Sends of the largest packet until one stays pending: the gateway reads nothing, so both
  // socket buffers fill up.
  const Bytes big = makeDataPacket(testNsi().cp, testNsi().sp, 65535, 1);
  Completions sends;
  std::size_t started = 0;
  // `started` is the index of the send in progress. If 40 sends complete and the next one hangs,
  // the loop leaves with `started` at 40, and that send's result will be number 40, the 41st.
  // Waiting in each round also keeps two sends from overlapping, which would give
  // `already_sending`.
  for (; started < 1000; ++started) {
    connection->asyncSendPacket(big.data(), big.size(), sends.errorHandler());
    // A send without a completion for 300 ms counts as stuck.
    if (!test::waitUntil([&] { return sends.size() > started; }, std::chrono::milliseconds(300))) {
      break;
    }
    ASSERT_FALSE(sends.at(started).error);
  }
  // Reaching 1000 would mean that about 65 MB went out without a reader, and then there would be
  // no pending send to abort.
  ASSERT_LT(started, 1000u);

  // Closing on an IO worker returns (no linger wait) and the pending send ends aborted.
  Completions closed;
  boost::asio::post(io_->ioService(), [&] {
    connection->close();
    closed.add({});
  });
  ASSERT_TRUE(closed.waitFor(1));
  ASSERT_TRUE(sends.waitFor(started + 1));
  EXPECT_EQ(sends.at(started).error, boost::asio::error::operation_aborted);
  EXPECT_FALSE(manager_->contains(connection));  // the failed send detached it
  gateway.releaseReads();
}

// Several threads send through a relay transceiver over TCP at once. The write of an idle writer
// leaves from the sending thread: while the relay's only IO thread is busy the first write still
// reaches the gateway, and what the threads queue meanwhile waits behind it until that thread is
// free. Every packet arrives whole, each thread's in the order sent, also when the threads keep
// the queue full (run under the thread sanitizer too).
TEST_F(FallbackConnectionTcpTest, TransceiverSendersOnSeveralThreadsKeepPacketsWholeAndInOrder) {
  // Restarted with a single thread so that one `IoThreadHold` is enough to stall the service. This
  // comes before the connection is made, while nothing uses the service yet.
  io_->stop();
  io_->start(1);
  FakeGateway& gateway = startGateway(FakeGateway::Mode::device);
  auto connection = create(context(gateway, false));
  auto transceiver = TransceiverFB::create("fb", {connection}, true);
  Completions connected;
  transceiver->trConnect(connected.errorHandler());
  ASSERT_TRUE(connected.waitFor(1));
  ASSERT_FALSE(connected.at(0).error) << connected.at(0).error.message();

  constexpr int kThreads = 4;
  // Filled on the test's thread before the senders start and read there after they are joined, so
  // it needs no lock.
  std::map<Bytes, std::pair<int, int>> origin;  // bytes -> (thread, index)
  std::vector<std::vector<std::shared_ptr<Packet>>> packets(kThreads);
  // The number thread * 1000 + index makes the bytes of each packet unique, e.g. 3299 for the last
  // one of thread 3. That needs fewer than 1000 packets per thread and a result that fits 16 bits;
  // otherwise two packets would share a key in `origin`.
  auto packetOf = [&](int thread, int index) {
    auto packet = std::make_shared<Packet>(
        2, PacketType::DATA, static_cast<std::uint16_t>(thread * 1000 + index), testNsi(), 0);
    origin[packet->encodedBuffer()->data()] = {thread, index};
    return packet;
  };
  // Each thread sends its packets from `first` up to but not including `last`. Returns how many
  // were not accepted, counted after all threads have ended.
  auto sendAll = [&](int first, int last) {
    std::vector<std::thread> senders;
    std::atomic<int> refused{0};
    for (int thread = 0; thread < kThreads; ++thread) {
      senders.emplace_back([&, thread] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int index = first; index < last; ++index) {
          int result = 1;
          // 0 means accepted and 1 means that the queue is full, which is worth another try until
          // the deadline. A different result ends the loop at once, and it is counted below just
          // as a queue still full at the deadline is.
          while ((result = transceiver->trSendPacket(packets[thread][index])) == 1 &&
                 std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();  // the queue is full
          }
          if (result != 0) ++refused;
        }
      });
    }
    for (auto& sender : senders) sender.join();
    return refused.load();
  };
  // Two packets from each of four threads make 8 in the first round. They must fit into the queue,
  // because nothing drains it while the IO thread is held and the senders would retry until their
  // deadline.
  constexpr int kBlocked = 2;
  constexpr int kEach = 300;
  for (int thread = 0; thread < kThreads; ++thread) {
    for (int index = 0; index < kEach; ++index) packets[thread].push_back(packetOf(thread, index));
  }

  // Held only after the connect has completed, since the connect itself needs this thread.
  test::IoThreadHold hold(io_->ioService());
  ASSERT_TRUE(hold.began());
  const int refusedWhileBusy = sendAll(0, kBlocked);
  // The first write left from a sender's thread; its completion, and so the next write, waits
  // for the IO thread.
  EXPECT_TRUE(gateway.waitForPackets(0, 1));
  // Each accepted packet is either still queued or already at the gateway, e.g. 7 queued and 1
  // received make 8.
  EXPECT_TRUE(test::waitUntil([&] {
    return transceiver->queued() + gateway.received(0).size() ==
           static_cast<std::size_t>(kThreads * kBlocked);
  }));
  // Must come before the wait for all 8 packets, because the queued ones leave only once the IO
  // thread is free.
  hold.release();
  EXPECT_EQ(refusedWhileBusy, 0);
  ASSERT_TRUE(gateway.waitForPackets(0, kThreads * kBlocked));

  EXPECT_EQ(sendAll(kBlocked, kEach), 0);
  // The count is the total on this leg, with the 8 of the first round included: 4 * 300 = 1200.
  ASSERT_TRUE(gateway.waitForPackets(0, kThreads * kEach));
  // The next index expected from each thread. Packets of different threads may interleave freely;
  // only the order within a thread is fixed.
  std::vector<int> next(kThreads, 0);
  for (const Bytes& received : gateway.received(0)) {
    const auto found = origin.find(received);
    ASSERT_NE(found, origin.end()) << "bytes changed on the way";
    const auto [thread, index] = found->second;
    EXPECT_EQ(index, next[thread]) << "thread " << thread;
    // Goes on from the index just seen, so a single gap is reported once and not again for each
    // packet after it.
    next[thread] = index + 1;
  }
  // Each thread must end at 300, which also catches packets missing at the end, where no later
  // index would reveal the gap.
  EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
  transceiver->trClose();
}

// A gateway that stops reading never holds up the sending thread: the writes that start there
// take what the socket takes and leave the rest to the IO thread, the queue fills up and the
// sender gets "queue full" (1) instead of waiting. Once the gateway reads again, every packet
// accepted arrives whole and in order.
TEST_F(FallbackConnectionTcpTest, GatewayThatStopsReadingDoesNotBlockTheSender) {
  FakeGateway::Knobs knobs;
  knobs.stallReads = true;
  FakeGateway& gateway = startGateway(FakeGateway::Mode::device, knobs);
  gateway.setDataCallback([](FakeGateway::Leg&, const Bytes&) {});  // no echoes: only records
  auto connection = create(context(gateway, false));
  auto transceiver = TransceiverFB::create("fb", {connection}, true);
  Completions connected;
  transceiver->trConnect(connected.errorHandler());
  ASSERT_TRUE(connected.waitFor(1));
  ASSERT_FALSE(connected.at(0).error) << connected.at(0).error.message();

  // Large packets (about 64 KB each), so that both socket buffers fill after a few hundred.
  const Bytes filler(16000, 0x5A);
  // Four payloads of 16000 bytes give 64000 plus headers, close to the 65535 that is the largest
  // packet used here. The index goes into each packet, so a swapped order changes the bytes
  // compared at the end.
  auto bigPacket = [&](int index) {
    auto packet = std::make_shared<Packet>(2, PacketType::DATA, static_cast<std::uint16_t>(index),
                                           testNsi(), 0);
    for (int part = 0; part < 4; ++part) {
      packet->addPayload(std::make_shared<PayloadNotify>(static_cast<std::uint32_t>(index),
                                                         filler.size(), filler.data()));
    }
    return packet;
  };
  // An upper bound of about 128 MB, far more than the socket buffers and the queue should take.
  constexpr int kMost = 2000;
  std::vector<Bytes> accepted;
  // The result comes through a future because a join has no time limit, and a sender that blocks
  // is just what this test looks for.
  std::promise<int> lastResult;
  std::future<int> result = lastResult.get_future();
  std::thread sender([&] {
    // Holds the last result. If all 2000 packets were accepted it ends as 0, and the check for 1
    // below fails.
    int sent = 1;
    for (int index = 0; index < kMost; ++index) {
      const auto packet = bigPacket(index);
      sent = transceiver->trSendPacket(packet);
      if (sent != 0) break;
      // Only accepted packets are recorded; the one refused with 1 must not turn up at the
      // gateway. The vector belongs to the sender until the join.
      accepted.push_back(packet->encodedBuffer()->data());
    }
    lastResult.set_value(sent);
  });
  const bool returned = result.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!returned) transceiver->trClose();  // a blocked write ends with the socket
  // By now the thread has either reported its result or had its socket closed, so the join comes
  // to an end.
  sender.join();
  ASSERT_TRUE(returned) << "the sending thread was held by a peer that does not read";
  EXPECT_EQ(result.get(), 1);  // the queue filled behind the write that waits for the socket
  ASSERT_FALSE(accepted.empty());
  EXPECT_GT(accepted.front().size(), 60000u);

  gateway.releaseReads();
  ASSERT_TRUE(gateway.waitForPackets(0, accepted.size(), std::chrono::seconds(20)));
  // Comparing the whole lists checks content, order and number at once, also for the packet whose
  // write was under way when the gateway stopped reading.
  EXPECT_EQ(gateway.received(0), accepted);
  transceiver->trClose();
}

TEST_F(FallbackConnectionTcpTest, DumpListsTheLiveConnection) {
  FakeGateway& gateway = startGateway(FakeGateway::Mode::device);
  auto connection = create(context(gateway, false));
  ASSERT_FALSE(connect(connection));
  const Json::Value item = dumpEntryOf(connection);
  ASSERT_TRUE(item.isObject());
  const std::set<std::string> keys = {"name",     "type",       "numread", "readbytes",
                                      "numwrite", "writebytes", "ms",      "state",
                                      "local",    "remote",     "nsi"};
  std::set<std::string> members;
  for (const auto& name : item.getMemberNames()) members.insert(name);
  // Compared as whole sets, so an added field fails here just as a missing one does.
  EXPECT_EQ(members, keys);
  EXPECT_EQ(item["type"].asString(), "TCP");
  EXPECT_EQ(item["state"].asString(), "FB_DATA");
  EXPECT_EQ(item["remote"].asString(), "127.0.0.1:" + std::to_string(gateway.port()));
  // `rfind` from position 0 tests for a prefix. The local port is picked by the system, so only
  // the address is known.
  EXPECT_EQ(item["local"].asString().rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(item["numwrite"].asUInt(), 1u);
  EXPECT_EQ(item["numread"].asUInt(), 1u);
  // The dump and the connection's own counters must agree; nothing is sent or received between the
  // two readings.
  EXPECT_EQ(item["writebytes"].asUInt(), connection->statistics().writeBytes);
  EXPECT_TRUE(item["ms"].isUInt64() || item["ms"].isUInt());
  EXPECT_NE(item["name"].asString().find("TCP Connection 127.0.0.1:"), std::string::npos);
}

TEST_F(FallbackConnectionTcpTest, StopAllClosesAndEmptiesTheSet) {
  FakeGateway& gateway = startGateway(FakeGateway::Mode::device);
  auto a = create(context(gateway, false));
  auto b = create(context(gateway, false));
  // Never connected, but the manager counts it from its creation, so `stopAll` has to close it as
  // well.
  auto idle = create(context(gateway, false));
  ASSERT_FALSE(connect(a));
  ASSERT_FALSE(connect(b));
  EXPECT_EQ(manager_->size(), 3u);
  Completions pending;
  Bytes buffer(1000);
  // Left pending on purpose to show that `stopAll` ends it. `buffer` has to stay alive until the
  // handler has run, which the wait below ensures.
  a->asyncRecvPacket(buffer.data(), buffer.size(), pending.countHandler());
  manager_->stopAll();
  EXPECT_EQ(manager_->size(), 0u);
  for (const auto& connection : {a, b, idle}) EXPECT_TRUE(connection->isClosed());
  ASSERT_TRUE(pending.waitFor(1));
  EXPECT_EQ(pending.at(0).error, boost::asio::error::operation_aborted);
  // `stop` after that finds nothing to close.
  EXPECT_TRUE(a->stop());
}

TEST_F(FallbackConnectionTcpTest, StopRemovesAndClosesOnce) {
  FakeGateway& gateway = startGateway(FakeGateway::Mode::device);
  auto connection = create(context(gateway, false));
  ASSERT_FALSE(connect(connection));
  EXPECT_TRUE(connection->stop());
  EXPECT_FALSE(manager_->contains(connection));
  EXPECT_TRUE(connection->isClosed());
  ASSERT_TRUE(gateway.waitForClosed(0));
  // A send after the stop still gets its completion, with an error; otherwise the helper would run
  // into its timeout.
  EXPECT_NE(send(connection, makeDataPacket(1, 2, 20)), boost::system::error_code());
}

TEST_F(FallbackConnectionTcpTest, CloseBeforeConnect) {
  FakeGateway& gateway = startGateway(FakeGateway::Mode::device);
  auto connection = create(context(gateway, false));
  // Closing works without a socket ever having been connected and moves the state straight from
  // FB_INIT to FB_CLOSED. The gateway only provides a valid address.
  EXPECT_TRUE(connection->close());
  EXPECT_EQ(connection->stateName(), "FB_CLOSED");
  const TrafficCounters counters = connection->statistics();
  EXPECT_EQ(counters.writeBytes + counters.readBytes, 0u);
}

// A fake connection for the manager's own rules.
class CountingConnection : public FallbackConnection {
 public:
  // The handlers are dropped uncalled, so nothing may wait for a completion from this class.
  void asyncConnect(ConnectHandler) override {}
  void asyncSendPacket(const std::uint8_t*, std::size_t, SendHandler) override {}
  void asyncRecvPacket(std::uint8_t*, std::size_t, RecvHandler) override {}
  bool stop() override { return true; }
  bool close() override {
    // Counts every call instead of ignoring repeats, so that a second close by the manager would
    // show.
    ++closes;
    return true;
  }
  bool isDataPhase() const override { return false; }
  bool isClosed() const override { return closes > 0; }
  bool isReliable() const override { return false; }
  bool usedUnencryptedHandshake() const override { return false; }
  bool wantsKeepAlive() const override { return false; }
  Nsi nsi() const override { return Nsi{}; }
  std::string name() const override { return "counting"; }
  Endpoint remoteEndpoint() const override { return Endpoint(); }
  Endpoint localEndpoint() const override { return Endpoint(); }
  std::string stateName() const override { return "?"; }
  TrafficCounters statistics() const override { return {}; }
  std::atomic<int> closes{0};
};

TEST(FallbackConnectionManagerTest, RemoveClosesMembersOnly) {
  FallbackConnectionManager manager;
  auto member = std::make_shared<CountingConnection>();
  auto stranger = std::make_shared<CountingConnection>();
  manager.add(member);
  // Removing a connection that was never added leaves it open; the manager closes only what it
  // holds.
  manager.remove(stranger);
  EXPECT_EQ(stranger->closes, 0);
  manager.remove(member);
  // The first `remove` took the member out, so this one finds a stranger and the close count stays
  // at 1.
  manager.remove(member);
  EXPECT_EQ(member->closes, 1);
  EXPECT_EQ(manager.size(), 0u);

  auto x = std::make_shared<CountingConnection>();
  auto y = std::make_shared<CountingConnection>();
  manager.add(x);
  manager.add(y);
  manager.stopAll();
  EXPECT_EQ(manager.size(), 0u);
  EXPECT_EQ(x->closes, 1);
  EXPECT_EQ(y->closes, 1);
}

TEST(FallbackRegistryTest, RegisterAndDump) {
  EXPECT_FALSE(registerFallbackConnection(nullptr, false));
  CountingConnection web;
  // Connections from elsewhere in the process may still be listed, so the later checks are
  // relative to this count.
  Json::Value before;
  dumpFallbackConnections(before);
  ASSERT_TRUE(before.isArray());
  EXPECT_TRUE(registerFallbackConnection(&web, true));
  // Registering the same pointer again also returns true but adds no second entry, as the size
  // check below shows.
  EXPECT_TRUE(registerFallbackConnection(&web, true));  // once only
  Json::Value json;
  // The dump fills its argument and returns the same content.
  const Json::Value returned = dumpFallbackConnections(json);
  EXPECT_EQ(returned, json);
  ASSERT_EQ(json.size(), before.size() + 1);
  bool found = false;
  for (const auto& item : json) {
    if (item["name"].asString() != "counting") continue;
    found = true;
    // The second argument of the registration selects this text: true gives "HTTP", while the TCP
    // connection's entry shows "TCP".
    EXPECT_EQ(item["type"].asString(), "HTTP");
    // A default Nsi is printed as three zeros, whereas a default endpoint becomes an empty string.
    EXPECT_EQ(item["nsi"].asString(), "(0.0.0)");
    EXPECT_EQ(item["local"].asString(), "");
  }
  EXPECT_TRUE(found);
  // The registry was given a plain pointer to a local object and asks it for its values at each
  // dump, so it has to be taken out before `web` goes out of scope.
  unregisterFallbackConnection(&web);
  unregisterFallbackConnection(nullptr);
  // Reuses the filled `json`: a dump replaces the old content, or the size would not fall back to
  // the first count.
  dumpFallbackConnections(json);
  EXPECT_EQ(json.size(), before.size());
}

}  // namespace
}  // namespace tarvo
