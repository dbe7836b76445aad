// Filtering test (RFC 5780 style): asks the STUN server to answer once from another IP
// address (CHANGE-REQUEST 0x04) and once from another port (0x02); which answers get through
// classifies the NAT's inbound filtering. No completion: the owner reads the result when it
// wants it (before any answer it reads PORT_DEPENDENT). Thread-safe.
#pragma once

#include <memory>
#include <mutex>

#include "util/stun/stun_client_result.h"
#include "util/stun/stun_utils.h"

namespace boost::asio {
class io_context;
}

namespace tarvo::stun {

class StunSocket;
class RetransmitableStunRequest;

class StunFilteringTest : public std::enable_shared_from_this<StunFilteringTest> {
 public:
  // Creates and starts its own StunSocket on the process IO service, or on `io`.
  StunFilteringTest();
  explicit StunFilteringTest(boost::asio::io_context& io);
  StunFilteringTest(const StunFilteringTest&) = delete;
  StunFilteringTest& operator=(const StunFilteringTest&) = delete;

  // Sends the change-IP and the change-port request (each retransmitted as by default).
  void start(const UdpEndpoint& server);
  StunFilteringType getResult() const;
  // Closes the socket; waiting requests end with operation_canceled.
  void stop();

  // The classification of the two observations.
  static StunFilteringType classify(bool changeIpAnswered, bool changePortAnswered);

 private:
  void handleChangeIpResponse(const boost::system::error_code& error, const StunResponse& response);
  void handleChangePortResponse(const boost::system::error_code& error,
                                const StunResponse& response);

  boost::asio::io_context& io_;
  std::shared_ptr<StunSocket> socket_;
  std::shared_ptr<RetransmitableStunRequest> changeIpRequest_;
  std::shared_ptr<RetransmitableStunRequest> changePortRequest_;
  UdpEndpoint server_{boost::asio::ip::address_v4::any(), 0};
  bool changeIpAnswered_ = false;
  bool changePortAnswered_ = false;
  mutable std::mutex mutex_;
};

}  // namespace tarvo::stun
