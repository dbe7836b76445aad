/*
 * Drives the client's side of the connect handshake. createRequest() starts it, analyse() takes an
 * answer, and factorySender() builds the second request from the first answer; a good second
 * answer sets up the data crypto and ends in CONNECTED_TO_SP. The sequence number steps once per
 * round and, with the state and the current facade, decides whether a packet still counts. What an
 * answer tells is copied into the context after it was accepted. Remote log settings are limited
 * on the way to the syslog.
 */
#include "comm/handshake/facadecontextcpsp.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "base/configuration.h"
#include "base/log.h"
#include "base/log_rate_limit.h"
#include "comm/handshake/facadeconnect.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadendpoint.h"
#include "comm/packet/payloadmisc.h"
#include "comm/packet/payloadnonce.h"
#include "crypto/cryptocontext.h"
#include "util/buffer.h"
#include "util/syslog_adapter.h"
#include "util/syslog_config.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {

namespace {

::tarvo::LogHandle protocolLog_(__FILE__, __LINE__, ::tarvo::LogModule::PROTOCOL);

// The cause that notifyCodeForCause() maps to ERROR_ENCR_MISMATCH.
constexpr int kDataCryptoMismatch = 6;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

// Limits a log setting sent by the base station to the debug level. "FACADE.trace" becomes
// "FACADE.debug", while "FACADE.WARN" is returned as it came, since the level is compared in lower
// case. A level name not in the list is replaced by debug as well.
std::string boundedRemoteLogSetting(const std::string& setting) {
  static const char kSeparators[] = {'.', '/', '_', '-', '+', '|', '&'};
  std::size_t p = std::string::npos;
  // Separators are tried in array order, not by their place in the text: "a-b.trace" is split at
  // the dot, because '.' comes first in the array.
  for (char separator : kSeparators) {
    p = setting.find(separator);
    if (p != std::string::npos) break;
  }
  if (p == std::string::npos || p + 1 >= setting.size()) return setting;  // refused by the log
  const char mark = setting[p + 1];
  if (mark == '!' || mark == '-' || mark == '~') return setting;  // switches levels off
  const std::string level = lower(setting.substr(p + 1));
  static const char* const kHarmless[] = {"none",    "fatal", "error", "warn",
                                          "warning", "info",  "debug"};
  for (const char* harmless : kHarmless) {
    if (level == harmless) return setting;
  }
  return setting.substr(0, p) + ".debug";
}

void applyRemoteSyslogConfig(SyslogConfig config) {
  // The limit has to be applied before applySyslogConfig(), which puts the setting into effect.
  const std::string bounded = boundedRemoteLogSetting(config.logSetting);
  if (bounded != config.logSetting) {
    TLOG_LIMITED(warn) << "Remote log setting '" << config.logSetting << "' limited to '" << bounded
                       << "'";
    config.logSetting = bounded;
  }
  applySyslogConfig(config);
}

FacadeContextCP_SP::FacadeContextCP_SP(std::uint32_t clientPart, std::uint8_t proposedVersion,
                                       bool useDefaultConfig)
    : FacadeContextConnect(Nsi{clientPart, 0, 0}, useDefaultConfig) {
  state_ = IDLE;
  const int timeout = Configuration::timeoutCP(useDefaultConfig);
  // A negative setting is raised to 0 first; cast directly, -1 would become 4294967295.
  retransmission_.setInitialInterval(static_cast<std::uint32_t>(std::max(timeout, 0)));
  retransmission_.reset();
  const int maxCount = Configuration::maxRetransCP(useDefaultConfig);
  retransmission_.setMaxCount(static_cast<std::uint32_t>(std::max(maxCount, 0)));
  proposedVersion_ = proposedVersion;
  // createCapabilities() turns this into bit 8 of the record the client sends.
  async_ = 1;
}

FacadeContextCP_SP::~FacadeContextCP_SP() = default;

void FacadeContextCP_SP::disablePeerCapability(int bit) {
  if (bit < 0 || bit > 31) return;
  // The bit is remembered in a mask and not just cleared, because a later answer's capabilities
  // are merged in and could set it again. Both learn methods reapply the mask after merging.
  disabledCapabilities_ |= 1U << bit;
  applyDisabledCapabilities();
}

void FacadeContextCP_SP::applyDisabledCapabilities() {
  for (int bit = 0; bit < 32; ++bit) {
    if ((disabledCapabilities_ & (1U << bit)) != 0) capability_.set(bit, false);
  }
}

MicroInfo FacadeContextCP_SP::microInfo() const {
  MicroInfo info;
  for (const auto& [type, text] : microDescriptions_) info.set(type, text);
  return info;
}

void FacadeContextCP_SP::enterState(int state, std::shared_ptr<Facade> facade) {
  setState(state, std::move(facade));
  TLOG(state) << nsi_ << " new State: " << stateName();
}

void FacadeContextCP_SP::enterError() { enterState(ERROR_CP_SP, nullptr); }

std::shared_ptr<FacadeImpl> FacadeContextCP_SP::createRequest(std::uint8_t kind,
                                                              const std::string& id) {
  // A context serves one handshake: once a request was created the state has left IDLE and a
  // second call gets null.
  if (state_ != IDLE || currentFacade_) {
    TLOG(error) << "Illegal event in this state:" << state_;
    return nullptr;
  }
  auto request = std::make_shared<FacadeImplCPRequireReq>(*this, kind, id);
  // The state is still IDLE here, so a failed build leaves the context as it was.
  if (!request->getPacket()) {
    TLOG(error) << nsi_ << " Can't create Request in state:" << state_;
    return nullptr;
  }
  // The request becomes the current facade, without which analyse() would treat the answer as an
  // inconsistency and enter the error state.
  enterState(AWAIT_co_CP_REQ_SP_RSP, request);
  request->setRetransmittable(true);
  retransmission_.reset();
  request->setStateName(stateName(AWAIT_co_CP_REQ_SP_RSP));
  return request;
}

void FacadeContextCP_SP::learnFromRequireResponse(const Packet& packet) {
  // The sender is remembered because the second answer must come from the same endpoint.
  peer_ = packet.peer();
  // Completes the Nsi, whose client part was set in the constructor. The second request is
  // addressed with it, and analyse() compares later packets against it.
  nsi_.sp = packet.nsiSP();
  nsi_.extension = packet.nsiExtension();
  std::shared_ptr<Payload> crypto;
  if (std::shared_ptr<Payload> version = packet.findPayload(PayloadType::VERSION, 0, crypto)) {
    PeerVersion received;
    if (version->version(received)) peerVersion_ = received;
  }
  if (std::shared_ptr<Payload> ep = packet.findPayload(PayloadType::EP, 0, crypto)) {
    UdpEndpoint endpoint;
    if (ep->udpEndpoint(endpoint)) epEndpoint_ = endpoint;
  }
  updateCapability(packet);
  // Must follow updateCapability(), or the merge could bring a disabled bit back.
  applyDisabledCapabilities();
  if (!capability_.encryptionCodes().empty()) {
    // The first code in the peer's list is taken. It has to be set before the second round ends,
    // when initDataCrypto() sets up the data phase.
    const std::uint16_t code = capability_.encryptionCodes().front();
    if (TLOG_ENABLED(trace)) {
      std::ostringstream hex;
      hex << std::hex << code;
      TLOG(trace) << nsi_ << " Micro device with encryption code: 0x" << hex.str();
    }
    crypto_->setDataMode(code);
  }
  // The index counts DESCR payloads until none is left; an unreadable one is skipped and the loop
  // goes on with the next.
  for (int i = 0;; ++i) {
    std::shared_ptr<Payload> descr = packet.findPayload(PayloadType::DESCR, i, crypto);
    if (!descr) break;
    std::uint8_t type = 0;
    std::vector<std::uint8_t> content;
    if (!descr->descr(type, content)) {
      TLOG_LIMITED(warn) << nsi_ << " Can't get DESCR content";
      continue;
    }
    const std::string text(content.begin(), content.end());
    if (type == 1) {
      TLOG(info) << nsi_ << " Micro VERSION: " << text;
    } else if (type == 2) {
      TLOG(info) << nsi_ << " Micro URL: " << text;
    } else {
      TLOG(info) << nsi_ << " Micro Desc type " << static_cast<int>(type) << ": " << text;
    }
    microDescriptions_.emplace(type, text);  // the first of a type is kept
  }
}

void FacadeContextCP_SP::learnFromConnectResponse(const Packet& packet) {
  std::shared_ptr<Payload> crypto;
  if (std::shared_ptr<Payload> gw = packet.findPayload(PayloadType::GW, 0, crypto)) {
    UdpEndpoint endpoint;
    GatewayConnectionId id;
    // The context takes over the endpoint and id when the payload could be read; otherwise the
    // earlier values stay.
    if (gw->gateway(endpoint, nullptr, &id)) {
      gateway_ = endpoint;
      gatewayConnectionId_ = id;
    }
  }
  if (auto gwws = std::dynamic_pointer_cast<PayloadGWWS>(
          packet.findPayload(PayloadType::GWWS, 0, crypto))) {
    if (gwws->isValid()) {
      GatewayConnectionId id;
      websocketGatewayUrl_ = gwws->url(nullptr, &id);
      // GW and GWWS can both bring a connection id. A difference is logged, and the id from GWWS
      // wins because it is stored last.
      if (!(id == gatewayConnectionId_)) {
        TLOG_LIMITED(warn) << nsi_ << ' ' << gatewayConnectionId_ << " != " << id;
      }
      gatewayConnectionId_ = id;
      TLOG(trace) << nsi_ << " websocket gateway node " << websocketGatewayUrl_;
    }
  }
  if (auto syslog = std::dynamic_pointer_cast<PayloadSyslogConfig>(
          packet.findPayload(PayloadType::SYSLOG_CONFIG, 0, crypto))) {
    TLOG(trace) << nsi_ << " Syslog config payload " << *syslog;
    if (syslog->isValid()) applyRemoteSyslogConfig(syslog->config());
  }
  updateCapability(packet);
  applyDisabledCapabilities();
}

// Null means the packet was dropped. A returned response may still have ended the handshake, so
// the caller has to look at the state too: a notification, an unsupported version or missing data
// crypto gives a response together with ERROR_CP_SP.
std::shared_ptr<FacadeImpl> FacadeContextCP_SP::analyse(const std::shared_ptr<Packet>& packet) {
  if (!packet) return nullptr;
  TLOG(debug) << nsi_ << " analyse " << PacketSummary{*packet, true}
              << " in state: " << stateName();
  if (state_ == ERROR_CP_SP) {
    TLOG_LIMITED(error) << nsi_ << " can't receive packets in state CP_SP::ERROR";
    return nullptr;
  }
  // The first answer must carry 0 and the second 1. A late copy of an earlier answer stops here
  // without touching the state.
  if (packet->sequence() != seqI_) {
    TARVO_LOG_WITH(protocolLog_, trace)
        << nsi_ << " sequence number:" << packet->sequence() << ", expected:" << seqI_;
    return nullptr;
  }
  // Comes after the sequence check, so a packet of an old round cannot reach it and put the
  // handshake into the error state.
  if (!currentFacade_) {
    TLOG(error) << nsi_ << " state inconsistency in context:" << stateName();
    enterError();
    return nullptr;
  }
  if (state_ == AWAIT_co_CP_REQ_SP_RSP) {
    // The constructor does the checking and may set the context's version on the way; an invalid
    // packet leaves the state waiting for another answer.
    auto response = std::make_shared<FacadeImplCPRequireRsp>(packet, *this);
    if (!response->valid()) {
      TLOG(trace) << nsi_ << " invalid packet in state: " << stateName();
      return nullptr;
    }
    std::uint32_t code = 0;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    if (response->getNotification(code, data, size)) {
      notifyCode_ = code;
      if (code == NotifyCode::ERROR_PROTOCOL_VERSION) {
        // The data holds the lowest and highest supported version. Bytes 1 and 2 are logged as
        // [1-2], a single byte 2 as [2-2], and no data as [0-0].
        const int low = size > 0 ? data[0] : 0;
        const int high = size > 1 ? data[1] : low;
        TLOG_LIMITED(error) << nsi_ << " Protocol version conflict, supported by ServerPeer: ["
                            << low << "-" << high << "]";
      }
      enterError();
      return response;
    }
    // With null crypto the version check records nothing; the version of this answer is
    // then the one agreed, else every null-crypto handshake would end here.
    if (version_ == 0 && isNullCryptoHandshake(*crypto_)) version_ = packet->version();
    // Checked before anything is learned, so a refused version leaves peer, Nsi and capabilities
    // as they were.
    if (version_ != supportedInitiatorVersion()) {
      notifyCode_ = NotifyCode::ERROR_PROTOCOL_VERSION;
      TLOG_LIMITED(error) << nsi_
                          << " Protocol version not supported: " << static_cast<int>(version_);
      enterError();
      return response;
    }
    learnFromRequireResponse(*packet);
    return response;
  }
  // In the first round the base station's part of the Nsi is still unknown, so the full comparison
  // starts here.
  if (packet->nsi() != nsi_) {
    TARVO_LOG_LIMITED_WITH(protocolLog_, warn)
        << nsi_ << " unexpected NSI in message: " << packet->nsi() << " Expected: " << nsi_;
    return nullptr;
  }
  if (state_ == AWAIT_co_CP_CONN_SP_RSP) {
    // Only the base station that answered the first round may end the second one.
    if (!(packet->peer() == peer_)) {
      TARVO_LOG_LIMITED_WITH(protocolLog_, warn)
          << nsi_ << " packet from " << packet->peer() << " instead of " << peer_ << " dropped";
      return nullptr;
    }
    // The constructor reads the request from currentFacade_, so the facade must stay in place
    // until the response is checked.
    auto response = std::make_shared<FacadeImplCPConnectRsp>(packet, *this);
    if (!response->valid()) {
      TLOG(trace) << nsi_ << " invalid packet in state: " << stateName();
      return nullptr;
    }
    std::uint32_t code = 0;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    const bool notified = response->getNotification(code, data, size);
    if (notified) {
      notifyCode_ = code;
      enterError();
    }
    learnFromConnectResponse(*packet);
    if (!notified) {
      // Moves from 1 to 2, so a repeated second answer is dropped by the sequence check. Without
      // this step it would find no current facade and turn a finished connection into an error.
      ++seqI_;
      // Success is reported after the data crypto is ready; a code it cannot set up ends the
      // handshake, although the answer itself was valid.
      if (!crypto_->initDataCrypto(1)) {
        TLOG_LIMITED(error) << nsi_ << " No data crypto for code " << crypto_->dataCode();
        errorCause_ = kDataCryptoMismatch;
        notifyCode_ = notifyCodeForCause(errorCause_);
        enterError();
        return response;
      }
      enterState(CONNECTED_TO_SP, nullptr);
    }
    return response;
  }
  TLOG(trace) << nsi_ << " invalid packet in state: " << stateName();
  return nullptr;
}

std::shared_ptr<FacadeImpl> FacadeContextCP_SP::factorySender(
    const std::shared_ptr<Facade>& response) {
  TLOG(trace) << nsi_ << " factorySender in state: " << stateName();
  if (state_ != AWAIT_co_CP_REQ_SP_RSP) return nullptr;
  if (!currentFacade_) {
    TLOG(error) << nsi_ << " illegal event in this state:" << stateName();
    return nullptr;
  }
  // A cause recorded since the first answer, for instance through setErrorCause(), stops the
  // handshake before the second request is built.
  if (errorCause_ != 0) {
    enterError();
    notifyCode_ = notifyCodeForCause(errorCause_);
    return nullptr;
  }
  // A null response or one of another type gives null here, and no request is built from it.
  auto accepted = std::dynamic_pointer_cast<FacadeImpl>(response);
  // Has to precede the constructor below, which writes seqI_ into the packet; the second request
  // thus goes out with 1.
  ++seqI_;
  std::shared_ptr<FacadeImpl> request;
  if (accepted) request = std::make_shared<FacadeImplCPConnectReq>(*this, *accepted, thisEnd_);
  if (!request || !request->getPacket()) {
    TLOG(error) << nsi_ << " can't create Request in state:" << stateName();
    return nullptr;
  }
  // Replaces the first request as current facade; the second answer is hashed over this request's
  // bytes.
  enterState(AWAIT_co_CP_CONN_SP_RSP, request);
  retransmission_.reset();
  request->setRetransmittable(true);
  request->setStateName(stateName(AWAIT_co_CP_CONN_SP_RSP));
  TLOG(debug) << nsi_ << " send " << PacketSummary{*request->getPacket(), true}
              << " in state: " << stateName();
  return request;
}

// Unlike enterError(), this changes the state alone and keeps the current facade.
void FacadeContextCP_SP::fail() {
  state_ = ERROR_CP_SP;
  TLOG(state) << nsi_ << " new State: " << stateName();
}

void FacadeContextCP_SP::print(std::ostream& out) const {
  // The base class prints the common part; the two ends follow because they are kept in the
  // connect contexts.
  FacadeContext::print(out, "ClientPeer: FacadeContextCP_SP", stateName());
  out << "    this_end   = private= " << thisEnd_.privateEndpoint()
      << "  global= " << thisEnd_.globalEndpoint() << '\n'
      << "    other_end  = private= " << otherEnd_.privateEndpoint()
      << "  global= " << otherEnd_.globalEndpoint() << '\n';
}

}  // namespace tarvo
