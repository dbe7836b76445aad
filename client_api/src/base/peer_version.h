// A peer's kind and software version, as the version payload carries them.
#pragma once

#include <ostream>

#include "base/version.h"

namespace tarvo {

struct PeerVersion {
  int kind = 0;  // 1 CP, 2 SP, 3 CO, 4 GW, 5 UD
  Version version;
};

// The kind's label (its decimal number when it has none), "-" and the version: "GW-1.2.3".
std::ostream& operator<<(std::ostream& out, const PeerVersion& peer);

}  // namespace tarvo
