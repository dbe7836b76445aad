#include "app/clientpeer/clientpeer_messages.h"

#include "comm/packet/packet.h"

namespace tarvo {

PacketMessage::~PacketMessage() = default;
CpReqSpResponse::~CpReqSpResponse() = default;
CpConnSpResponse::~CpConnSpResponse() = default;
LocalMicroConnectPacket::~LocalMicroConnectPacket() = default;
CpAbortConnect::~CpAbortConnect() = default;

}  // namespace tarvo
