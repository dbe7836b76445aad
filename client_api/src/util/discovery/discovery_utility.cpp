/*
 * Broadcasts a small request from one UDP socket per active interface and gathers the replies into
 * a set keyed by peer id. start opens the sockets, arms a time-out and an interval timer and sends
 * the first pass; from then on handlers on the io_context drive it: onIntervalTimer resends,
 * handleReceive parses, stores and re-arms. All endings meet in finish, which closes the sockets
 * and hands the results to the callback once. The mutex guards the state that handlers on several
 * threads share, and each handler holds a shared_ptr, so the object lives until the last one has
 * run.
 */
#include "util/discovery/discovery_utility.h"

#include <algorithm>
#include <chrono>
#include <iomanip>
#include <sstream>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>

#include "base/configuration.h"
#include "base/log.h"
#include "util/address_util.h"
#include "util/buffer.h"

TARVO_LOG_MODULE(DISCOVERY)

namespace tarvo {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

namespace {

constexpr std::uint32_t kRequestMagic = 0x00000001;
constexpr std::uint32_t kReplyMagic = 0x00800001;
constexpr std::size_t kMaxNameSize = 255;

// Where the request of the socket bound to `local` goes: the limited broadcast address, which
// Linux sends out of the interface that owns the bound source address only (also a
// point-to-point one); a socket bound to 127.0.0.1 asks 127.0.0.1.
asio::ip::address_v4 requestDestination(const asio::ip::address_v4& local) {
  if (local == asio::ip::address_v4::loopback()) return local;
  return asio::ip::address_v4::broadcast();
}

}  // namespace

std::string discoveredPeerKindText(std::uint8_t kind) {
  switch (kind) {
    case LocalDiscoveredPeer::MICRO_DEVICE:
      return "MicroDevice";
    case LocalDiscoveredPeer::SERVER_PEER:
      return "ServerPeer";
    case LocalDiscoveredPeer::GSP:
      return "GSP";
    default: {
      std::ostringstream out;
      // Without the cast the one-byte kind would print as a character; kind 10 gives "0xa".
      out << "0x" << std::hex << static_cast<unsigned>(kind);
      return out.str();
    }
  }
}

std::vector<std::uint8_t> makeDiscoveryRequest(const std::string& name) {
  const std::string cut = name.substr(0, kMaxNameSize);
  // Three 32-bit words, the name and its zero byte: "*" makes 14 bytes, and a name of 300
  // characters, cut to 255, makes 268.
  std::vector<std::uint8_t> bytes(12 + cut.size() + 1);
  OBuffer out(bytes.data(), bytes.size());
  out.writeU32(kRequestMagic);
  out.writeU32(0);
  out.writeU32(0);
  out.writeCString(cut);
  return bytes;
}

const char* discoveryReplyStatusText(DiscoveryReplyStatus status) {
  switch (status) {
    case DiscoveryReplyStatus::ok:
      return "ok";
    case DiscoveryReplyStatus::too_short:
      return "too short";
    case DiscoveryReplyStatus::too_long:
      return "too long";
    case DiscoveryReplyStatus::bad_header:
      return "invalid header";
    case DiscoveryReplyStatus::id_unterminated:
      return "id without its zero byte";
  }
  return "unknown";
}

// Works on locals and writes to peer only after the last check, so a rejected reply leaves peer as
// it was.
DiscoveryReplyStatus parseDiscoveryReply(const std::uint8_t* data, std::size_t size,
                                         const udp::endpoint& sender, LocalDiscoveredPeer& peer) {
  // The fixed fields take 19 bytes (four words, a port and a kind), and an empty id still needs
  // its zero byte, which makes the minimum of 20.
  if (size < kDiscoveryReplyMinSize) return DiscoveryReplyStatus::too_short;
  // On Linux a longer datagram is cut to the 1501-byte receive buffer, so it still arrives here
  // above the limit instead of passing as a whole reply.
  if (size > kDiscoveryDatagramMaxSize) return DiscoveryReplyStatus::too_long;
  IBuffer in(data, size);
  std::uint32_t magic = 0;
  std::uint32_t zero = 1;
  if (!in.readU32(magic) || !in.readU32(zero) || magic != kReplyMagic || zero != 0) {
    return DiscoveryReplyStatus::bad_header;
  }
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  std::uint8_t kind = 0;
  if (!in.skip(4) || !in.readU32(address) || !in.readU16(port) || !in.readU8(kind)) {
    return DiscoveryReplyStatus::too_short;
  }
  std::string id;
  if (!in.readCString(id)) return DiscoveryReplyStatus::id_unterminated;
  // Pairs up to the first that cannot be read whole (a key without a value, or a value without
  // its zero byte); a repeated key replaces the earlier value.
  MicroInfo info;
  std::uint8_t key = 0;
  std::string value;
  while (in.readU8(key) && in.readCString(value)) info.entries()[key] = std::move(value);
  peer.id = std::move(id);
  peer.kind = kind;
  // With address 0 the port in the reply is ignored too: both parts come from the sender.
  peer.endpoint = address != 0 ? udp::endpoint(asio::ip::address_v4(address), port) : sender;
  peer.info = std::move(info);
  return DiscoveryReplyStatus::ok;
}

SocketOwner::SocketOwner(asio::io_context& io)
    : socket(io), buffer(kDiscoveryDatagramMaxSize + 1) {}

SocketOwner::~SocketOwner() {
  // The error_code form of close keeps the destructor from throwing; a socket that finish has
  // closed already is no problem.
  error_code ignored;
  socket.close(ignored);
}

std::shared_ptr<SocketOwner> makeSocketOwner(asio::io_context& io) {
  return std::make_shared<SocketOwner>(io);
}

std::shared_ptr<DiscoveryUtility> makeDiscoveryUtility(asio::io_context& io, std::uint16_t port,
                                                       const std::string& name) {
  return std::make_shared<DiscoveryUtility>(io, port, name);
}

DiscoveryUtility::DiscoveryUtility(asio::io_context& io, std::uint16_t port,
                                   const std::string& name)
    : io_(io),
      name_(name),
      port_(port),
      request_(makeDiscoveryRequest(name)),
      wildcard_(name == "*"),
      timeoutTimer_(io),
      intervalTimer_(io) {}

DiscoveryUtility::~DiscoveryUtility() = default;

// Takes the lock because IO threads may change the counter while another thread asks.
int DiscoveryUtility::passesSent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return passes_;
}

int DiscoveryUtility::acceptedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return accepted_;
}

void DiscoveryUtility::start(Callback callback) {
  // Needs an object already owned by a shared_ptr, as makeDiscoveryUtility creates it; otherwise
  // this throws.
  auto self = shared_from_this();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_) {
      TLOG(error) << name_ << ": discovery started twice";
      return;
    }
    started_ = true;
    // Stored before any socket opens, so that a finish from another thread during the set-up
    // already finds the callback to deliver to.
    callback_ = std::move(callback);
    if (done_) {  // finished before it started: deliver the empty result all the same
      // Posted, not called: finish locks the same non-recursive mutex, which is held here, and the
      // callback belongs on an IO thread.
      asio::post(io_, [self] { self->finish(); });
      return;
    }
  }
  if (Configuration::disableLocalDiscovery()) {
    asio::post(io_, [self] { self->finish(); });
    return;
  }
  if (!openSockets()) {
    asio::post(io_, [self] { self->finish(); });
    return;
  }
  const int timeout = Configuration::localDiscoveryTimeout();
  std::lock_guard<std::mutex> lock(mutex_);
  interval_ = Configuration::localDiscoveryInterval();
  maxRetries_ = Configuration::localDiscoveryMaxRetries();
  // Without this test the timers would be armed after finish had cancelled them, and sends would
  // be the only step that notices the end.
  if (done_) return;  // finished from another thread while the sockets opened
  timeoutTimer_.expires_after(std::chrono::milliseconds(timeout));
  timeoutTimer_.async_wait([self](const error_code& error) {
    if (!error) self->finish();
  });
  // The first pass goes out at once; the interval timer only brings the later ones.
  sendRequests();
  intervalTimer_.expires_after(std::chrono::milliseconds(interval_));
  intervalTimer_.async_wait([self](const error_code& error) { self->onIntervalTimer(error); });
}

// Opens and binds without the lock, collecting the sockets in a local list, and publishes them
// under the lock at the end. A failing interface is skipped and the others go on; false means that
// no socket is usable.
bool DiscoveryUtility::openSockets() {
  std::set<std::string> interfaces;
  error_code firstError;
  if (!getActiveInterfaces(interfaces))
    firstError = error_code(errno, boost::system::system_category());
  TLOG(trace) << name_ << ": Number of interfaces: " << interfaces.size();
  std::vector<std::shared_ptr<SocketOwner>> opened;
  for (const std::string& text : interfaces) {
    TLOG(trace) << name_ << ": Trying interface: " << text;
    auto owner = makeSocketOwner(io_);
    error_code error;
    owner->socket.open(udp::v4(), error);
    if (error) {
      TLOG(error) << name_ << ": Can't open socket (" << error.value() << ") " << error.message();
      if (!firstError) firstError = error;
      continue;
    }
    // A failure here is only logged: the socket stays in use, and the loopback one does not need
    // broadcasting.
    owner->socket.set_option(asio::socket_base::broadcast(true), error);
    if (error) {
      TLOG(error) << name_ << ": Error allowing broadcasting (" << error.value() << ") "
                  << error.message();
    }
    const asio::ip::address_v4 address = asio::ip::make_address_v4(text, error);
    if (error) {
      TLOG(error) << name_ << ": Illegal interface address: " << text << " (" << error.value()
                  << ") " << error.message();
      continue;
    }
    // Port 0 lets the system choose a free port, to which the peers can reply.
    const udp::endpoint local(address, 0);
    TLOG(trace) << name_ << ": Binding to " << local;
    owner->socket.bind(local, error);
    if (error) {
      TLOG(error) << name_ << ": Can't bind to " << local << " (" << error.value() << ") "
                  << error.message();
      if (!firstError) firstError = error;
      continue;
    }
    owner->destination = udp::endpoint(requestDestination(address), port_);
    owner->localAddress = address;
    opened.push_back(std::move(owner));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (done_) return true;  // finished meanwhile; the unused sockets close with their owners
  for (auto& owner : opened) {
    sockets_.push_back(owner);
    startReceive(owner);
  }
  // Errors of single interfaces are forgotten once at least one socket works, so socketError_ is
  // set only on total failure.
  if (sockets_.empty()) socketError_ = firstError;
  return !sockets_.empty();
}

error_code DiscoveryUtility::socketError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return socketError_;
}

// Called with the mutex held.
void DiscoveryUtility::sendRequests() {
  if (done_) return;
  // Counts passes, not datagrams: with three sockets one pass sends three requests.
  ++passes_;
  for (const auto& owner : sockets_) {
    error_code error;
    const udp::endpoint local = owner->socket.local_endpoint(error);
    TLOG(trace) << name_ << ": Sending " << request_.size() << " bytes to " << owner->destination
                << " from " << local << ":\n"
                << HexDump(request_);
    // The request lives as long as the discovery, which the handler holds.
    owner->socket.async_send_to(
        asio::buffer(request_), owner->destination,
        [self = shared_from_this(), owner](const error_code&, std::size_t) {});
  }
}

// Sends one more pass and re-arms itself. The error case is the cancellation by finish; a firing
// that was already queued at that moment comes without error and is stopped by done_ instead.
void DiscoveryUtility::onIntervalTimer(const error_code& error) {
  if (error) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // The pass sent by start counts too: with maxRetries_ 3 the timer adds passes 2 and 3, and its
  // next firing ends the chain. Replies are still accepted until the time-out. A value of 1 or
  // less leaves just the first pass.
  if (done_ || passes_ >= maxRetries_) return;
  sendRequests();
  intervalTimer_.expires_after(std::chrono::milliseconds(interval_));
  intervalTimer_.async_wait(
      [self = shared_from_this()](const error_code& e) { self->onIntervalTimer(e); });
}

// Called with the mutex held.
void DiscoveryUtility::startReceive(const std::shared_ptr<SocketOwner>& owner) {
  if (done_) return;
  // Buffer and sender are members of the owner because asio writes them later; the handler's copy
  // of the pointer keeps them alive even after finish has cleared sockets_.
  owner->socket.async_receive_from(
      asio::buffer(owner->buffer), owner->sender,
      [self = shared_from_this(), owner](const error_code& error, std::size_t bytes) {
        self->handleReceive(owner, error, bytes);
      });
}

void DiscoveryUtility::handleReceive(const std::shared_ptr<SocketOwner>& owner,
                                     const error_code& error, std::size_t bytes) {
  // An error, such as the cancellation by finish, ends the receive chain of this socket, since
  // nothing re-arms it.
  if (error) {
    TLOG(trace) << name_ << " error: " << error.value() << ' ' << error.message();
    return;
  }
  // The buffer and sender are read without the lock: each socket has one receive at a time, and
  // the next starts only below, after the reply has been parsed. Re-arming earlier would let a new
  // datagram overwrite this one.
  if (handleReply(*owner, bytes)) {
    // Posted, so replies handled before the check runs still join the results.
    asio::post(io_, [self = shared_from_this()] { self->checkEarlyFinish(); });
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Dropped replies re-arm as well, so a malformed datagram cannot stop the search.
  startReceive(owner);
}

bool DiscoveryUtility::handleReply(const SocketOwner& owner, std::size_t bytes) {
  const udp::endpoint& sender = owner.sender;
  // The count can be 1501, one above the limit, so the dump is capped at 1500.
  TLOG(trace) << name_ << ": Received " << bytes << " bytes from " << sender << ":\n"
              << HexDump(owner.buffer.data(), std::min(bytes, kDiscoveryDatagramMaxSize));
  LocalDiscoveredPeer peer;
  const DiscoveryReplyStatus status = parseDiscoveryReply(owner.buffer.data(), bytes, sender, peer);
  switch (status) {
    case DiscoveryReplyStatus::ok:
      break;
    case DiscoveryReplyStatus::too_short:
      TLOG(trace) << name_ << ": " << bytes << " bytes discarded "
                  << " expect at least " << kDiscoveryReplyMinSize << " with 0x" << std::hex
                  << kReplyMagic << std::dec << ",0";
      return false;
    case DiscoveryReplyStatus::bad_header:
      TLOG(trace) << name_ << ": discarding packet due to invalid header";
      return false;
    case DiscoveryReplyStatus::id_unterminated:
      TLOG(trace) << name_ << ": cannot read id from packet";
      return false;
    default:
      TLOG(trace) << name_ << ": discarding packet from " << sender << ": "
                  << discoveryReplyStatusText(status);
      return false;
  }
  // Not read from the socket: finish may be closing it on another thread.
  peer.localAddress = owner.localAddress;
  int accepted = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Repeated answers count here but not in results_: a device that answers three passes gives
    // accepted_ 3 and one result.
    accepted = ++accepted_;
    results_.insert(peer);  // the first reply per id stays
  }
  TLOG(trace) << name_ << ": Peer[" << accepted << "]: " << discoveredPeerKindText(peer.kind)
              << " '" << peer.id << "' ep=" << peer.endpoint << " from " << sender << " infomap "
              << peer.info;
  return true;
}

void DiscoveryUtility::checkEarlyFinish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The id is not compared with the name: any accepted reply ends a search by name, while a
    // wildcard search runs to the time-out.
    if (wildcard_ || results_.empty()) return;
  }
  // Called after the block has released the mutex, because finish locks it again.
  finish();
}

void DiscoveryUtility::finish() {
  Callback callback;
  LocalDiscoveredPeers results;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // done_ alone is not enough: when finish ran before start, done_ is set but nothing was
    // delivered, and the finish posted by start must still get through to the stored callback.
    if (done_ && !callback_) return;
    done_ = true;
    error_code ignored;
    timeoutTimer_.cancel(ignored);
    intervalTimer_.cancel(ignored);
    for (const auto& owner : sockets_) {
      // Pending receives complete with an error, and their handlers then drop the references that
      // keep the owner and this discovery alive.
      owner->socket.cancel(ignored);
      owner->socket.shutdown(asio::socket_base::shutdown_both, ignored);
      owner->socket.close(ignored);
    }
    sockets_.clear();
    // Taking the callback out under the lock is what makes it run once: of two threads in finish,
    // the second finds it empty.
    callback.swap(callback_);
    results = results_;
  }
  // Outside the lock, so that the callback may use this discovery (or start another).
  if (callback) callback(results);
}

bool DiscoveryUtility::discover(LocalDiscoveredPeers& results) {
  // Returns before start, so results keeps its old content and the object can still be started.
  if (port_ == 0) return false;
  // Shared because std::function needs a copyable callable, and a promise cannot be copied.
  auto promise = std::make_shared<std::promise<LocalDiscoveredPeers>>();
  std::future<LocalDiscoveredPeers> future = promise->get_future();
  start([promise](const LocalDiscoveredPeers& found) { promise->set_value(found); });
  int accepted = 0;
  try {
    // Blocks until finish runs the callback. On the only IO thread this would wait for ever, since
    // the timers and receives could not run.
    results = future.get();
  } catch (const std::future_error& error) {
    // Only when the discovery was started before and its completion is gone.
    TLOG(error) << name_ << ": discovery ended without result: " << error.what();
    results.clear();
  }
  accepted = acceptedCount();
  TLOG(trace) << name_ << ": Found " << results.size() << " device(s) in " << accepted
              << " response(s)";
  return !results.empty();
}

}  // namespace tarvo
