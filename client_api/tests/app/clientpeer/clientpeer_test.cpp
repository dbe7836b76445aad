/*
 * Runs whole ClientPeer objects and checks what a caller sees of them: the diagnostic port, stored
 * keys and authentication values, connects, the fallback manager and what remains after a stop. A
 * peer goes through create, initialise and run in that order, in most tests by way of startPeer().
 * The connect tests put their own maker into the options instead, so a connect makes a
 * QuickConnect, whose posted result passes through the automata list and comes back as the return
 * value of connectTo.
 */
#include "app/clientpeer/clientpeer.h"

#include <dirent.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/clientpeer/clientpeer_connect_data.h"
#include "app/clientpeer/clientpeer_connect_ended.h"
#include "comm/fallback/fb_connection_base.h"
#include "comm/fallback/fb_manager.h"
#include "diagnostic_test_util.h"
#include "framework/automatalist.h"
#include "support/config_fixture.h"
#include "support/loopback_socket.h"
#include "support/wait.h"
#include "util/tarvo_io_service.h"

namespace tarvo::test {
namespace {

// The count includes "." and "..", and for /proc/self/fd also the descriptor that opendir holds
// meanwhile. These extras are the same in each call, so compare two counts rather than reading one
// as an exact number. A directory that cannot be opened counts as 0.
std::size_t entriesOf(const char* directory) {
  std::size_t count = 0;
  if (DIR* dir = ::opendir(directory)) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

// A connect automaton that ends at once with a TCP result.
class QuickConnect : public Automata {
 public:
  QuickConnect(Application* owner, std::uint32_t id)
      : Automata(owner, AutomataId('n', id, 0)), id_(id) {}
  // Posts to the owner's queue rather than returning a result; the id in the message ties it to
  // the waiting connect. The owner must therefore be set before a connect starts.
  void start() {
    owner()->automataList()->enqueueMessage(std::make_shared<CpConnectEnded>(id_, 2));
  }
  // The root sends an abort to the connects it started; this one has already posted its result and
  // ignores it.
  void handleMessage(const std::shared_ptr<Message>&) override {}

 private:
  const std::uint32_t id_;
};

class ClientPeerTest : public ::testing::Test {
 protected:
  // The configuration has to be read before a test makes its peer. It is a fixture member, so it
  // outlives the peers held in the test bodies.
  void SetUp() override {
    configuration_ = std::make_unique<TestConfiguration>(
        std::initializer_list<std::string>{"clientPeerWorkers=2", "clientWebServicePort=0"});
    ASSERT_TRUE(configuration_->readOk());
  }
  static ClientPeer::Options options() { return ClientPeer::Options(); }
  // Uses EXPECT because gtest's ASSERT macros only work in functions returning void; after a
  // failed initialise the remaining steps still run. The teardown wait is set to 0 before run, so
  // stopping does not add a delay to each test.
  static std::shared_ptr<ClientPeer> startPeer(ClientPeer::Options opts, const std::string& name) {
    auto peer = ClientPeer::create(name, 0, nullptr, std::move(opts));
    std::int32_t reason = -1;
    EXPECT_TRUE(peer->initialise(reason)) << reason;
    peer->automataList()->setTeardownWaitMs(0);
    EXPECT_TRUE(peer->run());
    return peer;
  }
  std::unique_ptr<TestConfiguration> configuration_;
};

TEST_F(ClientPeerTest, NoDiagnosticListenerWithoutAPort) {
  auto peer = startPeer(options(), "clientpeer-0");
  EXPECT_EQ(peer->diagnosticPort(), 0);
  EXPECT_TRUE(ownListeningTcp().empty());
}

TEST_F(ClientPeerTest, DiagnosticInterfaceOnAConfiguredPort) {
  // A free port: bound, read back and released again.
  std::uint16_t port = 0;
  const int probe = bindLoopbackSocket(SOCK_STREAM, port);
  ASSERT_GE(probe, 0);
  ::close(probe);
  ClientPeer::Options opts = options();
  opts.diagnosticPort = port;
  auto peer = startPeer(std::move(opts), "clientpeer-1");
  ASSERT_EQ(peer->diagnosticPort(), port);
  const auto listening = ownListeningTcp();
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_EQ(listening.begin()->first, "0100007F");
  EXPECT_EQ(httpRequest(peer->diagnosticPort(), "GET", "/api/1/stats").body, "null");
  // The automata list of the peer is shown: its root automaton is in it.
  const HttpAnswer automatas = httpRequest(peer->diagnosticPort(), "GET", "/api/1/automatas");
  EXPECT_EQ(automatas.status, 200);
  EXPECT_NE(automatas.body.find("C:0:0"), std::string::npos) << automatas.body;
}

TEST_F(ClientPeerTest, KeysAndAuthenticationValuesReplaceEarlierOnes) {
  auto peer = startPeer(options(), "clientpeer-2");
  ClientPeer::Key id1{}, key1{}, id2{}, key2{};
  id1.fill(1);
  key1.fill(2);
  id2.fill(3);
  key2.fill(4);
  EXPECT_FALSE(peer->localConnectionPsk("device.example"));
  peer->setLocalConnectionPsk("device.example", id1, key1);
  peer->setLocalConnectionPsk("other.example", id1, key1);
  // Replaces the pair for this host only; other.example must still give the first pair afterwards.
  peer->setLocalConnectionPsk("device.example", id2, key2);
  ASSERT_TRUE(peer->localConnectionPsk("device.example"));
  EXPECT_EQ(*peer->localConnectionPsk("device.example"), ClientPeer::KeyPair(id2, key2));
  EXPECT_EQ(*peer->localConnectionPsk("other.example"), ClientPeer::KeyPair(id1, key1));

  peer->setBasestationAuth({{"token", "a"}, {"token", "b"}});
  // Taken by value before the next call replaces the set: the copy must keep both "token" entries
  // while the peer holds only "user".
  ClientPeer::AuthValues copy = peer->basestationAuth();
  peer->setBasestationAuth({{"user", "c"}});
  EXPECT_EQ(copy.count("token"), 2u);
  EXPECT_EQ(peer->basestationAuth(), (ClientPeer::AuthValues{{"user", "c"}}));
}

TEST_F(ClientPeerTest, ConnectRunsThroughTheRootAutomaton) {
  ClientPeer::Options opts = options();
  // The maker goes into the options before the peer exists, so it captures this pointer by
  // reference and reads it when a connect is made. It must be assigned before the first connect
  // that reaches the maker.
  ClientPeer* self = nullptr;
  opts.connectMaker.create = [&self](const ConnectAutomataMaker::Request& request) {
    return std::make_shared<QuickConnect>(self, request.connectId);
  };
  opts.connectMaker.start = [](const std::shared_ptr<Automata>& automata) {
    std::static_pointer_cast<QuickConnect>(automata)->start();
  };
  auto peer = ClientPeer::create("clientpeer-3", 0, nullptr, std::move(opts));
  self = peer.get();
  EXPECT_EQ(peer->connectTo("device.example", nullptr, std::make_shared<ConnectHandle>()), 0)
      << "no root before initialise";
  std::int32_t reason = -1;
  ASSERT_TRUE(peer->initialise(reason));
  ASSERT_TRUE(peer->run());
  EXPECT_EQ(peer->connectTo("device.example", nullptr, std::make_shared<ConnectHandle>()), 2);
}

// The connect data's own connectTo stores the crypto-may-be-disabled flag and runs the peer's
// connect for itself (the data the connect automaton is made with, and its handle).
TEST_F(ClientPeerTest, ConnectDataConnectsThroughThePeerWithItsFlag) {
  ClientPeer::Options opts = options();
  ClientPeer* self = nullptr;
  std::mutex seenLock;
  const ClientPeerConnectData* seenData = nullptr;
  std::string seenHost;
  // Empty until a connect passes data, which keeps "no data seen" apart from a flag of false.
  std::optional<bool> seenFlag;
  opts.connectMaker.create = [&](const ConnectAutomataMaker::Request& request) {
    {
      std::lock_guard<std::mutex> guard(seenLock);
      seenData = request.data.get();
      seenHost = request.host;
      // Read while the automaton is being made, so the flag must already be stored in the data by
      // then, not just after the connect returns.
      if (request.data) seenFlag = request.data->cryptoMayBeDisabled();
    }
    return std::make_shared<QuickConnect>(self, request.connectId);
  };
  opts.connectMaker.start = [](const std::shared_ptr<Automata>& automata) {
    std::static_pointer_cast<QuickConnect>(automata)->start();
  };
  auto peer = ClientPeer::create("clientpeer-5", 0, nullptr, std::move(opts));
  self = peer.get();
  std::int32_t reason = -1;
  ASSERT_TRUE(peer->initialise(reason));
  ASSERT_TRUE(peer->run());
  for (const bool flag : {true, false}) {
    SCOPED_TRACE(flag);
    auto data = std::make_shared<ClientPeerConnectData>(std::make_shared<ConnectHandle>());
    EXPECT_EQ(data->connectTo(peer, "device.example", flag), 2);
    EXPECT_EQ(data->cryptoMayBeDisabled(), flag);
    // Locked only once connectTo has returned: the create callback takes the same mutex, which is
    // not recursive.
    std::lock_guard<std::mutex> guard(seenLock);
    EXPECT_EQ(seenData, data.get());
    EXPECT_EQ(seenHost, "device.example");
    EXPECT_EQ(seenFlag, std::optional<bool>(flag));
    EXPECT_NE(data->handle()->id(), 0u) << "the root drew the id into the handle";
  }
  // Without a peer, or for data not owned by a shared pointer, nothing is started.
  {
    // The block releases the lock before the calls below; a connect started by mistake could then
    // still run the callback and set seenData, which the last check would catch.
    std::lock_guard<std::mutex> guard(seenLock);
    seenData = nullptr;
  }
  auto lone = std::make_shared<ClientPeerConnectData>(std::make_shared<ConnectHandle>());
  EXPECT_EQ(lone->connectTo(nullptr, "device.example", true), 0);
  ClientPeerConnectData unshared(std::make_shared<ConnectHandle>());
  EXPECT_EQ(unshared.connectTo(peer, "device.example", true), 0);
  std::lock_guard<std::mutex> guard(seenLock);
  EXPECT_EQ(seenData, nullptr);
}

TEST_F(ClientPeerTest, FallbackManagerRunsFromConstructionUntilStop) {
  auto peer = startPeer(options(), "clientpeer-4");
  const std::shared_ptr<FallbackManager> manager = peer->fallbackManager();
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->name(), "CP");
  EXPECT_EQ(manager->ioService()->name(), "CP_FB");
  EXPECT_EQ(manager->ioService()->runningThreads(), 1u);
  EXPECT_EQ(peer->fallbackManager(), manager) << "one manager for the peer's life";
  ASSERT_TRUE(peer->statisticsAutomata());
  EXPECT_TRUE(peer->websocketChannel());
  peer->stop(false);
  // Checked without waiting, so stop must have ended the manager's thread by the time it returns.
  // The local shared pointer keeps the manager alive for this.
  EXPECT_EQ(manager->ioService()->runningThreads(), 0u);
  auto context = std::make_shared<FallbackConnectionContext>();
  context->gatewayEndpoint =
      boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 1);
  EXPECT_FALSE(manager->createTcpConnection(context)) << "no relay after stop";
  // The last release stops once more; that finds everything stopped already.
  peer.reset();
}

TEST_F(ClientPeerTest, RepeatedStartAndStopLeavesNothingBehind) {
  // One full cycle before the baseline lets anything set up once per process exist already, so it
  // is not counted as a leak.
  startPeer(options(), "clientpeer-warm").reset();
  const std::size_t threads = entriesOf("/proc/self/task");
  const std::size_t files = entriesOf("/proc/self/fd");
  for (int cycle = 0; cycle < 100; ++cycle) {
    auto peer = startPeer(options(), "clientpeer-" + std::to_string(cycle));
    peer->stop(false);
    peer.reset();
  }
  // Threads get time to disappear from /proc, and fewer than before is accepted. Descriptors must
  // match exactly: one leaked per cycle would show as 100 more.
  EXPECT_TRUE(waitUntil([&] { return entriesOf("/proc/self/task") <= threads; }))
      << entriesOf("/proc/self/task") << " threads, " << threads << " before";
  EXPECT_EQ(entriesOf("/proc/self/fd"), files);
}

}  // namespace
}  // namespace tarvo::test
