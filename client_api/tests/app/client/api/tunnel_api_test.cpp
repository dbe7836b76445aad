// TCP tunnels through the C interface, called in this process (the static library). The
// device's end is the stream peer of an in-memory framing pair playing the device's tunnel side
// (sessions reach it through their connection factory) or the world's device on loopback; the
// service behind the device is a TCP service on loopback.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api_fixture.h"
#include "app/client/api/session_container.h"
#include "app/client/api/tarvo_client_facade.h"
#include "app/client/api/tarvo_client_tunnel.h"
#include "app/client/impl/proxy/connection_pool.h"
#include "app/client/impl/proxy/local_proxy_worker.h"
#include "app/client/impl/proxy/local_proxy_worker_manager.h"
#include "app/client/impl/proxy/simple_proxy.h"
#include "app/client/impl/session/tarvo_session.h"
#include "app/clientpeer/clientpeer.h"
#include "app/common/connection/connection_factory.h"
#include "app/common/connection/framing_connection_adapter.h"
#include "base/error_catalogue.h"
#include "comm/streaming/streamc.h"
#include "framework/automatalist.h"
#include "streaming/stream_peer.h"
#include "support/counting_connection_factory.h"
#include "support/stored_profile.h"
#include "support/wait.h"
#include "support/world_client.h"
#include "tarvo_client_api.h"
#include "tunnel_support.h"
#include "util/stun/stun_client.h"
#include "world/device_world.h"

namespace tarvo::test {
namespace {

using namespace std::chrono_literals;
using testing::CallbackFraming;
using testing::PeerBehaviour;
using testing::StreamFramingPair;

// Device id given to the opens over the framing pair. The session's tunnel manager also files its
// cached connection under this key, which the start-failure test uses to swap that connection.
const char kDevice[] = "012345678901";

// Adapters over the pair's client framing (micro device, or not); counts its connects.
class PairFactory : public ConnectionFactory {
 public:
  // Held weakly so the factory never keeps the framing alive: once the fixture resets `pair_`, a
  // late connect fails with UNSPECIFIED_ERROR instead of reaching a peer that is gone.
  PairFactory(std::weak_ptr<CallbackFraming> framing, bool micro)
      : framing_(std::move(framing)), micro_(micro) {}
  bool createConnection(std::shared_ptr<AbstractConnection>& connection, const std::string&,
                        std::int32_t& error) override {
    // Counted before the framing is checked, so failed attempts count too. A test that expects 0
    // thereby shows that no connect was even tried.
    ++connects;
    std::shared_ptr<Framing> framing = framing_.lock();
    if (!framing) {
      error = UNSPECIFIED_ERROR;
      return false;
    }
    // A fresh adapter each time over the same framing: a reconnect yields a different connection
    // object while the device's end stays the same peer, with its counters and opening lines.
    connection = std::make_shared<FramingConnectionAdapter>(framing, micro_);
    error = OK;
    return true;
  }
  bool abortAll() override { return true; }
  // Atomic because a tunnel connects on a thread of its own while the test thread reads the count.
  std::atomic<int> connects{0};

 private:
  std::weak_ptr<CallbackFraming> framing_;
  bool micro_;
};

// Reads a four-byte value of a tunnel: selector 1 is the status, selector 2 the last error. The
// odd start value makes a call that returns TARVO_OK without writing show up as a mismatch.
std::int32_t info32(TarvoTunnelHandle tunnel, int selector) {
  std::int32_t value = -12345;
  EXPECT_EQ(tarvoTunnelInfo(tunnel, selector, sizeof value, &value), TARVO_OK);
  return value;
}
// Selector 3 is the local port and fits two bytes, unlike the values read by info32. The result
// stays 0 if the call fails or no listener has been bound.
std::uint16_t localPort(TarvoTunnelHandle tunnel) {
  std::uint16_t port = 0;
  EXPECT_EQ(tarvoTunnelInfo(tunnel, 3, sizeof port, &port), TARVO_OK);
  return port;
}

// Fixture for tunnels over the in-memory pair. A test gets a session from pairSession(), opens a
// tunnel on it, and connects a TcpClient to the reported local port; each such client becomes one
// stream at `pair_->peer()`.
class TunnelApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // Written before tarvoStartup so that the startup finds it. The window must match the peer's
    // below, hence the shared windowSlots(). The log setting belongs to the test as well, since
    // several tests count log lines through `lines_`.
    writeConfiguration({"streamDefaultTimeoutMsec=200",
                        "streamDefaultWindowSize=" + std::to_string(windowSlots()),
                        "logSetting=*.info DEFAULT.trace BROWSER.trace APP.trace API.trace"});
    ASSERT_EQ(tarvoStartup(nullptr), TARVO_OK);
    StreamFramingPair::Options options;
    options.behaviour = PeerBehaviour::Tunnel;
    // Segments of 1400 bytes: with 64 slots one window holds 89,600 bytes, so the 100,000 bytes
    // sent by the half-close test cannot pass in a single window.
    options.peerConfig = testing::streamTestConfig(1400, windowSlots());
    pair_ = std::make_unique<StreamFramingPair>(options);
  }
  // The stream window of both ends, in segments.
  virtual std::uint16_t windowSlots() const { return 64; }
  // The pair goes first, which also expires the factory's weak pointer. The thread count is
  // checked after the base has torn down, so a test that leaves a connect thread behind fails
  // here.
  void TearDown() override {
    pair_.reset();
    ApiTest::TearDown();
    EXPECT_EQ(SimpleProxy::connectThreads(), 0);
  }

  // Keeps the session in `session_` beside the container, so that a test can change its login
  // state or reach its tunnel manager behind the C interface. A second call replaces that pointer,
  // while the handle returned earlier still names the earlier session.
  TarvoSessionHandle addSession(std::shared_ptr<ConnectionFactory> factory) {
    session_ = std::make_shared<TunnelSession>(std::move(factory));
    return static_cast<TarvoSessionHandle>(
        clientFacade()->sessionContainer()->addSession(session_));
  }
  // With `micro` false the connection itself succeeds, but the tunnel then ends with
  // UNSUPPORTED_OBJECT_TYPE.
  TarvoSessionHandle pairSession(bool micro = true) {
    factory_ = std::make_shared<PairFactory>(pair_->client(), micro);
    return addSession(factory_);
  }
  // Opens a tunnel on a port the system picks and waits until it listens.
  TarvoTunnelHandle openTunnel(TarvoSessionHandle session, const char* host, int port) {
    TarvoTunnelHandle tunnel = 0;
    EXPECT_EQ(tarvoTunnelOpenTcp(&tunnel, session, 0, kDevice, host, port), TARVO_OK);
    // Status 0 means still connecting. The wait ends on any other value, so a tunnel that failed
    // with -1 is returned too; tests for which the outcome matters read the status again.
    EXPECT_TRUE(waitUntil([&] { return info32(tunnel, 1) != 0; }));
    return tunnel;
  }

  std::unique_ptr<StreamFramingPair> pair_;
  std::shared_ptr<TunnelSession> session_;
  std::shared_ptr<PairFactory> factory_;
};

// Pins the exact bytes a worker sends at the start of its stream. An empty host and a port of 0
// each drop their whole field instead of sending an empty value, and a newline ends the line.
TEST(TunnelOpeningLine, GoldenBytes) {
  struct Case {
    const char* host;
    std::int32_t port;
    std::string line;
  };
  const Case cases[] = {
      {"192.168.1.20", 80, "tunnel version=0 type=tcp host=192.168.1.20 port=80\n"},
      {"", 0, "tunnel version=0 type=tcp\n"},
      {"", 8080, "tunnel version=0 type=tcp port=8080\n"},
      {"example.net", 0, "tunnel version=0 type=tcp host=example.net\n"},
      {"::1", 65535, "tunnel version=0 type=tcp host=::1 port=65535\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LocalProxyWorker::openingLine(c.host, c.port), c.line) << c.host << " " << c.port;
  }
  EXPECT_EQ(LocalProxyWorker::openingLine("192.168.1.20", 80).size(), 52u);
  EXPECT_EQ(LocalProxyWorker::openingLine("", 0).size(), 26u);
}

// Follows one request along the whole path: client socket, worker, stream, device peer, HTTP
// service and back. The end of the response has to travel as well, since an HTTP/1.0 client knows
// the body is complete when the connection ends.
TEST_F(TunnelApiTest, AnHttpGetThroughTheTunnelGetsTheWholeResponse) {
  LoopbackService service(LoopbackService::Kind::Http);
  const TarvoTunnelHandle tunnel = openTunnel(pairSession(), "localhost", service.port());
  EXPECT_EQ(info32(tunnel, 1), 4) << "open over a framing of kind 4";
  EXPECT_EQ(info32(tunnel, 2), 1);
  const std::uint16_t port = localPort(tunnel);
  ASSERT_NE(port, 0) << "port 0 asked: the bound port is reported";

  TcpClient client(port);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("GET / HTTP/1.0\r\nHost: device\r\n\r\n"));
  bool ended = false;
  EXPECT_EQ(client.readToEnd(&ended), LoopbackService::httpResponse());
  EXPECT_TRUE(ended);
  // One client makes one stream and so one opening line; a second entry would mean that the worker
  // opened a stream twice.
  const std::vector<std::string> lines = pair_->peer().openingLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "tunnel version=0 type=tcp host=127.0.0.1 port=" +
                          std::to_string(service.port()) + "\n")
      << "localhost is sent as the loopback address";
  EXPECT_EQ(tarvoTunnelClose(tunnel), TARVO_OK);
}

// The status is worked out from the connection at each query, not stored when the tunnel opens, so
// the test can change the framing under an open tunnel. Kinds 0 and 4 both give 4, while 7, 8 and
// -1 give 2. Without an established connection the answer is 0 whatever the kind: kind 6 gives 6
// when established and 0 when not.
TEST_F(TunnelApiTest, AnOpenTunnelsStatusFollowsTheKindOfItsDeviceConnection) {
  const TarvoTunnelHandle tunnel = openTunnel(pairSession(), "127.0.0.1", 9);
  const struct {
    int kind;
    bool established;
    std::int32_t status;
  } cases[] = {
      {0, true, 4}, {1, true, 5}, {2, true, 3}, {3, true, 5},  {4, true, 4},  {5, true, 3},
      {6, true, 6}, {7, true, 2}, {8, true, 2}, {-1, true, 2}, {6, false, 0}, {4, false, 0},
  };
  const std::shared_ptr<CallbackFraming>& framing = pair_->client();
  for (const auto& c : cases) {
    framing->kind = c.kind;
    framing->ready = c.established;
    EXPECT_EQ(info32(tunnel, 1), c.status)
        << "kind " << c.kind << (c.established ? "" : ", not established");
  }
  // Puts back the established connection of kind 4 that the tunnel was opened over, so the close
  // does not run against the last row's unestablished state.
  framing->kind = 4;
  framing->ready = true;
  EXPECT_EQ(tarvoTunnelClose(tunnel), TARVO_OK);
}

TEST_F(TunnelApiTest, SeveralClientsAtOnceEachGetTheirOwnWorkerAndStream) {
  LoopbackService service(LoopbackService::Kind::Echo);
  const TarvoTunnelHandle tunnel = openTunnel(pairSession(), "127.0.0.1", service.port());
  const std::uint16_t port = localPort(tunnel);
  constexpr int kClients = 4;
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < kClients; ++i) {
    // Each client runs on its own thread so that the transfers overlap. Failures come back as text
    // and are compared on the test thread.
    answers.push_back(std::async(std::launch::async, [port, i] {
      TcpClient client(port);
      std::string data;
      // The client's number is in every repeat, so bytes delivered to the wrong client cannot
      // compare equal. One repeat is 15 characters, which makes 30,000 bytes per client.
      for (int k = 0; k < 2000; ++k) data += "client " + std::to_string(i) + " block ";
      if (!client.send(data)) return std::string("send failed");
      const std::string back = client.read(data.size());
      client.shutdownSend();
      return back == data ? std::string("ok") : "got " + std::to_string(back.size()) + " bytes";
    }));
  }
  // get() waits for each client to finish; the counters below are final only after that.
  for (auto& answer : answers) EXPECT_EQ(answer.get(), "ok");
  EXPECT_EQ(pair_->peer().accepted(), static_cast<std::size_t>(kClients));
  EXPECT_EQ(service.connections(), kClients);
  EXPECT_EQ(factory_->connects.load(), 1) << "the workers share the cached connection";
  EXPECT_EQ(tarvoTunnelClose(tunnel), TARVO_OK);
}

// Either end may finish sending while the other goes on, and the worker has to pass each end of
// data along without cutting the opposite direction. The cases share one session and so one device
// connection, but each opens its own tunnel and service.
TEST_F(TunnelApiTest, HalfClosesAndAGreeting) {
  struct Case {
    const char* name;
    PeerBehaviour behaviour;
    LoopbackService::Kind service;
  };
  const Case cases[] = {
      {"client closes first, still receives the answer", PeerBehaviour::Tunnel,
       LoopbackService::Kind::Echo},
      {"service ends first, client goes on sending", PeerBehaviour::Tunnel,
       LoopbackService::Kind::Goodbye},
      {"device closes first, client goes on sending", PeerBehaviour::TunnelCloseFirst,
       LoopbackService::Kind::Sink},
      {"greeting first", PeerBehaviour::TunnelGreeting, LoopbackService::Kind::Echo},
  };
  const TarvoSessionHandle session = pairSession();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackService service(c.service);
    // Set before the client connects, because the peer applies its behaviour to streams opened
    // from then on.
    pair_->peer().setBehaviour(c.behaviour);
    const TarvoTunnelHandle tunnel = openTunnel(session, "127.0.0.1", service.port());
    TcpClient client(localPort(tunnel));
    ASSERT_TRUE(client.connected());
    const std::string data(100000, 'q');
    bool ended = false;
    switch (c.service) {
      case LoopbackService::Kind::Echo: {
        std::string expected = data;
        if (c.behaviour == PeerBehaviour::TunnelGreeting) {
          expected = testing::kPeerGreeting + data;
          // The greeting comes before the client has sent anything.
          EXPECT_EQ(client.read(std::strlen(testing::kPeerGreeting)), testing::kPeerGreeting);
          expected = data;
        }
        // The client ends its sending before it reads anything. The worker must pass that end to
        // the device and still bring back all 100,000 bytes, followed by the service's own end.
        ASSERT_TRUE(client.send(data));
        client.shutdownSend();
        EXPECT_EQ(client.readToEnd(&ended), expected);
        EXPECT_TRUE(ended);
        break;
      }
      // The reverse order: the client first reads to the end, with "goodbye" from the service or
      // nothing from the sink, and sends afterwards. A worker that took the first end for the end
      // of the connection would lose this data.
      case LoopbackService::Kind::Goodbye:
      case LoopbackService::Kind::Sink: {
        const std::string first = c.service == LoopbackService::Kind::Goodbye ? "goodbye\n" : "";
        EXPECT_EQ(client.readToEnd(&ended), first);
        EXPECT_TRUE(ended) << "the client reads the end of the data";
        ASSERT_TRUE(client.send(data));
        client.shutdownSend();
        // The bytes still have to cross the stream and the device after shutdownSend() returns, so
        // the service's record is awaited, not read at once.
        EXPECT_TRUE(waitUntil([&] { return service.received().size() == 1; }));
        const std::vector<std::string> got = service.received();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].size(), data.size());
        // Compared inside EXPECT_TRUE so that a failure does not print two strings of 100,000
        // characters.
        EXPECT_TRUE(got[0] == data);
        break;
      }
      default:
        break;
    }
    EXPECT_EQ(tarvoTunnelClose(tunnel), TARVO_OK);
  }
}

// A stream window wider than what the client's TCP connection takes in unread.
class TunnelWideWindowTest : public TunnelApiTest {
 protected:
  // 4096 segments of 1400 bytes are 5,734,400 bytes, so the peer can hand over the 5,000,000-byte
  // answer and its end without waiting for the client to read. The default window of 64 segments
  // would hold it back.
  std::uint16_t windowSlots() const override { return 4096; }
};

// The device sends its whole answer and its end at once; the client ends its sending and reads
// nothing until the stream is closed both ways. The relay to the client stops when the
// client's connection is full, with megabytes of the answer still in the stream: the worker
// must go on relaying them after the close instead of ending the client's connection.
TEST_F(TunnelWideWindowTest, AClientThatEndsItsSendingGetsTheWholeAnswerLeftInTheStream) {
  const std::string answer(5 * 1000 * 1000, 'a');  // within the window: 4096 * 1400 bytes
  // The source is shared by the whole process and captures `answer` by reference, so it must be
  // cleared before `answer` is destroyed.
  testing::setPeerStreamSource([&] {
    testing::PeerSourcePlan plan;
    plan.bytes.assign(answer.begin(), answer.end());
    plan.closeAfter = true;
    return plan;
  });
  // Clears the source on every way out, including a failed ASSERT. It is declared after `answer`
  // and therefore destroyed before it.
  struct ClearSource {
    ~ClearSource() { testing::setPeerStreamSource(nullptr); }
  } clear;
  pair_->peer().setBehaviour(PeerBehaviour::Source);
  const TarvoSessionHandle session = pairSession();
  const TarvoTunnelHandle tunnel = openTunnel(session, "127.0.0.1", 9);
  TcpClient client(localPort(tunnel));
  ASSERT_TRUE(client.connected());
  client.shutdownSend();
  // Reading must not begin earlier: it would drain the client's connection, the relay would never
  // stall, and the test could pass without reaching the state it is about.
  ASSERT_TRUE(waitUntil([&] { return pair_->peer().closedCount() == 1; }));
  bool ended = false;
  const std::string got = client.readToEnd(&ended);
  EXPECT_EQ(got.size(), answer.size());
  EXPECT_TRUE(got == answer);
  EXPECT_TRUE(ended);
  EXPECT_EQ(tarvoTunnelClose(tunnel), TARVO_OK);
}

// Refusals are handled per stream. One client stays connected throughout, and its data before and
// after the refusals shows that neither the listener nor the shared device connection was
// affected.
TEST_F(TunnelApiTest, ARefusingDeviceEndsThatClientOnly) {
  LoopbackService service(LoopbackService::Kind::Echo);
  const TarvoSessionHandle session = pairSession();
  const TarvoTunnelHandle tunnel = openTunnel(session, "127.0.0.1", service.port());
  const std::uint16_t port = localPort(tunnel);
  TcpClient staying(port);
  ASSERT_TRUE(staying.send("before "));
  // Getting the echo proves that this client's stream was accepted under the old behaviour, before
  // the peer is switched to refusing.
  EXPECT_EQ(staying.read(7), "before ");

  pair_->peer().setBehaviour(PeerBehaviour::TunnelRefuse);
  {
    TcpClient refused(port);
    // The result is ignored on purpose: the refusal may end the connection before or after these
    // bytes are written. What counts is that nothing comes back.
    refused.send("lost");
    bool ended = false;
    EXPECT_EQ(refused.readToEnd(&ended), "");
  }
  // A tunnel whose host the device does not serve is refused the same way.
  pair_->peer().setBehaviour(PeerBehaviour::Tunnel);
  const TarvoTunnelHandle elsewhere = openTunnel(session, "192.0.2.1", service.port());
  {
    TcpClient refused(localPort(elsewhere));
    refused.send("lost");
    EXPECT_EQ(refused.readToEnd(), "");
  }
  // One refusal comes from the peer's behaviour, the other from a host that it does not serve.
  EXPECT_EQ(pair_->peer().refusedTunnels(), 2);
  EXPECT_EQ(tarvoTunnelClose(elsewhere), TARVO_OK);

  ASSERT_TRUE(staying.send("after"));
  EXPECT_EQ(staying.read(5), "after") << "the listener and the other clients go on";
  TcpClient next(port);
  ASSERT_TRUE(next.send("next"));
  EXPECT_EQ(next.read(4), "next");
  EXPECT_EQ(tarvoTunnelClose(tunnel), TARVO_OK);
}

// Arguments are checked in the call itself, so a refusal leaves the handle at 0 and nothing to
// close. An accepted open returns TARVO_OK even if the tunnel is still connecting.
TEST_F(TunnelApiTest, RefusedArgumentsMakeNoTunnelAndSendNoLine) {
  const TarvoSessionHandle session = pairSession();
  struct Case {
    const char* name;
    const char* host;
    int localPort;
    int remotePort;
    const char* device;
    int status;
  };
  // Declared before the table because its rows keep the c_str() pointers. 253 bytes is the longest
  // accepted host and 254 the shortest one refused for its length.
  const std::string longHost(254, 'a');
  const std::string longestHost(253, 'a');
  // The opening line is made of key=value fields parted by blanks and ended by a newline, without
  // any quoting. A host with one of those characters would change its meaning: "a\nport=1" would
  // end the line early and start another. Colons carry no meaning there, so an IPv6 literal
  // passes.
  const Case cases[] = {
      {"blank", "a b", 0, 80, kDevice, TARVO_ILLEGAL_PARAMETER},
      {"equals sign", "a=b", 0, 80, kDevice, TARVO_ILLEGAL_PARAMETER},
      {"carriage return", "a\rb", 0, 80, kDevice, TARVO_ILLEGAL_PARAMETER},
      {"line feed", "a\nport=1", 0, 80, kDevice, TARVO_ILLEGAL_PARAMETER},
      {"254 bytes", longHost.c_str(), 0, 80, kDevice, TARVO_ILLEGAL_PARAMETER},
      {"null device", "127.0.0.1", 0, 80, nullptr, TARVO_ILLEGAL_PARAMETER},
      {"local port -1", "127.0.0.1", -1, 80, kDevice, TARVO_ILLEGAL_PARAMETER},
      {"local port 65536", "127.0.0.1", 65536, 80, kDevice, TARVO_ILLEGAL_PARAMETER},
      {"remote port -1", "127.0.0.1", 0, -1, kDevice, TARVO_ILLEGAL_PARAMETER},
      {"remote port 65536", "127.0.0.1", 0, 65536, kDevice, TARVO_ILLEGAL_PARAMETER},
      {"empty with a port", "", 0, 80, kDevice, TARVO_OK},
      {"no host", nullptr, 0, 80, kDevice, TARVO_OK},
      {"IPv6 literal", "fe80::1", 0, 80, kDevice, TARVO_OK},
      {"a name", "printer-2.lan", 0, 80, kDevice, TARVO_OK},
      {"253 bytes", longestHost.c_str(), 0, 80, kDevice, TARVO_OK},
  };
  for (const Case& c : cases) {
    TarvoTunnelHandle tunnel = 0;
    EXPECT_EQ(tarvoTunnelOpenTcp(&tunnel, session, c.localPort, c.device, c.host, c.remotePort),
              c.status)
        << c.name;
    if (c.status == TARVO_OK) {
      EXPECT_EQ(tarvoTunnelClose(tunnel), TARVO_OK) << c.name;
    } else {
      EXPECT_EQ(tunnel, 0) << c.name;
    }
  }
  EXPECT_TRUE(pair_->peer().openingLines().empty()) << "no client connected, no line sent";
  EXPECT_EQ(tarvoTunnelOpenTcp(nullptr, session, 0, kDevice, "h", 1), TARVO_ILLEGAL_PARAMETER);
  TarvoTunnelHandle tunnel = 0;
  // Both the session and the host are bad here, so the returned status shows which check comes
  // first.
  EXPECT_EQ(tarvoTunnelOpenTcp(&tunnel, session + 1000, 0, kDevice, "a b", 80),
            TARVO_INVALID_SESSION)
      << "the session is looked up first";
}

TEST_F(TunnelApiTest, InformationAndCloseStatusTable) {
  const TarvoSessionHandle session = pairSession();
  const TarvoTunnelHandle tunnel = openTunnel(session, "127.0.0.1", 9);
  TarvoTunnelHandle second = 0;
  ASSERT_EQ(tarvoTunnelOpenTcp(&second, session, 0, kDevice, "127.0.0.1", 9), TARVO_OK);
  // Added as unsigned, since a signed addition would be undefined if the first handle were the
  // largest 32-bit value; the next handle then wraps around.
  EXPECT_EQ(static_cast<std::int32_t>(static_cast<std::uint32_t>(tunnel) + 1u),
            static_cast<std::int32_t>(second))
      << "handles one apart";
  const std::uint16_t port = localPort(tunnel);
  // A value that none of the small numbers would leave behind, so untouched bytes can be told from
  // written zeros.
  const unsigned char fill = 0xAB;
  struct Case {
    const char* name;
    TarvoTunnelHandle handle;
    int selector;
    int size;
    bool buffer;
    int status;
    // Left empty for the null buffer, where the check falls back to four untouched fill bytes.
    std::vector<unsigned char> written;  // the first `size` bytes afterwards
  };
  // The bytes as they lie in memory on a little-endian machine: 1 becomes 1, 0, 0, 0.
  const auto le32 = [](std::uint32_t v) {
    return std::vector<unsigned char>{
        static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
        static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  };
  // Port 8080 is 0x1F90, so `lo` is 0x90 and `hi` is 0x1F.
  const unsigned char lo = static_cast<unsigned char>(port & 0xFF);
  const unsigned char hi = static_cast<unsigned char>(port >> 8);
  // The rules in these rows: a buffer longer than the value is filled up with zeros; one that is
  // too short is refused and left alone; a null buffer or a length of 0 succeeds without writing;
  // and an unknown handle is reported before a bad selector. `second + 1` is unknown because
  // `second` was the last handle given out.
  const Case cases[] = {
      {"selector 0", tunnel, 0, 4, true, TARVO_OK, le32(1)},
      {"selector 0, 8 bytes", tunnel, 0, 8, true, TARVO_OK, {1, 0, 0, 0, 0, 0, 0, 0}},
      {"selector 2", tunnel, 2, 4, true, TARVO_OK, le32(1)},
      {"selector 3, 2 bytes", tunnel, 3, 2, true, TARVO_OK, {lo, hi}},
      {"selector 3, 4 bytes", tunnel, 3, 4, true, TARVO_OK, {lo, hi, 0, 0}},
      {"selector 3, 1 byte", tunnel, 3, 1, true, TARVO_ILLEGAL_PARAMETER, {fill}},
      {"selector 1, 3 bytes", tunnel, 1, 3, true, TARVO_ILLEGAL_PARAMETER, {fill, fill, fill}},
      {"null buffer", tunnel, 1, 4, false, TARVO_OK, {}},
      {"length 0", tunnel, 0, 0, true, TARVO_OK, {fill, fill, fill, fill}},
      {"selector -1", tunnel, -1, 4, true, TARVO_ILLEGAL_PARAMETER, {fill, fill, fill, fill}},
      {"selector 4", tunnel, 4, 4, true, TARVO_ILLEGAL_PARAMETER, {fill, fill, fill, fill}},
      {"unknown handle, selector 4",
       second + 1,
       4,
       4,
       true,
       TARVO_INVALID_TUNNEL,
       {fill, fill, fill, fill}},
      {"unknown handle, selector 0",
       second + 1,
       0,
       4,
       true,
       TARVO_INVALID_TUNNEL,
       {fill, fill, fill, fill}},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> buffer(16, fill);
    EXPECT_EQ(tarvoTunnelInfo(c.handle, c.selector, c.size, c.buffer ? buffer.data() : nullptr),
              c.status)
        << c.name;
    // At most 8 bytes are compared out of 16, so the byte after them, read below, is always inside
    // the buffer.
    const std::size_t shown = c.written.empty() ? 4 : c.written.size();
    std::vector<unsigned char> expected =
        c.written.empty() ? std::vector<unsigned char>(4, fill) : c.written;
    EXPECT_EQ(std::vector<unsigned char>(buffer.begin(), buffer.begin() + shown), expected)
        << c.name;
    EXPECT_EQ(buffer[shown], fill) << c.name << ": nothing beyond the length";
  }
  EXPECT_EQ(tarvoTunnelClose(second), TARVO_OK);
  // Drops earlier log lines so that the count below covers the repeated close alone.
  lines_->clear();
  EXPECT_EQ(tarvoTunnelClose(second), TARVO_INVALID_TUNNEL);
  EXPECT_EQ(lines_->exactly("Invalid tunnel handle " + std::to_string(second)), 1)
      << lines_->text();
  EXPECT_EQ(tarvoTunnelClose(tunnel), TARVO_OK);
}

TEST_F(TunnelApiTest, StartFailuresAndTheStatusOfTheDeviceConnection) {
  // Not logged in: 18, no tunnel.
  const TarvoSessionHandle session = pairSession();
  session_->active = false;
  TarvoTunnelHandle tunnel = 0;
  EXPECT_EQ(tarvoTunnelOpenTcp(&tunnel, session, 0, kDevice, "127.0.0.1", 9), TARVO_FAILED);
  EXPECT_EQ(tunnel, 0);
  // The login state is checked before the factory is asked for a connection.
  EXPECT_EQ(factory_->connects.load(), 0);
  session_->active = true;

  // The first tunnel connects on its own thread; a second one finds the cached connection and
  // is open when the call returns, without a connect thread.
  LoopbackService service(LoopbackService::Kind::Echo);
  const TarvoTunnelHandle first = openTunnel(session, "127.0.0.1", service.port());
  EXPECT_EQ(info32(first, 1), 4);
  // The status can change shortly before the connect thread has finished. Without this wait, the
  // first tunnel's thread could be counted as one started by the second.
  ASSERT_TRUE(waitUntil([] { return SimpleProxy::connectThreads() == 0; }));
  TarvoTunnelHandle second = 0;
  ASSERT_EQ(tarvoTunnelOpenTcp(&second, session, 0, kDevice, "127.0.0.1", service.port()),
            TARVO_OK);
  EXPECT_EQ(SimpleProxy::connectThreads(), 0);
  EXPECT_EQ(info32(second, 1), 4);
  EXPECT_EQ(info32(second, 2), 1) << "last error after a successful start";

  // A busy local port: failed with PORT_ALREADY_IN_USE.
  TarvoTunnelHandle busy = 0;
  // The port belongs to the first tunnel's listener. The open still returns TARVO_OK: a failure to
  // listen is reported through the tunnel's status and last error, and the failed tunnel keeps a
  // handle that has to be closed.
  ASSERT_EQ(tarvoTunnelOpenTcp(&busy, session, localPort(first), kDevice, "127.0.0.1", 9),
            TARVO_OK);
  EXPECT_EQ(info32(busy, 1), -1);
  EXPECT_EQ(info32(busy, 2), PORT_ALREADY_IN_USE);
  EXPECT_EQ(tarvoTunnelClose(busy), TARVO_OK);

  // The cached connection closes: status 1; the next client makes a new one. (A connection
  // over a framing of its own stands in for it: closing an adapter closes its framing, and
  // the pair's framing must stay for the next connection; so must the adapter it replaces.)
  const std::shared_ptr<AbstractConnection> replaced =
      session_->getUTarvoTunnelManager()->get(kDevice);
  ASSERT_TRUE(replaced);
  auto gone = std::make_shared<FramingConnectionAdapter>(
      std::make_shared<CallbackFraming>("gone", nullptr), true);
  // Closed before it is put in the cache, so the tunnel finds a connection that has already ended.
  gone->close();
  session_->getUTarvoTunnelManager()->add(kDevice, gone);
  // The first tunnel's status changes although nothing was done to the tunnel itself: it looks at
  // the connection cached for its device. Asking does not reconnect, as the unchanged count below
  // shows.
  EXPECT_EQ(info32(first, 1), 1);
  EXPECT_EQ(factory_->connects.load(), 1);
  {
    // It is the new client's worker that replaces the closed connection; the listener has stayed
    // open all along.
    TcpClient client(localPort(first));
    ASSERT_TRUE(client.send("again"));
    EXPECT_EQ(client.read(5), "again");
  }
  EXPECT_EQ(factory_->connects.load(), 2);
  EXPECT_EQ(info32(first, 1), 4);
  EXPECT_EQ(tarvoTunnelClose(first), TARVO_OK);
  EXPECT_EQ(tarvoTunnelClose(second), TARVO_OK);
}

// The factory reports success here, yet the tunnel must fail and carry its own error. The open
// call itself succeeds, and openTunnel() returns once the status has become -1.
TEST_F(TunnelApiTest, ADeviceThatIsNotAMicroDeviceFailsTheTunnel) {
  const TarvoSessionHandle session = pairSession(false);
  const TarvoTunnelHandle tunnel = openTunnel(session, "127.0.0.1", 9);
  EXPECT_EQ(info32(tunnel, 1), -1);
  EXPECT_EQ(info32(tunnel, 2), UNSUPPORTED_OBJECT_TYPE) << "never the factory's success code";
  EXPECT_EQ(tarvoTunnelClose(tunnel), TARVO_OK);
}

// A stop must win over a connect that completes later. The first half drives SimpleProxy directly
// to see its port and last error; the second repeats the race through the C interface.
TEST_F(TunnelApiTest, ATunnelClosedWhileItConnectsNeverGetsAListener) {
  auto factory = std::make_shared<CountingConnectionFactory>();
  factory->hold(kDevice);
  auto session = std::make_shared<TunnelSession>(factory);
  auto proxy = std::make_shared<SimpleProxy>(session, 0, kDevice, "127.0.0.1", 9);
  ASSERT_TRUE(proxy->start());
  EXPECT_EQ(proxy->getConnectionType(), 0);
  // Makes sure the connect thread is inside the held factory, so that the stop arrives in the
  // middle of the connect and not before it.
  ASSERT_TRUE(waitUntil([&] { return factory->connects(kDevice) == 1; }));
  EXPECT_EQ(SimpleProxy::connectThreads(), 1);
  EXPECT_TRUE(proxy->stop());
  // Released after the stop: the connect now completes, and the thread has to notice the stop
  // before it makes a listener.
  factory->release(kDevice);
  ASSERT_TRUE(SimpleProxy::waitForConnectThreads(30s));
  EXPECT_EQ(proxy->getConnectionType(), -1);
  EXPECT_EQ(proxy->getLocalPort(), 0) << "no listener was made";
  EXPECT_EQ(proxy->getLastError(), 1);

  // Through the C interface: the close returns 0 at once.
  factory->hold(kDevice);
  const TarvoSessionHandle handle =
      static_cast<TarvoSessionHandle>(clientFacade()->sessionContainer()->addSession(session));
  TarvoTunnelHandle tunnel = 0;
  ASSERT_EQ(tarvoTunnelOpenTcp(&tunnel, handle, 0, kDevice, "127.0.0.1", 9), TARVO_OK);
  EXPECT_EQ(info32(tunnel, 1), 0);
  // The connect is still held at this point, so a close that waited for the connect thread would
  // hang here.
  EXPECT_EQ(tarvoTunnelClose(tunnel), TARVO_OK);
  // Needed before the test ends: the held thread would otherwise still be counted in TearDown.
  factory->release(kDevice);
  EXPECT_TRUE(SimpleProxy::waitForConnectThreads(30s));
}

TEST_F(TunnelApiTest, ClosingATunnelStopsEveryWorkerFirst) {
  LoopbackService service(LoopbackService::Kind::Sink);
  const TarvoTunnelHandle tunnel = openTunnel(pairSession(), "127.0.0.1", service.port());
  const std::uint16_t port = localPort(tunnel);
  std::vector<std::unique_ptr<TcpClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<TcpClient>(port));
    ASSERT_TRUE(clients.back()->send("data"));
  }
  // All three workers must have reached the service first, so that the close meets running workers
  // and the log counts below are exact.
  ASSERT_TRUE(waitUntil([&] { return service.connections() == 3; }));
  lines_->clear();
  ASSERT_EQ(tarvoTunnelClose(tunnel), TARVO_OK);
  // Before the close returned: the clients' connections were shut down both ways and the
  // streams reset.
  for (auto& client : clients) {
    bool ended = false;
    // The sink sends nothing, so this returns through the shutdown made by the close. `ended`
    // tells an orderly end from other outcomes.
    client->readToEnd(&ended);
    EXPECT_TRUE(ended);
  }
  EXPECT_EQ(lines_->containing("Manager stopped, workers_.size() 0 stopQueue_.size() 0"), 1)
      << lines_->text();
  EXPECT_EQ(lines_->containing("LocalProxyWorker::stopFromManager"), 3);
  // Awaited, because the service notices the stream resets on its own thread, after the close has
  // returned.
  EXPECT_TRUE(waitUntil([&] { return service.received().size() == 3; }))
      << "the device side ended each connection";
  TcpClient late(port);
  EXPECT_FALSE(late.connected()) << "the listener is closed";
}

TEST_F(TunnelApiTest, TheWorkerManagerRefusesLateWorkersAndQueuesAWorkerOnce) {
  {
    auto manager = std::make_shared<LocalProxyWorkerManager>();
    // Stopped before any worker is handed over: startWorker() must then log and drop the worker
    // instead of starting a thread that nobody would join.
    manager->stopManager();
    lines_->clear();
    auto worker = LocalProxyWorker::create(manager, nullptr, nullptr, kDevice, "", 0);
    manager->startWorker(worker);
    EXPECT_EQ(lines_->exactly("Stop requested before worker is spawned"), 1) << lines_->text();
    EXPECT_EQ(manager->workerCount(), 0u);
  }
  {
    // A worker without a session ends at once on its setup thread and asks to be stopped;
    // asking twice more changes nothing.
    auto manager = std::make_shared<LocalProxyWorkerManager>();
    lines_->clear();
    auto worker = LocalProxyWorker::create(manager, nullptr, nullptr, kDevice, "", 0);
    manager->startWorker(worker);
    // Waits until the worker's own request has been carried out, so the two calls below act on a
    // worker that is already stopped.
    ASSERT_TRUE(waitUntil([&] {
      return lines_->containing("LocalProxyWorker::stopFromManager") == 1;
    })) << lines_->text();
    worker->stop();
    worker->stop();
    // One queue entry for three requests. A second entry would let the manager stop the same
    // worker again.
    EXPECT_EQ(lines_->containing(" for stop"), 1);
    manager->stopManager();
    EXPECT_EQ(lines_->containing("LocalProxyWorker::stopFromManager"), 1);
    EXPECT_EQ(lines_->containing("Manager stopped, workers_.size() 0 stopQueue_.size() 0"), 1);
    // The setup thread was joined: the worker is ours alone.
    EXPECT_EQ(worker.use_count(), 1);
  }
}

// Shuts down with one tunnel relaying and another still connecting, then compares the process's
// thread count with the one taken while the library was down.
TEST_F(TunnelApiTest, AfterShutdownNoTunnelIsKnownAndNoTunnelThreadRuns) {
  // The fixture has already started the library and built a pair; both are undone so that `before`
  // is a count without them.
  pair_.reset();
  ASSERT_EQ(tarvoShutdown(), TARVO_OK);
  const int before = processThreadCount();
  ASSERT_EQ(tarvoStartup(nullptr), TARVO_OK);
  StreamFramingPair::Options options;
  options.behaviour = PeerBehaviour::Tunnel;
  options.peerConfig = testing::streamTestConfig();
  pair_ = std::make_unique<StreamFramingPair>(options);
  LoopbackService service(LoopbackService::Kind::Sink);
  // The service is still in scope when the threads are counted, so its one thread is added to the
  // expected number.
  const int serviceThreads = 1;
  const TarvoSessionHandle session = pairSession();
  const TarvoTunnelHandle tunnel = openTunnel(session, "127.0.0.1", service.port());
  // A second tunnel stays connecting on a held device.
  auto held = std::make_shared<CountingConnectionFactory>();
  held->hold("held");
  auto heldSession = std::make_shared<TunnelSession>(held);
  TarvoTunnelHandle connecting = 0;
  ASSERT_EQ(tarvoTunnelOpenTcp(&connecting,
                               static_cast<TarvoSessionHandle>(
                                   clientFacade()->sessionContainer()->addSession(heldSession)),
                               0, "held", "127.0.0.1", 9),
            TARVO_OK);
  TcpClient client(localPort(tunnel));
  ASSERT_TRUE(client.send("x"));
  // The worker must be relaying when the shutdown begins, or stopping it would not be put to the
  // test.
  ASSERT_TRUE(waitUntil([&] { return service.connections() == 1; }));
  // The session's close aborts pending connects (here: the held factory's abortAll).
  std::thread aborter([&] {
    // The condition is never true, so this is a plain delay of 200 ms. It lets the shutdown begin
    // while the connect is still held, before the abort frees it.
    waitUntil([] { return false; }, 200ms);
    held->abortAll();
  });
  pair_.reset();
  ASSERT_EQ(tarvoShutdown(), TARVO_OK);
  aborter.join();
  EXPECT_EQ(SimpleProxy::connectThreads(), 0);
  // Awaited because a finished thread can stay in the process's count for a moment.
  EXPECT_TRUE(waitUntil([&] { return processThreadCount() == before + serviceThreads; }))
      << processThreadCount() << " threads, " << before << " before";
  // Started again so that the old handles are looked up in a running library: they must be unknown
  // there too, the connecting tunnel's included.
  ASSERT_EQ(tarvoStartup(nullptr), TARVO_OK);
  EXPECT_EQ(tarvoTunnelClose(tunnel), TARVO_INVALID_TUNNEL);
  EXPECT_EQ(tarvoTunnelClose(connecting), TARVO_INVALID_TUNNEL);
}

// ---- end to end: a logged-in session and the world's device

const std::string kPassword = "world password";

// Fixture for a real login against a simulated world. A test calls start() itself, as the world's
// options differ from case to case.
class TunnelWorldTest : public ApiTest {
 protected:
  void TearDown() override {
    // The world is stopped while the client's side still exists. The pointer is null if start()
    // never ran or a case has already torn down.
    if (world_) world_->stop();
    world_.reset();
    ApiTest::TearDown();
  }
  // The order matters: the client configuration is derived from the running world, the library
  // starts with that configuration, the STUN setting follows the startup, and the login needs all
  // of it.
  void start(testing::DeviceWorldOptions options) {
    world_ = std::make_unique<testing::DeviceWorld>(std::move(options));
    std::string error;
    ASSERT_TRUE(world_->start(&error)) << error;
    writeConfiguration(worldClientConfiguration(*world_));
    ASSERT_EQ(tarvoStartup(nullptr), TARVO_OK);
    useWorldStun(*world_);
    std::shared_ptr<TarvoSession> session =
        loginWithWorldProfile(home_.dataDir(), *world_, kPassword);
    ASSERT_TRUE(session);
    // The session is moved into the container, so the fixture keeps the handle alone.
    session_ = static_cast<TarvoSessionHandle>(
        clientFacade()->sessionContainer()->addSession(std::move(session)));
    world_->setStreamBehaviour(PeerBehaviour::Tunnel);
  }
  std::unique_ptr<testing::DeviceWorld> world_;
  TarvoSessionHandle session_ = 0;
};

TEST_F(TunnelWorldTest, AnHttpGetOverEachPath) {
  struct Case {
    const char* name;
    int udpLoss;
  };
  // With 100 percent UDP loss at the device no UDP path can carry the tunnel, which leaves the TCP
  // relay.
  const Case cases[] = {{"direct", 0}, {"tcp relay", 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::DeviceWorldOptions options;
    options.capabilityBits = {{testing::PeerBit::ud, true},
                              {testing::PeerBit::udp, true},
                              {testing::PeerBit::tag, true},
                              {testing::PeerBit::clu, true}};
    start(options);
    // Applied after the login and before the tunnel opens, so the loss affects the tunnel's
    // connect and not the login.
    if (c.udpLoss != 0) {
      ASSERT_TRUE(world_->setDeviceUdpLoss(c.udpLoss));
    }
    LoopbackService service(LoopbackService::Kind::Http);
    TarvoTunnelHandle tunnel = 0;
    ASSERT_EQ(tarvoTunnelOpenTcp(&tunnel, session_, 0, world_->spId().c_str(), "localhost",
                                 service.port()),
              TARVO_OK);
    // Finding a path to the device can take far longer than over the in-memory pair, hence the
    // longer limit.
    ASSERT_TRUE(waitUntil([&] { return info32(tunnel, 1) != 0; }, 60s));
    // Of the lower values, -1 is a failed tunnel, 0 one still connecting and 1 a closed device
    // connection. The exact kind depends on the path and is left open.
    EXPECT_GE(info32(tunnel, 1), 2) << "open over an established connection";
    TcpClient client(localPort(tunnel));
    ASSERT_TRUE(client.send("GET /index.html HTTP/1.0\r\n\r\n"));
    bool ended = false;
    EXPECT_EQ(client.readToEnd(&ended), LoopbackService::httpResponse());
    EXPECT_TRUE(ended);
    EXPECT_EQ(tarvoTunnelClose(tunnel), TARVO_OK);
    // Called by hand to give the next case a fresh library and world. After the last case, SetUp()
    // leaves the fixture in the state that the framework's own TearDown() expects.
    TearDown();
    SetUp();
  }
}

}  // namespace
}  // namespace tarvo::test
