// The local end of a tunnel: a TCP listener on 127.0.0.1 and the tunnel's port that accepts
// clients one at a time (one accept pending) and hands each to the tunnel's worker manager,
// wrapped in a worker. Accepts complete on the process-wide IO service. `stop` closes the
// listener and stops every worker.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace tarvo {

class ErrorHandlingStrategyInterface;
class LocalProxyWorker;
class LocalProxyWorkerManager;
class SessionInterface;

class LocalProxyServer : public std::enable_shared_from_this<LocalProxyServer> {
 public:
  LocalProxyServer(std::uint16_t localPort, std::string deviceName, std::string remoteHost,
                   std::int32_t remotePort,
                   std::shared_ptr<ErrorHandlingStrategyInterface> strategy,
                   std::shared_ptr<SessionInterface> session);
  ~LocalProxyServer();
  LocalProxyServer(const LocalProxyServer&) = delete;
  LocalProxyServer& operator=(const LocalProxyServer&) = delete;

  // Opens, binds (address reuse on) and listens, then starts accepting. False with `error`.
  bool start(boost::system::error_code& error);
  // The bound port after a successful start (so 0 becomes the port the system chose).
  std::uint16_t getLocalPort();
  // Closes the listener (a failing close is logged) and stops every worker; true.
  bool stop();
  // The tunnel's workers still kept.
  unsigned workerCount();

 private:
  void startAccept();
  void startAcceptLocked();  // lock_ held
  void handleAccept(const std::shared_ptr<LocalProxyWorker>& worker,
                    const boost::system::error_code& error);
  void logState(const char* reason);

  boost::asio::ip::tcp::acceptor acceptor_;
  bool stopFlag_ = false;
  std::uint16_t localPort_;
  std::mutex lock_;  // the acceptor and the port
  std::shared_ptr<ErrorHandlingStrategyInterface> strategy_;
  std::shared_ptr<SessionInterface> session_;
  std::shared_ptr<LocalProxyWorkerManager> manager_;
  const std::string remoteHost_;
  const std::int32_t remotePort_;
  const std::string deviceName_;
};

}  // namespace tarvo
