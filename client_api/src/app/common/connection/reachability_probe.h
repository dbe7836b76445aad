// Does a TCP service on a host accept a connection and send something back in time? The probe
// resolves the host, connects to `probeServicePort` on its first IPv4 address and waits for
// the first byte, all on the process IO service. With `disableReachabilityProbe` every probe
// answers "reachable" at once. Nothing is thrown to the users.
//
//   auto probe = ReachabilityProbe::create("portal.example");
//   probe->start();
//   bool ok = probe->wait(3000);   // blocks up to 3000 ms counted from start
//
// Dropping the handle stops the probe; stopping is final (isReachable is false afterwards), so
// read the result first. Any thread.
#pragma once

#include <memory>
#include <string>

namespace tarvo {

class ReachabilityProbeImpl;

class ReachabilityProbe {
 public:
  static std::shared_ptr<ReachabilityProbe> create(const std::string& host);

  explicit ReachabilityProbe(std::shared_ptr<ReachabilityProbeImpl> impl);
  ~ReachabilityProbe();
  ReachabilityProbe(const ReachabilityProbe&) = delete;
  ReachabilityProbe& operator=(const ReachabilityProbe&) = delete;

  // Starts the probe; once. Does nothing after a stop.
  void start();
  // Blocks until the probe is done or stopped, or `limitMs` have passed since the start;
  // returns whether the host was reached. Returns at once when the limit has already passed,
  // or when the probe was never started.
  bool wait(long limitMs);
  bool isDone() const;
  bool isReachable() const;

  const std::shared_ptr<ReachabilityProbeImpl>& impl() const { return impl_; }

 private:
  std::shared_ptr<ReachabilityProbeImpl> impl_;
};

}  // namespace tarvo
