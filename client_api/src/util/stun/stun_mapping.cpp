/*
 * Learns how the NAT maps one local UDP socket by comparing what several server endpoints report
 * about it. Control runs from start() through resolution to one binding request per address; the
 * first complete answer triggers three follow-ups, and the two alternate ones lead through
 * checkDone() to stop(). The handlers may run on different IO threads and share their state under
 * mutex_, which is not recursive, so methods release it before calling another one that locks.
 * Once stopped_ is set, no further request is sent.
 */
#include "util/stun/stun_mapping.h"

#include "util/stun/stun_utils.h"

#include <chrono>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/log.h"
#include "base/log_rate_limit.h"
#include "util/stun/retransmitable_stun_request.h"
#include "util/stun/stun_socket.h"
#include "util/tarvo_error.h"
#include "util/tarvo_io_service.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo::stun {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

namespace {

// A default endpoint (address and port zero) stands for "not known yet" in the endpoint members.
bool learned(const UdpEndpoint& endpoint) { return endpoint != UdpEndpoint(); }

}  // namespace

StunMapping::StunMapping() : StunMapping(TarvoIoService::getIoService(), kDefaultService) {}

StunMapping::StunMapping(asio::io_context& io, std::string service)
    : io_(io), service_(std::move(service)), resolver_(io), socket_(StunSocket::create(io)) {
  // Both starts get a value here so that they are never 0; the real ones are stamped when the
  // resolution and the alternate-port request begin.
  const std::int64_t now = nowNs();
  stamps_.dnsStart = now;
  stamps_.udpStart = now;
}

void StunMapping::start(const std::string& serverName, FastestServerCallback fastestServer,
                        DoneCallback done) {
  {
    // The callbacks are stored before anything is sent, because an answer on another thread may
    // need them at once. The lock ends here since resolveServer() takes it again.
    std::lock_guard<std::mutex> guard(mutex_);
    fastestServerCallback_ = std::move(fastestServer);
    doneCallback_ = std::move(done);
  }
  resolveServer(serverName);
}

void StunMapping::resolveServer(const std::string& serverName) {
  std::lock_guard<std::mutex> guard(mutex_);
  stamps_.dnsStart = nowNs();
  if (stopped_) return;
  // The pending resolution holds a shared pointer to the test, which keeps resolver_ alive until
  // handleResolve() has run. address_configured leaves out IPv4 results when the host has no
  // non-loopback IPv4 address.
  resolver_.async_resolve(udp::v4(), serverName, service_, udp::resolver::address_configured,
                          [self = shared_from_this()](const error_code& error,
                                                      const udp::resolver::results_type& results) {
                            self->handleResolve(error, results);
                          });
}

void StunMapping::handleResolve(const error_code& error,
                                const udp::resolver::results_type& results) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Stamped on failure as well, so a failed resolution also has a measurable duration.
    stamps_.dnsEnd = nowNs();
  }
  // A failed resolution does not stop the test: addServer() can still supply a server, and
  // otherwise the owner has to call stop().
  if (error) return;
  for (const auto& entry : results) addServer(entry.endpoint());
}

void StunMapping::addServer(const UdpEndpoint& server) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopped_ || learned(fastestServer_)) return;
    // insert() reports false for an endpoint already in the set, so a server both resolved and
    // added by hand is asked once.
    if (!knownServers_.insert(server).second) return;
  }
  sendBindingRequest(server);
}

void StunMapping::sendBindingRequest(const UdpEndpoint& server) {
  TLOG(trace) << "Sending stun packet to " << server;
  std::lock_guard<std::mutex> guard(mutex_);
  if (stopped_) return;
  sendRequestLocked(server, &StunMapping::handleBindingResponse);
}

void StunMapping::sendRequestLocked(const UdpEndpoint& destination,
                                    void (StunMapping::*handler)(const error_code&,
                                                                 const StunResponse&)) {
  // The handler's shared pointer keeps the test alive while the request waits, so the test needs
  // no member for its requests. Each call builds a new message and with it a new transaction id,
  // which keeps the answers of parallel requests apart.
  RetransmitableStunRequest::create(
      io_, socket_, destination, makeBindingRequest(false, false),
      [self = shared_from_this(), handler](const error_code& error, const StunResponse& response) {
        ((*self).*handler)(error, response);
      },
      std::make_shared<DefaultRetransmissionPolicy>());
}

void StunMapping::handleBindingResponse(const error_code& error, const StunResponse& response) {
  // An error ends only this server's request; the requests to the other servers go on and can
  // still provide the fastest one.
  if (error) {
    TLOG(error) << "Data recv failed " << error.value() << " message " << error.message();
    return;
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopped_) return;
  }
  if (response && response->second.messageType == kBindingSuccessResponse) {
    handleMappingResponse(response->first, response->second);
  }
}

void StunMapping::handleMappingResponse(const UdpEndpoint& sender, const StunMessage& message) {
  const std::optional<UdpEndpoint> mapped = getMappedAddress(message);
  const std::optional<UdpEndpoint> xorMapped = getXorMappedAddress(message);
  const std::optional<UdpEndpoint> changed = getChangedAddress(message);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Check and assignment share one lock, so of two answers handled in parallel just one becomes
    // the fastest server and sends the follow-ups; the later one returns here.
    if (learned(fastestServer_)) return;
    // An answer without an alternate address cannot lead to the follow-ups. It leaves
    // fastestServer_ unset, so a later, complete answer can still win.
    if ((mapped || xorMapped) && changed) fastestServer_ = sender;
  }
  if (!mapped && !xorMapped) return;
  // The findings are stored before the follow-up requests go out: their answers can complete
  // the test (and let the client read the result) before this thread continues.
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (mapped) mappedEndpoint_ = *mapped;
    // Stored second so that the XOR form wins when both are present.
    if (xorMapped) mappedEndpoint_ = *xorMapped;
  }
  if (!changed) return;
  // Something on the path that rewrites plain addresses inside packets misses the XORed copy. For
  // example, MAPPED-ADDRESS with port 4000 beside XOR-MAPPED-ADDRESS with port 5000 sets the flag,
  // and port 5000 is used from here on.
  if (mapped && xorMapped && *mapped != *xorMapped) {
    TLOG_LIMITED(error) << "Mapped ep != xor mapped ep, probably due to generic nat alg.";
    std::lock_guard<std::mutex> guard(mutex_);
    genericNatAlg_ = true;
  }
  // At least one of the two is set after the check above, so *mapped is valid when the XOR form is
  // absent.
  const UdpEndpoint primary = xorMapped ? *xorMapped : *mapped;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (fastestServerCallback_) {
      fastestServerCallback_(makeTarvoErrorCode(tarvoerr::success), sender);
      // Cleared after the call so that stop() does not report a cancellation for a server already
      // delivered.
      fastestServerCallback_ = nullptr;
    }
  }
  // Each of the three takes the lock and checks stopped_ itself, so a stop() in between drops the
  // remaining ones.
  sendHairpinRequest(primary);
  sendChangedPortRequest(sender, *changed);
  sendChangedAddressRequest(*changed);
}

void StunMapping::sendHairpinRequest(const UdpEndpoint& ownMapped) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (stopped_) return;
  sendRequestLocked(ownMapped, &StunMapping::hairpinReceived);
}

void StunMapping::sendChangedPortRequest(const UdpEndpoint& server, const UdpEndpoint& changed) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (stopped_) return;
  // Stamped again right before the send, so that udpEnd - udpStart covers this one exchange and
  // not the time since construction.
  stamps_.udpStart = nowNs();
  // Only the port differs from the first request: a server answering on port 3478 with alternate
  // port 3479 is asked at its own address on port 3479.
  sendRequestLocked(UdpEndpoint(server.address(), changed.port()),
                    &StunMapping::changedPortReceived);
}

void StunMapping::sendChangedAddressRequest(const UdpEndpoint& changed) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (stopped_) return;
  sendRequestLocked(changed, &StunMapping::changedAddressReceived);
}

void StunMapping::hairpinReceived(const error_code& error, const StunResponse&) {
  TLOG(trace) << "StunClient::hairpinReceived";
  // The answer's content does not matter. StunSocket matches by transaction id alone, so the
  // request itself, looped back by the NAT to this socket, already counts as the answer.
  if (error) return;
  std::lock_guard<std::mutex> guard(mutex_);
  hairpin_ = true;
}

namespace {

// The endpoint a follow-up answer reports (XOR-MAPPED-ADDRESS before MAPPED-ADDRESS).
std::optional<UdpEndpoint> reportedEndpoint(const error_code& error, const StunResponse& response) {
  if (error || !response) return std::nullopt;
  if (std::optional<UdpEndpoint> xorMapped = getXorMappedAddress(response->second)) {
    return xorMapped;
  }
  return getMappedAddress(response->second);
}

}  // namespace

// Each follow-up answer is stored together with its done mark: the other answer, arriving on
// another thread, may complete the test at once, and the client then reads both.
void StunMapping::changedPortReceived(const error_code& error, const StunResponse& response) {
  TLOG(trace) << "StunClient::changedPortReceived";
  const std::optional<UdpEndpoint> reported = reportedEndpoint(error, response);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stamps_.udpEnd = nowNs();
    if (changedPortDone_) return;
    changedPortDone_ = true;
    if (reported) mappedChangedPort_ = *reported;
  }
  // A failed request is marked done but does not complete the test. If this one times out first
  // and the alternate address answers later, that answer finds both marks and stops; in the
  // reverse order the test waits for its owner.
  if (error) return;
  checkDone();
}

void StunMapping::changedAddressReceived(const error_code& error, const StunResponse& response) {
  TLOG(trace) << "StunClient::changedAddressReceived";
  const std::optional<UdpEndpoint> reported = reportedEndpoint(error, response);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (changedAddressDone_) return;
    // Set even on an error, with mappedChangedAddress_ left at its default, so an unset endpoint
    // here means that no address was reported.
    changedAddressDone_ = true;
    if (reported) mappedChangedAddress_ = *reported;
  }
  if (error) return;
  checkDone();
}

// Copies the condition out because stop() locks mutex_ itself. Both answers may see it true on two
// threads; stopped_ then lets one stop() take effect.
void StunMapping::checkDone() {
  bool both = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    both = changedPortDone_ && changedAddressDone_;
  }
  if (both) stop();
}

void StunMapping::stop() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (stopped_) return;
  stopped_ = true;
  if (doneCallback_) {
    // Posted instead of called, so the callback runs without mutex_ held and can read the results
    // through the getters.
    asio::post(io_, std::move(doneCallback_));
    // A moved-from std::function has an unspecified value, so it is emptied explicitly.
    doneCallback_ = nullptr;
  }
  if (fastestServerCallback_) {
    asio::post(io_, [callback = std::move(fastestServerCallback_)] {
      callback(makeTarvoErrorCode(tarvoerr::canceled), UdpEndpoint());
    });
    fastestServerCallback_ = nullptr;
  }
  // close() ends the waiting requests but leaves the UDP socket open, so a holder of
  // getStunSocket() can still take it over with its NAT mapping.
  socket_->close();
  resolver_.cancel();
}

UdpEndpoint StunMapping::mappedEndpoint() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return mappedEndpoint_;
}

UdpEndpoint StunMapping::mappedChangedPort() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return mappedChangedPort_;
}

UdpEndpoint StunMapping::mappedChangedAddress() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return mappedChangedAddress_;
}

UdpEndpoint StunMapping::fastestServer() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return fastestServer_;
}

// Returns a copy, which the caller can iterate while other threads go on adding servers.
std::set<UdpEndpoint> StunMapping::knownServers() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return knownServers_;
}

bool StunMapping::hairpin() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return hairpin_;
}

bool StunMapping::genericNatAlg() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return genericNatAlg_;
}

bool StunMapping::stopped() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return stopped_;
}

// Copies the four stamps under one lock, so they belong to the same moment.
StunMapping::TimeStamps StunMapping::timeStamps() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return stamps_;
}

}  // namespace tarvo::stun
