// The asynchronous side of a ReachabilityProbe: resolve, connect, read the first data, on
// the IO service it was made on. Every asynchronous step holds a shared reference to it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace tarvo {

class ReachabilityProbeImpl : public std::enable_shared_from_this<ReachabilityProbeImpl> {
 public:
  ReachabilityProbeImpl(boost::asio::io_context& io, std::string host)
      : host_(std::move(host)), resolver_(io), socket_(io) {}

  void start();
  void stop();
  bool wait(long limitMs);
  bool done() const { return done_.load(); }
  bool reachable() const { return reachable_.load(); }

 private:
  void onResolve(const boost::system::error_code& error,
                 const boost::asio::ip::tcp::resolver::results_type& endpoints);
  void onConnect(const boost::system::error_code& error);
  void startRead();
  void handleRead(const boost::system::error_code& error, std::size_t bytes);
  void fail();
  bool cancelled() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelled_;
  }

  const std::string host_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::ip::tcp::socket socket_;
  std::atomic<bool> done_{false};
  std::atomic<bool> reachable_{false};
  bool cancelled_ = false;
  // Steady, so that a change of the wall clock does not shorten or stretch a wait.
  std::optional<std::chrono::steady_clock::time_point> startTime_;
  std::mutex mutex_;
  std::array<char, 16> buffer_{};
  std::uint32_t bytesRead_ = 0;
};

}  // namespace tarvo
