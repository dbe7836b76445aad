// A STUN request repeated on a timer until an answer arrives or its policy gives up.
//
// Every transmission sends the same message (same transaction id) through a StunSocket and
// registers again under that id. The handler is posted exactly once: success with the answer,
// operation_canceled when the socket closes first, the send's error, or timed_out (generic
// category) when the policy gives up. Schedules, from the first transmission:
//   default: sends at 0, 200, 500, 900, 1400, 2000, 2700 ms, timed out at 3500 ms;
//   fast:    sends at 0, 10, 20 ms, timed out at 30 ms.
// Waits use the monotonic clock. Callers may drop their pointer: the pending timer wait and the
// socket registration keep the request alive until it has finished. Thread-safe.
#pragma once

#include <memory>
#include <mutex>

#include <boost/asio/steady_timer.hpp>

#include "util/stun/stun_socket.h"
#include "util/stun/stun_utils.h"

namespace tarvo::stun {

// How often and how fast a request repeats. One object per request, never shared.
class RetransmissionPolicy {
 public:
  virtual ~RetransmissionPolicy() = default;
  // Whether another transmission may follow.
  virtual bool shouldRetransmit() = 0;
  // Called after each transmission.
  virtual void onTransmit() = 0;
  // Milliseconds to wait before the next decision.
  virtual int getTimeout() = 0;
};

// Up to 7 transmissions, waits growing by 100 ms.
class DefaultRetransmissionPolicy : public RetransmissionPolicy {
 public:
  bool shouldRetransmit() override { return count_ <= 6; }
  void onTransmit() override { ++count_; }
  int getTimeout() override { return (count_ + 1) * 100; }

 private:
  std::int32_t count_ = 0;
};

// 3 transmissions 10 ms apart.
class FastRetransmissionPolicy : public RetransmissionPolicy {
 public:
  bool shouldRetransmit() override { return count_ < 3; }
  void onTransmit() override { ++count_; }
  int getTimeout() override { return 10; }

 private:
  std::int32_t count_ = 0;
};

class RetransmitableStunRequest : public std::enable_shared_from_this<RetransmitableStunRequest> {
 public:
  // A started request on the process IO service (or on `io`): transmits once and arms the
  // timer before returning.
  static std::shared_ptr<RetransmitableStunRequest> create(
      const std::shared_ptr<StunSocket>& socket, const UdpEndpoint& destination,
      const StunMessage& message, StunResponseHandler handler,
      std::shared_ptr<RetransmissionPolicy> policy);
  static std::shared_ptr<RetransmitableStunRequest> create(
      boost::asio::io_context& io, const std::shared_ptr<StunSocket>& socket,
      const UdpEndpoint& destination, const StunMessage& message, StunResponseHandler handler,
      std::shared_ptr<RetransmissionPolicy> policy);

  RetransmitableStunRequest(boost::asio::io_context& io,
                            std::shared_ptr<RetransmissionPolicy> policy);
  RetransmitableStunRequest(const RetransmitableStunRequest&) = delete;
  RetransmitableStunRequest& operator=(const RetransmitableStunRequest&) = delete;

  void start(const std::shared_ptr<StunSocket>& socket, const UdpEndpoint& destination,
             const StunMessage& message, StunResponseHandler handler);

 private:
  void send();
  void startTimer();
  void handleTimeout(const boost::system::error_code& error);
  void handleResponse(const boost::system::error_code& error, const StunResponse& response);

  boost::asio::steady_timer timer_;
  StunMessage message_;
  StunResponseHandler handler_;
  std::mutex mutex_;
  bool done_ = false;
  boost::asio::io_context& io_;
  UdpEndpoint destination_;
  std::shared_ptr<StunSocket> socket_;
  std::shared_ptr<RetransmissionPolicy> policy_;
};

}  // namespace tarvo::stun
