/*
 * Runs both ends of TCP connections on loopback: a service with its own IO thread and a blocking
 * client on plain sockets. The accept handler makes a `Connection` for each new socket and then
 * queues the next accept. The `Connection` reads, answers as the service's kind says and, when it
 * ends, adds what it read to a list that `received()` copies under the mutex. A connection's bytes
 * therefore show up in `received()` only after it has finished.
 */
#include "tunnel_support.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/write.hpp>

namespace tarvo::test {

// Kept alive by the `self` pointer in its pending handlers. The service holds no list of
// connections, so the object goes when its last handler does.
struct LoopbackService::Connection : std::enable_shared_from_this<Connection> {
  Connection(LoopbackService& service, boost::asio::ip::tcp::socket socket)
      : service(service), socket(std::move(socket)) {}
  LoopbackService& service;
  boost::asio::ip::tcp::socket socket;
  std::vector<char> buffer = std::vector<char>(65536);
  std::string data;
  bool answered = false;

  void start() {
    if (service.kind_ == Kind::Goodbye) {
      auto self = shared_from_this();
      // The handler captures the text because async_write does not copy the bytes, and they must
      // live until the write completes.
      auto text = std::make_shared<std::string>("goodbye\n");
      boost::asio::async_write(socket, boost::asio::buffer(*text),
                               [self, text](const boost::system::error_code&, std::size_t) {
                                 boost::system::error_code ignored;
                                 self->socket.shutdown(boost::asio::socket_base::shutdown_send,
                                                       ignored);
                               });
    }
    read();
  }
  void finish() {
    {
      const std::lock_guard<std::mutex> guard(service.mutex_);
      service.received_.push_back(data);
    }
    boost::system::error_code ignored;
    socket.close(ignored);
  }
  void read() {
    auto self = shared_from_this();
    socket.async_read_some(
        boost::asio::buffer(buffer), [self](const boost::system::error_code& e, std::size_t n) {
          // The client's end of data arrives as an error too, so this is also the normal way to
          // `finish()`.
          if (e) {
            self->finish();
            return;
          }
          self->data.append(self->buffer.data(), n);
          switch (self->service.kind_) {
            case Kind::Echo: {
              auto copy = std::make_shared<std::string>(self->buffer.data(), n);
              boost::asio::async_write(
                  self->socket, boost::asio::buffer(*copy),
                  [self, copy](const boost::system::error_code& error, std::size_t) {
                    if (error) {
                      self->finish();
                    } else {
                      // The next read waits for the write, so echoes keep their order and writes
                      // on the socket do not overlap.
                      self->read();
                    }
                  });
              return;
            }
            case Kind::Http:
              // Searched in all the data so far, since the blank line can be split between two
              // reads.
              if (!self->answered && self->data.find("\r\n\r\n") != std::string::npos) {
                self->answered = true;
                auto response = std::make_shared<std::string>(httpResponse());
                boost::asio::async_write(self->socket, boost::asio::buffer(*response),
                                         [self, response](const boost::system::error_code&,
                                                          std::size_t) { self->finish(); });
                return;
              }
              self->read();
              return;
            default:
              self->read();
          }
        });
  }
};

LoopbackService::LoopbackService(Kind kind) : kind_(kind), acceptor_(io_) {
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  // Queued before the thread starts, because `run()` returns at once when it has no work.
  accept();
  thread_ = std::thread([this] { io_.run(); });
}

LoopbackService::~LoopbackService() {
  // Makes `run()` return even with connections still open; without it the join could wait forever.
  io_.stop();
  thread_.join();
}

void LoopbackService::accept() {
  acceptor_.async_accept(
      [this](const boost::system::error_code& error, boost::asio::ip::tcp::socket socket) {
        if (error) return;
        ++connections_;
        std::make_shared<Connection>(*this, std::move(socket))->start();
        accept();
      });
}

std::vector<std::string> LoopbackService::received() {
  const std::lock_guard<std::mutex> guard(mutex_);
  return received_;
}

std::string LoopbackService::httpResponse() {
  std::string body;
  for (int i = 0; i < 3000; ++i) body += "line " + std::to_string(i) + " of the page\n";
  return "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TcpClient::TcpClient(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  timeval timeout{30, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

TcpClient::~TcpClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool TcpClient::send(const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that would end the
    // test process. A short send only moves `done` on.
    const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void TcpClient::shutdownSend() { ::shutdown(fd_, SHUT_WR); }

std::string TcpClient::readToEnd(bool* ended) {
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      // Only a return of 0 is the peer's orderly end; an error or the time-out gives -1 and sets
      // `ended` to false.
      if (ended != nullptr) *ended = n == 0;
      return data;
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string TcpClient::read(std::size_t size) {
  std::string data;
  char buffer[65536];
  while (data.size() < size) {
    // Asks for no more than is missing, so later bytes stay in the socket for the next call.
    const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, size - data.size()), 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace tarvo::test
