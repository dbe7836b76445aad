// The opaque 20-byte id of a relayed (gateway) connection, carried in packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include "util/encodeable.h"

namespace tarvo {

class GatewayConnectionId : public Decodeable, public Encodeable {
 public:
  static constexpr std::size_t kSize = 20;

  // An empty id.
  GatewayConnectionId() = default;
  GatewayConnectionId(const GatewayConnectionId& other) = default;
  GatewayConnectionId& operator=(const GatewayConnectionId& other) = default;
  // An id holding these bytes (ids on the wire are kSize bytes).
  explicit GatewayConnectionId(std::vector<std::uint8_t> bytes) : id_(std::move(bytes)) {}

  // Takes exactly kSize bytes as the id; false, consuming nothing and keeping the id, when
  // fewer remain.
  bool decode(IBuffer& in) override;
  // Writes the id's bytes (none for an empty id); false, writing nothing, when they do not fit.
  bool encode(OBuffer& out) const override;

  const std::vector<std::uint8_t>& bytes() const { return id_; }
  bool empty() const { return id_.empty(); }

 private:
  std::vector<std::uint8_t> id_;
};

// Ids compare by length, then byte for byte.
bool operator==(const GatewayConnectionId& a, const GatewayConnectionId& b);
bool operator!=(const GatewayConnectionId& a, const GatewayConnectionId& b);
bool operator<(const GatewayConnectionId& a, const GatewayConnectionId& b);

// "GatewayConnectionId " and a hex dump of the bytes.
std::ostream& operator<<(std::ostream& out, const GatewayConnectionId& id);

}  // namespace tarvo
