// The base of every state machine of the framework.
//
// An automaton is addressed by its AutomataId, registered in its application's automata list,
// and handles one message at a time: the worker that delivers a message holds the automaton's
// recursive `dispatchLock` throughout. Automata never block or sleep; to act later they post a
// message through the application's timer channel. An automaton without messages for longer
// than `maxAutomataIdleTime` milliseconds is closed by the idle collection, unless its id is
// permanent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "base/instance_tracker.h"
#include "framework/message.h"

class Application;

// A 64-bit count incremented and read under its own lock.
class LockedCounter {
 public:
  // The new value.
  std::uint64_t increment() {
    std::lock_guard<std::mutex> guard(mutex_);
    return ++value_;
  }
  std::uint64_t value() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::uint64_t value_ = 0;
};

class Automata {
 public:
  using Clock = std::chrono::steady_clock;

  // `owner` may be null and is not owned. Reads `maxAutomataIdleTime` from the configuration,
  // which must have been read.
  Automata(Application* owner, const AutomataId& id);
  virtual ~Automata();
  Automata(const Automata&) = delete;
  Automata& operator=(const Automata&) = delete;

  // True when more than the idle limit (whole milliseconds) has passed since the last activity.
  virtual bool isTimedOut(Clock::time_point now) const;
  // Called when the automaton leaves the registry and when the list stops (so possibly twice).
  // An override may take `dispatchLock`; it must not call into the automata map or list.
  virtual void close();
  // The generic handler; the base logs that it cannot understand the message.
  virtual void handleMessage(const std::shared_ptr<Message>& message);
  // Typed handler of the garbage-collection message; the base returns false.
  virtual bool handleGarbageCollect(const std::shared_ptr<Message>& message);
  // A trace line about a message's arrival.
  virtual void dump(const std::shared_ptr<Message>& message);
  // The value behind `hash`; the base derives it from the object's address.
  virtual std::uint32_t computeHash() const;
  // Class name, " INTERNAL " and the id as AutomataId::print writes it.
  virtual std::string toString() const;

  // The dynamic class name of this automaton.
  std::string className() const;

  const AutomataId& id() const { return id_; }
  Application* owner() const { return owner_; }
  std::recursive_mutex& dispatchLock() { return dispatchLock_; }

  // `computeHash` on the first call, the cached value afterwards. Any thread.
  std::uint32_t hash() const;

  // Marks the automaton active now. Any thread.
  void touch();
  Clock::time_point lastActivity() const;
  std::int32_t idleLimitMs() const { return idleLimitMs_; }

  LockedCounter& handledMessages() { return handledMessages_; }
  LockedCounter& blockedMessages() { return blockedMessages_; }

 private:
  tarvo::InstanceTracker tracker_{"Automata"};
  const AutomataId id_;
  std::recursive_mutex dispatchLock_;
  Application* const owner_;
  std::atomic<Clock::rep> lastActivity_;
  const std::int32_t idleLimitMs_;
  mutable std::once_flag hashOnce_;
  mutable std::uint32_t hash_ = 0;
  LockedCounter handledMessages_;
  LockedCounter blockedMessages_;
};

std::ostream& operator<<(std::ostream& out, const Automata& automata);
