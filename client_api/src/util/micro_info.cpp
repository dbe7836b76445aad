/*
 * Turns device entries into log text and answers two kinds of host-name question. Printing walks
 * the map in key order, while the device-domain test tries a list of suffixes built once, and the
 * wildcard match works on sizes and offsets without allocating. Apart from that constant list, the
 * functions share no state.
 */
#include "util/micro_info.h"

#include <iterator>

#include "util/util.h"

namespace tarvo {

void MicroInfo::print(std::ostream& out) const {
  static const char* const kLabels[] = {
      ",microVERSION:",          ",microURL:", ",microATTACH_PORT:",
      ",microLOCAL_CONNECTION:", ",microFP:",  ",microLOCAL_CONNECTION_PSK:"};
  for (const auto& [key, value] : entries_) {
    if (key >= MicroInfoKey::VERSION && key <= MicroInfoKey::LOCAL_CONNECTION_PSK) {
      // Keys start at 1 and the table at 0: key 4 takes index 3, ",microLOCAL_CONNECTION:". The
      // range check above keeps key 0 and keys over 6 out of the table.
      out << kLabels[key - 1];
    } else {
      // Without the cast the one-byte key would be written as a character; key 9 gives ",9:".
      out << ',' << static_cast<unsigned>(key) << ':';
    }
    out << value;
  }
}

}  // namespace tarvo

namespace tarvo {

namespace {

// Device domains of the platform, its test set-ups and its customers. All of them live under
// the reserved "tarvo.invalid" so that a real domain never takes the reduced-crypto path.
const char* const kDeviceDomains[] = {
    ".device.tarvo.invalid",     ".devices.tarvo.invalid",    ".micro.tarvo.invalid",
    ".gsp.tarvo.invalid",        ".lan.tarvo.invalid",        ".local.tarvo.invalid",
    ".test.tarvo.invalid",       ".test1.tarvo.invalid",      ".test2.tarvo.invalid",
    ".staging.tarvo.invalid",    ".qa.tarvo.invalid",         ".dev.tarvo.invalid",
    ".lab.tarvo.invalid",        ".demo.tarvo.invalid",       ".ci.tarvo.invalid",
    ".customer01.tarvo.invalid", ".customer02.tarvo.invalid", ".customer03.tarvo.invalid",
    ".customer04.tarvo.invalid", ".customer05.tarvo.invalid", ".customer06.tarvo.invalid",
    ".customer07.tarvo.invalid", ".customer08.tarvo.invalid", ".customer09.tarvo.invalid",
    ".customer10.tarvo.invalid", ".customer11.tarvo.invalid",
};

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Reads n characters from both pointers without looking for an end, so the caller must have
// checked both lengths.
bool equalNoCase(const char* a, const char* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace

const std::vector<std::string>& knownDeviceDomains() {
  static const std::vector<std::string> domains(std::begin(kDeviceDomains),
                                                std::end(kDeviceDomains));
  return domains;
}

bool isKnownDeviceDomain(const std::string& host) {
  for (const std::string& suffix : knownDeviceDomains()) {
    if (endsWith(host, suffix)) return true;
  }
  return false;
}

bool isWildcardPattern(const char* text) { return text != nullptr && text[0] == '*'; }

bool isWildcardPattern(const std::string& text) { return !text.empty() && text[0] == '*'; }

bool matchesWildcardSuffix(const std::string& host, const std::string& pattern) {
  // "*." and at least one character of the rest.
  if (pattern.size() < 3 || pattern[0] != '*' || pattern[1] != '.') return false;
  const std::size_t restSize = pattern.size() - 1;  // ".rest"
  // Guarantees a non-empty label and keeps the subtraction below from wrapping. For "*.xy"
  // restSize is 3, so "abc.xy" leaves a label of 3, while ".xy" stops here.
  if (host.size() <= restSize) return false;
  const std::size_t labelSize = host.size() - restSize;
  // In "a.b.xy" the first dot is at 1, before the label's end at 3, so it fails. A host with no
  // dot passes this line but fails the comparison with ".xy".
  if (host.find('.') < labelSize) return false;  // the '*' stands for one label only
  return equalNoCase(host.data() + labelSize, pattern.data() + 1, restSize);
}

}  // namespace tarvo
