// Test helper: a real STUN server (coturn's turnserver) inside a network namespace, listening
// on two addresses of that namespace with ports 3478 and 3479 (a fresh namespace has them
// free). It answers XOR-MAPPED-ADDRESS, RESPONSE-ORIGIN and OTHER-ADDRESS and honours
// CHANGE-REQUEST, so a STUN client behind a NAT router sees the router's mapping. Started
// without a shell through `ip netns exec`, stopped by its process id; its files live in a
// temporary directory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include <boost/asio/ip/udp.hpp>

namespace tarvo::testing {

class NamespaceTurnserver {
 public:
  static constexpr std::uint16_t kPort = 3478;
  static constexpr std::uint16_t kAltPort = 3479;

  NamespaceTurnserver() = default;
  ~NamespaceTurnserver();
  NamespaceTurnserver(const NamespaceTurnserver&) = delete;
  NamespaceTurnserver& operator=(const NamespaceTurnserver&) = delete;

  // Starts the server in `netns` on `primary` and `alternate` and waits (at most about 10 s)
  // until all four listeners answer a binding request sent from inside the namespace.
  bool start(const std::string& netns, const boost::asio::ip::address& primary,
             const boost::asio::ip::address& alternate, std::string* error = nullptr);
  // SIGTERM, then SIGKILL after 3 s; reaps the child and removes the temporary directory.
  void stop();

  boost::asio::ip::udp::endpoint primary() const { return {primary_, kPort}; }
  // The server's output, for failure messages.
  std::string log() const;

 private:
  bool waitUntilAnswering(const std::string& netns, std::string& error);

  pid_t pid_ = -1;
  std::string directory_;
  boost::asio::ip::address primary_;
  boost::asio::ip::address alternate_;
};

}  // namespace tarvo::testing
