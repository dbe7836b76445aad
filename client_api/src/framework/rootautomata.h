// The permanent root automaton of an application and its periodic garbage collection.
//
// Every `automataCleanUpInterval` milliseconds the root automaton runs the automata list's
// idle-collection step: it sends itself a GarbageCollectMessage through the timer channel and,
// when that arrives, collects and re-arms the timer with the same message. The loop ends when
// the application's timer channel stops.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "framework/automata.h"
#include "framework/message.h"

class AutomataList;

// Runs one collection step in the automaton it is dispatched to.
class GarbageCollectMessage : public Message {
 public:
  // Fallback: the null id.
  explicit GarbageCollectMessage(const AutomataId& target) : Message(target, AutomataId()) {}
  bool dispatchTo(const std::shared_ptr<Message>& self,
                  const std::shared_ptr<Automata>& automata) override;
};

class RootAutomata : public Automata {
 public:
  // Reads `automataCleanUpInterval` (the configuration must have been read). The root holds
  // the list strongly while the list holds the root; the application's teardown ends that.
  RootAutomata(Application* owner, const AutomataId& id, std::shared_ptr<AutomataList> list);
  ~RootAutomata() override;

  // Starts the periodic collection; later calls do nothing. The owner's timer channel must
  // exist (from the application's timer phase on).
  void scheduleGarbageCollection();

  // One collection: `onGarbageCollect`, the list's `cleanup`, then the timer is armed again.
  bool handleGarbageCollect(const std::shared_ptr<Message>& message) override;
  // Called at each collection before the list's step; does nothing here.
  virtual void onGarbageCollect(std::chrono::steady_clock::time_point now);

  std::int32_t cleanUpInterval() const { return cleanUpInterval_; }
  bool gcScheduled() const { return gcScheduled_.load(); }

 private:
  std::atomic<bool> gcScheduled_{false};
  const std::int32_t cleanUpInterval_;
  std::shared_ptr<AutomataList> automataList_;
};
