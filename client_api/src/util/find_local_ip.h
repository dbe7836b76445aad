// Finds the local IP address the host uses to reach a remote endpoint: connects a UDP socket
// towards it (the system picks route and source address) and reads the socket's local name.
// Where no address is bound yet it sends up to three empty datagrams, 0, 50 and 150 ms after
// the connect, looking again after each. The callback is posted exactly once: success and the
// address, or "Canceled" (TarvoError 18) and 0.0.0.0 (or what was found in the same step).
// Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace tarvo {

class FindLocalIp : public std::enable_shared_from_this<FindLocalIp> {
 public:
  using Callback =
      std::function<void(const boost::system::error_code&, const boost::asio::ip::address&)>;

  // On the process IO service, or on `io`.
  static std::shared_ptr<FindLocalIp> create();
  static std::shared_ptr<FindLocalIp> create(boost::asio::io_context& io);

  explicit FindLocalIp(boost::asio::io_context& io);
  FindLocalIp(const FindLocalIp&) = delete;
  FindLocalIp& operator=(const FindLocalIp&) = delete;

  // Starts the search; once per object.
  void find(const boost::asio::ip::udp::endpoint& remote, Callback callback);
  // Ends the search; a pending callback gets "Canceled" and the address found so far.
  void stop();

  // Empty datagrams sent so far.
  int attempts() const { return attempts_.load(); }

 private:
  void handleConnect(const boost::system::error_code& error);
  void checkLocalAddress();
  void sendProbe();
  void handleSend(const boost::system::error_code& error, std::size_t bytes);
  void handleTimer(const boost::system::error_code& error);
  void complete(const boost::system::error_code& error);

  static constexpr int kMaxAttempts = 3;

  std::atomic<bool> stopped_{false};
  std::atomic<int> attempts_{0};
  std::mutex mutex_;
  boost::asio::ip::udp::endpoint remote_;
  boost::asio::ip::udp::socket socket_;
  boost::asio::steady_timer timer_;
  boost::asio::ip::address found_{boost::asio::ip::address_v4::any()};
  Callback callback_;
  boost::asio::io_context& io_;
};

}  // namespace tarvo
