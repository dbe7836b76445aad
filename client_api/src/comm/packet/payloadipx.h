// The IPX payload (0x35): the client's private and global endpoints with its NAT flags (an
// `IpxInfo`) and optional extra bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "comm/packet/payload.h"
#include "util/stun/ipx_info.h"

namespace tarvo {

class PayloadIPX : public Payload {
 public:
  // Type 0x35, flags 0, length 17 + extraCount; the extra bytes are copied.
  PayloadIPX(const IpxInfo& info, const std::uint8_t* extra, std::size_t extraCount);
  // Private address (4), port (2), global address (4), port (2), flags (1), extra (the rest).
  explicit PayloadIPX(IBuffer& window);

  bool encode(OBuffer& out) const override;
  bool ipx(IpxInfo& info, const std::uint8_t** extra, std::size_t* extraCount) const override;
  void print(std::ostream& out) const override;

 private:
  IpxInfo info_;
  std::vector<std::uint8_t> extra_;
};

}  // namespace tarvo
