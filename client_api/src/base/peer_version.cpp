/*
 * Formats a peer for output, using kind minus one as label index only after checking its range.
 */
#include "base/peer_version.h"

namespace tarvo {

std::ostream& operator<<(std::ostream& out, const PeerVersion& peer) {
  static const char* const kLabels[] = {"CP", "SP", "CO", "GW", "UD"};
  if (peer.kind >= 1 && peer.kind <= 5) {
    out << kLabels[peer.kind - 1];
  } else {
    out << peer.kind;
  }
  return out << "-" << peer.version;
}

}  // namespace tarvo
