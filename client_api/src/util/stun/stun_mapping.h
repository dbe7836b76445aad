// Mapping test, the STUN client's main test: resolves the STUN server name, sends a binding
// request to every resolved address, takes the first server that answers with a mapped and an
// alternate (changed) address as the fastest, and then, from the same socket, asks the own
// mapped endpoint (hairpin), the server's address at the alternate port and the alternate
// address and port. It measures the name-resolution time and the alternate-port round trip.
//
// It completes by itself only when both alternate requests have been answered, the later one
// without error; otherwise its owner stops it. The fastest-server callback is called while
// the test holds its lock (it must not call back into the test); the done callback and a
// cancelled fastest-server callback are posted. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "util/stun/stun_utils.h"

namespace tarvo::stun {

class StunSocket;

class StunMapping : public std::enable_shared_from_this<StunMapping> {
 public:
  using FastestServerCallback =
      std::function<void(const boost::system::error_code&, const UdpEndpoint&)>;
  using DoneCallback = std::function<void()>;

  static constexpr const char* kDefaultService = "3478";

  // Creates and starts its StunSocket on the process IO service (or `io`); `service` is the
  // port or service the server name is resolved with.
  StunMapping();
  StunMapping(boost::asio::io_context& io, std::string service);
  StunMapping(const StunMapping&) = delete;
  StunMapping& operator=(const StunMapping&) = delete;

  void start(const std::string& serverName, FastestServerCallback fastestServer, DoneCallback done);
  // Asks one more server; nothing once stopped, once a fastest server is known, or for a server
  // already asked.
  void addServer(const UdpEndpoint& server);
  // Posts the pending callbacks (the fastest-server one with "Canceled" and 0.0.0.0:0), closes
  // the socket and cancels the resolution. Idempotent.
  void stop();

  std::shared_ptr<StunSocket> getStunSocket() const { return socket_; }

  // Results, each read under the test's lock.
  UdpEndpoint mappedEndpoint() const;
  UdpEndpoint mappedChangedPort() const;
  UdpEndpoint mappedChangedAddress() const;
  UdpEndpoint fastestServer() const;
  std::set<UdpEndpoint> knownServers() const;
  bool hairpin() const;
  bool genericNatAlg() const;
  bool stopped() const;
  // Steady-clock stamps in nanoseconds; an end of 0 has not happened yet.
  struct TimeStamps {
    std::int64_t dnsStart = 0;
    std::int64_t dnsEnd = 0;
    std::int64_t udpStart = 0;
    std::int64_t udpEnd = 0;
  };
  TimeStamps timeStamps() const;

  void handleResolve(const boost::system::error_code& error,
                     const boost::asio::ip::udp::resolver::results_type& results);
  void handleBindingResponse(const boost::system::error_code& error, const StunResponse& response);
  void hairpinReceived(const boost::system::error_code& error, const StunResponse& response);
  void changedPortReceived(const boost::system::error_code& error, const StunResponse& response);
  void changedAddressReceived(const boost::system::error_code& error, const StunResponse& response);

 private:
  void resolveServer(const std::string& serverName);
  void sendBindingRequest(const UdpEndpoint& server);
  void handleMappingResponse(const UdpEndpoint& sender, const StunMessage& message);
  void sendHairpinRequest(const UdpEndpoint& ownMapped);
  void sendChangedPortRequest(const UdpEndpoint& server, const UdpEndpoint& changed);
  void sendChangedAddressRequest(const UdpEndpoint& changed);
  // Sends a plain binding request to `destination` with `handler`; call with the lock held.
  void sendRequestLocked(const UdpEndpoint& destination,
                         void (StunMapping::*handler)(const boost::system::error_code&,
                                                      const StunResponse&));
  void checkDone();

  boost::asio::io_context& io_;
  std::string service_;
  mutable std::mutex mutex_;
  bool changedPortDone_ = false;
  bool changedAddressDone_ = false;
  bool stopped_ = false;
  FastestServerCallback fastestServerCallback_;
  DoneCallback doneCallback_;
  TimeStamps stamps_;
  bool hairpin_ = false;
  bool genericNatAlg_ = false;
  boost::asio::ip::udp::resolver resolver_;
  std::set<UdpEndpoint> knownServers_;
  UdpEndpoint fastestServer_;
  UdpEndpoint mappedEndpoint_;
  UdpEndpoint mappedChangedPort_;
  UdpEndpoint mappedChangedAddress_;
  std::shared_ptr<StunSocket> socket_;
};

}  // namespace tarvo::stun
