// Test double of a relay gateway's web socket: a plain "ws" server on loopback, run on a
// thread of its own, that tests start and stop. Reused by every test that needs a web-socket
// peer.
//
// - `start` listens on 127.0.0.1 (or another loopback address) on a free port; `url` gives the
//   address to connect to. `stop` (also run by the destructor) ends every connection abruptly
//   and joins the server thread.
// - Connections are numbered 0, 1, 2, ... in the order in which they opened.
// - Every message received is recorded (connection, opcode, payload); with echo on (the
//   default) it is also sent back with the same opcode.
// - `send`, `close`, `drop`, `setReading` and `ping` act on one open connection; they run on
//   the server thread and return once done there (false when the connection is unknown or
//   already closed).
// - Admission of new connections: accept (default), refuse (the opening handshake is answered
//   with HTTP 403) or drop (the TCP connection is closed as soon as it is accepted).
// - Every closed connection is recorded with the close code and reason the client sent
//   (1006 "abnormal" when it sent none) and the code the server itself sent, if any.
// - Waits take a time-out and return false when it passes.
//
// All members may be called from any thread. The web-socket library stays in the .cpp file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarvo::test {

class WsTestServer {
 public:
  enum class Admission { accept, refuse, drop };

  struct Message {
    int connection = -1;
    bool binary = true;
    std::string payload;
  };

  struct Closed {
    int connection = -1;
    std::uint16_t remoteCode = 0;  // sent by the client; 1006 when none arrived
    std::string remoteReason;
    std::uint16_t localCode = 0;  // sent by the server; 1006 when none was sent
  };

  static constexpr std::chrono::milliseconds kDefaultWait{10000};

  WsTestServer();
  ~WsTestServer();
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  // Listens on `address` port 0 and starts the server thread. False when listening failed.
  bool start(const std::string& address = "127.0.0.1");
  void stop();

  std::uint16_t port() const;
  // "ws://<address>:<port><path>".
  std::string url(const std::string& path = "/gateway") const;

  void setEcho(bool echo);
  void setAdmission(Admission admission);

  // Connections opened so far (closed ones included) and those still open.
  int openedCount() const;
  int openCount() const;
  // TCP connections turned away by refuse or drop.
  int turnedAwayCount() const;
  bool waitForOpened(int count, std::chrono::milliseconds wait = kDefaultWait) const;
  bool waitForTurnedAway(int count, std::chrono::milliseconds wait = kDefaultWait) const;

  std::vector<Message> received() const;
  // The messages from index `first` on (empty when there are no more).
  std::vector<Message> received(std::size_t first) const;
  bool waitForReceived(std::size_t count, std::chrono::milliseconds wait = kDefaultWait) const;

  std::vector<Closed> closed() const;
  bool waitForClosed(std::size_t count, std::chrono::milliseconds wait = kDefaultWait) const;

  // Sends one message on an open connection.
  bool send(int connection, const std::string& payload, bool binary = true);
  // Starts the closing handshake with `code` and `reason`.
  bool close(int connection, std::uint16_t code, const std::string& reason = std::string());
  // Closes the TCP connection without a closing handshake.
  bool drop(int connection);
  // Stops reading the connection (its receive buffer made small first, so the client's data
  // piles up on the client's side soon), or reads it again.
  bool setReading(int connection, bool reading);
  // Sends `count` pings with `payload` (at most 125 bytes) in one go.
  bool ping(int connection, int count, const std::string& payload = std::string());

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A TCP listener on loopback that never accepts: connects complete in the kernel, but nothing
// is ever read or answered, so a web-socket opening handshake to it never ends. Closed when
// destroyed.
class SilentTcpListener {
 public:
  SilentTcpListener();
  ~SilentTcpListener();
  SilentTcpListener(const SilentTcpListener&) = delete;
  SilentTcpListener& operator=(const SilentTcpListener&) = delete;

  // False when the socket could not be opened.
  bool ok() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/gateway") const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A loopback port held bound but not listening: connects to it are refused, and no other
// socket can listen on it while this object lives.
class RefusingTcpPort {
 public:
  RefusingTcpPort();
  ~RefusingTcpPort();
  RefusingTcpPort(const RefusingTcpPort&) = delete;
  RefusingTcpPort& operator=(const RefusingTcpPort&) = delete;

  bool ok() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/gateway") const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tarvo::test
