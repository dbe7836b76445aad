#include "app/clientpeer/clientpeer_root_automata.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/clientpeer/clientpeer_connect_data.h"
#include "app/clientpeer/clientpeer_connect_ended.h"
#include "app/clientpeer/clientpeer_messages.h"
#include "comm/packet/packet.h"
#include "framework/application.h"
#include "framework/automatalist.h"
#include "statistics/client/statistics_automata_client.h"
#include "support/config_fixture.h"
#include "support/wait.h"

namespace tarvo::test {
namespace {

using namespace std::chrono_literals;

// How a fake connect automaton behaves: what it posts when started and when told to abort.
// kWriteThenEnd writes its connection id (cp = connect id, sp = kServerPart) into the connect
// data through the gate and posts a failure; kWriteUntilClosed writes into the data from a
// thread of its own for as long as the gate lets it, and posts TCP after a number of writes.
enum class Behaviour {
  kSucceedTcp,
  kSucceedUdp,
  kFailAtStart,
  kSilent,
  kEndOnAbort,
  kWriteThenEnd,
  kWriteUntilClosed
};

constexpr std::uint32_t kServerPart = 77;

class FakeConnectAutomata : public Automata {
 public:
  FakeConnectAutomata(Application* owner, const ConnectAutomataMaker::Request& request,
                      Behaviour behaviour, int writesBeforeEnd = 0)
      : Automata(owner, AutomataId('n', request.connectId, 0)),
        connectId_(request.connectId),
        behaviour_(behaviour),
        data_(request.data),
        gate_(request.gate),
        writesBeforeEnd_(writesBeforeEnd) {}
  ~FakeConnectAutomata() override { join(); }

  void join() {
    if (writer_.joinable()) writer_.join();
  }

  void start() {
    switch (behaviour_) {
      case Behaviour::kWriteThenEnd:
        if (auto pass = gate_->enter()) {
          data_->setConnectInfo(Nsi{connectId_, kServerPart, 0}, 2, PeerCapability());
        }
        post(0);
        break;
      case Behaviour::kWriteUntilClosed:
        writer_ = std::thread([this] {
          // Bounded, so that a gate left open shows as a failure rather than a hang.
          for (int written = 0; written < writesBeforeEnd_ + 1000000; ++written) {
            if (written == writesBeforeEnd_) post(2);
            auto pass = gate_->enter();
            if (!pass) return;
            data_->setReason(written);
          }
        });
        break;
      case Behaviour::kSucceedTcp:
        post(2);
        break;
      case Behaviour::kSucceedUdp:
        post(3);
        break;
      case Behaviour::kFailAtStart:
        post(0);
        break;
      default:
        break;
    }
  }
  void handleMessage(const std::shared_ptr<Message>& message) override {
    if (!std::dynamic_pointer_cast<CpAbortConnect>(message)) return;
    aborts_.fetch_add(1);
    if (behaviour_ == Behaviour::kEndOnAbort) post(0);
  }
  int aborts() const { return aborts_.load(); }

 private:
  void post(std::int32_t result) {
    owner()->automataList()->enqueueMessage(std::make_shared<CpConnectEnded>(connectId_, result));
  }
  const std::uint32_t connectId_;
  const Behaviour behaviour_;
  const std::shared_ptr<ClientPeerConnectData> data_;
  const std::shared_ptr<ConnectWriteGate> gate_;
  const int writesBeforeEnd_;
  std::thread writer_;
  std::atomic<int> aborts_{0};
};

// Stands in for the statistics automaton: keeps the statistics messages it is given.
class StatisticsSink : public Automata {
 public:
  explicit StatisticsSink(Application* owner) : Automata(owner, statisticsAutomataId()) {}
  void handleMessage(const std::shared_ptr<Message>& message) override {
    if (auto statistics = std::dynamic_pointer_cast<StatisticsMessageClient>(message)) {
      std::lock_guard<std::mutex> guard(lock_);
      received_.push_back(statistics);
    }
  }
  std::vector<std::shared_ptr<StatisticsMessageClient>> received() {
    std::lock_guard<std::mutex> guard(lock_);
    return received_;
  }

 private:
  std::mutex lock_;
  std::vector<std::shared_ptr<StatisticsMessageClient>> received_;
};

// An application whose root automaton makes fake connect automata of the chosen behaviour.
class RootApplication : public Application {
 public:
  RootApplication(std::chrono::milliseconds limit) : Application("roottest", 3), limit_(limit) {}
  ~RootApplication() override = default;

  std::shared_ptr<ClientPeerRootAutomata> root;
  std::atomic<Behaviour> behaviour{Behaviour::kSucceedTcp};
  std::atomic<bool> creatable{true};
  std::atomic<int> created{0};
  std::atomic<int> writesBeforeEnd{0};
  // Runs when a connect automaton is asked for, before it exists (set before connects start).
  std::function<void()> onCreate;
  std::shared_ptr<StatisticsSink> statistics;

  std::vector<std::shared_ptr<FakeConnectAutomata>> made() {
    std::lock_guard<std::mutex> guard(lock_);
    return made_;
  }

 protected:
  bool initRootAutomata(std::int32_t& /*reason*/) override {
    ConnectAutomataMaker maker;
    maker.create =
        [this](const ConnectAutomataMaker::Request& request) -> std::shared_ptr<Automata> {
      created.fetch_add(1);
      if (onCreate) onCreate();
      if (!creatable.load()) return nullptr;
      auto automata = std::make_shared<FakeConnectAutomata>(this, request, behaviour.load(),
                                                            writesBeforeEnd.load());
      std::lock_guard<std::mutex> guard(lock_);
      made_.push_back(automata);
      return automata;
    };
    maker.start = [](const std::shared_ptr<Automata>& automata) {
      std::static_pointer_cast<FakeConnectAutomata>(automata)->start();
    };
    root = std::make_shared<ClientPeerRootAutomata>(this, automataList(), nullptr, maker, limit_);
    insertAutomata(root);
    statistics = std::make_shared<StatisticsSink>(this);
    insertAutomata(statistics);
    return true;
  }
  bool initChannels(std::int32_t& /*reason*/) override { return true; }

 private:
  const std::chrono::milliseconds limit_;
  std::mutex lock_;
  std::vector<std::shared_ptr<FakeConnectAutomata>> made_;
};

class ClientPeerRootTest : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds limit) {
    configuration_ = std::make_unique<TestConfiguration>(std::initializer_list<std::string>{});
    ASSERT_TRUE(configuration_->readOk());
    application_ = std::make_unique<RootApplication>(limit);
    std::int32_t reason = -1;
    ASSERT_TRUE(application_->initialise(reason));
    application_->automataList()->setTeardownWaitMs(0);
    ASSERT_TRUE(application_->run());
  }
  void TearDown() override {
    if (application_) application_->stop(false);
    application_.reset();
  }
  std::int32_t connect(const std::shared_ptr<ConnectHandle>& handle) {
    return application_->root->connectTo("device.example", nullptr, handle);
  }

  std::unique_ptr<TestConfiguration> configuration_;
  std::unique_ptr<RootApplication> application_;
};

TEST_F(ClientPeerRootTest, ResultOfEachOutcomeAndAnAbortForEveryStartedConnect) {
  struct Case {
    const char* name;
    Behaviour behaviour;
    bool creatable;
    std::int32_t expected;
    std::chrono::milliseconds limit;  // the root's wait for a result
  };
  // A connect that answers gets a limit it cannot miss on a busy machine; only the silent one
  // runs into a short limit.
  const Case cases[] = {
      {"tcp", Behaviour::kSucceedTcp, true, 2, 30s},
      {"udp", Behaviour::kSucceedUdp, true, 3, 30s},
      {"failed", Behaviour::kFailAtStart, true, 0, 30s},
      {"not creatable", Behaviour::kSucceedTcp, false, 0, 30s},
      {"limit passes", Behaviour::kSilent, true, 0, 50ms},
  };
  std::set<std::uint32_t> ids;
  std::chrono::milliseconds running{0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.limit != running) {
      if (application_) application_->stop(false);
      application_.reset();
      start(c.limit);
      running = c.limit;
      ids.clear();
    }
    application_->behaviour = c.behaviour;
    application_->creatable = c.creatable;
    const std::size_t before = application_->made().size();
    auto handle = std::make_shared<ConnectHandle>();
    EXPECT_EQ(connect(handle), c.expected);
    EXPECT_NE(handle->id(), 0u);
    EXPECT_TRUE(ids.insert(handle->id()).second) << "connect id used twice";
    EXPECT_EQ(application_->root->waiterCount(), 0u);
    const auto made = application_->made();
    if (!c.creatable) {
      EXPECT_EQ(made.size(), before);
      continue;
    }
    ASSERT_EQ(made.size(), before + 1);
    EXPECT_EQ(made.back()->id(), AutomataId('n', handle->id(), 0));
    EXPECT_TRUE(waitUntil([&] { return made.back()->aborts() == 1; }));
  }
}

TEST_F(ClientPeerRootTest, ResultAfterTheLimitChangesNothing) {
  start(20ms);
  application_->behaviour = Behaviour::kSilent;
  auto handle = std::make_shared<ConnectHandle>();
  EXPECT_EQ(connect(handle), 0);
  application_->automataList()->enqueueMessage(std::make_shared<CpConnectEnded>(handle->id(), 2));
  // The root is still usable and the stale result reaches no later connect.
  application_->behaviour = Behaviour::kFailAtStart;
  EXPECT_EQ(connect(std::make_shared<ConnectHandle>()), 0);
  EXPECT_EQ(application_->root->waiterCount(), 0u);
}

TEST_F(ClientPeerRootTest, ClosingReleasesEveryBlockedConnectWithFailure) {
  start(std::chrono::minutes(10));
  application_->behaviour = Behaviour::kSilent;
  auto first =
      std::async(std::launch::async, [&] { return connect(std::make_shared<ConnectHandle>()); });
  auto second =
      std::async(std::launch::async, [&] { return connect(std::make_shared<ConnectHandle>()); });
  ASSERT_TRUE(waitUntil([&] { return application_->root->waiterCount() == 2; }));
  application_->root->close();
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(first.get(), 0);
  EXPECT_EQ(second.get(), 0);
  // A connect after the close does not wait for the limit either.
  auto late =
      std::async(std::launch::async, [&] { return connect(std::make_shared<ConnectHandle>()); });
  ASSERT_EQ(late.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(late.get(), 0);
}

TEST_F(ClientPeerRootTest, AbortBeforeTheIdIsDrawnStartsNoConnect) {
  start(std::chrono::minutes(10));
  application_->behaviour = Behaviour::kSilent;
  auto handle = std::make_shared<ConnectHandle>();
  EXPECT_EQ(handle->markAborted(), 0u);
  EXPECT_EQ(connect(handle), 0);
  EXPECT_EQ(application_->created.load(), 0);
  EXPECT_EQ(handle->id(), 0u);
}

// The abort comes after the id was drawn but is handled before the automaton is registered:
// the root sends it again once the automaton exists, so the connect does not wait its limit.
TEST_F(ClientPeerRootTest, AbortBeforeTheAutomatonIsRegisteredStillReachesIt) {
  start(std::chrono::minutes(10));
  application_->behaviour = Behaviour::kEndOnAbort;
  auto handle = std::make_shared<ConnectHandle>();
  application_->onCreate = [&] {
    const std::uint32_t id = handle->markAborted();
    EXPECT_NE(id, 0u);
    application_->root->abortConnection(id);
    EXPECT_TRUE(waitUntil([&] { return application_->automataList()->queueSize() == 0; }));
  };
  auto connecting = std::async(std::launch::async, [&] { return connect(handle); });
  ASSERT_EQ(connecting.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(connecting.get(), 0);
  EXPECT_GE(application_->made().back()->aborts(), 1);
}

// An abort from another thread at any moment ends the connect well before its limit: either
// the root sees the mark before it draws the id, or the abort names the drawn id.
TEST_F(ClientPeerRootTest, AbortFromAnotherThreadAlwaysReachesItsConnect) {
  start(std::chrono::minutes(10));
  application_->behaviour = Behaviour::kEndOnAbort;
  for (int round = 0; round < 40; ++round) {
    auto handle = std::make_shared<ConnectHandle>();
    std::atomic<bool> go{false};
    auto connecting = std::async(std::launch::async, [&] {
      while (!go.load()) std::this_thread::yield();
      return connect(handle);
    });
    auto aborting = std::async(std::launch::async, [&] {
      while (!go.load()) std::this_thread::yield();
      for (int spin = 0; spin < round * 50; ++spin) std::this_thread::yield();
      const std::uint32_t id = handle->markAborted();
      application_->root->abortConnection(id);
    });
    go = true;
    ASSERT_EQ(connecting.wait_for(30s), std::future_status::ready) << "round " << round;
    EXPECT_EQ(connecting.get(), 0);
    aborting.get();
  }
}

// The connect's statistics client sits in the connect data from the start; it gets the
// connection id the connect wrote, and only a failed connect is reported (kind 5).
TEST_F(ClientPeerRootTest, StatisticsClientGetsTheConnectionIdAndFailuresAreReported) {
  const struct {
    const char* name;
    Behaviour behaviour;
    std::int32_t expected;
    bool reported;
  } cases[] = {
      {"success", Behaviour::kSucceedTcp, 2, false},
      {"failure after the handshake", Behaviour::kWriteThenEnd, 0, true},
  };
  start(std::chrono::minutes(10));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    application_->behaviour = c.behaviour;
    const std::size_t before = application_->statistics->received().size();
    auto data = std::make_shared<ClientPeerConnectData>(nullptr);
    auto handle = std::make_shared<ConnectHandle>();
    EXPECT_EQ(application_->root->connectTo("device.example", data, handle), c.expected);
    const std::shared_ptr<StatisticsMessageClient> statistics = data->getStatisticsClient();
    ASSERT_TRUE(statistics);
    EXPECT_EQ(statistics->host(), "device.example");
    EXPECT_EQ(statistics->connectionType(), 0);
    if (!c.reported) {
      // Nothing is posted for a success; a wrong post would show up with the next case.
      EXPECT_EQ(application_->statistics->received().size(), before);
      continue;
    }
    ASSERT_TRUE(waitUntil([&] { return application_->statistics->received().size() > before; }));
    const auto received = application_->statistics->received();
    ASSERT_EQ(received.size(), before + 1);
    EXPECT_EQ(received.back(), statistics);
    ASSERT_GT(statistics->size(), 0);
    const auto packet =
        Packet::fromBuffer(statistics->bytes().get(), static_cast<std::size_t>(statistics->size()));
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->nsiCP(), handle->id());
    EXPECT_EQ(packet->nsiSP(), kServerPart);
  }
}

// A connect still writing when the limit passes: the requester owns the data once the call has
// returned (TSan checks the reads and writes below), and a result that arrives around the limit
// is either taken or dropped, never left in the waiter map.
TEST_F(ClientPeerRootTest, NothingWritesTheDataAfterTheLimitPassed) {
  start(2ms);
  application_->behaviour = Behaviour::kWriteUntilClosed;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    application_->writesBeforeEnd = round * round * 20;
    auto data = std::make_shared<ClientPeerConnectData>(nullptr);
    const std::int32_t result =
        application_->root->connectTo("device.example", data, std::make_shared<ConnectHandle>());
    EXPECT_TRUE(result == 0 || result == 2) << result;
    data->setReason(-7);
    EXPECT_EQ(application_->root->waiterCount(), 0u);
    application_->made().back()->join();
    EXPECT_EQ(data->reason(), -7);
  }
}

}  // namespace
}  // namespace tarvo::test
