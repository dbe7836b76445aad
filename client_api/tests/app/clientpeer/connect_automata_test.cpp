/*
 * Tests the client peer's connect attempt end to end over loopback: name lookup, CP_REQ_SP, STUN
 * wait, CP_CONN_SP, and the single result posted to the parent. The fixture replaces the
 * automaton's outside world through ClientPeerConnectContext, with a fake base station, silent
 * STUN servers, a hand-moved clock and a timer hook that records and shortens delays. A test
 * starts the base station first, because the configuration needs its port, then the application,
 * then the automaton, and finally calls start(). The automaton runs on the application's side
 * while the test body waits, so results, timers and the clock offset are shared under locks or as
 * atomics. Tests that loop over cases call TearDown() themselves to rebuild this chain for each
 * pass.
 */
#include "app/clientpeer/clientpeer_connect_automata.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/clientpeer/clientpeer_connect_automata_messages.h"
#include "app/clientpeer/clientpeer_connect_messages.h"
#include "app/clientpeer/clientpeer_facade_message_factory.h"
#include "app/clientpeer/clientpeer_messages.h"
#include "base_station/fake_base_station.h"
#include "comm/fallback/fb_connection_base.h"
#include "comm/fallback/fb_manager.h"
#include "comm/handshake/cryptohelper.h"
#include "comm/handshake/facadecontextcpsp.h"
#include "comm/packet/packet.h"
#include "comm/websocket/client/websocket_client_manager.h"
#include "crypto/certificate.h"
#include "crypto/certificaterootstore.h"
#include "crypto/cryptocontext.h"
#include "framework/application.h"
#include "framework/automatalist.h"
#include "framework/timerchannel.h"
#include "framework/udpchannel.h"
#include "framework/wschannel.h"
#include "stun/stun_double.h"
#include "support/config_fixture.h"
#include "support/loopback_udp.h"
#include "support/test_pki.h"
#include "support/wait.h"
#include "util/stun/stun_client.h"
#include "util/tarvo_io_service.h"
#include "ws_server/ws_test_server.h"

namespace tarvo::test {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using UdpEndpoint = boost::asio::ip::udp::endpoint;
using testing::FakeBaseStation;
using testing::FakeBaseStationOptions;

constexpr const char* kDevice = "dev1.tarvo.test";

// Stands in for the connect base automaton ('n', connect id, 0): records what the child posts.
class ParentRecorder : public Automata {
 public:
  // The id is built from the same connect id that the automaton under test is given, so the two
  // belong together. makeAutomaton inserts this recorder before the automaton, so a receiver
  // exists before any result is posted.
  ParentRecorder(Application* owner, std::uint32_t connectId)
      : Automata(owner, AutomataId('n', connectId, 0)) {}

  void handleMessage(const std::shared_ptr<Message>& message) override {
    // Message types other than CpRemoteConnectEnded are ignored, so count() is the number of
    // results and nothing else.
    auto ended = std::dynamic_pointer_cast<CpRemoteConnectEnded>(message);
    if (!ended) return;
    std::lock_guard<std::mutex> guard(mutex_);
    results_.push_back(ended);
    changed_.notify_all();
  }
  // Returns the first result and leaves it in the list, so repeated calls give the same object;
  // null means the limit passed. The default limit covers a full unscaled run until giving up: 562
  // + 1125 + 5 x 2250 = 12937 ms.
  std::shared_ptr<CpRemoteConnectEnded> waitForResult(std::chrono::milliseconds limit = 15s) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return !results_.empty(); });
    return results_.empty() ? nullptr : results_.front();
  }
  // Tests check this after a short sleep to show that no second result followed the first.
  std::size_t count() {
    std::lock_guard<std::mutex> guard(mutex_);
    return results_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<CpRemoteConnectEnded>> results_;
};

// The client peer's channels without the rest of the client peer.
class ConnectApplication : public Application {
 public:
  ConnectApplication() : Application("connecttest", 2) {}
  ~ConnectApplication() override = default;

  // Public because the fixture passes both channels to the automaton's context after initialise()
  // has created them.
  std::shared_ptr<UDPChannel> udp;
  std::shared_ptr<WSChannelClient> ws;

 protected:
  // No root automaton is created; the fixture inserts the parent recorder and the automaton itself
  // once the application runs.
  bool initRootAutomata(std::int32_t& /*reason*/) override { return true; }
  bool initChannels(std::int32_t& reason) override {
    udp = std::make_shared<UDPChannel>(automataList(),
                                       std::make_shared<ClientPeerFacadeMessageFactory>());
    addChannel(udp);
    setNetworkChannel(udp);
    // A false return passes on the reason set by the channel; the web-socket channel is then never
    // created and ws stays null.
    if (!udp->initialise(reason)) return false;
    ws = std::make_shared<WSChannelClient>(automataList(),
                                           std::make_shared<ClientPeerFacadeMessageFactory>());
    addChannel(ws);
    return ws->initialise(reason);
  }
};

// Four loopback sockets: two addresses, each with the same two ports.
class EndpointSinks {
 public:
  EndpointSinks() {
    for (int attempt = 0; attempt < 50 && !ok(); ++attempt) open();
  }
  ~EndpointSinks() { closeAll(); }
  bool ok() const { return fds_.size() == 4; }
  std::uint16_t port(int i) const { return ports_[i]; }
  // Datagrams received per socket ("127.0.0.1:p" -> count), waiting until `total` arrived.
  std::map<std::string, int> collect(std::size_t total, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (received_ < total && std::chrono::steady_clock::now() < end) {
      pollfd pfds[4];
      for (int i = 0; i < 4; ++i) pfds[i] = {fds_[i], POLLIN, 0};
      // The 20 ms slice lets the loop look at the deadline again even when nothing arrives.
      if (::poll(pfds, 4, 20) <= 0) continue;
      for (int i = 0; i < 4; ++i) {
        if ((pfds[i].revents & POLLIN) == 0) continue;
        std::uint8_t buffer[4096];
        // One datagram is read per ready socket and round; poll reports the socket again while
        // more are queued.
        const ssize_t n = ::recv(fds_[i], buffer, sizeof(buffer), 0);
        if (n <= 0) continue;
        Packet packet(buffer, static_cast<std::size_t>(n), Endpoint());
        // Only CP_REQ_SP is counted by name, but any non-empty datagram counts towards the total,
        // so an unexpected type shows up as a count that is too low.
        if (packet.type() == PacketType::CP_REQ_SP) ++counts_[names_[i]];
        ++received_;
      }
    }
    return counts_;
  }

 private:
  // Returns -1 on failure with the socket already closed, so the caller owns only descriptors it
  // gets back. Port 0 lets the kernel choose a port, which portOf() then reads.
  int bindTo(const char* address, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    return fd;
  }
  std::uint16_t portOf(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
  }
  void open() {
    // Drops what a failed earlier try left behind, so that descriptors, ports and names always
    // start from empty and keep matching positions.
    closeAll();
    for (int p = 0; p < 2; ++p) {
      const int first = bindTo("127.0.0.1", 0);
      if (first < 0) return;
      const std::uint16_t port = portOf(first);
      const int second = bindTo("127.0.0.2", port);
      fds_.push_back(first);
      if (second < 0) return;
      fds_.push_back(second);
      ports_.push_back(port);
      // Names are added in the order of the descriptors, so names_[i] belongs to fds_[i], while
      // ports_ has one entry for each pair.
      names_.push_back("127.0.0.1:" + std::to_string(port));
      names_.push_back("127.0.0.2:" + std::to_string(port));
    }
  }
  void closeAll() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    ports_.clear();
    names_.clear();
  }

  std::vector<int> fds_;
  std::vector<std::uint16_t> ports_;
  std::vector<std::string> names_;
  std::map<std::string, int> counts_;
  std::size_t received_ = 0;
};

// Relays the web-socket handshake to a base station's UDP port: each message from a client is
// sent from one UDP socket and the answer goes back on the same web-socket connection.
class WebsocketBridge {
 public:
  WebsocketBridge(WsTestServer& server, UdpEndpoint baseStation)
      : server_(server), baseStation_(baseStation), udp_("127.0.0.1") {
    // Started in the constructor body, when the UDP socket, the stop flag and the counter that
    // run() uses are already initialised.
    thread_ = std::thread([this] { run(); });
  }
  ~WebsocketBridge() {
    // The thread sees the flag after its current wait, 20 ms when idle or up to 2 s while it waits
    // for the base station's answer. The join ends its use of server_, which is held by reference
    // and must outlive the bridge.
    stop_ = true;
    thread_.join();
  }
  int relayed() const { return relayed_.load(); }

 private:
  void run() {
    std::size_t seen = 0;
    while (!stop_) {
      // received() returns the whole history, so seen is the index of the next message to relay;
      // waiting for seen + 1 messages means waiting for one new one.
      if (!server_.waitForReceived(seen + 1, 20ms)) continue;
      const auto messages = server_.received();
      for (; seen < messages.size(); ++seen) {
        const auto& message = messages[seen];
        udp_.sendTo(baseStation_,
                    std::vector<std::uint8_t>(message.payload.begin(), message.payload.end()));
        // Messages are relayed strictly one after the other. Without an answer within 2 s the
        // message is skipped and not counted, so relayed() counts answers handed back to a client.
        if (auto answer = udp_.receive(2s)) {
          server_.send(message.connection, std::string(answer->bytes.begin(), answer->bytes.end()));
          ++relayed_;
        }
      }
    }
  }

  WsTestServer& server_;
  UdpEndpoint baseStation_;
  LoopbackUdpPeer udp_;
  std::atomic<bool> stop_{false};
  std::atomic<int> relayed_{0};
  std::thread thread_;
};

// One request to the timer hook, with the delay the automaton asked for before any scaling.
struct Timer {
  std::int32_t delay;
  bool stun;
};

// A constant in place of random jitter makes delays exact: 128/1024 is added, so 500 gives 562.5,
// cut to 562, 1000 gives 1125 and 2000 gives 2250.
std::uint8_t fixedJitter() { return 128; }  // +12.5 %

class ConnectAutomataTest : public ::testing::Test {
 protected:
  // Also called at the top of each pass in the looping tests, so it has to cope with a fixture
  // that is still empty or already torn down; hence the null checks. It leaves timers_,
  // clockOffset_, holdStun_ and the scales alone, so a test that needs them fresh resets them
  // itself.
  void TearDown() override {
    if (automaton_) automaton_->close();
    if (application_) application_->stop(false);
    // Every STUN client must be gone before the IO service it runs on.
    automaton_.reset();
    // The recorded results hold STUN clients too, so dropping the automaton alone would not
    // release them.
    parent_.reset();
    heldStun_.reset();
    application_.reset();
    // The automaton's context has only a raw pointer to the fallback manager, so the manager goes
    // after the automaton and the application.
    fallback_.reset();
    if (wsManager_) wsManager_->stop();
    wsManager_.reset();
    // The bridge thread polls the web-socket server, so it is joined before the server is
    // destroyed.
    bridge_.reset();
    wsServer_.reset();
    TarvoIoService::shutdownSingleton();
  }

  // Reads the configuration (plus `lines`) and starts the application.
  void startApplication(std::vector<std::string> lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    configuration_ = std::make_unique<TestConfiguration>(text);
    ASSERT_TRUE(configuration_->readOk());
    application_ = std::make_unique<ConnectApplication>();
    std::int32_t reason = -1;
    ASSERT_TRUE(application_->initialise(reason)) << reason;
    application_->automataList()->setTeardownWaitMs(0);
    ASSERT_TRUE(application_->run());
    fallback_ = std::make_unique<FallbackManager>("CT", 1);
  }

  // A base station on loopback whose certificate carries `commonName`, under the trusted root
  // or, when `trusted` is false, under a root nobody trusts.
  void startBaseStation(const std::string& commonName, bool trusted = true,
                        std::function<void(FakeBaseStationOptions&)> tune = nullptr) {
    FakeBaseStationOptions options;
    EVP_PKEY* key = cachedRsaKey(7);
    if (trusted) {
      options.certificate = toCertificate(makeCertificate(certFields(commonName, "bs@tarvo.test"),
                                                          key, pki_.root.get(), pki_.rootKey)
                                              .get(),
                                          key);
    } else {
      // The certificate still carries the requested name, but it is signed with key 8 under a root
      // that is never added to roots_. That way only the chain check can fail, not the name check.
      CertFields rootFields = certFields("Untrusted Root");
      rootFields.ca = true;
      X509Ptr otherRoot = makeCertificate(rootFields, cachedRsaKey(8));
      options.certificate = toCertificate(makeCertificate(certFields(commonName, "bs@tarvo.test"),
                                                          key, otherRoot.get(), cachedRsaKey(8))
                                              .get(),
                                          key);
    }
    options.ep = stun_.endpoint();
    // Runs last, so a test can override any option set above, including the STUN endpoint.
    if (tune) tune(options);
    baseStation_ = std::make_unique<FakeBaseStation>(options);
    ASSERT_TRUE(baseStation_->start());
  }

  // The connect automaton for `host`, configured as its parent does, with seams on loopback.
  void makeAutomaton(const std::string& host, std::vector<std::string> addresses) {
    roots_.addRoot(toCertificate(pki_.root.get()));
    // Each automaton gets a new id, so passes of a looping test do not reuse the id of an earlier
    // attempt.
    const std::uint32_t connectId = nextConnectId_++;
    parent_ = std::make_shared<ParentRecorder>(application_.get(), connectId);
    application_->insertAutomata(parent_);
    ClientPeerConnectContext context;
    context.application = application_.get();
    context.udpChannel = application_->udp;
    context.websocketChannel = application_->ws;
    context.websocketClientManager = wsManager_;
    context.fallbackManager = fallback_.get();
    context.rootStore = &roots_;
    // Time stands still unless a test changes clockOffset_, so the measured answer time does not
    // depend on how fast the machine is.
    context.now = [this] { return clockBase_ + std::chrono::milliseconds(clockOffset_.load()); };
    // Records the unscaled delay and then arms a real timer with the shortened one: a STUN wait of
    // 1000 becomes 1000 / 50 = 20 ms. The lock covers only the shared fields and is released
    // before the timer channel is called.
    context.setTimer = [this](std::int32_t delay, std::shared_ptr<Message> message) {
      const bool stun = std::dynamic_pointer_cast<CpStunTimeoutMessage>(message) != nullptr;
      {
        std::lock_guard<std::mutex> guard(timersLock_);
        timers_.push_back(Timer{delay, stun});
        // A held STUN timer is recorded but never armed. The STUN servers do not answer, so the
        // attempt stays in its STUN wait until the test delivers heldStun_ itself.
        if (stun && holdStun_) {
          heldStun_ = message;
          return;
        }
      }
      application_->getTimerChannel()->setTimer(delay / (stun ? stunScale_ : retransmitScale_),
                                                message);
    };
    // Answers within the call, without DNS, and ignores the host. The address list is copied into
    // the lambda because the parameter is gone by the time the automaton resolves.
    context.resolve = [addresses](const std::string& /*host*/, const std::string& service,
                                  ClientPeerConnectContext::ResolveHandler done) {
      EXPECT_EQ(service, "5566");
      std::vector<boost::asio::ip::address> resolved;
      for (const auto& a : addresses) resolved.push_back(make_address(a));
      done({}, resolved);
    };
    const UdpEndpoint stunServer = configuredStun_.endpoint();
    context.createStunClient = [stunServer](std::function<void()> done) {
      stun::StunClientSettings settings;
      settings.stunService = std::to_string(stunServer.port());
      settings.localAddressTarget = "127.0.0.1";
      settings.nat64Host = "127.0.0.1";
      return stun::StunClient::create(TarvoIoService::getIoService(), "127.0.0.1", std::move(done),
                                      settings);
    };
    automaton_ = std::make_shared<ClientPeerConnectAutomata>(
        context, host, connectId, toCertificate(pki_.user.get(), pki_.userKey), 2);
    Retransmission& record = automaton_->handshake()->retransmission();
    // Six resends after the first send make seven datagrams per request, the number the give-up
    // tests expect. The record is set up before the automaton is inserted and started, so no send
    // uses other values.
    record.setMaxCount(6);
    record.setInitialInterval(500);
    record.setJitterSource(&fixedJitter);
    record.reset();
    application_->insertAutomata(automaton_);
  }

  // The application without the web-socket path and an attempt for kDevice at 127.0.0.1:
  // requests go over UDP only.
  void makeUdpOnlyAttempt() {
    // The base station must already be running, as portLine() reads the port it was bound to.
    startApplication({portLine(), "disableWebsocketHandshake=1"});
    makeAutomaton(kDevice, {"127.0.0.1"});
  }
  void start() { automaton_->createValidFacade(); }

  std::vector<Timer> timers() {
    std::lock_guard<std::mutex> guard(timersLock_);
    return timers_;
  }
  // A snapshot of what the base station has seen so far; to wait for a datagram, poll this with
  // waitUntil.
  int received(std::uint8_t type) {
    int n = 0;
    for (const auto& r : baseStation_->received()) n += r.type == type ? 1 : 0;
    return n;
  }
  std::string portLine() {
    return "controllerUDPPorts=" + std::to_string(baseStation_->endpoint().port());
  }

  TestPki pki_;
  CertificateRootStore roots_;
  // STUN servers that record and never answer, so the STUN wait ends each analysis: the
  // configured one and the one the base station names.
  testing::StunDouble configuredStun_;
  testing::StunDouble stun_;
  std::unique_ptr<TestConfiguration> configuration_;
  std::unique_ptr<ConnectApplication> application_;
  std::unique_ptr<FallbackManager> fallback_;
  std::shared_ptr<WebsocketClientManager> wsManager_;
  std::unique_ptr<FakeBaseStation> baseStation_;
  std::unique_ptr<WsTestServer> wsServer_;
  std::unique_ptr<WebsocketBridge> bridge_;
  std::shared_ptr<ParentRecorder> parent_;
  std::shared_ptr<ClientPeerConnectAutomata> automaton_;
  std::uint32_t nextConnectId_ = 4711;
  const std::chrono::steady_clock::time_point clockBase_ = std::chrono::steady_clock::now();
  // Milliseconds added to clockBase_; atomic because the test writes it while the automaton may
  // read the clock on another thread.
  std::atomic<long> clockOffset_{0};
  // Guards timers_ and heldStun_, which the timer hook writes outside the test's thread.
  std::mutex timersLock_;
  std::vector<Timer> timers_;
  // Set before start(), so that the first STUN timer is already caught.
  bool holdStun_ = false;
  std::shared_ptr<Message> heldStun_;
  // Divisors for real timer delays. Raising retransmitScale_ shortens a full run until giving up:
  // at 5 it takes 112 + 225 + 5 x 450 = 2587 ms.
  int stunScale_ = 50;
  int retransmitScale_ = 1;
};

// 0x800A and 0x800E share status 1000000 with codes outside the table such as 0x7FFF and 0, so
// that status alone does not tell which code arrived.
TEST(ConnectAutomataTables, EachNotificationCodeMapsToItsStatus) {
  const std::pair<std::uint32_t, std::int32_t> cases[] = {
      {0x8000, 2000050}, {0x8001, 1000010}, {0x8002, 1000014}, {0x8003, 1000012}, {0x8004, 1000011},
      {0x8005, 1000002}, {0x8006, 1000013}, {0x8007, 1000015}, {0x8008, 1000020}, {0x8009, 1000021},
      {0x800A, 1000000}, {0x800B, 1000024}, {0x800C, 1000027}, {0x800D, 1000028}, {0x800E, 1000000},
      {0x7FFF, 1000000}, {0, 1000000},
  };
  for (const auto& [code, status] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(ClientPeerConnectAutomata::notificationToStatus(code), status);
  }
}

// The wildcard stands for exactly one label: it matches dev1.tarvo.test but neither tarvo.test nor
// a.dev1.tarvo.test. Case is ignored in the wildcard match, yet a full name must match exactly, so
// Dev1 does not name dev1. A bare star or an empty name matches nothing.
TEST(ConnectAutomataTables, CertificateNameAndWildcard) {
  struct Case {
    const char* commonName;
    const char* host;
    bool names;
  };
  const Case cases[] = {
      {"dev1.tarvo.test", "dev1.tarvo.test", true},
      {"dev2.tarvo.test", "dev1.tarvo.test", false},
      {"*.tarvo.test", "dev1.tarvo.test", true},
      {"*.tarvo.test", "DEV1.Tarvo.Test", true},
      {"*.tarvo.test", "tarvo.test", false},
      {"*.tarvo.test", "a.dev1.tarvo.test", false},
      {"*.other.test", "dev1.tarvo.test", false},
      {"*", "dev1.tarvo.test", false},
      {"", "dev1.tarvo.test", false},
      {"Dev1.tarvo.test", "dev1.tarvo.test", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.commonName) + " / " + c.host);
    EXPECT_EQ(ClientPeerConnectAutomata::certificateNamesHost(c.commonName, c.host), c.names);
  }
}

// Only the host is passed in; port and path come from the configuration in force, which
// constructing a TestConfiguration replaces.
TEST(ConnectAutomataTables, WebsocketHandshakeUrlFromTheConfiguration) {
  TestConfiguration defaults;
  EXPECT_EQ(ClientPeerConnectAutomata::websocketHandshakeUrl("h"), "ws://h:80/handshake");
  TestConfiguration changed({"websocketHandshakePort=8080", "websocketHandshakePath=/hs"});
  EXPECT_EQ(ClientPeerConnectAutomata::websocketHandshakeUrl("bs.example"),
            "ws://bs.example:8080/hs");
}

// The whole handshake over UDP: the STUN wait is twice the time to the first answer, at least a
// second; then CP_CONN_SP, and a success with the handshake, the TCP relay and the data crypto.
TEST_F(ConnectAutomataTest, SuccessOverUdpWaitsForStunTwiceTheAnswerTime) {
  const std::pair<long, std::int32_t> cases[] = {{300, 1000}, {800, 1600}, {0, 1000}};
  for (const auto& [answerAfter, wait] : cases) {
    SCOPED_TRACE(answerAfter);
    TearDown();
    // Without this the STUN waits of the previous pass would end up in the comparison below.
    timers_.clear();
    clockOffset_ = 0;
    startBaseStation(kDevice);
    makeUdpOnlyAttempt();
    // Moved after the automaton is built and before it starts, so the answer time is the whole
    // offset: 800 gives a wait of 1600, while 300 would give 600 and is raised to 1000.
    clockOffset_ = answerAfter;  // every answer is seen this long after the start
    // The STUN double lives as long as the fixture, so its counter carries over from earlier
    // passes and only the increase counts.
    const std::size_t stunRequestsBefore = stun_.requestCount();
    start();
    auto result = parent_->waitForResult();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 0);
    EXPECT_EQ(automaton_->state(), ClientPeerConnectAutomata::CONNECTED);
    ASSERT_TRUE(result->handshake);
    EXPECT_EQ(result->handshake->state(), FacadeContextConnect::CONNECTED_TO_SP);
    EXPECT_EQ(result->handshake->nsi().sp, 7u);
    ASSERT_TRUE(result->connectionCrypto);
    EXPECT_FALSE(result->connectionCrypto->isNullCrypto());
    EXPECT_TRUE(result->handshake->crypto()->hasDataCipher());
    EXPECT_TRUE(result->stunClient);
    ASSERT_EQ(result->fallbackConnections.size(), 1u);  // the TCP relay of the GW payload
    EXPECT_EQ(result->fallbackConnections[0]->nsi(), result->handshake->nsi());
    EXPECT_TRUE(baseStation_->keys().has_value());
    EXPECT_EQ(received(PacketType::CP_CONN_SP), 1);
    // The base station's STUN server was handed to the STUN client. The connect need not wait
    // for its request to arrive (the STUN wait is on the fake clock), so wait for the arrival.
    EXPECT_TRUE(waitUntil([&] { return stun_.requestCount() > stunRequestsBefore; },
                          std::chrono::seconds(10)));
    std::vector<std::int32_t> stunWaits;
    for (const Timer& t : timers()) {
      if (t.stun) stunWaits.push_back(t.delay);
    }
    EXPECT_EQ(stunWaits, std::vector<std::int32_t>{wait});
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(parent_->count(), 1u);
  }
}

// The relays of a success follow the device's ClU bit and the two switches; the data crypto is
// null only when the request allows it and the device offers -Cr.
TEST_F(ConnectAutomataTest, RelaysAndDataCryptoOfASuccess) {
  struct Case {
    const char* name;
    bool clientUnencrypted;
    std::vector<std::string> lines;
    bool mayDisableCrypto;
    bool deviceOffersNoCrypto;
    std::size_t relays;
    bool nullCrypto;
  };
  const Case cases[] = {
      {"TCP only without ClU", false, {}, false, false, 1, false},
      {"TCP and web socket with ClU", true, {}, false, false, 2, false},
      {"TCP switched off", true, {"disableTcpFallback=1"}, false, false, 1, false},
      {"web socket switched off", true, {"disableWebsocketFallback=1"}, false, false, 1, false},
      {"both off",
       true,
       {"disableTcpFallback=1", "disableWebsocketFallback=1"},
       false,
       false,
       0,
       false},
      {"crypto may be disabled and -Cr offered", false, {}, true, true, 1, true},
      {"crypto may be disabled, -Cr not offered", false, {}, true, false, 1, false},
      {"-Cr offered, crypto required", false, {}, false, true, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    // The base station offers a web-socket relay in every case, so only the ClU bit and the switch
    // decide whether it is in the result.
    startBaseStation(kDevice, true, [](FakeBaseStationOptions& o) {
      o.websocketUrl = "ws://127.0.0.1:9/gateway";
    });
    std::vector<std::string> lines = c.lines;
    lines.push_back(portLine());
    // Turns off the request path over web socket only; the web-socket relay has its own switch,
    // disableWebsocketFallback.
    lines.push_back("disableWebsocketHandshake=1");
    startApplication(lines);
    makeAutomaton(kDevice, {"127.0.0.1"});
    // Both properties are set directly on the handshake, not through the base station's answer,
    // and before start() sends anything.
    if (c.clientUnencrypted) automaton_->handshake()->markClU();
    if (c.deviceOffersNoCrypto) automaton_->handshake()->setCapabilityBit(2, true);
    automaton_->setCryptoMayBeDisabled(c.mayDisableCrypto);
    start();
    auto result = parent_->waitForResult();
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 0);
    EXPECT_EQ(result->fallbackConnections.size(), c.relays);
    for (const auto& relay : result->fallbackConnections) {
      EXPECT_EQ(relay->nsi(), result->handshake->nsi());
    }
    ASSERT_TRUE(result->connectionCrypto);
    EXPECT_EQ(result->connectionCrypto->isNullCrypto(), c.nullCrypto);
  }
}

// A failed certificate check ends the attempt at once with its status; no CP_CONN_SP is sent.
TEST_F(ConnectAutomataTest, CertificateChecksEndTheAttemptAtOnce) {
  struct Case {
    const char* name;
    const char* commonName;
    bool trusted;
    std::int32_t status;
  };
  const Case cases[] = {
      {"wildcard", "*.tarvo.test", true, 0},
      {"other name", "dev2.tarvo.test", true, 1000013},
      {"wildcard of another domain", "*.other.test", true, 1000013},
      {"untrusted chain", kDevice, false, 1000014},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    startBaseStation(c.commonName, c.trusted);
    makeUdpOnlyAttempt();
    start();
    // Five seconds is less than the 12.9 s of a full retransmission run, so an attempt that
    // dropped the answer and kept resending would fail here.
    auto result = parent_->waitForResult(5s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    // The wildcard case shows that a matching name gets through; the checks below concern failures
    // only.
    if (c.status == 0) continue;
    EXPECT_EQ(automaton_->state(), ClientPeerConnectAutomata::FAILED);
    EXPECT_EQ(received(PacketType::CP_CONN_SP), 0);
    EXPECT_EQ(received(PacketType::CP_REQ_SP), 1) << "ended before any retransmission";
  }
}

// An answer without certificate fails the handshake's validation: it is dropped, the attempt stays
// in its first round, retransmits CP_REQ_SP and gives up only when the retransmissions are spent,
// so no datagram that fails validation can end a connect.
TEST_F(ConnectAutomataTest, AnAnswerWithoutCertificateIsDroppedAndTheRoundGoesOn) {
  // The first resend comes after 562 / 5 = 112 ms, which keeps the seven sends and the final wait
  // within the 15 s limit.
  retransmitScale_ = 5;
  startBaseStation(kDevice, true, [](FakeBaseStationOptions& o) { o.noCertificate = true; });
  makeUdpOnlyAttempt();
  start();
  // A second request proves that the first answer did not end the round.
  ASSERT_TRUE(waitUntil([&] { return received(PacketType::CP_REQ_SP) >= 2; }, 10s));
  EXPECT_EQ(automaton_->state(), ClientPeerConnectAutomata::AWAIT_REQ_SP);
  EXPECT_EQ(parent_->count(), 0u);
  auto result = parent_->waitForResult();
  ASSERT_TRUE(result);
  // Giving up in the first round has status 1000023; the second round has its own, 1000025.
  EXPECT_EQ(result->status, 1000023);
  EXPECT_EQ(received(PacketType::CP_REQ_SP), 7);
  EXPECT_EQ(received(PacketType::CP_CONN_SP), 0);
}

// A notification in either answer ends the attempt with the mapped status.
TEST_F(ConnectAutomataTest, NotificationsOfEitherRoundGiveTheirStatus) {
  struct Case {
    const char* name;
    bool connectRound;
    std::uint32_t code;
    std::int32_t status;
  };
  const Case cases[] = {
      {"access denied", false, 0x8004, 1000011},
      {"device not known", false, 0x8007, 1000015},
      {"unknown code", false, 0x8123, 1000000},
      {"busy, second round", true, 0x8009, 1000021},
      {"encryption mismatch, second round", true, 0x8008, 1000020},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    startBaseStation(kDevice, true, [&](FakeBaseStationOptions& o) {
      auto notify = std::make_pair(c.code, std::vector<std::uint8_t>{});
      if (c.connectRound) {
        o.notifyConnect = notify;
      } else {
        o.notifyRequire = notify;
      }
    });
    makeUdpOnlyAttempt();
    start();
    auto result = parent_->waitForResult(5s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    EXPECT_FALSE(result->handshake);
    // The STUN client is handed over on failure as well, while the handshake is left out.
    EXPECT_TRUE(result->stunClient);
    // A notification in the second round requires that the first succeeded, so exactly one
    // CP_CONN_SP went out; one in the first round stops the attempt before that.
    EXPECT_EQ(received(PacketType::CP_CONN_SP), c.connectRound ? 1 : 0);
  }
}

// Two addresses and two ports give four CP_REQ_SP, each with its own timer; unanswered, each
// is resent six times with the back-off and jitter, and the attempt gives up with 1000023.
TEST_F(ConnectAutomataTest, EveryAddressAndPortIsAskedAndRetransmittedUntilGivingUp) {
  EndpointSinks sinks;
  ASSERT_TRUE(sinks.ok());
  retransmitScale_ = 25;
  startApplication(
      {"controllerUDPPorts=" + std::to_string(sinks.port(0)) + "," + std::to_string(sinks.port(1)),
       "disableWebsocketHandshake=1"});
  makeAutomaton(kDevice, {"127.0.0.2", "127.0.0.1", "127.0.0.1"});
  start();
  auto result = parent_->waitForResult();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 1000023);
  // Four endpoints times seven sends is 28; the call returns as soon as they are read.
  const auto counts = sinks.collect(28, 5s);
  ASSERT_EQ(counts.size(), 4u);
  for (const auto& [name, count] : counts) EXPECT_EQ(count, 7) << name;
  std::map<std::int32_t, int> delays;
  for (const Timer& t : timers()) ++delays[t.delay];
  // 500, 1000, then 2000 five times, each 128/1024 longer; per endpoint.
  const std::map<std::int32_t, int> expected = {{562, 4}, {1125, 4}, {2250, 20}};
  EXPECT_EQ(delays, expected);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(parent_->count(), 1u);
}

// While CP_CONN_SP goes unanswered (its answers fail the hash check), only its own timer
// retransmits: the timers of CP_REQ_SP resend nothing and do not end the round early.
TEST_F(ConnectAutomataTest, SecondRoundRetransmitsOnlyItsOwnRequestUntilGivingUp) {
  // The STUN wait ends after 20 ms but the first CP_REQ_SP timer fires at 112 ms, so it falls into
  // the second round, which is the situation under test.
  retransmitScale_ = 5;
  startBaseStation(kDevice, true, [](FakeBaseStationOptions& o) { o.badHash = true; });
  makeUdpOnlyAttempt();
  start();
  auto result = parent_->waitForResult();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 1000025);
  EXPECT_EQ(received(PacketType::CP_CONN_SP), 7);
  std::optional<std::chrono::steady_clock::time_point> firstConnect;
  for (const auto& r : baseStation_->received()) {
    if (r.type == PacketType::CP_CONN_SP && !firstConnect) firstConnect = r.at;
    // Relies on the base station listing datagrams in order of arrival; firstConnect serves as a
    // flag that the second round has begun.
    if (r.type == PacketType::CP_REQ_SP && firstConnect) ADD_FAILURE() << "CP_REQ_SP resent";
  }
}

// The same CP_REQ_SP answer over UDP and over the web socket is taken once: one CP_CONN_SP,
// one result.
TEST_F(ConnectAutomataTest, DuplicateAnswerOverUdpAndWebsocketIsTakenOnce) {
  wsServer_ = std::make_unique<WsTestServer>();
  WsTestServer& server = *wsServer_;
  // The bridge supplies the answers, so the server must not send the client's own request back.
  server.setEcho(false);
  ASSERT_TRUE(server.start());
  // The UDP answer comes late enough for the web-socket request to go out as well.
  startBaseStation("localhost", true, [](FakeBaseStationOptions& o) { o.delay = 300ms; });
  bridge_ = std::make_unique<WebsocketBridge>(server, baseStation_->endpoint());
  startApplication({portLine(), "websocketHandshakePort=" + std::to_string(server.port())});
  wsManager_ = std::make_shared<WebsocketClientManager>();
  ASSERT_TRUE(wsManager_->start());
  makeAutomaton("localhost", {"127.0.0.1"});
  holdStun_ = true;  // both answers arrive while the STUN analysis runs
  start();
  ASSERT_TRUE(wsServer_->waitForOpened(1)) << "no web-socket handshake connection";
  ASSERT_TRUE(waitUntil([&] { return bridge_->relayed() >= 1; }, 10s)) << server.received().size();
  // One answer goes to the automaton's UDP socket and one to the bridge's, so two answers mean
  // both paths were served.
  ASSERT_TRUE(waitUntil([&] { return baseStation_->answered() >= 2; }, 10s));
  EXPECT_EQ(server.received().size(), 1u);
  EXPECT_EQ(automaton_->state(), ClientPeerConnectAutomata::AWAIT_STUN);
  std::shared_ptr<Message> held;
  {
    std::lock_guard<std::mutex> guard(timersLock_);
    held = heldStun_;
  }
  ASSERT_TRUE(held);
  // Sent straight to the timer channel, past the recording hook, so it adds no second entry to
  // timers_.
  application_->getTimerChannel()->setTimer(0, held);
  auto result = parent_->waitForResult();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 0);
  EXPECT_EQ(received(PacketType::CP_CONN_SP), 1);
  std::vector<std::int32_t> stunWaits;
  for (const Timer& t : timers()) {
    if (t.stun) stunWaits.push_back(t.delay);
  }
  // A second entry would mean the duplicate answer had started another STUN analysis.
  EXPECT_EQ(stunWaits.size(), 1u);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(parent_->count(), 1u);
}

// An abort before the end leaves the attempt silent: no result, no CP_CONN_SP, no resends.
TEST_F(ConnectAutomataTest, AbortWhileWaitingForStunSendsNothingMore) {
  startBaseStation(kDevice);
  makeUdpOnlyAttempt();
  holdStun_ = true;
  start();
  ASSERT_TRUE(
      waitUntil([&] { return automaton_->state() == ClientPeerConnectAutomata::AWAIT_STUN; }, 10s));
  application_->automataList()->enqueueMessage(std::make_shared<CpAbortConnect>(automaton_->id()));
  ASSERT_TRUE(
      waitUntil([&] { return automaton_->state() == ClientPeerConnectAutomata::ABORTED; }, 10s));
  std::shared_ptr<Message> held;
  {
    std::lock_guard<std::mutex> guard(timersLock_);
    held = heldStun_;
  }
  ASSERT_TRUE(held);
  // Delivers the STUN timeout after the abort, as a timer already under way would, to show that it
  // no longer moves the attempt on to CP_CONN_SP.
  application_->getTimerChannel()->setTimer(0, held);
  // Retransmission runs unscaled here, so the first resend would come at 562 ms, within this
  // sleep.
  std::this_thread::sleep_for(700ms);  // past the first retransmission time
  EXPECT_EQ(automaton_->state(), ClientPeerConnectAutomata::ABORTED);
  EXPECT_EQ(received(PacketType::CP_CONN_SP), 0);
  EXPECT_EQ(received(PacketType::CP_REQ_SP), 1);
  EXPECT_EQ(parent_->count(), 0u);
}

// The notification ends the attempt as FAILED with one result. An abort that arrives later must
// neither turn the state into ABORTED nor produce another result.
TEST_F(ConnectAutomataTest, AbortAfterTheEndChangesNothing) {
  startBaseStation(kDevice, true, [](FakeBaseStationOptions& o) {
    o.notifyRequire = std::make_pair(0x8004u, std::vector<std::uint8_t>{});
  });
  makeUdpOnlyAttempt();
  start();
  ASSERT_TRUE(parent_->waitForResult(5s));
  application_->automataList()->enqueueMessage(std::make_shared<CpAbortConnect>(automaton_->id()));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(automaton_->state(), ClientPeerConnectAutomata::FAILED);
  EXPECT_EQ(parent_->count(), 1u);
}

}  // namespace
}  // namespace tarvo::test
