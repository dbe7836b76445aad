// STUN client: finds out how the host's network treats UDP by running five workers at once and
// gathering their findings into a StunClientResult: the mapping test (server name resolution,
// fastest server, mapped endpoint, hairpin, alternate address and port), the filtering and
// defect-firewall tests (started against the fastest server), the NAT64 test and the
// local-address finder. It finishes when the mapping, defect-firewall and NAT64 tests have all
// completed, or when stopped; the done callback is then posted exactly once.
//
// Every target that would leave the machine besides the STUN servers is a setting
// (StunClientSettings), so tests keep all traffic on loopback. Thread-safe; all callbacks run
// on the IO service's threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "util/stun/ipx_info.h"
#include "util/stun/stun_client_result.h"

namespace tarvo {
class FindLocalIp;
}

namespace tarvo::stun {

class StunMapping;
class StunFilteringTest;
class StunDefectFirewall;
class Nat64Test;

struct StunClientSettings {
  // Port or service the STUN server name is resolved with.
  std::string stunService = "3478";
  // Where the local-address finder looks for the route (nothing is sent there when the system
  // knows the route at connect time). A documentation address: routed like any public one.
  std::string localAddressTarget = "198.51.100.1";
  std::uint16_t localAddressPort = 3478;
  // The IPv4-only name of RFC 7050 and the service it is resolved with.
  std::string nat64Host = "ipv4only.arpa";
  std::string nat64Service = "4242";
};

// The settings new clients start with (process-wide; tests point them at loopback).
StunClientSettings stunClientSettings();
void setStunClientSettings(const StunClientSettings& settings);

class StunClient : public std::enable_shared_from_this<StunClient> {
 public:
  using DoneCallback = std::function<void()>;

  // Constructs, initialises and starts a client: the tests are running when it returns.
  static std::shared_ptr<StunClient> create(boost::asio::io_context& io,
                                            const std::string& stunServer, DoneCallback done);
  static std::shared_ptr<StunClient> create(boost::asio::io_context& io,
                                            const std::string& stunServer, DoneCallback done,
                                            const StunClientSettings& settings);

  StunClient(boost::asio::io_context& io, const StunClientSettings& settings);
  StunClient(const StunClient&) = delete;
  StunClient& operator=(const StunClient&) = delete;

  // Hands one more server to the mapping test (ignored once a fastest server is known).
  void addStunServer(const boost::asio::ip::udp::endpoint& server);
  // The same as finish.
  void stop();
  // Stops every worker and posts the done callback; once. The filtering and firewall tests'
  // sockets close; the mapping test's socket stays open for the connection to take.
  void finish();
  // Finishes, and closes the mapping test's socket too unless it was taken: for the end of a
  // connect that no longer needs it. The results stay readable.
  void closeSockets();

  // A snapshot, valid at any time.
  StunClientResult getResult() const;
  IpxInfo getIPX() const;
  boost::asio::ip::udp::endpoint getLocalEndpoint() const;
  StunMappingType getMappingType() const;
  std::optional<bool> getDefectFirewallResult() const;
  std::shared_ptr<StunMapping> getStunMapping() const { return mapping_; }
  bool finished() const;

  // Callbacks registered with the workers.
  void handleFastestServer(const boost::system::error_code& error,
                           const boost::asio::ip::udp::endpoint& server);
  void handleLocalAddress(const boost::system::error_code& error,
                          const boost::asio::ip::address& address);
  void handleMappingTestDone();
  void handleDefectFirewallTestCompleted(const boost::system::error_code& error);
  void handleNat64TestDone(const boost::system::error_code& error);
  void handleFilteringTestDone();

 private:
  enum class Flag { mapping, filtering, defectFirewall, nat64 };

  void init();
  void start(const std::string& stunServer, DoneCallback done);
  // Sets `flag`; true when all four are set now (one caller sees that).
  bool setFlag(Flag flag);

  boost::asio::io_context& io_;
  StunClientSettings settings_;
  mutable std::mutex mutex_;
  int state_ = 0;  // 0 running, 1 finished
  DoneCallback done_;
  std::shared_ptr<FindLocalIp> findLocalIp_;
  std::shared_ptr<StunMapping> mapping_;
  std::shared_ptr<StunFilteringTest> filtering_;
  std::shared_ptr<StunDefectFirewall> defectFirewall_;
  std::shared_ptr<Nat64Test> nat64_;
  bool mappingDone_ = false;
  bool filteringDone_ = false;
  bool defectFirewallDone_ = false;
  bool nat64Done_ = false;
  boost::asio::ip::address localAddress_{boost::asio::ip::address_v4::any()};
};

// The synchronous probe of the web interface: a client on the process IO service with the
// configured `stunServer`, given at most `wait` to finish; returns what is known then.
StunClientResult runStunProbe();
StunClientResult runStunProbe(std::chrono::milliseconds wait);

}  // namespace tarvo::stun
