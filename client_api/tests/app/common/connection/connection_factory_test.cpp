#include "app/common/connection/connection_factory.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "app/clientpeer/clientpeer.h"
#include "app/clientpeer/clientpeer_connect_base_automata.h"
#include "app/clientpeer/clientpeer_connect_data.h"
#include "app/clientpeer/clientpeer_connect_data_fwd.h"
#include "app/clientpeer/clientpeer_connect_messages.h"
#include "app/common/connection/abstract_connection.h"
#include "app/common/connection/reachability_probe.h"
#include "base/configuration.h"
#include "base/log.h"
#include "comm/framing/framing.h"
#include "framework/automatalist.h"
#include "session/fake_session.h"
#include "support/config_fixture.h"
#include "support/log_capture.h"
#include "support/loopback_socket.h"
#include "support/scripted_framing.h"
#include "support/topic_recorder.h"
#include "support/wait.h"
#include "util/micro_info.h"
#include "util/tarvo_error.h"
#include "util/topic/tarvo_topic_service.h"

namespace tarvo::test {
namespace {

using namespace std::chrono_literals;

using testing::FakeSession;

// Counts the notifications of one topic.

// A loopback TCP port that refuses connections (nobody listens), or one that accepts at the
// kernel level and never sends anything.
class ProbePort {
 public:
  explicit ProbePort(bool listen) {
    fd_ = bindLoopbackSocket(SOCK_STREAM, port_);
    if (fd_ < 0) return;
    if (listen) {
      ::listen(fd_, 4);
    } else {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~ProbePort() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A real client peer whose requests run the connect base automaton over a fake remote child
// and a fake local attempt, both driven by the test.
class ConnectionFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override { configure({"disableReachabilityProbe=1"}); }
  void configure(std::initializer_list<std::string> extra) {
    std::vector<std::string> lines{"clientPeerWorkers=2", "clientWebServicePort=0"};
    lines.insert(lines.end(), extra.begin(), extra.end());
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    configuration_ = std::make_unique<TestConfiguration>(text);
    ASSERT_TRUE(configuration_->readOk());
  }
  void TearDown() override {
    factory_.reset();
    session_.reset();
    if (peer_) peer_->stop(false);
    peer_.reset();
  }

  void startPeer() {
    auto context = std::make_shared<ConnectBaseContext>();
    context->connectLimit = std::chrono::milliseconds(std::chrono::minutes(10));
    context->makeChild = [this](const ConnectBaseContext::ChildRequest& request) {
      ConnectChild child;
      child.automata =
          std::make_shared<Automata>(peer_.get(), AutomataId('c', request.connectId, 0));
      child.setCryptoMayBeDisabled = [this](bool value) { cryptoFlags_.push_back(value); };
      std::lock_guard<std::mutex> guard(lock_);
      connectIds_.push_back(request.connectId);
      return child;
    };
    context->makeLocal = [this](LocalConnectionOptions options,
                                std::function<void(LocalConnectionResult)> callback) {
      std::lock_guard<std::mutex> guard(lock_);
      localOptions_.push_back(std::move(options));
      localCallbacks_.push_back(std::move(callback));
      return std::make_shared<int>(0);
    };
    ClientPeer::Options options;
    options.connectMaker = makeConnectAutomataMaker(context);
    peer_ = ClientPeer::create("clientpeer-factory", 0, nullptr, std::move(options));
    bindToClientPeer(*context, *peer_);
    std::int32_t reason = -1;
    ASSERT_TRUE(peer_->initialise(reason)) << reason;
    peer_->automataList()->setTeardownWaitMs(0);
    ASSERT_TRUE(peer_->run());
    session_ = std::make_shared<FakeSession>(peer_);
  }
  void makeFactory(FramingConnectionAdapterFactory::Options options = {}) {
    if (!options.adapterSource) {
      options.adapterSource = [](ClientPeerConnectData& data) {
        return adapterSourceOf(data, std::make_shared<ScriptedFraming>());
      };
    }
    factory_ = std::make_unique<FramingConnectionAdapterFactory>(session_, std::move(options));
  }

  struct Outcome {
    bool ok = false;
    std::int32_t error = 0;
    std::shared_ptr<AbstractConnection> connection;
  };
  std::future<Outcome> connectAsync(const std::string& host) {
    return std::async(std::launch::async, [this, host] {
      Outcome outcome;
      outcome.ok = factory_->createConnection(outcome.connection, host, outcome.error);
      return outcome;
    });
  }
  static Outcome get(std::future<Outcome>& future) {
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
    return future.get();
  }
  // Waits for the n-th request's local attempt.
  std::function<void(LocalConnectionResult)> localCallback(std::size_t n = 0) {
    std::function<void(LocalConnectionResult)> callback;
    waitUntil([&] {
      std::lock_guard<std::mutex> guard(lock_);
      if (localCallbacks_.size() <= n) return false;
      callback = localCallbacks_[n];
      return true;
    });
    return callback;
  }
  std::uint32_t connectId(std::size_t n = 0) {
    std::lock_guard<std::mutex> guard(lock_);
    return connectIds_.size() > n ? connectIds_[n] : 0;
  }
  static LocalConnectionResult localSuccess() {
    LocalUnencryptedResult result;
    result.nsi = Nsi{1, 2, 0};
    result.endpoint = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 9);
    result.info.set(MicroInfoKey::URL, "http://device.example/ui");
    return result;
  }
  void remoteFailure(std::uint32_t id, std::int32_t status) {
    auto message = std::make_shared<CpRemoteConnectEnded>(AutomataId('n', id, 0));
    message->status = status;
    peer_->automataList()->enqueueMessage(message);
  }

  std::unique_ptr<TestConfiguration> configuration_;
  std::shared_ptr<ClientPeer> peer_;
  std::shared_ptr<FakeSession> session_;
  std::unique_ptr<FramingConnectionAdapterFactory> factory_;
  std::mutex lock_;
  std::vector<std::function<void(LocalConnectionResult)>> localCallbacks_;
  std::vector<std::uint32_t> connectIds_;
  std::vector<bool> cryptoFlags_;
  std::vector<LocalConnectionOptions> localOptions_;
};

TEST_F(ConnectionFactoryTest, WithoutAClientPeerFailsAtOnceAndRecordsNothing) {
  session_ = std::make_shared<FakeSession>(nullptr);
  std::atomic<int> connects{0};
  FramingConnectionAdapterFactory::Options options;
  options.connect = [&](ClientPeer&, const std::string&,
                        const std::shared_ptr<ClientPeerConnectData>&,
                        const std::shared_ptr<ConnectHandle>&) {
    connects.fetch_add(1);
    return 2;
  };
  makeFactory(options);
  std::shared_ptr<AbstractConnection> connection;
  std::int32_t error = 0;
  EXPECT_FALSE(factory_->createConnection(connection, "device.example", error));
  EXPECT_EQ(error, 2000014);
  EXPECT_FALSE(connection);
  EXPECT_EQ(connects.load(), 0);
  EXPECT_EQ(factory_->pendingCount(), 0u);
}

TEST_F(ConnectionFactoryTest, AbortAllWithNothingPendingSucceeds) {
  LogCapture log;
  logEnable("CONNECTION.trace", __FILE__, __LINE__);
  session_ = std::make_shared<FakeSession>(nullptr);
  makeFactory();
  EXPECT_TRUE(factory_->abortAll());
  EXPECT_TRUE(log.contains("No pending connection requests to abort"));
}

TEST_F(ConnectionFactoryTest, SuccessGivesANamedAdapterAndOneNotification) {
  startPeer();
  makeFactory();
  auto counter = boost::make_shared<TopicRecorder>();
  TarvoTopicService::instance()->addListener("topicConnectedToRemote", counter);
  ClientPeer::Key keyId{};
  ClientPeer::Key key{};
  keyId.fill(3);
  key.fill(5);
  peer_->setLocalConnectionPsk("device.example", keyId, key);
  auto pending = connectAsync("device.example");
  localCallback()(localSuccess());
  Outcome outcome = get(pending);
  ASSERT_TRUE(outcome.ok) << outcome.error;
  // The local attempt was given the peer's key for the host.
  ASSERT_EQ(localOptions_.size(), 1u);
  ASSERT_TRUE(localOptions_[0].psk);
  EXPECT_EQ(localOptions_[0].psk->pskId, keyId);
  EXPECT_EQ(localOptions_[0].psk->key, key);
  ASSERT_TRUE(outcome.connection);
  EXPECT_EQ(outcome.connection->getName(), "(self)->TarvoServer");
  EXPECT_EQ(outcome.connection->getCustomUrl(), "http://device.example/ui");
  EXPECT_EQ(factory_->pendingCount(), 0u);
  ASSERT_TRUE(waitUntil([&] { return !counter->data().empty(); }));
  std::this_thread::sleep_for(50ms);  // only to check that no second one follows
  EXPECT_EQ(counter->data(), std::vector<std::string>{"device.example"});
  TarvoTopicService::instance()->removeListener("topicConnectedToRemote", counter);
  // A completed request is not aborted any more.
  EXPECT_TRUE(factory_->abortAll());
  EXPECT_TRUE(session_->calls()->connectsAborted().empty());
}

TEST_F(ConnectionFactoryTest, FailureReportsTheConnectReason) {
  startPeer();
  makeFactory();
  auto pending = connectAsync("device.example");
  localCallback()(makeTarvoErrorCode(tarvoerr::device_not_found));
  ASSERT_TRUE(waitUntil([&] { return connectId() != 0; }));
  remoteFailure(connectId(), 1000023);
  Outcome outcome = get(pending);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.error, 1000015);
  EXPECT_FALSE(outcome.connection);
  EXPECT_EQ(factory_->pendingCount(), 0u);
}

TEST_F(ConnectionFactoryTest, AConnectWithoutAFramingFailsWithAConnectionError) {
  startPeer();
  FramingConnectionAdapterFactory::Options options;
  options.adapterSource = [](ClientPeerConnectData& data) {
    return adapterSourceOf(data, nullptr);
  };
  makeFactory(options);
  auto pending = connectAsync("device.example");
  localCallback()(localSuccess());
  Outcome outcome = get(pending);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.error, 1000009) << "not the connect's reason 0";
  EXPECT_FALSE(outcome.connection);
}

TEST_F(ConnectionFactoryTest, AbortWhileConnectingEndsTheConnectWithUserAbort) {
  startPeer();
  makeFactory();
  auto pending = connectAsync("device.example");
  localCallback();  // the connect automaton is running
  ASSERT_EQ(factory_->pendingCount(), 1u);
  EXPECT_TRUE(factory_->abortAll());
  Outcome outcome = get(pending);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.error, 7003);
  EXPECT_EQ(session_->calls()->connectsAborted(), std::vector<std::uint32_t>{connectId()});
}

TEST_F(ConnectionFactoryTest, AbortDuringASucceedingConnectStillReportsUserAbort) {
  startPeer();
  FramingConnectionAdapterFactory::Options options;
  options.connect = [this](ClientPeer& peer, const std::string& host,
                           const std::shared_ptr<ClientPeerConnectData>& data,
                           const std::shared_ptr<ConnectHandle>& handle) {
    auto pendingResult =
        std::async(std::launch::async, [&] { return peer.connectTo(host, data, handle); });
    localCallback()(localSuccess());
    const int result = pendingResult.get();
    // The user's abort lands after the device was reached, before the caller got it.
    EXPECT_TRUE(factory_->abortAll());
    return result;
  };
  makeFactory(options);
  std::shared_ptr<AbstractConnection> connection;
  std::int32_t error = 0;
  EXPECT_FALSE(factory_->createConnection(connection, "device.example", error));
  EXPECT_EQ(error, 7003);
  EXPECT_FALSE(connection);
}

TEST_F(ConnectionFactoryTest, DeviceDomainHostsMayRunWithoutCrypto) {
  ASSERT_FALSE(knownDeviceDomains().empty());
  startPeer();
  makeFactory();
  const std::string hosts[] = {"device.example", "unit7" + knownDeviceDomains().front()};
  for (std::size_t i = 0; i < 2; ++i) {
    auto pending = connectAsync(hosts[i]);
    localCallback(i)(localSuccess());
    EXPECT_TRUE(get(pending).ok);
  }
  EXPECT_EQ(cryptoFlags_, (std::vector<bool>{false, true}));
}

TEST_F(ConnectionFactoryTest, UnreachablePortalTurnsAFailureIntoNoInternetAccess) {
  struct Case {
    const char* name;
    bool listen;  // false: refused, the probe is done and found nothing
    std::int32_t error;
  };
  const Case cases[] = {
      {"portal refuses", false, 2000049},
      {"probe not finished", true, 1000015},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    ProbePort port(c.listen);
    ASSERT_NE(port.port(), 0);
    configure({"probeServicePort=" + std::to_string(port.port()), "disableReachabilityProbe=0"});
    localCallbacks_.clear();
    connectIds_.clear();
    startPeer();
    std::shared_ptr<ReachabilityProbe> probe;
    std::mutex probeLock;
    FramingConnectionAdapterFactory::Options options;
    options.makeProbe = [&](const std::string& host) {
      // The portal host of the configuration, moved to loopback.
      EXPECT_EQ(host, Configuration::urlPortalHost());
      std::lock_guard<std::mutex> guard(probeLock);
      probe = ReachabilityProbe::create("127.0.0.1");
      return probe;
    };
    makeFactory(options);
    auto pending = connectAsync("device.example");
    auto callback = localCallback();
    ASSERT_TRUE(waitUntil([&] { return connectId() != 0; }));
    if (!c.listen) {
      ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> guard(probeLock);
        return probe && probe->isDone();
      }));
    }
    callback(makeTarvoErrorCode(tarvoerr::device_not_found));
    remoteFailure(connectId(), 1000023);
    Outcome outcome = get(pending);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, c.error);
  }
}

TEST(PendingConnectionRequest, AbortOutcomes) {
  // No session: marked aborted, reported as failed.
  PendingConnectionRequest orphan(nullptr);
  EXPECT_FALSE(orphan.abort());
  EXPECT_TRUE(orphan.isAborted());
  EXPECT_TRUE(orphan.handle()->aborted());

  // A session without client peer cannot abort either.
  auto noPeer = std::make_shared<FakeSession>(nullptr);
  PendingConnectionRequest idle(noPeer);
  EXPECT_FALSE(idle.abort());
  EXPECT_TRUE(idle.isAborted());
  EXPECT_TRUE(noPeer->calls()->connectsAborted().empty());

  // A completed request stays completed.
  PendingConnectionRequest done(noPeer);
  done.complete();
  EXPECT_TRUE(done.abort());
  EXPECT_FALSE(done.isAborted());
  EXPECT_FALSE(done.handle()->aborted());
}

TEST_F(ConnectionFactoryTest, AbortBeforeTheConnectIdIsDrawnStopsTheConnectFromStarting) {
  startPeer();
  PendingConnectionRequest request(session_);
  EXPECT_TRUE(request.abort());
  EXPECT_TRUE(request.isAborted());
  EXPECT_TRUE(session_->calls()->connectsAborted().empty()) << "no connect id to name yet";
  // The root refuses the marked handle: no connect automaton is made.
  auto data = std::make_shared<ClientPeerConnectData>(std::make_shared<ConnectHandle>());
  EXPECT_EQ(peer_->connectTo("device.example", data, request.handle()), 0);
  EXPECT_EQ(connectId(), 0u);
}

}  // namespace
}  // namespace tarvo::test
