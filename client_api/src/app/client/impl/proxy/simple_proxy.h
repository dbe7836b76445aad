// One TCP tunnel: a local port that stands for a TCP service the device can reach. The tunnel
// first needs a connection to the device (from the session's tunnel cache), then runs its local
// listener. With a cached open connection both happen inside `start`; otherwise a "SimpleProxy"
// thread connects and starts the listener, and the tunnel status tells the caller how far it
// got:
//   -1 failed, 0 connecting (or the device connection's framing not yet established),
//   1 open without an open device connection, 2..6 open, by the kind of that connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace tarvo {

class SessionInterface;
class SimpleProxyImpl;

enum TunnelState : std::int32_t {
  tunnelStateOpen = 0,
  tunnelStateConnecting = 1,
  tunnelStateFailed = 2,
};

class SimpleProxy {
 public:
  SimpleProxy(std::shared_ptr<SessionInterface> session, std::uint16_t localPort,
              std::string deviceName, std::string remoteHost, std::int32_t remotePort);
  ~SimpleProxy();
  SimpleProxy(const SimpleProxy&) = delete;
  SimpleProxy& operator=(const SimpleProxy&) = delete;

  // False only when the session is not logged in (last error NOT_LOGGED_IN).
  bool start();
  // Stops the listener and its workers, if any; true.
  bool stop();
  std::int32_t getConnectionType();
  // The internal error code of the last failure; 1 before any.
  std::int32_t getLastError();
  std::uint16_t getLocalPort();
  // Workers of the tunnel's listener still kept (0 without a listener).
  unsigned workerCount();

  // Connect threads of every tunnel still running.
  static int connectThreads();
  // Waits until no connect thread runs, at most `limit`; true when none runs.
  static bool waitForConnectThreads(std::chrono::milliseconds limit);

 private:
  std::shared_ptr<SimpleProxyImpl> impl_;
};

}  // namespace tarvo
