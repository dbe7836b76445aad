#include "framework/timerchannel.h"

#include <chrono>
#include <exception>
#include <limits>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/log.h"
#include "framework/automatalist.h"
#include "framework/message.h"
#include "util/tarvo_io_service.h"

TARVO_LOG_MODULE(TIMER)

// The timer lives on the channel's IO service, which the handle keeps alive: a caller may hold
// its handle longer than the channel exists.
class TimerHandle {
 public:
  explicit TimerHandle(std::shared_ptr<tarvo::TarvoIoService> service)
      : service_(std::move(service)), timer_(service_->ioService()) {}
  boost::asio::steady_timer& timer() { return timer_; }

 private:
  std::shared_ptr<tarvo::TarvoIoService> service_;
  boost::asio::steady_timer timer_;
};

namespace {

// now + delay, saturating at the clock's limits.
std::chrono::steady_clock::time_point expiryAfter(std::int32_t delayMs) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  const std::int64_t nowNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const std::int64_t delayNs = static_cast<std::int64_t>(delayMs) * 1000000;
  std::int64_t expiryNs = 0;
  if (__builtin_add_overflow(nowNs, delayNs, &expiryNs)) {
    expiryNs = delayNs > 0 ? std::numeric_limits<std::int64_t>::max()
                           : std::numeric_limits<std::int64_t>::min();
  }
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(expiryNs)));
}

}  // namespace

TimerChannel::TimerChannel(std::shared_ptr<AutomataList> list, int workers)
    : ioService_(std::make_shared<tarvo::TarvoIoService>("TimerChannel io service")),
      list_(std::move(list)) {
  ioService_->start(workers > 0 ? static_cast<unsigned>(workers) : 1U);
}

TimerChannel::~TimerChannel() {
  // Completions hold the channel, so none is pending here; this only joins idle threads.
  ioService_->stop();
  std::lock_guard<std::mutex> guard(mutex_);
  pending_.clear();
}

bool TimerChannel::initialise(std::int32_t& reason) {
  reason = 0;
  return true;
}

bool TimerChannel::start() { return true; }

void TimerChannel::join() { ioService_->stop(); }

void TimerChannel::stop() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopped_ = true;
  }
  cancelAll();
  // The cancelled waits complete on the IO threads before they end.
  ioService_->stop();
}

std::shared_ptr<TimerHandle> TimerChannel::setTimer(std::int32_t delayMs,
                                                    std::shared_ptr<Message> message) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (stopped_) return nullptr;
  auto handle = std::make_shared<TimerHandle>(ioService_);
  handle->timer().expires_at(expiryAfter(delayMs));
  pending_.insert(handle);
  handle->timer().async_wait([self = shared_from_this(), message = std::move(message),
                              handle](const boost::system::error_code& outcome) {
    self->onTimer(outcome, message, handle);
  });
  return handle;
}

void TimerChannel::cancelAll() {
  std::lock_guard<std::mutex> guard(mutex_);
  for (const auto& handle : pending_) {
    // A failure is logged, not thrown: stop runs from destructors too.
    try {
      handle->timer().cancel();
    } catch (const std::exception& e) {
      TLOG(error) << "cancel: " << e.what();
    }
  }
}

std::size_t TimerChannel::pendingCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return pending_.size();
}

void TimerChannel::onTimer(const boost::system::error_code& outcome,
                           const std::shared_ptr<Message>& message,
                           const std::shared_ptr<TimerHandle>& handle) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    pending_.erase(handle);
    // A timer that expired while stop was cancelling the others delivers nothing either.
    if (stopped_) return;
  }
  if (outcome == boost::asio::error::operation_aborted) return;
  if (outcome) {
    TLOG(warn) << "Very strange - boost timer returned an error: " << outcome.category().name()
               << ":" << outcome.value();
  }
  if (!message) return;
  TLOG(debug) << "Enqueue Message: Timer " << message->toString();
  list_->enqueueMessage(message);
}
