// The DNS pre-cacher over a recording resolver and a short pace: which names it looks up, in
// which order and when, that a failed lookup does not end the chain, and that stop ends it
// from either of its two waits.
#include "app/client/api/dns_heater.h"

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "app/client/api/web_ui_hooks.h"
#include "support/config_fixture.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "util/tarvo_io_service.h"

namespace tarvo::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Drives a DnsHeater with a resolver that writes down each request and posts its answers to the
// shared IO service. Lookups and timer rounds therefore run apart from the test's own code, and
// the tests wait for log lines to learn how far the chain has come. Each test builds its heater
// through the fixture's make(), starts or stops it, and then compares the resolver's list with the
// names it expects.
constexpr std::chrono::milliseconds kPace{20};

// Records each lookup and answers it on the IO service: host_not_found for the failing names,
// success for the others; a held name stays pending until cancelled.
class RecordingResolver : public DnsResolver {
 public:
  struct Lookup {
    std::string host;
    std::string service;
    Clock::time_point at;
  };

  explicit RecordingResolver(std::set<std::string> failing = {}, std::string held = {})
      : failing_(std::move(failing)), held_(std::move(held)) {}

  // Only one handler is kept for the held name, so a second request for it before cancel() would
  // overwrite the first.
  void asyncResolve(const std::string& host, const std::string& service, Handler handler) override {
    const std::lock_guard<std::mutex> guard(mutex_);
    lookups_.push_back({host, service, Clock::now()});
    if (host == held_) {
      pending_ = std::move(handler);
      return;
    }
    boost::system::error_code error;
    if (failing_.count(host) != 0) error = boost::asio::error::host_not_found;
    // Posted rather than called here, because mutex_ is still locked: a handler that came back
    // into this resolver on the same thread would lock it twice.
    boost::asio::post(TarvoIoService::getIoService(), [handler, error] { handler(error); });
  }

  void cancel() override {
    const std::lock_guard<std::mutex> guard(mutex_);
    // Counted even when nothing is pending, so a stop during the timer wait also shows up as one
    // cancel.
    ++cancels_;
    if (!pending_) return;
    boost::asio::post(TarvoIoService::getIoService(), [handler = std::move(pending_)] {
      handler(boost::asio::error::operation_aborted);
    });
    // A moved-from handler need not test as empty. Clearing it makes a second cancel() return at
    // the check above.
    pending_ = nullptr;
  }

  // Returns a copy made under the lock, so a test can walk it while the IO service still appends.
  std::vector<Lookup> lookups() {
    const std::lock_guard<std::mutex> guard(mutex_);
    return lookups_;
  }
  // Locks only through lookups(). Taking mutex_ here as well would deadlock, since it is not
  // recursive.
  std::vector<std::string> hosts() {
    std::vector<std::string> names;
    for (const Lookup& lookup : lookups()) names.push_back(lookup.host);
    return names;
  }
  int cancels() {
    const std::lock_guard<std::mutex> guard(mutex_);
    return cancels_;
  }

 private:
  std::mutex mutex_;
  std::set<std::string> failing_;
  std::string held_;
  std::vector<Lookup> lookups_;
  Handler pending_;
  int cancels_ = 0;
};

class DnsHeaterTest : public FreshLogTest {
 protected:
  void SetUp() override {
    configuration_ = std::make_unique<TestConfiguration>();
    // The tests count trace lines such as "Resolve complete" and "Early cancel", so trace has to
    // be on for APP.
    resetLog({"APP.trace"});
  }
  void TearDown() override {
    // The history test's provider refers to a local variable of that test, so it must not stay
    // registered for a later heater.
    WebUiHooks::setRecentHostsProvider(nullptr);
    // The heater's timer lives on the IO service: the heater goes first.
    heater_.reset();
    TarvoIoService::shutdownSingleton();
    FreshLogTest::TearDown();
  }

  // The fixture stays an owner besides the caller, and a second make() replaces the fixture's
  // earlier heater.
  std::shared_ptr<DnsHeater> make(const std::string& hints,
                                  std::shared_ptr<RecordingResolver> resolver,
                                  std::chrono::milliseconds pace = kPace) {
    heater_ = std::make_shared<DnsHeater>(hints, resolver, pace);
    return heater_;
  }
  // Satisfied by any such line already in the log, so a test that loops over cases has to clear
  // the log before each one.
  bool done() {
    return waitUntil([&] { return count(LogLevel::info, "Done pre-caching") > 0; });
  }

  std::unique_ptr<TestConfiguration> configuration_;
  std::shared_ptr<DnsHeater> heater_;
};

TEST_F(DnsHeaterTest, LooksTheHintsUpInOrderOnePerPaceThenIsDone) {
  const struct {
    const char* hints;
    std::vector<std::string> hosts;
  } cases[] = {
      {"alpha.test, beta.test;gamma.test", {"alpha.test", "beta.test", "gamma.test"}},
      {"dev.test:8080", {"dev.test", "8080"}},  // a colon separates names, too
      {"  one.test ,; two.test  ", {"one.test", "two.test"}},
      {"", {}},
      {" ,;: ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hints);
    capture->clear();
    auto resolver = std::make_shared<RecordingResolver>();
    auto heater = make(c.hints, resolver);
    // Taken before start(), so the lower bounds below cannot fail merely because the clock was
    // read late.
    const Clock::time_point started = Clock::now();
    heater->start();
    ASSERT_TRUE(done()) << ::testing::PrintToString(capture->messages());
    // Empty pieces between separators are not counted: " ,;: " has to log 0 entries and still
    // reach the done line.
    EXPECT_EQ(
        count(LogLevel::info, "Pre-caching " + std::to_string(c.hosts.size()) + " DNS entries"), 1);
    const std::vector<RecordingResolver::Lookup> lookups = resolver->lookups();
    EXPECT_EQ(resolver->hosts(), c.hosts);
    // With three names at 20 ms the bounds are 20, 40 and 60 ms. There is no upper bound, as a
    // busy machine may run a timer late.
    for (std::size_t i = 0; i < lookups.size(); ++i) {
      EXPECT_EQ(lookups[i].service, "5566");
      // Lookup i starts no earlier than i + 1 paces after the start.
      EXPECT_GE(lookups[i].at - started, kPace * static_cast<int>(i + 1)) << i;
    }
    EXPECT_EQ(count(LogLevel::trace, "Resolve complete, ec is "), static_cast<int>(c.hosts.size()));
    EXPECT_TRUE(heater->pendingHosts().empty());
  }
}

TEST_F(DnsHeaterTest, AppendsTheNewestHistoryHostsAfterTheHints) {
  // Starts at -1 so that a provider that is never asked fails the check for 10.
  int asked = -1;
  WebUiHooks::setRecentHostsProvider([&](int n) {
    asked = n;
    return std::vector<std::string>{"newest.test", "older.test", "hint.test"};
  });
  auto resolver = std::make_shared<RecordingResolver>();
  auto heater = make("hint.test", resolver);
  // Checked before start(): the provider is asked, and the list completed, while the heater is
  // being constructed.
  EXPECT_EQ(asked, 10);
  EXPECT_TRUE(loggedAnywhere(
      "DNS heater hosts after api input: hint.test, newest.test, older.test, hint.test"));
  heater->start();
  ASSERT_TRUE(done());
  // A name given twice is looked up twice.
  EXPECT_EQ(resolver->hosts(),
            (std::vector<std::string>{"hint.test", "newest.test", "older.test", "hint.test"}));
}

TEST_F(DnsHeaterTest, AFailedLookupDoesNotEndTheChain) {
  auto resolver = std::make_shared<RecordingResolver>(std::set<std::string>{"missing.test"});
  auto heater = make("missing.test;after.test", resolver);
  heater->start();
  ASSERT_TRUE(done());
  EXPECT_EQ(resolver->hosts(), (std::vector<std::string>{"missing.test", "after.test"}));
  // The expected text is built from the error itself, because its number differs between
  // platforms.
  const boost::system::error_code notFound = boost::asio::error::host_not_found;
  EXPECT_EQ(
      count(LogLevel::trace, "Resolve complete, ec is " + std::string(notFound.category().name()) +
                                 ":" + std::to_string(notFound.value()) + ", scheduling next"),
      1);
}

TEST_F(DnsHeaterTest, StopEndsTheChainFromEitherWait) {
  // Stopped during a lookup: the cancelled lookup arms the timer once more, whose round sees
  // the flag. Stopped during a long timer wait: the wait ends at once.
  const struct {
    const char* name;
    const char* held;
    std::chrono::milliseconds pace;
    // How many lookups the resolver has seen when the chain ends.
    std::size_t lookups;
  } cases[] = {
      {"during a lookup", "first.test", kPace, 1},
      {"during the timer wait", "", std::chrono::minutes(10), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture->clear();
    auto resolver = std::make_shared<RecordingResolver>(std::set<std::string>{}, c.held);
    auto heater = make("first.test second.test third.test", resolver, c.pace);
    heater->start();
    // Without this wait stop() could hit the first timer wait instead. The resolver records the
    // lookup and keeps its handler under one lock, so once the size is 1, cancel() finds the
    // handler.
    if (c.lookups > 0) {
      ASSERT_TRUE(waitUntil([&] { return resolver->lookups().size() == 1; }));
    }
    heater->stop();
    // This line marks the end of the chain; the counts below are settled only after it.
    ASSERT_TRUE(waitUntil([&] { return count(LogLevel::trace, "Cancel requested") == 1; }));
    EXPECT_EQ(resolver->cancels(), 1);
    EXPECT_EQ(resolver->lookups().size(), c.lookups);
    // A name whose lookup was started is no longer in the list: 3 - 1 = 2 remain in the first
    // case, all 3 in the second.
    EXPECT_EQ(heater->pendingHosts().size(), 3 - c.lookups);
    EXPECT_EQ(count(LogLevel::info, "Done pre-caching"), 0);
    heater->start();  // final: nothing starts again
    EXPECT_EQ(count(LogLevel::trace, "Early cancel"), 1);
  }
}

TEST_F(DnsHeaterTest, StopBeforeStartMeansNothingRuns) {
  auto resolver = std::make_shared<RecordingResolver>();
  auto heater = make("a.test", resolver);
  heater->stop();
  heater->start();
  // Both lines are there as soon as start() returns, so no wait is needed.
  EXPECT_EQ(count(LogLevel::info, "Pre-caching 1 DNS entries"), 1);
  EXPECT_EQ(count(LogLevel::trace, "Early cancel"), 1);
  EXPECT_TRUE(resolver->lookups().empty());
}

TEST_F(DnsHeaterTest, TheDroppedHeaterFinishesItsList) {
  auto resolver = std::make_shared<RecordingResolver>();
  // The returned pointer is a temporary that ends with this statement, which leaves heater_ as the
  // test's only owner.
  make("a.test b.test", resolver)->start();
  heater_.reset();  // the pending timer holds it now
  ASSERT_TRUE(done());
  EXPECT_EQ(resolver->hosts(), (std::vector<std::string>{"a.test", "b.test"}));
}

}  // namespace
}  // namespace tarvo::test
