// Keeps an idle packet framing alive and detects a dead one: a KEEP_ALIVE control message goes
// out at the end of every interval in which the framing did not both send and receive, and the
// framing is closed when nothing was received for the time-out.
//
// Threads: the two timer handlers run on the shared IO service; `packetReceived` and
// `packetSent` are called by the framing under its send lock. A received packet only stamps
// its time; the inactivity timer, when it fires, waits again for what remains of the time-out
// after the last stamp, so the framing still closes `timeout` ms after the last packet. The
// keep-alive's own lock guards its timers and flags and is never held while it calls into the
// framing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace tarvo {

class PacketFraming;

class FramingKeepAlive : public std::enable_shared_from_this<FramingKeepAlive> {
 public:
  // The first inactivity wait lasts at least this long.
  static constexpr std::uint32_t kFirstTimeoutMinimum = 10000;
  // The first check, after start.
  static constexpr std::uint32_t kFirstCheckDelay = 100;

  // The timers run on `context` (the framing's transceiver's), or on a context of the shared
  // IO service.
  static std::shared_ptr<FramingKeepAlive> create(const std::string& name,
                                                  std::weak_ptr<PacketFraming> framing,
                                                  boost::asio::io_context* context = nullptr);
  virtual ~FramingKeepAlive();
  FramingKeepAlive(const FramingKeepAlive&) = delete;
  FramingKeepAlive& operator=(const FramingKeepAlive&) = delete;

  // Milliseconds; interval or time-out 0 disables both sending and checking.
  void start(std::uint32_t interval, std::uint32_t timeout);
  void packetReceived();
  void packetSent();
  void stop();

  std::uint32_t counter() const { return counter_.load(); }
  bool stopped() const { return stopped_.load(); }

 protected:
  FramingKeepAlive(const std::string& name, std::weak_ptr<PacketFraming> framing,
                   boost::asio::io_context* context = nullptr);
  // Tells the framing a check has run.
  virtual void notifyTick();
  // Tells the framing nothing was received for the time-out (it closes).
  virtual void notifyTimeout();

 private:
  void onCheck(const boost::system::error_code& error);
  void onInactivity(const boost::system::error_code& error);
  using Clock = boost::asio::steady_timer::clock_type;
  // All three under lock_.
  void armInactivity(std::uint32_t milliseconds);
  void armInactivityUntil(Clock::time_point deadline);
  void armCheck(std::uint32_t milliseconds);

  const std::string name_;
  std::mutex lock_;  // timers
  boost::asio::steady_timer inactivityTimer_;
  boost::asio::steady_timer sendTimer_;
  std::atomic<std::uint32_t> interval_{0};
  std::atomic<std::uint32_t> timeout_{0};
  std::atomic<std::uint32_t> counter_{0};
  std::atomic<bool> sent_{true};
  std::atomic<bool> received_{true};
  // The last received packet (the clock's ticks since its epoch), and whether the timer still
  // runs the first, longer wait after start (the first packet then re-arms it).
  std::atomic<Clock::rep> lastReceived_{0};
  std::atomic<bool> firstWait_{false};
  std::weak_ptr<PacketFraming> framing_;
  std::atomic<bool> stopped_{false};
};

}  // namespace tarvo
