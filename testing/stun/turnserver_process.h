// Test helper: a real STUN server (coturn's turnserver) on loopback.
//
// It listens on 127.0.0.1 (primary) and 127.0.0.2 with a free port and a free alternate port,
// so it answers XOR-MAPPED-ADDRESS, MAPPED-ADDRESS, RESPONSE-ORIGIN and OTHER-ADDRESS and
// honours CHANGE-REQUEST. It runs in the foreground as a child process (started without a
// shell), its files live in a temporary directory, and it is stopped by its process id. It
// also dies with the thread that started it (parent-death signal), so a test that crashes
// leaves no server running.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include <boost/asio/ip/udp.hpp>

namespace tarvo::testing {

class TurnserverProcess {
 public:
  TurnserverProcess() = default;
  // Stops the server if it still runs.
  ~TurnserverProcess();
  TurnserverProcess(const TurnserverProcess&) = delete;
  TurnserverProcess& operator=(const TurnserverProcess&) = delete;

  // Starts the server and waits (at most about 10 s) until all four listeners answer a binding
  // request. Picks new ports and tries again when the server ends early (a port was taken).
  // False, with the reason in `error`, when it cannot be started.
  bool start(std::string* error = nullptr);
  // SIGTERM, then SIGKILL after 3 s; reaps the child and removes the temporary directory.
  void stop();

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The temporary directory of the running server ("" when none).
  const std::string& directory() const { return directory_; }
  std::uint16_t port() const { return port_; }
  std::uint16_t altPort() const { return altPort_; }
  // 127.0.0.1:port, the address to ask first.
  boost::asio::ip::udp::endpoint primary() const;
  // 127.0.0.2:altPort, the server's OTHER-ADDRESS.
  boost::asio::ip::udp::endpoint alternate() const;
  // The server's own output (its log), for failure messages.
  std::string log() const;

  // Path of the turnserver program ($TARVO_TURNSERVER, else found on PATH, /usr/bin or
  // /usr/sbin); empty when there is none.
  static std::string executable();

 private:
  bool startOnce(const std::string& program, std::string& error);
  bool waitUntilAnswering(std::string& error);
  void removeDirectory();

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t altPort_ = 0;
  std::string directory_;
};

}  // namespace tarvo::testing
