/*
 * Runs handlers on TarvoIoService objects and checks how workers are started, named, stopped and
 * listed, for one shared context, for a pool of single-threaded contexts and for the process-wide
 * singleton. A Gate holds workers inside a handler, a Counter tells how far they got, and
 * LogCapture gives the service's own start and stop records. Tokens held by handlers and watched
 * through weak pointers show when dropped handlers are destroyed. The order matters in the stop
 * tests: block the workers, begin the stop on another thread, see that it has begun, then open the
 * gate.
 */
#include "util/tarvo_io_service.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "support/config_fixture.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "util/io_service_registry.h"

namespace tarvo {
namespace {

using test::LogCapture;
using test::messageText;

// Bounds the waits of Gate, Counter and workerNames(), so a broken service makes a test fail
// instead of hang.
constexpr auto kWait = std::chrono::seconds(10);

// A gate that handlers wait on (bounded) until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> guard(mutex_);
    // Set under the mutex, so a waiter between its check and its sleep cannot miss the
    // notification. The gate never closes again: a later wait() returns at once.
    open_ = true;
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // False after the time limit. The blocked handlers ignore the result and simply end.
    return changed_.wait_for(lock, kWait, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Counts events and lets the test wait for a number of them.
class Counter {
 public:
  void add() {
    std::lock_guard<std::mutex> guard(mutex_);
    ++count_;
    changed_.notify_all();
  }
  bool waitFor(int wanted) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Tests for "at least", so events that came before the wait or beyond the wanted number do no
    // harm.
    return changed_.wait_for(lock, kWait, [&] { return count_ >= wanted; });
  }
  // The count can still grow while workers run. Tests that expect an exact number read it after
  // the stop has joined them.
  int value() {
    std::lock_guard<std::mutex> guard(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// The buffer holds more than the 16 bytes, terminator included, that Linux keeps of a thread name.
std::string currentThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// Ids tell threads apart where the shortened names would be equal. Returned as text, so it has the
// same signature as currentThreadName() and can be passed to workerNames().
std::string currentThreadId() {
  std::ostringstream out;
  out << std::this_thread::get_id();
  return out.str();
}

// True when every context of `service` has stopped.
bool everyContextStopped(TarvoIoService& service) {
  // The contexts are asked one after another. That is enough here, because a stopped context stays
  // stopped until it is restarted.
  for (unsigned c = 0; c < service.contextCount(); ++c) {
    if (!service.context(c).stopped()) return false;
  }
  return true;
}

// Posts one handler per worker; each waits until all have arrived, so each runs on a
// different worker. Returns `key()` of those workers (by default their operating-system names).
std::set<std::string> workerNames(TarvoIoService& service, int workers,
                                  std::string (*key)() = currentThreadName) {
  std::mutex mutex;
  std::condition_variable arrived;
  std::set<std::string> names;
  int count = 0;
  Counter done;
  for (int i = 0; i < workers; ++i) {
    // ioService() is called for each post: a pool hands out its contexts in turn, so each context
    // gets one handler. The handlers refer to local variables, so this function must not return
    // before all have finished.
    boost::asio::post(service.ioService(), [&] {
      std::unique_lock<std::mutex> lock(mutex);
      names.insert(key());
      ++count;
      arrived.notify_all();
      // Waiting releases the mutex, which lets the others in. With three workers the first two
      // sleep here, and the third brings count to 3 and frees them all. A worker that took two
      // handlers would have to wait for itself and run into the time limit.
      arrived.wait_for(lock, kWait, [&] { return count >= workers; });
      lock.unlock();
      // Comes last and without the lock: once all have been counted, the caller goes on and the
      // locals go away.
      done.add();
    });
  }
  EXPECT_TRUE(done.waitFor(workers));
  std::lock_guard<std::mutex> guard(mutex);
  return names;
}

std::set<std::string> expectedNames(const std::string& service, int workers) {
  std::set<std::string> names;
  // For "io" and index 0 this gives "io_io_worker_0", 14 characters, which just fits into a thread
  // name.
  for (int i = 0; i < workers; ++i) names.insert(service + "_io_worker_" + std::to_string(i));
  return names;
}

// The texts of the captured lines that contain `part`.
std::vector<std::string> linesWith(const LogCapture& capture, const std::string& part) {
  std::vector<std::string> out;
  for (const std::string& m : capture.messages()) {
    if (m.find(part) != std::string::npos) out.push_back(messageText(m));
  }
  return out;
}

// The service's start and stop records are info records of module APP.
class TarvoIoServiceTest : public ::testing::Test {
 protected:
  // Without this the start and stop records could be masked out, and the tests that look for them
  // would find nothing.
  void SetUp() override { logEnable("APP.info", __FILE__, __LINE__); }
  LogCapture capture;
};

TEST_F(TarvoIoServiceTest, WorkersAreNamedFromTheServiceWithIndicesFromZero) {
  // Short names: the operating system keeps 15 characters of a thread name.
  const struct {
    // A request for 0 threads is raised to 1, since a service without a worker would never run a
    // handler.
    unsigned requested;
    int expected;
  } cases[] = {{3, 3}, {0, 1}, {1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    // Leaves only the records of the service made next, so exactly one start record is expected.
    capture.clear();
    TarvoIoService service("io");
    service.start(c.requested);
    EXPECT_EQ(service.maxThreads(), unsigned(c.expected));
    // The number of workers is fixed when start() returns, but the threads report in a little
    // later, so their count is polled.
    EXPECT_TRUE(test::waitUntil([&] { return service.runningThreads() == unsigned(c.expected); }));
    EXPECT_EQ(workerNames(service, c.expected), expectedNames("io", c.expected));

    const auto started = linesWith(capture, " started, created ");
    ASSERT_EQ(started.size(), 1U);
    EXPECT_EQ(started[0].rfind("IO service 0x", 0), 0U) << started[0];
    EXPECT_NE(
        started[0].find(" started, created " + std::to_string(c.requested == 0 ? 1 : c.requested) +
                        " IO thread(s) [io]"),
        std::string::npos)
        << started[0];
  }
}

TEST_F(TarvoIoServiceTest, SecondStartKeepsTheWorkers) {
  TarvoIoService service("again");
  service.start(2);
  capture.clear();
  // A start of a running service is ignored whatever number it asks for: two workers stay and
  // nothing is logged.
  service.start(5);
  service.start(0);
  EXPECT_EQ(service.maxThreads(), 2U);
  EXPECT_TRUE(linesWith(capture, " started, created ").empty());
}

TEST_F(TarvoIoServiceTest, StopOfANeverStartedServiceLogsZeroAndAllowsAStart) {
  TarvoIoService service("fresh");
  // With no workers there is nothing to join, so the "Joining" record is left out, but the stop
  // itself is logged with a count of 0.
  service.stop();
  EXPECT_TRUE(linesWith(capture, "Joining").empty());
  const auto stopped = linesWith(capture, " stopped, stopped ");
  ASSERT_EQ(stopped.size(), 1U);
  EXPECT_NE(stopped[0].find(" stopped, stopped 0 IO thread(s) [fresh]"), std::string::npos);

  // Had the stop left the context in its stopped state, the new worker would return at once and
  // the handler below would never run.
  service.start(1);
  Counter ran;
  boost::asio::post(service.ioService(), [&] { ran.add(); });
  EXPECT_TRUE(ran.waitFor(1));
}

TEST_F(TarvoIoServiceTest, StartStopStartMakesAFullNewSetOfWorkers) {
  TarvoIoService service("cy");
  service.start(3);
  ASSERT_EQ(workerNames(service, 3), expectedNames("cy", 3));
  capture.clear();
  service.stop();
  // stop() returns after its workers have been joined, so both counts are exact at once and need
  // no polling.
  EXPECT_EQ(service.maxThreads(), 0U);
  EXPECT_EQ(service.runningThreads(), 0U);
  ASSERT_EQ(linesWith(capture, "Joining 3 IO thread(s) [cy]").size(), 1U);
  ASSERT_EQ(linesWith(capture, " stopped, stopped 3 IO thread(s) [cy]").size(), 1U);

  service.start(2);
  EXPECT_EQ(service.maxThreads(), 2U);
  // The indices start from 0 again, and none of the three former workers is left over.
  EXPECT_EQ(workerNames(service, 2), expectedNames("cy", 2));
  Counter ran;
  for (int i = 0; i < 20; ++i) boost::asio::post(service.ioService(), [&] { ran.add(); });
  EXPECT_TRUE(ran.waitFor(20));
}

// One worker is held by a handler; more handlers wait behind it while the service stops.
class StopWithQueuedHandlers : public TarvoIoServiceTest {
 protected:
  static constexpr int kQueued = 10;

  void SetUp() override {
    TarvoIoServiceTest::SetUp();
    // One worker only, so a single blocked handler is enough to hold up everything behind it.
    service.start(1);
    boost::asio::post(service.ioService(), [this] {
      blockerStarted.add();
      gate.wait();
      blockerDone = true;
    });
    // The queue is filled only once the worker is inside the blocker; from then on none of the
    // queued handlers can run before the gate opens.
    ASSERT_TRUE(blockerStarted.waitFor(1));
    // The local pointer ends with SetUp. After that only the queued handlers own the token, and
    // queuedToken expires when the last of them is destroyed.
    auto token = std::make_shared<int>(0);
    queuedToken = token;
    for (int i = 0; i < kQueued; ++i) {
      boost::asio::post(service.ioService(), [this, token] { queuedRan.add(); });
    }
  }

  // Frees the worker even if a test failed before it opened the gate; otherwise the service's end
  // would have to wait for the blocker's time limit.
  void TearDown() override { gate.open(); }

  Gate gate;
  Counter blockerStarted;
  std::atomic<bool> blockerDone{false};
  Counter queuedRan;
  std::weak_ptr<int> queuedToken;
  TarvoIoService service{"stopper"};  // last, so it stops before the rest goes
};

TEST_F(StopWithQueuedHandlers, GracefulStopRunsTheQueuedHandlersFirst) {
  // stop() blocks until the worker has ended, and the worker waits for the gate, so the stop needs
  // a thread of its own.
  std::thread stopper([this] { service.stop(); });
  // The handlers are still queued when the stop begins.
  EXPECT_TRUE(
      test::waitUntil([this] { return !linesWith(capture, "Joining 1 IO thread(s)").empty(); }));
  gate.open();
  stopper.join();
  EXPECT_TRUE(blockerDone);
  // Exact, because the worker was joined before stop() returned.
  EXPECT_EQ(queuedRan.value(), kQueued);
}

TEST_F(StopWithQueuedHandlers, ForceStopDropsTheQueuedHandlers) {
  bool blockerDoneAtReturn = false;
  std::thread stopper([&] {
    service.forceStop();
    // Noted at the moment forceStop() returns. The main thread reads it after join(), so it needs
    // no lock.
    blockerDoneAtReturn = blockerDone;
  });
  // The gate may open only after the context has stopped; earlier, the worker would go on to the
  // queued handlers and the count of 0 would fail.
  EXPECT_TRUE(test::waitUntil([this] { return service.ioService().stopped(); }));
  gate.open();
  stopper.join();
  EXPECT_TRUE(blockerDoneAtReturn) << "forceStop returns after the running handler";
  // A forced stop drops what is queued but still waits for the handler that is running.
  EXPECT_EQ(queuedRan.value(), 0);
  EXPECT_EQ(service.maxThreads(), 0U);
  EXPECT_EQ(linesWith(capture, " stopped, stopped 1 IO thread(s) [stopper]").size(), 1U);
  // The queued handlers are still held (not run) until the service goes.
  EXPECT_FALSE(queuedToken.expired());
}

TEST_F(TarvoIoServiceTest, HandlersDroppedByForceStopAreDestroyedWithTheServiceUnrun) {
  auto service = std::make_unique<TarvoIoService>("owned");
  service->start(1);
  Gate gate;
  Counter started;
  boost::asio::post(service->ioService(), [&] {
    started.add();
    gate.wait();
  });
  ASSERT_TRUE(started.waitFor(1));
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  Counter ran;
  for (int i = 0; i < 5; ++i) boost::asio::post(service->ioService(), [&ran, token] { ran.add(); });
  // From here on only the five queued handlers hold the token.
  token.reset();

  std::thread stopper([&] { service->forceStop(); });
  EXPECT_TRUE(test::waitUntil([&] { return service->ioService().stopped(); }));
  gate.open();
  stopper.join();
  // Destroying the service destroys its context and with it the handlers that were never run. What
  // they own is released even though their code did not execute.
  service.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(ran.value(), 0);
}

TEST_F(TarvoIoServiceTest, ServicesAreListedInTheRegistryWithTheirCounts) {
  // The registry covers the whole process, so entries are picked by name and other services do not
  // disturb the counts.
  auto entriesNamed = [](const std::string& name) {
    std::vector<Json::Value> found;
    const Json::Value list = IoServiceRegistry::toJson();
    EXPECT_TRUE(list.isArray());
    for (const Json::Value& entry : list) {
      if (entry["name"].asString() == name) found.push_back(entry);
    }
    return found;
  };
  {
    TarvoIoService first("registry_a");
    TarvoIoService second("registry_b");
    first.start(2);
    ASSERT_TRUE(test::waitUntil([&] { return first.runningThreads() == 2; }));

    auto a = entriesNamed("registry_a");
    ASSERT_EQ(a.size(), 1U);
    EXPECT_EQ(a[0]["running_threads"].asUInt(), 2U);
    EXPECT_EQ(a[0]["max_threads"].asUInt(), 2U);
    // The member names come back sorted, and there must be exactly these three.
    EXPECT_EQ(a[0].getMemberNames(),
              (std::vector<std::string>{"max_threads", "name", "running_threads"}));
    auto b = entriesNamed("registry_b");
    ASSERT_EQ(b.size(), 1U);
    // A service is listed from its construction on; before a start both counts are 0.
    EXPECT_EQ(b[0]["running_threads"].asUInt(), 0U);
    EXPECT_EQ(b[0]["max_threads"].asUInt(), 0U);

    // Registering again renames; it does not add a second entry.
    EXPECT_EQ(IoServiceRegistry::registerService(&second, "registry_c"), 0);
    EXPECT_TRUE(entriesNamed("registry_b").empty());
    EXPECT_EQ(entriesNamed("registry_c").size(), 1U);

    IoServiceRegistry::unregisterService(&second);
    EXPECT_TRUE(entriesNamed("registry_c").empty());
    EXPECT_EQ(entriesNamed("registry_a").size(), 1U);
  }
  // Leaving the block destroyed the first service, which took its entry with it.
  EXPECT_TRUE(entriesNamed("registry_a").empty());
}

TEST(IoServiceRegistry, NullServicesAreRefusedOrIgnored) {
  // A null service is refused with -1, where a successful registration gives 0.
  EXPECT_EQ(IoServiceRegistry::registerService(nullptr, "none"), -1);
  IoServiceRegistry::unregisterService(nullptr);
  const Json::Value list = IoServiceRegistry::toJson();
  for (const Json::Value& entry : list) EXPECT_NE(entry["name"].asString(), "none");
}

TEST(IoServiceRegistryDeathTest, IsNullUntilTheFirstRegistrationThenAnArray) {
  // A fresh process: nothing has registered there yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each failed check exits with its own number, so the status tells which step broke. The list is
  // null before the first registration, has two entries with both services, one after a removal,
  // and is an empty array, not null again, when both are gone. std::_Exit() ends the process
  // without running exit handlers or static destructors.
  EXPECT_EXIT(
      {
        if (!IoServiceRegistry::toJson().isNull()) std::_Exit(1);
        IoServiceRegistry::unregisterService(nullptr);
        if (!IoServiceRegistry::toJson().isNull()) std::_Exit(2);
        {
          TarvoIoService first("one");
          TarvoIoService second("two");
          const Json::Value both = IoServiceRegistry::toJson();
          if (!both.isArray() || both.size() != 2) std::_Exit(3);
          IoServiceRegistry::unregisterService(&second);
          const Json::Value one = IoServiceRegistry::toJson();
          if (one.size() != 1 || one[0]["name"].asString() != "one") std::_Exit(4);
        }
        const Json::Value none = IoServiceRegistry::toJson();
        std::_Exit(none.isArray() && none.empty() ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

// Writes every record to the standard error stream, which a death test inspects.
class StderrOutput : public LogOutput {
 public:
  // A death test matches its pattern against the child's standard error, so the record has to get
  // there.
  StderrOutput() : LogOutput("stderr") {}
  void output(LogLevel, const LogTime&, const std::string&, const std::string& message) override {
    std::fprintf(stderr, "%s\n", message.c_str());
  }
};

TEST(TarvoIoServiceDeathTest, AHandlerThatThrowsEndsTheProcessWithARecord) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The log is made unbuffered before the handler is posted, as the process ends before a buffered
  // record would be written. The main thread sleeps meanwhile; if the process is still alive after
  // ten seconds, the statement returns and the test fails.
  EXPECT_DEATH(
      {
        logInstallAdapter(new StderrOutput(), true, __FILE__, __LINE__);
        logEnforceUnbuffered();
        TarvoIoService service("thrower");
        service.start(1);
        boost::asio::post(service.ioService(), [] { throw std::runtime_error("handler broke"); });
        std::this_thread::sleep_for(std::chrono::seconds(10));
      },
      "Run-away exception in thrower_io_worker_0: handler broke");
}

// A pool of single-threaded contexts: what one owner posts runs on one thread, in order.
TEST_F(TarvoIoServiceTest, APoolRunsEachOwnersWorkOnOneThreadInOrder) {
  constexpr int kContexts = 3;
  // Contexts are handed out in turn: context 0 gets owners 0, 3 and 6, context 1 gets 1 and 4,
  // context 2 gets 2 and 5.
  constexpr int kOwners = 7;  // more owners than contexts: some share one
  static constexpr int kPosts = 300;
  TarvoIoService pool("pl", kContexts);
  pool.start(1);  // a pool runs one worker per context whatever it is asked
  EXPECT_EQ(pool.maxThreads(), unsigned(kContexts));
  EXPECT_EQ(pool.contextCount(), unsigned(kContexts));
  // The test's own thread is none of the pool's workers.
  EXPECT_FALSE(pool.runsInThisThread());

  struct Owner {
    boost::asio::io_context* context = nullptr;
    std::vector<int> order;  // only its own context's thread writes, the test reads at the end
    std::set<std::string> threads;  // ids
    std::set<std::string> names;
    bool onWorker = true;
  };
  // Sized once and not grown afterwards: the posted handlers keep references to its elements.
  std::vector<Owner> owners(kOwners);
  // Each call of ioService() moves on to the next context, so an owner asks once and keeps the
  // result. Asking for every post would spread its handlers over several threads and lose their
  // order.
  for (Owner& owner : owners) owner.context = &pool.ioService();
  for (int i = 0; i < kOwners; ++i) {
    // Owners taken in a row get the contexts in turn.
    EXPECT_EQ(owners[i].context, &pool.context(i % kContexts)) << i;
  }
  Counter done;
  // Posted from several threads at once, each owner's posts from one of them.
  std::vector<std::thread> posters;
  for (int p = 0; p < kOwners; ++p) {
    // p is copied because the loop variable moves on while the thread runs.
    posters.emplace_back([&, p] {
      Owner& owner = owners[p];
      for (int i = 0; i < kPosts; ++i) {
        boost::asio::post(*owner.context, [&owner, &pool, &done, i] {
          owner.order.push_back(i);
          owner.threads.insert(currentThreadId());
          owner.names.insert(currentThreadName());
          // Stays false once a single handler ran outside the pool.
          owner.onWorker = owner.onWorker && pool.runsInThisThread();
          // The last handler an owner posted also runs last, so one count per owner means that all
          // 300 of its handlers have run.
          if (i == kPosts - 1) done.add();
        });
      }
    });
  }
  for (auto& t : posters) t.join();
  ASSERT_TRUE(done.waitFor(kOwners));
  // Joins the workers, so the owners' unlocked data can be read from here on.
  pool.stop();
  std::set<std::string> used;
  std::set<std::string> names;
  for (int i = 0; i < kOwners; ++i) {
    SCOPED_TRACE(i);
    const Owner& owner = owners[i];
    ASSERT_EQ(owner.order.size(), size_t(kPosts));
    for (int k = 0; k < kPosts; ++k) ASSERT_EQ(owner.order[k], k);
    ASSERT_EQ(owner.threads.size(), 1U);
    // Owners on one context share its one thread.
    EXPECT_EQ(owner.threads, owners[i % kContexts].threads);
    EXPECT_TRUE(owner.onWorker);
    used.insert(*owner.threads.begin());
    names.insert(owner.names.begin(), owner.names.end());
  }
  // Three distinct threads in all: sharing happens only within a context, and no context stayed
  // unused.
  EXPECT_EQ(used.size(), size_t(kContexts));
  EXPECT_EQ(names, expectedNames("pl", kContexts));
}

// Every context of a pool holds a blocked handler, queued handlers and a pending timer while
// the pool stops; a graceful stop runs everything queued, a forced one runs nothing more, and
// either ends with the workers joined and (once the pool goes) every handler destroyed.
TEST_F(TarvoIoServiceTest, APoolStopsWithWorkQueuedOnEveryContext) {
  constexpr int kContexts = 4;
  constexpr int kQueued = 25;
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "forceStop" : "stop");
    // Held by pointer so that the test decides when the pool is destroyed.
    auto pool = std::make_unique<TarvoIoService>("pstop", kContexts);
    pool->start(kContexts);
    Gate gate;
    Counter blocked;
    Counter ran;
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    std::vector<std::unique_ptr<boost::asio::steady_timer>> timers;
    for (int c = 0; c < kContexts; ++c) {
      boost::asio::io_context& context = pool->context(c);
      boost::asio::post(context, [&] {
        blocked.add();
        gate.wait();
      });
      // The queued handlers hold a timer of the next context (the last one's: of the first),
      // as a handler holds an object of another owner; each also posts to that context.
      boost::asio::io_context& next = pool->context((c + 1) % kContexts);
      // A timer's destructor uses its context. When the pool goes with handlers still queued, a
      // handler of one context destroys a timer of another, so no context may be gone before the
      // handlers of all have been destroyed. The ring of contexts rules out any simple order of
      // destruction.
      auto foreign = std::make_shared<boost::asio::steady_timer>(next);
      for (int i = 0; i < kQueued; ++i) {
        boost::asio::post(context, [&ran, token, foreign, &next] {
          ran.add();
          // A graceful stop has to accept this as well: a context may get new work from its
          // neighbour when its own queue is already empty.
          boost::asio::post(next, [token] {});
        });
      }
      timers.push_back(std::make_unique<boost::asio::steady_timer>(context));
      timers.back()->expires_after(std::chrono::milliseconds(20));
      // Still pending when the stop begins or soon after it. A graceful stop lets it expire and
      // run, a forced one drops it.
      timers.back()->async_wait([&ran, token](const boost::system::error_code&) { ran.add(); });
    }
    // Leaves the handlers as the only owners of the token.
    token.reset();
    ASSERT_TRUE(blocked.waitFor(kContexts));

    // Run on its own thread, because either kind of stop waits for the four blocked handlers.
    std::thread stopper([&] { force ? pool->forceStop() : pool->stop(); });
    // The stop has begun (and, forced, has stopped every context) while all are still busy.
    EXPECT_TRUE(test::waitUntil([&] {
      if (force) return everyContextStopped(*pool);
      return !linesWith(capture, "Joining " + std::to_string(kContexts) + " IO thread(s) [pstop]")
                  .empty();
    }));
    gate.open();
    stopper.join();
    EXPECT_EQ(pool->maxThreads(), 0U);
    EXPECT_EQ(pool->runningThreads(), 0U);
    // The graceful stop runs 25 queued handlers and one timer on each of the four contexts, 4 x 26
    // = 104. The handlers posted to the neighbours are not counted.
    EXPECT_EQ(ran.value(), force ? 0 : kContexts * (kQueued + 1));
    // Timers refer to their contexts and have to go before the pool does.
    timers.clear();
    pool.reset();
    EXPECT_TRUE(watch.expired());
    // A "Joining" record of this pass must not be taken for one of a later pass.
    capture.clear();
  }
}

// The process-wide instance: every test leaves it shut down.
class IoServiceSingletonTest : public ::testing::Test {
 protected:
  void SetUp() override { logEnable("APP.info", __FILE__, __LINE__); }
  // The singleton would otherwise carry its number of workers over into the next test.
  void TearDown() override { TarvoIoService::shutdownSingleton(); }
  LogCapture capture;
};

TEST_F(IoServiceSingletonTest, RunsTheConfiguredNumberOfWorkers) {
  const struct {
    const char* line;
    unsigned workers;
  } cases[] = {
      {nullptr, 8},  // the default
      {"ioServiceSingletonWorkers=3", 3},
      {"ioServiceSingletonWorkers=0", 1},
      {"ioServiceSingletonWorkers=-4", 1},  // never a huge unsigned count
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line == nullptr ? "default" : c.line);
    // Made before the first getSingleton() of the pass, which reads the number of workers when it
    // creates the instance.
    auto config =
        c.line == nullptr
            ? std::make_unique<test::TestConfiguration>()
            : std::make_unique<test::TestConfiguration>(std::initializer_list<std::string>{c.line});
    capture.clear();
    auto service = TarvoIoService::getSingleton();
    EXPECT_EQ(service->name(), "TarvoIoServiceSingleton");
    EXPECT_EQ(service->maxThreads(), c.workers);
    // One single-threaded context per worker, handed out in turn: as many owners in a row as
    // there are workers get every worker.
    EXPECT_EQ(service->contextCount(), c.workers);
    EXPECT_TRUE(test::waitUntil([&] { return service->runningThreads() == c.workers; }));
    // (The operating system keeps 15 characters of the workers' names: threads are told apart
    // by their ids.)
    EXPECT_EQ(workerNames(*service, static_cast<int>(c.workers), currentThreadId).size(),
              c.workers);
    EXPECT_EQ(linesWith(capture, " started, created " + std::to_string(c.workers) +
                                     " IO thread(s) [TarvoIoServiceSingleton]")
                  .size(),
              1U);
    EXPECT_EQ(TarvoIoService::getSingleton(), service);
    // Drops the test's own reference, so the shutdown leaves nothing of this instance for the next
    // case.
    service.reset();
    TarvoIoService::shutdownSingleton();
  }
}

TEST_F(IoServiceSingletonTest, ShutdownWithoutASingletonDoesNothing) {
  test::TestConfiguration config;
  TarvoIoService::shutdownSingleton();
  TarvoIoService::shutdownSingleton();
  // Not even a stop record appears: a shutdown does not create an instance just to stop it.
  EXPECT_TRUE(linesWith(capture, "IO service").empty());
}

TEST_F(IoServiceSingletonTest, GetIoServiceAfterShutdownMakesANewStartedInstance) {
  test::TestConfiguration config({"ioServiceSingletonWorkers=2"});
  // Only watched, not held: the test must not keep the instance alive past the shutdown.
  std::weak_ptr<TarvoIoService> first = TarvoIoService::getSingleton();
  Counter ran;
  boost::asio::post(TarvoIoService::getIoService(), [&] { ran.add(); });
  ASSERT_TRUE(ran.waitFor(1));

  capture.clear();
  TarvoIoService::shutdownSingleton();
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(linesWith(capture, "Joining 2 IO thread(s) [TarvoIoServiceSingleton]").size(), 1U);

  // The context comes from a new instance that is already started; a stopped one would never bring
  // the count to 2.
  boost::asio::post(TarvoIoService::getIoService(), [&] { ran.add(); });
  EXPECT_TRUE(ran.waitFor(2));
  EXPECT_EQ(TarvoIoService::getSingleton()->maxThreads(), 2U);
}

TEST_F(IoServiceSingletonTest, AHeldCopyOutlivesTheShutdownStopped) {
  test::TestConfiguration config({"ioServiceSingletonWorkers=1"});
  auto held = TarvoIoService::getSingleton();
  TarvoIoService::shutdownSingleton();
  // The shutdown stops the instance but cannot destroy it while a copy is held, so it can still be
  // asked.
  EXPECT_EQ(held->maxThreads(), 0U);
  // held keeps the former object in memory, so its address cannot be reused and a different
  // pointer does mean a new instance.
  EXPECT_NE(TarvoIoService::getSingleton(), held);
}

TEST_F(IoServiceSingletonTest, ShutdownWithWorkQueuedOnEveryContextEndsCleanly) {
  constexpr int kWorkers = 4;
  test::TestConfiguration config({"ioServiceSingletonWorkers=4"});
  EXPECT_FALSE(TarvoIoService::runsInSingletonThread());
  Gate gate;
  Counter blocked;
  Counter ran;
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  std::atomic<int> onWorker{0};
  for (int c = 0; c < kWorkers; ++c) {
    // Four calls in a row give the four different contexts. Had two blockers met on one context,
    // the second would wait behind the first and the count of 4 below would not be reached.
    boost::asio::io_context& context = TarvoIoService::getIoService();
    boost::asio::post(context, [&] {
      if (TarvoIoService::runsInSingletonThread()) ++onWorker;
      blocked.add();
      gate.wait();
    });
    for (int i = 0; i < 10; ++i) {
      boost::asio::post(context, [&ran, token] {
        ran.add();
        boost::asio::post(TarvoIoService::getIoService(), [token] {});
      });
    }
  }
  token.reset();
  ASSERT_TRUE(blocked.waitFor(kWorkers)) << "one blocked handler per context";
  // Keeps the contexts in reach while the shutdown goes on; after it, this is the last reference.
  std::shared_ptr<TarvoIoService> held = TarvoIoService::getSingleton();
  ASSERT_EQ(held->contextCount(), unsigned(kWorkers));
  std::thread stopper([] { TarvoIoService::shutdownSingleton(); });
  // The singleton is shut down like a forced stop: every context is stopped while its handler is
  // still blocked, and the queued handlers are dropped, hence the 0 below.
  EXPECT_TRUE(test::waitUntil([&] { return everyContextStopped(*held); }));
  gate.open();
  stopper.join();
  EXPECT_EQ(held->maxThreads(), 0U);
  EXPECT_EQ(onWorker.load(), kWorkers);
  EXPECT_EQ(ran.value(), 0);
  // Gives up the last reference. The instance goes, and the dropped handlers with their tokens go
  // with it.
  held.reset();
  EXPECT_TRUE(watch.expired()) << "the dropped handlers went with the instance";
}

TEST_F(IoServiceSingletonTest, ConcurrentFirstUseMakesOneInstance) {
  test::TestConfiguration config({"ioServiceSingletonWorkers=2"});
  constexpr int kThreads = 8;
  // Each thread writes its own element only, and the main thread reads after joining them, so no
  // lock is needed.
  std::vector<std::shared_ptr<TarvoIoService>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&seen, i] { seen[i] = TarvoIoService::getSingleton(); });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  // The pointers alone would not show an extra instance that was started and thrown away; its
  // start record would.
  EXPECT_EQ(linesWith(capture, " started, created ").size(), 1U);
}

}  // namespace
}  // namespace tarvo
