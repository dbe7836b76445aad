/*
 * Moves a relayed connection's id between packet buffers and memory, and compares and prints it;
 * decode and encode check the room first, so a failed call leaves the id and the buffer as they
 * were.
 */
#include "util/gateway_connection_id.h"

#include "util/buffer.h"

namespace tarvo {

bool GatewayConnectionId::decode(IBuffer& in) {
  if (in.remaining() < kSize) return false;
  std::vector<std::uint8_t> bytes;
  in.readVector(bytes, kSize);
  id_.swap(bytes);
  return true;
}

bool GatewayConnectionId::encode(OBuffer& out) const {
  if (out.remaining() < id_.size()) return false;
  return out.writeVector(id_);
}

bool operator==(const GatewayConnectionId& a, const GatewayConnectionId& b) {
  return a.bytes() == b.bytes();
}

bool operator!=(const GatewayConnectionId& a, const GatewayConnectionId& b) { return !(a == b); }

bool operator<(const GatewayConnectionId& a, const GatewayConnectionId& b) {
  // Length decides first: one byte FF sorts before twenty bytes 00, the reverse of plain vector
  // order.
  if (a.bytes().size() != b.bytes().size()) return a.bytes().size() < b.bytes().size();
  return a.bytes() < b.bytes();
}

std::ostream& operator<<(std::ostream& out, const GatewayConnectionId& id) {
  return out << "GatewayConnectionId " << HexDump(id.bytes());
}

}  // namespace tarvo
