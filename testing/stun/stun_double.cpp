/*
 * Runs scripted STUN servers on real UDP sockets. One thread polls the sockets, parses and records
 * each datagram, then passes it to the script, whose replies wait in `pending_` until due.
 * `StunAnswer` builds reply bytes that echo the request's cookie and transaction id. `mutex_`
 * guards the recorded requests and the script, which other threads use; the socket list is
 * complete before the thread starts, and only the thread's own loop touches `pending_`.
 */
#include "stun/stun_double.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tarvo::testing {

namespace {

using Clock = std::chrono::steady_clock;

// High byte first, as STUN fields travel: 0x0102 is appended as 01 02.
void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  put16(out, static_cast<std::uint16_t>(value >> 16));
  put16(out, static_cast<std::uint16_t>(value));
}

std::uint16_t get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t get32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(get16(p)) << 16) | get16(p + 2);
}

// Returns the size of the family's own structure, which `bind` and `sendto` take as the address
// length. Clearing the storage leaves the IPv6 flow info and scope id zero.
socklen_t toSockaddr(const UdpEndpoint& endpoint, sockaddr_storage& storage) {
  std::memset(&storage, 0, sizeof storage);
  if (endpoint.address().is_v4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(endpoint.port());
    // `to_bytes` already yields network order, so only the port needs swapping.
    const auto bytes = endpoint.address().to_v4().to_bytes();
    std::memcpy(&in->sin_addr, bytes.data(), bytes.size());
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(endpoint.port());
  const auto bytes = endpoint.address().to_v6().to_bytes();
  std::memcpy(&in6->sin6_addr, bytes.data(), bytes.size());
  return sizeof(sockaddr_in6);
}

UdpEndpoint fromSockaddr(const sockaddr_storage& storage) {
  if (storage.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    boost::asio::ip::address_v4::bytes_type bytes{};
    std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
    return {boost::asio::ip::address_v4(bytes), ntohs(in->sin_port)};
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
  boost::asio::ip::address_v6::bytes_type bytes{};
  std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
  return {boost::asio::ip::address_v6(bytes), ntohs(in6->sin6_port)};
}

// When the kernel received the datagram, on the steady clock: this thread may read it much
// later on a loaded machine, so its own clock would misplace the arrival.
Clock::time_point arrivalTime(const msghdr& message) {
  // The wall clock first: a pause between the two reads then places the arrival later, never
  // earlier than it was (tests take lower bounds from it).
  const auto systemNow = std::chrono::system_clock::now();
  const Clock::time_point now = Clock::now();
  for (const cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(header))) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec stamp{};
    // Copied out, since control data need not be aligned for a `timespec`.
    std::memcpy(&stamp, CMSG_DATA(header), sizeof stamp);
    const auto received = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
    // A datagram stamped 5 ms before `systemNow` gets `now` minus 5 ms on the steady clock.
    const auto age = systemNow - received;
    // The wall clock can be set back after the stamp; a negative age would put the arrival in the
    // future.
    if (age < std::chrono::system_clock::duration::zero()) return now;
    return now - std::chrono::duration_cast<Clock::duration>(age);
  }
  return now;
}

}  // namespace

StunAnswer::StunAnswer(const StunRequest& request, std::uint16_t type)
    : type_(type), cookie_(request.cookie), transactionId_(request.transactionId) {}

std::vector<std::uint8_t> StunAnswer::address(const UdpEndpoint& endpoint, bool masked) const {
  std::array<std::uint8_t, 16> mask{};
  if (masked) {
    mask[0] = static_cast<std::uint8_t>(cookie_ >> 24);
    mask[1] = static_cast<std::uint8_t>(cookie_ >> 16);
    mask[2] = static_cast<std::uint8_t>(cookie_ >> 8);
    mask[3] = static_cast<std::uint8_t>(cookie_);
    std::copy(transactionId_.begin(), transactionId_.end(), mask.begin() + 4);
  }
  std::vector<std::uint8_t> value;
  value.push_back(0);
  const bool v4 = endpoint.address().is_v4();
  value.push_back(v4 ? 1 : 2);
  put16(value, static_cast<std::uint16_t>(endpoint.port() ^ ((mask[0] << 8) | mask[1])));
  if (v4) {
    const auto bytes = endpoint.address().to_v4().to_bytes();
    for (std::size_t i = 0; i < bytes.size(); ++i) value.push_back(bytes[i] ^ mask[i]);
  } else {
    const auto bytes = endpoint.address().to_v6().to_bytes();
    for (std::size_t i = 0; i < bytes.size(); ++i) value.push_back(bytes[i] ^ mask[i]);
  }
  return value;
}

StunAnswer& StunAnswer::mapped(const UdpEndpoint& endpoint) {
  return attribute(0x0001, address(endpoint, false));
}

StunAnswer& StunAnswer::xorMapped(const UdpEndpoint& endpoint) {
  return attribute(0x0020, address(endpoint, true));
}

StunAnswer& StunAnswer::changed(const UdpEndpoint& endpoint) {
  return attribute(0x0005, address(endpoint, false));
}

StunAnswer& StunAnswer::other(const UdpEndpoint& endpoint) {
  return attribute(0x802C, address(endpoint, false));
}

// Attributes keep the order of the calls, and repeated types are all kept.
StunAnswer& StunAnswer::attribute(std::uint16_t type, const std::vector<std::uint8_t>& value) {
  attributes_.emplace_back(type, value);
  return *this;
}

std::vector<std::uint8_t> StunAnswer::bytes() const {
  std::vector<std::uint8_t> body;
  for (const auto& [type, value] : attributes_) {
    put16(body, type);
    // The length excludes the padding that follows: a 5-byte value is written with length 5, then
    // 3 zero bytes bring its attribute to 12.
    put16(body, static_cast<std::uint16_t>(value.size()));
    body.insert(body.end(), value.begin(), value.end());
    while (body.size() % 4 != 0) body.push_back(0);
  }
  std::vector<std::uint8_t> out;
  put16(out, type_);
  // Counts the padded attributes but not the 20-byte header, which is why the body is built first.
  // Two IPv4 address attributes of 12 bytes each give 24.
  put16(out, static_cast<std::uint16_t>(body.size()));
  put32(out, cookie_);
  out.insert(out.end(), transactionId_.begin(), transactionId_.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<std::uint8_t> standardAnswer(const StunRequest& request,
                                         const std::optional<UdpEndpoint>& other) {
  StunAnswer answer(request);
  answer.xorMapped(request.sender).mapped(request.sender);
  if (other) answer.other(*other);
  return answer.bytes();
}

// Port 0 lets the kernel choose a free port; `endpoint()` then reports the chosen one.
StunDouble::StunDouble()
    : StunDouble({UdpEndpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0)}) {}

StunDouble::StunDouble(const std::vector<UdpEndpoint>& bindings) {
  for (const UdpEndpoint& binding : bindings) {
    const int fd = ::socket(binding.address().is_v4() ? AF_INET : AF_INET6,
                            SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_storage storage;
    const socklen_t length = toSockaddr(binding, storage);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
      // Taken before `close`, which may overwrite `errno`.
      const std::string reason = std::strerror(errno);
      if (fd >= 0) ::close(fd);
      // The destructor does not run when this constructor throws, so sockets opened for earlier
      // bindings are closed here.
      for (int open : sockets_) ::close(open);
      throw std::runtime_error("StunDouble cannot bind " + binding.address().to_string() + ": " +
                               reason);
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    // Reads the address back so that a binding to port 0 is stored with its real port.
    socklen_t boundLength = sizeof storage;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &boundLength);
    sockets_.push_back(fd);
    endpoints_.push_back(fromSockaddr(storage));
  }
  // Started last, because `run` builds its poll list from `sockets_` just once.
  thread_ = std::thread([this] { run(); });
}

// Joins before closing, so the thread cannot use a closed descriptor. Replies not yet due are
// dropped.
StunDouble::~StunDouble() {
  stop_ = true;
  thread_.join();
  for (int fd : sockets_) ::close(fd);
}

void StunDouble::setScript(Script script) {
  std::lock_guard<std::mutex> guard(mutex_);
  script_ = std::move(script);
}

UdpEndpoint StunDouble::endpoint(std::size_t index) const { return endpoints_.at(index); }

std::vector<StunRequest> StunDouble::requests() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return requests_;
}

std::size_t StunDouble::requestCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return requests_.size();
}

// Counts every datagram recorded since the start, including those too short for a header; returns
// at once if enough are there, false on timeout.
bool StunDouble::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> guard(mutex_);
  return arrived_.wait_for(guard, timeout, [&] { return requests_.size() >= count; });
}

// The send result is ignored, so a failed send looks like a lost datagram. An index past the
// bindings throws `std::out_of_range`.
void StunDouble::sendRaw(std::size_t fromSocket, const UdpEndpoint& to,
                         const std::vector<std::uint8_t>& bytes) {
  sockaddr_storage storage;
  const socklen_t length = toSockaddr(to, storage);
  ::sendto(sockets_.at(fromSocket), bytes.data(), bytes.size(), 0,
           reinterpret_cast<sockaddr*>(&storage), length);
}

void StunDouble::run() {
  std::vector<pollfd> polls;
  for (int fd : sockets_) polls.push_back(pollfd{fd, POLLIN, 0});
  while (!stop_) {
    // Also bounds how long an idle loop takes to notice `stop_`.
    int timeout = 10;
    if (!pending_.empty()) {
      const auto first =
          std::min_element(pending_.begin(), pending_.end(),
                           [](const Pending& a, const Pending& b) { return a.due < b.due; });
      // Rounds toward zero, so 0.6 ms left polls without waiting rather than oversleeping; 25 ms
      // left is capped at 10, and an overdue reply gives 0.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(first->due - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<std::int64_t>(left, 0, 10));
    }
    if (::poll(polls.data(), polls.size(), timeout) > 0) {
      for (std::size_t i = 0; i < polls.size(); ++i) {
        if (polls[i].revents & POLLIN) receive(i);
      }
    }
    sendDue();
  }
}

void StunDouble::receive(std::size_t index) {
  // A longer datagram is cut to 2048 bytes.
  std::array<std::uint8_t, 2048> buffer{};
  sockaddr_storage from{};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(timespec))> control{};
  iovec part{buffer.data(), buffer.size()};
  msghdr message{};
  message.msg_name = &from;
  message.msg_namelen = sizeof from;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  const ssize_t size = ::recvmsg(sockets_[index], &message, 0);
  // The sockets do not block, so a read that finds nothing after all ends here and records
  // nothing.
  if (size < 0) return;
  StunRequest request;
  request.arrival = arrivalTime(message);
  request.socketIndex = index;
  request.sender = fromSockaddr(from);
  request.bytes.assign(buffer.begin(), buffer.begin() + size);
  // Shorter datagrams, even empty ones, are still recorded and scripted, but without header
  // fields.
  if (size >= 20) {
    request.hasHeader = true;
    request.type = get16(buffer.data());
    request.cookie = get32(buffer.data() + 4);
    std::copy(buffer.begin() + 8, buffer.begin() + 20, request.transactionId.begin());
    // Bounded by the bytes received; the header's own length field is not consulted.
    for (std::size_t at = 20; at + 4 <= static_cast<std::size_t>(size);) {
      const std::uint16_t type = get16(buffer.data() + at);
      const std::uint16_t valueLength = get16(buffer.data() + at + 2);
      if (type == 0x0003 && valueLength == 4 && at + 8 <= static_cast<std::size_t>(size)) {
        request.changeRequest = get32(buffer.data() + at + 4);
      }
      // Skips the padding too: a value of 5 bytes advances by 4 + 8 = 12. The step is at least 4,
      // so the walk ends.
      at += 4 + ((valueLength + 3u) & ~3u);
    }
  }
  Script script;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Runs before the request is stored, so it does not count itself: the third copy of a
    // transaction gets 2 added to `repeat`.
    for (const StunRequest& earlier : requests_) {
      if (earlier.hasHeader && request.hasHeader &&
          earlier.transactionId == request.transactionId) {
        ++request.repeat;
      }
    }
    requests_.push_back(request);
    // Copied so that the script runs without the lock and may itself call `requests()` or
    // `setScript()`.
    script = script_;
  }
  // Waiters can wake before the script has run or any reply has left.
  arrived_.notify_all();
  if (!script) return;
  for (StunReply& reply : script(request)) {
    // The delay counts from the kernel's arrival time: a 50 ms reply to a datagram read 20 ms late
    // waits 30 ms more.
    pending_.push_back(Pending{request.arrival + reply.delay, reply.fromSocket, request.sender,
                               std::move(reply.bytes)});
  }
  // Sends replies without delay now, before the next socket is read.
  sendDue();
}

// Replies due in the same pass leave in the order they were queued, not by due time.
void StunDouble::sendDue() {
  const Clock::time_point now = Clock::now();
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->due <= now) {
      sendRaw(it->fromSocket, it->to, it->bytes);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace tarvo::testing
