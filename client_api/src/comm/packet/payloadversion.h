// The VERSION payload (0x3A): the sender's peer kind and software version.
#pragma once

#include "base/peer_version.h"
#include "comm/packet/payload.h"

namespace tarvo {

class PayloadVersion : public Payload {
 public:
  // Type 0x3A, optional, length 18 + the version's suffix length.
  explicit PayloadVersion(const PeerVersion& version);
  // Kind (2), major (4), minor (4), then optionally patch (4) and the suffix text (the rest).
  explicit PayloadVersion(IBuffer& window);

  bool encode(OBuffer& out) const override;
  bool version(PeerVersion& version) const override;
  void print(std::ostream& out) const override;

 private:
  PeerVersion version_;
  std::string suffix_;
};

}  // namespace tarvo
