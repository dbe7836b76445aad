// The connect base automaton ('n', connect id, 0): one connect request of the client peer. It
// runs the local attempt (a LAN connect it owns) and the remote attempt (a child automaton
// ('c', connect id, 0) that goes through the base station) side by side, fills the request's
// connect data, and reports exactly one CpConnectEnded to the root: the first success, or the
// best-scored failure, a time-out (`maxConnectTimeCP`) or an abort (7003).
//
// Handlers run on the automata workers, one message at a time under the dispatch lock;
// `startConnect` takes the same lock, so it never overlaps a handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/clientpeer/clientpeer_connect_data_fwd.h"
#include "app/clientpeer/clientpeer_root_automata.h"
#include "comm/local_connection/local_connection_types.h"
#include "framework/automata.h"
#include "framework/message.h"
#include "util/micro_info.h"

#include <boost/system/error_code.hpp>

class Application;

namespace tarvo {

class Certificate;
class ClientPeer;
class ClientPeerConnectData;
struct ClientPeerConnectContext;
class CpRemoteConnectEnded;
class FacadeContextCP_SP;
namespace stun {
class StunClient;
}
namespace udp {
class socket;
}

// The local attempt's one outcome, posted by its completion callback to the base automaton.
class CpLocalConnectEnded : public Message {
 public:
  CpLocalConnectEnded(const AutomataId& target, LocalConnectionResult result)
      : Message(target, AutomataId()), result_(std::move(result)) {}
  ~CpLocalConnectEnded() override;

  const LocalConnectionResult& result() const { return result_; }

 private:
  LocalConnectionResult result_;
};

// The remote attempt as the base automaton drives it. The automaton is registered by the base
// automaton; the three operations are called once each, in the order listed, before any message
// of the child can arrive.
struct ConnectChild {
  std::shared_ptr<Automata> automata;  // id ('c', connect id, 0); empty: not creatable
  // Sets the handshake's retransmission maximum and initial interval, then resets it.
  std::function<void(int maxCount, int initialIntervalMs)> configureRetransmission;
  // Copies the connect data's crypto-may-be-disabled flag into the handshake.
  std::function<void(bool)> setCryptoMayBeDisabled;
  // Starts the attempt.
  std::function<void()> createValidFacade;
};

// What a base automaton needs of its client peer and of the code around it. Operations left
// empty are skipped (see each).
struct ConnectBaseContext {
  struct ChildRequest {
    std::string deviceName;
    std::uint32_t connectId = 0;
    std::shared_ptr<Certificate> certificate;
    std::uint8_t protocolVersion = 2;
  };
  // Owner of the automata: its automata list and timer channel are used. Not owned.
  Application* application = nullptr;
  // Makes the remote attempt; empty: the request ends at once with 1000009.
  std::function<ConnectChild(const ChildRequest&)> makeChild;
  // Starts the local attempt; dropping the returned object cancels it. Empty: a LocalConnection.
  std::function<std::shared_ptr<void>(LocalConnectionOptions,
                                      std::function<void(LocalConnectionResult)>)>
      makeLocal;
  // The client peer's pre-shared key for a host, if any.
  std::function<std::optional<LocalConnectionPsk>(const std::string& host)> localPsk;
  // The whole request's limit; empty: `maxConnectTimeCP` milliseconds.
  std::optional<std::chrono::milliseconds> connectLimit;
  // A token the local attempt keeps until its sockets are closed (they close on the IO service
  // after the attempt is dropped); empty: none. `bindToClientPeer` hands out the peer's.
  std::function<std::shared_ptr<void>()> closeToken;

  // Adjusts what a remote attempt made by `bindToClientPeer`'s `makeChild` gets (its seams:
  // clock, timers, name resolution, STUN client) before it is built. Empty: production values.
  std::function<void(ClientPeerConnectContext&)> adjustChild;

  // Readers of what the remote attempt hands over. Empty: nothing stored / no UDP socket / no
  // peer id / no info; `bindToClientPeer` fills those it has.
  std::function<void(const stun::StunClient&, ClientPeerConnectData&)> storeStunResult;
  std::function<std::shared_ptr<udp::socket>(stun::StunClient&)> takeStunSocket;
  std::function<bool(const FacadeContextCP_SP&)> hasPeerId;
  std::function<MicroInfo(const FacadeContextCP_SP&)> deviceInfo;
};

class ClientPeerConnectBaseAutomata : public Automata {
 public:
  enum State : int { CREATED = 0, CONNECTING = 1, CONNECTED = 2, ENDED = 3 };
  // Result status: 0 success, 1 pending, else an internal error code.
  static constexpr std::int32_t kSuccess = 0;
  static constexpr std::int32_t kPending = 1;

  struct Result {
    std::int32_t status = kPending;
    int connectType = 0;  // ConnectionData::connect_t
  };

  ClientPeerConnectBaseAutomata(std::shared_ptr<ConnectBaseContext> context,
                                std::uint32_t connectId, std::string deviceName,
                                std::shared_ptr<Certificate> userCertificate,
                                std::shared_ptr<ClientPeerConnectData> connectData,
                                std::shared_ptr<ConnectWriteGate> gate = nullptr);
  ~ClientPeerConnectBaseAutomata() override;

  // Starts both attempts and the time limit; once, after the automaton was registered.
  void startConnect();

  void handleMessage(const std::shared_ptr<Message>& message) override;
  // Drops the local attempt (its sockets close on the IO service); any thread. Takes no lock a
  // handler holds, so the list may call it while a worker runs this automaton.
  void close() override;

  int state() const;
  Result localResult() const;
  Result remoteResult() const;

  // The status with the highest score (the earlier one of equal scores); 1 for an empty list.
  static std::int32_t scoreResults(std::initializer_list<std::int32_t> statuses);
  // The score table itself; 0 for a status it does not list.
  static int scoreOf(std::int32_t status);
  // True only for 0; 1, the known failure codes and unknown values (logged) are false.
  static bool isConnectedStatus(std::int32_t status);
  // The internal status of a local attempt's error (TarvoError values); 1000009 for others.
  static std::int32_t errorToStatus(const boost::system::error_code& error);

 private:
  void cpLocalConnected(const CpLocalConnectEnded& message);
  // The transceiver of a connected local attempt, set into `data`; a failure when it has no
  // socket.
  Result takeLocalTransceiver(ClientPeerConnectData& data,
                              const boost::asio::ip::udp::endpoint& device);
  void handleRemoteConnectEnded(const CpRemoteConnectEnded& message);
  void handleConnectTimeout();
  void handleAbortConnect();
  void evaluateResults();
  void end(int state, std::int32_t reason, int connectType);
  void stopAttempts();
  void postToRoot(int connectType);
  void startLocalAttempt();
  // True once the owning application has begun to stop.
  bool ownerStopped() const;
  // Drops the local attempt outside `localLock_`.
  void dropLocalAttempt();

  const std::shared_ptr<ConnectBaseContext> context_;
  int state_ = CREATED;
  const std::shared_ptr<ClientPeerConnectData> connectData_;
  // Writes into the connect data happen only with a pass of it (none: always allowed).
  const std::shared_ptr<ConnectWriteGate> gate_;
  const std::string deviceName_;
  std::shared_ptr<Certificate> userCertificate_;
  const std::uint32_t connectId_;
  Result localResult_;
  Result remoteResult_;
  std::mutex localLock_;  // guards the two below (close() runs beside the handlers)
  std::shared_ptr<void> localConnection_;
  bool closed_ = false;
};

// Points `context` at `peer`: its automata list and timer channel, its local-connection keys, and
// (where still empty) the remote attempt: a ClientPeerConnectAutomata over the peer's channels,
// web-socket client, fallback manager, root store and base-station values, and the readers of
// its STUN client (socket hand-over, statistics) and of its handshake (peer id, device
// information). The peer must outlive every automaton made
// over the context (the peer's root owns them).
void bindToClientPeer(ConnectBaseContext& context, ClientPeer& peer);

// The root's maker for a client peer: each request gets a base automaton built over `context`
// (whose `application` is the client peer), started with `startConnect` once registered.
ConnectAutomataMaker makeConnectAutomataMaker(std::shared_ptr<ConnectBaseContext> context);

}  // namespace tarvo
