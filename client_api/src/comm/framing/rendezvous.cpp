/*
 * Finds a UDP path to a peer by sending U_CONNECT packets from one or more local sockets to the
 * peer's known addresses and, when the flags call for it, to random ports. A three-step exchange,
 * sequence 0 answered by 1 and 1 by 2, picks one socket and remote endpoint as the winner. Four
 * timers drive the sending and the time limit, while each socket has its own chain of receives.
 * Handlers may run on several workers, so shared state is guarded by lock_, which helpers take
 * themselves and callers must therefore not hold. An attempt ends with cancelAll, then finish,
 * which reports the result at most once.
 */
#include "comm/framing/rendezvous.h"

#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/configuration.h"
#include "base/endpoint.h"
#include "base/log.h"
#include "base/log_rate_limit.h"
#include "comm/packet/logutil.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadendpoint.h"
#include "comm/packet/payloadnonce.h"
#include "util/buffer.h"
#include "util/tarvo_error.h"
#include "util/udp_socket.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {

namespace {

using boost::system::error_code;
using UdpEndpoint = boost::asio::ip::udp::endpoint;

constexpr int kFirstResendMs = 5;
constexpr int kResendMs = 1000;
constexpr int kFirstPortsMs = 5;
// With kPortsPerTick at 10, one tick every 50 ms tries about 200 ports a second.
constexpr int kPortsMs = 50;
constexpr int kPortsPerTick = 10;
constexpr int kSocketsMs = 20;
constexpr std::size_t kReceiveBufferSize = 512;
// Compared with the whole flags value, not as a bit mask: flags of 7 match, flags of 15 do not.
constexpr std::uint8_t kPortChangingNat = 7;

const UdpEndpoint& unspecified() {
  static const UdpEndpoint any(boost::asio::ip::address_v4::any(), 0);
  return any;
}

bool isUnspecified(const boost::asio::ip::address& address) { return address.is_unspecified(); }

// Feeds log lines only, so a failed lookup is ignored.
std::uint16_t localPort(udp::socket& socket) {
  error_code ignored;
  return socket.localEndpoint(ignored).port();
}

}  // namespace

// Sequence 0 carries only the destination endpoint; 1 and 2 add `myAddress` as a second one, and 2
// also carries the keep-alive interval. Endpoint order matters, because handlePacket looks them up
// by index 0 and 1.
std::shared_ptr<Packet> makeRendezvousPacket(std::uint32_t spNsi, std::uint16_t sequence,
                                             const UdpEndpoint& destination,
                                             const UdpEndpoint& myAddress) {
  Nsi nsi;
  nsi.sp = spNsi;
  auto packet =
      std::make_shared<Packet>(Packet::kProtocolVersion, PacketType::U_CONNECT, sequence, nsi, 0);
  packet->addPayload(std::make_shared<PayloadEP>(destination));
  if (sequence != 0) packet->addPayload(std::make_shared<PayloadEP>(myAddress));
  if (sequence == 2) {
    const auto interval = static_cast<std::uint32_t>(Configuration::microKeepAliveInterval());
    // Big-endian, whatever the host's byte order: an interval of 1000 (0x3E8) becomes 00 00 03 E8.
    const std::uint8_t bytes[4] = {
        static_cast<std::uint8_t>(interval >> 24), static_cast<std::uint8_t>(interval >> 16),
        static_cast<std::uint8_t>(interval >> 8), static_cast<std::uint8_t>(interval)};
    packet->addPayload(std::make_shared<PayloadNonce>(sizeof bytes, bytes));
  }
  return packet;
}

Rendezvous::Rendezvous(std::string name, std::uint32_t spNsi)
    : name_(std::move(name)), spNsi_(spNsi), winnerEndpoint_(unspecified()) {
  std::random_device seed;
  portGenerator_.seed(seed());
}

// Pending operations hold a shared pointer to this object, so none is outstanding here and no lock
// is needed. A winning socket has already left sockets_ and is not closed.
Rendezvous::~Rendezvous() {
  for (const SocketPtr& socket : sockets_) {
    error_code error;
    socket->close(error);
    if (error) TLOG(error) << "Could not close socket" << error.message();
  }
}

// A null socket or a repeated call returns without effect, and the handler passed in is then never
// called. The two flags are carried out of the locked block because armTimer and startReceive lock
// again and the mutex is not recursive.
void Rendezvous::start(SocketPtr mainSocket, const IpxInfo& own, const IpxInfo& peer,
                       Handler handler) {
  bool openManySockets = false;
  bool openManyPorts = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (state_ != CREATED || !mainSocket) return;
    boost::asio::io_context& io = mainSocket->ioContext();
    timeoutTimer_ = std::make_unique<boost::asio::steady_timer>(io);
    socketsTimer_ = std::make_unique<boost::asio::steady_timer>(io);
    portsTimer_ = std::make_unique<boost::asio::steady_timer>(io);
    resendTimer_ = std::make_unique<boost::asio::steady_timer>(io);

    handler_ = std::move(handler);
    mainSocket_ = mainSocket;
    sockets_.insert(mainSocket);
    // Set before any timer is armed and not changed afterwards, so the ports and sockets timers
    // can read it without the lock.
    peerGlobal_ = peer.globalEndpoint();
    if (!isUnspecified(peerGlobal_.address())) {
      // Our own flags lead to many local sockets, the peer's to many remote ports; both can apply
      // at once. Each aims at the peer's global address, so neither is tried without one.
      openManySockets = own.flags() == kPortChangingNat;
      openManyPorts = peer.flags() == kPortChangingNat;
      if (openManySockets || openManyPorts) statistics_.rendezvousType = 1;
    }
    statistics_.ownIpxFlags = own.flags();
    statistics_.peerIpxFlags = peer.flags();
    statistics_.peerGlobalAddress = peerGlobal_.address();
    TLOG(trace) << "Rendezvous connect ipxMe " << static_cast<unsigned>(own.flags()) << " ipxPeer "
                << static_cast<unsigned>(peer.flags())
                << " openManySockets: " << (openManySockets ? 1 : 0)
                << " openManyPorts: " << (openManyPorts ? 1 : 0);
    // Either address may be missing. With both missing the set stays empty, and only a packet from
    // the peer can bring success before the time-out.
    if (!isUnspecified(peerGlobal_.address())) candidates_.insert(peerGlobal_);
    if (!isUnspecified(peer.privateEndpoint().address())) {
      candidates_.insert(peer.privateEndpoint());
    }
    state_ = RUNNING;
  }
  armTimer(*timeoutTimer_, Configuration::rendezvousTimeout(), &Rendezvous::onTimeout);
  if (openManyPorts) armTimer(*portsTimer_, kFirstPortsMs, &Rendezvous::onPortsTimer);
  if (openManySockets) armTimer(*socketsTimer_, kSocketsMs, &Rendezvous::onSocketsTimer);
  armTimer(*resendTimer_, kFirstResendMs, &Rendezvous::onResendTimer);
  startReceive(mainSocket);
}

// Reports the same error as a time-out. Once a result has been handed over, finish has no handler
// left and nothing more is reported.
void Rendezvous::stop() {
  cancelAll();
  finish(tarvoerr::rendezvous_connect_failed);
}

int Rendezvous::state() const {
  std::lock_guard<std::mutex> guard(lock_);
  return state_;
}

UdpEndpoint Rendezvous::winnerEndpoint() const {
  std::lock_guard<std::mutex> guard(lock_);
  return winnerEndpoint_;
}

Rendezvous::SocketPtr Rendezvous::winnerSocket() const {
  std::lock_guard<std::mutex> guard(lock_);
  return winnerSocket_;
}

// Returns a copy, so the caller can read it without the lock while the attempt goes on counting.
std::shared_ptr<RendezvousStats> Rendezvous::statistics() const {
  std::lock_guard<std::mutex> guard(lock_);
  return std::make_shared<RendezvousStats>(statistics_);
}

void Rendezvous::armTimer(boost::asio::steady_timer& timer, int milliseconds,
                          void (Rendezvous::*onFire)(const error_code&)) {
  // Timers are armed and cancelled under the lock: a timer handler re-arming on one worker must
  // not race with cancelAll on another.
  std::lock_guard<std::mutex> guard(lock_);
  if (!runningLocked()) return;
  timer.expires_after(std::chrono::milliseconds(milliseconds));
  // The captured shared pointer keeps this object alive until the wait fires or is cancelled.
  timer.async_wait(
      [self = shared_from_this(), onFire](const error_code& error) { ((*self).*onFire)(error); });
}

void Rendezvous::onTimeout(const error_code& error) {
  // A cancelled wait arrives here with an error set. Cancelling cannot recall a handler already
  // queued as successful, so the other timer handlers also check the running state.
  if (error) return;
  cancelAll();
  finish(tarvoerr::rendezvous_connect_failed);
}

void Rendezvous::onResendTimer(const error_code& error) {
  if (error) return;
  std::set<UdpEndpoint, UdpEndpointLess> candidates;
  SocketPtr socket;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!runningLocked()) return;
    // Copied so that the lock is free again before sendRendezvous takes it. Sends happen at about
    // 5, 1005 and 2005 ms, from the main socket only.
    candidates = candidates_;
    socket = mainSocket_;
  }
  for (const UdpEndpoint& candidate : candidates)
    sendRendezvous(socket, 0, candidate, unspecified());
  armTimer(*resendTimer_, kResendMs, &Rendezvous::onResendTimer);
}

void Rendezvous::onPortsTimer(const error_code& error) {
  if (error) return;
  SocketPtr socket;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!runningLocked()) return;
    socket = mainSocket_;
  }
  for (int i = 0; i < kPortsPerTick; ++i) {
    // Only this timer's chain draws from the generator, one handler at a time.
    const auto port = static_cast<std::uint16_t>(1024 + portGenerator_() % 64500);
    {
      // Counted before the send, for the same reason as the extra sockets.
      std::lock_guard<std::mutex> guard(lock_);
      if (finished_) break;
      ++statistics_.portsOpened;
    }
    sendRendezvous(socket, 0, UdpEndpoint(peerGlobal_.address(), port), unspecified());
  }
  armTimer(*portsTimer_, kPortsMs, &Rendezvous::onPortsTimer);
}

// Opens one extra socket per tick and sends from it once; later resends use the main socket alone.
// The chain ends at the limit or when a socket cannot be opened.
void Rendezvous::onSocketsTimer(const error_code& error) {
  if (error) return;
  std::size_t count = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!runningLocked()) return;
    count = sockets_.size();
  }
  const int limit = Configuration::socketsForSymNatTraversal();
  // The main socket is counted too: a limit of 10 allows 9 extra sockets, opened over about 180
  // ms.
  if (count >= static_cast<unsigned>(limit)) return;
  SocketPtr socket = openSocket();
  if (!socket) return;
  sendRendezvous(socket, 0, peerGlobal_, unspecified());
  armTimer(*socketsTimer_, kSocketsMs, &Rendezvous::onSocketsTimer);
  startReceive(socket);
}

Rendezvous::SocketPtr Rendezvous::openSocket() {
  auto socket = std::make_shared<udp::socket>(mainSocket_->ioContext());
  const error_code error = socket->openIpv4();
  if (error) {
    TLOG(error) << "Could not open udp socket" << error.message();
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(lock_);
  if (finished_) {
    // Opened while the attempt ended: it would never be closed by anyone else.
    error_code ignored;
    socket->close(ignored);
    return nullptr;
  }
  sockets_.insert(socket);
  // Counted before its first send: an answer to that send may end the attempt at once.
  ++statistics_.socketsOpened;
  return socket;
}

// Encoding and logging are done before locking. The caller must not hold lock_.
void Rendezvous::sendRendezvous(const SocketPtr& socket, std::uint16_t sequence,
                                const UdpEndpoint& destination, const UdpEndpoint& myAddress) {
  TLOG(trace) << "Sending on socket " << socket.get() << " rendezvous seq " << sequence << " to "
              << destination << ". My address " << myAddress;
  std::shared_ptr<Packet> packet = makeRendezvousPacket(spNsi_, sequence, destination, myAddress);
  std::shared_ptr<OBufferOwner> encoded = packet->encodedBuffer();
  if (!encoded) return;
  logSentPacket(localPort(*socket), Endpoint(destination), packet);
  std::lock_guard<std::mutex> guard(lock_);
  // Checked under the same lock cancelAll closes sockets with, so no send starts on a socket it
  // has closed.
  if (finished_) return;
  socket->asyncSendTo(encoded->begin(), encoded->used(), destination,
                      [self = shared_from_this(), encoded](const error_code& error, std::size_t) {
                        if (error) TLOG(error) << "Cannot send packet " << error.message();
                      });
}

void Rendezvous::startReceive(const SocketPtr& socket) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!runningLocked()) return;
  // Each receive gets its own buffer and sender endpoint, owned by the completion, so they outlive
  // this call and are not shared between sockets.
  std::shared_ptr<std::uint8_t[]> buffer(new std::uint8_t[kReceiveBufferSize]);
  auto sender = std::make_shared<UdpEndpoint>();
  socket->asyncReceiveFrom(buffer.get(), kReceiveBufferSize, *sender,
                           [self = shared_from_this(), socket, buffer, sender](
                               const error_code& error, std::size_t bytes) {
                             self->onReceive(socket, buffer, sender, error, bytes);
                           });
}

void Rendezvous::onReceive(const SocketPtr& socket, const std::shared_ptr<std::uint8_t[]>& buffer,
                           const std::shared_ptr<UdpEndpoint>& sender, const error_code& error,
                           std::size_t bytes) {
  if (error) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!runningLocked()) return;
  }
  auto packet = std::make_shared<Packet>(buffer.get(), bytes, Endpoint(*sender));
  packet->readPayloads(nullptr);
  logReceivedPacket(localPort(*socket), Endpoint(*sender), packet);
  if (!packet->isValid()) {
    TLOG(debug) << name_ << " !valid";
  } else if (packet->nsiSP() != spNsi_) {
    TLOG(debug) << name_ << " pck->nsiSP() != con.spnsi";
  } else {
    handlePacket(socket, *sender, *packet);
  }
  // Also true when another socket won in the meantime. Both handlers may then reach cancelAll and
  // finish, but only the first finds a handler to post.
  if (state() != CONCLUDED) {
    startReceive(socket);
    return;
  }
  // Losing sockets are closed and finished_ is set before the result is posted, so the handler
  // never sees the attempt still sending.
  cancelAll();
  finish(tarvoerr::success);
}

// Answers go to the address the packet came from, not to one written inside it. If A sends 0, B
// answers 1; A then sends 2 and concludes, and B concludes when 2 arrives. A packet without a
// first endpoint is dropped unanswered.
void Rendezvous::handlePacket(const SocketPtr& socket, const UdpEndpoint& sender,
                              const Packet& packet) {
  std::shared_ptr<Payload> crypto;
  std::shared_ptr<Payload> first = packet.findPayload(PayloadType::EP, 0, crypto);
  UdpEndpoint destination;
  if (!first || !first->udpEndpoint(destination)) {
    TLOG(debug) << name_ << " No EP(1)";
    return;
  }
  UdpEndpoint myAddress = unspecified();
  std::shared_ptr<Payload> second = packet.findPayload(PayloadType::EP, 1, crypto);
  if (!second || !second->udpEndpoint(myAddress)) {
    myAddress = unspecified();
    TLOG(debug) << name_ << " RENDEZVOUS Content: " << destination;
  }
  switch (packet.sequence()) {
    case 0:
      sendRendezvous(socket, 1, sender, myAddress);
      break;
    case 1:
      // Sent before concluding: once the state is CONCLUDED, a receive on another socket may run
      // cancelAll, after which sendRendezvous drops packets and the peer would miss its 2.
      sendRendezvous(socket, 2, sender, myAddress);
      concludeConnection(socket, sender);
      break;
    case 2:
      concludeConnection(socket, sender);
      break;
    default:
      TLOG_LIMITED(error) << "Received packet with invalid sequence number." << packet.sequence();
      break;
  }
}

// The first caller wins; later ones leave the winner unchanged.
void Rendezvous::concludeConnection(const SocketPtr& socket, const UdpEndpoint& endpoint) {
  std::lock_guard<std::mutex> guard(lock_);
  TLOG(trace) << "concludeConnection called " << endpoint;
  // After a time-out or stop the sockets are closed: a late answer must not win.
  if (state_ == CONCLUDED || finished_) return;
  state_ = CONCLUDED;
  // Taken out of the set so that neither cancelAll nor the destructor closes the socket handed to
  // the user.
  sockets_.erase(socket);
  winnerSocket_ = socket;
  winnerEndpoint_ = endpoint;
}

// Can be called repeatedly and before start, when the timers are still null. Closing the sockets
// ends their pending receives, whose completions then release their hold on this object.
void Rendezvous::cancelAll() {
  std::lock_guard<std::mutex> guard(lock_);
  finished_ = true;
  for (auto* timer : {&timeoutTimer_, &socketsTimer_, &portsTimer_, &resendTimer_}) {
    if (*timer) (*timer)->cancel();
  }
  for (const SocketPtr& socket : sockets_) {
    error_code error;
    socket->close(error);
    if (error) TLOG(error) << "Could not close socket" << error.message();
  }
  sockets_.clear();
}

void Rendezvous::finish(int value) {
  Handler handler;
  SocketPtr socket;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!handler_) return;
    handler = std::move(handler_);
    // A moved-from handler might still test as set, so it is cleared explicitly to keep a second
    // call from posting again.
    handler_ = nullptr;
    socket = mainSocket_;
  }
  // Posted instead of called directly, so the handler runs without lock_ and never inside the
  // caller's stop().
  boost::asio::post(socket->ioContext(),
                    [handler = std::move(handler), value] { handler(makeTarvoErrorCode(value)); });
}

}  // namespace tarvo
