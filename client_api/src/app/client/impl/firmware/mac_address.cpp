/*
 * Converts hardware address text to six bytes and back, and finds the bytes for an IPv4 address in
 * the kernel's neighbour table. Text from outside and table rows go through the same hex pair
 * reader, which tests no lengths, so both callers check the text length first. Results are handed
 * over only once the whole input has passed.
 */
#include "app/client/impl/firmware/mac_address.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tarvo {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // The cast matters because tolower is undefined for negative char values.
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Byte i starts at i * stride: with stride 3 the last pair is at 15 and 16, with stride 2 at 10
// and 11. Separators are skipped unseen.
bool parseHexPairs(const std::string& text, std::size_t stride, MacAddress& out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = hexDigit(text[i * stride]);
    const int low = hexDigit(text[i * stride + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return true;
}

}  // namespace

bool parseMacAddress(const std::string& text, MacAddress& out) {
  MacAddress parsed{};
  if (text.size() == 12) {
    if (!parseHexPairs(text, 2, parsed)) return false;
  } else if (text.size() == 17) {
    const char separator = text[2];
    if (separator != ':' && separator != '-') return false;
    // Visits 2, 5, 8, 11 and 14, so mixed separators fail.
    for (std::size_t i = 2; i < text.size(); i += 3) {
      if (text[i] != separator) return false;
    }
    if (!parseHexPairs(text, 3, parsed)) return false;
  } else {
    return false;
  }
  if ((parsed[0] & 0x01) != 0) return false;  // group address
  bool allZero = true;
  for (std::uint8_t byte : parsed) allZero = allZero && byte == 0;
  if (allZero) return false;
  // On failure the caller's value stays untouched.
  out = parsed;
  return true;
}

std::string macAddressText(const MacAddress& address) {
  char text[18];
  std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", address[0], address[1],
                address[2], address[3], address[4], address[5]);
  return text;
}

std::optional<MacAddress> kernelNeighbour(const boost::asio::ip::address_v4& address) {
  // The thread's own view: a thread that entered another network namespace reads that one.
  std::ifstream table("/proc/thread-self/net/arp");
  if (!table) return std::nullopt;
  const std::string wanted = address.to_string();
  constexpr unsigned kComplete = 0x2;
  std::optional<MacAddress> found;
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string ip, type, flags, hardware;
    if (!(fields >> ip >> type >> flags >> hardware) || ip != wanted) continue;
    if ((std::strtoul(flags.c_str(), nullptr, 16) & kComplete) == 0) continue;
    MacAddress entry{};
    if (hardware.size() != 17 || !parseHexPairs(hardware, 3, entry)) continue;
    // Equal duplicates are accepted.
    if (found && *found != entry) return std::nullopt;  // several links disagree
    found = entry;
  }
  return found;
}

}  // namespace tarvo
