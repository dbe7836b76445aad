/*
 * Drives ClientPeerConnectBaseAutomata, which runs a local and a remote connection attempt side by
 * side and reports a single outcome. The table tests call its static scoring and mapping functions
 * directly, while the fixture tests run it inside a real application. There the fixture holds on
 * to the local attempt's callback and puts a fake child in the remote attempt's place, so a test
 * decides which side reports, with what and when. The outcome is read from the shared connect data
 * and from the CpConnectEnded messages that the recording root collects. Messages are handled on
 * another thread, so tests wait for a condition before they read, and sleep for a fixed time only
 * to check that nothing more arrives.
 */
#include "app/clientpeer/clientpeer_connect_base_automata.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/clientpeer/clientpeer_connect_data.h"
#include "app/clientpeer/clientpeer_connect_ended.h"
#include "app/clientpeer/clientpeer_connect_messages.h"
#include "app/clientpeer/clientpeer_messages.h"
#include "base/log.h"
#include "comm/fallback/fb_connection_base.h"
#include "comm/handshake/cryptohelper.h"
#include "comm/handshake/facadecontextcpsp.h"
#include "crypto/cryptocontext.h"
#include "framework/application.h"
#include "framework/automatalist.h"
#include "support/config_fixture.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "util/tarvo_error.h"

namespace tarvo::test {
namespace {

using namespace std::chrono_literals;
using Base = ClientPeerConnectBaseAutomata;

// One number ties the automata together: the automaton under test is addressed as 'n' with this id
// and the fake child as 'c' with the same id, so only the letter tells them apart.
constexpr std::uint32_t kConnectId = 4711;
const AutomataId kBaseId('n', kConnectId, 0);

// Stands in for the root automaton: records every CpConnectEnded.
class RecordingRoot : public Automata {
 public:
  explicit RecordingRoot(Application* owner) : Automata(owner, AutomataId('C', 0, 0)) {}
  void handleMessage(const std::shared_ptr<Message>& message) override {
    if (auto ended = std::dynamic_pointer_cast<CpConnectEnded>(message)) {
      // Messages are handled on an application thread while the test thread polls ended(), so both
      // sides take the lock.
      std::lock_guard<std::mutex> guard(lock_);
      ended_.push_back(ended);
    }
  }
  // Returns a copy of the list, so the caller can look through it without the lock while further
  // results are being added. The messages themselves are shared, not copied.
  std::vector<std::shared_ptr<CpConnectEnded>> ended() {
    std::lock_guard<std::mutex> guard(lock_);
    return ended_;
  }

 private:
  std::mutex lock_;
  std::vector<std::shared_ptr<CpConnectEnded>> ended_;
};

// The remote attempt: counts the aborts it receives.
class FakeChild : public Automata {
 public:
  FakeChild(Application* owner, std::uint32_t id) : Automata(owner, AutomataId('c', id, 0)) {}
  void handleMessage(const std::shared_ptr<Message>& message) override {
    if (std::dynamic_pointer_cast<CpAbortConnect>(message)) aborts.fetch_add(1);
  }
  // Atomic because it is raised while a message is handled and polled from the test thread.
  // Messages other than CpAbortConnect leave it unchanged.
  std::atomic<int> aborts{0};
};

class TestApplication : public Application {
 public:
  TestApplication() : Application("connectbasetest", 2) {}
  // Null until initRootAutomata() has run, so results can be read only after the application has
  // been initialised.
  std::shared_ptr<RecordingRoot> root;

 protected:
  bool initRootAutomata(std::int32_t& /*reason*/) override {
    root = std::make_shared<RecordingRoot>(this);
    insertAutomata(root);
    return true;
  }
  // Reports success without opening anything, so initialisation does not depend on a network.
  bool initChannels(std::int32_t& /*reason*/) override { return true; }
};

// A relay that is never used: only its presence in the connect data matters here.
class IdleRelay : public FallbackConnection {
 public:
  // The handler is dropped without being called, here and in the send and receive methods below.
  // Code that started an operation on this relay would therefore wait for a completion that does
  // not come.
  void asyncConnect(ConnectHandler) override {}
  void asyncSendPacket(const std::uint8_t*, std::size_t, SendHandler) override {}
  void asyncRecvPacket(std::uint8_t*, std::size_t, RecvHandler) override {}
  bool stop() override { return true; }
  bool close() override { return true; }
  bool isDataPhase() const override { return false; }
  bool isClosed() const override { return false; }
  bool isReliable() const override { return true; }
  bool usedUnencryptedHandshake() const override { return false; }
  bool wantsKeepAlive() const override { return false; }
  Nsi nsi() const override { return Nsi{}; }
  std::string name() const override { return "idle relay"; }
  Endpoint remoteEndpoint() const override { return Endpoint(); }
  Endpoint localEndpoint() const override { return Endpoint(); }
  std::string stateName() const override { return "FB_IDLE"; }
  TrafficCounters statistics() const override { return TrafficCounters(); }
};

// Builds a running application and a context whose factories record what the automaton asks for. A
// test adjusts the context or the flags first, then calls start(), then feeds in results with
// local(), localError(), remoteFailure() or post().
class ConnectBaseTest : public ::testing::Test {
 protected:
  // The configuration is read before the application is created, and the application must be
  // initialised and running before an automaton is inserted. A failed ASSERT leaves this method
  // early, so later members may still be null when TearDown() runs.
  void SetUp() override {
    configuration_ = std::make_unique<TestConfiguration>(std::initializer_list<std::string>{});
    ASSERT_TRUE(configuration_->readOk());
    application_ = std::make_unique<TestApplication>();
    std::int32_t reason = -1;
    ASSERT_TRUE(application_->initialise(reason));
    application_->automataList()->setTeardownWaitMs(0);
    ASSERT_TRUE(application_->run());

    context_ = std::make_shared<ConnectBaseContext>();
    context_->application = application_.get();
    // Ten minutes is far longer than a test lasts, so a time-out seen in a test is one that it
    // posted itself. The test of the limit replaces this value before it calls start().
    context_->connectLimit = std::chrono::milliseconds(std::chrono::minutes(10));
    context_->makeChild = [this](const ConnectBaseContext::ChildRequest& request) {
      ConnectChild child;
      // The request is recorded before the refusal below, so a test can see it even when no child
      // is made. Refusing means returning a ConnectChild whose automata is empty.
      childRequests.push_back(request);
      if (!childCreatable) return child;
      child_ = std::make_shared<FakeChild>(application_.get(), request.connectId);
      child.automata = child_;
      // The three hooks only note what they were given, and the tests compare these notes after
      // start().
      child.configureRetransmission = [this](int maxCount, int initialMs) {
        retransmission = {maxCount, initialMs};
      };
      child.setCryptoMayBeDisabled = [this](bool value) { cryptoMayBeDisabled = value; };
      child.createValidFacade = [this] {
        // The child is registered before its attempt starts.
        facadeCreatedRegistered =
            application_->automataList()->find(AutomataId('c', kConnectId, 0)) != nullptr;
      };
      return child;
    };
    context_->makeLocal = [this](LocalConnectionOptions options,
                                 std::function<void(LocalConnectionResult)> callback) {
      // local() reads the callback under the same lock. The callback is stored instead of called,
      // so the local attempt stays pending until the test supplies a result.
      std::lock_guard<std::mutex> guard(localLock_);
      localOptions = options;
      localCallback_ = std::move(callback);
      // The deleter below holds its own reference to the flag, so it can still write to it if the
      // attempt is released after the fixture has let go. The returned pointer carries no useful
      // value; its lifetime stands for the attempt.
      auto alive = localAlive_;
      *alive = true;
      // Dropping the attempt cancels it.
      return std::shared_ptr<void>(new int(0), [alive](int* p) {
        *alive = false;
        delete p;
      });
    };
    data_ = std::make_shared<ClientPeerConnectData>(std::make_shared<ConnectHandle>());
  }
  // The automata are released before the application because they were built with a plain pointer
  // to it. The null check covers a SetUp() that stopped early. Recorded values such as
  // childRequests are not cleared, so a test that rebuilds the fixture for each case keeps the
  // entries of earlier cases.
  void TearDown() override {
    base_.reset();
    child_.reset();
    if (application_) application_->stop(false);
    application_.reset();
  }

  // The automaton is inserted before startConnect(), so that messages addressed to kBaseId can
  // find it from the moment the attempts run. Without an argument it gets a null gate.
  void start(std::shared_ptr<ConnectWriteGate> gate = nullptr) {
    base_ = std::make_shared<Base>(context_, kConnectId, "device.example", nullptr, data_,
                                   std::move(gate));
    application_->insertAutomata(base_);
    base_->startConnect();
  }
  // Finishes the local attempt on the calling thread. The callback is copied under the lock and
  // called after the lock is released, because makeLocal takes the same non-recursive mutex and
  // would block if the callback led back to it. start() must have run, or there is no callback to
  // call; the ASSERT then leaves only this helper, not the test.
  void local(LocalConnectionResult result) {
    std::function<void(LocalConnectionResult)> callback;
    {
      std::lock_guard<std::mutex> guard(localLock_);
      callback = localCallback_;
    }
    ASSERT_TRUE(callback);
    callback(std::move(result));
  }
  void localError(int value) { local(makeTarvoErrorCode(value)); }
  void post(std::shared_ptr<Message> message) {
    application_->automataList()->enqueueMessage(std::move(message));
  }
  // Sends the failure to the automaton as a message, the way the child's report arrives, so it is
  // handled later on another thread and not before this call returns.
  void remoteFailure(std::int32_t status) {
    auto message = std::make_shared<CpRemoteConnectEnded>(kBaseId);
    message->status = status;
    post(message);
  }
  // A remote success over a relay only (no UD bit): the handshake, one relay and the crypto.
  std::shared_ptr<CpRemoteConnectEnded> relayedSuccess(bool withRelay = true) {
    auto message = std::make_shared<CpRemoteConnectEnded>(kBaseId);
    message->status = 0;
    message->handshake = std::make_shared<FacadeContextCP_SP>(kConnectId, 2, true);
    // Without the relay the message still says status 0 but offers no way to carry data, which
    // lets a test tell a reported success from a usable one.
    if (withRelay) message->fallbackConnections.push_back(std::make_shared<IdleRelay>());
    message->connectionCrypto =
        std::make_shared<CryptoHelper>(makeCryptoContext(), Nsi{kConnectId, 9, 0}, 2);
    // Returned without being posted, so a test can keep the pointer and later compare its parts
    // with what ended up in the connect data.
    return message;
  }
  // Returns false when the wait runs out, so callers wrap it in ASSERT_TRUE before they look at
  // the result.
  bool awaitEnded() {
    return waitUntil([&] { return !application_->root->ended().empty(); });
  }
  // Only to check that nothing more arrives.
  void settle() { std::this_thread::sleep_for(50ms); }
  int endedCount() { return static_cast<int>(application_->root->ended().size()); }
  // Reads the first recorded result, so at least one must exist: front() on an empty vector is
  // undefined. Call awaitEnded() first.
  std::int32_t endedType() { return application_->root->ended().front()->result(); }
  bool localAlive() { return localAlive_->load(); }
  // The attempt is dropped right after the result is posted, on the automaton's worker.
  bool awaitLocalDropped() {
    return waitUntil([&] { return !localAlive(); });
  }

  std::unique_ptr<TestConfiguration> configuration_;
  std::unique_ptr<TestApplication> application_;
  std::shared_ptr<ConnectBaseContext> context_;
  std::shared_ptr<ClientPeerConnectData> data_;
  std::shared_ptr<Base> base_;
  std::shared_ptr<FakeChild> child_;
  // Read when the automaton asks for a child, so it has to be set before start().
  bool childCreatable = true;
  std::vector<ConnectBaseContext::ChildRequest> childRequests;
  // The pair of -1 marks that the child's retransmission hook has not been called.
  std::pair<int, int> retransmission{-1, -1};
  // Empty means that the hook was not called, which a plain bool could not tell apart from a call
  // with false.
  std::optional<bool> cryptoMayBeDisabled;
  bool facadeCreatedRegistered = false;
  LocalConnectionOptions localOptions;

 private:
  std::mutex localLock_;
  std::function<void(LocalConnectionResult)> localCallback_;
  // Starts false, turns true when makeLocal hands out an attempt and false again when that attempt
  // is released.
  std::shared_ptr<std::atomic<bool>> localAlive_ = std::make_shared<std::atomic<bool>>(false);
};

TEST(ConnectBaseTables, ScoreResultsPicksTheMostTellingStatusAndTheEarlierOfATie) {
  struct Case {
    const char* name;
    std::initializer_list<std::int32_t> statuses;
    std::int32_t expected;
  };
  // Each pick follows from the scores in the second table. For {1000003, 1000015} the scores are
  // 20 and 40, so 1000015 wins. For {1, 1000025} they are -5 and 0, so even an unlisted code beats
  // a pending one. For {1000026, 1000021, 1} they are 10, 10 and -5, and the earlier of the two
  // tens stays. An empty list gives 1, the same as when everything is pending.
  const Case cases[] = {
      {"empty", {}, 1},
      {"both pending", {1, 1}, 1},
      {"success beats all", {1000011, 0, 1000015}, 0},
      {"40 beats an unlisted code", {1000015, 1000023}, 1000015},
      {"50 beats 10", {1000009, 1000011}, 1000011},
      {"time-out first wins a tie at 10", {1000026, 1000021, 1}, 1000026},
      {"telling failure beats the time-out", {1000026, 1000011, 1}, 1000011},
      {"pending never beats the time-out", {1000026, 1, 1}, 1000026},
      {"unlisted beats pending", {1, 1000025}, 1000025},
      {"earlier of two 50s", {1000034, 1000029}, 1000034},
      {"no socket beats a time-out", {1000003, 1000026}, 1000003},
      {"a device unknown to the base station beats no socket", {1000003, 1000015}, 1000015},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Base::scoreResults(c.statuses), c.expected);
  }
  // The gaps between the scores matter more than their size: success is above every failure,
  // pending is below everything, and a code without an entry, such as 1000025, gets 0 and so lies
  // between pending and the listed failures.
  const struct {
    std::int32_t status;
    int score;
  } scores[] = {
      {0, 100},      {1, -5},       {1000009, 10}, {1000021, 10}, {1000026, 10}, {1000033, 10},
      {1000015, 40}, {1000011, 50}, {1000012, 50}, {1000020, 50}, {1000027, 50}, {1000028, 50},
      {1000029, 50}, {1000030, 50}, {1000031, 50}, {1000032, 50}, {1000034, 50}, {1000025, 0},
      {1000023, 0},  {7003, 0},     {1000003, 20},
  };
  for (const auto& s : scores) {
    SCOPED_TRACE(s.status);
    EXPECT_EQ(Base::scoreOf(s.status), s.score);
  }
}

// Both 1 (pending) and -1 are in the table, so neither a check for non-zero nor one for
// non-negative could replace the comparison with 0.
TEST(ConnectBaseTables, ConnectedOnlyForZero) {
  const struct {
    std::int32_t status;
    bool connected;
  } cases[] = {
      {0, true},        {1, false},       {1000009, false}, {1000011, false}, {1000015, false},
      {1000020, false}, {1000021, false}, {1000027, false}, {1000034, false}, {1000026, false},
      {7003, false},    {-1, false},      {1000003, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(Base::isConnectedStatus(c.status), c.connected);
  }
}

// Errors with their own entry keep their meaning, while canceled and stopped fall through to the
// general 1000009. The status chosen here also decides the score: device_not_found becomes 1000015
// and scores 40, canceled becomes 1000009 and scores 10.
TEST(ConnectBaseTables, LocalErrorsMapToStatuses) {
  const struct {
    int value;
    std::int32_t status;
  } cases[] = {
      {tarvoerr::device_not_found, 1000015},
      {tarvoerr::max_retransmissions, 1000026},
      {tarvoerr::microserver_busy, 1000021},
      {tarvoerr::access_denied, 1000011},
      {tarvoerr::encryption_mismatch, 1000020},
      {tarvoerr::connection_aborted, 1000033},
      {tarvoerr::bad_key_id, 1000029},
      {tarvoerr::bad_key, 1000034},
      {tarvoerr::client_missing_capabilities, 1000030},
      {tarvoerr::device_missing_capabilities, 1000031},
      {tarvoerr::psk_not_supported, 1000032},
      {tarvoerr::canceled, 1000009},
      {tarvoerr::stopped, 1000009},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Base::errorToStatus(makeTarvoErrorCode(c.value)), c.status);
  }
  // Another category's 16 is not "Device not found".
  EXPECT_EQ(Base::errorToStatus(boost::system::error_code(16, boost::system::generic_category())),
            1000009);
  // A socket the system refused is reported as such, whichever category carries it.
  const struct {
    // EMFILE comes with the system category and ENFILE with the generic one, and both must give
    // 1000003. ECONNREFUSED is the counterexample: a system error that is not about obtaining a
    // socket stays at 1000009. The distinction shows up later, as 1000003 scores 20 and so
    // outranks a time-out at 10.
    boost::system::error_code error;
    std::int32_t status;
  } system[] = {
      {{EMFILE, boost::system::system_category()}, 1000003},
      {{ENFILE, boost::system::generic_category()}, 1000003},
      {{ENOBUFS, boost::system::system_category()}, 1000003},
      {{EADDRNOTAVAIL, boost::system::system_category()}, 1000003},
      {{ECONNREFUSED, boost::system::system_category()}, 1000009},
  };
  for (const auto& c : system) {
    SCOPED_TRACE(c.error.message());
    EXPECT_EQ(Base::errorToStatus(c.error), c.status);
  }
}

// Needs only the log fixture and no application, because the functions under test are static.
class ConnectBaseLogTest : public FreshLogTest {};

TEST_F(ConnectBaseLogTest, UnlistedStatusesAndUnhandledErrorsAreLogged) {
  resetLog({"CONNECTION.trace"});
  EXPECT_EQ(Base::scoreResults({1000025}), 1000025);
  EXPECT_TRUE(capture->contains("Unknown reason 1000025 scoring it as 0"));
  // The returned status is ignored here because the mapping table test covers it; only the log
  // line counts.
  Base::errorToStatus(makeTarvoErrorCode(tarvoerr::canceled));
  EXPECT_TRUE(capture->contains("non handled error code Canceled returning connection error"));
  EXPECT_FALSE(Base::isConnectedStatus(1000026));
  EXPECT_TRUE(capture->contains("Unknown status 1000026"));
}

TEST_F(ConnectBaseTest, StartConfiguresTheChildAndTheLocalAttempt) {
  // Set before start(), because the value is handed to the child while the request is being
  // started.
  data_->setCryptoMayBeDisabled(true);
  context_->localPsk = [](const std::string& host) -> std::optional<LocalConnectionPsk> {
    // Answers only for the expected host, so a lookup under another name would show up below as a
    // missing psk.
    if (host != "device.example") return std::nullopt;
    LocalConnectionPsk psk;
    psk.pskId.fill(7);
    psk.key.fill(9);
    return psk;
  };
  start();
  ASSERT_EQ(childRequests.size(), 1u);
  EXPECT_EQ(childRequests[0].deviceName, "device.example");
  EXPECT_EQ(childRequests[0].connectId, kConnectId);
  EXPECT_EQ(childRequests[0].protocolVersion, 2) << "configured 0 means version 2";
  EXPECT_EQ(retransmission, std::make_pair(6, 500));
  EXPECT_EQ(cryptoMayBeDisabled, std::optional<bool>(true));
  // The hook looked the child up in the automata list at the moment it was called, so this proves
  // the order of registration and start, which could not be seen afterwards.
  EXPECT_TRUE(facadeCreatedRegistered);
  EXPECT_EQ(base_->state(), Base::CONNECTING);

  EXPECT_EQ(localOptions.deviceId, "device.example");
  EXPECT_EQ(localOptions.clientPeerNsi, std::optional<std::uint32_t>(kConnectId));
  EXPECT_EQ(localOptions.clientEmail, std::optional<std::string>(""));
  EXPECT_FALSE(localOptions.clientFingerprint);
  ASSERT_TRUE(localOptions.psk);
  EXPECT_EQ(localOptions.psk->key[0], 9);
  // The local attempt has its own figures, 1000 ms and 3 attempts, separate from the 500 ms and
  // the count of 6 given to the child above.
  EXPECT_EQ(localOptions.retransmitIntervalMs, 1000ms);
  EXPECT_EQ(localOptions.maxAttempts, 3);
  EXPECT_FALSE(localOptions.port);
}

// The local result alone settles the request. The child has not reported by then, so it has to be
// told to stop.
TEST_F(ConnectBaseTest, LocalSuccessBeatsASlowRemoteAndAbortsIt) {
  start();
  const boost::asio::ip::udp::endpoint device(boost::asio::ip::make_address("127.0.0.1"), 9);
  LocalUnencryptedResult result;
  result.nsi = Nsi{kConnectId, 77, 0};
  result.endpoint = device;
  result.info.set(MicroInfoKey::VERSION, "2.1");
  local(result);
  ASSERT_TRUE(awaitEnded());
  EXPECT_EQ(endedType(), ConnectionData::UDP);
  EXPECT_EQ(application_->root->ended().front()->connectId(), kConnectId);
  EXPECT_EQ(data_->reason(), 0);
  EXPECT_EQ(data_->state(), ClientPeerConnectData::U_DIRECT);
  ASSERT_TRUE(data_->getCryptoHelper());
  EXPECT_TRUE(data_->getCryptoHelper()->isNullCrypto());
  EXPECT_EQ(data_->microInfo(), result.info);
  EXPECT_TRUE(awaitLocalDropped()) << "the finished attempt is released";
  // The abort travels to the child as a message of its own, so it can arrive after the result has
  // been recorded and has to be waited for.
  ASSERT_TRUE(waitUntil([&] { return child_->aborts.load() == 1; }));

  // The remote success that arrives afterwards changes nothing.
  post(relayedSuccess());
  post(std::make_shared<CpConnectTimeout>(kBaseId));
  settle();
  EXPECT_EQ(endedCount(), 1);
  EXPECT_EQ(base_->state(), Base::CONNECTED);
  // The late success carried one relay, so a write after the end of the request would leave an
  // entry here.
  EXPECT_TRUE(data_->getFallbackConnections().empty());
  EXPECT_EQ(child_->aborts.load(), 1);
}

// Once the requester stopped waiting (the root closed the gate), a late result writes nothing
// into the connect data, posts nothing and stops both attempts.
TEST_F(ConnectBaseTest, LateResultsAfterTheGateClosedWriteNothing) {
  auto gate = std::make_shared<ConnectWriteGate>();
  start(gate);
  // Closed only after start(), so both attempts are already under way and their results meet a
  // closed gate.
  gate->close();
  LocalUnencryptedResult result;
  result.nsi = Nsi{kConnectId, 77, 0};
  result.endpoint = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 9);
  result.info.set(MicroInfoKey::VERSION, "2.1");
  local(result);
  post(relayedSuccess());
  EXPECT_TRUE(awaitLocalDropped());
  ASSERT_TRUE(waitUntil([&] { return child_->aborts.load() == 1; }));
  settle();
  EXPECT_EQ(endedCount(), 0);
  EXPECT_EQ(base_->state(), Base::ENDED);
  // These are the values of connect data that nobody has written to: reason -1, state U_NONE, no
  // crypto, no relays and no device information.
  EXPECT_EQ(data_->reason(), -1);
  EXPECT_EQ(data_->state(), ClientPeerConnectData::U_NONE);
  EXPECT_FALSE(data_->getCryptoHelper());
  EXPECT_TRUE(data_->getFallbackConnections().empty());
  EXPECT_TRUE(data_->microInfo().entries().empty());
}

// Both kinds of local result are reported as UDP. The type of the result decides the state: this
// one gives U_LOCAL, while LocalUnencryptedResult gives U_DIRECT.
TEST_F(ConnectBaseTest, LegacyLocalResultGivesALanConnection) {
  start();
  LocalLegacyResult result;
  result.endpoint = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 9);
  local(result);
  ASSERT_TRUE(awaitEnded());
  EXPECT_EQ(endedType(), ConnectionData::UDP);
  EXPECT_EQ(data_->state(), ClientPeerConnectData::U_LOCAL);
  EXPECT_TRUE(data_->hasMicroConnection());
}

TEST_F(ConnectBaseTest, RemoteSuccessOverARelayOnlyGivesTcp) {
  // The capture and the log level are set up before start(), so that lines written during the
  // connect are caught.
  LogCapture log;
  logEnable("CONNECTION.info", __FILE__, __LINE__);
  start();
  auto message = relayedSuccess();
  post(message);
  ASSERT_TRUE(awaitEnded());
  EXPECT_EQ(endedType(), ConnectionData::TCP);
  EXPECT_EQ(data_->reason(), 0);
  EXPECT_EQ(data_->getFallbackConnections().size(), 1u);
  // Compares pointers: the connect data must hold the very crypto object that the message
  // delivered, not an equal one.
  EXPECT_EQ(data_->getCryptoHelper(), message->connectionCrypto);
  EXPECT_EQ(data_->nsi(), message->handshake->nsi());
  EXPECT_EQ(data_->state(), ClientPeerConnectData::U_NONE) << "no UD bit: no remote result";
  EXPECT_TRUE(log.contains(" API: connectTo returns TCP"));
  EXPECT_TRUE(awaitLocalDropped()) << "the local attempt is cancelled";
  // A missing abort cannot be waited for, so the test leaves time for one to arrive before it
  // checks that the count is still 0.
  settle();
  EXPECT_EQ(child_->aborts.load(), 0) << "a child that reported is not aborted";
}

TEST_F(ConnectBaseTest, BothAttemptsFailWithTheBestScoredReason) {
  struct Case {
    const char* name;
    int localError;
    std::int32_t remoteStatus;
    bool remoteFirst;
    std::int32_t reason;
  };
  // In the first case device_not_found becomes 1000015 with 40 points against 0 for 1000023. In
  // the second canceled becomes 1000009 with 10 points against 50 for 1000011. In the third both
  // 1000021 and 1000009 have 10 points, and the local status is kept.
  const Case cases[] = {
      {"not found beats unlisted", tarvoerr::device_not_found, 1000023, false, 1000015},
      {"access denied beats connection error", tarvoerr::canceled, 1000011, true, 1000011},
      {"tie keeps the local one", tarvoerr::microserver_busy, 1000009, false, 1000021},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An automaton serves one request, so each case needs a new one. The fixture is torn down and
    // rebuilt by hand, and the framework's own TearDown() then handles the last case.
    TearDown();
    SetUp();
    start();
    if (c.remoteFirst) remoteFailure(c.remoteStatus);
    localError(c.localError);
    if (!c.remoteFirst) remoteFailure(c.remoteStatus);
    ASSERT_TRUE(awaitEnded());
    settle();
    EXPECT_EQ(endedCount(), 1);
    EXPECT_EQ(endedType(), ConnectionData::FAILURE);
    EXPECT_EQ(data_->reason(), c.reason);
    EXPECT_EQ(base_->state(), Base::ENDED);
    EXPECT_EQ(child_->aborts.load(), 0);
  }
}

// A status of 0 is not enough: with neither a relay nor a direct path the remote result is turned
// into 1000009. That scores 10, so the local 1000015 with 40 becomes the reported reason.
TEST_F(ConnectBaseTest, RemoteSuccessWithoutAnyPathIsAFailure) {
  start();
  post(relayedSuccess(/*withRelay=*/false));
  localError(tarvoerr::device_not_found);
  ASSERT_TRUE(awaitEnded());
  EXPECT_EQ(endedType(), ConnectionData::FAILURE);
  EXPECT_EQ(base_->remoteResult().status, 1000009);
  EXPECT_EQ(data_->reason(), 1000015);
}

TEST_F(ConnectBaseTest, TimeOutReportsTheTimeOutUnlessAFailureTellsMore) {
  struct Case {
    const char* name;
    std::optional<int> localError;
    std::int32_t reason;
  };
  // The time-out takes part in the scoring as 1000026 with 10 points. Busy becomes 1000021, also
  // 10, and loses the tie; access denied becomes 1000011 with 50 and wins.
  const Case cases[] = {
      {"nothing reported", std::nullopt, 1000026},
      {"busy ties at 10, the time-out stays", tarvoerr::microserver_busy, 1000026},
      {"access denied is reported", tarvoerr::access_denied, 1000011},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    start();
    if (c.localError) {
      localError(*c.localError);
      // Waits until the local failure has been stored. Otherwise the time-out posted next could be
      // handled first, and the outcome would depend on timing.
      ASSERT_TRUE(waitUntil([&] { return base_->localResult().status != Base::kPending; }));
    }
    post(std::make_shared<CpConnectTimeout>(kBaseId));
    ASSERT_TRUE(awaitEnded());
    EXPECT_EQ(endedType(), ConnectionData::FAILURE);
    EXPECT_EQ(data_->reason(), c.reason);
    ASSERT_TRUE(waitUntil([&] { return child_->aborts.load() == 1; }));
  }
}

TEST_F(ConnectBaseTest, TheLimitIsArmedAtStart) {
  // Changed before start(), which arms the limit. No time-out message is posted in this test, so
  // the result can only come from the automaton's own limit.
  context_->connectLimit = 20ms;
  start();
  ASSERT_TRUE(awaitEnded());
  EXPECT_EQ(data_->reason(), 1000026);
  EXPECT_TRUE(awaitLocalDropped());
}

TEST_F(ConnectBaseTest, AbortEndsWithUserAbortOnceAndLaterMessagesChangeNothing) {
  start();
  post(std::make_shared<CpAbortConnect>(kBaseId));
  ASSERT_TRUE(awaitEnded());
  EXPECT_EQ(endedType(), ConnectionData::FAILURE);
  EXPECT_EQ(data_->reason(), 7003);
  EXPECT_TRUE(awaitLocalDropped());
  ASSERT_TRUE(waitUntil([&] { return child_->aborts.load() == 1; }));

  // The request has already ended, so a second abort must not reach the child again, and neither
  // the time-out nor the late success may replace the reason 7003.
  post(std::make_shared<CpAbortConnect>(kBaseId));
  post(std::make_shared<CpConnectTimeout>(kBaseId));
  post(relayedSuccess());
  settle();
  EXPECT_EQ(endedCount(), 1);
  EXPECT_EQ(data_->reason(), 7003);
  EXPECT_EQ(child_->aborts.load(), 1);
}

// Without a child the request fails with 1000009 during the start instead of going on with the
// local attempt alone. The flag is cleared before start() because the factory reads it there.
TEST_F(ConnectBaseTest, ChildThatCannotBeMadeEndsTheRequestAtOnce) {
  childCreatable = false;
  start();
  ASSERT_TRUE(awaitEnded());
  EXPECT_EQ(endedType(), ConnectionData::FAILURE);
  EXPECT_EQ(data_->reason(), 1000009);
  EXPECT_EQ(base_->state(), Base::ENDED);
  EXPECT_FALSE(localAlive()) << "no local attempt was started";
  // An abort for the ended request posts nothing more.
  post(std::make_shared<CpAbortConnect>(kBaseId));
  settle();
  EXPECT_EQ(endedCount(), 1);
}

}  // namespace
}  // namespace tarvo::test
