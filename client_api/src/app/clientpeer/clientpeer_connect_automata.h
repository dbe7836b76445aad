// The remote attempt of one connect request ('c', connect id, 0): reaches the device through its
// base station. It resolves the base station's name, sends CP_REQ_SP to every resolved address
// and port and through a web socket to the same host, retransmits on timers, checks the base
// station's certificate, waits for the STUN analysis, sends CP_CONN_SP and reports the outcome
// to its parent ('n', connect id, 0) with exactly one CpRemoteConnectEnded (none after an abort).
//
// Message handlers run on the automata workers under the automaton's dispatch lock; the name
// resolution, web-socket and STUN completions take the same lock, so no two of them overlap.
// Create with std::make_shared (completions hold shared references to the automaton).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "base/endpoint.h"
#include "base/error_catalogue.h"
#include "framework/automata.h"

class Application;
class NetworkChannel;

namespace tarvo {

class Certificate;
class CertificateRootStore;
class CryptoHelper;
class FacadeContextCP_SP;
class FacadeImpl;
class FallbackConnection;
class FallbackManager;
class Packet;
class WebsocketClientConnection;
class WebsocketClientManager;
class WSChannelClient;

namespace stun {
class StunClient;
}

// What the connect automaton uses of its client peer, and the seams through which tests replace
// time, timers, name resolution and the STUN client. Empty functions mean the production
// behaviour given beside each.
struct ClientPeerConnectContext {
  using Clock = std::chrono::steady_clock;
  using ResolveHandler = std::function<void(const boost::system::error_code&,
                                            const std::vector<boost::asio::ip::address>&)>;

  // The application the automaton belongs to: its automata list and timer channel. Required,
  // not owned; it outlives the automaton.
  Application* application = nullptr;
  // CP_REQ_SP over UDP; none: only the web-socket path is tried.
  std::shared_ptr<NetworkChannel> udpChannel;
  // The web-socket channel and client; either missing: no web-socket handshake.
  std::shared_ptr<WSChannelClient> websocketChannel;
  std::shared_ptr<WebsocketClientManager> websocketClientManager;
  // Makes the relays of a successful handshake; none: no relays. Not owned; outlives the
  // automaton.
  FallbackManager* fallbackManager = nullptr;
  // Trusted roots for the base station's certificate; none: no certificate verifies.
  CertificateRootStore* rootStore = nullptr;
  // Sent to the base station in CP_CONN_SP when not empty (the first value of a repeated key).
  std::multimap<std::string, std::string> basestationAuth;
  // The application's null-crypto setting: the handshake codes.
  bool nullCrypto = false;

  // Now (steady clock).
  std::function<Clock::time_point()> now;
  // Delivers the message to its automaton after `delayMs` (the application's timer channel).
  std::function<void(std::int32_t delayMs, std::shared_ptr<Message> message)> setTimer;
  // Resolves (host, service) to UDP addresses on the library's IO service, completing on
  // another thread (a UDP resolver, families as configured on the host).
  std::function<void(const std::string& host, const std::string& service, ResolveHandler done)>
      resolve;
  // Creates and starts the attempt's STUN client on the library's IO service with the
  // configured `stunServerDNS`; `done` is its completion.
  std::function<std::shared_ptr<stun::StunClient>(std::function<void()> done)> createStunClient;
};

class ClientPeerConnectAutomata : public Automata,
                                  public std::enable_shared_from_this<ClientPeerConnectAutomata> {
 public:
  enum State : int {
    CREATED = 0,
    AWAIT_REQ_SP = 1,   // waiting for the CP_REQ_SP answer
    AWAIT_STUN = 2,     // answer accepted, waiting for the STUN analysis
    AWAIT_CONN_SP = 3,  // waiting for the CP_CONN_SP answer
    CONNECTED = 4,      // success posted
    FAILED = 5,         // failure posted
    ABORTED = 6,        // aborted by the parent; nothing is posted
  };

  // Statuses the attempt ends with besides the base station's notifications.
  static constexpr std::int32_t kResourceProblem = RESSOURCE_PROBLEM;
  static constexpr std::int32_t kNoResponseFromController = NO_RSP_FROM_CONTROLLER;
  static constexpr std::int32_t kNoResponseFromServerPeer = NO_RSP_FROM_SERVERPEER;
  static constexpr std::int32_t kBadIdInServerCertificate = BAD_ID_IN_SERVER_CERTIFICATE;
  static constexpr std::int32_t kCannotVerifyServerCertificate = CANNOT_VERIFY_SERVER_CERTIFICATE;
  // The shortest wait for the STUN analysis after the first answer (ms).
  static constexpr std::int32_t kMinStunWaitMs = 1000;

  // The handshake context is made for Nsi (connectId, 0, 0) and `protocolVersion`, with the
  // user certificate as its own and the peer's base-station values.
  ClientPeerConnectAutomata(ClientPeerConnectContext context, const std::string& hostName,
                            std::uint32_t connectId, std::shared_ptr<Certificate> userCertificate,
                            std::uint8_t protocolVersion);
  ~ClientPeerConnectAutomata() override;

  // Starts the attempt (once, after the automaton was registered): the CP_REQ_SP request, the
  // STUN client, name resolution and the web socket. Without a request it fails at once (1000018).
  void createValidFacade();
  // Cancels the name resolution, stops the STUN client and closes the web socket.
  void close() override;
  void handleMessage(const std::shared_ptr<Message>& message) override;

  // The parent configures its retransmission record before `createValidFacade`.
  const std::shared_ptr<FacadeContextCP_SP>& handshake() const { return handshake_; }
  // Whether the data may travel unencrypted when the device offers it (-Cr); set before start.
  void setCryptoMayBeDisabled(bool value);
  bool cryptoMayBeDisabled() const;
  int state();
  const std::string& spId() const { return spId_; }
  std::uint32_t connectId() const { return connectId_; }

  // The status for a base station's notification code (1000000 for codes not in the table).
  static std::int32_t notificationToStatus(std::uint32_t code);
  // The web-socket handshake URL for a host from the configuration ("ws://h:80/handshake").
  static std::string websocketHandshakeUrl(const std::string& host);
  // Whether a certificate's common name names the host: equal, or a wildcard whose suffix
  // the host carries ("*.b.c" names "a.b.c").
  static bool certificateNamesHost(const std::string& commonName, const std::string& host);

 private:
  Clock::time_point now() const;
  void arm(std::int32_t delayMs, std::shared_ptr<Message> message);
  void post(std::shared_ptr<Message> message);

  void startDnsResolving();
  void dnsIsResolved(const boost::system::error_code& error,
                     const std::vector<boost::asio::ip::address>& addresses);
  void startWebsocketHandshake();
  void websocketConnected(const boost::system::error_code& error);
  void sendCpReqSp(const std::shared_ptr<NetworkChannel>& channel, const Endpoint& endpoint);
  void sendCpConnSp();
  void handleRetransmit(const std::shared_ptr<Message>& message);
  void handleCpReqSpResponse(const std::shared_ptr<Packet>& packet);
  void handleCpConnSpResponse(const std::shared_ptr<Packet>& packet);
  void stunAnalysisDone();
  void continueAfterStun();
  void remoteConnectFailed(std::int32_t status);
  void remoteConnectSucceeded();
  std::vector<std::shared_ptr<FallbackConnection>> buildHandshakePacket();
  std::shared_ptr<CryptoHelper> connectionCrypto();
  void closeWebsocket();

  ClientPeerConnectContext context_;
  std::shared_ptr<FacadeContextCP_SP> handshake_;
  const std::uint32_t connectId_;
  const std::string spId_;
  std::shared_ptr<stun::StunClient> stunClient_;
  bool stunDone_ = false;
  bool reqSpAnswered_ = false;
  bool closed_ = false;
  bool cryptoMayBeDisabled_ = false;
  Endpoint spEndpoint_;
  std::shared_ptr<FacadeImpl> reqSpResponse_;
  std::shared_ptr<FacadeImpl> reqSpRequest_;
  std::set<boost::asio::ip::udp::endpoint> controllerEndpoints_;
  std::shared_ptr<boost::asio::ip::udp::resolver> resolver_;
  Clock::time_point startTime_;
  int state_ = CREATED;
  std::shared_ptr<WebsocketClientConnection> websocketConnection_;
};

}  // namespace tarvo
