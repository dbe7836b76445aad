#include "util/micro_info.h"

namespace tarvo {

void MicroInfo::print(std::ostream& out) const {
  static const char* const kLabels[] = {
      ",microVERSION:",          ",microURL:", ",microATTACH_PORT:",
      ",microLOCAL_CONNECTION:", ",microFP:",  ",microLOCAL_CONNECTION_PSK:"};
  for (const auto& [key, value] : entries_) {
    if (key >= MicroInfoKey::VERSION && key <= MicroInfoKey::LOCAL_CONNECTION_PSK) {
      out << kLabels[key - 1];
    } else {
      out << ',' << static_cast<unsigned>(key) << ':';
    }
    out << value;
  }
}

}  // namespace tarvo
