/*
 * Keeps the state that handshake contexts share and settles the protocol version. checkVersion()
 * compares a received version byte with the supported one and remembers the result, so its answer
 * depends on the packets seen before. A conflict leaves a cause behind, which notifyCodeForCause()
 * can turn into the code of a refusal.
 */
#include "comm/handshake/facadecontext.h"

#include "base/configuration.h"
#include "base/log.h"
#include "comm/handshake/facadeimpl.h"
#include "comm/packet/payloadcapability.h"
#include "comm/packet/payloadnonce.h"
#include "crypto/cryptocontext.h"
#include "util/stun/ipx_info.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {

bool isNullCryptoHandshake(const CryptoContext& crypto) {
  return crypto.cryptSPConnect() == CryptoContext::CRYPT_W_NULL;
}

FacadeContext::FacadeContext(const Nsi& nsi, std::uint32_t doublings, bool useDefaultConfig)
    : retransmission_(doublings),
      nsi_(nsi),
      crypto_(makeCryptoContext()),
      useDefaultConfig_(useDefaultConfig) {
  // This side's own version stands in, with kind 0, until setPeerVersion() or a received VERSION
  // payload replaces it.
  peerVersion_.kind = 0;
  peerVersion_.version = Version::current();
}

FacadeContext::~FacadeContext() = default;

void FacadeContext::setOtherEnd(const IpxInfo& /*info*/) {
  TLOG(fatal) << "Invalid method on this object";
}

// False tells the caller that `capability` was left untouched.
bool FacadeContext::peerCapability(PeerCapability& /*capability*/) const { return false; }

std::uint8_t FacadeContext::supportedResponderVersion() const {
  const std::uint8_t configured = Configuration::protocolResponderVersion(useDefaultConfig_);
  return configured != 0 ? configured : 2;
}

std::uint8_t FacadeContext::supportedInitiatorVersion() const {
  const std::uint8_t configured = Configuration::protocolInitiatorVersion(useDefaultConfig_);
  return configured != 0 ? configured : 2;
}

int FacadeContext::checkVersion(std::uint8_t v) {
  const std::uint8_t supported = supportedResponderVersion();
  const bool ok = v == supported;
  // With null crypto the packet is judged on its own and neither the versions nor the cause
  // change; analyse() then sets the agreed version itself.
  if (isNullCryptoHandshake(*crypto_)) return ok ? VERSION_OK : VERSION_UNSUPPORTED;
  // Nothing was proposed or agreed yet. With 2 supported, v = 2 agrees on 2; v = 3 is noted as
  // proposed, sets version_ to 2 and answers VERSION_UNSUPPORTED, and a later packet with 2
  // passes.
  if (version_ == 0 && proposedVersion_ == 0) {
    proposedVersion_ = v;
    if (ok) {
      version_ = v;
      return VERSION_OK;
    }
    // A version this side does not speak: fall back to the one it does.
    version_ = supported;
    return VERSION_UNSUPPORTED;
  }
  // First answer to this side's proposal. With 1 proposed and 2 supported, an answer of 2 gives
  // VERSION_CHANGED, while an answer of 1 is stored too but gives VERSION_CONFLICT.
  if (version_ == 0) {
    version_ = v;
    if (ok) return v != proposedVersion_ ? VERSION_CHANGED : VERSION_OK;
    errorCause_ = 1;
    return VERSION_CONFLICT;
  }
  if (v == version_) return VERSION_OK;
  errorCause_ = 1;
  return VERSION_CONFLICT;
}

std::uint32_t FacadeContext::notifyCodeForCause(int cause) {
  switch (cause) {
    case 1:
      return NotifyCode::ERROR_PROTOCOL_VERSION;
    case 3:
      return NotifyCode::ERROR_SP_CERTIFICATE;
    case 4:
      return NotifyCode::ERROR_UNKNOWN_MICRO;
    case 5:
      return NotifyCode::ERROR_BAD_CERT_ID;
    case 6:
      return NotifyCode::ERROR_ENCR_MISMATCH;
    case 7:
      return NotifyCode::ERROR_BUSY_MICRO;
    case 8:
      return NotifyCode::ERROR_MICRO_REATTACHING;
    case 9:
      return NotifyCode::ERROR_MICRO_SELF_SIGNED;
    case 10:
      return NotifyCode::ERROR_CP_ACCESS_BS;
    // Causes 0 and 2 have no case of their own and end here with the unknown numbers.
    default:
      return NotifyCode::ERROR_CP_ACCESS;
  }
}

void FacadeContext::print(std::ostream& out, const std::string& header,
                          const std::string& stateName) const {
  out << header << ":\n"
      << "    nsi        = " << nsi_ << '\n'
      << "    seqI       = " << seqI_ << '\n'
      << "    seqR       = " << seqR_ << '\n'
      << "    state      = " << stateName << '\n'
      << "    gateway    = " << gateway_ << '\n'
      << "    peer       = " << peer_ << '\n';
}

}  // namespace tarvo
