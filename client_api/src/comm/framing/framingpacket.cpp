/*
 * Carries encrypted packets over whichever of two candidate transceivers wins the connect attempt.
 * The first candidate is preferred, and the second is used only once the first has failed. The
 * winner gets a keep-alive and a receive loop in which each completed read arms the next;
 * decrypted packets go to the receive queue, the control handler or the stream manager. sendLock_
 * covers sending, decrypting and the connect decisions, while trLock_ covers the transceiver and
 * keep-alive pointers. Where both are needed, sendLock_ is taken first.
 */
#include "comm/framing/framingpacket.h"

#include <utility>

#include <boost/asio/io_context.hpp>

#include "base/endpoint.h"
#include "base/log.h"
#include "base/log_rate_limit.h"
#include "comm/framing/framingkeepalive.h"
#include "comm/framing/transceiver.h"
#include "comm/framing/transceiver_udp.h"
#include "comm/handshake/cryptohelper.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload.h"
#include "comm/packet/payloadcrypto.h"
#include "statistics/client/statistics_automata_client.h"
#include "util/buffer.h"
#include "util/tarvo_io_service.h"

TARVO_LOG_MODULE(FRAMING)

namespace tarvo {

namespace {

// Decides whether framingClose tells the peer about the close with a control message.
bool isUdpKind(int kind) { return kind == 4 || kind == 5; }

// The framing's timers share the first transceiver's socket context when it has one.
boost::asio::io_context& ownerContext(const Transceiver* first, const Transceiver* second) {
  for (const Transceiver* transceiver : {first, second}) {
    if (transceiver == nullptr) continue;
    if (boost::asio::io_context* context = transceiver->trIoContext()) return *context;
  }
  return TarvoIoService::getIoService();
}

}  // namespace

std::shared_ptr<PacketFraming> PacketFraming::create(
    const std::string& id, std::shared_ptr<CryptoHelper> cryptoHelper,
    std::shared_ptr<Transceiver> transceiver1, std::shared_ptr<Transceiver> transceiver2,
    std::shared_ptr<StatisticsMessageClient> statistics, int connectTimeoutMs) {
  // Built first and started afterwards, because start() calls self(), which needs a shared pointer
  // that already owns the object. The custom deleter closes the framing before its members are
  // destroyed.
  std::shared_ptr<PacketFraming> framing(
      new PacketFraming(id, std::move(cryptoHelper), std::move(transceiver1),
                        std::move(transceiver2), std::move(statistics)),
      &PacketFraming::deleter);
  framing->start(connectTimeoutMs);
  return framing;
}

// The connect timer's context comes from the transceiver members, not the parameters, which have
// been moved from by then. Both members must therefore be initialised before the timer.
PacketFraming::PacketFraming(const std::string& id, std::shared_ptr<CryptoHelper> cryptoHelper,
                             std::shared_ptr<Transceiver> transceiver1,
                             std::shared_ptr<Transceiver> transceiver2,
                             std::shared_ptr<StatisticsMessageClient> statistics)
    : Framing("PacketFraming", id),
      statisticsClient_(std::move(statistics)),
      cryptoHelper_(std::move(cryptoHelper)),
      transceiver2_(std::move(transceiver2)),
      transceiver1_(std::move(transceiver1)),
      receiveBuffer_(std::make_shared<std::array<std::uint8_t, kReceiveBufferSize>>()),
      connectTimer_(ownerContext(transceiver1_.get(), transceiver2_.get())) {}

PacketFraming::~PacketFraming() {
  TLOG(debug) << "PacketFraming::~PacketFraming";
  boost::system::error_code ignored;
  connectTimer_.cancel(ignored);
}

void PacketFraming::deleter(PacketFraming* framing) {
  // Runs when the last reference goes, possibly in a destructor: nothing may escape.
  try {
    framing->framingClose();
    // framingClose returns at once on a framing closed earlier, so the keep-alive is stopped here
    // in either case; its armed waits would otherwise keep it alive.
    if (std::shared_ptr<FramingKeepAlive> keepAlive = framing->keepAlive()) keepAlive->stop();
  } catch (...) {
  }
  delete framing;
}

std::shared_ptr<PacketFraming> PacketFraming::self() {
  return std::static_pointer_cast<PacketFraming>(shared_from_this());
}

// Hands out a copy, so callers can use the transceiver without holding trLock_ and it stays alive
// even if the framing is closed meanwhile.
std::shared_ptr<Transceiver> PacketFraming::activeTransceiver() const {
  std::lock_guard<std::mutex> guard(trLock_);
  return transceiver_;
}

std::shared_ptr<FramingKeepAlive> PacketFraming::keepAlive() const {
  std::lock_guard<std::mutex> guard(trLock_);
  return keepAlive_;
}

int PacketFraming::getConnectionType() {
  std::shared_ptr<Transceiver> active = activeTransceiver();
  // Until a candidate has been chosen the type is reported as 7.
  return active ? active->getConnectionType() : 7;
}

bool PacketFraming::usesTags() {
  std::shared_ptr<Transceiver> active = activeTransceiver();
  return active && active->tagged();
}

bool PacketFraming::isReliable() {
  std::shared_ptr<Transceiver> active = activeTransceiver();
  return isReady() && active && active->isReliable();
}

// ---- connecting

void PacketFraming::start(int connectTimeoutMs) {
  std::lock_guard<std::mutex> guard(sendLock_);
  // Set before any connect begins, because the connect handlers act only in this state. They also
  // take sendLock_, which is held for the whole of start, so a transceiver must not run its
  // handler from inside trConnect.
  state_ = CONNECTING;
  std::weak_ptr<PacketFraming> weak = self();
  connectTimer_.expires_after(std::chrono::milliseconds(connectTimeoutMs));
  // The handlers hold only a weak pointer, so a pending timer or connect does not keep an
  // abandoned framing alive.
  connectTimer_.async_wait([weak](const boost::system::error_code& error) {
    if (std::shared_ptr<PacketFraming> framing = weak.lock()) framing->connectTimeout(error);
  });
  std::shared_ptr<Transceiver> first;
  std::shared_ptr<Transceiver> second;
  {
    std::lock_guard<std::mutex> trGuard(trLock_);
    first = transceiver1_;
    second = transceiver2_;
  }
  if (first) {
    first->trConnect([weak](const boost::system::error_code& error) {
      if (std::shared_ptr<PacketFraming> framing = weak.lock()) framing->tr1Connected(error);
    });
  } else if (!second) {
    TLOG(error) << id() << " no transceiver to connect";
    tr1State_ = CANDIDATE_FAILED;
    tr2State_ = CANDIDATE_FAILED;
    connectFailed();
    return;
  } else {
    // A missing first candidate counts as failed, so the relay is taken as soon as it connects
    // instead of waiting for UDP.
    tr1State_ = CANDIDATE_FAILED;
  }
  if (second) {
    second->trConnect([weak](const boost::system::error_code& error) {
      if (std::shared_ptr<PacketFraming> framing = weak.lock()) framing->tr2Connected(error);
    });
  } else {
    // Likewise, with no second candidate a failure of the first ends the attempt at once instead
    // of running into the timer.
    tr2State_ = CANDIDATE_FAILED;
  }
}

void PacketFraming::tr1Connected(const boost::system::error_code& error) {
  std::lock_guard<std::mutex> guard(sendLock_);
  std::shared_ptr<Transceiver> first;
  {
    std::lock_guard<std::mutex> trGuard(trLock_);
    first = transceiver1_;
  }
  // Passed on before the outcome is handled, because reportStatistics releases the client. After a
  // decided attempt the candidate is gone and nothing is passed.
  if (statisticsClient_ && first)
    statisticsClient_->setRendezvousStats(first->getRendezvousStats());
  TLOG(debug) << id() << " PacketFraming::tr1Connected";
  if (error) {
    TLOG(info) << id() << " tr1 failed to connect: " << error.message();
    tr1State_ = CANDIDATE_FAILED;
  } else {
    tr1State_ = CANDIDATE_CONNECTED;
  }
  // A late answer after the attempt ended (closed, failed or decided) changes nothing.
  if (closed_.load() || state_.load() != CONNECTING) return;
  if (tr1State_ == CANDIDATE_FAILED) {
    if (tr2State_ == CANDIDATE_FAILED) {
      connectFailed();
    } else if (tr2State_ == CANDIDATE_CONNECTED) {
      // The relay had connected earlier and was held back; this failure releases it. If it is
      // still connecting, neither branch runs and tr2Connected decides later.
      switchToTr2();
    }
    return;
  }
  // A time-out handler that is already queued can no longer be cancelled, but it finds the state
  // changed once it gets sendLock_ and does nothing.
  cancelConnectTimer();
  // The loser is closed before the state says connected.
  if (auto second = takeCandidates().second) second->trClose();
  useTransceiver(first);
  // Comes after useTransceiver, since the report reads the type of the active transceiver.
  reportStatistics(kReportConnected);
}

void PacketFraming::tr2Connected(const boost::system::error_code& error) {
  std::lock_guard<std::mutex> guard(sendLock_);
  if (error) {
    TLOG(info) << id() << " PacketFraming::tr2Connected: " << error.message();
    tr2State_ = CANDIDATE_FAILED;
  } else {
    TLOG(debug) << id() << " PacketFraming::tr2Connected";
    tr2State_ = CANDIDATE_CONNECTED;
  }
  if (closed_.load() || state_.load() != CONNECTING) return;
  if (tr1State_ == CANDIDATE_FAILED) {
    if (tr2State_ == CANDIDATE_FAILED) {
      connectFailed();
    } else {
      switchToTr2();
    }
  }
  // UDP still trying: a connected relay waits until UDP has failed or the timer runs out.
}

void PacketFraming::connectTimeout(const boost::system::error_code& error) {
  // Cancelling the timer also runs this handler, with the aborted error, so that case must not
  // count as a time-out.
  if (error == boost::asio::error::operation_aborted) return;
  std::lock_guard<std::mutex> guard(sendLock_);
  if (closed_.load() || state_.load() != CONNECTING) return;
  // Also with the relay connected: it is used only after UDP has failed, and UDP did not decide
  // in time.
  TLOG(info) << id() << " connect attempt timed out";
  connectFailed();
}

std::pair<std::shared_ptr<Transceiver>, std::shared_ptr<Transceiver>>
PacketFraming::takeCandidates() {
  std::lock_guard<std::mutex> trGuard(trLock_);
  // Moving both pointers out leaves the members empty, so a candidate is closed or chosen once and
  // a later close does not touch it again.
  return {std::move(transceiver1_), std::move(transceiver2_)};
}

void PacketFraming::switchToTr2() {
  cancelConnectTimer();
  auto [first, second] = takeCandidates();
  if (first) first->trClose();
  // Sent only when the second candidate wins. sendLock_ is held and the state is still CONNECTING,
  // so no user data can go out ahead of it.
  sendControl(second, UDT_OK);
  useTransceiver(second);
  reportStatistics(kReportConnected);
}

void PacketFraming::useTransceiver(std::shared_ptr<Transceiver> chosen) {
  // Unprotected notifications are believed only from the chosen peer: the UDP transceiver's
  // peer endpoint; a relay delivers everything over its own link (an empty endpoint).
  Endpoint peer;
  if (auto* udpTransceiver = dynamic_cast<TransceiverUDP*>(chosen.get())) {
    peer = Endpoint(udpTransceiver->peerEndpoint());
  }
  if (cryptoHelper_) cryptoHelper_->setNotifyPeer(peer);
  // The keep-alive runs on the context of the chosen transceiver; a null context makes it use the
  // shared IO service.
  std::shared_ptr<FramingKeepAlive> keepAlive =
      FramingKeepAlive::create(id(), self(), chosen->trIoContext());
  // Read before the pointer is moved into transceiver_ below.
  const int interval = chosen->keepAliveInterval();
  const int timeout = chosen->keepAliveTimeout();
  {
    std::lock_guard<std::mutex> trGuard(trLock_);
    transceiver_ = std::move(chosen);
    keepAlive_ = keepAlive;
  }
  // Follows the storing of both pointers, so a thread that sees CONNECTED also finds the
  // transceiver and keep-alive. It precedes the keep-alive's start, whose sends would get
  // SEND_BUSY in an earlier state.
  state_ = CONNECTED;
  // Negative values become 0, which disables the keep-alive; a plain cast would turn -1 into
  // 4294967295 milliseconds.
  keepAlive->start(static_cast<std::uint32_t>(interval < 0 ? 0 : interval),
                   static_cast<std::uint32_t>(timeout < 0 ? 0 : timeout));
  startReceive();
  notifyReceiveEvent();
}

void PacketFraming::connectFailed() {
  cancelConnectTimer();
  // A failed attempt closes what it opened, before the state says failed.
  auto [first, second] = takeCandidates();
  if (first) first->trClose();
  if (second) second->trClose();
  // Set with sendLock_ held by the caller, so a connect handler still waiting for the lock sees
  // that the attempt is over.
  state_ = FAILED;
  TLOG(info) << id() << " connect attempt failed";
  reportStatistics(kReportFailed);
  notifyReceiveEvent();
}

void PacketFraming::cancelConnectTimer() {
  boost::system::error_code error;
  connectTimer_.cancel(error);
  if (error) TLOG(warn) << id() << " cancel: " << error.message();
}

void PacketFraming::reportStatistics(std::uint8_t kind) {
  if (!statisticsClient_) return;
  std::shared_ptr<Transceiver> active = activeTransceiver();
  std::uint8_t type = 0;
  if (active) {
    const int connectionKind = active->getConnectionType();
    // Connection type 4 is reported as 2, type 5 as 1 and others as 4; 0 remains when no
    // transceiver became active.
    type = connectionKind == 4 ? 2 : connectionKind == 5 ? 1 : 4;
  }
  statisticsClient_->setFlag(type);
  statisticsClient_->buildStatsPacket(kind);
  // Dropping the client limits a framing to one report, whichever outcome comes first.
  statisticsClient_.reset();
}

// ---- sending

void PacketFraming::sendControl(const std::shared_ptr<Transceiver>& over, ControlCode code) {
  // Control messages skip doSend and its state check, so they can go out before CONNECTED and
  // during a close. A failed send is only logged and does not change the state.
  if (!over || !cryptoHelper_) return;
  std::uint8_t bytes[4];
  OBuffer out(bytes, sizeof bytes);
  out.writeU32(code);
  std::shared_ptr<Packet> packet =
      cryptoHelper_->encryptControl(bytes, sizeof bytes, CryptoHelper::kControlTag);
  if (!packet || over->trSendPacket(packet) != 0) {
    TLOG(warn) << id() << " control message " << static_cast<std::uint32_t>(code) << " not sent";
  }
}

FramingResult PacketFraming::doSend(const std::uint8_t* data, std::size_t length, std::uint16_t tag,
                                    const std::vector<std::shared_ptr<Payload>>& extra,
                                    const std::uint16_t* reuseSequence, std::int32_t retransmission,
                                    std::uint16_t* sequenceUsed) {
  const int state = state_.load();
  // The state values are ordered: whatever lies below CONNECTED is still on its way and worth a
  // retry, which is why FAILED needs its own test below.
  if (state < CONNECTED) return FramingResult::SEND_BUSY;
  std::shared_ptr<Transceiver> active = activeTransceiver();
  if (state == FAILED || !active || !cryptoHelper_) return FramingResult::SEND_FAIL;
  // Turned away before encryption, so no packet is built that could not go out.
  if (active->sendState() == 4) return FramingResult::SEND_BUSY;
  std::optional<std::uint16_t> reuse;
  if (reuseSequence != nullptr) reuse = *reuseSequence;
  std::uint16_t used = 0;
  // Limits the count to 0 to 7: -1 becomes 0 and 9 becomes 7.
  const std::uint8_t rBits = static_cast<std::uint8_t>(retransmission < 0   ? 0
                                                       : retransmission > 7 ? 7
                                                                            : retransmission);
  std::shared_ptr<Packet> packet =
      cryptoHelper_->encrypt(data, length, tag, extra, reuse, rBits, used);
  if (!packet) return FramingResult::SEND_FAIL;
  // Handed out before the send, so the caller knows the sequence even when the transceiver is busy
  // and can pass it back as reuseSequence.
  if (sequenceUsed != nullptr) *sequenceUsed = used;
  const int sent = active->trSendPacket(packet);
  if (sent == 0) {
    if (std::shared_ptr<FramingKeepAlive> keepAlive = this->keepAlive()) keepAlive->packetSent();
    return FramingResult::OK;
  }
  if (sent == 1) {
    TLOG(debug) << id() << " SEND_BUSY";
    return FramingResult::SEND_BUSY;
  }
  TLOG(warn) << id() << " Data not sent, giving up ";
  // The receive handler can set FAILED without sendLock_, so the state is read again here; off
  // CONNECTED the result is SEND_BUSY and sendPacket leaves the receive queue running.
  return state_.load() == CONNECTED ? FramingResult::SEND_FAIL : FramingResult::SEND_BUSY;
}

FramingResult PacketFraming::sendPacket(const std::uint8_t* data, std::size_t length,
                                        std::uint16_t tag, bool anyTag,
                                        const std::vector<std::shared_ptr<Payload>>& extra,
                                        const std::uint16_t* reuseSequence,
                                        std::int32_t retransmission, std::uint16_t* sequenceUsed) {
  // A tag the caller may not use is the caller's error: refused, but the connection and its
  // receive queue go on.
  if (!anyTag && tag != kTagUserData && tag < 0xF000) {
    TLOG(error) << id() << " Invalid TAG:" << tag;
    // Returns before the result is recorded or the queue stopped. Without anyTag a tag of 0x1000
    // ends here unless it is the user data tag, while 0xF000 and above pass.
    return FramingResult::SEND_FAIL;
  }
  const FramingResult result =
      doSend(data, length, tag, extra, reuseSequence, retransmission, sequenceUsed);
  // A hard send failure also ends receiving, so an exchange waiting on the queue does not wait for
  // an answer to a request that was not sent.
  if (result != FramingResult::OK && result != FramingResult::SEND_BUSY) {
    TLOG(error) << id() << " doSend returns " << result << ". receiver no longer active";
    getReceiveQueue()->stop();
  }
  return setLastSendResult(result);
}

FramingResult PacketFraming::sendWithPayloads(Buffer& out, std::uint16_t tag, bool anyTag,
                                              const std::vector<std::shared_ptr<Payload>>& extra) {
  // The lock spans both encryption and sending, so packets reach the transceiver in the order they
  // were encrypted.
  std::lock_guard<std::mutex> guard(sendLock_);
  return sendPacket(out.begin(), out.used(), tag, anyTag, extra, nullptr, 0, nullptr);
}

FramingResult PacketFraming::sendRequest(OBufferOwner& request, std::uint16_t tag,
                                         const std::uint16_t* reuseSequence,
                                         std::int32_t retransmission, std::uint16_t* sequenceUsed) {
  std::lock_guard<std::mutex> guard(sendLock_);
  return sendPacket(request.begin(), request.used(), tag, false, {}, reuseSequence, retransmission,
                    sequenceUsed);
}

FramingResult PacketFraming::sendKeepAlive(Buffer& out) {
  // Over a transceiver without tags the message travels under the user data tag. The tag is passed
  // with anyTag set, so the check in sendPacket does not apply to it.
  const std::uint16_t tag = usesTags() ? kTagControl : kTagUserData;
  std::lock_guard<std::mutex> guard(sendLock_);
  return sendPacket(out.begin(), out.used(), tag, true, {}, nullptr, 0, nullptr);
}

void PacketFraming::keepAliveTick() { std::lock_guard<std::mutex> guard(sendLock_); }

void PacketFraming::keepAliveTimeout() {
  TLOG(info) << id() << " keep alive timed out. receiver no longer active.";
  framingClose();
}

boost::asio::io_context* PacketFraming::ioContext() {
  // The executor returns only the base execution context; the downcast holds because the
  // constructor gave the timer an io_context.
  return &static_cast<boost::asio::io_context&>(connectTimer_.get_executor().context());
}

bool PacketFraming::takeNotification(std::uint32_t* code, std::uint16_t* value) {
  if (!cryptoHelper_ || code == nullptr || value == nullptr) return false;
  return cryptoHelper_->takeException(*code, *value);
}

// ---- receiving

void PacketFraming::startReceive() {
  if (closed_.load()) return;
  std::shared_ptr<Transceiver> active = activeTransceiver();
  if (!active) return;
  std::weak_ptr<PacketFraming> weak = self();
  // The handler shares ownership of the buffer, so a read still pending when the framing is
  // destroyed does not write into freed memory.
  auto buffer = receiveBuffer_;
  active->trRecvPacket(buffer->data(), buffer->size(),
                       [weak, buffer](const boost::system::error_code& error, std::size_t bytes) {
                         if (std::shared_ptr<PacketFraming> framing = weak.lock()) {
                           framing->handleRead(error, bytes);
                         }
                       });
}

void PacketFraming::handleRead(const boost::system::error_code& error, std::size_t bytes) {
  std::shared_ptr<Transceiver> active = activeTransceiver();
  // Any read error ends the receive loop, since no further read is armed. After a local close the
  // error is expected and not logged.
  if (error) {
    if (!closed_.load()) TLOG(info) << id() << " error " << error.message();
    state_ = FAILED;
    if (active) active->trClose();
    notifyReceiveEvent();
    return;
  }
  Endpoint sender;
  // Other transceivers leave the sender empty, which matches the empty peer that useTransceiver
  // sets for a relay.
  if (auto* udpTransceiver = dynamic_cast<TransceiverUDP*>(active.get())) {
    sender = Endpoint(udpTransceiver->senderEndpoint());
  }
  auto packet = std::make_shared<Packet>(receiveBuffer_->data(), bytes, sender);
  std::shared_ptr<Packet> streamPacket;
  if (packet->isValid()) {
    streamPacket = handleReceived(packet);
  } else {
    // Such a datagram is dropped and the loop goes on; logging is rate-limited because the sender
    // controls how often this happens.
    TLOG_LIMITED(error) << id() << " error in read - cant parse packet possible a stun rest";
  }
  // Handed over outside the send lock: the stream manager may be made under the framing's
  // stream lock, and it may send.
  if (streamPacket) {
    if (std::shared_ptr<FramingStreamManager> manager = getStreamManager()) {
      manager->deliverPacket(shared_from_this(), streamPacket);
    }
  }
  // Comes last, because the next read writes into the same buffer this packet was made from.
  startReceive();
}

std::shared_ptr<Packet> PacketFraming::handleReceived(const std::shared_ptr<Packet>& packet) {
  // Decrypted under the send lock (the crypto state is shared with the sender); the unit is
  // queued and the waiting exchange woken after the lock is released, with one signal.
  FramingBuffer unit;
  bool queued = false;
  std::shared_ptr<Packet> stream;
  {
    std::lock_guard<std::mutex> guard(sendLock_);
    queued = takeReceived(packet, unit, stream);
  }
  if (queued) {
    getReceiveQueue()->push(unit);  // signals
  } else {
    // A notification or exception may be pending now: a waiting exchange looks at once.
    notifyReceiveEvent();
  }
  return stream;
}

// Returns true only when the unit is filled and should be queued. Control messages, stream packets
// and anything that fails decryption return false, with a stream packet handed back through its
// own parameter. The caller holds sendLock_.
bool PacketFraming::takeReceived(const std::shared_ptr<Packet>& packet, FramingBuffer& unit,
                                 std::shared_ptr<Packet>& stream) {
  if (!cryptoHelper_ || !cryptoHelper_->decryptAndVerify(packet)) return false;
  const std::uint16_t tag = packet->tag();
  std::shared_ptr<Payload> enclosing;
  auto crypto = std::dynamic_pointer_cast<PayloadCrypto>(
      packet->findPayload(PayloadType::CRYPTO, 0, enclosing));
  if (!crypto || !crypto->hasPlain()) return false;
  // The plain bytes may lie in the datagram itself: read where they are, copied once below.
  const std::uint8_t* plain = crypto->plainData();
  const std::size_t plainSize = crypto->plainSize();
  TLOG(trace) << id() << " Decrypted data (" << plainSize << " bytes) to tag " << tag;
  // Reached only after successful verification, so forged or damaged packets do not postpone the
  // inactivity time-out. Control and stream packets count as well as user data.
  if (std::shared_ptr<FramingKeepAlive> keepAlive = this->keepAlive()) keepAlive->packetReceived();
  if (tag == kTagControl) {
    handleControl(std::vector<std::uint8_t>(plain, plain + plainSize));
    return false;
  }
  // Both ends of the range belong to streams; the whole packet is passed on, not just its plain
  // bytes.
  if (tag >= kTagStreamFirst && tag <= kTagStreamLast) {
    stream = packet;
    return false;
  }
  // The copy is needed because the unit waits in the queue while the receive buffer is filled
  // again.
  unit.data.assign(plain, plain + plainSize);
  unit.tag = tag;
  unit.sequence = packet->sequence();
  return true;
}

// Control messages are only logged here; their arrival has already been counted for the
// keep-alive.
void PacketFraming::handleControl(const std::vector<std::uint8_t>& data) {
  std::uint32_t code = 0xFFFFFFFFu;
  if (data.size() >= 4) {
    // Most significant byte first: 00 00 01 02 gives 258. The casts come before the shifts because
    // a byte of 0x80 or more shifted by 24 does not fit a signed int.
    code = (static_cast<std::uint32_t>(data[0]) << 24) |
           (static_cast<std::uint32_t>(data[1]) << 16) |
           (static_cast<std::uint32_t>(data[2]) << 8) | static_cast<std::uint32_t>(data[3]);
  }
  switch (data.size() >= 4 ? code : 0xFFFFFFFFu) {
    case KEEP_ALIVE: {
      std::uint32_t counter = 0;
      // A keep-alive of only four bytes is accepted too and logged with counter 0.
      if (data.size() >= 8) {
        counter = (static_cast<std::uint32_t>(data[4]) << 24) |
                  (static_cast<std::uint32_t>(data[5]) << 16) |
                  (static_cast<std::uint32_t>(data[6]) << 8) | static_cast<std::uint32_t>(data[7]);
      }
      TLOG(debug) << id() << " KEEP_ALIVE received, counter " << counter;
      break;
    }
    case UDT_OK:
      TLOG(info) << id() << " UDT_OK received";
      break;
    case UDT_CLOSED:
      TLOG(info) << id() << " UDT_CLOSED received";
      break;
    case UDP_CLOSED:
      TLOG(info) << id() << " UDP_CLOSED received";
      break;
    default:
      TLOG(info) << id() << " unknown control message " << code << " (" << data.size() << " bytes)";
      break;
  }
}

// ---- closing

FramingResult PacketFraming::framingClose() {
  // The exchange lets the first caller do the work and later ones return. The flag is set before
  // sendLock_ is taken, so a connect handler that checks it afterwards chooses no transceiver.
  if (closed_.exchange(true)) return FramingResult::CLOSED;
  if (std::shared_ptr<FramingKeepAlive> keepAlive = this->keepAlive()) keepAlive->stop();
  // Streams are aborted without sendLock_, because the stream manager may send and would need that
  // lock, and before the transceiver is closed.
  if (std::shared_ptr<FramingStreamManager> manager = getStreamManager()) {
    manager->clearAcceptor();
    manager->abortAll();
  }
  std::shared_ptr<Transceiver> active;
  {
    std::lock_guard<std::mutex> guard(sendLock_);
    cancelConnectTimer();
    // takeCandidates locks trLock_ itself, so the guard for transceiver_ is taken separately
    // afterwards; nesting them would lock the same mutex twice.
    auto [first, second] = takeCandidates();
    {
      std::lock_guard<std::mutex> trGuard(trLock_);
      active = transceiver_;
    }
    if (second) second->trClose();
    if (first) first->trClose();
    // Sent while the transceiver is still open, and under sendLock_ because encrypting uses the
    // crypto state shared with other senders.
    if (active && isUdpKind(active->getConnectionType())) sendControl(active, UDT_CLOSED);
  }
  getReceiveQueue()->stop();
  // Closed also when the attempt had not ended, so a waiting exchange sees it at once.
  state_ = FAILED;
  TLOG(info) << id() << " PacketFraming::framingClose closing socket";
  // Closed outside sendLock_ and after closed_ is set, so a pending read that now fails is taken
  // as the expected end and not logged.
  if (active) active->trClose();
  notifyReceiveEvent();
  return FramingResult::CLOSED;
}

}  // namespace tarvo
