// The plain TCP reference of the relay benchmarks: accepts one client on `listener` and echoes
// everything it sends until it closes. Runs on the caller's thread.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace benchsupport {

inline void echoOneTcpClient(int listener) {
  const int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) return;
  const int noDelay = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    ssize_t done = 0;
    while (done < n) {
      const ssize_t w =
          ::send(fd, buffer.data() + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
      if (w <= 0) break;
      done += w;
    }
  }
  ::close(fd);
}

}  // namespace benchsupport
