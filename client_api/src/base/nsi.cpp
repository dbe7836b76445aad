#include "base/nsi.h"

#include <ostream>

namespace tarvo {

std::ostream& operator<<(std::ostream& out, const Nsi& nsi) {
  // Decimal whatever the stream's current base: log lines compare ids across records.
  const std::ios_base::fmtflags flags = out.flags();
  out << std::dec << '(' << nsi.cp << '.' << nsi.sp << '.' << nsi.extension << ')';
  out.flags(flags);
  return out;
}

}  // namespace tarvo
