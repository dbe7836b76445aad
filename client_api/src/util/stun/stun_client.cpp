/*
 * Runs the workers that examine the host's UDP connectivity and turns their findings into a result
 * on request. create builds and starts them; the filtering and defect-firewall tests begin later,
 * in handleFastestServer, because they need a server that has answered. The mapping, filtering,
 * defect-firewall and NAT64 tests report through setFlag, and the callback that completes the set
 * calls finish, which stop, closeSockets and runStunProbe also use. mutex_ guards the flags,
 * state_, done_ and the local address. The getters keep no cached verdict: they classify afresh
 * from what the workers know at that moment.
 */
#include "util/stun/stun_client.h"

#include "util/stun/stun_utils.h"

#include <future>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/configuration.h"
#include "base/log.h"
#include "util/find_local_ip.h"
#include "util/stun/nat64_test.h"
#include "util/stun/stun_defect_firewall.h"
#include "util/stun/stun_filtering_test.h"
#include "util/stun/stun_mapping.h"
#include "util/stun/stun_socket.h"
#include "util/tarvo_io_service.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo::stun {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

namespace {

// A function-local static is built on first use, and thread-safely, so the settings also work
// during static initialisation of other source files.
std::mutex& settingsMutex() {
  static std::mutex mutex;
  return mutex;
}

// Returns a bare reference, so callers must hold settingsMutex for as long as they use it.
StunClientSettings& settingsStore() {
  static StunClientSettings settings;
  return settings;
}

// An end stamp of 0 means the step is still running, and the time spent so far is returned.
// Fractions are dropped: 5,000,000 to 47,900,000 ns gives 42.
std::uint32_t latencyMs(std::int64_t start, std::int64_t end) {
  const std::int64_t stop = end == 0 ? nowNs() : end;
  return static_cast<std::uint32_t>((stop - start) / 1000000);
}

// True for the two kinds where the external endpoint changes with the destination. Both the
// firewall verdict and the IPX NAT type depend on this grouping.
bool symmetric(StunMappingType mapping) {
  return mapping == StunMappingType::ADDRESS_DEPENDENT ||
         mapping == StunMappingType::PORT_DEPENDENT;
}

// The finder's target: IPv6 text form first, then IPv4; 0.0.0.0 when it is neither.
asio::ip::address parseTarget(const std::string& text) {
  error_code error;
  const asio::ip::address_v6 v6 = asio::ip::make_address_v6(text, error);
  if (!error) return v6;
  const asio::ip::address_v4 v4 = asio::ip::make_address_v4(text, error);
  if (!error) return v4;
  return asio::ip::address_v4::any();
}

}  // namespace

StunClientSettings stunClientSettings() {
  std::lock_guard<std::mutex> guard(settingsMutex());
  return settingsStore();
}

// Reaches later clients only, since each client copies its settings at construction.
void setStunClientSettings(const StunClientSettings& settings) {
  std::lock_guard<std::mutex> guard(settingsMutex());
  settingsStore() = settings;
}

std::shared_ptr<StunClient> StunClient::create(asio::io_context& io, const std::string& stunServer,
                                               DoneCallback done) {
  return create(io, stunServer, std::move(done), stunClientSettings());
}

std::shared_ptr<StunClient> StunClient::create(asio::io_context& io, const std::string& stunServer,
                                               DoneCallback done,
                                               const StunClientSettings& settings) {
  // Setup cannot move into the constructor: start calls shared_from_this, which needs an owning
  // shared_ptr. init must precede start, which dereferences the workers that init creates.
  auto client = std::make_shared<StunClient>(io, settings);
  client->init();
  client->start(stunServer, std::move(done));
  return client;
}

StunClient::StunClient(asio::io_context& io, const StunClientSettings& settings)
    : io_(io), settings_(settings), findLocalIp_(FindLocalIp::create(io)) {}

void StunClient::init() {
  mapping_ = std::make_shared<StunMapping>(io_, settings_.stunService);
  filtering_ = std::make_shared<StunFilteringTest>(io_);
  defectFirewall_ = std::make_shared<StunDefectFirewall>(io_);
  defectFirewall_->init();
  nat64_ = Nat64Test::create(io_, settings_.nat64Host, settings_.nat64Service);
}

void StunClient::start(const std::string& stunServer, DoneCallback done) {
  {
    // Stored before any worker starts, because callbacks may arrive on IO threads while start is
    // still running, and a finish that found done_ empty would post nothing.
    std::lock_guard<std::mutex> guard(mutex_);
    done_ = std::move(done);
  }
  // Each callback holds a reference, so the client lives on while a worker keeps one, even if the
  // creator drops its pointer.
  auto self = shared_from_this();
  mapping_->start(
      stunServer,
      [self](const error_code& error, const udp::endpoint& server) {
        self->handleFastestServer(error, server);
      },
      [self] { self->handleMappingTestDone(); });
  findLocalIp_->find(
      udp::endpoint(parseTarget(settings_.localAddressTarget), settings_.localAddressPort),
      [self](const error_code& error, const asio::ip::address& address) {
        self->handleLocalAddress(error, address);
      });
  nat64_->start([self](const error_code& error) { self->handleNat64TestDone(error); });
}

void StunClient::addStunServer(const udp::endpoint& server) { mapping_->addServer(server); }

void StunClient::handleFastestServer(const error_code& error, const udp::endpoint& server) {
  if (error) {
    // No server answered: the filtering test has nothing to ask, so it is over.
    handleFilteringTestDone();
    return;
  }
  // The result waits for the filtering test: read earlier, it would show every NAT as
  // port-dependent.
  filtering_->start(server, [self = shared_from_this()] { self->handleFilteringTestDone(); });
  defectFirewall_->start(server, [self = shared_from_this()](const error_code& completion) {
    self->handleDefectFirewallTestCompleted(completion);
  });
}

// Stores the address whatever the error says. The finder has no flag, so it never delays
// completion; until it reports, the local address stays unspecified.
void StunClient::handleLocalAddress(const error_code&, const asio::ip::address& address) {
  std::lock_guard<std::mutex> guard(mutex_);
  localAddress_ = address;
}

// Setting and testing share one critical section, so whichever test ends last sees all four flags.
// A repeated report afterwards also returns true, which finish absorbs through state_.
bool StunClient::setFlag(Flag flag) {
  std::lock_guard<std::mutex> guard(mutex_);
  switch (flag) {
    case Flag::mapping:
      mappingDone_ = true;
      break;
    case Flag::filtering:
      filteringDone_ = true;
      break;
    case Flag::defectFirewall:
      defectFirewallDone_ = true;
      break;
    case Flag::nat64:
      nat64Done_ = true;
      break;
  }
  return mappingDone_ && filteringDone_ && defectFirewallDone_ && nat64Done_;
}

void StunClient::handleMappingTestDone() {
  TLOG(trace) << "StunClient::handleMappingTestDone";
  if (setFlag(Flag::mapping)) finish();
}

// The error is ignored because this test completes with operation_canceled even after a full run;
// arrival alone counts. setFlag has released the mutex by the time finish locks it.
void StunClient::handleDefectFirewallTestCompleted(const error_code&) {
  TLOG(trace) << "StunClient::handleDefectFirewallTestCompleted";
  if (setFlag(Flag::defectFirewall)) finish();
}

void StunClient::handleFilteringTestDone() {
  TLOG(trace) << "StunClient::handleFilteringTestDone";
  if (setFlag(Flag::filtering)) finish();
}

void StunClient::handleNat64TestDone(const error_code&) {
  TLOG(trace) << "StunClient::handleNat64TestDone";
  if (setFlag(Flag::nat64)) finish();
}

void StunClient::stop() { finish(); }

// The first call wins and later ones return at once. The workers are stopped with the mutex held,
// so their stop must not call back into this client synchronously; StunDefectFirewall meets this
// by posting its completion.
void StunClient::finish() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (state_ == 1) return;
  state_ = 1;
  mapping_->stop();
  findLocalIp_->stop();
  filtering_->stop();
  defectFirewall_->stop();
  nat64_->stop();
  if (done_) {
    // Posted rather than called, so the callback runs without the mutex and may use the getters. A
    // moved-from std::function has an unspecified state, hence the explicit reset.
    asio::post(io_, std::move(done_));
    done_ = nullptr;
  }
}

// finish comes first so that the mapping test has stopped before its socket closes. On a finished
// client only the closing remains.
void StunClient::closeSockets() {
  finish();
  mapping_->getStunSocket()->closeSocket();
}

bool StunClient::finished() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return state_ == 1;
}

// Joins two sources: the address from the finder and the port from the mapping test's socket. The
// lock covers only the copy and is released before calling into the worker.
udp::endpoint StunClient::getLocalEndpoint() const {
  asio::ip::address address;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    address = localAddress_;
  }
  return udp::endpoint(address, mapping_->getStunSocket()->localEndpoint().port());
}

// The answer can sharpen while tests run, for example from BLOCKED to NAT to INDEPENDENT as
// endpoints become known.
StunMappingType StunClient::getMappingType() const {
  return classifyMapping(getLocalEndpoint(), mapping_->mappedEndpoint(),
                         mapping_->mappedChangedAddress(), mapping_->mappedChangedPort());
}

std::optional<bool> StunClient::getDefectFirewallResult() const {
  if (!defectFirewall_) return std::nullopt;
  return defectFirewall_->getResult(symmetric(getMappingType()));
}

StunClientResult StunClient::getResult() const {
  StunClientResult result;
  result.nat64 = nat64_->result();
  result.filtering = filtering_ ? filtering_->getResult() : StunFilteringType::PENDING;
  result.mapping = getMappingType();
  result.missingFirewall = getDefectFirewallResult();
  const udp::endpoint local = getLocalEndpoint();
  const udp::endpoint mapped = mapping_->mappedEndpoint();
  // Only ports are compared: local port 5000 mapped to external port 5000 counts as preserved
  // although the addresses differ.
  result.portPreserving = local.port() == mapped.port();
  result.hairpin = mapping_->hairpin();
  result.genericNatAlg = mapping_->genericNatAlg();
  result.mappedChangedAddress = mapping_->mappedChangedAddress();
  // Only addresses are compared, so a new port on the same external address does not count as a
  // change.
  result.globalIpChanges = result.mappedChangedAddress.address() != mapped.address();
  result.localEndpoint = local;
  result.mappedEndpoint = mapped;
  result.mappedChangedPort = mapping_->mappedChangedPort();
  const StunMapping::TimeStamps stamps = mapping_->timeStamps();
  result.dnsLatencyMs = latencyMs(stamps.dnsStart, stamps.dnsEnd);
  result.udpLatencyMs = latencyMs(stamps.udpStart, stamps.udpEnd);
  result.knownServers = mapping_->knownServers();
  result.fastestServer = mapping_->fastestServer();
  return result;
}

// Only symmetric mappings are told apart: ADDRESS_DEPENDENT gives SymNAT, while INDEPENDENT,
// NO_NAT and BLOCKED alike give Unknown.
IpxInfo StunClient::getIPX() const {
  const StunMappingType mapping = getMappingType();
  const std::uint8_t natType = symmetric(mapping) ? static_cast<std::uint8_t>(IpxNatType::SymNAT)
                                                  : static_cast<std::uint8_t>(IpxNatType::Unknown);
  IpxInfo info(getLocalEndpoint(), mapping_->mappedEndpoint(), natType);
  TLOG(trace) << "getIPX " << info;
  return info;
}

StunClientResult runStunProbe() { return runStunProbe(std::chrono::seconds(5)); }

// Blocks the calling thread. Called on the only thread running the IO service, it would hold up
// the very callbacks it waits for and use the whole wait.
StunClientResult runStunProbe(std::chrono::milliseconds wait) {
  // Shared with the callback, which may run after this function has stopped waiting.
  auto signal = std::make_shared<std::promise<int>>();
  std::future<int> finished = signal->get_future();
  std::shared_ptr<StunClient> client =
      StunClient::create(TarvoIoService::getIoService(), Configuration::stunServer(),
                         [signal] { signal->set_value(0); });
  // Completion and timeout take the same path: finish does nothing after a completed run and stops
  // the workers after a timeout.
  finished.wait_for(wait);
  client->finish();
  return client->getResult();
}

}  // namespace tarvo::stun
