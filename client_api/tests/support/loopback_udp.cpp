/*
 * Exchanges UDP datagrams through POSIX calls, with addresses passed as Boost.Asio endpoints. The
 * constructor opens and binds the socket and records its port; sendTo and receive use that
 * descriptor until the destructor closes it. If opening or binding fails, fd_ stays negative and
 * both calls report failure at once.
 */
#include "support/loopback_udp.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace tarvo::test {

using Udp = boost::asio::ip::udp;

LoopbackUdpPeer::LoopbackUdpPeer(const std::string& address) {
  const Udp::endpoint bindTo(boost::asio::ip::make_address(address), 0);
  const int family = bindTo.address().is_v6() ? AF_INET6 : AF_INET;
  fd_ = ::socket(family, SOCK_DGRAM, 0);
  if (fd_ < 0) return;
  if (family == AF_INET6) {
    // The wildcard address "::" also accepts IPv4 traffic, as mapped addresses; a specific one
    // such as ::1 stays IPv6 only.
    const int v6only = bindTo.address().is_unspecified() ? 0 : 1;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  // Large datagrams and bursts must not be dropped by a small default buffer.
  const int size = 1 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  if (::bind(fd_, bindTo.data(), static_cast<socklen_t>(bindTo.size())) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // The bind asked for port 0, so the real port is known only from getsockname.
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length);
  std::memcpy(local_.data(), &storage, length);
  local_.resize(length);
  port_ = local_.port();
}

LoopbackUdpPeer::~LoopbackUdpPeer() {
  if (fd_ >= 0) ::close(fd_);
}

bool LoopbackUdpPeer::sendTo(const Udp::endpoint& to, const std::vector<std::uint8_t>& bytes) {
  if (fd_ < 0) return false;
  const ssize_t sent =
      ::sendto(fd_, bytes.data(), bytes.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
  return sent == static_cast<ssize_t>(bytes.size());
}

std::optional<LoopbackUdpPeer::Datagram> LoopbackUdpPeer::receive(std::chrono::milliseconds wait) {
  if (fd_ < 0) return std::nullopt;
  pollfd entry{fd_, POLLIN, 0};
  // A timeout (0) and an error (-1) both end as nullopt. A negative wait blocks without limit.
  if (::poll(&entry, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
  Datagram datagram;
  // Larger than a UDP payload can be (65,507 bytes over IPv4), so nothing is cut off. An empty
  // datagram still counts as received, with no bytes.
  datagram.bytes.resize(70000);
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  const ssize_t got = ::recvfrom(fd_, datagram.bytes.data(), datagram.bytes.size(), 0,
                                 reinterpret_cast<sockaddr*>(&storage), &length);
  if (got < 0) return std::nullopt;
  datagram.bytes.resize(static_cast<std::size_t>(got));
  std::memcpy(datagram.from.data(), &storage, length);
  datagram.from.resize(length);
  return datagram;
}

std::vector<std::uint8_t> patternBytes(std::size_t count, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The i >> 8 term stops the pattern repeating every 256 bytes: with seed 5, index 0 gives 5
    // and index 256 gives 4.
    bytes[i] = static_cast<std::uint8_t>((i * 131 + seed) ^ (i >> 8));
  }
  return bytes;
}

}  // namespace tarvo::test
