// The relay's TCP packet stream against a loopback server that writes exactly what each case
// asks for.
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "comm/fallback/packet_connection_tcp.h"
#include "fallback_test_util.h"
#include "gateway/fake_gateway.h"
#include "support/config_fixture.h"
#include "support/wait.h"
#include "util/tarvo_error.h"
#include "util/tarvo_io_service.h"
#include "ws_server/ws_test_server.h"

namespace tarvo {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::Completions;
using test::FakeGateway;
using test::makeDataPacket;

boost::system::error_code tarvoCode(int value) { return makeTarvoErrorCode(value); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A header whose length field says `length`.
Bytes header(std::uint16_t length) {
  Bytes bytes = makeDataPacket(1, 2, 16);
  bytes[14] = static_cast<std::uint8_t>(length >> 8);
  bytes[15] = static_cast<std::uint8_t>(length);
  return bytes;
}

class PacketConnectionTest : public test::ConfiguredTest {
 protected:
  void SetUp() override {
    ConfiguredTest::SetUp();
    io_ = std::make_shared<TarvoIoService>("pcTest");
    io_->start(2);
    ASSERT_TRUE(gateway_.start());
    connection_ = std::make_unique<PacketConnectionTCP>(io_->ioService());
  }
  void TearDown() override {
    connection_->close();
    io_->stop();
    connection_.reset();
    gateway_.stop();
  }

  void connect() {
    Completions connected;
    connection_->asyncConnect({boost::asio::ip::address_v4::loopback(), gateway_.port()},
                              connected.errorHandler());
    ASSERT_TRUE(connected.waitFor(1));
    ASSERT_FALSE(connected.at(0).error) << connected.at(0).error.message();
    ASSERT_TRUE(gateway_.waitForLegs(1));
  }

  // One receive into `capacity` bytes; the result and the bytes delivered.
  Completions::Result receive(std::size_t capacity, Bytes& delivered) {
    Completions done;
    delivered.assign(capacity, 0);
    connection_->asyncRecvPacket(delivered.data(), delivered.size(), done.countHandler());
    EXPECT_TRUE(done.waitFor(1));
    Completions::Result result = done.at(0);
    EXPECT_NE(result.thread, std::this_thread::get_id());
    delivered.resize(result.error ? 0 : result.count);
    return result;
  }

  std::shared_ptr<TarvoIoService> io_;
  FakeGateway gateway_{FakeGateway::Mode::record};
  std::unique_ptr<PacketConnectionTCP> connection_;
};

TEST_F(PacketConnectionTest, StreamCases) {
  const Bytes a = makeDataPacket(1, 2, 40, 1);
  const Bytes b = makeDataPacket(1, 2, 300, 2);
  const Bytes c = makeDataPacket(1, 2, 200, 3);
  const Bytes largest = makeDataPacket(1, 2, 65535, 4);

  struct Receive {
    std::size_t capacity;
    boost::system::error_code error;
    Bytes packet;  // expected on success
  };
  struct Case {
    const char* name;
    Bytes written;
    std::size_t chunk;  // 0: one write
    std::vector<Receive> receives;
  } cases[] = {
      {"two packets in one write", concat({a, b}), 0, {{1000, {}, a}, {1000, {}, b}}},
      {"one byte at a time", concat({a, b}), 1, {{1000, {}, a}, {1000, {}, b}}},
      {"header split from body", concat({a}), 10, {{1000, {}, a}}},
      {"largest packet", largest, 0, {{65535, {}, largest}}},
      {"length below 16, twice",
       header(15),
       0,
       {{1000, tarvoCode(tarvoerr::invalid_header), {}},
        {1000, tarvoCode(tarvoerr::invalid_header), {}}}},
      {"buffer of 100 then 200",
       concat({c, a}),
       0,
       {{100, tarvoCode(tarvoerr::buffer_too_small), {}},
        {100, tarvoCode(tarvoerr::buffer_too_small), {}},
        {200, {}, c},
        {200, {}, a}}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    TearDown();
    SetUp();
    connect();
    ASSERT_TRUE(gateway_.send(0, test.written, test.chunk));
    std::size_t packets = 0;
    std::size_t bytes = 0;
    for (const auto& expected : test.receives) {
      Bytes delivered;
      const auto result = receive(expected.capacity, delivered);
      EXPECT_EQ(result.error, expected.error) << result.error.message();
      if (!expected.error) {
        EXPECT_EQ(delivered, expected.packet);
      }
      // Every offer of a whole packet counts, refused or not.
      if (!expected.error || expected.error == tarvoCode(tarvoerr::buffer_too_small)) {
        const std::size_t length = expected.error ? c.size() : expected.packet.size();
        ++packets;
        bytes += length;
      }
      const TrafficCounters counters = connection_->trafficCounters();
      EXPECT_EQ(counters.numRead, packets);
      EXPECT_EQ(counters.readBytes, bytes);
    }
  }
}

TEST_F(PacketConnectionTest, NameAndEndpointsAfterConnect) {
  EXPECT_EQ(connection_->name(), "");
  connect();
  const auto local = connection_->localEndpoint();
  EXPECT_EQ(connection_->remoteEndpoint().port(), gateway_.port());
  EXPECT_EQ(connection_->name(), "TCP Connection 127.0.0.1:" + std::to_string(local.port()) +
                                     " <-> 127.0.0.1:" + std::to_string(gateway_.port()));
}

TEST_F(PacketConnectionTest, SendsPacketsBackToBack) {
  connect();
  const Bytes a = makeDataPacket(3, 4, 20, 5);
  const Bytes b = makeDataPacket(3, 4, 1400, 6);
  Completions sent;
  connection_->asyncSendPacket(a.data(), a.size(), sent.errorHandler());
  ASSERT_TRUE(sent.waitFor(1));
  connection_->asyncSendPacket(b.data(), b.size(), sent.errorHandler());
  ASSERT_TRUE(sent.waitFor(2));
  EXPECT_FALSE(sent.at(0).error);
  EXPECT_FALSE(sent.at(1).error);
  ASSERT_TRUE(gateway_.waitForPackets(0, 2));
  EXPECT_EQ(gateway_.received(0), (std::vector<Bytes>{a, b}));
  const TrafficCounters counters = connection_->trafficCounters();
  EXPECT_EQ(counters.numWrite, 2u);
  EXPECT_EQ(counters.writeBytes, a.size() + b.size());
}

TEST_F(PacketConnectionTest, EndOfStreamAndCloseReachTheReceiver) {
  connect();
  Bytes delivered;
  gateway_.closeLeg(0);
  EXPECT_EQ(receive(100, delivered).error, boost::asio::error::eof);

  // A receive outstanding when the connection closes ends with operation_aborted.
  TearDown();
  SetUp();
  connect();
  Completions done;
  Bytes buffer(100);
  connection_->asyncRecvPacket(buffer.data(), buffer.size(), done.countHandler());
  connection_->close();
  ASSERT_TRUE(done.waitFor(1));
  EXPECT_EQ(done.at(0).error, boost::asio::error::operation_aborted);
  connection_->close();  // a second close is harmless
}

TEST_F(PacketConnectionTest, PacketCutByTheCloseOfTheStream) {
  connect();
  const Bytes a = makeDataPacket(1, 2, 100);
  ASSERT_TRUE(gateway_.send(0, Bytes(a.begin(), a.begin() + 50)));
  gateway_.closeLeg(0);
  Bytes delivered;
  EXPECT_EQ(receive(200, delivered).error, boost::asio::error::eof);
  EXPECT_EQ(connection_->trafficCounters().numRead, 0u);
}

TEST_F(PacketConnectionTest, RefusedConnectCallsTheHandlerOnce) {
  test::RefusingTcpPort refusing;
  ASSERT_TRUE(refusing.ok());
  Completions connected;
  connection_->asyncConnect({boost::asio::ip::address_v4::loopback(), refusing.port()},
                            connected.errorHandler());
  ASSERT_TRUE(connected.waitFor(1));
  EXPECT_EQ(connected.at(0).error, boost::asio::error::connection_refused);
  // No second call arrives once the IO service has drained.
  io_->stop();
  EXPECT_EQ(connected.size(), 1u);
  io_->start(1);
}

// A listening loopback socket whose one accepted connection the test ends as it likes.
class OneConnectionServer {
 public:
  // `receiveBuffer` (bytes, 0: the system's) bounds what the accepted connection takes in
  // while nobody reads it.
  explicit OneConnectionServer(int receiveBuffer = 0) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ >= 0 && receiveBuffer > 0) {
      ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~OneConnectionServer() {
    if (accepted_ >= 0) ::close(accepted_);
    if (listener_ >= 0) ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  bool accept() {
    accepted_ = ::accept(listener_, nullptr, nullptr);
    return accepted_ >= 0;
  }
  // Closes with a linger time of 0, so the peer sees a reset.
  void reset() {
    const linger now{1, 0};
    ::setsockopt(accepted_, SOL_SOCKET, SO_LINGER, &now, sizeof(now));
    ::close(accepted_);
    accepted_ = -1;
  }
  void finish() { ::shutdown(accepted_, SHUT_WR); }
  // Waits up to `wait` for bytes from the client; true when some arrived.
  bool readable(std::chrono::milliseconds wait) const {
    pollfd ready{accepted_, POLLIN, 0};
    return ::poll(&ready, 1, static_cast<int>(wait.count())) == 1;
  }
  bool write(const Bytes& bytes) const {
    return ::send(accepted_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Everything the client sent until it closed (bounded by `limit` bytes).
  Bytes readAll(std::size_t limit) const {
    Bytes all;
    std::uint8_t chunk[4096];
    while (all.size() < limit) {
      const ssize_t got = ::recv(accepted_, chunk, sizeof chunk, 0);
      if (got <= 0) break;
      all.insert(all.end(), chunk, chunk + got);
    }
    return all;
  }

 private:
  int listener_ = -1;
  int accepted_ = -1;
  std::uint16_t port_ = 0;
};

// Connects `connection` to `server` and takes the server's side of it.
void connectToServer(PacketConnectionTCP& connection, OneConnectionServer& server) {
  ASSERT_NE(server.port(), 0);
  Completions connected;
  connection.asyncConnect({boost::asio::ip::address_v4::loopback(), server.port()},
                          connected.errorHandler());
  ASSERT_TRUE(server.accept());
  ASSERT_TRUE(connected.waitFor(1));
  ASSERT_FALSE(connected.at(0).error);
}

// Each receive gets exactly one handler call; after the stream ended with an error, later
// receives complete at once with that same error instead of waiting for bytes that never come.
TEST_F(PacketConnectionTest, EveryReceiveAfterAnErrorCompletesWithIt) {
  enum class End { reset, endOfStream, localClose };
  const struct {
    const char* name;
    End end;
    boost::system::error_code expected;
  } cases[] = {
      {"reset by the gateway", End::reset, boost::asio::error::connection_reset},
      {"end of stream", End::endOfStream, boost::asio::error::eof},
      {"closed here", End::localClose, boost::asio::error::operation_aborted},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    TearDown();
    SetUp();
    OneConnectionServer server;
    ASSERT_NO_FATAL_FAILURE(connectToServer(*connection_, server));

    Completions done;
    Bytes buffer(100);
    connection_->asyncRecvPacket(buffer.data(), buffer.size(), done.countHandler());
    switch (test.end) {
      case End::reset:
        server.reset();
        break;
      case End::endOfStream:
        server.finish();
        break;
      case End::localClose:
        connection_->close();
        break;
    }
    ASSERT_TRUE(done.waitFor(1));
    const boost::system::error_code first = done.at(0).error;
    if (test.end == End::reset) {
      // A reset that arrives before the read is armed may also read as the end of the stream.
      EXPECT_TRUE(first == test.expected || first == boost::asio::error::eof) << first.message();
    } else {
      EXPECT_EQ(first, test.expected) << first.message();
    }
    for (std::size_t next = 2; next <= 3; ++next) {
      connection_->asyncRecvPacket(buffer.data(), buffer.size(), done.countHandler());
      ASSERT_TRUE(done.waitFor(next));
      EXPECT_EQ(done.at(next - 1).error, first);
      EXPECT_EQ(done.at(next - 1).count, 0u);
      EXPECT_NE(done.at(next - 1).thread, std::this_thread::get_id());
    }
    // Exactly one call per receive once the IO service has drained.
    io_->stop();
    EXPECT_EQ(done.size(), 3u);
    io_->start(1);
  }
}

// One gathering write of packets of mixed sizes: the gateway reads the same packets, byte for
// byte and in order, as from one send after the other; each is counted.
TEST_F(PacketConnectionTest, BatchArrivesAsPacketsInOrder) {
  connect();
  const std::vector<Bytes> packets = {makeDataPacket(3, 4, 16, 1), makeDataPacket(3, 4, 1400, 2),
                                      makeDataPacket(3, 4, 64, 3), makeDataPacket(3, 4, 65000, 4),
                                      makeDataPacket(3, 4, 17, 5)};
  std::vector<boost::asio::const_buffer> buffers;
  std::size_t total = 0;
  for (const Bytes& packet : packets) {
    buffers.emplace_back(packet.data(), packet.size());
    total += packet.size();
  }
  Completions sent;
  connection_->asyncSendPackets(buffers, sent.countHandler());
  ASSERT_TRUE(sent.waitFor(1));
  EXPECT_FALSE(sent.at(0).error) << sent.at(0).error.message();
  EXPECT_EQ(sent.at(0).count, packets.size());
  ASSERT_TRUE(gateway_.waitForPackets(0, packets.size()));
  EXPECT_EQ(gateway_.received(0), packets);
  const TrafficCounters counters = connection_->trafficCounters();
  EXPECT_EQ(counters.numWrite, packets.size());
  EXPECT_EQ(counters.writeBytes, total);
}

// A batch that cannot go out (the gateway does not read, the connection closes under the
// write, or the gateway resets it) ends with one handler call carrying the error and the number
// of packets written whole before it, fewer than the batch.
TEST_F(PacketConnectionTest, FailedBatchEndsOnceWithTheErrorAndWhatWentOut) {
  enum class End { localClose, reset };
  const struct {
    const char* name;
    End end;
  } cases[] = {{"closed here", End::localClose}, {"reset by the gateway", End::reset}};
  // Far more than the socket buffers hold while nobody reads.
  const Bytes big = makeDataPacket(3, 4, 60000, 9);
  const std::vector<boost::asio::const_buffer> buffers(400, boost::asio::buffer(big));
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    TearDown();
    SetUp();
    OneConnectionServer server(65536);
    ASSERT_NO_FATAL_FAILURE(connectToServer(*connection_, server));
    Completions sent;
    connection_->asyncSendPackets(buffers, sent.countHandler());
    if (test.end == End::localClose) {
      connection_->close();
    } else {
      server.reset();
    }
    ASSERT_TRUE(sent.waitFor(1));
    EXPECT_TRUE(sent.at(0).error);
    EXPECT_LT(sent.at(0).count, buffers.size());
    io_->stop();
    EXPECT_EQ(sent.size(), 1u);
    io_->start(1);
  }
}

// Sends that start in the caller's thread race a close on another thread. Each send either went
// out whole at once (true, its handler dropped) or its handler runs exactly once; every send
// that starts after the close ends with operation_aborted; the gateway gets whole packets only,
// the first ones sent and in order. Repeated, so that the close meets writes in every stage.
TEST_F(PacketConnectionTest, SendsRacingACloseEndOnceAndStayWhole) {
  constexpr int kRounds = 20;
  constexpr int kSends = 20000;  // a bound only: the sender stops soon after the close
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    TearDown();
    SetUp();
    ASSERT_NO_FATAL_FAILURE(connect());
    std::vector<Bytes> packets(kSends);
    std::vector<Completions> handled(kSends);
    std::vector<int> tookWhole(kSends, -1);  // 1 true, 0 false, -1 not sent
    std::atomic<int> started{0};
    std::atomic<bool> closed{false};
    int startedAfterClose = -1;
    std::thread sender([&] {
      for (int i = 0; i < kSends; ++i) {
        const bool afterClose = closed.load();
        packets[i] = makeDataPacket(1, 2, 1400, static_cast<std::uint16_t>(i));
        started = i + 1;
        tookWhole[i] = connection_->sendPacketsNow({boost::asio::buffer(packets[i])},
                                                   handled[i].countHandler())
                           ? 1
                           : 0;
        // One send at a time: the next starts once this one's handler ran.
        if (tookWhole[i] == 0 && !handled[i].waitFor(1)) return;
        if (afterClose && startedAfterClose < 0) startedAfterClose = i;
        if (afterClose && i >= startedAfterClose + 3) return;
      }
    });
    // Closed while the sender is busy, at a different point each round.
    EXPECT_TRUE(test::waitUntil([&] { return started.load() > 5 + round * 7; }));
    connection_->close();
    closed = true;
    sender.join();

    ASSERT_GE(startedAfterClose, 0) << "the sender ended before the close";
    for (int i = 0; i < kSends && tookWhole[i] >= 0; ++i) {
      SCOPED_TRACE(i);
      if (tookWhole[i] == 1) {
        EXPECT_EQ(handled[i].size(), 0u);
        continue;
      }
      ASSERT_TRUE(handled[i].waitFor(1));
      if (i >= startedAfterClose) {
        EXPECT_EQ(handled[i].at(0).error, boost::asio::error::operation_aborted);
      }
    }
    // A handler that ran twice shows only once everything has settled.
    io_->stop();
    for (int i = 0; i < kSends && tookWhole[i] >= 0; ++i) {
      EXPECT_EQ(handled[i].size(), tookWhole[i] == 1 ? 0u : 1u) << i;
    }
    io_->start(2);
    const std::vector<Bytes> received = gateway_.received(0);
    ASSERT_LE(received.size(), static_cast<std::size_t>(started.load()));
    for (std::size_t i = 0; i < received.size(); ++i) {
      ASSERT_EQ(received[i], packets[i]) << i;
    }
  }
}

// Connected to `server` on an IO service of one thread, so that the test can tell which work
// ran before which.
class PacketConnectionOneThreadTest : public PacketConnectionTest {
 protected:
  void connectTo(OneConnectionServer& server) {
    io_->stop();
    io_->start(1);
    ASSERT_NO_FATAL_FAILURE(connectToServer(*connection_, server));
  }
};

// Packets that arrived together are handed to a receiver that asks for the next one from its
// handler in the handler's thread, one after the other and never nested, before other work
// posted meanwhile, but only up to the bound of deliveries in a row: then the posted work gets
// its turn and the rest follow.
TEST_F(PacketConnectionOneThreadTest, BufferedPacketsReachARearmingReceiverInItsThreadInTurn) {
  OneConnectionServer server;
  connectTo(server);
  constexpr std::size_t kPackets = 100;
  Bytes all;
  std::vector<Bytes> packets;
  for (std::size_t i = 0; i < kPackets; ++i) {
    packets.push_back(makeDataPacket(1, 2, 16 + i, static_cast<std::uint16_t>(i)));
    all.insert(all.end(), packets.back().begin(), packets.back().end());
  }

  struct Receiver {
    PacketConnectionTCP* connection = nullptr;
    boost::asio::io_context* io = nullptr;
    Bytes buffer = Bytes(1000);
    std::vector<Bytes> received;
    int depth = 0;
    int deepest = 0;
    std::size_t markerRanAfter = 0;  // packets delivered when the marker ran
    std::promise<void> done;
    boost::system::error_code error;

    void arm() {
      connection->asyncRecvPacket(
          buffer.data(), buffer.size(),
          [this](const boost::system::error_code& e, std::size_t count) { onPacket(e, count); });
    }
    void onPacket(const boost::system::error_code& e, std::size_t count) {
      ++depth;
      deepest = std::max(deepest, depth);
      if (e) {
        error = e;
        done.set_value();
      } else {
        received.emplace_back(buffer.begin(), buffer.begin() + count);
        // Work queued on the IO thread by the first delivery.
        if (received.size() == 1) {
          boost::asio::post(*io, [this] { markerRanAfter = received.size(); });
        }
        if (received.size() < kPackets) arm();
        if (received.size() == kPackets) done.set_value();
      }
      --depth;
    }
  } receiver;
  receiver.connection = connection_.get();
  receiver.io = &io_->ioService();

  // The first receive waits on the socket; everything then arrives in one segment.
  receiver.arm();
  ASSERT_TRUE(server.write(all));
  std::future<void> finished = receiver.done.get_future();
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  io_->stop();  // the last handler has returned
  io_->start(1);
  EXPECT_FALSE(receiver.error) << receiver.error.message();
  EXPECT_EQ(receiver.received, packets);
  EXPECT_EQ(receiver.deepest, 1);  // never a delivery inside a delivery
  // Not one posted round per packet, and not the whole buffer before other work.
  EXPECT_GE(receiver.markerRanAfter, 2u);
  EXPECT_LE(receiver.markerRanAfter, std::size_t{PacketConnectionTCP::kDeliveriesInARow});
}

// A send asked for on another thread writes there at once: while the only IO thread is busy the
// packet still reaches the peer, and only its handler waits for that thread. `sendPacketsNow`
// reports a write the socket took whole and drops its handler. A peer that reads nothing never
// holds the caller: the write the socket cannot take whole returns at once too, and its rest
// goes out from the IO thread once the peer reads; the bytes arrive in order.
TEST_F(PacketConnectionOneThreadTest, SendsWriteInTheCallersThreadWithoutBlocking) {
  OneConnectionServer server(65536);
  connectTo(server);
  test::IoThreadHold hold(io_->ioService());
  ASSERT_TRUE(hold.began());

  const Bytes first = makeDataPacket(1, 2, 300, 7);
  Completions sent;
  connection_->asyncSendPacket(first.data(), first.size(), sent.errorHandler());
  EXPECT_TRUE(server.readable(std::chrono::seconds(5)));
  const Bytes second = makeDataPacket(1, 2, 200, 8);
  Completions dropped;
  EXPECT_TRUE(connection_->sendPacketsNow({boost::asio::buffer(second)}, dropped.countHandler()));

  // The largest packets until one is not taken whole; bounded, and on another thread so that a
  // blocked write fails the test instead of hanging it.
  const Bytes big = makeDataPacket(1, 2, 65535, 9);
  Completions pending;
  std::promise<int> taken;
  std::future<int> result = taken.get_future();
  std::thread sender([&] {
    int whole = 0;
    while (whole < 1000 &&
           connection_->sendPacketsNow({boost::asio::buffer(big)}, pending.countHandler())) {
      ++whole;
    }
    taken.set_value(whole);
  });
  const bool returned = result.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!returned) connection_->close();
  sender.join();
  ASSERT_TRUE(returned) << "a write waited for a peer that does not read";
  const int whole = result.get();
  ASSERT_LT(whole, 1000);
  EXPECT_EQ(sent.size(), 0u);  // its handler waits for the IO thread
  EXPECT_EQ(pending.size(), 0u);

  hold.release();
  Bytes expected = concat({first, second});
  for (int i = 0; i <= whole; ++i) expected.insert(expected.end(), big.begin(), big.end());
  EXPECT_EQ(server.readAll(expected.size()), expected);
  ASSERT_TRUE(sent.waitFor(1));
  EXPECT_FALSE(sent.at(0).error) << sent.at(0).error.message();
  EXPECT_NE(sent.at(0).thread, std::this_thread::get_id());
  ASSERT_TRUE(pending.waitFor(1));
  EXPECT_FALSE(pending.at(0).error) << pending.at(0).error.message();
  EXPECT_EQ(pending.at(0).count, 1u);
  EXPECT_EQ(dropped.size(), 0u);
}

// A close on another thread while a packet arrives byte by byte (every byte a read step of its
// own): the receive ends once, with an error or the packet, and the close never meets a step
// half started (run under the thread sanitizer).
TEST_F(PacketConnectionOneThreadTest, CloseWhileAPacketArrivesInSteps) {
  const Bytes packet = makeDataPacket(1, 2, 64, 3);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    TearDown();
    SetUp();
    OneConnectionServer server;
    connectTo(server);
    Completions done;
    Bytes buffer(1000);
    connection_->asyncRecvPacket(buffer.data(), buffer.size(), done.countHandler());
    std::thread writer([&server, &packet] {
      for (std::uint8_t byte : packet) {
        if (!server.write({byte})) break;
      }
    });
    for (std::size_t i = 0; i < static_cast<std::size_t>(round); ++i) std::this_thread::yield();
    connection_->close();
    writer.join();
    ASSERT_TRUE(done.waitFor(1));
    if (done.at(0).error) {
      EXPECT_EQ(done.at(0).count, 0u);
    } else {
      EXPECT_EQ(done.at(0).count, packet.size());
    }
    io_->stop();
    EXPECT_EQ(done.size(), 1u);
    io_->start(1);
  }
}

TEST_F(PacketConnectionTest, CloseWithoutConnect) {
  connection_->close();
  connection_->close();
  EXPECT_EQ(connection_->trafficCounters().numWrite, 0u);
}

}  // namespace
}  // namespace tarvo
