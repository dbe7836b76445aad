#include "app/clientpeer/clientpeer_connect_data.h"

#include <utility>

#include "app/clientpeer/clientpeer.h"
#include "base/log.h"
#include "comm/framing/framing.h"
#include "comm/framing/framingfactory.h"
#include "comm/framing/transceiver_udp.h"
#include "comm/framing/utarvoconnection.h"

TARVO_LOG_MODULE(APP)

namespace tarvo {

ClientPeerConnectData::ClientPeerConnectData(std::shared_ptr<ConnectHandle> handle)
    : ConnectionData(nullptr), handle_(std::move(handle)) {}

ClientPeerConnectData::~ClientPeerConnectData() = default;

std::int32_t ClientPeerConnectData::connectTo(const std::shared_ptr<ClientPeer>& peer,
                                              const std::string& host, bool cryptoMayBeDisabled) {
  cryptoMayBeDisabled_ = cryptoMayBeDisabled;
  std::shared_ptr<ClientPeerConnectData> self = weak_from_this().lock();
  if (!peer || !self) {
    TLOG(error) << "connectTo() " << host << ": no client peer or no shared connect data";
    return FAILURE;
  }
  return peer->connectTo(host, self, handle_);
}

void ClientPeerConnectData::setMicroConnection(std::shared_ptr<UTarvoConnection> connection) {
  microConnection_ = std::move(connection);
  state_ = U_LOCAL;
}

void ClientPeerConnectData::setRemoteResult(std::shared_ptr<TransceiverUDP> transceiver) {
  if (transceiver) {
    direct_ = std::move(transceiver);
    state_ = U_DIRECT;
  } else {
    state_ = U_REMOTE;
  }
}

std::shared_ptr<TransceiverUDP> ClientPeerConnectData::takeDirectTransceiver() {
  return std::exchange(direct_, nullptr);
}

std::shared_ptr<UTarvoConnection> ClientPeerConnectData::takeMicroConnection() {
  return std::exchange(microConnection_, nullptr);
}

std::shared_ptr<Framing> ClientPeerConnectData::createFraming(const std::string& text) {
  std::shared_ptr<TransceiverUDP> direct = takeDirectTransceiver();
  switch (state_) {
    case U_NONE:
      return FramingFactory::createStandardFraming(*this, text);
    case U_LOCAL: {
      std::shared_ptr<UTarvoConnection> connection = takeMicroConnection();
      if (!connection) {
        TLOG(error) << "createFraming " << nsi()
                    << ": Cannot create framing in state U_LOCAL: No micro connection registered.";
        return nullptr;
      }
      return FramingFactory::createLocalMicroFraming(std::move(connection), nsi(), text);
    }
    case U_REMOTE:
    case U_DIRECT:
      return FramingFactory::createDirectFraming(*this, text, std::move(direct));
    default:
      TLOG(error) << "createFraming " << nsi() << ": Unknown state: " << state_;
      return nullptr;
  }
}

const char* ClientPeerConnectData::stateText(int state) {
  switch (state) {
    case U_NONE:
      return ",U_NONE";
    case U_LOCAL:
      return ",U_LOCAL";
    case U_REMOTE:
      return ",U_REMOTE";
    case U_DIRECT:
      return " U_DIRECT";
    default:
      return ",U_??";
  }
}

void ClientPeerConnectData::print(std::ostream& out) const {
  ConnectionData::print(out);
  out << stateText(state_) << ",uCon:" << (microConnection_ ? '1' : '0') << ",reason:" << reason_
      << ",'" << description_ << "'" << microInfo_;
}

}  // namespace tarvo
