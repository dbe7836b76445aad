/*
 * Exercises the topic service from the outside: tests publish with notify(), and listeners that
 * write into a mutex-guarded DeliveryLog show what was delivered and in which order. Delivery runs
 * on the service's notifier thread, so a test first registers listeners, then publishes, then
 * waits with flush() or waitFor() before it checks anything. The fixture builds a new service for
 * each of its tests and also counts captured log lines. Later tests hold a listener inside its
 * call to check how removal and destruction behave meanwhile. The last test works on the
 * process-wide instance instead.
 */
#include "util/topic/tarvo_topic_service.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/chrono/duration.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/thread_only.hpp>

#include "base/log.h"
#include "support/log_capture.h"

namespace tarvo {
namespace {

using Delivery = std::pair<std::string, std::string>;
// Upper bound for each condition wait here. A wait that succeeds returns at once, while a missing
// delivery ends as a failed check instead of a hang.
constexpr auto kWait = std::chrono::seconds(10);

// Every delivery of every listener, in the order the notifier made them.
class DeliveryLog {
 public:
  void add(const std::string& who, const std::string& topic, const std::string& data) {
    std::lock_guard<std::mutex> guard(mutex_);
    entries_.push_back({who, topic + ":" + data});
    changed_.notify_all();
  }
  // Waits until `who` got a delivery of `topic` with `data`.
  bool waitFor(const std::string& who, const std::string& topic, const std::string& data) {
    std::unique_lock<std::mutex> lock(mutex_);
    const Delivery wanted{who, topic + ":" + data};
    // The predicate searches the whole history, so a delivery made before this call counts too and
    // no wake-up can be missed. The result is false if kWait passes without a match.
    return changed_.wait_for(lock, kWait, [&] {
      return std::find(entries_.begin(), entries_.end(), wanted) != entries_.end();
    });
  }
  // Returns a copy, so a test can walk through it while the notifier thread goes on adding.
  std::vector<Delivery> entries() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_;
  }
  // What `who` received, as "topic:data".
  std::vector<std::string> of(const std::string& who) const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::string> out;
    for (const Delivery& d : entries_) {
      if (d.first == who) out.push_back(d.second);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Delivery> entries_;
};

// Keeps only a reference to the log, so the log must outlive any call the notifier may still make
// to this listener.
class Recorder : public ITarvoTopicListener {
 public:
  Recorder(std::string name, DeliveryLog& log) : name_(std::move(name)), log_(log) {}
  void onNotification(const std::string& topic, const std::string& data) override {
    log_.add(name_, topic, data);
  }

 private:
  std::string name_;
  DeliveryLog& log_;
};

// Records first and throws afterwards, so the log proves that the listener was called. The int
// thrown when standard_ is false is not caught by a handler for std::exception.
class Thrower : public Recorder {
 public:
  Thrower(std::string name, DeliveryLog& log, bool standard)
      : Recorder(std::move(name), log), standard_(standard) {}
  void onNotification(const std::string& topic, const std::string& data) override {
    Recorder::onNotification(topic, data);
    if (standard_) throw std::runtime_error("listener broke");
    throw 42;
  }

 private:
  bool standard_;
};

class TopicServiceTest : public test::FreshLogTest {
 protected:
  void SetUp() override {
    // The log is set up before the service exists, because the service writes to it from its
    // notifier thread.
    resetLog({"BROWSER.trace"});
    service = std::make_unique<TarvoTopicService>();
    flushListener = boost::make_shared<Recorder>("flush", log);
    // This registration occupies a topic of its own, which is why tests compare topicCount() with
    // an earlier value and not with zero.
    service->addListener("flush", flushListener);
  }
  void TearDown() override {
    // The service goes first: its destructor stops the notifier thread, which could otherwise
    // still be logging when the capture is dropped. Tests that already reset the service make this
    // a no-op.
    service.reset();
    capture.reset();
  }

  boost::shared_ptr<Recorder> recorder(const std::string& name) {
    return boost::make_shared<Recorder>(name, log);
  }
  // Returns once everything published before has been issued (one FIFO for all topics).
  void flush() {
    // A new number each time keeps waitFor() from matching an older marker: the first call waits
    // for "flush:1", the second for "flush:2".
    const std::string marker = std::to_string(++flushes);
    service->notify("flush", marker);
    // A failed assertion leaves only this helper; the calling test is marked as failed but
    // continues.
    ASSERT_TRUE(log.waitFor("flush", "flush", marker));
  }
  int issuedLines(const std::string& text) const { return capture->count(text); }

  // Declared before the service and so destroyed after it, since listeners refer to this log.
  DeliveryLog log;
  std::unique_ptr<TarvoTopicService> service;
  boost::shared_ptr<Recorder> flushListener;
  int flushes = 0;
};

TEST_F(TopicServiceTest, DeliversInPublishingOrderAcrossTopics) {
  auto a = recorder("a");
  auto b = recorder("b");
  service->addListener("t", a);
  service->addListener("u", a);
  service->addListener("t", b);
  std::vector<std::string> expectedA, expectedB;
  for (int i = 0; i < 200; ++i) {
    // Numbers divisible by 3 go to "u", so "a" must see u:0, t:1, t:2, u:3 and so on, while "b"
    // sees t:1, t:2, t:4. Separate queues per topic could break the mixed order that "a" checks.
    const std::string topic = i % 3 == 0 ? "u" : "t";
    service->notify(topic, std::to_string(i));
    expectedA.push_back(topic + ":" + std::to_string(i));
    if (topic == "t") expectedB.push_back(topic + ":" + std::to_string(i));
  }
  flush();
  EXPECT_EQ(log.of("a"), expectedA);
  EXPECT_EQ(log.of("b"), expectedB);
}

TEST_F(TopicServiceTest, ConcurrentPublishersKeepEachOnesOrder) {
  auto a = recorder("a");
  service->addListener("t", a);
  constexpr int kThreads = 4, kEach = 250;
  std::vector<std::thread> publishers;
  for (int t = 0; t < kThreads; ++t) {
    publishers.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i)
        service->notify("t", std::to_string(t) + "/" + std::to_string(i));
    });
  }
  // All publishers must be done before flush(), or its marker could overtake notifications not yet
  // published.
  for (std::thread& p : publishers) p.join();
  flush();
  const std::vector<std::string> got = log.of("a");
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const std::string& entry : got) {
    const std::size_t slash = entry.find('/');
    // For "t:2/17" the slash is at index 3. Skipping the two characters "t:" leaves "2" as the
    // thread, and the rest, "17", is its running number.
    const int t = std::stoi(entry.substr(2, slash - 2));
    EXPECT_EQ(std::stoi(entry.substr(slash + 1)), next[t]) << entry;
    // Continues from the number seen instead of counting up, so one gap gives one failure: if 7
    // follows 5, the next expected number is 8.
    next[t] = std::stoi(entry.substr(slash + 1)) + 1;
  }
}

// A listener that publishes sees its own notification only after the current one reached all.
TEST_F(TopicServiceTest, NotificationPublishedByListenerComesAfterCurrentOne) {
  class Republisher : public Recorder {
   public:
    Republisher(DeliveryLog& log, TarvoTopicService& service)
        : Recorder("r", log), service_(service) {}
    void onNotification(const std::string& topic, const std::string& data) override {
      Recorder::onNotification(topic, data);
      // Calls back into the service from within a delivery, so notify() must not block there. The
      // topic check stops the listener from answering its own "t2" notification endlessly.
      if (topic == "t") service_.notify("t2", "from listener");
    }

   private:
    TarvoTopicService& service_;
  };
  auto r = boost::make_shared<Republisher>(log, *service);
  std::vector<boost::shared_ptr<Recorder>> others{recorder("x"), recorder("y"), recorder("z")};
  service->addListener("t", r);
  service->addListener("t2", r);
  for (auto& o : others) {
    service->addListener("t", o);
    service->addListener("t2", o);
  }
  service->notify("t", "first");
  // flush() alone would not do: its marker could enter the queue before the listener publishes
  // "t2". Once "t2" has reached "r", the marker is queued behind it, and flush() then covers the
  // other listeners too.
  ASSERT_TRUE(log.waitFor("r", "t2", "from listener"));
  flush();
  bool secondSeen = false;
  int firstCount = 0;
  for (const Delivery& d : log.entries()) {
    if (d.second == "t2:from listener") secondSeen = true;
    if (d.second == "t:first") {
      EXPECT_FALSE(secondSeen) << d.first << " got the first notification too late";
      ++firstCount;
    }
  }
  // The listener "r" plus "x", "y" and "z".
  EXPECT_EQ(firstCount, 4);
  EXPECT_EQ(log.of("x"), (std::vector<std::string>{"t:first", "t2:from listener"}));
}

TEST_F(TopicServiceTest, DuplicateListenerIsCalledOnceAndOneRemovalRemovesIt) {
  auto a = recorder("a");
  EXPECT_TRUE(service->addListener("t", a));
  // Adding a listener that is already registered also reports success.
  EXPECT_TRUE(service->addListener("t", a));
  // Another shared pointer to the same object shares its ownership: still the same listener.
  boost::shared_ptr<ITarvoTopicListener> alias = a;
  EXPECT_TRUE(service->addListener("t", alias));
  service->notify("t", "1");
  flush();
  EXPECT_EQ(log.of("a"), std::vector<std::string>{"t:1"});

  // One removal must undo all three additions. If additions were counted, "t:2" would still arrive
  // below.
  EXPECT_TRUE(service->removeListener("t", a));
  service->notify("t", "2");
  flush();
  EXPECT_EQ(log.of("a"), std::vector<std::string>{"t:1"});
}

TEST_F(TopicServiceTest, RemovalOfUnknownListenerOrTopicChangesNothing) {
  auto a = recorder("a");
  auto stranger = recorder("s");
  service->addListener("t", a);
  const std::size_t topics = service->topicCount();
  // The result is true even when nothing matched, so it does not tell whether a listener was
  // removed.
  EXPECT_TRUE(service->removeListener("t", stranger));
  EXPECT_TRUE(service->removeListener("no such topic", a));
  // A lookup that created an entry for the unknown topic would show up here as a higher count.
  EXPECT_EQ(service->topicCount(), topics);
  service->notify("t", "still");
  flush();
  EXPECT_EQ(log.of("a"), std::vector<std::string>{"t:still"});
}

TEST_F(TopicServiceTest, RemovingLastListenerDropsTheTopic) {
  auto a = recorder("a");
  auto b = recorder("b");
  const std::size_t before = service->topicCount();
  service->addListener("t", a);
  service->addListener("t", b);
  EXPECT_EQ(service->topicCount(), before + 1);
  service->removeListener("t", a);
  EXPECT_EQ(service->topicCount(), before + 1);
  service->removeListener("t", b);
  EXPECT_EQ(service->topicCount(), before);
  capture->clear();
  service->notify("t", "nobody");
  flush();
  EXPECT_TRUE(log.of("a").empty());
  EXPECT_TRUE(log.of("b").empty());
  // Shows that the notification was taken from the queue and handled with no listeners, rather
  // than lost on the way.
  EXPECT_EQ(issuedLines("Issued 0 notification(s) on topic [t] with data [nobody]"), 1);
}

TEST_F(TopicServiceTest, NotificationWithoutListenersIsLoggedAndDropped) {
  const std::size_t before = service->topicCount();
  struct Case {
    std::string topic, data, issuing, issued;
  };
  const std::vector<Case> cases = {
      {"topicLangChanged", "de", "Issuing notification on topic [topicLangChanged]: [de]",
       "Issued 0 notification(s) on topic [topicLangChanged] with data [de]"},
      {"", "", "Issuing notification on topic []: []",
       "Issued 0 notification(s) on topic [] with data []"},
  };
  for (const Case& c : cases) {
    capture->clear();
    service->notify(c.topic, c.data);
    flush();
    EXPECT_EQ(issuedLines(c.issuing), 1) << c.topic;
    EXPECT_EQ(issuedLines(c.issued), 1) << c.topic;
    // Publishing to a topic nobody listens to must not create an entry for it.
    EXPECT_EQ(service->topicCount(), before) << c.topic;
  }
}

TEST_F(TopicServiceTest, EmptyTopicAndDataAreDelivered) {
  auto a = recorder("a");
  service->addListener("", a);
  capture->clear();
  service->notify("", "");
  flush();
  // The entry is just the separator, with the empty topic before it and the empty data after it.
  EXPECT_EQ(log.of("a"), std::vector<std::string>{":"});
  EXPECT_EQ(issuedLines("Issued 1 notification(s) on topic [] with data []"), 1);
}

TEST_F(TopicServiceTest, ThrowingListenerDoesNotStopDeliveryToOthers) {
  for (const bool standard : {true, false}) {
    SCOPED_TRACE(standard ? "std::exception" : "other exception");
    DeliveryLog local;
    auto thrower = boost::make_shared<Thrower>("thrower", local, standard);
    auto good1 = boost::make_shared<Recorder>("good1", local);
    auto good2 = boost::make_shared<Recorder>("good2", local);
    const std::string topic = standard ? "std" : "other";
    service->addListener(topic, good1);
    service->addListener(topic, thrower);
    service->addListener(topic, good2);
    capture->clear();
    service->notify(topic, "1");
    service->notify(topic, "2");
    flush();
    const std::vector<std::string> both{topic + ":1", topic + ":2"};
    EXPECT_EQ(local.of("good1"), both);
    EXPECT_EQ(local.of("good2"), both);
    EXPECT_EQ(local.of("thrower"), both);
    // One failure for each of the two notifications, which also shows that a listener stays
    // registered after it has thrown.
    EXPECT_EQ(issuedLines("Listener on topic [" + topic + "] failed"), 2);
    // The count of 3 includes the listener that threw.
    EXPECT_EQ(issuedLines("Issued 3 notification(s) on topic [" + topic + "]"), 2);
    EXPECT_EQ(issuedLines("Run-away exception in notifier thread"), 0);
    // The service outlives this round but `local` does not, so the listeners that refer to it have
    // to be removed before the loop body ends.
    service->removeListener(topic, thrower);
    service->removeListener(topic, good1);
    service->removeListener(topic, good2);
  }
}

// Once removeListener returned, the listener is never called again, also when the removal
// came while it was being called.
TEST_F(TopicServiceTest, RemovalWaitsForDeliveryInProgress) {
  // Records only after it is released, so its entry proves that the call ran to its end. Waiting
  // gives up the mutex, which lets release() get in.
  class Blocker : public Recorder {
   public:
    using Recorder::Recorder;
    void onNotification(const std::string& topic, const std::string& data) override {
      std::unique_lock<std::mutex> lock(mutex_);
      entered_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, kWait, [this] { return released_; });
      lock.unlock();
      Recorder::onNotification(topic, data);
    }
    bool waitEntered() {
      std::unique_lock<std::mutex> lock(mutex_);
      return changed_.wait_for(lock, kWait, [this] { return entered_; });
    }
    void release() {
      std::lock_guard<std::mutex> guard(mutex_);
      released_ = true;
      changed_.notify_all();
    }

   private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
  };
  auto blocker = boost::make_shared<Blocker>("blocker", log);
  service->addListener("t", blocker);
  service->notify("t", "1");
  // Without this wait the removal could come before the delivery, and the listener would not be
  // running at all.
  ASSERT_TRUE(blocker->waitEntered());

  std::atomic<bool> removed{false};
  // Removal blocks until the listener returns, and this thread has to release the listener, so the
  // removal needs a thread of its own.
  std::thread remover([&] {
    service->removeListener("t", blocker);
    removed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(removed.load()) << "removal returned while the listener was running";
  blocker->release();
  remover.join();
  EXPECT_TRUE(removed.load());
  // No flush() is needed: removal returned only after the call in progress had made its entry.
  EXPECT_EQ(log.of("blocker"), std::vector<std::string>{"t:1"});
  service->notify("t", "2");
  flush();
  EXPECT_EQ(log.of("blocker"), std::vector<std::string>{"t:1"});
}

TEST_F(TopicServiceTest, DestructionDropsQueuedNotifications) {
  // Records before it waits, so the entry for "1" exists while "2" and "3" are still queued behind
  // the blocked call.
  class Gate : public Recorder {
   public:
    using Recorder::Recorder;
    void onNotification(const std::string& topic, const std::string& data) override {
      Recorder::onNotification(topic, data);
      std::unique_lock<std::mutex> lock(mutex_);
      entered_ = true;
      changed_.notify_all();
      // Not an interruption point: the destructor's interrupt does not cut this call short.
      changed_.wait_for(lock, kWait, [this] { return open_; });
    }
    bool waitEntered() {
      std::unique_lock<std::mutex> lock(mutex_);
      return changed_.wait_for(lock, kWait, [this] { return entered_; });
    }
    void open() {
      std::lock_guard<std::mutex> guard(mutex_);
      open_ = true;
      changed_.notify_all();
    }

   private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
  };
  auto gate = boost::make_shared<Gate>("gate", log);
  service->addListener("t", gate);
  service->notify("t", "1");
  service->notify("t", "2");
  service->notify("t", "3");
  ASSERT_TRUE(gate->waitEntered());
  // reset() blocks this thread, so another one opens the gate. The delay lets destruction begin
  // first; with the gate open earlier, the notifier could go on to deliver "2" and "3".
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    gate->open();
  });
  service.reset();  // waits for the call in progress, delivers nothing more
  opener.join();
  EXPECT_EQ(log.of("gate"), std::vector<std::string>{"t:1"});
  EXPECT_EQ(capture->count("Notifier thread stops"), 1);
  EXPECT_EQ(capture->count("Could not stop topic notifier thread"), 0);
}

TEST_F(TopicServiceTest, DestructionInterruptsListenerInInterruptibleWait) {
  class Sleeper : public Recorder {
   public:
    using Recorder::Recorder;
    void onNotification(const std::string& topic, const std::string& data) override {
      Recorder::onNotification(topic, data);
      // Unlike the standard library's sleep, this one is an interruption point, so an interrupt
      // ends it long before the 30 seconds are over. An interrupt that arrives just before the
      // sleep stays pending and takes effect on entering it.
      boost::this_thread::sleep_for(boost::chrono::seconds(30));
    }
  };
  auto sleeper = boost::make_shared<Sleeper>("sleeper", log);
  service->addListener("t", sleeper);
  service->notify("t", "1");
  ASSERT_TRUE(log.waitFor("sleeper", "t", "1"));
  service.reset();
  EXPECT_EQ(capture->count("Notifier thread was interrupted"), 1);
  EXPECT_EQ(capture->count("Notifier thread stops"), 1);
}

// Uses no fixture, because the shared instance is not created or destroyed per test.
TEST(TopicServiceSingletonTest, EveryThreadGetsTheSameServiceAndItDelivers) {
  constexpr int kThreads = 8;
  std::vector<TarvoTopicService*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread writes only its own element, so no lock is needed; the joins make the results
    // visible here.
    threads.emplace_back([&seen, i] { seen[i] = TarvoTopicService::instance(); });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (TarvoTopicService* s : seen) EXPECT_EQ(s, seen[0]);

  DeliveryLog log;
  auto a = boost::make_shared<Recorder>("a", log);
  TarvoTopicService::instance()->addListener("topicConnectedToRemote", a);
  TarvoTopicService::instance()->notify("topicConnectedToRemote", "123456789012");
  EXPECT_TRUE(log.waitFor("a", "topicConnectedToRemote", "123456789012"));
  // The instance lives on after this test while `log` does not, so the listener must be gone
  // before the function returns.
  TarvoTopicService::instance()->removeListener("topicConnectedToRemote", a);
}

}  // namespace
}  // namespace tarvo
