/*
 * Watches a packet framing with two timers, one for the periodic check and one for inactivity. The
 * framing reports its traffic through packetReceived and packetSent, and the timer handlers read
 * those marks later and call back through a weak pointer. Each handler arms its own next wait, so
 * a handler that returns early ends its chain. Stopping is final: once stopped_ is set, start arms
 * nothing.
 */
#include "comm/framing/framingkeepalive.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <boost/asio/io_context.hpp>

#include "base/log.h"
#include "comm/framing/framing.h"
#include "comm/framing/framingpacket.h"
#include "util/buffer.h"
#include "util/tarvo_io_service.h"

TARVO_LOG_MODULE(FRAMING)

namespace tarvo {

std::shared_ptr<FramingKeepAlive> FramingKeepAlive::create(const std::string& name,
                                                           std::weak_ptr<PacketFraming> framing,
                                                           boost::asio::io_context* context) {
  return std::shared_ptr<FramingKeepAlive>(new FramingKeepAlive(name, std::move(framing), context));
}

// The second timer takes the executor of the first, so both run on one context and the inactivity
// timer has to be initialised first.
FramingKeepAlive::FramingKeepAlive(const std::string& name, std::weak_ptr<PacketFraming> framing,
                                   boost::asio::io_context* context)
    : name_(name),
      inactivityTimer_(context ? *context : TarvoIoService::getIoService()),
      sendTimer_(inactivityTimer_.get_executor()),
      framing_(std::move(framing)) {}

// An armed wait holds a shared pointer to this object, so it is stop() that ends the timers early,
// not dropping the last outside reference.
FramingKeepAlive::~FramingKeepAlive() {
  // The error-code overloads: nothing may leave a destructor.
  boost::system::error_code ignored;
  sendTimer_.cancel(ignored);
  inactivityTimer_.cancel(ignored);
}

void FramingKeepAlive::armInactivity(std::uint32_t milliseconds) {
  armInactivityUntil(Clock::now() + std::chrono::milliseconds(milliseconds));
}

void FramingKeepAlive::armInactivityUntil(Clock::time_point deadline) {
  // Setting a new expiry cancels a wait still pending on this timer; its handler then gets
  // operation_aborted and returns.
  inactivityTimer_.expires_at(deadline);
  inactivityTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
    self->onInactivity(error);
  });
}

void FramingKeepAlive::armCheck(std::uint32_t milliseconds) {
  sendTimer_.expires_after(std::chrono::milliseconds(milliseconds));
  sendTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
    self->onCheck(error);
  });
}

void FramingKeepAlive::start(std::uint32_t interval, std::uint32_t timeout) {
  // With an interval of 1000, time-outs up to 2000 or above 10000 are warned about but still used.
  // The 64-bit products cannot overflow.
  if (interval != 0 && (static_cast<std::uint64_t>(timeout) <= 2ULL * interval ||
                        static_cast<std::uint64_t>(timeout) > 10ULL * interval)) {
    TLOG(warn) << name_ << " keepAliveTimeOut and keepAliveInterval values may create connection "
               << "problems " << timeout << " " << interval;
  }
  if (interval != 0 && timeout != 0) {
    interval_ = interval;
    timeout_ = timeout;
    {
      // stop() sets its flag under the same lock, so no timer can be armed after stop() has
      // cancelled them.
      std::lock_guard<std::mutex> guard(lock_);
      if (stopped_) return;
      firstWait_ = true;
      // A time-out of 5000 gives a first wait of 10000; one of 30000 stays 30000.
      armInactivity(std::max(timeout, kFirstTimeoutMinimum));
      // Both traffic flags start out true, so this first check sends nothing and only clears them
      // for the first full interval.
      armCheck(kFirstCheckDelay);
    }
    TLOG(info) << name_ << " Start Packet Framing with KeepAlive-interval/timeout " << interval
               << "/" << timeout << " msecs";
  } else {
    TLOG(info) << name_ << " Start Packet Framing with KeepAlive sending/checking disabled";
  }
}

void FramingKeepAlive::packetReceived() {
  const std::uint32_t timeout = timeout_.load();
  if (timeout != 0) {
    // Only stamped: the inactivity timer re-arms itself for the remainder when it fires. The
    // first wait after start is longer than the time-out, so the first packet shortens it once.
    lastReceived_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    // The plain load keeps later packets cheap; the exchange lets a single caller do the
    // re-arming.
    if (firstWait_.load(std::memory_order_relaxed) && firstWait_.exchange(false)) {
      std::lock_guard<std::mutex> guard(lock_);
      if (!stopped_) armInactivity(timeout);
    }
  }
  received_ = true;
}

void FramingKeepAlive::packetSent() { sent_ = true; }

void FramingKeepAlive::onCheck(const boost::system::error_code& error) {
  // A wait that expired just before being cancelled still arrives without the aborted error, so
  // stopped_ is tested as well.
  if (error == boost::asio::error::operation_aborted || stopped_) return;
  FramingResult result = FramingResult::OK;
  bool sentOne = false;
  // Traffic in one direction is not enough: an interval with sends but no receipt also triggers a
  // message.
  if (!(sent_.load() && received_.load())) {
    const std::uint32_t counter = ++counter_;
    std::uint8_t message[8];
    OBuffer out(message, sizeof message);
    out.writeU32(0);
    out.writeU32(counter);
    // The position moves to the end because sendKeepAlive transmits the used part, here all eight
    // bytes.
    Buffer used(message, sizeof message);
    used.goTo(message + sizeof message);
    std::shared_ptr<PacketFraming> framing = framing_.lock();
    if (framing) {
      // lock_ must not be held here: this call takes the framing's send lock, under which
      // packetReceived may take lock_.
      result = framing->sendKeepAlive(used);
      TLOG(debug) << name_ << " KEEP_ALIVE " << counter << " sent: " << result;
    } else {
      stop();
      result = FramingResult::SEND_FAIL;
    }
    sentOne = true;
  }
  // Cleared after sending, so the keep-alive's own packet does not count as traffic of the next
  // interval.
  sent_ = false;
  received_ = false;
  notifyTick();
  // SEND_BUSY is temporary and tried again after the next interval; other failures end the checks,
  // while the inactivity wait goes on.
  if (sentOne && result != FramingResult::OK && result != FramingResult::SEND_BUSY) return;
  const std::uint32_t interval = interval_.load();
  std::lock_guard<std::mutex> guard(lock_);
  if (interval == 0 || stopped_) return;
  armCheck(interval);
}

void FramingKeepAlive::onInactivity(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted || stopped_) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    const Clock::time_point now = Clock::now();
    // A wait that had already run out when the first packet re-armed the timer is stale.
    if (inactivityTimer_.expiry() > now) return;
    if (!firstWait_.load()) {
      // If the timer was armed at 0 for 30000 and the last packet came at 12000, the handler
      // running at 30000 computes 42000 and waits the remaining 12000.
      const Clock::time_point deadline =
          Clock::time_point(Clock::duration(lastReceived_.load(std::memory_order_relaxed))) +
          std::chrono::milliseconds(timeout_.load());
      if (deadline > now) {
        if (!stopped_) armInactivityUntil(deadline);
        return;
      }
    }
  }
  TLOG(info) << name_ << " Packet Framing no longer active due to inactivity";
  // Called after lock_ is released, because the framing's close calls stop(), which takes it
  // again.
  notifyTimeout();
}

void FramingKeepAlive::stop() {
  std::lock_guard<std::mutex> guard(lock_);
  stopped_ = true;
  boost::system::error_code error;
  sendTimer_.cancel(error);
  if (error) TLOG(warn) << name_ << " cancel: " << error.message();
  inactivityTimer_.cancel(error);
  if (error) TLOG(warn) << name_ << " cancel: " << error.message();
}

void FramingKeepAlive::notifyTick() {
  if (std::shared_ptr<PacketFraming> framing = framing_.lock()) framing->keepAliveTick();
}

void FramingKeepAlive::notifyTimeout() {
  if (std::shared_ptr<PacketFraming> framing = framing_.lock()) framing->keepAliveTimeout();
}

}  // namespace tarvo
