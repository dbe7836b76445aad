// Helpers of the tunnel tests: a session double whose connects go where the test says, a TCP
// service on loopback (the service behind the device) and a blocking TCP client.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/client/impl/proxy/connection_pool.h"
#include "app/common/connection/connection_factory.h"
#include "app/common/connection/session_interface.h"

namespace tarvo::test {

// A logged-in session (or not, as the test says) with its own tunnel connection cache and
// connection factory.
class TunnelSession : public SessionInterface {
 public:
  explicit TunnelSession(std::shared_ptr<ConnectionFactory> factory)
      : factory_(std::move(factory)) {}

  std::atomic<bool> active{true};

  bool isActive() override { return active.load(); }
  std::shared_ptr<ClientPeer> getClientPeer() override { return nullptr; }
  bool abortPendingConnection(std::uint32_t) override { return false; }
  bool login(const std::string&, const std::string&, std::int32_t&, bool, std::shared_ptr<void>,
             int) override {
    return false;
  }
  bool logout() override { return false; }
  std::string getEmail() override { return std::string(); }
  bool close() override { return true; }
  std::shared_ptr<UTarvoConnectionManager> getUTarvoConnectionManager() override { return nullptr; }
  std::shared_ptr<UTarvoTunnelManager> getUTarvoTunnelManager() override { return tunnels_; }
  std::shared_ptr<HtmlDDManager> getHtmlDDManager() override { return nullptr; }
  void releaseConnectionManager() override {}
  std::string getSessionToken() override { return std::string(); }
  bool checkSessionKey(const std::string&) override { return false; }
  bool setSharedKey(const std::string&, const std::uint8_t*, const std::uint8_t*) override {
    return false;
  }
  std::shared_ptr<ConnectionFactory> createConnectionFactory() override { return factory_; }

 private:
  std::shared_ptr<ConnectionFactory> factory_;
  std::shared_ptr<UTarvoTunnelManager> tunnels_ = std::make_shared<UTarvoTunnelManager>();
};

// A TCP service on 127.0.0.1 with its own IO thread.
//   Echo: sends back what it reads, closes after the client's end.
//   Http: reads a request up to its blank line, answers with `httpResponse()` and closes.
//   Sink: keeps what it reads, closes after the client's end.
//   Goodbye: sends "goodbye\n", ends its sending side, keeps what it reads.
class LoopbackService {
 public:
  enum class Kind { Echo, Http, Sink, Goodbye };
  explicit LoopbackService(Kind kind);
  ~LoopbackService();
  std::uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }
  // Everything read from each connection that has ended, in order of ending.
  std::vector<std::string> received();
  static std::string httpResponse();

 private:
  struct Connection;
  void accept();

  Kind kind_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<std::string> received_;
  std::thread thread_;
};

// A blocking client of 127.0.0.1:port; every receive waits at most 30 s.
class TcpClient {
 public:
  explicit TcpClient(std::uint16_t port);
  ~TcpClient();
  bool connected() const { return fd_ >= 0; }
  bool send(const std::string& data);
  void shutdownSend();
  // Reads until the end of the data (or an error or the time-out); `ended` tells which.
  std::string readToEnd(bool* ended = nullptr);
  // Reads exactly `size` bytes (fewer on an end, an error or the time-out).
  std::string read(std::size_t size);

 private:
  int fd_ = -1;
};

}  // namespace tarvo::test
