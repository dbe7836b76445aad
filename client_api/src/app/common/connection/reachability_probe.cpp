/*
 * Checks a TCP service in three asynchronous steps, resolve, connect and read, where each
 * completion handler starts the next step or records the outcome. The handlers run on the IO
 * service while start, wait and stop come from the user's threads. They share done_ and reachable_
 * as atomics; mutex_ guards cancelled_, startTime_ and the calls that begin or cancel an
 * operation. A wait is useful only after start, and stop ends the chain for good.
 * ReachabilityProbe forwards to the shared implementation, which pending handlers keep alive.
 */
#include "app/common/connection/reachability_probe.h"

#include "app/common/connection/reachability_probe_impl.h"

#include <chrono>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/assert.hpp>

#include "base/configuration.h"
#include "base/log.h"
#include "util/deadline.h"
#include "util/tarvo_io_service.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

void ReachabilityProbeImpl::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cancelled_) {
    TLOG(trace) << "Probe was cancelled before start";
    return;
  }
  if (startTime_) return;  // started once already
  if (Configuration::disableReachabilityProbe()) {
    TLOG(trace) << "Reachability check disabled, returning positive default answer";
    // The answer is stored before the done flag, because wait reads done_ without the lock and
    // then returns reachable_ at once.
    reachable_ = true;
    done_ = true;
    startTime_ = std::chrono::steady_clock::now();
    return;
  }
  const std::string service = std::to_string(Configuration::probeServicePort());
  // Asio does not run the handler inside this call, so holding mutex_ here cannot deadlock with
  // onResolve. The captured shared pointer requires that the object is owned by a shared_ptr.
  resolver_.async_resolve(
      tcp::v4(), host_, service, tcp::resolver::address_configured,
      [self = shared_from_this()](const error_code& error,
                                  const tcp::resolver::results_type& endpoints) {
        self->onResolve(error, endpoints);
      });
  startTime_ = std::chrono::steady_clock::now();
}

void ReachabilityProbeImpl::onResolve(const error_code& error,
                                      const tcp::resolver::results_type& endpoints) {
  TLOG(trace) << "onResolve - ec=" << error.category().name() << ":" << error.value();
  // An empty result counts as a failure, which also protects the begin() below. fail() takes
  // mutex_ itself and the mutex is not recursive, so this must come before the lock.
  if (error || endpoints.empty()) {
    fail();
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Tested under the lock that stop holds while it cancels; otherwise a connect could begin just
  // after the cancel and stay pending.
  if (cancelled_) return;
  // The first address only.
  socket_.async_connect(endpoints.begin()->endpoint(),
                        [self = shared_from_this()](const error_code& e) { self->onConnect(e); });
}

void ReachabilityProbeImpl::onConnect(const error_code& error) {
  TLOG(trace) << "onConnect - ec=" << error.category().name() << ":" << error.value();
  if (error) {
    fail();
    return;
  }
  startRead();
}

void ReachabilityProbeImpl::startRead() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cancelled_) return;
  // Completes as soon as some data is there, at most the 16 bytes of buffer_; it does not wait for
  // the buffer to fill.
  socket_.async_read_some(asio::buffer(buffer_),
                          [self = shared_from_this()](const error_code& e, std::size_t bytes) {
                            self->handleRead(e, bytes);
                          });
}

void ReachabilityProbeImpl::handleRead(const error_code& error, std::size_t bytes) {
  TLOG(trace) << "handleRead - ec=" << error.category().name() << ":" << error.value();
  if (error) {
    // The probe stays not done: the service answered nothing.
    TLOG(debug) << "Error during read, probably due to shutdown in progress: "
                << error.category().name() << ":" << error.value();
    return;
  }
  TLOG(trace) << "Got " << bytes << " bytes: " << std::string(buffer_.data(), bytes);
  bytesRead_ += static_cast<std::uint32_t>(bytes);
  // Any first data completes the probe.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_) return;  // a stop won the race: its answer stands
    reachable_ = true;
    done_ = true;
  }
  TLOG(debug) << "Successfully probed reachability of " << host_;
}

// Records a negative answer for a failed resolve or connect. Operations aborted by stop arrive
// here too, and the cancelled_ test then leaves the state as stop set it.
void ReachabilityProbeImpl::fail() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_) return;
    reachable_ = false;
    done_ = true;
  }
  TLOG(debug) << "Failure probing reachability of " << host_;
}

// The limit counts from start, not from this call: with a limit of 3000 and 1200 ms already gone,
// the deadline gets the remaining 1800 ms. On time-out reachable_ is still false, so that is the
// answer.
bool ReachabilityProbeImpl::wait(long limitMs) {
  if (done_) return reachable_;
  std::chrono::steady_clock::time_point started;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_ || !startTime_) return reachable_;
    started = *startTime_;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
  if (elapsed > limitMs) return reachable_;
  Deadline deadline;
  deadline.start(limitMs - elapsed);
  for (;;) {
    if (done_) return reachable_;
    if (cancelled()) break;
    if (deadline.expired()) break;
  }
  if (!done_) {
    TLOG(debug) << "Failure probing reachability of " << host_ << " within time limit";
  }
  return reachable_;
}

// Holds mutex_ from the cancel calls to the setting of cancelled_, so no handler can begin a new
// operation in between. The error_code overloads keep a socket that is not connected yet from
// throwing.
void ReachabilityProbeImpl::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!done_) {
    TLOG(trace) << "Probe cancelled before completion, client probably succeeded in task "
                   "running in parallel";
  } else {
    TLOG(trace) << "Probe::stop()";
  }
  resolver_.cancel();
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.cancel(ignored);
  done_ = true;
  reachable_ = false;
  cancelled_ = true;
}

std::shared_ptr<ReachabilityProbe> ReachabilityProbe::create(const std::string& host) {
  return std::make_shared<ReachabilityProbe>(
      std::make_shared<ReachabilityProbeImpl>(TarvoIoService::getIoService(), host));
}

ReachabilityProbe::ReachabilityProbe(std::shared_ptr<ReachabilityProbeImpl> impl)
    : impl_(std::move(impl)) {}

// Handlers refer to the implementation and not to this handle, so the handle can go while an
// operation is pending; stop makes that operation finish early.
ReachabilityProbe::~ReachabilityProbe() {
  TLOG(trace) << "~dtor~";
  BOOST_ASSERT(impl_);
  if (impl_) impl_->stop();
}

void ReachabilityProbe::start() {
  BOOST_ASSERT(impl_);
  impl_->start();
}

bool ReachabilityProbe::wait(long limitMs) {
  BOOST_ASSERT(impl_);
  return impl_->wait(limitMs);
}

bool ReachabilityProbe::isDone() const {
  BOOST_ASSERT(impl_);
  return impl_->done();
}

bool ReachabilityProbe::isReachable() const {
  BOOST_ASSERT(impl_);
  return impl_->reachable();
}

}  // namespace tarvo
