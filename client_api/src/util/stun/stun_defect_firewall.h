// Defect-firewall test: detects a NAT or firewall that gives the client a new external
// endpoint after an unsolicited answer from another address has hit it. It learns the mapped
// and the alternate address with a plain request, provokes answers from the alternate address
// with a burst of change-IP-and-port requests, waits twice the first round trip, and asks the
// alternate address for the mapped address again. The completion is posted exactly once,
// always with operation_canceled; the verdict is read with getResult. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "util/stun/stun_utils.h"

namespace tarvo::stun {

class StunSocket;

class StunDefectFirewall : public std::enable_shared_from_this<StunDefectFirewall> {
 public:
  using Handler = std::function<void(const boost::system::error_code&)>;

  // On the process IO service, or on `io`; call init before start.
  StunDefectFirewall();
  explicit StunDefectFirewall(boost::asio::io_context& io);
  StunDefectFirewall(const StunDefectFirewall&) = delete;
  StunDefectFirewall& operator=(const StunDefectFirewall&) = delete;

  // Creates and starts the test's own StunSocket.
  void init();
  // Sends the first request to `server`.
  void start(const UdpEndpoint& server, Handler handler);
  // Ends the test: closes the socket (waiting requests end canceled), cancels the wait and
  // posts the completion if still pending. Idempotent.
  void stop();
  // True: a defect firewall was seen; nothing when the test could not decide or the mapping is
  // symmetric anyway (`symmetricMapping`: ADDRESS_DEPENDENT or PORT_DEPENDENT).
  std::optional<bool> getResult(bool symmetricMapping) const;

  // The decision table over the two mapped endpoints (0.0.0.0:0 = unknown).
  static std::optional<bool> decide(const UdpEndpoint& firstMapped, const UdpEndpoint& secondMapped,
                                    bool symmetricMapping);
  // The wait before the third request: twice the first round trip in whole milliseconds.
  static std::chrono::milliseconds waitFor(std::int64_t firstRequestNs,
                                           std::int64_t secondRequestNs);

 private:
  void handleFirstResponse(const boost::system::error_code& error, const StunResponse& response);
  void sendBurst();
  void sendThird(const boost::system::error_code& error);
  void handleThirdResponse(const boost::system::error_code& error, const StunResponse& response);

  boost::asio::io_context& io_;
  std::shared_ptr<StunSocket> socket_;
  Handler handler_;
  bool done_ = false;
  UdpEndpoint server_;
  UdpEndpoint alternate_;
  UdpEndpoint firstMapped_;
  UdpEndpoint secondMapped_;
  mutable std::mutex mutex_;
  std::int64_t firstRequestNs_ = 0;
  std::int64_t secondRequestNs_ = 0;
  boost::asio::steady_timer timer_;
};

}  // namespace tarvo::stun
