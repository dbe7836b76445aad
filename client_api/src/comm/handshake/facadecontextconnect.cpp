/*
 * Collects the peer's capability bits over the rounds of a connect handshake and holds its current
 * state together with the request awaiting an answer. Received records are merged into the one
 * kept here, so later packets add to what earlier ones told.
 */
#include "comm/handshake/facadecontextconnect.h"

#include "base/log.h"
#include "comm/handshake/facadeimpl.h"
#include "comm/packet/packet.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {

namespace {
constexpr int kBitAsync = 8;
constexpr int kBitFbU = 9;
constexpr int kBitClU = 10;
}  // namespace

FacadeContextConnect::FacadeContextConnect(const Nsi& nsi, bool useDefaultConfig)
    : FacadeContext(nsi, 2, useDefaultConfig) {}

FacadeContextConnect::~FacadeContextConnect() = default;

// True even before a record was received; the caller then gets the initial one from the header.
bool FacadeContextConnect::peerCapability(PeerCapability& capability) const {
  capability = capability_;
  return true;
}

void FacadeContextConnect::markFbU() { capability_.set(kBitFbU, true); }

void FacadeContextConnect::markClU() { capability_.set(kBitClU, true); }

bool FacadeContextConnect::peerHasAsync() const {
  bool value = false;
  // get() tells whether the bit is known and `value` whether it is set; both are needed, so an
  // unreported bit counts as no.
  return capability_.get(kBitAsync, value) && value;
}

bool FacadeContextConnect::updateCapability(const Packet& packet) {
  std::shared_ptr<Payload> crypto;
  std::shared_ptr<Payload> payload = packet.findPayload(PayloadType::CAPABILITY, 0, crypto);
  PeerCapability received;
  if (!payload || !payload->capability(received)) return false;
  // The copy serves the trace line below, since merge() changes the record in place.
  const PeerCapability old = capability_;
  capability_.merge(received);
  TLOG(trace) << "CAPUPDATE content: '" << old << "' + '" << received << "' = '" << capability_
              << "'";
  return true;
}

std::string FacadeContextConnect::stateName(int state) {
  switch (state) {
    case IDLE:
      return "CP_SP::IDLE";
    case AWAIT_co_CP_REQ_SP_RSP:
      return "CP_SP::AWAIT_co_CP_REQ_SP_RSP";
    case AWAIT_co_CP_CONN_SP_RSP:
      return "CP_SP::AWAIT_co_CP_CONN_SP_RSP";
    case CONNECTED_TO_SP:
      return "CP_SP::CONNECTED_TO_SP";
    case ERROR_CP_SP:
      return "CP_SP::ERROR_CP_SP";
    default:
      return "CP_SP::unknown(" + std::to_string(state) + ")";
  }
}

// State and facade change together: a null facade drops the request that was waiting.
void FacadeContextConnect::setState(int state, std::shared_ptr<Facade> facade) {
  state_ = state;
  currentFacade_ = std::move(facade);
}

}  // namespace tarvo
