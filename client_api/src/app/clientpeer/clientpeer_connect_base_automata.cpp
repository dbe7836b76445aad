/*
 * Runs one connect request as a race between a local attempt and a remote attempt, the latter
 * carried by a child automaton, and tells the root how it ended. startConnect registers and starts
 * the child, then the local attempt, then arms the time limit; after that, outcomes arrive as
 * messages in handleMessage, which needs a pass of the write gate before a handler may touch the
 * connect data. Each attempt's handler fills the shared connect data, stores its own Result and
 * calls evaluateResults, which goes to end() on a success or once both have failed. Handlers act
 * only while state_ is CONNECTING, so whatever arrives after the end is ignored. The last two
 * functions wire all this to a client peer.
 */
#include "app/clientpeer/clientpeer_connect_base_automata.h"

#include <cerrno>

#include <algorithm>
#include <mutex>
#include <sstream>
#include <utility>
#include <variant>

#include "app/clientpeer/clientpeer.h"
#include "app/clientpeer/clientpeer_connect_automata.h"
#include "app/clientpeer/clientpeer_connect_data.h"
#include "app/clientpeer/clientpeer_connect_ended.h"
#include "app/clientpeer/clientpeer_connect_messages.h"
#include "app/clientpeer/clientpeer_messages.h"
#include "base/configuration.h"
#include "base/error_catalogue.h"
#include "base/log.h"
#include "comm/framing/transceiver_udp.h"
#include "comm/framing/utarvoconnection.h"
#include "comm/handshake/cryptohelper.h"
#include "comm/handshake/facadecontextcpsp.h"
#include "comm/local_connection/local_connection.h"
#include "crypto/certificate.h"
#include "crypto/cryptocontext.h"
#include "framework/application.h"
#include "framework/automatalist.h"
#include "framework/timerchannel.h"
#include "statistics/client/statistics_automata_client.h"
#include "util/stun/stun_client.h"
#include "util/stun/stun_mapping.h"
#include "util/stun/stun_socket.h"
#include "util/tarvo_error.h"

namespace tarvo {

TARVO_LOG_MODULE(CONNECTION)

namespace {

// Capability bits of the handshake that decide the remote connection's form.
constexpr int kCapUd = 3;
constexpr int kCapUdp = 4;
constexpr int kCapTag = 5;

// A configured 0 counts as "not set" and gives version 2; 3 would stay 3. Only the remote attempt
// gets this value: the unencrypted local path passes the raw configured one.
std::uint8_t initiatorVersion() {
  const std::uint8_t configured = Configuration::protocolInitiatorVersion();
  return configured == 0 ? 2 : configured;
}

}  // namespace

CpLocalConnectEnded::~CpLocalConnectEnded() = default;

// The base class is initialised first, so context is read for its application before it is moved
// into context_. A null context gives an automaton without an owner; startConnect then ends it,
// but postToRoot has no list to report to.
ClientPeerConnectBaseAutomata::ClientPeerConnectBaseAutomata(
    std::shared_ptr<ConnectBaseContext> context, std::uint32_t connectId, std::string deviceName,
    std::shared_ptr<Certificate> userCertificate,
    std::shared_ptr<ClientPeerConnectData> connectData, std::shared_ptr<ConnectWriteGate> gate)
    : Automata(context ? context->application : nullptr,
               AutomataId(ClientPeerAutomataType::CONNECT_BASE, connectId, 0)),
      context_(std::move(context)),
      connectData_(std::move(connectData)),
      gate_(std::move(gate)),
      deviceName_(std::move(deviceName)),
      userCertificate_(std::move(userCertificate)),
      connectId_(connectId) {
  TLOG(debug) << "ClientPeerConnectBaseAutomata::ClientPeerConnectBaseAutomata";
}

ClientPeerConnectBaseAutomata::~ClientPeerConnectBaseAutomata() {
  TLOG(debug) << "ClientPeerConnectBaseAutomata::~ClientPeerConnectBaseAutomata";
  dropLocalAttempt();
  userCertificate_.reset();
}

// Each early exit after the state check goes through end(), so a request that cannot start is
// still reported to the root. A second call finds a state other than CREATED and does nothing. The
// lock is recursive, so code called from here on the same thread may take it again.
void ClientPeerConnectBaseAutomata::startConnect() {
  std::lock_guard<std::recursive_mutex> guard(dispatchLock());
  if (state_ != CREATED) return;
  // A peer that stops closes the listed automata once; what started after that would keep its
  // sockets open. (Stopping sets the flag before it closes them.)
  if (ownerStopped()) {
    // The state is still CREATED here, so end() only records the reason and reports; there is no
    // attempt to stop yet.
    end(ENDED, CONNECTION_ERROR, ConnectionData::FAILURE);
    return;
  }

  ConnectChild child;
  if (context_ && context_->makeChild && connectData_) {
    child = context_->makeChild(ConnectBaseContext::ChildRequest{
        deviceName_, connectId_, userCertificate_, initiatorVersion()});
  }
  // Empty when the context, its makeChild or the connect data is missing, or when makeChild itself
  // returned no automaton.
  if (!child.automata) {
    TLOG(error) << "Can't create connect automata, ignoring request";
    end(ENDED, CONNECTION_ERROR, ConnectionData::FAILURE);
    return;
  }

  // Both settings must reach the handshake before createValidFacade starts the attempt, or its
  // first request would go out with other values.
  if (child.configureRetransmission) {
    child.configureRetransmission(Configuration::maxRetransSP(), Configuration::timeoutCP());
  }
  if (child.setCryptoMayBeDisabled) {
    child.setCryptoMayBeDisabled(connectData_ && connectData_->cryptoMayBeDisabled());
  }
  // The child is listed before it is started, because its messages are delivered by automaton id
  // through the list.
  if (owner()) owner()->insertAutomata(child.automata);
  TLOG(debug) << "Inserted new CONNECT automata, getAutomataId: " << child.automata->id();
  // Asked a second time because the peer may have begun to stop between the first check and the
  // insertion. The child has not been started at this point, so it is left idle.
  if (ownerStopped()) {
    // Not listed (or listed after the closing): nothing would close what it opens.
    end(ENDED, CONNECTION_ERROR, ConnectionData::FAILURE);
    return;
  }

  // From here on context_ and connectData_ are known to be non-null, since a child is made only
  // with both. The handlers rely on this: they check for CONNECTING and then dereference without a
  // further test. The state must also be set before the child starts, because a result handled in
  // any other state is dropped.
  state_ = CONNECTING;
  if (child.createValidFacade) child.createValidFacade();
  // The remote attempt may have ended the request already (its result is a message, so not
  // yet); the local attempt and the limit start only while connecting.
  if (state_ != CONNECTING) return;

  startLocalAttempt();

  // The timer is not cancelled when the request ends earlier. Its message then finds a state other
  // than CONNECTING and has no effect.
  const std::int64_t limit =
      context_->connectLimit ? context_->connectLimit->count() : Configuration::maxConnectTimeCP();
  auto timeout = std::make_shared<CpConnectTimeout>(id());
  if (owner() && owner()->getTimerChannel()) {
    owner()->getTimerChannel()->setTimer(static_cast<std::int32_t>(limit), timeout);
  }
}

bool ClientPeerConnectBaseAutomata::ownerStopped() const {
  const Application* application = owner();
  return application && application->isStopped();
}

// Collects the options, starts the attempt and stores it under localLock_. The attempt is held
// only as shared_ptr<void>, so a replacement from makeLocal may be of any type as long as
// destroying it cancels the attempt.
void ClientPeerConnectBaseAutomata::startLocalAttempt() {
  LocalConnectionOptions options;
  options.deviceId = deviceName_;
  if (userCertificate_) {
    options.clientFingerprint = userCertificate_->fingerprint();
    options.clientEmail = userCertificate_->email();
  } else {
    options.clientEmail = std::string();
  }
  options.clientPeerNsi = connectId_;
  if (context_->localPsk) options.psk = context_->localPsk(deviceName_);
  options.retransmitIntervalMs = std::chrono::milliseconds(1000);
  options.maxAttempts = 3;
  if (context_->closeToken) options.closeToken = context_->closeToken();

  // Held weakly: the list owns this automaton, which owns the attempt and its callback.
  std::weak_ptr<AutomataList> list;
  if (owner()) list = owner()->automataList();
  const AutomataId target = id();
  // The callback captures no pointer to this automaton, only the weak list and the id, so it may
  // fire late or on another thread. It just posts the outcome; the work is done in
  // cpLocalConnected under the dispatch lock.
  LocalConnectionCallback callback = [list, target](LocalConnectionResult result) {
    if (auto alive = list.lock()) {
      alive->enqueueMessage(std::make_shared<CpLocalConnectEnded>(target, std::move(result)));
    }
  };
  dropLocalAttempt();
  std::shared_ptr<void> attempt;
  if (context_->makeLocal) {
    attempt = context_->makeLocal(std::move(options), std::move(callback));
  } else {
    attempt = std::make_shared<LocalConnection>(std::move(options), std::move(callback));
  }
  {
    // close() may run on another thread while the attempt is being made. It sets closed_ before it
    // drops the attempt, both under this lock: either the attempt is stored first and close()
    // drops it, or closed_ is seen here and the attempt is not stored.
    std::lock_guard<std::mutex> guard(localLock_);
    // Closed meanwhile: the attempt is dropped below, outside the lock.
    if (!closed_) localConnection_.swap(attempt);
  }
}

// The pointer is swapped out under the lock and released after the inner block. Destroying the
// attempt runs foreign code, and if that led back here while the lock was held, the non-recursive
// mutex would deadlock. With nothing stored this does nothing, so repeated calls are harmless.
void ClientPeerConnectBaseAutomata::dropLocalAttempt() {
  std::shared_ptr<void> attempt;
  {
    std::lock_guard<std::mutex> guard(localLock_);
    attempt.swap(localConnection_);
  }
}

void ClientPeerConnectBaseAutomata::handleMessage(const std::shared_ptr<Message>& message) {
  // Every handler below may write into the connect data: only while the requester still waits.
  // Once it stopped waiting the request is over; the attempts are stopped, nothing is written.
  ConnectWriteGate::Pass pass{std::unique_lock<std::mutex>()};
  // The pass lives until this method returns, so the requester cannot stop waiting halfway through
  // a handler's writes. Without a gate the handlers run unconditionally.
  if (gate_) {
    pass = gate_->enter();
    if (!pass) {
      // This path skips end(): no reason is written and no CpConnectEnded is posted, since nobody
      // waits for them. The first message after the requester left stops the attempts; later ones
      // just return.
      if (state_ == CONNECTING) {
        TLOG(debug) << "Connect " << connectId_ << " no longer awaited; stopping it";
        state_ = ENDED;
        stopAttempts();
      }
      return;
    }
  }
  if (auto remote = std::dynamic_pointer_cast<CpRemoteConnectEnded>(message)) {
    handleRemoteConnectEnded(*remote);
  } else if (auto local = std::dynamic_pointer_cast<CpLocalConnectEnded>(message)) {
    cpLocalConnected(*local);
  } else if (std::dynamic_pointer_cast<CpConnectTimeout>(message)) {
    handleConnectTimeout();
  } else if (std::dynamic_pointer_cast<CpAbortConnect>(message)) {
    handleAbortConnect();
  } else if (message) {
    TLOG(trace) << "Unknown message " << *message;
  }
}

void ClientPeerConnectBaseAutomata::close() {
  TLOG(debug) << "ClientPeerConnectBaseAutomata::close";
  // Not the dispatch lock: a handler holding it may wait for the list that is closing us.
  {
    std::lock_guard<std::mutex> guard(localLock_);
    closed_ = true;
  }
  dropLocalAttempt();
}

// Takes the dispatch lock, so the call waits for a running handler and sees the state after it.
// The cast only serves to reach that lock from a const method.
int ClientPeerConnectBaseAutomata::state() const {
  std::lock_guard<std::recursive_mutex> guard(
      const_cast<ClientPeerConnectBaseAutomata*>(this)->dispatchLock());
  return state_;
}

// Returned as a copy made under the lock, so status and connect type belong together.
ClientPeerConnectBaseAutomata::Result ClientPeerConnectBaseAutomata::localResult() const {
  std::lock_guard<std::recursive_mutex> guard(
      const_cast<ClientPeerConnectBaseAutomata*>(this)->dispatchLock());
  return localResult_;
}

ClientPeerConnectBaseAutomata::Result ClientPeerConnectBaseAutomata::remoteResult() const {
  std::lock_guard<std::recursive_mutex> guard(
      const_cast<ClientPeerConnectBaseAutomata*>(this)->dispatchLock());
  return remoteResult_;
}

// Turns the outcome into localResult_ and puts what the connection needs into the connect data.
// All of that must come before evaluateResults, which may report the request as finished.
void ClientPeerConnectBaseAutomata::cpLocalConnected(const CpLocalConnectEnded& message) {
  TLOG(trace) << "cpLocalConnected";
  if (state_ != CONNECTING) return;
  ClientPeerConnectData& data = *connectData_;
  const LocalConnectionResult& result = message.result();

  if (const auto* error = std::get_if<boost::system::error_code>(&result)) {
    // The mapping does not yield kPending, even for an error code with value 0, which becomes
    // CONNECTION_ERROR. A local attempt that has ended therefore cannot look as if it were still
    // running.
    localResult_ = {errorToStatus(*error), ConnectionData::FAILURE};
  } else if (const auto* legacy = std::get_if<LocalLegacyResult>(&result)) {
    data.setMicroInfo(legacy->info);
    auto connection = std::make_shared<UTarvoConnection>(deviceName_);
    // The local handshake alone is not enough here: the request counts as connected only if the
    // connection to the reported endpoint also opens.
    if (connection->open(legacy->endpoint)) {
      data.setMicroConnection(std::move(connection));
      localResult_ = {kSuccess, ConnectionData::UDP};
    } else {
      localResult_ = {CONNECTION_ERROR, ConnectionData::FAILURE};
    }
  } else if (const auto* plain = std::get_if<LocalUnencryptedResult>(&result)) {
    auto crypto = makeCryptoContext();
    crypto->setDataMode(CryptoContext::CRYPT_W_NULL_DATA);
    // The configured value as it stands (0 unless set), as devices expect it on this path.
    data.setCrypto(std::make_shared<CryptoHelper>(crypto, plain->nsi,
                                                  Configuration::protocolInitiatorVersion()));
    data.setMicroInfo(plain->info);
    localResult_ = takeLocalTransceiver(data, plain->endpoint);
  } else if (const auto* psk = std::get_if<LocalPskResult>(&result)) {
    // The pre-shared-key handshake brings its own crypto context, and its version is 2 whatever
    // the configuration says.
    data.setCrypto(std::make_shared<CryptoHelper>(psk->context, psk->nsi, 2));
    data.setMicroInfo(psk->info);
    localResult_ = takeLocalTransceiver(data, psk->endpoint);
  } else {
    localResult_ = {CONNECTION_ERROR, ConnectionData::FAILURE};
  }
  evaluateResults();
}

ClientPeerConnectBaseAutomata::Result ClientPeerConnectBaseAutomata::takeLocalTransceiver(
    ClientPeerConnectData& data, const boost::asio::ip::udp::endpoint& device) {
  // The transceiver goes into the connect data only once its socket is open. The failure scores
  // 20, so if the remote attempt then fails with CONNECT_TIMEOUT (10), the request reports the
  // missing socket.
  auto transceiver = TransceiverUDP::create("micro", true, device);
  // Without a socket of its own (no descriptor left) the connection could carry nothing.
  if (!transceiver->isOpen()) return {UDP_SOCKET_CREATION_ERROR, ConnectionData::FAILURE};
  data.setRemoteResult(std::move(transceiver));
  return {kSuccess, ConnectionData::UDP};
}

void ClientPeerConnectBaseAutomata::handleRemoteConnectEnded(const CpRemoteConnectEnded& message) {
  if (state_ != CONNECTING) return;
  ClientPeerConnectData& data = *connectData_;
  // Stored before the status is looked at, so a failed remote attempt still leaves its STUN
  // result.
  if (message.stunClient && context_->storeStunResult) {
    context_->storeStunResult(*message.stunClient, data);
  }

  remoteResult_.status = message.status;
  if (message.status != kSuccess || !message.handshake) {
    // A success without a handshake has nothing to build a connection from. The status must be
    // changed, because evaluateResults looks only at it and would report a connection.
    if (message.status == kSuccess) remoteResult_.status = CONNECTION_ERROR;
    remoteResult_.connectType = ConnectionData::FAILURE;
    evaluateResults();
    return;
  }

  FacadeContextCP_SP& handshake = *message.handshake;
  for (const auto& fallback : message.fallbackConnections) {
    if (fallback) data.addFallbackConnection(fallback);
  }
  data.setCrypto(message.connectionCrypto);
  data.setReason(kSuccess);

  PeerCapability capability;
  // Unreadable capabilities do not fail the request; it goes on with a default-constructed set.
  if (!handshake.peerCapability(capability)) {
    TLOG(error) << "Cannot get peer capabilities.";
    capability = PeerCapability();
  }
  const Nsi nsi = handshake.nsi();
  std::ostringstream name;
  name << nsi << " CP";

  std::shared_ptr<TransceiverUDP> transceiver;
  // A direct transceiver needs both the negotiated UDP bit and the socket from the STUN client. If
  // either is missing, transceiver stays null and a fallback connection can still make the request
  // succeed.
  if (handshake.capability().test(kCapUdp)) {
    std::shared_ptr<udp::socket> socket;
    if (message.stunClient && context_->takeStunSocket) {
      socket = context_->takeStunSocket(*message.stunClient);
    }
    if (socket) {
      transceiver = TransceiverUDP::create(name.str(), std::move(socket), nsi.sp,
                                           handshake.capability().test(kCapTag),
                                           handshake.thisEnd(), handshake.otherEnd());
    }
  }
  if (handshake.capability().test(kCapUd)) data.setRemoteResult(transceiver);

  const bool peerId = context_->hasPeerId && context_->hasPeerId(handshake);
  data.setConnectInfo(nsi, peerId ? 1 : 0, capability);
  if (context_->deviceInfo) data.setMicroInfo(context_->deviceInfo(handshake));

  // Direct UDP wins over TCP even when fallback connections exist; they stay in the connect data
  // all the same.
  if (data.state() == ClientPeerConnectData::U_DIRECT) {
    TLOG(info) << nsi << " API: connectTo returns Direct UDP";
    remoteResult_.connectType = ConnectionData::UDP;
  } else if (!data.getFallbackConnections().empty()) {
    TLOG(info) << nsi << " API: connectTo returns TCP";
    remoteResult_.connectType = ConnectionData::TCP;
  } else {
    TLOG(trace) << nsi << " Failing: " << data;
    // The handshake succeeded but left no usable path. Both fields are replaced because status
    // still holds kSuccess from above and would count as connected.
    remoteResult_ = {CONNECTION_ERROR, ConnectionData::FAILURE};
  }
  evaluateResults();
}

// Called after each attempt's outcome. One success is enough, and the local one is looked at
// first. One failure alone changes nothing: if the local attempt ends with MICROSERVER_NOT_KNOWN
// while the remote is pending, the request stays CONNECTING. Only when neither is pending does the
// better-scored failure end it.
void ClientPeerConnectBaseAutomata::evaluateResults() {
  if (isConnectedStatus(localResult_.status)) {
    end(CONNECTED, kSuccess, localResult_.connectType);
  } else if (isConnectedStatus(remoteResult_.status)) {
    end(CONNECTED, kSuccess, remoteResult_.connectType);
  } else if (localResult_.status != kPending && remoteResult_.status != kPending) {
    end(ENDED, scoreResults({localResult_.status, remoteResult_.status}),
        remoteResult_.connectType);
  }
}

// An attempt that already failed may explain more than the time-out does. With the local result
// MICROSERVER_NOT_KNOWN (40) and the remote pending (-5), the former beats CONNECT_TIMEOUT (10).
// CONNECT_TIMEOUT stands first, so it wins against other codes that score 10.
void ClientPeerConnectBaseAutomata::handleConnectTimeout() {
  if (state_ != CONNECTING) return;
  end(ENDED, scoreResults({CONNECT_TIMEOUT, localResult_.status, remoteResult_.status}),
      ConnectionData::FAILURE);
}

// An abort is not scored: it is the reason even if one attempt has already failed with a more
// telling code.
void ClientPeerConnectBaseAutomata::handleAbortConnect() {
  if (state_ != CONNECTING) return;
  end(ENDED, USER_ABORT, ConnectionData::FAILURE);
}

void ClientPeerConnectBaseAutomata::end(int state, std::int32_t reason, int connectType) {
  // Read before state_ is overwritten: only a request that reached CONNECTING has attempts to
  // stop.
  const bool started = state_ == CONNECTING;
  state_ = state;
  // The reason is written before the message is queued, because the root may handle CpConnectEnded
  // on another worker at once.
  if (connectData_) connectData_->setReason(reason);
  postToRoot(connectType);
  if (started) stopAttempts();
}

void ClientPeerConnectBaseAutomata::postToRoot(int connectType) {
  if (!owner() || !owner()->automataList()) return;
  owner()->automataList()->enqueueMessage(
      std::make_shared<CpConnectEnded>(connectId_, connectType));
}

// The child is told by message, not by a direct call, so it stops in its own handler. It is told
// only while its result is outstanding; an answer that still arrives is ignored because the state
// has moved on.
void ClientPeerConnectBaseAutomata::stopAttempts() {
  dropLocalAttempt();
  if (remoteResult_.status == kPending && owner() && owner()->automataList()) {
    owner()->automataList()->enqueueMessage(std::make_shared<CpAbortConnect>(
        AutomataId(ClientPeerAutomataType::CONNECT, connectId_, 0)));
  }
}

// Ranks outcomes by how much they tell: a specific refusal (50) beats an unknown device (40), a
// missing socket (20) and a general failure or time-out (10). Pending is below the 0 of an
// unlisted code, so even an unknown failure is preferred to "no answer yet".
int ClientPeerConnectBaseAutomata::scoreOf(std::int32_t status) {
  switch (status) {
    case 0:
      return 100;
    case 1:
      return -5;
    case CONNECTION_ERROR:
    case MICROSERVER_BUSY:
    case CONNECT_TIMEOUT:
    case 1000033:
      return 10;
    case UDP_SOCKET_CREATION_ERROR:
      return 20;
    case MICROSERVER_NOT_KNOWN:
      return 40;
    case ACCESS_DENIED:
    case CANNOT_VERIFY_CLIENT_CERTIFICATE:
    case ENCRYPTION_MISMATCH:
    case SELF_SIGNED_NOT_ALLOWED:
    case ACCESS_DENIED_BS:
    case 1000029:
    case 1000030:
    case 1000031:
    case 1000032:
    case 1000034:
      return 50;
    default:
      return 0;
  }
}

std::int32_t ClientPeerConnectBaseAutomata::scoreResults(
    std::initializer_list<std::int32_t> statuses) {
  // Lower than any score in the table, so the first status is taken whatever it is. The strict
  // comparison below then keeps the earlier of two equal scores.
  int best = -100;
  std::int32_t result = kPending;
  for (const std::int32_t status : statuses) {
    const int score = scoreOf(status);
    if (score == 0) TLOG(trace) << "Unknown reason " << status << " scoring it as 0";
    if (score > best) {
      best = score;
      result = status;
    }
  }
  return result;
}

bool ClientPeerConnectBaseAutomata::isConnectedStatus(std::int32_t status) {
  if (status == 0) return true;
  // Listing the known codes only keeps them out of the trace log; the answer is false for them and
  // for unknown values alike.
  if (status == 1 || status == CONNECTION_ERROR || status == ACCESS_DENIED ||
      status == MICROSERVER_NOT_KNOWN || status == ENCRYPTION_MISMATCH ||
      status == MICROSERVER_BUSY || status == UDP_SOCKET_CREATION_ERROR ||
      (status >= 1000027 && status <= 1000034)) {
    return false;
  }
  TLOG(trace) << "Unknown status " << status;
  return false;
}

std::int32_t ClientPeerConnectBaseAutomata::errorToStatus(const boost::system::error_code& error) {
  // Only values of the library's own category carry these meanings.
  if (error.category() == tarvoErrorCategory()) {
    switch (error.value()) {
      case tarvoerr::device_not_found:
        return MICROSERVER_NOT_KNOWN;
      case tarvoerr::max_retransmissions:
        return CONNECT_TIMEOUT;
      case tarvoerr::microserver_busy:
        return MICROSERVER_BUSY;
      case tarvoerr::access_denied:
        return ACCESS_DENIED;
      case tarvoerr::encryption_mismatch:
        return ENCRYPTION_MISMATCH;
      case tarvoerr::connection_aborted:
        return 1000033;
      case tarvoerr::bad_key_id:
        return 1000029;
      case tarvoerr::bad_key:
        return 1000034;
      case tarvoerr::client_missing_capabilities:
        return 1000030;
      case tarvoerr::device_missing_capabilities:
        return 1000031;
      case tarvoerr::psk_not_supported:
        return 1000032;
      default:
        break;
    }
  }
  // A socket the system refused (no descriptor, no memory, no such address) is reported as
  // such, never as a device that did not answer.
  if (error.category() == boost::system::system_category() ||
      error.category() == boost::system::generic_category()) {
    switch (error.value()) {
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
      case EAFNOSUPPORT:
      case EADDRNOTAVAIL:
      case EADDRINUSE:
        TLOG(debug) << "no socket: " << error.message();
        return UDP_SOCKET_CREATION_ERROR;
      default:
        break;
    }
  }
  // Reached by whatever has no entry above. ECONNREFUSED from the system category, for example,
  // becomes CONNECTION_ERROR with score 10, while EMFILE returned earlier as a socket failure with
  // score 20.
  TLOG(error) << "non handled error code " << error.message() << " returning connection error";
  return CONNECTION_ERROR;
}

// Sets application and localPsk unconditionally; the other operations are filled only where empty,
// so a caller can put its own in before binding. The functions keep plain pointers to the peer and
// own nothing of it.
void bindToClientPeer(ConnectBaseContext& context, ClientPeer& peer) {
  context.application = &peer;
  ClientPeer* owner = &peer;
  if (!context.closeToken) {
    context.closeToken = [owner] { return owner->pendingCloses().hold(); };
  }
  context.localPsk = [owner](const std::string& host) -> std::optional<LocalConnectionPsk> {
    const auto pair = owner->localConnectionPsk(host);
    if (!pair) return std::nullopt;
    LocalConnectionPsk psk;
    psk.pskId = pair->first;
    psk.key = pair->second;
    return psk;
  };
  // makeChild keeps the address of this very context object. A copy of the context would carry a
  // function that still reads adjustChild from this one, so it must stay in place after binding.
  ConnectBaseContext* self = &context;  // holds this function; outlives every call
  if (!context.makeChild) {
    context.makeChild = [owner, self](const ConnectBaseContext::ChildRequest& request) {
      ClientPeerConnectContext child;
      child.application = owner;
      child.udpChannel = owner->getNetworkChannel();
      child.websocketChannel = owner->websocketChannel();
      child.websocketClientManager = owner->websocketClientManager();
      child.fallbackManager = owner->fallbackManager().get();
      child.rootStore = &owner->rootStore();
      child.basestationAuth = owner->basestationAuth();
      child.nullCrypto = owner->nullCrypto();
      // Looked up at each call, so it may be set after binding. It runs after the peer's values
      // are in place and can therefore replace any of them.
      if (self->adjustChild) self->adjustChild(child);
      auto automaton = std::make_shared<ClientPeerConnectAutomata>(
          std::move(child), request.deviceName, request.connectId, request.certificate,
          request.protocolVersion);
      ConnectChild result;
      result.automata = automaton;
      // The operations share ownership of the automaton, but startConnect keeps the ConnectChild
      // only as a local, so these references go when it returns.
      result.configureRetransmission = [automaton](int maxCount, int initialIntervalMs) {
        Retransmission& record = automaton->handshake()->retransmission();
        // Negative settings are raised to 0 first; cast directly, -1 would become 4294967295
        // retransmissions.
        record.setMaxCount(static_cast<std::uint32_t>(std::max(maxCount, 0)));
        record.setInitialInterval(static_cast<std::uint32_t>(std::max(initialIntervalMs, 0)));
        record.reset();
      };
      result.setCryptoMayBeDisabled = [automaton](bool value) {
        automaton->setCryptoMayBeDisabled(value);
      };
      result.createValidFacade = [automaton] { automaton->createValidFacade(); };
      return result;
    };
  }
  if (!context.takeStunSocket) {
    // The direct path keeps the mapping test's socket: its NAT mapping is what the base station
    // told the device.
    context.takeStunSocket = [](stun::StunClient& client) -> std::shared_ptr<udp::socket> {
      // The mapping and its socket may each be absent. The null result then means no direct
      // transceiver, and the remote attempt depends on its fallback connections.
      const auto mapping = client.getStunMapping();
      const auto socket = mapping ? mapping->getStunSocket() : nullptr;
      return socket ? socket->releaseSocket() : nullptr;
    };
  }
  if (!context.storeStunResult) {
    context.storeStunResult = [](const stun::StunClient& client, ClientPeerConnectData& data) {
      if (const auto& statistics = data.getStatisticsClient()) {
        statistics->setStunStatistics(client.getResult());
      }
    };
  }
  if (!context.hasPeerId) {
    context.hasPeerId = [](const FacadeContextCP_SP& handshake) { return handshake.hasPeerId(); };
  }
  if (!context.deviceInfo) {
    context.deviceInfo = [](const FacadeContextCP_SP& handshake) { return handshake.microInfo(); };
  }
}

// Creation and start are separate so that the root can register the automaton in between;
// startConnect posts to it by id and needs it listed. Automata made here share the one context.
ConnectAutomataMaker makeConnectAutomataMaker(std::shared_ptr<ConnectBaseContext> context) {
  ConnectAutomataMaker maker;
  maker.create =
      [context](const ConnectAutomataMaker::Request& request) -> std::shared_ptr<Automata> {
    // A request without connect data gets no automaton, so there is nothing to register or start.
    if (!request.data) return nullptr;
    return std::make_shared<ClientPeerConnectBaseAutomata>(
        context, request.connectId, request.host, request.certificate, request.data, request.gate);
  };
  // An automaton of another type, or a null one, is passed over without an error.
  maker.start = [](const std::shared_ptr<Automata>& automata) {
    if (auto base = std::dynamic_pointer_cast<ClientPeerConnectBaseAutomata>(automata)) {
      base->startConnect();
    }
  };
  return maker;
}

}  // namespace tarvo
