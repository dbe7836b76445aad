/*
 * Drives one attempt to reach a device through its base station as a small state machine whose
 * steps run forward under the dispatch lock. A first request goes out over UDP and a web socket in
 * parallel, and the first accepted answer fixes the endpoint for the rest of the attempt. The
 * second request waits until that answer's certificate is verified and the STUN analysis is done.
 * Each handler tests the state before acting, so late timers, duplicate answers and messages after
 * an abort fall through. The outcome goes to the parent as a message, carrying the handshake,
 * relays and crypto helper on success.
 */
#include "app/clientpeer/clientpeer_connect_automata.h"

#include <algorithm>
#include <sstream>

#include "app/clientpeer/clientpeer_connect_automata_messages.h"
#include "app/clientpeer/clientpeer_connect_messages.h"
#include "app/clientpeer/clientpeer_messages.h"
#include "base/configuration.h"
#include "base/error_catalogue.h"
#include "base/log.h"
#include "comm/fallback/fb_connection_base.h"
#include "comm/fallback/fb_connection_websocket.h"
#include "comm/fallback/fb_manager.h"
#include "comm/handshake/cryptohelper.h"
#include "comm/handshake/facadecontextcpsp.h"
#include "comm/handshake/facadeimpl.h"
#include "comm/handshake/facademessage.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadcapability.h"
#include "comm/websocket/client/websocket_client_connection.h"
#include "comm/websocket/client/websocket_client_manager.h"
#include "crypto/certificate.h"
#include "crypto/certificaterootstore.h"
#include "crypto/cryptocontext.h"
#include "framework/application.h"
#include "framework/automatalist.h"
#include "framework/networkchannel.h"
#include "framework/timerchannel.h"
#include "framework/wschannel.h"
#include "util/micro_info.h"
#include "util/stun/stun_client.h"
#include "util/tarvo_io_service.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {

namespace {

::tarvo::LogHandle timerLog_(__FILE__, __LINE__, ::tarvo::LogModule::TIMER);
::tarvo::LogHandle cryptoLog_(__FILE__, __LINE__, ::tarvo::LogModule::CRYPTO);

constexpr std::uint8_t kServerPeerKind = 2;
constexpr const char* kControllerService = "5566";
// Capability bits read here.
constexpr int kBitNoCrypto = 2;
// Cleared in the handshake context when the configuration disables direct connections.
constexpr int kBitUdp = 4;
// Read from the merged peer capability. When set, the TCP relay is made with its flag false and a
// web-socket relay may be added.
constexpr int kBitClU = 10;
// Verification results kept in the handshake context.
constexpr int kCertificateNotVerified = 3;
constexpr int kCertificateWrongId = 5;

std::string peerIdText(const FacadeContextCP_SP& context) {
  std::ostringstream out;
  out << context.peerVersion();
  return out.str();
}

}  // namespace

// The base class is initialised before the members, so `context.application` is read before
// `context` is moved into `context_`. Swapping these roles would read a moved-from object.
ClientPeerConnectAutomata::ClientPeerConnectAutomata(ClientPeerConnectContext context,
                                                     const std::string& hostName,
                                                     std::uint32_t connectId,
                                                     std::shared_ptr<Certificate> userCertificate,
                                                     std::uint8_t protocolVersion)
    : Automata(context.application, AutomataId('c', connectId, 0)),
      context_(std::move(context)),
      connectId_(connectId),
      spId_(hostName) {
  // Taken at construction, not at the first send. The STUN wait is later derived from the time
  // elapsed since this point.
  startTime_ = now();
  TLOG(trace) << "ClientPeerConnectAutomata::ClientPeerConnectAutomata";
  handshake_ = std::make_shared<FacadeContextCP_SP>(connectId, protocolVersion);
  TLOG(info) << handshake_->nsi() << " Create new ClientPeerConnectAutomata";
  handshake_->crypto()->setLocalCertificate(std::move(userCertificate));
  handshake_->crypto()->initCodes(context_.nullCrypto);
  if (!context_.basestationAuth.empty()) {
    handshake_->setBasestationAuth(
        FacadeContext::AuthMap(context_.basestationAuth.begin(), context_.basestationAuth.end()));
  }
}

ClientPeerConnectAutomata::~ClientPeerConnectAutomata() {
  TLOG(trace) << "ClientPeerConnectAutomata::~ClientPeerConnectAutomata";
}

// Takes effect when `connectionCrypto` runs at the end of a successful handshake. Permission alone
// does not disable encryption: the capability bit must be set as well.
void ClientPeerConnectAutomata::setCryptoMayBeDisabled(bool value) {
  std::lock_guard<std::recursive_mutex> guard(dispatchLock());
  cryptoMayBeDisabled_ = value;
}

bool ClientPeerConnectAutomata::cryptoMayBeDisabled() const { return cryptoMayBeDisabled_; }

int ClientPeerConnectAutomata::state() {
  std::lock_guard<std::recursive_mutex> guard(dispatchLock());
  return state_;
}

Automata::Clock::time_point ClientPeerConnectAutomata::now() const {
  return context_.now ? context_.now() : Clock::now();
}

// An injected timer takes precedence over the application's channel. Without either, the message
// is dropped with a warning, so a retransmission chain ends here without posting a failure.
void ClientPeerConnectAutomata::arm(std::int32_t delayMs, std::shared_ptr<Message> message) {
  if (context_.setTimer) {
    context_.setTimer(delayMs, std::move(message));
    return;
  }
  Application* application = owner();
  std::shared_ptr<TimerChannel> timers = application ? application->getTimerChannel() : nullptr;
  if (!timers) {
    TARVO_LOG_WITH(timerLog_, warn) << handshake_->nsi() << " No timer channel, timer dropped";
    return;
  }
  timers->setTimer(delayMs, std::move(message));
}

// The message must already carry its receiver's automaton id, because nothing is addressed here.
// Without a list it is logged and lost, and the parent then hears nothing from this attempt.
void ClientPeerConnectAutomata::post(std::shared_ptr<Message> message) {
  Application* application = owner();
  std::shared_ptr<AutomataList> list = application ? application->automataList() : nullptr;
  if (!list) {
    TLOG(error) << handshake_->nsi()
                << " No automata list, message dropped: " << message->toString();
    return;
  }
  list->enqueueMessage(std::move(message));
}

std::int32_t ClientPeerConnectAutomata::notificationToStatus(std::uint32_t code) {
  return notifyCodeToErrorCode(code, UNSPECIFIED_ERROR);
}

std::string ClientPeerConnectAutomata::websocketHandshakeUrl(const std::string& host) {
  return Configuration::websocketHandshakeProtocol() + "://" + host + ":" +
         std::to_string(Configuration::websocketHandshakePort()) +
         Configuration::websocketHandshakePath();
}

// A common name that is not a wildcard must equal the host exactly. Only a wildcard pattern
// reaches the suffix comparison.
bool ClientPeerConnectAutomata::certificateNamesHost(const std::string& commonName,
                                                     const std::string& host) {
  if (commonName == host) return true;
  return isWildcardPattern(commonName) && matchesWildcardSuffix(host, commonName);
}

// The request is built first because every send on either path uses `reqSpRequest_`. If it cannot
// be built, the attempt fails before a STUN client, resolver or web socket exists.
void ClientPeerConnectAutomata::createValidFacade() {
  std::lock_guard<std::recursive_mutex> guard(dispatchLock());
  if (closed_) return;
  reqSpRequest_ = handshake_->createRequest(kServerPeerKind, spId_);
  if (!reqSpRequest_ || !reqSpRequest_->getPacket()) {
    TLOG(error) << handshake_->nsi()
                << " Could not create valid facade for connecting to spId:" << spId_;
    remoteConnectFailed(kResourceProblem);
    return;
  }
  // Must precede the two starts below: `startWebsocketHandshake` and `sendCpReqSp` both return at
  // once in any other state.
  state_ = AWAIT_REQ_SP;
  std::weak_ptr<ClientPeerConnectAutomata> weak = weak_from_this();
  // The completion holds a shared reference, so the automaton stays alive for as long as the STUN
  // client keeps this function.
  std::function<void()> done = [self = shared_from_this()] { self->stunAnalysisDone(); };
  if (context_.createStunClient) {
    stunClient_ = context_.createStunClient(std::move(done));
  } else {
    stunClient_ = stun::StunClient::create(TarvoIoService::getIoService(),
                                           Configuration::stunServerDNS(), std::move(done));
  }
  startDnsResolving();
  startWebsocketHandshake();
}

void ClientPeerConnectAutomata::close() {
  TLOG(trace) << "ClientPeerConnectAutomata::close";
  std::lock_guard<std::recursive_mutex> guard(dispatchLock());
  // Set under the lock, so a name resolution or web-socket completion that arrives afterwards sees
  // it and returns without sending.
  closed_ = true;
  // Cancelling does not remove the handler. It still runs, normally with an aborted error, and
  // `dnsIsResolved` then stops at `closed_`.
  if (resolver_) resolver_->cancel();
  // Listed automata are closed when the peer stops: nothing of this connect stays open then.
  if (stunClient_) stunClient_->closeSockets();
  closeWebsocket();
}

void ClientPeerConnectAutomata::closeWebsocket() {
  if (websocketConnection_) websocketConnection_->close();
}

// Dispatches by the message's dynamic type. The state is not tested here for answers and timers;
// each handler decides whether the message still matters.
void ClientPeerConnectAutomata::handleMessage(const std::shared_ptr<Message>& message) {
  if (auto response = std::dynamic_pointer_cast<CpReqSpResponse>(message)) {
    handleCpReqSpResponse(response->packet());
  } else if (std::dynamic_pointer_cast<CpStunTimeoutMessage>(message)) {
    // The timeout does not advance the state itself. The second round starts only once
    // `stunAnalysisDone` has set `stunDone_`.
    if (stunClient_) stunClient_->stop();
  } else if (auto response = std::dynamic_pointer_cast<CpConnSpResponse>(message)) {
    handleCpConnSpResponse(response->packet());
  } else if (std::dynamic_pointer_cast<CpAbortConnect>(message)) {
    TLOG(trace) << "abortConnect";
    // Only states 0 to 3 can be aborted. In CONNECTED or FAILED the outcome has already been
    // posted, so the state is kept. Once ABORTED, the state tests in the handlers drop later
    // answers and timers, and nothing is posted.
    if (state_ < CONNECTED) state_ = ABORTED;
    // The automaton stays listed until the idle clean-up; its STUN sockets must not stay open
    // that long (a socket the connection took is not closed).
    if (stunClient_) stunClient_->closeSockets();
  } else if (std::dynamic_pointer_cast<CpRetransmitMessage>(message)) {
    handleRetransmit(message);
  } else {
    TLOG(trace) << "Unknown message: " << message->toString();
  }
}

// Starts the UDP half of the first round. Returning early is not a failure, since the web-socket
// half is started independently by `createValidFacade`.
void ClientPeerConnectAutomata::startDnsResolving() {
  if (Configuration::disableUDPHandshake()) {
    TLOG(trace) << "Udp handshake is disabled";
    return;
  }
  if (!context_.udpChannel) {
    TLOG(trace) << "No UDP channel, UDP handshake skipped";
    return;
  }
  TLOG(trace) << "startDnsResolving";
  auto self = shared_from_this();
  auto done = [self](const boost::system::error_code& error,
                     const std::vector<boost::asio::ip::address>& addresses) {
    self->dnsIsResolved(error, addresses);
  };
  if (context_.resolve) {
    context_.resolve(spId_, kControllerService, std::move(done));
    return;
  }
  using Resolver = boost::asio::ip::udp::resolver;
  // Kept as a member so that `close` can cancel it, and captured by the handler as well so that it
  // lives until the handler has run.
  resolver_ = std::make_shared<Resolver>(TarvoIoService::getIoService());
  // The `address_configured` flag limits the results to address families for which the host has a
  // configured address, so IPv6 results are left out on a host with IPv4 only.
  resolver_->async_resolve(spId_, kControllerService, Resolver::address_configured,
                           [done, resolver = resolver_](const boost::system::error_code& error,
                                                        const Resolver::results_type& results) {
                             std::vector<boost::asio::ip::address> addresses;
                             if (!error) {
                               // Only the address of each result is kept. The port from the
                               // service string is discarded, because `dnsIsResolved` combines the
                               // addresses with the configured ports.
                               for (const auto& entry : results)
                                 addresses.push_back(entry.endpoint().address());
                             }
                             done(error, addresses);
                           });
}

// Runs on a resolver completion, not as an automaton message, so it takes the dispatch lock itself
// before touching the state.
void ClientPeerConnectAutomata::dnsIsResolved(
    const boost::system::error_code& error,
    const std::vector<boost::asio::ip::address>& addresses) {
  TLOG(debug) << "ClientPeerConnectAutomata::dnsIsResolved " << error.message();
  std::lock_guard<std::recursive_mutex> guard(dispatchLock());
  if (closed_) return;
  TLOG(trace) << "dnsIsResolved";
  // A failed resolution is logged and ends nothing, because the web-socket path may still get an
  // answer. The endpoint set then stays empty and the send loop does nothing.
  if (error) {
    TLOG(error) << "Can't resolve address " << error.message() << " spID_ " << spId_;
  } else {
    for (const auto& address : addresses) {
      for (int port : Configuration::controllerUDPPorts()) {
        // Ports outside 1 to 65535 are skipped before the narrowing cast, which would otherwise
        // wrap: 65537 would become port 1.
        if (port <= 0 || port > 65535) continue;
        // The set removes duplicates. Two addresses with two configured ports give four endpoints,
        // and an address that the resolver lists twice adds none.
        controllerEndpoints_.insert(
            boost::asio::ip::udp::endpoint(address, static_cast<std::uint16_t>(port)));
      }
    }
  }
  // Each endpoint gets its own message and its own retransmission timer. If the web socket has
  // already brought an accepted answer, the state test in `sendCpReqSp` makes this loop send
  // nothing.
  for (const auto& endpoint : controllerEndpoints_) {
    sendCpReqSp(context_.udpChannel, Endpoint(endpoint, context_.udpChannel));
  }
}

void ClientPeerConnectAutomata::startWebsocketHandshake() {
  if (Configuration::disableWebsocketHandshake()) {
    TLOG(trace) << "Websocket handshake disabled";
    return;
  }
  // The web socket serves only the first request and its answer, so it is not opened once the
  // attempt has moved on or failed.
  if (state_ != AWAIT_REQ_SP) return;
  if (!context_.websocketChannel) {
    TLOG(info) << "Connect not attempted, no websocket channel";
    return;
  }
  const std::string url = websocketHandshakeUrl(spId_);
  TLOG(trace) << "Connecting to websocket " << url;
  std::shared_ptr<WebsocketClientConnection> connection;
  if (context_.websocketClientManager) {
    connection = context_.websocketClientManager->createConnection(url);
  }
  if (!connection) {
    TLOG(info) << "Connect not attempted, websocket connection not initialized - shutdown in "
                  "progress?";
    return;
  }
  // Stored before the connect starts, because `websocketConnected` takes the connection from the
  // member and `close` needs it to end a pending connect.
  websocketConnection_ = connection;
  auto self = shared_from_this();
  connection->asyncConnect(
      [self](const boost::system::error_code& error) { self->websocketConnected(error); });
}

void ClientPeerConnectAutomata::websocketConnected(const boost::system::error_code& error) {
  TLOG(trace) << "ClientPeerConnectAutomata::websocketConnected " << error.message();
  std::lock_guard<std::recursive_mutex> guard(dispatchLock());
  if (closed_) return;
  // As with a failed name resolution, this closes off one path only. The UDP requests and their
  // timers continue.
  if (error) {
    TLOG(error) << "Could not connect to controller websocket host.";
    return;
  }
  if (!websocketConnection_ || !context_.websocketChannel) return;
  // Receiving starts before the request is sent, so that the answer finds a reader.
  context_.websocketChannel->startReceive(websocketConnection_);
  std::shared_ptr<NetworkChannel> channel = context_.websocketChannel;
  // The endpoint refers to the connection and the channel only weakly. `websocketConnection_` is
  // what this automaton holds to keep the connection alive.
  sendCpReqSp(channel, Endpoint(std::weak_ptr<WebsocketConnection>(websocketConnection_),
                                std::weak_ptr<NetworkChannel>(channel)));
}

// Shared by both paths. The same request facade goes to every endpoint, while the message and its
// timer are made per endpoint, so each destination follows its own schedule.
void ClientPeerConnectAutomata::sendCpReqSp(const std::shared_ptr<NetworkChannel>& channel,
                                            const Endpoint& endpoint) {
  if (state_ != AWAIT_REQ_SP || !channel) return;
  std::shared_ptr<Packet> packet = reqSpRequest_->getPacket();
  TLOG(debug) << packet->nsi() << " Start connecting, Cp-NSI:" << packet->nsiCP();
  auto message = std::make_shared<FacadeMessage>(reqSpRequest_, id());
  message->setEndpoint(endpoint);
  channel->sendMessage(endpoint, message);
  std::uint32_t delay = 0;
  std::uint32_t count = 0;
  // A false result means that no timer is wanted. The request has been sent once at this point and
  // is not repeated.
  if (!reqSpRequest_->retransmitTimeout(*handshake_, delay, count)) return;
  auto retransmit =
      std::make_shared<CpRetransmitMessage>(id(), handshake_->retransmission(), message, channel);
  TARVO_LOG_WITH(timerLog_, debug) << handshake_->nsi() << " Start timer, msec: " << delay;
  arm(static_cast<std::int32_t>(delay), retransmit);
}

// Builds the second request from the stored first answer. The state must already be AWAIT_CONN_SP,
// which `continueAfterStun` sets just before calling.
void ClientPeerConnectAutomata::sendCpConnSp() {
  if (state_ != AWAIT_CONN_SP) return;
  std::shared_ptr<FacadeImpl> request = handshake_->factorySender(reqSpResponse_);
  if (!request) {
    // A refused connect request would otherwise leave the attempt to the parent's time limit.
    if (handshake_->state() == FacadeContextConnect::ERROR_CP_SP) {
      remoteConnectFailed(notificationToStatus(handshake_->notifyCode()));
    } else {
      remoteConnectFailed(kResourceProblem);
    }
    return;
  }
  // The channel comes from the endpoint of the accepted answer, so the second round uses the path
  // that worked in the first, be it UDP or web socket.
  std::shared_ptr<NetworkChannel> channel = networkChannelOf(spEndpoint_);
  if (!channel) {
    TLOG(error) << handshake_->nsi() << " No channel towards the base station";
    return;
  }
  auto message = std::make_shared<FacadeMessage>(request, id());
  message->setEndpoint(spEndpoint_);
  channel->sendMessage(spEndpoint_, message);
  auto retransmit =
      std::make_shared<CpRetransmitMessage>(id(), handshake_->retransmission(), message, channel);
  if (!request->retransmittable()) return;
  const std::uint32_t delay = retransmit->timeout();
  TARVO_LOG_WITH(timerLog_, debug) << handshake_->nsi() << " Start timer, msec: " << delay;
  arm(static_cast<std::int32_t>(delay), retransmit);
}

// Timers are not cancelled when the state changes, so stale ones arrive here and must be filtered.
// Those that fire while waiting for STUN or after the end stop at the state test and are not armed
// again.
void ClientPeerConnectAutomata::handleRetransmit(const std::shared_ptr<Message>& message) {
  if (state_ != AWAIT_REQ_SP && state_ != AWAIT_CONN_SP) return;
  auto retransmit = std::static_pointer_cast<CpRetransmitMessage>(message);
  TARVO_LOG_WITH(timerLog_, trace)
      << handshake_->nsi() << " Got timermessage in clientpeercontrollerautomata:" << id();
  // The status names the round that went unanswered: the controller in the first, the server peer
  // in the second.
  const std::int32_t giveUpStatus =
      state_ == AWAIT_REQ_SP ? kNoResponseFromController : kNoResponseFromServerPeer;
  const std::shared_ptr<Facade>& current = handshake_->currentFacade();
  if (current && current->retransmittable()) {
    // A timer of the first round that fires during the second resends nothing and ends
    // nothing: only the current request's timers count.
    const std::shared_ptr<FacadeMessage>& facadeMessage = retransmit->facadeMessage();
    if (!facadeMessage || !handshake_->isCurrentFacade(facadeMessage->facade())) return;
    // Moves this message's schedule on by one step. When the schedule is used up the whole attempt
    // fails, even if other endpoints' timers are still pending.
    if (!retransmit->next()) {
      remoteConnectFailed(giveUpStatus);
      return;
    }
    TARVO_LOG_WITH(timerLog_, trace) << handshake_->nsi() << " The facade was in retransmit-mode";
    std::shared_ptr<NetworkChannel> channel = retransmit->channel();
    if (!channel) {
      TARVO_LOG_WITH(timerLog_, trace) << "No channel defined for retransmitted message";
      return;
    }
    // Read after `next()`, so this is the wait for the new step and not the one that has just
    // expired.
    const std::uint32_t delay = retransmit->timeout();
    TARVO_LOG_WITH(timerLog_, debug)
        << handshake_->nsi() << " Retransmitting (" << retransmit->count() << ") "
        << PacketSummary{*facadeMessage->facade()->getPacket(), true}
        << " and starting time, msec: " << delay;
    channel->sendMessage(facadeMessage->endpoint(), facadeMessage);
    // The same message object is armed again, because it carries the retry count and the position
    // in the schedule.
    arm(static_cast<std::int32_t>(delay), retransmit);
    return;
  }
  TARVO_LOG_WITH(timerLog_, trace) << handshake_->nsi() << " The facade was not in retransmit-mode";
  if (handshake_->state() == FacadeContextConnect::ERROR_CP_SP) remoteConnectFailed(giveUpStatus);
}

// Accepts the first valid answer, verifies the certificate and moves on to the STUN wait. As the
// request went to several endpoints, more answers may follow; the state test drops them once one
// is accepted.
void ClientPeerConnectAutomata::handleCpReqSpResponse(const std::shared_ptr<Packet>& packet) {
  if (state_ != AWAIT_REQ_SP || !packet) return;
  TLOG(trace) << "handleCpReqSpResponse";
  // A refused answer, or one without a certificate, ends nothing: any datagram that fails
  // validation could otherwise stop a connect. The timers and the time limit go on.
  std::shared_ptr<FacadeImpl> response = handshake_->analyse(packet);
  if (!response) {
    TLOG(log) << handshake_->nsi() << " Drop packet";
    return;
  }
  // The packet was valid but did not lead to the expected handshake state, so its notification
  // code is translated and ends the attempt.
  if (handshake_->state() != FacadeContextConnect::AWAIT_co_CP_REQ_SP_RSP) {
    remoteConnectFailed(notificationToStatus(handshake_->notifyCode()));
    return;
  }
  // Recorded before the certificate checks, but used only by `sendCpConnSp`, which is reached only
  // after both have passed.
  spEndpoint_ = packet->peer();
  const std::shared_ptr<CryptoContext>& crypto = handshake_->crypto();
  std::shared_ptr<Certificate> certificate = crypto->unconfirmedCertificate();
  if (!certificate) {
    TLOG(error) << "missing cert";
    return;
  }
  if (handshake_->peerVersion().kind != 0) {
    TLOG(info) << handshake_->nsi() << " Update ClientPeerConnectAutomata from "
               << peerIdText(*handshake_);
  } else {
    TLOG(info) << handshake_->nsi() << " Update ClientPeerConnectAutomata";
  }
  TLOG(debug) << handshake_->nsi() << " CP: Receive CP_REQ_SP response from "
              << certificate->commonName();
  if (cryptoLog_.enabled(::tarvo::LogLevel::trace)) {
    TARVO_LOG_WITH(cryptoLog_, trace)
        << handshake_->nsi() << " ServerPeer Certificate " << *certificate;
  }
  // Name and signature are separate conditions. A certificate that the root store accepts but that
  // was issued for another host is refused here with its own status.
  if (!certificateNamesHost(certificate->commonName(), spId_)) {
    TLOG(warn) << handshake_->nsi()
               << " Certificate has unexpected ID. ServerId: " << certificate->commonName()
               << " spID_: " << spId_;
    handshake_->setErrorCause(kCertificateWrongId);
    remoteConnectFailed(kBadIdInServerCertificate);
    return;
  }
  // A missing root store counts as a failed verification, so the attempt cannot continue
  // unverified.
  if (!context_.rootStore || !context_.rootStore->verify(certificate)) {
    TLOG(warn) << handshake_->nsi() << " Certificate doesn't verify";
    handshake_->setErrorCause(kCertificateNotVerified);
    remoteConnectFailed(kCannotVerifyServerCertificate);
    return;
  }
  TLOG(debug) << handshake_->nsi() << " Server Certificate verified";
  // The certificate becomes the remote one only after both checks. Until then it is held as
  // unconfirmed, and that slot is cleared here.
  crypto->setRemoteCertificate(certificate);
  crypto->setUnconfirmedCertificate(nullptr);
  if (Configuration::disableDirectConnection()) handshake_->setCapabilityBit(kBitUdp, false);
  const boost::asio::ip::udp::endpoint stunServer = handshake_->epEndpoint();
  // An unspecified address together with port 0 means that the answer named no STUN server, so
  // none is added.
  if (stunClient_ && !(stunServer.address().is_unspecified() && stunServer.port() == 0)) {
    stunClient_->addStunServer(stunServer);
  }
  reqSpResponse_ = response;
  reqSpAnswered_ = true;
  state_ = AWAIT_STUN;
  // The wait is twice the time since construction, but at least 1000 ms. With 300 ms elapsed, 600
  // is raised to 1000; with 800 ms elapsed, the wait is 1600.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(now() - startTime_).count();
  const std::int32_t delay =
      static_cast<std::int32_t>(std::max<long long>(2 * elapsed, kMinStunWaitMs));
  TARVO_LOG_WITH(timerLog_, debug) << handshake_->nsi() << " STUN wait, msec: " << delay;
  arm(delay, std::make_shared<CpStunTimeoutMessage>(id()));
  // The analysis may have finished before this answer came. Its completion will not be called
  // again for that, so the check has to be made here too.
  continueAfterStun();
}

void ClientPeerConnectAutomata::stunAnalysisDone() {
  TLOG(debug) << "ClientPeerConnectAutomata::stunAnalysisDone";
  std::lock_guard<std::recursive_mutex> guard(dispatchLock());
  // Recorded in any state. If the analysis ends while the first answer is still outstanding, the
  // flag waits for `handleCpReqSpResponse` to pick it up.
  stunDone_ = true;
  continueAfterStun();
}

// The meeting point of the first answer and the STUN analysis, called from both sides. Whichever
// comes second passes the test, and leaving AWAIT_STUN ensures that the second request is started
// only once.
void ClientPeerConnectAutomata::continueAfterStun() {
  if (state_ != AWAIT_STUN || !stunDone_ || !reqSpAnswered_) return;
  // Must come before `sendCpConnSp`, so that this end's addresses are in the handshake context
  // when the request is built.
  if (stunClient_) handshake_->setThisEnd(stunClient_->getIPX());
  state_ = AWAIT_CONN_SP;
  sendCpConnSp();
}

// Three results are possible: connected, refused with a status from the notification code, or
// neither. In the last case the state is unchanged and the running timers go on.
void ClientPeerConnectAutomata::handleCpConnSpResponse(const std::shared_ptr<Packet>& packet) {
  if (state_ != AWAIT_CONN_SP || !packet) return;
  TLOG(trace) << handshake_->nsi() << " Got facade message in ClientPeerConnectAutomata:" << id();
  std::shared_ptr<FacadeImpl> response = handshake_->analyse(packet);
  if (!response) {
    TLOG(log) << handshake_->nsi() << " Drop packet";
    return;
  }
  const int handshakeState = handshake_->state();
  if (handshakeState == FacadeContextConnect::CONNECTED_TO_SP) {
    state_ = CONNECTED;
    const Nsi& nsi = handshake_->nsi();
    TLOG(info) << nsi << " Connected to '" << spId_ << "'";
    if (TLOG_ENABLED(debug)) {
      const bool tcpDisabled = Configuration::disableTcpFallback();
      const bool wsDisabled = Configuration::disableWebsocketFallback();
      const auto& gateway = handshake_->gateway();
      const bool noGateway = gateway.address().is_unspecified() && gateway.port() == 0;
      TLOG(debug) << nsi << " CP IPX: " << handshake_->thisEnd();
      TLOG(debug) << nsi << " SP IPX: " << handshake_->otherEnd();
      TLOG(debug) << nsi << " TCP Gateway: " << gateway
                  << (tcpDisabled ? " (disabled)"
                      : noGateway ? " (none)"
                                  : " (enabled)");
      TLOG(debug) << nsi << " Websocket Gateway: " << handshake_->websocketGatewayUrl()
                  << (wsDisabled                                   ? " (disabled)"
                      : !handshake_->websocketGatewayUrl().empty() ? " (enabled)"
                                                                   : " (none)");
      TLOG(debug) << nsi << " STUNserver: " << handshake_->epEndpoint();
    }
    TLOG(info) << nsi << " ASYNC Micro Dialogue: " << static_cast<int>(handshake_->async()) << '/'
               << (handshake_->peerHasAsync() ? 1 : 0);
    remoteConnectSucceeded();
    return;
  }
  if (handshakeState == FacadeContextConnect::ERROR_CP_SP) {
    remoteConnectFailed(notificationToStatus(handshake_->notifyCode()));
  }
}

// The state changes first, so answers and timers still queued are ignored afterwards. The message
// carries a status and the STUN client but no handshake, which leaves the parent nothing to build
// a connection from.
void ClientPeerConnectAutomata::remoteConnectFailed(std::int32_t status) {
  state_ = FAILED;
  auto message = std::make_shared<CpRemoteConnectEnded>(AutomataId('n', connectId_, 0));
  message->status = status;
  message->stunClient = stunClient_;
  TLOG(debug) << handshake_->nsi() << " Remote connect failed: " << status;
  closeWebsocket();
  // The results stay readable for the statistics; the sockets are not needed any more.
  if (stunClient_) stunClient_->closeSockets();
  post(message);
}

// Everything the parent needs is gathered before the message is posted, since this automaton takes
// no further step after it.
void ClientPeerConnectAutomata::remoteConnectSucceeded() {
  auto message = std::make_shared<CpRemoteConnectEnded>(AutomataId('n', connectId_, 0));
  state_ = CONNECTED;
  // The answer of the second round merges the capabilities again; direct stays off when the
  // configuration says so.
  if (Configuration::disableDirectConnection()) handshake_->setCapabilityBit(kBitUdp, false);
  message->handshake = handshake_;
  message->fallbackConnections = buildHandshakePacket();
  message->connectionCrypto = connectionCrypto();
  message->status = 0;
  message->stunClient = stunClient_;
  // The web socket carried only handshake packets. The relays are separate connections made by the
  // fallback manager, so closing it does not affect them.
  closeWebsocket();
  post(message);
}

// Prepares the relay connections, TCP first. An empty result is allowed: without a peer capability
// or a fallback manager, the connect is still reported as successful.
std::vector<std::shared_ptr<FallbackConnection>> ClientPeerConnectAutomata::buildHandshakePacket() {
  std::vector<std::shared_ptr<FallbackConnection>> connections;
  PeerCapability capability;
  if (!handshake_->peerCapability(capability)) {
    TLOG(error) << "Cannot build handshake packet";
    return connections;
  }
  TLOG(trace) << "buildHandshakePacket: Capability bits. " << capability;
  if (!context_.fallbackManager) return connections;
  // One bit steers both relays. When it is clear, only a TCP relay is possible, with its flag
  // true. When it is set, the TCP flag is false and a web-socket relay can follow, giving up to
  // two entries.
  const bool clientUnencrypted = capability.test(kBitClU);
  if (!Configuration::disableTcpFallback()) {
    const auto& gateway = handshake_->gateway();
    auto tcp =
        makeTcpFallbackContext(handshake_->nsi(), handshake_->gatewayConnectionId(),
                               boost::asio::ip::tcp::endpoint(gateway.address(), gateway.port()),
                               !clientUnencrypted, 1, handshake_->crypto());
    // The manager may return no connection. Such a relay is left out, so the list holds no empty
    // pointers.
    if (auto connection = context_.fallbackManager->createTcpConnection(tcp)) {
      connections.push_back(std::move(connection));
    }
  }
  if (clientUnencrypted && !Configuration::disableWebsocketFallback()) {
    auto websocket = makeWebsocketFallbackContext(
        handshake_->nsi(), handshake_->gatewayConnectionId(), handshake_->websocketGatewayUrl(), 1);
    websocket->crypto = handshake_->crypto();
    if (auto connection = context_.fallbackManager->createWebsocketConnection(websocket)) {
      connections.push_back(std::move(connection));
    }
  }
  return connections;
}

// Settles how the data traffic is protected before the helper is made from the handshake, so the
// mode and cipher must be fixed first.
std::shared_ptr<CryptoHelper> ClientPeerConnectAutomata::connectionCrypto() {
  const std::shared_ptr<CryptoContext>& crypto = handshake_->crypto();
  bool noCrypto = false;
  // Null data mode needs all three: permission set by `setCryptoMayBeDisabled`, the capability bit
  // being present, and its value being true. If one is missing, the data mode stays as the
  // handshake left it.
  if (cryptoMayBeDisabled_ && handshake_->capability().get(kBitNoCrypto, noCrypto) && noCrypto) {
    crypto->setDataMode(CryptoContext::CRYPT_W_NULL_DATA);
  }
  // Data crypto is initialised when no cipher exists yet or when null data mode is in force. A
  // cipher already set up for another mode is kept.
  if (!crypto->hasDataCipher() || crypto->dataCode() == CryptoContext::CRYPT_W_NULL_DATA) {
    crypto->initDataCrypto(1);
  }
  return std::make_shared<CryptoHelper>(*handshake_);
}

}  // namespace tarvo
