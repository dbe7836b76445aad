/*
 * Looks up a queue of host names as a chain of callbacks: a timer expiry takes the next name and
 * starts its lookup, and the lookup's completion arms the timer again. The caller's start and stop
 * and the completions on IO workers share one mutex. stop sets a flag under it, which ends the
 * chain at the next expiry even when a cancel came too late.
 */
#include "app/client/api/dns_heater.h"

#include <sstream>
#include <utility>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "app/client/api/web_ui_hooks.h"
#include "base/log.h"
#include "util/tarvo_io_service.h"
#include "util/util.h"

TARVO_LOG_MODULE(APP)

namespace tarvo {

namespace {

// The IO service's UDP resolver, default flags (only address families configured here).
class IoServiceResolver : public DnsResolver {
 public:
  IoServiceResolver() : resolver_(TarvoIoService::getIoService()) {}

  void asyncResolve(const std::string& host, const std::string& service, Handler handler) override {
    resolver_.async_resolve(
        host, service,
        [handler = std::move(handler)](const boost::system::error_code& error,
                                       const boost::asio::ip::udp::resolver::results_type&) {
          handler(error);  // the addresses themselves are of no use here
        });
  }

  void cancel() override { resolver_.cancel(); }

 private:
  boost::asio::ip::udp::resolver resolver_;
};

// Gives category and number, so a default error code, meaning success, reads "system:0".
std::string errorText(const boost::system::error_code& error) {
  std::ostringstream text;
  text << error.category().name() << ":" << error.value();
  return text.str();
}

}  // namespace

class DnsHeater::Timer {
 public:
  Timer() : timer(TarvoIoService::getIoService()) {}
  boost::asio::steady_timer timer;
};

DnsHeater::DnsHeater(const std::string& hints, std::shared_ptr<DnsResolver> resolver,
                     std::chrono::milliseconds pace)
    : resolver_(std::move(resolver)), pace_(pace) {
  std::vector<std::string> names;
  splitString(hints, " ,;:", names);
  for (const std::string& host : WebUiHooks::recentHosts(kRecentHostCount)) names.push_back(host);
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) joined += ", ";
    joined += name;
    hosts_.push_back(name);
  }
  TLOG(trace) << "DNS heater hosts after api input: " << joined;
}

// Defaulted here because deleting the unique_ptr's Timer needs the complete type, which the header
// lacks.
DnsHeater::~DnsHeater() = default;

void DnsHeater::start() {
  const std::lock_guard<std::mutex> guard(lock_);
  TLOG(info) << "Pre-caching " << hosts_.size() << " DNS entries";
  if (cancelled_) {
    TLOG(trace) << "Early cancel";
    return;
  }
  if (timer_) return;  // started before
  timer_ = std::make_unique<Timer>();
  if (!resolver_) resolver_ = std::make_shared<IoServiceResolver>();
  timer_->timer.expires_after(pace_);
  armTimer();
}

void DnsHeater::stop() {
  const std::lock_guard<std::mutex> guard(lock_);
  cancelled_ = true;
  if (resolver_) resolver_->cancel();
  if (!timer_) return;
  try {
    timer_->timer.cancel();
  } catch (const boost::system::system_error& e) {
    // Stopping runs during shutdown: a failed cancel only leaves one more timer round, which
    // then sees the flag.
    TLOG(error) << "cancel: " << e.what();
  }
}

void DnsHeater::armTimer() {
  timer_->timer.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
    self->onTimer(error);
  });
}

void DnsHeater::onTimer(const boost::system::error_code& error) {
  const std::lock_guard<std::mutex> guard(lock_);
  // Tested before `error`, since a cancelled wait also arrives with an error and would otherwise
  // be logged as a failure.
  if (cancelled_) {
    TLOG(trace) << "Cancel requested";
    return;
  }
  if (error) {
    TLOG(trace) << "An error occurred: " << errorText(error);
    return;
  }
  if (hosts_.empty()) {
    TLOG(info) << "Done pre-caching";
    return;
  }
  // Copied before the pop destroys the element. The name leaves the queue before its lookup, so a
  // failed one is not tried again.
  const std::string host = hosts_.front();
  hosts_.pop_front();
  TLOG(trace) << "Starting dns lookup of host " << host;
  TLOG(trace) << "Resolving " << host << " to populate DNS cache";
  // The lock is held across this call and onResolved takes the same non-recursive mutex, so a
  // resolver that ran its handler inside the call would deadlock.
  resolver_->asyncResolve(host, kService,
                          [self = shared_from_this()](const boost::system::error_code& result) {
                            self->onResolved(result);
                          });
}

void DnsHeater::onResolved(const boost::system::error_code& error) {
  const std::lock_guard<std::mutex> guard(lock_);
  TLOG(trace) << "Resolve complete, ec is " << errorText(error) << ", scheduling next";
  if (!timer_) return;
  // Counted from the previous expiry: lookups start on a grid of the pace.
  timer_->timer.expires_at(timer_->timer.expiry() + pace_);
  armTimer();
}

std::deque<std::string> DnsHeater::pendingHosts() {
  const std::lock_guard<std::mutex> guard(lock_);
  return hosts_;
}

}  // namespace tarvo
