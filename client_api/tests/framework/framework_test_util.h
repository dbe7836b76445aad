// Doubles shared by the framework tests: a message with a number, an automaton that records
// what it handles and detects two handlers running at once, and an application whose phases
// can be told to fail.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "framework/application.h"
#include "framework/automata.h"
#include "framework/automatalist.h"
#include "framework/message.h"
#include "support/config_fixture.h"
#include "support/wait.h"

namespace tarvo::test {

using Clock = std::chrono::steady_clock;
constexpr auto kWait = std::chrono::seconds(60);

class NumberedMessage : public Message {
 public:
  NumberedMessage(const AutomataId& target, int number, const AutomataId& fallback = AutomataId())
      : Message(target, fallback), number(number) {}
  const int number;
};

// Records every message it handles (with the time and the message's target at that moment)
// and counts handlers that found another handler of the same automaton still running.
class RecordingAutomata : public Automata {
 public:
  struct Entry {
    std::shared_ptr<Message> message;
    AutomataId target;
    bool redirected;
    Clock::time_point at;
  };

  RecordingAutomata(Application* owner, const AutomataId& id) : Automata(owner, id) {}

  void handleMessage(const std::shared_ptr<Message>& message) override {
    if (inFlight_.fetch_add(1) != 0) overlaps_.fetch_add(1);
    if (onMessage) onMessage(message);
    // Stay a little so that other workers find the automaton busy.
    const auto until = Clock::now() + holdFor;
    while (Clock::now() < until) std::this_thread::yield();
    inFlight_.fetch_sub(1);
    std::lock_guard<std::mutex> guard(mutex_);
    entries_.push_back({message, message->automataId(), message->isRedirected(), Clock::now()});
    changed_.notify_all();
  }

  void close() override {
    closes_.fetch_add(1);
    if (onClose) onClose(*this);
  }

  // Waits until `count` messages were handled.
  bool waitForCount(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return entries_.size() >= count; });
  }
  std::vector<Entry> entries() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_;
  }
  std::size_t count() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_.size();
  }
  int overlaps() const { return overlaps_.load(); }
  int closes() const { return closes_.load(); }

  // Set before the automaton receives messages.
  std::function<void(const std::shared_ptr<Message>&)> onMessage;
  std::function<void(RecordingAutomata&)> onClose;
  std::chrono::microseconds holdFor{0};

 private:
  std::atomic<int> inFlight_{0};
  std::atomic<int> overlaps_{0};
  std::atomic<int> closes_{0};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
};

// An application whose phases record their order and fail on request.
class TestApplication : public Application {
 public:
  enum Phase { noFailure, failPre, failRoot, failChannels, failPost };

  explicit TestApplication(const std::string& name = "testapp", std::int32_t workers = 2)
      : Application(name, workers) {}
  ~TestApplication() override = default;

  std::vector<std::string> phases;
  Phase failIn = noFailure;
  std::int32_t failReason = 0;
  // Added in the channels phase when set.
  std::shared_ptr<Channel> extraChannel;
  bool sawTimerChannelInChannels = false;
  std::shared_ptr<RecordingAutomata> rootAutomata;

 protected:
  bool preInitialise(std::int32_t& reason) override { return phase(failPre, "pre", reason); }
  bool initRootAutomata(std::int32_t& reason) override {
    rootAutomata = std::make_shared<RecordingAutomata>(this, AutomataId('C', 0, 0));
    insertAutomata(rootAutomata);
    return phase(failRoot, "root", reason);
  }
  bool initChannels(std::int32_t& reason) override {
    sawTimerChannelInChannels = getTimerChannel() != nullptr;
    if (extraChannel) addChannel(extraChannel);
    return phase(failChannels, "channels", reason);
  }
  bool postInitialise(std::int32_t& reason) override { return phase(failPost, "post", reason); }

 private:
  bool phase(Phase which, const char* label, std::int32_t& reason) {
    phases.push_back(label);
    if (failIn != which) return true;
    reason = failReason;
    return false;
  }
};

// Reads a default configuration and sets the log masks to "*.info" plus `extra` settings.
class FrameworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configuration_ = std::make_unique<TestConfiguration>();
    logEnable("*.info", __FILE__, __LINE__);
  }
  std::unique_ptr<TestConfiguration> configuration_;
};

}  // namespace tarvo::test
