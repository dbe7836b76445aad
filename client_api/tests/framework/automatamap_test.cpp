/*
 * Checks how AutomataMap registers, finds, selects, removes and closes automata, mostly with a
 * double whose idle answer and hash are fixed by the test. Automata go in through insert and come
 * out through remove or removeMatching; the tests then look at size, find, the captured log and,
 * in some cases, the shared_ptr use count. The log and the use count are the evidence for the
 * map's hash index, which is not queried directly here. The fixture sets up a configuration and an
 * info log level before each test body runs.
 */
#include "framework/automatamap.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework_test_util.h"
#include "support/log_capture.h"

namespace tarvo::test {
namespace {

// An automaton whose idle state and hash the test decides.
class ScriptedAutomata : public Automata {
 public:
  ScriptedAutomata(const AutomataId& id, bool timedOut = false, std::uint32_t hash = 0)
      : Automata(nullptr, id), timedOut_(timedOut), hash_(hash) {}
  // The time passed in is ignored, so the `now` given to removeMatching has no influence on these
  // automata.
  bool isTimedOut(Clock::time_point) const override { return timedOut_; }
  std::uint32_t computeHash() const override {
    // 0 means "not scripted" and falls back to the base class hash, so a test cannot force a hash
    // of 0.
    return hash_ != 0 ? hash_ : Automata::computeHash();
  }
  void close() override { ++closes; }
  int closes = 0;

 private:
  bool timedOut_;
  std::uint32_t hash_;
};

// Sorting makes the comparison independent of the order in which the map returns its automata.
// Upper case sorts before lower case, so expected lists must be written as C:0:0, c:1:0, p:0:0.
std::vector<std::string> idsOf(const std::vector<std::shared_ptr<Automata>>& list) {
  std::vector<std::string> ids;
  for (const auto& a : list) ids.push_back(a->id().toString());
  std::sort(ids.begin(), ids.end());
  return ids;
}

class AutomataMapTest : public FrameworkTest {
 protected:
  AutomataMap map;
  const Clock::time_point now = Clock::now();
};

TEST_F(AutomataMapTest, SecondAutomatonUnderSameIdIsRefused) {
  LogCapture capture;
  auto first = std::make_shared<ScriptedAutomata>(AutomataId('c', 1, 0));
  auto second = std::make_shared<ScriptedAutomata>(AutomataId('c', 1, 0));
  EXPECT_TRUE(map.insert(first));
  // The refusal goes by id, not by object: `second` is a different automaton, yet the first
  // registration wins and the attempt leaves one log line.
  EXPECT_FALSE(map.insert(second));
  EXPECT_EQ(map.size(), 1U);
  EXPECT_EQ(map.find(AutomataId('c', 1, 0)), first);
  EXPECT_EQ(capture.count(" Automata already in list: AutomataId(c:1:0)"), 1);
  // Removing the refused one leaves the registered one in place.
  map.remove(second);
  EXPECT_EQ(map.find(AutomataId('c', 1, 0)), first);
  // The object passed to remove was never registered, so neither index may lose an entry and no
  // difference between their erase counts may be logged.
  EXPECT_EQ(capture.count("aMapErase != hashMapErase"), 0);
}

TEST_F(AutomataMapTest, FindAnswersRegisteredIdsOnly) {
  auto a = std::make_shared<ScriptedAutomata>(AutomataId('c', 1, 0));
  map.insert(a);
  EXPECT_EQ(map.find(AutomataId('c', 1, 0)), a);
  EXPECT_EQ(map.find(AutomataId('c', 2, 0)), nullptr);
  EXPECT_EQ(map.find(AutomataId()), nullptr);
  // A null pointer is turned down through the return value, so callers can pass one without a
  // check of their own.
  EXPECT_FALSE(map.insert(nullptr));
}

TEST_F(AutomataMapTest, RemovalModesSelectTheRightAutomata) {
  struct Case {
    int mode;
    std::vector<std::string> removed;
  };
  // With the flags set below, timedOut takes c:1:0 and c:3:0 and leaves c:2:0, which is not idle.
  // The mode all ignores the idle flag, and only allWithPermanent also takes C:0:0 and p:0:0.
  const Case cases[] = {
      {AutomataMap::timedOut, {"c:1:0", "c:3:0"}},
      {AutomataMap::all, {"c:1:0", "c:2:0", "c:3:0"}},
      {AutomataMap::allWithPermanent, {"C:0:0", "c:1:0", "c:2:0", "c:3:0", "p:0:0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Each mode needs a full map of its own, because the removal before it would already have
    // taken automata out.
    AutomataMap m;
    // The permanent ones claim to be timed out: still never selected in modes 0 and 1.
    m.insert(std::make_shared<ScriptedAutomata>(AutomataId('C', 0, 0), true));
    m.insert(std::make_shared<ScriptedAutomata>(AutomataId('p', 0, 0), true));
    m.insert(std::make_shared<ScriptedAutomata>(AutomataId('c', 1, 0), true));
    m.insert(std::make_shared<ScriptedAutomata>(AutomataId('c', 2, 0), false));
    m.insert(std::make_shared<ScriptedAutomata>(AutomataId('c', 3, 0), true));
    const auto removed = m.removeMatching(now, c.mode);
    EXPECT_EQ(idsOf(removed), c.removed);
    // For timedOut this is 5 - 2 = 3 left, for allWithPermanent 5 - 5 = 0.
    EXPECT_EQ(m.size(), 5U - c.removed.size());
    // The cast in this loop is valid because this map was filled with ScriptedAutomata alone.
    for (const auto& a : removed) {
      EXPECT_EQ(m.find(a->id()), nullptr);
      // Removal does not close: that is the list's step.
      EXPECT_EQ(static_cast<ScriptedAutomata&>(*a).closes, 0);
    }
  }
}

TEST_F(AutomataMapTest, TimedOutModeUsesTheAutomatonsOwnIdleTest) {
  TestConfiguration configuration({"maxAutomataIdleTime=1000"});
  auto idle = std::make_shared<Automata>(nullptr, AutomataId('c', 1, 0));
  auto busy = std::make_shared<Automata>(nullptr, AutomataId('c', 2, 0));
  map.insert(idle);
  map.insert(busy);
  // The pause puts the last activity of `idle` at least 3 ms before that of `busy`. At the time
  // tested below, `busy` has been still for exactly 1000 ms and `idle` for at least 1003 ms, which
  // leaves a margin over the whole-millisecond limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  busy->touch();
  // Exactly the limit for `busy` (not yet), more than it for `idle`.
  const auto at = busy->lastActivity() + std::chrono::milliseconds(1000);
  const auto removed = map.removeMatching(at, AutomataMap::timedOut);
  ASSERT_EQ(removed.size(), 1U);
  EXPECT_EQ(removed[0], idle);
  EXPECT_EQ(map.find(AutomataId('c', 2, 0)), busy);
  EXPECT_EQ(map.find(AutomataId('c', 1, 0)), nullptr);
}

TEST_F(AutomataMapTest, RemovingTwiceErasesNothingAndLogsNothing) {
  LogCapture capture;
  auto a = std::make_shared<ScriptedAutomata>(AutomataId('c', 1, 0));
  map.insert(a);
  map.remove(a);
  // The second call finds the automaton in neither index, so both erase nothing, agree with each
  // other and give no reason to log.
  map.remove(a);
  EXPECT_EQ(map.size(), 0U);
  EXPECT_EQ(capture.count("aMapErase != hashMapErase"), 0);
  // The map dropped both of its references.
  EXPECT_EQ(a.use_count(), 1);
}

TEST_F(AutomataMapTest, StaleRemovalLeavesANewAutomatonUnderTheSameIdAlone) {
  LogCapture capture;
  auto old = std::make_shared<ScriptedAutomata>(AutomataId('c', 1, 0));
  auto fresh = std::make_shared<ScriptedAutomata>(AutomataId('c', 1, 0));
  map.insert(old);
  map.remove(old);
  map.insert(fresh);
  // `old` has the id that `fresh` now holds. Removal must therefore compare the object as well as
  // the id, or a late second removal would throw out the successor.
  map.remove(old);
  EXPECT_EQ(map.find(AutomataId('c', 1, 0)), fresh);
  EXPECT_EQ(capture.count("aMapErase != hashMapErase"), 0);
  map.remove(fresh);
  EXPECT_EQ(map.size(), 0U);
  // Only the local pointer is left, so no index still holds `fresh`.
  EXPECT_EQ(fresh.use_count(), 1);
}

TEST_F(AutomataMapTest, HashCollisionIsTracedAndBothStayRegistered) {
  LogCapture capture;
  // The collision line is written at trace level, which the fixture's "*.info" mask does not let
  // through.
  logEnable("DEFAULT.trace", __FILE__, __LINE__);
  // Both automata report hash 99 under different ids, so they collide in the hash index but not in
  // the id index.
  auto a = std::make_shared<ScriptedAutomata>(AutomataId('c', 1, 0), false, 99);
  auto b = std::make_shared<ScriptedAutomata>(AutomataId('c', 2, 0), false, 99);
  map.insert(a);
  map.insert(b);
  EXPECT_EQ(map.size(), 2U);
  // The automaton registered first is named first, the newly inserted one second.
  EXPECT_EQ(capture.count("Hash collision detected. AutomataId(c:1:0) 99 Collides with "
                          "AutomataId(c:2:0) 99. Hundreds of concurrent collisions could "
                          "potentially slow the system down."),
            1);
  // Removing one of two equal hashes removes exactly that one from the hash index.
  map.remove(a);
  EXPECT_EQ(capture.count("aMapErase != hashMapErase"), 0);
  EXPECT_EQ(map.find(AutomataId('c', 2, 0)), b);
  map.remove(b);
  // A use count of 1 for both shows that the hash index gave up the right entry each time. Had it
  // dropped `b` in place of `a`, size and find alone would not show it.
  EXPECT_EQ(a.use_count(), 1);
  EXPECT_EQ(b.use_count(), 1);
}

TEST_F(AutomataMapTest, CloseAllClosesAndKeepsRegistered) {
  auto a = std::make_shared<ScriptedAutomata>(AutomataId('c', 1, 0));
  auto root = std::make_shared<ScriptedAutomata>(AutomataId('C', 0, 0));
  map.insert(a);
  map.insert(root);
  // The permanent root is closed as well, unlike in removeMatching, where it takes a mode of its
  // own to select it.
  map.closeAll();
  EXPECT_EQ(a->closes, 1);
  EXPECT_EQ(root->closes, 1);
  EXPECT_EQ(map.size(), 2U);
}

TEST_F(AutomataMapTest, JsonListsEveryAutomaton) {
  // An empty map must give an empty array and not a JSON null, so readers can iterate without a
  // special case.
  EXPECT_TRUE(map.toJson().isArray());
  EXPECT_EQ(map.toJson().size(), 0U);

  auto a = std::make_shared<ScriptedAutomata>(AutomataId('c', 1, 0));
  auto root = std::make_shared<ScriptedAutomata>(AutomataId('C', 0, 0));
  map.insert(a);
  map.insert(root);
  // The counts 2 and 1 against 5 and 0 all differ, so values swapped between the two automata or
  // between the two fields would be noticed.
  a->handledMessages().increment();
  a->handledMessages().increment();
  a->blockedMessages().increment();
  for (int i = 0; i < 5; ++i) root->handledMessages().increment();

  const Json::Value json = map.toJson();
  ASSERT_TRUE(json.isArray());
  ASSERT_EQ(json.size(), 2U);
  // The order of the array is not relied on. With exactly two items, both flags being set means
  // that each automaton is listed once.
  bool sawA = false;
  bool sawRoot = false;
  for (const Json::Value& item : json) {
    // getMemberNames returns the names in sorted order, so this comparison also fails when a field
    // is added.
    EXPECT_EQ(item.getMemberNames(),
              (std::vector<std::string>{"aid", "blocked_messages", "handled_messages", "info"}));
    if (item["aid"].asString() == "c:1:0") {
      sawA = true;
      EXPECT_EQ(item["info"].asString(), a->toString());
      EXPECT_EQ(item["handled_messages"].asInt(), 2);
      EXPECT_EQ(item["blocked_messages"].asInt(), 1);
    } else if (item["aid"].asString() == "C:0:0") {
      sawRoot = true;
      EXPECT_EQ(item["handled_messages"].asInt(), 5);
      EXPECT_EQ(item["blocked_messages"].asInt(), 0);
    }
  }
  EXPECT_TRUE(sawA);
  EXPECT_TRUE(sawRoot);
}

}  // namespace
}  // namespace tarvo::test
