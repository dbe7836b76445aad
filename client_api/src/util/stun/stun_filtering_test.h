// Filtering test (RFC 5780 style): asks the STUN server to answer once from another IP
// address (CHANGE-REQUEST 0x04) and once from another port (0x02); which answers get through
// classifies the NAT's inbound filtering. The optional completion runs (posted) once both
// requests have their answer or their time-out; before that the result reads PORT_DEPENDENT,
// so an owner must wait for it rather than read early. Thread-safe.
#pragma once

#include <functional>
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

  using DoneCallback = std::function<void()>;

  // Sends the change-IP and the change-port request (each retransmitted as by default);
  // `done` runs once both have ended (answered, timed out or stopped).
  void start(const UdpEndpoint& server, DoneCallback done = nullptr);
  StunFilteringType getResult() const;
  // Closes the socket; waiting requests end with operation_canceled.
  void stop();

  // The classification of the two observations.
  static StunFilteringType classify(bool changeIpAnswered, bool changePortAnswered);

 private:
  void handleChangeIpResponse(const boost::system::error_code& error, const StunResponse& response);
  void handleChangePortResponse(const boost::system::error_code& error,
                                const StunResponse& response);
  // Counts one ended request; runs the completion after the last.
  void requestEnded(std::unique_lock<std::mutex>& lock);

  boost::asio::io_context& io_;
  std::shared_ptr<StunSocket> socket_;
  std::shared_ptr<RetransmitableStunRequest> changeIpRequest_;
  std::shared_ptr<RetransmitableStunRequest> changePortRequest_;
  UdpEndpoint server_{boost::asio::ip::address_v4::any(), 0};
  bool changeIpAnswered_ = false;
  bool changePortAnswered_ = false;
  int pendingRequests_ = 0;
  DoneCallback done_;
  mutable std::mutex mutex_;
};

}  // namespace tarvo::stun
