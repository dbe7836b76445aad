/*
 * Keeps the idle collection of an automata list running on a timer. scheduleGarbageCollection arms
 * the first timer; when its message is dispatched, handleGarbageCollect collects and arms the next
 * one, so one message object serves the whole loop. Each round looks the timer channel up again
 * through the owner.
 */
#include "framework/rootautomata.h"

#include <utility>

#include "base/configuration.h"
#include "base/log.h"
#include "framework/application.h"
#include "framework/automatalist.h"
#include "framework/timerchannel.h"

TARVO_LOG_MODULE(DEFAULT)

bool GarbageCollectMessage::dispatchTo(const std::shared_ptr<Message>& self,
                                       const std::shared_ptr<Automata>& automata) {
  return automata->handleGarbageCollect(self);
}

RootAutomata::RootAutomata(Application* owner, const AutomataId& id,
                           std::shared_ptr<AutomataList> list)
    : Automata(owner, id),
      cleanUpInterval_(tarvo::Configuration::automataCleanUpInterval()),
      automataList_(std::move(list)) {}

RootAutomata::~RootAutomata() = default;

void RootAutomata::scheduleGarbageCollection() {
  // The exchange lets one caller through even when several race, so a second loop cannot start
  // here.
  if (gcScheduled_.exchange(true)) return;
  std::shared_ptr<TimerChannel> timers = owner() != nullptr ? owner()->getTimerChannel() : nullptr;
  if (!timers) {
    TLOG(error) << "No timer channel: garbage collection of " << id() << " not scheduled";
    return;
  }
  timers->setTimer(cleanUpInterval_, std::make_shared<GarbageCollectMessage>(id()));
}

bool RootAutomata::handleGarbageCollect(const std::shared_ptr<Message>& message) {
  const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  onGarbageCollect(now);
  if (automataList_) automataList_->cleanup(now);
  // Without a timer channel (the application stopped) the loop ends here.
  if (owner() != nullptr) {
    if (std::shared_ptr<TimerChannel> timers = owner()->getTimerChannel()) {
      // Armed after the work, so the interval counts from its end: with 1000 ms and a 50 ms step,
      // rounds start about 1050 ms apart.
      timers->setTimer(cleanUpInterval_, message);
    }
  }
  return true;
}

void RootAutomata::onGarbageCollect(std::chrono::steady_clock::time_point /*now*/) {}
