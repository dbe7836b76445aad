// A plain TCP sink and the transfer into it: the reference of the stream and tunnel benchmarks.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace benchsupport {

// A TCP sink on `address` that counts what it reads (its thread in the caller's namespace).
struct TcpSink {
  int listener = -1;
  std::uint16_t port = 0;
  std::atomic<std::size_t> received{0};
  std::atomic<bool> stop{false};
  std::thread acceptor;
  std::vector<std::thread> readers;  // added by the acceptor only

  bool start(const boost::asio::ip::address& address) {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(address.to_v4().to_uint());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener, 8) != 0) {
      return false;
    }
    socklen_t length = sizeof at;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length);
    port = ntohs(at.sin_port);
    timeval wait{0, 200000};
    ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    acceptor = std::thread([this] {
      while (!stop.load()) {
        const int connection = ::accept(listener, nullptr, nullptr);
        if (connection < 0) continue;
        // Each connection drained on its own thread: the tunnel's relay may hold one open.
        readers.emplace_back([this, connection] {
          char buffer[65536];
          timeval w{0, 200000};
          ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &w, sizeof w);
          while (!stop.load()) {
            const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n == 0) break;
            if (n > 0) received += static_cast<std::size_t>(n);
          }
          ::close(connection);
        });
      }
    });
    return true;
  }
  ~TcpSink() {
    stop = true;
    // The acceptor adds no reader once it has ended.
    if (acceptor.joinable()) acceptor.join();
    for (std::thread& reader : readers) reader.join();
    if (listener >= 0) ::close(listener);
  }
};

inline int connectTo(const boost::asio::ip::address& address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(address.to_v4().to_uint());
  timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether a transfer's time starts before the connect (a lost SYN costs a second) or once the
// connection is up.
enum class ConnectTimed { yes, no };

// Seconds a TCP connection to address:port needs to move `bytes` into the sink (from connect,
// or from the connection being up, to the last byte counted there); negative on failure.
inline double tcpTransfer(TcpSink& sink, const boost::asio::ip::address& address,
                          std::uint16_t port, const std::vector<std::uint8_t>& bytes,
                          ConnectTimed connect = ConnectTimed::yes) {
  using Clock = std::chrono::steady_clock;
  const std::size_t before = sink.received.load();
  Clock::time_point start = Clock::now();
  const int fd = connectTo(address, port);
  if (fd < 0) return -1;
  if (connect == ConnectTimed::no) start = Clock::now();
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  const Clock::time_point limit = Clock::now() + std::chrono::seconds(60);
  while (sink.received.load() - before < bytes.size() && Clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  return sink.received.load() - before < bytes.size() ? -1 : took;
}

}  // namespace benchsupport
