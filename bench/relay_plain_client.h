// The like-for-like reference of the relay benchmarks: a client on plain blocking sockets that
// talks to the same gateway doubles as the relay under test (the same handshake, the same
// packets, one write per packet back to back, then the echoes read as they come), so the
// figure compares the library's relay path with the least a client of that gateway must do.
// Over a web socket it speaks the protocol's client side itself: the upgrade request, masked
// binary frames out, unmasked frames in (control frames skipped).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace benchsupport {

class PlainRelayClient {
 public:
  enum class Kind { tcp, websocket };

  PlainRelayClient() = default;
  PlainRelayClient(const PlainRelayClient&) = delete;
  PlainRelayClient& operator=(const PlainRelayClient&) = delete;
  ~PlainRelayClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Connects to 127.0.0.1:`port` (over a web socket: upgrades on `path`), sends `handshake`
  // as one packet and reads the gateway's reply. False on any failure.
  bool open(Kind kind, std::uint16_t port, const std::string& path,
            const std::vector<std::uint8_t>& handshake) {
    kind_ = kind;
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    if (kind_ == Kind::websocket && !upgrade(port, path)) return false;
    if (!sendPacket(handshake.data(), handshake.size())) return false;
    std::vector<std::uint8_t> reply;
    return receivePacket(reply) && !reply.empty();
  }

  bool sendPacket(const std::uint8_t* data, std::size_t size) {
    if (kind_ == Kind::tcp) return sendAll(data, size);
    // FIN + binary; masked with a zero key, which leaves the payload as it is.
    out_.clear();
    out_.push_back(0x82);
    if (size < 126) {
      out_.push_back(static_cast<std::uint8_t>(0x80 | size));
    } else if (size <= 0xFFFF) {
      out_.push_back(0x80 | 126);
      out_.push_back(static_cast<std::uint8_t>(size >> 8));
      out_.push_back(static_cast<std::uint8_t>(size));
    } else {
      out_.push_back(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) {
        out_.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(size) >> shift));
      }
    }
    out_.insert(out_.end(), 4, 0);
    out_.insert(out_.end(), data, data + size);
    return sendAll(out_.data(), out_.size());
  }

  // One packet (TCP: by its length field; web socket: one data message).
  bool receivePacket(std::vector<std::uint8_t>& packet) {
    if (kind_ == Kind::tcp) {
      packet.resize(16);
      if (!readExactly(packet.data(), 16)) return false;
      const std::size_t length = (static_cast<std::size_t>(packet[14]) << 8) | packet[15];
      if (length < 16) return false;
      packet.resize(length);
      return readExactly(packet.data() + 16, length - 16);
    }
    for (;;) {
      std::uint8_t head[2];
      if (!readExactly(head, 2)) return false;
      std::uint64_t length = head[1] & 0x7F;
      if (length >= 126) {
        std::uint8_t extended[8];
        const std::size_t bytes = length == 126 ? 2 : 8;
        if (!readExactly(extended, bytes)) return false;
        length = 0;
        for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | extended[i];
      }
      if ((head[1] & 0x80) != 0 || length > (1U << 20)) return false;  // servers never mask
      packet.resize(static_cast<std::size_t>(length));
      if (!readExactly(packet.data(), packet.size())) return false;
      const int opcode = head[0] & 0x0F;
      if (opcode == 0x1 || opcode == 0x2) return true;
      if (opcode == 0x8) return false;  // closed
    }
  }

  // Every packet written back to back, then as many packets read back.
  bool burst(const std::vector<const std::uint8_t*>& data, std::size_t size) {
    for (const std::uint8_t* packet : data) {
      if (!sendPacket(packet, size)) return false;
    }
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (!receivePacket(in_)) return false;
    }
    return true;
  }

 private:
  bool upgrade(std::uint16_t port, const std::string& path) {
    const std::string request = "GET " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\n\r\n";
    if (!sendAll(reinterpret_cast<const std::uint8_t*>(request.data()), request.size())) {
      return false;
    }
    std::string answer;
    while (answer.size() < 4096 && answer.find("\r\n\r\n") == std::string::npos) {
      std::uint8_t byte = 0;
      if (!readExactly(&byte, 1)) return false;
      answer.push_back(static_cast<char>(byte));
    }
    return answer.compare(0, 12, "HTTP/1.1 101") == 0;
  }

  bool sendAll(const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::send(fd_, data + done, size - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads through a buffer of its own, so small frames cost no system call each.
  bool readExactly(std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      if (start_ == end_) {
        const ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
        if (n <= 0) return false;
        start_ = 0;
        end_ = static_cast<std::size_t>(n);
      }
      const std::size_t take = std::min(size, end_ - start_);
      std::memcpy(data, buffer_.data() + start_, take);
      start_ += take;
      data += take;
      size -= take;
    }
    return true;
  }

  Kind kind_ = Kind::tcp;
  int fd_ = -1;
  std::vector<std::uint8_t> out_;
  std::vector<std::uint8_t> in_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(65536);
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

}  // namespace benchsupport
