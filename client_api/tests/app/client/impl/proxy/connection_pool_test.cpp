// The session's cache of device connections for streams and tunnels, over a counting factory
// put in through the session's factory seam.
#include "app/client/impl/proxy/connection_pool.h"

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/client/impl/session/tarvo_session.h"
#include "base/error_catalogue.h"
#include "base/log.h"
#include "session/fake_session.h"
#include "support/config_fixture.h"
#include "support/counting_connection_factory.h"
#include "support/log_capture.h"

namespace tarvo::test {
namespace {

using namespace std::chrono_literals;

// What one getConnection call gave back. The error starts at a value of its own, so that a test
// can tell a slot left alone from one set to OK.
struct Result {
  std::shared_ptr<AbstractConnection> connection;
  std::int32_t error = -77;  // not written
};

class TunnelCacheTest : public FreshLogTest {
 protected:
  void SetUp() override {
    configuration_ = std::make_unique<TestConfiguration>();
    resetLog({"*.trace"});
    session_ = TarvoSession::create();
    // Put in before any connection is asked for, so that the connects of this session land in
    // factory_, where they can be held, failed and counted. The lambda keeps a plain pointer to
    // the fixture and must not be called after it is gone.
    session_->setConnectionFactoryMaker([this](std::shared_ptr<SessionInterface>) {
      ++factoriesMade_;
      return factory_;
    });
    tunnels_ = session_->getUTarvoTunnelManager();
  }

  // Keeps its state in a local Result, so tests may call it from several threads at once.
  Result get(const std::string& name) {
    Result result;
    result.connection = tunnels_->getConnection(name, session_, result.error);
    return result;
  }

  std::unique_ptr<TestConfiguration> configuration_;
  std::shared_ptr<CountingConnectionFactory> factory_ =
      std::make_shared<CountingConnectionFactory>();
  std::atomic<int> factoriesMade_{0};
  std::shared_ptr<TarvoSession> session_;
  std::shared_ptr<UTarvoTunnelManager> tunnels_;
};

TEST_F(TunnelCacheTest, TwoCallersForOneDeviceShareOneConnect) {
  factory_->hold("device");
  auto first = std::async(std::launch::async, [&] { return get("device"); });
  // Once the first caller is known to be inside the factory, it holds the device's lock, and the
  // second one has to queue behind it.
  ASSERT_TRUE(factory_->waitForWaiting("device", 1));
  auto second = std::async(std::launch::async, [&] { return get("device"); });
  // The second caller waits for the device's connect lock, not in the factory.
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  // Has to come before the two get() calls: both threads wait on the held connect and would not
  // finish without it.
  factory_->release("device");
  const Result a = first.get();
  const Result b = second.get();
  ASSERT_TRUE(a.connection);
  EXPECT_EQ(a.connection, b.connection);
  // The second caller looks in the cache again after it gets the lock. Without that second look it
  // would connect as well, and the count would be 2.
  EXPECT_EQ(factory_->connects("device"), 1);
  EXPECT_EQ(a.error, OK);
  EXPECT_EQ(b.error, -77) << "a cached connection leaves the error alone";
  EXPECT_TRUE(logged(LogLevel::trace, "Added micro tunnel to device to cache"));
  EXPECT_EQ(tunnels_->get("device"), a.connection);
}

// Closing a connection does not tell the cache. The entry is found to be closed at the next
// lookup, which removes it and returns nothing; the getConnection after that is then an ordinary
// miss and connects a second time.
TEST_F(TunnelCacheTest, AClosedCachedConnectionIsDroppedAndMadeAfresh) {
  const Result first = get("device");
  ASSERT_TRUE(first.connection);
  first.connection->close();
  EXPECT_FALSE(tunnels_->get("device"));
  EXPECT_TRUE(logged(LogLevel::trace, "Removing closed micro tunnel to device from cache"));
  const Result second = get("device");
  ASSERT_TRUE(second.connection);
  EXPECT_NE(second.connection, first.connection);
  EXPECT_EQ(factory_->connects("device"), 2);
  EXPECT_EQ(tunnels_->get("device"), second.connection);
}

TEST_F(TunnelCacheTest, AnOpenCachedConnectionIsNeitherClosedNorRemade) {
  const Result first = get("device");
  const Result again = get("device");
  EXPECT_EQ(again.connection, first.connection);
  EXPECT_EQ(factory_->connects("device"), 1);
  EXPECT_EQ(factory_->made().at(0)->closes.load(), 0);
}

// One way for a connect to go wrong: what the factory does, the error the caller must then see,
// and the line that must be logged at error level.
struct Failure {
  const char* name;
  CountingConnectionFactory::Outcome outcome;
  std::int32_t error;
  const char* line;
};

class TunnelCacheFailureTest : public TunnelCacheTest,
                               public ::testing::WithParamInterface<Failure> {};

// The second attempt is the point of the loop: had the first failure, or its unusable connection,
// been cached, the connect count would stay at 1.
TEST_P(TunnelCacheFailureTest, NothingIsCachedAndEveryAttemptConnects) {
  const Failure& c = GetParam();
  factory_->setOutcome("device", c.outcome);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    const Result result = get("device");
    EXPECT_FALSE(result.connection);
    EXPECT_EQ(result.error, c.error) << errorCodeName(result.error);
    EXPECT_NE(result.error, OK) << "a failure is never reported as success";
    EXPECT_EQ(factory_->connects("device"), attempt);
  }
  // One line for each of the two attempts.
  EXPECT_EQ(count(LogLevel::error, c.line), 2);
  EXPECT_FALSE(tunnels_->get("device"));
  // Held only by the factory's record and this copy of it: the cache let go.
  for (const auto& made : factory_->made()) EXPECT_EQ(made.use_count(), 2);
}

// The last row fails while its code says OK, and the cache must turn that into UNSPECIFIED_ERROR
// so that a caller checking the code alone does not take it for success. The names become part of
// the test names, so they may hold only letters, digits and underscores and must differ from each
// other.
INSTANTIATE_TEST_SUITE_P(
    Table, TunnelCacheFailureTest,
    ::testing::Values(Failure{"NotAMicroDevice", CountingConnectionFactory::nonMicro(),
                              UNSUPPORTED_OBJECT_TYPE,
                              "Make a uTarvo stream on something not a utarvo connection"},
                      Failure{"Aborted", CountingConnectionFactory::failure(USER_ABORT), USER_ABORT,
                              "The baseConnection was closed."},
                      Failure{"NotLoggedIn", CountingConnectionFactory::failure(NOT_LOGGED_IN),
                              NOT_LOGGED_IN, "The baseConnection was closed."},
                      Failure{"FailureWithoutACode", CountingConnectionFactory::failure(OK),
                              UNSPECIFIED_ERROR, "The baseConnection was closed."}),
    [](const ::testing::TestParamInfo<Failure>& info) { return info.param.name; });

TEST_F(TunnelCacheTest, ASlowDeviceHoldsUpOnlyItsOwnCallers) {
  factory_->hold("slow");
  auto slow = std::async(std::launch::async, [&] { return get("slow"); });
  // Makes sure that the slow connect is under way, with its lock taken, before the other device is
  // asked for.
  ASSERT_TRUE(factory_->waitForWaiting("slow", 1));
  const Result fast = get("fast");  // would block forever behind a shared lock
  EXPECT_TRUE(fast.connection);
  // Ends the held connect, which reports USER_ABORT; slow.get() below would otherwise wait without
  // end.
  factory_->abortAll();
  const Result aborted = slow.get();
  EXPECT_FALSE(aborted.connection);
  EXPECT_EQ(aborted.error, USER_ABORT);
}

// The name is the cache key as it stands. Each spelling gets a connect and an entry of its own,
// even if both mean the same device.
TEST_F(TunnelCacheTest, NamesDifferingInCaseAreSeparateEntries) {
  const Result upper = get("Device1");
  const Result lower = get("device1");
  ASSERT_TRUE(upper.connection);
  ASSERT_TRUE(lower.connection);
  EXPECT_NE(upper.connection, lower.connection);
  EXPECT_EQ(factory_->connects("Device1"), 1);
  EXPECT_EQ(factory_->connects("device1"), 1);
  EXPECT_EQ(tunnels_->get("Device1"), upper.connection);
}

TEST_F(TunnelCacheTest, AddReplacesAnEntry) {
  auto first = std::make_shared<CountingConnection>();
  auto second = std::make_shared<CountingConnection>();
  tunnels_->add("device", first);
  tunnels_->add("device", second);
  EXPECT_EQ(tunnels_->get("device"), second);
  EXPECT_EQ(first->closes.load(), 0) << "the cache closes nothing";
  // An entry put in by hand serves getConnection like one it made itself, so the factory is not
  // asked at all.
  EXPECT_EQ(get("device").connection, second);
  EXPECT_EQ(factory_->connects("device"), 0);
}

TEST_F(TunnelCacheTest, WithoutAFactoryOrPeerNothingConnects) {
  // A session double makes no factory.
  auto fake = std::make_shared<testing::FakeSession>();
  // Starts as success, so the check below fails if the call returns nothing without setting a
  // code.
  std::int32_t error = 0;
  EXPECT_FALSE(tunnels_->getConnection("device", fake, error));
  EXPECT_EQ(error, NOT_LOGGED_IN);
  // The session's own factory over a session that is not logged in.
  auto bare = TarvoSession::create();
  // Reset, or the code left by the first half would satisfy the second.
  error = 0;
  EXPECT_FALSE(bare->getUTarvoTunnelManager()->getConnection("device", bare, error));
  EXPECT_EQ(error, NOT_LOGGED_IN);
}

// Twelve callers share three names through i % 3, four to a name. However the threads interleave,
// the first to get a name's lock connects and the other three find its connection in the cache, so
// the count is 1 for each name.
TEST_F(TunnelCacheTest, ManyCallersManyNames) {
  std::vector<std::future<Result>> results;
  for (int i = 0; i < 12; ++i) {
    results.push_back(
        std::async(std::launch::async, [&, i] { return get("device" + std::to_string(i % 3)); }));
  }
  for (auto& result : results) EXPECT_TRUE(result.get().connection);
  for (int n = 0; n < 3; ++n) EXPECT_EQ(factory_->connects("device" + std::to_string(n)), 1);
}

}  // namespace
}  // namespace tarvo::test
