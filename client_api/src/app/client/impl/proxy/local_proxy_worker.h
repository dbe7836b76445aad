// One accepted local client of a tunnel. A short setup thread ("LocalProxyWorker" and a
// number) gets the device connection from the session's tunnel cache, opens a stream on it and
// writes the opening line; then bytes are relayed both ways (TCP side on the IO service, stream
// side on the stream's completions) until both sides have ended. The tunnel's worker manager
// starts and stops workers; a worker that has ended asks it to be stopped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "base/tarvothreadbasic.h"

namespace tarvo {

class ErrorHandlingStrategyInterface;
class LocalProxyWorkerManager;
class SessionInterface;
class StreamingInterface;

class LocalProxyWorker : public std::enable_shared_from_this<LocalProxyWorker> {
 public:
  static constexpr std::size_t kBufferSize = 65536;

  static std::shared_ptr<LocalProxyWorker> create(
      const std::shared_ptr<LocalProxyWorkerManager>& manager,
      std::shared_ptr<ErrorHandlingStrategyInterface> strategy,
      std::shared_ptr<SessionInterface> session, std::string deviceName, std::string remoteHost,
      std::int32_t remotePort);
  ~LocalProxyWorker();
  LocalProxyWorker(const LocalProxyWorker&) = delete;
  LocalProxyWorker& operator=(const LocalProxyWorker&) = delete;

  // The line that opens every tunnel stream: "tunnel version=0 type=tcp", " host=" and the
  // host when there is one, " port=" and the port when it is not 0, and a line feed.
  static std::string openingLine(const std::string& remoteHost, std::int32_t remotePort);

  // Starts the setup thread; always true.
  bool start();
  // Asks the manager to stop this worker (nothing when the manager has gone).
  void stop();
  // Shuts the client connection down both ways, waits for the setup thread and force-closes
  // the stream. The manager's stop thread only.
  bool stopFromManager();
  // For the listener's accept.
  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  LocalProxyWorker(const std::shared_ptr<LocalProxyWorkerManager>& manager,
                   std::shared_ptr<ErrorHandlingStrategyInterface> strategy,
                   std::shared_ptr<SessionInterface> session, std::string deviceName,
                   std::string remoteHost, std::int32_t remotePort);

  void run(const std::string& threadName);
  void commandSent(const boost::system::error_code& error);
  void startReadStream();
  void dataReadFromTarvo(const boost::system::error_code& error, std::size_t count);
  void dataWroteToTcp(const boost::system::error_code& error);
  void startReadTcp();
  void dataReadFromTcp(const boost::system::error_code& error, std::size_t count);
  void dataWroteToStream(const boost::system::error_code& error);
  void asyncCloseStream();
  void streamClosed();
  // The worker stops once the stream is closed and the device-to-client direction has ended
  // (the stream read its end or failed, or a TCP write failed): a client that ends its sending
  // first still gets the whole answer that is in the stream when the close completes.
  enum class End { Stream, Relay };
  void ended(End end);
  std::shared_ptr<StreamingInterface> stream();

  boost::asio::ip::tcp::socket socket_;
  std::mutex lock_;  // the setup thread wrapper, stream_ and the two end flags
  TarvoBasicThread setupThread_;
  bool setupStarted_ = false;
  std::shared_ptr<StreamingInterface> stream_;
  bool streamClosed_ = false;  // under lock_
  bool relayEnded_ = false;    // under lock_
  std::shared_ptr<ErrorHandlingStrategyInterface> strategy_;
  const std::string remoteHost_;
  const std::int32_t remotePort_;
  const std::string deviceName_;
  std::weak_ptr<LocalProxyWorkerManager> manager_;
  std::shared_ptr<SessionInterface> session_;
  std::array<std::uint8_t, kBufferSize> fromDevice_;  // stream -> client
  std::array<std::uint8_t, kBufferSize> fromClient_;  // client -> stream
};

}  // namespace tarvo
