// Warms the system's name cache for device hosts the program will probably use soon: the hosts
// given as hints (option "dnsHints") and the newest hosts of the browsing history are looked
// up one after another in the background, one lookup started per pace (1000 ms), the answers
// dropped. The heater has no thread of its own: its timer and lookups complete on the process
// IO service's workers.
//
//   auto heater = std::make_shared<DnsHeater>("dev1.example, dev2.example;dev3.example");
//   heater->start();   // "Pre-caching 3 DNS entries" ... "Done pre-caching"
//   heater->stop();    // final; a pending lookup and the timer are cancelled
//
// Always held through a shared pointer: each pending operation holds one, so a heater the
// facade has dropped still finishes its list.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/system/error_code.hpp>

namespace tarvo {

// The name lookups of a heater. The process IO service's UDP resolver by default; tests put a
// recording one in its place.
class DnsResolver {
 public:
  using Handler = std::function<void(const boost::system::error_code&)>;
  virtual ~DnsResolver() = default;
  // Starts looking up `host` for `service`. The handler runs exactly once, on an IO-service
  // thread and never inside this call, also when the lookup fails or is cancelled.
  virtual void asyncResolve(const std::string& host, const std::string& service,
                            Handler handler) = 0;
  // Cancels a pending lookup (its handler then reports operation_aborted).
  virtual void cancel() = 0;
};

class DnsHeater : public std::enable_shared_from_this<DnsHeater> {
 public:
  static constexpr std::chrono::milliseconds kDefaultPace{1000};
  // The service looked up with each host.
  static constexpr const char* kService = "5566";
  static constexpr int kRecentHostCount = 10;

  // Splits `hints` into host names at blanks, commas, semicolons and colons ("host:port" gives
  // two names), then appends the browsing history's newest hosts, newest first. An empty
  // `resolver` makes start use the IO service's UDP resolver.
  explicit DnsHeater(const std::string& hints, std::shared_ptr<DnsResolver> resolver = nullptr,
                     std::chrono::milliseconds pace = kDefaultPace);
  ~DnsHeater();
  DnsHeater(const DnsHeater&) = delete;
  DnsHeater& operator=(const DnsHeater&) = delete;

  // Arms the timer: the first lookup starts one pace from now, each next one a pace after the
  // previous one was due (at once when a lookup took longer). Once; nothing after stop.
  void start();
  // Cancels the pending lookup and timer wait; the chain then ends. Final. A failed cancel is
  // logged, never thrown.
  void stop();

  // The timer's completion: starts the next lookup, or ends the chain (cancelled, timer error,
  // list done).
  void onTimer(const boost::system::error_code& error);
  // A lookup's completion, whatever its outcome: arms the timer for the next one.
  void onResolved(const boost::system::error_code& error);

  // The names still to look up, next first.
  std::deque<std::string> pendingHosts();

 private:
  class Timer;

  void armTimer();  // under lock_

  std::mutex lock_;  // guards everything below
  std::deque<std::string> hosts_;
  std::unique_ptr<Timer> timer_;
  std::shared_ptr<DnsResolver> resolver_;
  std::chrono::milliseconds pace_;
  bool cancelled_ = false;
};

}  // namespace tarvo
