// Fuzzes the local-discovery reply parser: no crash or out-of-bounds read on any input, an
// accepted reply keeps the size limits, and the peer it yields encodes back to a reply (no
// longer than the input: a repeated key or a cut last pair is dropped) that parses to the same
// peer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "util/discovery/discovery_utility.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void putText(std::vector<std::uint8_t>& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using boost::asio::ip::udp;
  const udp::endpoint sender(boost::asio::ip::address_v4::loopback(), 5570);
  tarvo::LocalDiscoveredPeer peer;
  const tarvo::DiscoveryReplyStatus status = tarvo::parseDiscoveryReply(data, size, sender, peer);
  if (status != tarvo::DiscoveryReplyStatus::ok) return 0;
  check(size >= tarvo::kDiscoveryReplyMinSize && size <= tarvo::kDiscoveryDatagramMaxSize);
  check(peer.id.find('\0') == std::string::npos);

  std::vector<std::uint8_t> again;
  put32(again, 0x00800001);
  put32(again, 0);
  put32(again, 0);
  put32(again, peer.endpoint.address().to_v4().to_uint());
  again.push_back(static_cast<std::uint8_t>(peer.endpoint.port() >> 8));
  again.push_back(static_cast<std::uint8_t>(peer.endpoint.port()));
  again.push_back(peer.kind);
  putText(again, peer.id);
  for (const auto& [key, value] : peer.info.entries()) {
    check(value.find('\0') == std::string::npos);
    again.push_back(key);
    putText(again, value);
  }
  check(again.size() <= size);
  tarvo::LocalDiscoveredPeer second;
  check(tarvo::parseDiscoveryReply(again.data(), again.size(), sender, second) ==
        tarvo::DiscoveryReplyStatus::ok);
  check(second.id == peer.id && second.kind == peer.kind && second.endpoint == peer.endpoint &&
        second.info == peer.info);
  return 0;
}
