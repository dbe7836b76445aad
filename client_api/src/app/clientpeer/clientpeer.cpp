/*
 * Builds, runs and tears down the client's peer application: the websocket and fallback managers,
 * the root and statistics automata, the UDP and websocket channels and an optional diagnostic
 * server. The constructor prepares the managers and the server; initRootAutomata and initChannels
 * then create the automata and channels, which the getters hand out as shared pointers. Connection
 * requests go to the root automaton and fail while there is none. Three mutexes split the shared
 * state: rootLock_ covers the root, the statistics and the websocket channel, valuesLock_ the keys
 * and authentication values, listLock_ the automata list.
 */
#include "app/clientpeer/clientpeer.h"

#include "app/clientpeer/clientpeer_connect_base_automata.h"
#include "app/clientpeer/clientpeer_diagnostic_server.h"
#include "app/clientpeer/clientpeer_diagnostics.h"
#include "app/clientpeer/clientpeer_facade_message_factory.h"
#include "base/configuration.h"
#include "base/error_catalogue.h"
#include "base/log.h"
#include "comm/fallback/fb_manager.h"
#include "comm/handshake/facadeimpl.h"
#include "comm/websocket/client/websocket_client_manager.h"
#include "crypto/certificate.h"
#include "framework/automatalist.h"
#include "framework/udpchannel.h"
#include "framework/wschannel.h"
#include "statistics/client/statistics_automata_client.h"
#include "util/buffer_printer.h"
#include "util/tarvo_io_service.h"

#include <boost/asio/io_context.hpp>

namespace tarvo {

TARVO_LOG_MODULE(APP)

namespace {}

std::shared_ptr<ClientPeer> ClientPeer::create(const std::string& name, std::int32_t /*reserved*/,
                                               std::shared_ptr<void> ownerReference,
                                               Options options) {
  // The deleter calls stop while the object is still a whole ClientPeer; in a base class
  // destructor its members would already be gone. make_shared cannot take a deleter, hence the
  // plain new.
  return std::shared_ptr<ClientPeer>(
      new ClientPeer(name, std::move(ownerReference), std::move(options)), [](ClientPeer* peer) {
        peer->stop(true);
        delete peer;
      });
}

ClientPeer::ClientPeer(const std::string& name, std::shared_ptr<void> ownerReference,
                       Options options)
    : PeerApplication(name, Configuration::clientPeerWorkers(), std::move(ownerReference)),
      options_(std::move(options)),
      nullCrypto_(Configuration::disableHandshakeCrypto()),
      fallbackManager_(std::make_shared<FallbackManager>("CP", 1)) {
  // A maker supplied in the options is used as it is, and connectContext is then not looked at.
  if (!options_.connectMaker.create) {
    // A plain peer connects for real: the base automaton runs the local and the remote attempt.
    auto context =
        options_.connectContext ? options_.connectContext : std::make_shared<ConnectBaseContext>();
    // A context supplied by the caller is bound to this peer just like a fresh one.
    bindToClientPeer(*context, *this);
    options_.connectMaker = makeConnectAutomataMaker(std::move(context));
  }
  auto manager = std::make_shared<WebsocketClientManager>();
  // A manager that does not start is dropped and construction goes on, which is why later code
  // tests wsManager_ for null.
  if (manager->start()) wsManager_ = std::move(manager);
  TLOG(trace) << "ClientPeer ctor";
  setBufferPrinter(&packetDumpPrinter);
  std::int32_t port = options_.diagnosticPort;
  if (port == 0) port = Configuration::clientWebServicePort();
  // Option 0 falls back to the configured port, while a negative option means no server whatever
  // the configuration says. With option 0 and 8080 configured the server gets 8080; with -1 or
  // 70000 there is none. This return also skips anything added below it.
  if (port <= 0 || port > 65535) return;
  diagnostics_ = std::make_unique<DiagnosticServer>(
      static_cast<std::uint16_t>(port),
      clientPeerDiagnosticResources([this] { return diagnosticList(); }));
}

ClientPeer::~ClientPeer() {
  TLOG(trace) << "ClientPeer dtor";
  // Goes first, because the server's callback captured this and reads list_ through
  // diagnosticList().
  diagnostics_.reset();
  {
    std::lock_guard<std::mutex> guard(valuesLock_);
    // Clearing the map alone would release the memory with the key bytes still in it, so both
    // halves of each pair are zeroed first.
    for (auto& entry : localKeys_) {
      entry.second.first.fill(0);
      entry.second.second.fill(0);
    }
    localKeys_.clear();
    basestationAuth_.clear();
  }
  if (wsManager_) wsManager_->stop();
  wsManager_.reset();
  std::shared_ptr<WSChannelClient> channel;
  std::shared_ptr<ClientPeerRootAutomata> root;
  std::shared_ptr<StatisticsAutomataClient> statistics;
  {
    // The pointers are moved out under the lock and released after it. An automaton's destructor
    // that calls a getter such as rootAutomata() would otherwise block on a mutex its own thread
    // holds.
    std::lock_guard<std::mutex> guard(rootLock_);
    channel = std::move(wsChannel_);
    root = std::move(root_);
    statistics = std::move(statistics_);
  }
  channel.reset();
  root.reset();
  statistics.reset();
  fallbackManager_.reset();
  {
    std::lock_guard<std::mutex> guard(listLock_);
    list_.reset();
  }
}

void ClientPeer::stop(bool internal) {
  // The destructor stops this manager again after the deleter's stop, so stopping it must stay
  // repeatable.
  if (wsManager_) wsManager_->stop();
  fallbackManager_->stop();
  PeerApplication::stop(internal);
  // Closing the automata dropped their local attempts; those close their sockets on the shared
  // IO service. Blocking one of its threads would hold the closes up, so there it is left.
  if (pendingCloses_.count() == 0) return;
  if (TarvoIoService::runsInSingletonThread()) {
    TLOG(debug) << "Stopped on an IO thread: " << pendingCloses_.count()
                << " socket close(s) still to run";
    return;
  }
  // The wait is bounded: a close that hangs delays the stop by at most kCloseWait and then only
  // leaves a warning.
  if (!pendingCloses_.waitAll(kCloseWait)) {
    TLOG(warn) << pendingCloses_.count() << " socket close(s) still pending after "
               << kCloseWait.count() << " ms";
  }
}

std::shared_ptr<WSChannelClient> ClientPeer::websocketChannel() const {
  std::lock_guard<std::mutex> guard(rootLock_);
  // The returned copy keeps the channel alive after the lock is released. It is null until
  // initChannels has stored one.
  return wsChannel_;
}

std::shared_ptr<StatisticsAutomataClient> ClientPeer::statisticsAutomata() const {
  std::lock_guard<std::mutex> guard(rootLock_);
  return statistics_;
}

std::shared_ptr<ClientPeerRootAutomata> ClientPeer::rootAutomata() const {
  std::lock_guard<std::mutex> guard(rootLock_);
  return root_;
}

std::int32_t ClientPeer::connectTo(const std::string& host,
                                   const std::shared_ptr<ClientPeerConnectData>& data,
                                   const std::shared_ptr<ConnectHandle>& handle) {
  // Working on a copy keeps the root alive during the call and leaves rootLock_ free while it
  // connects.
  const auto root = rootAutomata();
  if (!root) return ClientPeerRootAutomata::kConnectFailure;
  return root->connectTo(host, data, handle);
}

void ClientPeer::abortConnection(std::uint32_t connectId) {
  // Without a root there is no attempt to abort, so the call is ignored.
  if (const auto root = rootAutomata()) root->abortConnection(connectId);
}

void ClientPeer::setLocalConnectionPsk(const std::string& host, const Key& keyId, const Key& key) {
  std::lock_guard<std::mutex> guard(valuesLock_);
  // A second call for the same host replaces its pair; first is the key id, second the key.
  localKeys_[host] = KeyPair(keyId, key);
}

std::optional<ClientPeer::KeyPair> ClientPeer::localConnectionPsk(const std::string& host) const {
  std::lock_guard<std::mutex> guard(valuesLock_);
  const auto found = localKeys_.find(host);
  if (found == localKeys_.end()) return std::nullopt;
  // Copied while the lock is held, so a later setLocalConnectionPsk does not change what the
  // caller got.
  return found->second;
}

void ClientPeer::setBasestationAuth(AuthValues values) {
  std::lock_guard<std::mutex> guard(valuesLock_);
  // Replaces the whole set; values from an earlier call are not merged in.
  basestationAuth_ = std::move(values);
}

ClientPeer::AuthValues ClientPeer::basestationAuth() const {
  std::lock_guard<std::mutex> guard(valuesLock_);
  return basestationAuth_;
}

// 0 means that no diagnostic server was created.
std::uint16_t ClientPeer::diagnosticPort() const { return diagnostics_ ? diagnostics_->port() : 0; }

std::shared_ptr<AutomataList> ClientPeer::diagnosticList() const {
  std::lock_guard<std::mutex> guard(listLock_);
  return list_;
}

bool ClientPeer::initRootAutomata(std::int32_t& reason) {
  {
    std::lock_guard<std::mutex> guard(listLock_);
    // The diagnostic server may exist since the constructor; until this assignment its callback
    // gets a null list.
    list_ = automataList();
  }
  std::shared_ptr<ClientPeerRootAutomata> root;
  // An exception leaves root null, so the check below turns it into a reason code and false
  // instead of letting it escape.
  try {
    root = std::make_shared<ClientPeerRootAutomata>(this, automataList(), certificate(),
                                                    options_.connectMaker, options_.connectLimit);
  } catch (const std::exception& e) {
    TLOG(error) << "Could not create the root automaton: " << e.what();
  }
  if (!root) {
    reason = RESSOURCE_PROBLEM;
    return false;
  }
  // Inserted before it is published in root_, so connectTo cannot reach a root that is not yet in
  // the automata list.
  insertAutomata(root);
  {
    std::lock_guard<std::mutex> guard(rootLock_);
    root_ = root;
  }
  auto statistics = StatisticsAutomataClient::create(this);
  insertAutomata(statistics);
  {
    std::lock_guard<std::mutex> guard(rootLock_);
    statistics_ = std::move(statistics);
  }
  return true;
}

// The UDP channel is required and the websocket channel is optional: a failure of the first
// returns false, while a failed initialise of the second is only logged.
bool ClientPeer::initChannels(std::int32_t& reason) {
  std::shared_ptr<UDPChannel> udp;
  try {
    udp = std::make_shared<UDPChannel>(automataList(),
                                       std::make_shared<ClientPeerFacadeMessageFactory>());
  } catch (const std::exception& e) {
    TLOG(error) << "Could not create the UDP channel: " << e.what();
  }
  if (!udp) {
    reason = RESSOURCE_PROBLEM;
    return false;
  }
  addChannel(udp);
  setNetworkChannel(udp);
  if (!udp->initialise(reason)) return false;
  auto channel = std::make_shared<WSChannelClient>(
      automataList(), std::make_shared<ClientPeerFacadeMessageFactory>());
  {
    std::lock_guard<std::mutex> guard(rootLock_);
    wsChannel_ = channel;
  }
  // A separate variable, so a websocket failure does not leave a reason behind in a call that
  // returns true.
  std::int32_t wsReason = 0;
  if (!channel->initialise(wsReason)) {
    TLOG(error) << "Could not initialise websocket client channel";
  }
  // Added even when its initialise failed, as wsChannel_ already refers to it.
  addChannel(channel);
  return true;
}

bool ClientPeer::postInitialise(std::int32_t& /*reason*/) {
  std::string controllers;
  controllersText(controllers);
  const auto own = certificate();
  TLOG(info) << "ClientPeer '" << (own ? own->commonName() : std::string())
             << "' running using controller(s):" << controllers;
  // Scheduled here because the root must exist first; initRootAutomata creates it.
  if (const auto root = rootAutomata()) root->scheduleGarbageCollection();
  return true;
}

}  // namespace tarvo
