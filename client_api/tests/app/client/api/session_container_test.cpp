// The session container alone and behind tarvoCloseSession: handles, look-ups, the clean-up
// threads, and what shutdown does with open and queued sessions.
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api_fixture.h"
#include "app/client/api/session_container.h"
#include "app/client/api/tarvo_client_facade.h"
#include "app/client/impl/utarvo/rpc_manager.h"
#include "session/fake_session.h"
#include "tarvo_client_api.h"

namespace tarvo::test {
namespace {

using tarvo::testing::FakeSession;
using namespace std::chrono_literals;
// The counter cases start just below this value, so that the wrap to 0 comes within a few added
// sessions.
constexpr std::uint32_t kLargest = std::numeric_limits<std::uint32_t>::max();

// The counter holds the last handle tried, not the next one: a container made with 100 gives 101
// first. Each case compares the whole run of handles, so a wrong skip or wrap shows up in order.
TEST(SessionContainer, HandlesCountUpFromTheCounterSkippingHandlesInUseAndWrapping) {
  const struct Case {
    const char* name;
    std::uint32_t counter;
    int addedFirst;                       // sessions added before the counter is set again
    std::uint32_t restartAt;              // where the counter is set then
    std::vector<std::uint32_t> expected;  // handles of the sessions added after that
  } cases[] = {
      {"one apart", 100, 0, 100, {101, 102, 103}},
      {"wrap to 0", kLargest - 1, 0, kLargest - 1, {kLargest, 0, 1}},
      {"skip handles in use", 10, 2, 10, {13, 14}},
      {"skip 0 after the wrap", kLargest, 1, kLargest - 1, {kLargest, 1}},
  };
  // In "skip handles in use" the counter starts at 10, two sessions take 11 and 12, and the
  // counter goes back to 10: 11 and 12 are passed over and 13 and 14 come out. In "skip 0 after
  // the wrap" the first session takes 0, because the counter stood at the largest value; restarted
  // one below that, it gives the largest value, passes over 0 and gives 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto container = std::make_shared<SessionContainer>(c.counter);
    for (int i = 0; i < c.addedFirst; ++i) container->addSession(std::make_shared<FakeSession>());
    // When no session was added first, this sets the same value the constructor was given, so the
    // first two cases test the plain count.
    container->restartCounterAt(c.restartAt);
    std::vector<std::uint32_t> handles;
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      handles.push_back(container->addSession(std::make_shared<FakeSession>()));
    }
    EXPECT_EQ(handles, c.expected);
    container->shutdown();
  }
}

TEST(SessionContainer, TheCounterStartsAtARandomValue) {
  // A set drops duplicates. Two equal starts among the four are allowed; the test fails only if
  // all four containers gave the same first handle.
  std::set<std::uint32_t> first;
  for (int i = 0; i < 4; ++i) {
    auto container = std::make_shared<SessionContainer>();
    first.insert(container->addSession(std::make_shared<FakeSession>()));
    container->shutdown();
  }
  EXPECT_GT(first.size(), 1u);
}

TEST(SessionContainer, LooksSessionsAndTheirRpcManagersUpByHandle) {
  auto container = std::make_shared<SessionContainer>(7);
  auto session = std::make_shared<FakeSession>();
  const std::uint32_t handle = container->addSession(session);
  EXPECT_EQ(container->getSession(handle), session);
  const std::shared_ptr<RpcManager> manager = container->getRpcManager(handle);
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager->session(), session) << "the manager is made for its session";
  EXPECT_EQ(container->getRpcManager(handle), manager) << "one manager per record";
  // The counter started at 7, so the one session has handle 8; 9, 0 and the largest value have not
  // been issued.
  for (const std::uint32_t unknown : {handle + 1, 0u, kLargest}) {
    EXPECT_EQ(container->getSession(unknown), nullptr);
    EXPECT_EQ(container->getRpcManager(unknown), nullptr);
    // Removing an unknown handle must be harmless; the queue is checked once after the loop, for
    // all three removals.
    container->removeSession(unknown);
  }
  EXPECT_EQ(container->queuedCount(), 0u) << "removing an unknown handle queues nothing";
  // init was not called here, so the look-up below must miss the session by the removal alone,
  // without a clean-up thread having run.
  container->removeSession(handle);
  EXPECT_EQ(container->getSession(handle), nullptr);
  container->shutdown();
}

// Shutdown closes every open and queued session exactly once on the clean-up threads, which
// then let the container go; without clean-up threads the sessions are destroyed unclosed
// with the container.
TEST(SessionContainer, ShutdownClosesEverySessionOnceAndReleasesTheContainer) {
  for (const int threads : {0, 1, 3}) {
    SCOPED_TRACE(threads);
    // The five sessions get the two largest handles and then 0, 1 and 2, so the shutdown also has
    // to find sessions on both sides of the wrap.
    auto container = std::make_shared<SessionContainer>(kLargest - 2);
    ASSERT_TRUE(container->init(threads));
    EXPECT_EQ(container->cleanupThreadCount(), static_cast<unsigned>(threads));
    // The call records are held apart from the sessions, so they can still be read after the
    // sessions are destroyed. Keeping the sessions themselves would keep them alive and make the
    // destruction check fail.
    std::vector<std::shared_ptr<FakeSession::Calls>> calls;
    std::vector<std::uint32_t> handles;
    for (int i = 0; i < 5; ++i) {
      auto session = std::make_shared<FakeSession>();
      calls.push_back(session->calls());
      handles.push_back(container->addSession(std::move(session)));
    }
    // With clean-up threads this session may be closed before or during the shutdown; its count
    // must be 1 either way. With no threads it stays queued and is destroyed with the container.
    container->removeSession(handles[1]);  // queued before the shutdown
    container->shutdown();
    // The weak pointer is taken before the test drops its own reference. It can then expire only
    // if nobody else, such as a clean-up thread, still owns the container.
    const std::weak_ptr<SessionContainer> weak = container;
    container.reset();
    EXPECT_TRUE(weak.expired()) << "the clean-up threads hold no reference after shutdown";
    for (const auto& c : calls) {
      EXPECT_EQ(c->closeCount(), threads == 0 ? 0 : 1);
      EXPECT_TRUE(c->isDestroyed());
    }
  }
}

class CloseSessionTest : public ApiTest {
 protected:
  // The thread count goes into the facade's settings before tarvoStartup, which makes the
  // container.
  void startWithCleanupThreads(int count) {
    TarvoClientFacade::Settings settings = clientFacade()->settings();
    settings.sessionCleanupThreads = count;
    clientFacade()->setSettings(settings);
    ASSERT_EQ(tarvoStartup(nullptr), TARVO_OK);
    container_ = clientFacade()->sessionContainer();
    ASSERT_NE(container_, nullptr);
  }
  // This is an owning reference: a test that expects the container to be gone after tarvoShutdown
  // must reset it first.
  std::shared_ptr<SessionContainer> container_;
};

TEST_F(CloseSessionTest, ReturnsAtOnceAndTheSessionIsClosedOnACleanupThread) {
  startWithCleanupThreads(1);
  // A fixed counter makes the handle predictable, which the log check below needs: it looks for
  // the handle as eight hex digits.
  container_->restartCounterAt(0x00ABCDE0);
  auto session = std::make_shared<FakeSession>();
  std::promise<void> release;
  // A shared future can be copied into the hook, which a plain future cannot. The 30 s limit in
  // the hook keeps a failing test from hanging for good.
  std::shared_future<void> released = release.get_future().share();
  session->setCloseHook([released] { released.wait_for(30s); });
  const std::shared_ptr<FakeSession::Calls> calls = session->calls();
  const TarvoSessionHandle handle = container_->addSession(std::move(session));
  ASSERT_EQ(handle, 0x00ABCDE1);

  EXPECT_EQ(tarvoCloseSession(handle), TARVO_OK);  // while the close is held open
  // The hook still blocks, so a count of 0 after the call has returned shows that
  // tarvoCloseSession did not wait for the close.
  EXPECT_EQ(calls->closeCount(), 0);
  EXPECT_EQ(lines_->containing(LogLevel::info, "Closing session, handle=00ABCDE1"), 1);
  release.set_value();
  ASSERT_TRUE(calls->waitForCloses(1));
  // The thread id is read only after waitForCloses has reported the close, so it has been recorded
  // by then.
  EXPECT_NE(calls->closeThread, std::this_thread::get_id());
  EXPECT_TRUE(calls->waitForDestruction()) << "the record is released after its close";

  // A second close, and handles never issued: 4, no log line, the container untouched.
  const std::uint32_t other = container_->addSession(std::make_shared<FakeSession>());
  lines_->clear();
  // The last handle equals the open session's in its low 32 bits but has bit 32 set. If the handle
  // were cut to 32 bits, this call would close that session; the look-up after the loop shows it
  // is still there.
  for (const TarvoSessionHandle bad :
       {handle, TarvoSessionHandle{0x00ABCDE5}, TarvoSessionHandle{-1},
        TarvoSessionHandle{other} + (TarvoSessionHandle{1} << 32)}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(tarvoCloseSession(bad), TARVO_INVALID_SESSION);
  }
  EXPECT_EQ(lines_->size(), 0u) << lines_->text();
  EXPECT_NE(container_->getSession(other), nullptr);
  EXPECT_EQ(container_->queuedCount(), 0u);
}

TEST_F(CloseSessionTest, WithoutCleanupThreadsClosedSessionsWaitForTheShutdown) {
  startWithCleanupThreads(0);
  auto closed = std::make_shared<FakeSession>();
  auto open = std::make_shared<FakeSession>();
  const auto closedCalls = closed->calls();
  const auto openCalls = open->calls();
  const TarvoSessionHandle handle = container_->addSession(std::move(closed));
  container_->addSession(std::move(open));
  // The call succeeds although no thread will ever close the session: TARVO_OK means that it was
  // queued, as the next two checks show.
  ASSERT_EQ(tarvoCloseSession(handle), TARVO_OK);
  EXPECT_EQ(container_->queuedCount(), 1u);
  EXPECT_FALSE(closedCalls->isDestroyed());
  const std::weak_ptr<SessionContainer> weak = container_;
  // Without this the fixture's own reference would keep the container alive and the expiry check
  // below would fail.
  container_.reset();

  ASSERT_EQ(tarvoShutdown(), TARVO_OK);
  EXPECT_TRUE(weak.expired()) << "the container is gone when tarvoShutdown returns";
  for (const auto& calls : {closedCalls, openCalls}) {
    EXPECT_TRUE(calls->isDestroyed());
    EXPECT_EQ(calls->closeCount(), 0) << "destroyed, not closed, without a clean-up thread";
  }
}

TEST_F(CloseSessionTest, ShutdownClosesEveryOpenSessionOnceBeforeItReturns) {
  startWithCleanupThreads(2);
  std::vector<std::shared_ptr<FakeSession::Calls>> calls;
  for (int i = 0; i < 4; ++i) {
    auto session = std::make_shared<FakeSession>();
    calls.push_back(session->calls());
    container_->addSession(std::move(session));
  }
  const std::weak_ptr<SessionContainer> weak = container_;
  container_.reset();
  // The counts below are read without waiting, so they hold only if tarvoShutdown returns after
  // the two threads have finished all four closes.
  ASSERT_EQ(tarvoShutdown(), TARVO_OK);
  EXPECT_TRUE(weak.expired());
  for (const auto& c : calls) {
    EXPECT_EQ(c->closeCount(), 1);
    EXPECT_TRUE(c->isDestroyed());
  }
}

}  // namespace
}  // namespace tarvo::test
