/*
 * Builds, starts and tears down one application. initialise() creates the list and the channels
 * but starts no workers; run() starts the channels and then the workers, and stop() ends the
 * workers before the channels. The set channels_ keeps the channels alive, while the timer and
 * network getters reach them through weak references under referencesLock_. The flags initialised_
 * and stopped_ decide which calls still act.
 */
#include "framework/application.h"

#include <utility>

#include "base/configuration.h"
#include "base/log.h"
#include "framework/automata.h"
#include "framework/automatalist.h"
#include "framework/channel.h"
#include "framework/networkchannel.h"
#include "framework/timerchannel.h"

TARVO_LOG_MODULE(DEFAULT)

Application::Application(const std::string& name, std::int32_t workerCount)
    : workerCount_(workerCount), name_(name) {}

Application::~Application() {
  TLOG(trace) << "~Application() " << name_;
  // The derived part is already destroyed here, so a derived override can no longer run and must
  // have stopped its own parts earlier. After a previous stop() this returns at once.
  Application::stop(true);
  // Runs while the members still exist, because automata hold a plain pointer to this application.
  if (automataList_) automataList_->forceDeleteAll();
  channels_.clear();
  automataList_.reset();
}

bool Application::initialise(std::int32_t& reason) {
  reason = 0;
  if (initialised_.load()) {
    TLOG(error) << "Application allready initialised";
    return false;
  }

  TLOG(debug) << "Initialising AutomataList in " << name_;
  automataList_ = AutomataList::create(name_.empty() ? "AutomataList" : "AutomataList " + name_);
  automataList_->setName(name_);
  automataList_->setWorkerCount(workerCount_);

  TLOG(debug) << "Pre-initialising for " << name_;
  if (!preInitialise(reason)) {
    TLOG(error) << "Could not pre-initialise misc in " << name_;
    return false;
  }

  TLOG(debug) << "Initialising RootAutomata for " << name_;
  if (!initRootAutomata(reason)) {
    TLOG(error) << "Could not initialise root automata in " << name_;
    return false;
  }

  // Its threads run from here on, before the workers exist.
  auto timer = std::make_shared<TimerChannel>(automataList_, tarvo::Configuration::timerWorkers());
  {
    // getTimerChannel() may read the reference from another thread; the set, not this weak
    // reference, keeps the timer alive.
    std::lock_guard<std::mutex> guard(referencesLock_);
    timerChannel_ = timer;
  }
  if (!stopped_.load()) channels_.insert(timer);
  timer->initialise(reason);

  TLOG(debug) << "Initialising Channels for " << name_;
  if (!initChannels(reason)) {
    TLOG(error) << "Could not initialise channels in " << name_ << " reason: " << reason;
    return false;
  }

  TLOG(debug) << "Post-initialising for " << name_;
  if (!postInitialise(reason)) {
    TLOG(error) << "Could not post-initialise misc in " << name_;
    return false;
  }

  TLOG(debug) << "Initialisation of application '" << name_ << "' complete";
  stopped_.store(false);
  initialised_.store(true);
  return true;
}

bool Application::run() {
  if (!initialised_.load() || stopped_.load()) return false;
  // Messages the channels post before the workers exist wait in the list. When one channel fails
  // to start, those already started keep running until stop().
  for (const std::shared_ptr<Channel>& channel : channels_) {
    if (!channel->start()) return false;
  }
  return automataList_->startWorkers();
}

void Application::stop(bool internal) {
  if (TLOG_ENABLED(info)) {
    TLOG(info) << "API: Stop " << name_ << (internal ? " internal" : "")
               << " stopped=" << (stopped_.load() ? 1 : 0);
  }
  // The exchange lets one caller through; a later or concurrent one returns without waiting for
  // the threads to end.
  if (stopped_.exchange(true)) return;
  if (automataList_) automataList_->stop();
  for (const std::shared_ptr<Channel>& channel : channels_) {
    // Each channel is joined before the next is stopped, so shutdown time adds up over the
    // channels.
    channel->stop();
    channel->join();
  }
  if (automataList_) automataList_->joinWorkers();
}

void Application::join() {
  if (automataList_) automataList_->joinWorkers();
}

void Application::insertAutomata(const std::shared_ptr<Automata>& automata) {
  if (stopped_.load() || !automataList_) return;
  if (!automata) {
    TLOG(error) << "Trying to add null automata";
    return;
  }
  TLOG(debug) << "Insert automata:" << automata->toString();
  automataList_->add(automata);
}

void Application::addChannel(const std::shared_ptr<Channel>& channel) {
  if (stopped_.load() || !channel) return;
  // The set compares by ownership, so two pointers sharing one control block count as the same
  // channel even if their addresses differ.
  channels_.insert(channel);
}

std::shared_ptr<TimerChannel> Application::getTimerChannel() const {
  std::lock_guard<std::mutex> guard(referencesLock_);
  return timerChannel_.lock();
}

std::shared_ptr<NetworkChannel> Application::getNetworkChannel() const {
  std::lock_guard<std::mutex> guard(referencesLock_);
  return networkChannel_.lock();
}

// Stores a weak reference only: without addChannel() or another owner the channel dies and the
// getter returns empty.
void Application::setNetworkChannel(const std::shared_ptr<NetworkChannel>& channel) {
  std::lock_guard<std::mutex> guard(referencesLock_);
  networkChannel_ = channel;
}

bool Application::preInitialise(std::int32_t& /*reason*/) { return true; }

bool Application::postInitialise(std::int32_t& /*reason*/) { return true; }
