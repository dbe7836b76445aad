// Test helper: real NAT routers in network namespaces (root only).
//
// `NatNetwork` runs testing/netns/nat_topology.sh to build two hosts, each behind its own NAT
// router, joined through a public router that can drop a share of the packets:
//
//   host A 10.0.1.2 - NAT A (public 192.0.2.2) - public router - NAT B (public 198.51.100.2) -
//   host B 10.0.2.2; the public router also holds 203.0.113.1 and 203.0.113.2.
//
// Host A's sockets take ports in 20000-29999, host B's in 30000-39999, so a NAT both share keeps
// every port.
//
// Namespace names carry the process id, so parallel test processes never collide; the
// destructor removes everything, and `up` first removes what dead processes left behind.
//
// Code of the library runs inside a namespace through `NamespaceIoService`: an IO service whose
// worker threads have entered the namespace (setns), so every socket created on them (also the
// ones a completion handler creates) belongs to that namespace; a socket keeps its namespace.
#pragma once

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

namespace tarvo::testing {

enum class NatKind {
  None,                 // plain routing
  EndpointIndependent,  // masquerade: one public port per socket
  PortChanging,         // masquerade fully-random: a new public port per destination
  FullCone,             // masquerade that also lets anyone in to a mapped port
  // For host B only: host B sits behind NAT A too, which is then full cone and hairpins (each
  // host reaches the other only through NAT A's public address); NAT B is not built.
  SharedWithA,
};

class NatNetwork {
 public:
  NatNetwork();
  // Removes the namespaces.
  ~NatNetwork();
  NatNetwork(const NatNetwork&) = delete;
  NatNetwork& operator=(const NatNetwork&) = delete;

  // Whether namespaces can be built here (root, `ip`, `nft`, the script); the reason otherwise.
  static bool available(std::string* reason);

  // Builds the network; false with the script's output in `error` when a step fails.
  bool up(NatKind natA, NatKind natB, int lossPercent, std::string* error = nullptr);
  // Replaces the loss rule of the public router.
  bool setLoss(int lossPercent, std::string* error = nullptr);
  // Limits each of the public router's links to `mbitPerSecond` (a tbf qdisc, replaced on each
  // call); 0 removes the limit, as `down` does.
  bool setRate(int mbitPerSecond, std::string* error = nullptr);
  // The public router also drops what `match` (nftables match words, e.g. {"ip", "saddr",
  // "192.0.2.2"}) selects, besides the loss rule; `setLoss` removes it.
  bool addDropRule(const std::vector<std::string>& match, std::string* error = nullptr);
  // Forgets every mapping NAT A holds (its connection-tracking entries), as when they expire;
  // needs the conntrack tool (see `canForgetMappings`).
  bool forgetMappingsOfNatA(std::string* error = nullptr);
  static bool canForgetMappings(std::string* reason);
  // Removes everything `up` made; harmless when nothing is up.
  void down();

  // Namespace names: host A, host B and the public router.
  std::string hostA() const { return prefix_ + "-ha"; }
  std::string hostB() const { return prefix_ + "-hb"; }
  std::string publicSide() const { return prefix_ + "-pub"; }

  static boost::asio::ip::address hostAAddress();  // 10.0.1.2
  static boost::asio::ip::address hostBAddress();  // 10.0.2.2
  static boost::asio::ip::address natAPublic();    // 192.0.2.2
  static boost::asio::ip::address natBPublic();    // 198.51.100.2
  // The public address host B's packets leave with: NAT B's, or NAT A's when they share it.
  boost::asio::ip::address hostBPublic() const;
  static boost::asio::ip::address serverAddress1();  // 203.0.113.1, on the public router
  static boost::asio::ip::address serverAddress2();  // 203.0.113.2

  // Path of nat_topology.sh.
  static std::string scriptPath();

 private:
  bool run(const std::vector<std::string>& arguments, std::string* output);
  static void removeStale();

  std::string prefix_;
  bool up_ = false;
  bool shared_ = false;
};

// An io_context run by `threads` workers that live inside network namespace `name`.
class NamespaceIoService {
 public:
  NamespaceIoService(const std::string& name, unsigned threads = 2);
  // Stops the service and joins the workers.
  ~NamespaceIoService();
  NamespaceIoService(const NamespaceIoService&) = delete;
  NamespaceIoService& operator=(const NamespaceIoService&) = delete;

  // False (with the reason) when a worker could not enter the namespace (such a worker runs
  // nothing).
  bool ok(std::string* reason = nullptr) const;
  boost::asio::io_context& io() { return io_; }

  // Runs `function` on a worker (inside the namespace) and returns its result.
  template <class Function>
  auto call(Function function) -> decltype(function()) {
    using Result = decltype(function());
    auto task = std::make_shared<std::packaged_task<Result()>>(std::move(function));
    std::future<Result> result = task->get_future();
    boost::asio::post(io_, [task] { (*task)(); });
    return result.get();
  }

 private:
  boost::asio::io_context io_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  std::string error_;
  // Workers that have tried to enter the namespace; the constructor waits for all of them.
  std::size_t started_ = 0;
  std::condition_variable startedChanged_;
  mutable std::mutex errorLock_;
};

}  // namespace tarvo::testing
