// The client peer's message factory: turns a datagram received on one of its channels into a
// message for the automaton that waits for it, or nothing.
//   CP_REQ_SP (11), CP_CONN_SP (12) -> CpReqSpResponse / CpConnSpResponse to ('c', cp, 0)
//   U_CONNECT (131)                 -> LocalMicroConnectPacket (whole datagram) to ('m', cp, 0)
// Datagrams under 24 bytes, with a header that does not decode, or of any other type give
// nothing, without a log line. Stateless: one factory per channel, no locking.
#pragma once

#include "framework/networkmessagefactory.h"

namespace tarvo {

class ClientPeerFacadeMessageFactory : public NetworkMessageFactory {
 public:
  static constexpr std::size_t kMinDatagramSize = 24;

  std::shared_ptr<Message> create(const std::uint8_t* data, std::size_t length,
                                  const Endpoint& endpoint) override;
};

}  // namespace tarvo
