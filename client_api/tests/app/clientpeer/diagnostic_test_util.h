// Helpers of the diagnostic interface tests: a one-request HTTP client over loopback and the
// listening TCP sockets of this process.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>

namespace tarvo::test {

// The status stays -1 when the socket, the connect or the send fails, or when the reply does not
// begin with HTTP/1.1. The body stays empty if the blank line that ends the headers is not found.
struct HttpAnswer {
  int status = -1;
  std::string body;
};

// Sends `method target` to 127.0.0.1:`port` and reads the answer until the server closes.
inline HttpAnswer httpRequest(std::uint16_t port, const std::string& method,
                              const std::string& target, const std::string& body = "") {
  HttpAnswer answer;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return answer;
  // The 30 seconds limit each single recv, not the whole exchange, so a server that keeps sending
  // can take longer.
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return answer;
  }
  std::ostringstream request;
  request << method << " " << target
          << " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " << body.size() << "\r\n\r\n"
          << body;
  const std::string text = request.str();
  // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that would
  // end the process. A partial send counts as a failure.
  if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
    ::close(fd);
    return answer;
  }
  std::string received;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // Ends on an orderly close, an error and an expired receive limit alike; what has arrived so
    // far is still parsed.
    if (n <= 0) break;
    received.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (received.rfind("HTTP/1.1 ", 0) != 0) return answer;
  // The prefix is 9 characters long, so the code follows directly: "HTTP/1.1 404 Not Found" gives
  // 404.
  answer.status = std::stoi(received.substr(9, 3));
  const auto end = received.find("\r\n\r\n");
  if (end != std::string::npos) answer.body = received.substr(end + 4);
  return answer;
}

// (address as the kernel's hex text, port) of every listening TCP socket this process holds.
inline std::set<std::pair<std::string, unsigned>> ownListeningTcp() {
  std::set<std::string> inodes;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      char target[256];
      const std::string path = std::string("/proc/self/fd/") + entry->d_name;
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      // readlink does not terminate the text, so the length it returned is used.
      const std::string link(target, static_cast<std::size_t>(n));
      // Cuts out the number: "socket:[12345]" has 14 characters, and 5 of them from position 8
      // give "12345".
      if (link.rfind("socket:[", 0) == 0) inodes.insert(link.substr(8, link.size() - 9));
    }
    ::closedir(dir);
  }
  std::set<std::pair<std::string, unsigned>> result;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line of the table holds the column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      // 0A is the kernel's code for a listening socket. The table also lists sockets of other
      // processes, so the inode must be among those found above.
      if (state != "0A" || inodes.count(inode) == 0) continue;
      const auto colon = local.find(':');
      // The port is hexadecimal: "0100007F:1F90" gives the address text "0100007F" and port 8080.
      result.emplace(local.substr(0, colon), std::stoul(local.substr(colon + 1), nullptr, 16));
    }
  }
  return result;
}

}  // namespace tarvo::test
