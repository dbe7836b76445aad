// One running instance of the event framework: the automata list with its queue and workers,
// the channels that feed it (timer, network), the trusted root certificates and the root
// automaton of the derived application.
//
// The owner drives it from one thread: `initialise` (phases: automata list, pre-initialise,
// root automata, timer channel, channels, post-initialise), `run` (channels, then workers),
// `stop` and `join`, then drops it. `initialise`, `run` and `stop` must not be called
// concurrently, nor `stop` from a worker or channel thread of the same application. Automata,
// workers and channels reach the application through a plain pointer and must not outlive it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "crypto/certificaterootstore.h"

class Automata;
class AutomataList;
class Channel;
class NetworkChannel;
class TimerChannel;

class Application {
 public:
  Application(const std::string& name, std::int32_t workerCount);
  // Stops (the base stop, internal), deletes every automaton, drops the channels and the list.
  virtual ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Runs the phases in order; false with the failing phase's reason (0 when it wrote none).
  // A failed phase undoes nothing. Succeeds at most once.
  bool initialise(std::int32_t& reason);
  // Starts every channel, then the workers. False before `initialise`, after `stop`, or when a
  // channel does not start (the later ones are then not started).
  bool run();
  // Stops the list (closing every automaton, joining the workers), then stops and joins every
  // channel. Only the first call acts. A derived override stops its own parts first, then
  // calls this. Blocks until every worker and channel thread has ended.
  virtual void stop(bool internal);
  // Waits for the worker threads (nothing when none run).
  void join();

  // Registers an automaton with the list; ignored after `stop` and before the list exists.
  void insertAutomata(const std::shared_ptr<Automata>& automata);
  // Adds a channel to the set (once); ignored after `stop`.
  void addChannel(const std::shared_ptr<Channel>& channel);

  // Empty before the timer phase and once the channel is gone. Any thread.
  std::shared_ptr<TimerChannel> getTimerChannel() const;
  // The main network channel; empty when none was set or it is gone. Any thread.
  std::shared_ptr<NetworkChannel> getNetworkChannel() const;
  // Set by the derived application in its channels phase.
  void setNetworkChannel(const std::shared_ptr<NetworkChannel>& channel);

  const std::string& name() const { return name_; }
  std::int32_t workerCount() const { return workerCount_; }
  bool isInitialised() const { return initialised_.load(); }
  bool isStopped() const { return stopped_.load(); }
  // Empty until the first phase of `initialise`.
  std::shared_ptr<AutomataList> automataList() const { return automataList_; }
  // The channels added so far (owner's thread).
  const std::set<std::shared_ptr<Channel>, std::owner_less<std::shared_ptr<Channel>>>& channels()
      const {
    return channels_;
  }
  // Trusted roots; the owner fills it before the certificate check of a peer application.
  tarvo::CertificateRootStore& rootStore() { return rootStore_; }

 protected:
  // Phase hooks. Each may write a reason (internal error catalogue) and return false.
  virtual bool preInitialise(std::int32_t& reason);
  // Creates and registers (insertAutomata) the root automaton and other permanent automata.
  virtual bool initRootAutomata(std::int32_t& reason) = 0;
  // Creates the network channels, registers (addChannel) and initialises them, and sets the
  // network channel.
  virtual bool initChannels(std::int32_t& reason) = 0;
  virtual bool postInitialise(std::int32_t& reason);

 private:
  std::shared_ptr<AutomataList> automataList_;
  const std::int32_t workerCount_;
  std::set<std::shared_ptr<Channel>, std::owner_less<std::shared_ptr<Channel>>> channels_;
  mutable std::mutex referencesLock_;  // guards the two weak references
  std::weak_ptr<NetworkChannel> networkChannel_;
  std::weak_ptr<TimerChannel> timerChannel_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> initialised_{false};
  tarvo::CertificateRootStore rootStore_;
  const std::string name_;
};
