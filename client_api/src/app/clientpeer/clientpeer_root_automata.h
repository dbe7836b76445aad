// The client peer's root automaton ('C', 0, 0): turns a blocking connect request of an API
// thread into a connect automaton ('n', connect id) and parks the caller until that automaton
// posts its CpConnectEnded, the time limit passes, or the root is closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/clientpeer/clientpeer_connect_data_fwd.h"
#include "framework/rootautomata.h"

class AutomataList;

namespace tarvo {

class Certificate;

// One-shot result slot: the first value set wins; later ones are ignored.
class WaitForResult {
 public:
  void set(std::int32_t result);
  // The value, or nothing when none arrived within `limit`.
  std::optional<std::int32_t> waitFor(std::chrono::milliseconds limit);

 private:
  std::mutex lock_;
  std::condition_variable arrived_;
  std::optional<std::int32_t> value_;
};

// What the root asks of one connect: make its automaton, and start it once registered.
struct ConnectAutomataMaker {
  struct Request {
    std::uint32_t connectId = 0;
    std::string host;
    std::shared_ptr<Certificate> certificate;
    std::shared_ptr<ClientPeerConnectData> data;  // may be empty
    // Write into `data` only while holding a pass of this gate: the root closes it when the
    // requester stops waiting, and the requester then reads the data without a lock.
    std::shared_ptr<ConnectWriteGate> gate;
  };
  // Empty result: the automaton could not be made.
  std::function<std::shared_ptr<Automata>(const Request&)> create;
  // May be empty (nothing to start).
  std::function<void(const std::shared_ptr<Automata>&)> start;
};

class ClientPeerRootAutomata : public RootAutomata {
 public:
  static constexpr std::int32_t kConnectFailure = 0;
  static constexpr std::chrono::milliseconds kDefaultConnectLimit{30000};

  ClientPeerRootAutomata(Application* owner, std::shared_ptr<AutomataList> list,
                         std::shared_ptr<Certificate> certificate, ConnectAutomataMaker maker,
                         std::chrono::milliseconds connectLimit = kDefaultConnectLimit);
  ~ClientPeerRootAutomata() override;

  // Blocks the caller until the connect ends, the limit passes (failure) or the root closes
  // (failure). A request whose handle was aborted before its id was drawn starts no connect and
  // fails at once. Every connect that was started is told to abort afterwards.
  // With `data`: a statistics message client for `host` goes into its statistics slot before
  // the connect and gets the connect's connection id after it; a failure is reported to the
  // statistics automaton (kind 5). Nothing of the connect writes into `data` after the return.
  std::int32_t connectTo(const std::string& host,
                         const std::shared_ptr<ClientPeerConnectData>& data,
                         const std::shared_ptr<ConnectHandle>& handle);
  // Posts CpAbortConnect to ('n', connectId, 0); id 0 names no connect and is ignored.
  void abortConnection(std::uint32_t connectId);

  void close() override;
  void handleMessage(const std::shared_ptr<Message>& message) override;

  std::size_t waiterCount() const;

 private:
  std::uint32_t drawConnectId();
  std::int32_t connectCore(const std::string& host,
                           const std::shared_ptr<ClientPeerConnectData>& data,
                           const std::shared_ptr<ConnectHandle>& handle,
                           const std::shared_ptr<ConnectWriteGate>& gate);

  std::shared_ptr<AutomataList> list_;
  std::shared_ptr<Certificate> certificate_;
  ConnectAutomataMaker maker_;
  const std::chrono::milliseconds connectLimit_;
  mutable std::mutex waitersLock_;
  bool closed_ = false;  // guarded by waitersLock_
  std::multimap<std::uint32_t, std::shared_ptr<WaitForResult>> waiters_;
};

}  // namespace tarvo
