#include "app/clientpeer/clientpeer_facade_message_factory.h"

#include <vector>

#include "app/clientpeer/clientpeer_messages.h"
#include "comm/packet/packet.h"

namespace tarvo {

std::shared_ptr<Message> ClientPeerFacadeMessageFactory::create(const std::uint8_t* data,
                                                                std::size_t length,
                                                                const Endpoint& endpoint) {
  if (data == nullptr || length < kMinDatagramSize) return nullptr;
  auto packet = std::make_shared<Packet>(data, length, endpoint);
  if (packet->state() != Packet::DECODED) return nullptr;
  const AutomataId connect(ClientPeerAutomataType::CONNECT, packet->nsiCP(), 0);
  switch (packet->type()) {
    case PacketType::U_CONNECT:
      return std::make_shared<LocalMicroConnectPacket>(
          AutomataId(ClientPeerAutomataType::LOCAL_CONNECT, packet->nsiCP(), 0),
          std::vector<std::uint8_t>(data, data + length));
    case PacketType::CP_REQ_SP:
      return std::make_shared<CpReqSpResponse>(connect, std::move(packet));
    case PacketType::CP_CONN_SP:
      return std::make_shared<CpConnSpResponse>(connect, std::move(packet));
    default:
      return nullptr;
  }
}

}  // namespace tarvo
