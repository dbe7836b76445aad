#include "framework/automatalist.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/timerchannel.h"
#include "framework_test_util.h"
#include "support/log_capture.h"

namespace tarvo::test {
namespace {

using std::chrono::milliseconds;

// Holds an automaton's dispatch lock on a thread of its own until released, as a worker
// handling a message for it would.
class LockHolder {
 public:
  explicit LockHolder(const std::shared_ptr<Automata>& automata) {
    std::promise<void> locked;
    auto ready = locked.get_future();
    thread_ = std::thread([automata, this, &locked] {
      std::lock_guard<std::recursive_mutex> guard(automata->dispatchLock());
      locked.set_value();
      release_.get_future().wait();
    });
    ready.wait();
  }
  ~LockHolder() { release(); }
  void release() {
    if (!thread_.joinable()) return;
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> release_;
  std::thread thread_;
};

class AutomataListTest : public FrameworkTest {
 protected:
  // An initialised and running application with `workers` workers.
  std::unique_ptr<TestApplication> startApplication(int workers) {
    auto app = std::make_unique<TestApplication>("al", workers);
    std::int32_t reason = -1;
    EXPECT_TRUE(app->initialise(reason));
    return app;
  }
  // Recording automata 'c' 1..`count` in `app`, each holding its handler for `hold`.
  static std::vector<std::shared_ptr<RecordingAutomata>> insertRecorders(
      TestApplication& app, int count, std::chrono::microseconds hold) {
    std::vector<std::shared_ptr<RecordingAutomata>> automata;
    for (int i = 1; i <= count; ++i) {
      automata.push_back(std::make_shared<RecordingAutomata>(
          &app, AutomataId('c', static_cast<std::uint32_t>(i), 0)));
      automata.back()->holdFor = hold;
      app.insertAutomata(automata.back());
    }
    return automata;
  }
};

// The entries of `a` that break their poster's sequence, for numbered messages from `posters`
// posters numbered poster * 1'000'000 + sequence within that poster and automaton.
int outOfOrder(const RecordingAutomata& a, int posters) {
  std::vector<int> last(static_cast<std::size_t>(posters), -1);
  int count = 0;
  for (const auto& entry : a.entries()) {
    const int number = static_cast<NumberedMessage&>(*entry.message).number;
    int& previous = last[static_cast<std::size_t>(number / 1000000)];
    if (number % 1000000 != previous + 1) ++count;
    previous = number % 1000000;
  }
  return count;
}

// Several threads post interleaved bursts for many automata; each automaton must see its
// messages one at a time and, per posting thread, in the order that thread posted them.
TEST_F(AutomataListTest, InterleavedBurstsRunOneAtATimeInPostedOrder) {
  struct Case {
    const char* label;
    int workers;
    int automata;
    int posters;
    int burst;
    std::chrono::microseconds hold;
  };
  const Case cases[] = {
      {"eight workers, few hot automata", 8, 3, 4, 50, std::chrono::microseconds(20)},
      {"eight workers, many automata", 8, 40, 4, 7, std::chrono::microseconds(0)},
      {"one worker", 1, 10, 3, 20, std::chrono::microseconds(0)},
      {"more workers than automata", 6, 2, 2, 100, std::chrono::microseconds(0)},
  };
  constexpr int kBurstsPerPoster = 6;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto app = startApplication(c.workers);
    const auto automata = insertRecorders(*app, c.automata, c.hold);
    ASSERT_TRUE(app->run());
    // Message number: poster * 1'000'000 + sequence within that poster and automaton.
    std::vector<std::thread> posters;
    for (int p = 0; p < c.posters; ++p) {
      posters.emplace_back([&, p] {
        std::vector<int> next(static_cast<std::size_t>(c.automata), 0);
        for (int round = 0; round < kBurstsPerPoster; ++round) {
          for (int k = 0; k < c.automata; ++k) {
            // Each poster walks all automata in an order of its own so bursts interleave.
            const int shifted = (k + p * 7 + round * 3) % c.automata;
            const int target = p % 2 == 0 ? shifted : c.automata - 1 - shifted;
            for (int n = 0; n < c.burst; ++n) {
              const int number = p * 1000000 + next[static_cast<std::size_t>(target)]++;
              app->automataList()->enqueueMessage(std::make_shared<NumberedMessage>(
                  AutomataId('c', static_cast<std::uint32_t>(target + 1), 0), number));
            }
          }
        }
      });
    }
    for (std::thread& t : posters) t.join();
    const std::size_t perAutomaton =
        static_cast<std::size_t>(c.posters) * kBurstsPerPoster * c.burst;
    for (const auto& a : automata) {
      ASSERT_TRUE(a->waitForCount(perAutomaton)) << a->id();
      EXPECT_EQ(a->overlaps(), 0) << a->id();
      for (const auto& entry : a->entries()) EXPECT_EQ(entry.target, a->id());
      EXPECT_EQ(outOfOrder(*a, c.posters), 0) << a->id();
      EXPECT_EQ(a->handledMessages().value(), perAutomaton);
    }
    app->stop(false);
    EXPECT_EQ(app->automataList()->queueSize(), 0U);
  }
}

// A handler that takes long holds up only its own automaton; the others keep running, and
// the waiting messages of the busy one run afterwards in order (no retry through the timer).
TEST_F(AutomataListTest, BusyAutomatonDelaysOnlyItsOwnMessages) {
  auto app = startApplication(2);
  auto slow = std::make_shared<RecordingAutomata>(app.get(), AutomataId('c', 1, 0));
  auto other = std::make_shared<RecordingAutomata>(app.get(), AutomataId('c', 2, 0));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> firstStarted;
  slow->onMessage = [&](const std::shared_ptr<Message>& m) {
    if (static_cast<NumberedMessage&>(*m).number != 0) return;
    firstStarted.set_value();
    released.wait();
  };
  app->insertAutomata(slow);
  app->insertAutomata(other);
  ASSERT_TRUE(app->run());
  auto list = app->automataList();
  list->enqueueMessage(std::make_shared<NumberedMessage>(AutomataId('c', 1, 0), 0));
  firstStarted.get_future().wait();
  for (int n = 1; n <= 5; ++n) {
    list->enqueueMessage(std::make_shared<NumberedMessage>(AutomataId('c', 1, 0), n));
    list->enqueueMessage(std::make_shared<NumberedMessage>(AutomataId('c', 2, 0), n));
  }
  ASSERT_TRUE(other->waitForCount(5));
  EXPECT_EQ(slow->count(), 0U);
  release.set_value();
  ASSERT_TRUE(slow->waitForCount(6));
  const auto entries = slow->entries();
  for (int n = 0; n <= 5; ++n) {
    EXPECT_EQ(static_cast<NumberedMessage&>(*entries[static_cast<std::size_t>(n)].message).number,
              n);
  }
  EXPECT_EQ(slow->blockedMessages().value(), 0U);
  EXPECT_EQ(slow->overlaps(), 0);
  app->stop(false);
}

// Workers that sit in blocking handlers never keep the other automata's messages waiting:
// a post a handler makes just before it blocks (it lands on that worker's own run queue), and
// posts made later while the other workers are parked, all run while the handlers still
// block. A rule that woke parked workers only for a growing backlog would hang here.
TEST_F(AutomataListTest, BlockingHandlersNeverStarveTheOtherAutomata) {
  struct Case {
    int workers;
    int blocked;  // handlers that block until the end
    int others;   // automata whose messages must run meanwhile
  };
  const Case cases[] = {{2, 1, 1}, {3, 2, 3}, {4, 1, 6}, {4, 3, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.workers) + " workers, " + std::to_string(c.blocked) + " blocked");
    auto app = startApplication(c.workers);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // A failed check must not leave workers blocked for the application's stop.
    const std::shared_ptr<void> releaseOnExit(nullptr, [&](void*) {
      try {
        release.set_value();
      } catch (const std::future_error&) {
      }
    });
    std::atomic<int> blocking{0};
    std::vector<std::shared_ptr<RecordingAutomata>> others;
    std::vector<std::size_t> expected(static_cast<std::size_t>(c.others), 0);
    for (int i = 0; i < c.others; ++i) {
      others.push_back(std::make_shared<RecordingAutomata>(app.get(), AutomataId('o', 1, i + 1)));
      app->insertAutomata(others.back());
    }
    std::vector<std::shared_ptr<RecordingAutomata>> blockers;
    AutomataList* list = app->automataList().get();
    for (int i = 0; i < c.blocked; ++i) {
      const int partner = i % c.others;
      ++expected[static_cast<std::size_t>(partner)];
      blockers.push_back(std::make_shared<RecordingAutomata>(app.get(), AutomataId('b', 1, i + 1)));
      blockers.back()->onMessage = [&, partner](const std::shared_ptr<Message>&) {
        list->enqueueMessage(std::make_shared<NumberedMessage>(AutomataId('o', 1, partner + 1), 0));
        ++blocking;
        released.wait();
      };
      app->insertAutomata(blockers.back());
    }
    ASSERT_TRUE(app->run());
    for (int i = 0; i < c.blocked; ++i) {
      list->enqueueMessage(std::make_shared<NumberedMessage>(AutomataId('b', 1, i + 1), 0));
    }
    ASSERT_TRUE(test::waitUntil([&] { return blocking.load() == c.blocked; }));
    for (std::size_t i = 0; i < others.size(); ++i) {
      ASSERT_TRUE(others[i]->waitForCount(expected[i])) << i;
    }
    // Later posts, a round at a time: the free workers have parked in between.
    for (int round = 1; round <= 3; ++round) {
      for (int i = 0; i < c.others; ++i) {
        list->enqueueMessage(std::make_shared<NumberedMessage>(AutomataId('o', 1, i + 1), round));
        ++expected[static_cast<std::size_t>(i)];
      }
      for (std::size_t i = 0; i < others.size(); ++i) {
        ASSERT_TRUE(others[i]->waitForCount(expected[i])) << i;
      }
    }
    for (const auto& blocker : blockers) EXPECT_EQ(blocker->count(), 0U);  // still blocked
    release.set_value();
    for (const auto& blocker : blockers) EXPECT_TRUE(blocker->waitForCount(1));
    app->stop(false);
  }
}

// Batches from several threads, some posting single messages beside them: each automaton sees
// its messages one at a time and, per posting thread, in the order that thread posted them,
// within a batch and across batches. Batch sizes cycle from empty to larger than the number
// of automata; targets repeat and interleave within a batch.
TEST_F(AutomataListTest, BatchesKeepEachAutomatonsOrderBesideSinglePosts) {
  struct Case {
    const char* label;
    int workers;
    int automata;
    int batchPosters;
    int singlePosters;
    std::chrono::microseconds hold;
  };
  const Case cases[] = {
      {"eight workers, batches only", 8, 40, 4, 0, std::chrono::microseconds(0)},
      {"eight workers, batches racing single posts", 8, 12, 2, 2, std::chrono::microseconds(0)},
      {"hot automata busy while batches arrive", 4, 3, 2, 1, std::chrono::microseconds(20)},
      {"one automaton", 3, 1, 2, 1, std::chrono::microseconds(0)},
      {"one worker", 1, 10, 2, 1, std::chrono::microseconds(0)},
  };
  constexpr int kPerPoster = 1200;
  const std::size_t batchSizes[] = {1, 2, 7, 64, 0, 150};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto app = startApplication(c.workers);
    const auto automata = insertRecorders(*app, c.automata, c.hold);
    ASSERT_TRUE(app->run());
    const int posterCount = c.batchPosters + c.singlePosters;
    // Messages each poster sent to each automaton.
    std::vector<std::vector<int>> sent(static_cast<std::size_t>(posterCount));
    std::vector<std::thread> posters;
    for (int p = 0; p < posterCount; ++p) {
      posters.emplace_back([&, p] {
        std::vector<int>& next = sent[static_cast<std::size_t>(p)];
        next.assign(static_cast<std::size_t>(c.automata), 0);
        std::minstd_rand random(static_cast<std::uint32_t>(p + 1));
        const auto message = [&] {
          const auto target = static_cast<std::size_t>(random() % c.automata);
          const int number = p * 1000000 + next[target]++;
          return std::make_shared<NumberedMessage>(
              AutomataId('c', static_cast<std::uint32_t>(target + 1), 0), number);
        };
        int total = 0;
        for (std::size_t round = 0; total < kPerPoster; ++round) {
          if (p >= c.batchPosters) {
            app->automataList()->enqueueMessage(message());
            ++total;
            continue;
          }
          std::vector<AutomataList::MessagePtr> batch;
          for (std::size_t n = 0;
               n < batchSizes[round % std::size(batchSizes)] && total < kPerPoster; ++n, ++total) {
            batch.push_back(message());
          }
          app->automataList()->enqueueMessages(batch);
        }
      });
    }
    for (std::thread& t : posters) t.join();
    for (std::size_t a = 0; a < automata.size(); ++a) {
      std::size_t expected = 0;
      for (const std::vector<int>& next : sent) expected += static_cast<std::size_t>(next[a]);
      ASSERT_TRUE(automata[a]->waitForCount(expected)) << automata[a]->id();
      EXPECT_EQ(automata[a]->overlaps(), 0) << automata[a]->id();
      EXPECT_EQ(outOfOrder(*automata[a], posterCount), 0) << automata[a]->id();
      EXPECT_EQ(automata[a]->handledMessages().value(), expected);
    }
    app->stop(false);
    EXPECT_EQ(app->automataList()->queueSize(), 0U);
  }
}

// A batch whose targets left the registry or never were in it, with a null among them, ends
// where the same messages posted one by one end: the registered automaton gets its own in
// order, the others are re-addressed once to their fallback in order, the null is dropped.
// After stop, a batch stays queued and goes with the list, as single posts do.
TEST_F(AutomataListTest, BatchToAbsentOrStoppedTargetsEndsAsSinglePostsWould) {
  for (const bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "batch" : "single posts");
    auto list = AutomataList::create("b");
    list->setWorkerCount(1);
    list->setTeardownWaitMs(0);
    // Permanent ids: the removal below takes only the one that is not.
    auto kept = std::make_shared<RecordingAutomata>(nullptr, AutomataId('k', 0, 0));
    auto gone = std::make_shared<RecordingAutomata>(nullptr, AutomataId('g', 1, 0));
    auto fallback = std::make_shared<RecordingAutomata>(nullptr, AutomataId('C', 0, 0));
    ASSERT_TRUE(list->add(kept));
    ASSERT_TRUE(list->add(gone));
    ASSERT_TRUE(list->add(fallback));
    list->closeAndTransfer2Closed(Clock::now(), AutomataMap::all);
    ASSERT_EQ(list->find(AutomataId('g', 1, 0)), nullptr);
    const AutomataId targets[] = {AutomataId('k', 0, 0), AutomataId('g', 1, 0),
                                  AutomataId('c', 99, 0)};
    std::vector<AutomataList::MessagePtr> messages;
    for (int n = 0; n < 9; ++n) {
      messages.push_back(
          std::make_shared<NumberedMessage>(targets[n % 3], n, AutomataId('C', 0, 0)));
      if (n == 4) messages.push_back(nullptr);
    }
    const auto post = [&](const std::vector<AutomataList::MessagePtr>& what) {
      if (batched) {
        list->enqueueMessages(what);
      } else {
        for (const auto& message : what) list->enqueueMessage(message);
      }
    };
    post(messages);
    EXPECT_EQ(list->queueSize(), 9U);
    ASSERT_TRUE(list->startWorkers());
    ASSERT_TRUE(kept->waitForCount(3));
    ASSERT_TRUE(fallback->waitForCount(6));
    std::vector<int> keptNumbers;
    for (const auto& entry : kept->entries()) {
      keptNumbers.push_back(static_cast<NumberedMessage&>(*entry.message).number);
      EXPECT_FALSE(entry.redirected);
    }
    EXPECT_EQ(keptNumbers, (std::vector<int>{0, 3, 6}));
    std::vector<int> redirected;
    for (const auto& entry : fallback->entries()) {
      redirected.push_back(static_cast<NumberedMessage&>(*entry.message).number);
      EXPECT_TRUE(entry.redirected);
    }
    EXPECT_EQ(redirected, (std::vector<int>{1, 2, 4, 5, 7, 8}));
    EXPECT_EQ(gone->count(), 0U);

    list->stop();
    std::vector<AutomataList::MessagePtr> late;
    std::vector<std::weak_ptr<Message>> watches;
    for (int n = 0; n < 4; ++n) {
      late.push_back(std::make_shared<NumberedMessage>(targets[n % 2], 100 + n));
      watches.push_back(late.back());
    }
    post(late);
    late.clear();
    EXPECT_EQ(list->queueSize(), 4U);
    list.reset();
    for (const auto& watch : watches) EXPECT_TRUE(watch.expired());
    EXPECT_EQ(kept->count(), 3U);
  }
}

// Automata leave the registry while batches for them arrive: every message runs exactly once,
// at its automaton before it left or at the fallback after.
TEST_F(AutomataListTest, BatchesRacingRemovalLoseNoMessage) {
  auto list = AutomataList::create("r");
  list->setWorkerCount(4);
  constexpr int kAutomata = 16;
  constexpr int kBatches = 200;
  std::vector<std::shared_ptr<RecordingAutomata>> automata;
  for (int i = 1; i <= kAutomata; ++i) {
    automata.push_back(std::make_shared<RecordingAutomata>(
        nullptr, AutomataId('c', static_cast<std::uint32_t>(i), 1)));
    ASSERT_TRUE(list->add(automata.back()));
  }
  auto fallback = std::make_shared<RecordingAutomata>(nullptr, AutomataId('C', 0, 0));
  ASSERT_TRUE(list->add(fallback));
  ASSERT_TRUE(list->startWorkers());
  std::atomic<int> posted{0};
  std::thread poster([&] {
    for (int b = 0; b < kBatches; ++b) {
      std::vector<AutomataList::MessagePtr> batch;
      for (int i = 0; i < kAutomata; ++i) {
        batch.push_back(std::make_shared<NumberedMessage>(
            AutomataId('c', static_cast<std::uint32_t>((i * 5 + b) % kAutomata + 1), 1), b,
            AutomataId('C', 0, 0)));
      }
      list->enqueueMessages(batch);
      posted.fetch_add(kAutomata);
    }
  });
  // Removes every automaton but the permanent fallback once a quarter of the batches went out.
  ASSERT_TRUE(waitUntil([&] { return posted.load() >= kBatches * kAutomata / 4; }));
  list->closeAndTransfer2Closed(Clock::now(), AutomataMap::all);
  poster.join();
  const std::size_t total = static_cast<std::size_t>(kBatches) * kAutomata;
  ASSERT_TRUE(waitUntil([&] {
    std::size_t handled = fallback->count();
    for (const auto& a : automata) handled += a->count();
    return handled >= total;
  }));
  std::size_t handled = fallback->count();
  for (const auto& a : automata) handled += a->count();
  EXPECT_EQ(handled, total);
  for (const auto& entry : fallback->entries()) EXPECT_TRUE(entry.redirected);
  list->stop();
  EXPECT_EQ(list->queueSize(), 0U);
}

// A batch posted while the workers park, or after all of them parked, runs: no wake-up is
// lost, whether the batch adds one mailbox, many, or only messages for the shared queue.
TEST_F(AutomataListTest, BatchPostedWhileWorkersParkRuns) {
  struct Shape {
    const char* label;
    int targets;  // distinct automata; 0: unregistered targets, re-addressed to the fallback
    int perTarget;
  };
  const Shape shapes[] = {
      {"one automaton", 1, 4}, {"many automata", 16, 2}, {"unregistered targets", 0, 3}};
  constexpr int kRounds = 40;
  for (const int workers : {1, 2, 4, 8}) {
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(std::string(shape.label) + ", workers " + std::to_string(workers));
      auto list = AutomataList::create("w");
      list->setWorkerCount(workers);
      auto fallback = std::make_shared<RecordingAutomata>(nullptr, AutomataId('C', 0, 0));
      ASSERT_TRUE(list->add(fallback));
      // The automata that receive the messages, and the ids the messages carry.
      std::vector<std::shared_ptr<RecordingAutomata>> receivers;
      std::vector<AutomataId> ids;
      if (shape.targets == 0) {
        receivers.push_back(fallback);
        for (std::uint32_t t = 1; t <= 3; ++t) ids.push_back(AutomataId('u', 1, t));
      }
      for (std::uint32_t t = 1; t <= static_cast<std::uint32_t>(shape.targets); ++t) {
        receivers.push_back(std::make_shared<RecordingAutomata>(nullptr, AutomataId('c', 1, t)));
        ASSERT_TRUE(list->add(receivers.back()));
        ids.push_back(receivers.back()->id());
      }
      const std::size_t perRound =
          static_cast<std::size_t>(shape.perTarget) * ids.size() / receivers.size();
      ASSERT_TRUE(list->startWorkers());
      for (int round = 0; round < kRounds; ++round) {
        // Every other round waits until all have parked; the others post while they park.
        if (round % 2 == 0) {
          ASSERT_TRUE(waitUntil([&] { return list->parkedWorkers() == workers; }));
        }
        std::vector<AutomataList::MessagePtr> batch;
        for (int n = 0; n < shape.perTarget; ++n) {
          for (const AutomataId& id : ids) {
            batch.push_back(std::make_shared<NumberedMessage>(id, round, AutomataId('C', 0, 0)));
          }
        }
        list->enqueueMessages(batch);
        for (const auto& receiver : receivers) {
          ASSERT_TRUE(receiver->waitForCount(perRound * static_cast<std::size_t>(round + 1)))
              << "round " << round << " " << receiver->id();
        }
      }
      list->stop();
    }
  }
}

// Messages still waiting in the mailbox of an automaton that leaves the registry are looked up
// again and re-addressed once to their fallback.
TEST_F(AutomataListTest, MessagesWaitingForACollectedAutomatonGoToTheFallback) {
  auto list = AutomataList::create("d");
  list->setWorkerCount(1);
  auto gone = std::make_shared<RecordingAutomata>(nullptr, AutomataId('c', 1, 0));
  auto fallback = std::make_shared<RecordingAutomata>(nullptr, AutomataId('C', 0, 0));
  ASSERT_TRUE(list->add(gone));
  ASSERT_TRUE(list->add(fallback));
  for (int n = 0; n < 3; ++n) {
    list->enqueueMessage(
        std::make_shared<NumberedMessage>(AutomataId('c', 1, 0), n, AutomataId('C', 0, 0)));
  }
  EXPECT_EQ(list->queueSize(), 3U);
  list->closeAndTransfer2Closed(Clock::now(), AutomataMap::all);
  EXPECT_EQ(gone->closes(), 1);
  ASSERT_TRUE(list->startWorkers());
  ASSERT_TRUE(fallback->waitForCount(3));
  for (const auto& entry : fallback->entries()) {
    EXPECT_TRUE(entry.redirected);
    EXPECT_EQ(entry.target, AutomataId('C', 0, 0));
  }
  EXPECT_EQ(gone->count(), 0U);
  list->stop();
}

TEST_F(AutomataListTest, UnregisteredTargetIsRedirectedOnceToFallback) {
  auto app = startApplication(2);
  ASSERT_TRUE(app->run());
  auto message =
      std::make_shared<NumberedMessage>(AutomataId('c', 99, 0), 7, AutomataId('C', 0, 0));
  app->automataList()->enqueueMessage(message);
  ASSERT_TRUE(app->rootAutomata->waitForCount(1));
  const auto entry = app->rootAutomata->entries()[0];
  EXPECT_EQ(entry.message, message);
  EXPECT_TRUE(entry.redirected);
  EXPECT_EQ(entry.target, AutomataId('C', 0, 0));
  app->stop(false);
}

TEST_F(AutomataListTest, RedirectToUnregisteredFallbackIsDroppedAfterOneRound) {
  const AutomataId fallbacks[] = {AutomataId('c', 98, 0), AutomataId()};
  for (const AutomataId& fallback : fallbacks) {
    SCOPED_TRACE(fallback.toString());
    LogCapture capture;
    auto app = startApplication(2);
    logEnable("AUTOMATLST.trace", __FILE__, __LINE__);
    ASSERT_TRUE(app->run());
    auto message = std::make_shared<NumberedMessage>(AutomataId('c', 99, 0), 1, fallback);
    std::weak_ptr<Message> watch = message;
    app->automataList()->enqueueMessage(message);
    message.reset();
    ASSERT_TRUE(waitUntil(
        [&] { return capture.count(" Redirected ignored... just discarding the message") == 1; }));
    EXPECT_EQ(capture.count(" Could not find automata: "), 2);
    EXPECT_EQ(capture.count(" Could not find automata: AutomataId(c:99:0)"), 1);
    std::ostringstream fallbackText;
    fallbackText << " Could not find automata: " << fallback;
    EXPECT_EQ(capture.count(fallbackText.str()), 1);
    EXPECT_EQ(capture.count(" Enqueue Message: Redirect "), 1);
    EXPECT_EQ(app->rootAutomata->count(), 0U);
    app->stop(false);
    EXPECT_TRUE(watch.expired());
    logEnable("*.info", __FILE__, __LINE__);
  }
}

TEST_F(AutomataListTest, QueueAboveThousandWarnsOncePerThousandPosts) {
  LogCapture capture;
  auto list = AutomataList::create("q");
  auto post = [&](int n) {
    for (int i = 0; i < n; ++i) {
      list->enqueueMessage(std::make_shared<NumberedMessage>(AutomataId('c', 1, 0), i));
    }
  };
  post(1000);
  EXPECT_EQ(capture.count("mq_.size() is "), 0);
  post(1);
  EXPECT_EQ(capture.count("mq_.size() is 1001"), 1);
  post(999);
  EXPECT_EQ(capture.count("mq_.size() is "), 1);
  post(1);
  EXPECT_EQ(capture.count("mq_.size() is 2001"), 1);
  // A post that leaves 1000 or fewer resets the count.
  AutomataList::MessagePtr taken;
  while (list->queueSize() > 999) ASSERT_TRUE(list->pop(taken));
  post(1);
  capture.clear();
  post(1);
  EXPECT_EQ(capture.count("mq_.size() is 1001"), 1);
}

TEST_F(AutomataListTest, NoWorkersConfiguredFailsToStart) {
  LogCapture capture;
  auto list = AutomataList::create("z");
  list->setName("zero");
  EXPECT_FALSE(list->startWorkers());
  EXPECT_EQ(capture.count("zero Can't create automata worker threads"), 1);
}

TEST_F(AutomataListTest, WorkerNamesAndStartStopLines) {
  LogCapture capture;
  logEnable("AUTOMATLST.thrd", __FILE__, __LINE__);
  logEnable("AUTOMATLST.queue", __FILE__, __LINE__);
  auto list = AutomataList::create("AutomataList X");
  list->setName("X");
  list->setWorkerCount(2);
  ASSERT_TRUE(list->startWorkers());
  ASSERT_TRUE(waitUntil([&] { return capture.count("Thread started: ") == 2; }));
  EXPECT_EQ(capture.count("Thread started: X_automatalistworker_0_worker_0"), 1);
  EXPECT_EQ(capture.count("Thread started: X_automatalistworker_1_worker_1"), 1);
  list->stop();
  list->stop();
  EXPECT_EQ(capture.count("X mq_.stop()"), 1);
  EXPECT_EQ(capture.count("Thread stopped: X_automatalistworker_0_worker_0"), 1);
  EXPECT_EQ(capture.count("Thread stopped: X_automatalistworker_1_worker_1"), 1);
  EXPECT_FALSE(list->running());
}

TEST_F(AutomataListTest, StopClosesAutomataButKeepsThemRegistered) {
  auto list = AutomataList::create("s");
  list->setWorkerCount(1);
  auto a = std::make_shared<RecordingAutomata>(nullptr, AutomataId('c', 1, 0));
  list->add(a);
  ASSERT_TRUE(list->startWorkers());
  list->stop();
  EXPECT_EQ(a->closes(), 1);
  EXPECT_EQ(list->size(), 1U);
  // Messages posted after stop stay queued and are dropped with the list.
  auto late = std::make_shared<NumberedMessage>(AutomataId('c', 1, 0), 1);
  std::weak_ptr<Message> watch = late;
  list->enqueueMessage(late);
  late.reset();
  EXPECT_EQ(list->queueSize(), 1U);
  list.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(a->count(), 0U);
}

TEST_F(AutomataListTest, HandlerExceptionsAreLoggedAndTheWorkerGoesOn) {
  LogCapture capture;
  auto list = AutomataList::create("e");
  list->setName("e");
  list->setWorkerCount(1);
  auto a = std::make_shared<RecordingAutomata>(nullptr, AutomataId('c', 1, 0));
  a->onMessage = [](const std::shared_ptr<Message>& m) {
    const int number = static_cast<NumberedMessage&>(*m).number;
    if (number == 1) throw std::runtime_error("boom");
    if (number == 2) throw 42;
  };
  list->add(a);
  ASSERT_TRUE(list->startWorkers());
  for (int n = 1; n <= 3; ++n) {
    list->enqueueMessage(std::make_shared<NumberedMessage>(AutomataId('c', 1, 0), n));
  }
  ASSERT_TRUE(a->waitForCount(1));
  list->stop();
  const auto entries = a->entries();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(static_cast<NumberedMessage&>(*entries[0].message).number, 3);
  EXPECT_EQ(a->handledMessages().value(), 3U);
  EXPECT_EQ(capture.count(" EXCEPTION a: " + a->toString()), 2);
  EXPECT_EQ(capture.count(" EXCEPTION m: tarvo::test::NumberedMessage"), 2);
  const auto lines = capture.messages();
  const auto e = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find(" EXCEPTION e:\n") != std::string::npos;
  });
  ASSERT_NE(e, lines.end());
  EXPECT_NE(e->find("boom"), std::string::npos);
  EXPECT_NE(e->find("runtime_error"), std::string::npos);
  EXPECT_EQ(capture.count(" EXCEPTION e:"), 1);
  EXPECT_EQ(capture.levels()[std::distance(lines.begin(), e)], LogLevel::forcd);
}

class CollectionTest : public AutomataListTest {
 protected:
  void SetUp() override {
    configuration_ = std::make_unique<TestConfiguration>(
        std::initializer_list<std::string>{"maxAutomataIdleTime=1000"});
    logEnable("*.info", __FILE__, __LINE__);
    list = AutomataList::create("gc");
    list->setName("gc");
    root = std::make_shared<RecordingAutomata>(nullptr, AutomataId('C', 0, 0));
    list->add(root);
    auto a = std::make_shared<RecordingAutomata>(nullptr, AutomataId('c', 1, 0));
    list->add(a);
    idle = a;
    later = Clock::now() + milliseconds(5000);
  }
  int idleCloses() const {
    auto a = idle.lock();
    return a ? static_cast<RecordingAutomata&>(*a).closes() : -1;
  }

  std::shared_ptr<AutomataList> list;
  std::shared_ptr<RecordingAutomata> root;
  std::weak_ptr<Automata> idle;
  Clock::time_point later;
};

TEST_F(CollectionTest, IdleAutomatonIsClosedThenPendingThenDeleted) {
  list->cleanup(later);
  EXPECT_EQ(list->size(), 1U);
  EXPECT_EQ(list->closedCount(), 1U);
  EXPECT_EQ(list->pendingDeleteCount(), 0U);
  EXPECT_EQ(idleCloses(), 1);
  // Closed but not deleted: for the workers it is not registered any more.
  EXPECT_EQ(list->find(AutomataId('c', 1, 0)), nullptr);

  list->cleanup(later);
  EXPECT_EQ(list->closedCount(), 0U);
  EXPECT_EQ(list->pendingDeleteCount(), 1U);
  EXPECT_FALSE(idle.expired());

  list->cleanup(later);
  EXPECT_EQ(list->pendingDeleteCount(), 0U);
  EXPECT_TRUE(idle.expired());
  EXPECT_EQ(list->deletedTotal(), 1U);
  // The permanent root is never collected.
  EXPECT_EQ(list->find(AutomataId('C', 0, 0)), root);
  EXPECT_EQ(root->closes(), 0);
}

TEST_F(CollectionTest, ActiveAutomatonIsNotCollected) {
  list->cleanup(idle.lock()->lastActivity() + milliseconds(1000));
  EXPECT_EQ(list->size(), 2U);
  EXPECT_EQ(list->closedCount(), 0U);
  EXPECT_EQ(idleCloses(), 0);
}

TEST_F(CollectionTest, BusyAutomatonStaysPendingUntilItsLockIsFree) {
  LogCapture capture;
  logEnable("AUTOMATLST.trace", __FILE__, __LINE__);
  list->cleanup(later);
  list->cleanup(later);
  {
    LockHolder busy(idle.lock());
    list->cleanup(later);
    EXPECT_EQ(list->pendingDeleteCount(), 1U);
    EXPECT_FALSE(idle.expired());
    EXPECT_EQ(capture.count("Cannot delete AutomataId(c:1:0)"), 1);
  }
  list->cleanup(later);
  EXPECT_EQ(list->pendingDeleteCount(), 0U);
  EXPECT_TRUE(idle.expired());
  EXPECT_EQ(capture.count("gc delete automata: AutomataId(c:1:0)"), 1);
}

TEST_F(CollectionTest, TeardownClosesPermanentLastAndDeletesAll) {
  std::vector<AutomataId> closeOrder;
  std::mutex orderLock;
  auto record = [&](RecordingAutomata& a) {
    std::lock_guard<std::mutex> guard(orderLock);
    closeOrder.push_back(a.id());
  };
  root->onClose = record;
  std::static_pointer_cast<RecordingAutomata>(idle.lock())->onClose = record;
  auto b = std::make_shared<RecordingAutomata>(nullptr, AutomataId('c', 2, 0));
  b->onClose = record;
  list->add(b);
  std::weak_ptr<Automata> watchB = b;
  std::weak_ptr<Automata> watchRoot = root;
  b.reset();
  root.reset();

  list->forceDeleteAll();
  ASSERT_EQ(closeOrder.size(), 3U);
  EXPECT_EQ(closeOrder.back(), AutomataId('C', 0, 0));
  EXPECT_EQ(list->size(), 0U);
  EXPECT_EQ(list->closedCount(), 0U);
  EXPECT_EQ(list->pendingDeleteCount(), 0U);
  EXPECT_TRUE(idle.expired());
  EXPECT_TRUE(watchB.expired());
  EXPECT_TRUE(watchRoot.expired());
}

TEST_F(CollectionTest, TeardownDropsABusyAutomatonAfterWaiting) {
  LogCapture capture;
  logEnable("AUTOMATLST.trace", __FILE__, __LINE__);
  list->setTeardownWaitMs(50);
  auto busyAutomata = idle.lock();
  {
    LockHolder busy(busyAutomata);
    const auto start = Clock::now();
    list->forceDeleteAll();
    EXPECT_GE(Clock::now() - start, milliseconds(50));
    EXPECT_EQ(list->pendingDeleteCount(), 0U);
    EXPECT_EQ(capture.count("gc force delete automata: AutomataId(c:1:0)"), 1);
    EXPECT_EQ(capture.count("gc Has forcefully deleted 1 automata's from pendingDelete_"), 1);
    // Only the list's reference went; the test still holds the automaton.
    EXPECT_FALSE(idle.expired());
  }
  busyAutomata.reset();
  EXPECT_TRUE(idle.expired());
}

}  // namespace
}  // namespace tarvo::test
