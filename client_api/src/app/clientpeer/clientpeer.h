// The client side's peer application, one per login session: the root automaton that turns
// connect requests into connect automata, the UDP and web-socket channels, the relay transport,
// the pre-shared keys of LAN connections, the base-station authentication values and, when a
// port is configured, the diagnostic HTTP interface.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/clientpeer/clientpeer_connect_data_fwd.h"
#include "app/clientpeer/clientpeer_root_automata.h"
#include "framework/peerapplication.h"
#include "util/pending_closes.h"

namespace tarvo {

struct ConnectBaseContext;
class DiagnosticServer;
class FallbackManager;
class StatisticsAutomataClient;
class WebsocketClientManager;
class WSChannelClient;

class ClientPeer : public PeerApplication {
 public:
  using Key = std::array<std::uint8_t, 16>;
  using KeyPair = std::pair<Key, Key>;  // key id, key
  using AuthValues = std::multimap<std::string, std::string>;

  struct Options {
    // 0: the configuration's clientWebServicePort; still 0: no diagnostic interface.
    std::uint16_t diagnosticPort = 0;
    // Makes and starts the connect automaton of a request. Empty: the connect base automaton
    // over `connectContext`, bound to this peer (local and remote attempt).
    ConnectAutomataMaker connectMaker;
    // The base automaton's context when `connectMaker` is empty (its limit and seams); empty: a
    // default one. The peer binds it to itself (`bindToClientPeer`).
    std::shared_ptr<ConnectBaseContext> connectContext;
    std::chrono::milliseconds connectLimit = ClientPeerRootAutomata::kDefaultConnectLimit;
  };

  // The peer behind a reference whose last release stops it (internal) and then deletes it.
  // Throws std::system_error when the diagnostic port cannot be listened on.
  static std::shared_ptr<ClientPeer> create(const std::string& name, std::int32_t reserved,
                                            std::shared_ptr<void> ownerReference, Options options);
  ~ClientPeer() override;

  // Stops the web-socket client manager, the fallback manager, then the framework (closing
  // every automaton), then waits up to `kCloseWait` for the sockets that close on the shared IO
  // service after that. On a thread of that service it does not wait (the closes need it).
  void stop(bool internal) override;
  static constexpr std::chrono::milliseconds kCloseWait{1000};
  // Socket closes of this peer's connects still to run on the shared IO service.
  PendingCloses& pendingCloses() { return pendingCloses_; }

  std::int32_t connectTo(const std::string& host,
                         const std::shared_ptr<ClientPeerConnectData>& data,
                         const std::shared_ptr<ConnectHandle>& handle);
  void abortConnection(std::uint32_t connectId);

  void setLocalConnectionPsk(const std::string& host, const Key& keyId, const Key& key);
  std::optional<KeyPair> localConnectionPsk(const std::string& host) const;
  void setBasestationAuth(AuthValues values);
  AuthValues basestationAuth() const;
  // The application's null-crypto setting (configuration key disableHandshakeCrypto, read when
  // the peer is made): the handshake codes every connect of this peer uses.
  bool nullCrypto() const { return nullCrypto_; }

  // What the connect automata use besides the application's own (automata list, timer channel,
  // UDP channel, certificate, root store). Any thread.
  std::shared_ptr<WebsocketClientManager> websocketClientManager() const { return wsManager_; }
  // The relayed transports ("CP", IO service "CP_FB"); lives as long as the peer, stopped by
  // `stop` (it then makes no more TCP relays).
  std::shared_ptr<FallbackManager> fallbackManager() const { return fallbackManager_; }
  std::shared_ptr<WSChannelClient> websocketChannel() const;
  // The statistics automaton of this peer; empty before initialise.
  std::shared_ptr<StatisticsAutomataClient> statisticsAutomata() const;
  std::shared_ptr<ClientPeerRootAutomata> rootAutomata() const;
  // The port the diagnostic interface listens on; 0 when there is none.
  std::uint16_t diagnosticPort() const;

 protected:
  bool initRootAutomata(std::int32_t& reason) override;
  bool initChannels(std::int32_t& reason) override;
  bool postInitialise(std::int32_t& reason) override;

 private:
  ClientPeer(const std::string& name, std::shared_ptr<void> ownerReference, Options options);
  std::shared_ptr<AutomataList> diagnosticList() const;

  Options options_;
  const bool nullCrypto_;
  std::shared_ptr<FallbackManager> fallbackManager_;
  mutable std::mutex rootLock_;  // guards the three references below
  std::shared_ptr<ClientPeerRootAutomata> root_;
  std::shared_ptr<StatisticsAutomataClient> statistics_;
  std::shared_ptr<WSChannelClient> wsChannel_;
  std::shared_ptr<WebsocketClientManager> wsManager_;
  mutable std::mutex valuesLock_;  // guards the two tables below
  AuthValues basestationAuth_;
  std::map<std::string, KeyPair> localKeys_;
  mutable std::mutex listLock_;
  std::shared_ptr<AutomataList> list_;  // for the diagnostic interface
  std::unique_ptr<DiagnosticServer> diagnostics_;
  PendingCloses pendingCloses_;
};

}  // namespace tarvo
