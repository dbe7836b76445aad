/*
 * Runs a TCP gateway for tests: an accept thread turns each connection into a leg with its own
 * reader thread. Outside record mode a leg's first packet must be a handshake; later packets are
 * forwarded, passed to a callback or echoed, depending on the mode and settings. Knobs, callback
 * and client certificate are copied into a leg when it is accepted, so they must be set before the
 * client connects. The gateway's mutex guards the leg list, leg status and counters, and the
 * condition variable wakes those waiting for them to change. A leg's socket is only shut down
 * while threads run; stop joins them and then closes it.
 */
#include "gateway/fake_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "comm/packet/packet.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadnonce.h"
#include "crypto/certificate.h"
#include "crypto/cryptocontext.h"
#include "crypto/random.h"
#include "util/buffer.h"

namespace tarvo::test {

// Shared by the gateway's list, the leg's thread and any writer. The knobs, callback and
// certificate are not changed after the accept, so the thread reads them without a lock.
struct FakeGateway::LegState {
  int index = -1;
  int fd = -1;
  std::mutex writeMutex;
  bool closed = false;  // under the gateway's mutex
  bool handshaken = false;
  std::vector<std::uint8_t> gatewayId;  // pair mode: the id of the handshake
  std::vector<std::vector<std::uint8_t>> packets;
  // Bytes gathered for the next echo, with the packet count beside them. Only the leg's own thread
  // touches the two, so they need no lock.
  std::vector<std::uint8_t> pendingEcho;
  std::size_t pendingEchoCount = 0;
  Knobs knobs;
  DataCallback callback;
  std::shared_ptr<Certificate> clientCertificate;
};

// The face of a leg shown to a data callback. It is built on the stack for one call, so a callback
// must not keep the reference after returning.
class FakeGateway::LegWriter : public FakeGateway::Leg {
 public:
  LegWriter(FakeGateway& gateway, std::shared_ptr<LegState> leg)
      : gateway_(gateway), leg_(std::move(leg)) {}
  int index() const override { return leg_->index; }
  bool write(const std::vector<std::uint8_t>& bytes) override {
    return gateway_.writeTo(*leg_, bytes, leg_->knobs.splitWrites);
  }
  void close() override { gateway_.closeLeg(leg_->index); }

 private:
  FakeGateway& gateway_;
  std::shared_ptr<LegState> leg_;
};

namespace {

// A stream may deliver fewer bytes than asked, so this loops until the count is reached. An
// interrupted call is retried; the end of the stream and other errors return false, even after
// part of the data.
bool readExactly(int fd, std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::recv(fd, out + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One whole packet; false at the end of the stream, on an error or on a length below 16.
// Bytes that a read would return at once (0 on an error).
int bytesWaiting(int fd) {
  int waiting = 0;
  return ::ioctl(fd, FIONREAD, &waiting) == 0 ? waiting : 0;
}

bool readPacket(int fd, std::vector<std::uint8_t>& packet) {
  packet.assign(16, 0);
  if (!readExactly(fd, packet.data(), 16)) return false;
  // The big-endian length covers the header as well: bytes 01 2C mean 300, so 284 more are read.
  // The check below keeps the later subtraction from wrapping.
  const std::size_t length = (static_cast<std::size_t>(packet[14]) << 8) | packet[15];
  if (length < 16) return false;
  packet.resize(length);
  return readExactly(fd, packet.data() + 16, length - 16);
}

// Lays out 4 + 4 + 8 bytes of identifiers followed by the id, so a 20-byte id gives 36 bytes.
std::vector<std::uint8_t> encodeIds(const Nsi& nsi, const std::vector<std::uint8_t>& id) {
  std::vector<std::uint8_t> bytes(16 + id.size());
  OBuffer out(bytes.data(), bytes.size());
  out.writeU32(nsi.cp);
  out.writeU32(nsi.sp);
  out.writeU64(nsi.extension);
  out.writeVector(id);
  return bytes;
}

// Reads the layout of encodeIds with an id length of 20. It stops at the first field that fails,
// so the outputs may be partly filled when it returns false.
bool decodeIds(const std::uint8_t* bytes, std::size_t size, Nsi& nsi,
               std::vector<std::uint8_t>& id) {
  IBuffer in(bytes, size);
  return in.readU32(nsi.cp) && in.readU32(nsi.sp) && in.readU64(nsi.extension) &&
         in.readVector(id, 20);
}

// The bytes of the first NONCE inside the CRYPTO payload of `code`.
bool sealedNonce(const Packet& packet, int code, std::vector<std::uint8_t>& bytes) {
  // Looks at up to four CRYPTO payloads and stops at the first gap. The first one with the wanted
  // code decides: if it holds no readable NONCE, the search fails without trying the next.
  for (int n = 0; n < 4; ++n) {
    std::shared_ptr<Payload> outer;
    std::shared_ptr<Payload> crypto = packet.findPayload(PayloadType::CRYPTO, n, outer);
    if (!crypto) return false;
    std::uint16_t c = 0;
    if (!crypto->cryptoCode(c) || c != code) continue;
    int count = 0;
    std::shared_ptr<Payload> nonce = crypto->findEmbedded(PayloadType::NONCE, 0, count);
    std::size_t size = 0;
    const std::uint8_t* data = nullptr;
    if (!nonce || !nonce->nonce(size, data)) return false;
    bytes.assign(data, data + size);
    return true;
  }
  return false;
}

// An empty vector means the packet could not be encoded; handshake turns that into a refusal.
std::vector<std::uint8_t> encoded(Packet& packet) {
  std::shared_ptr<OBufferOwner> out = packet.encodedBuffer();
  return out ? out->data() : std::vector<std::uint8_t>();
}

}  // namespace

std::vector<std::uint8_t> makeDataPacket(std::uint32_t cp, std::uint32_t sp, std::size_t size,
                                         std::uint8_t seed) {
  // There is no packet shorter than its 16-byte header, so smaller sizes are raised to 16.
  size = std::max<std::size_t>(size, 16);
  std::vector<std::uint8_t> bytes(size);
  OBuffer out(bytes.data(), bytes.size());
  out.writeU32(cp);
  out.writeU32(sp);
  out.writeU8(PacketType::DATA);
  out.writeU8(2);
  out.writeU8(0);
  out.writeU8(0);
  out.writeU16(0);
  // Lands in bytes 14 and 15, where readPacket looks for the length. The field has 16 bits, so the
  // size must not exceed 65535.
  out.writeU16(static_cast<std::uint16_t>(size));
  // The filler depends on seed and position, modulo 256: seed 250 at index 16 gives 10. A receiver
  // can thus tell packets apart and notice shifted bytes.
  for (std::size_t i = 16; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
  return bytes;
}

FakeGateway::FakeGateway(Mode mode, std::shared_ptr<Certificate> certificate)
    : mode_(mode), certificate_(std::move(certificate)) {}

FakeGateway::~FakeGateway() { stop(); }

void FakeGateway::setKnobs(const Knobs& knobs) {
  std::lock_guard<std::mutex> guard(mutex_);
  knobs_ = knobs;
}

void FakeGateway::setDataCallback(DataCallback callback) {
  std::lock_guard<std::mutex> guard(mutex_);
  callback_ = std::move(callback);
}

void FakeGateway::setClientCertificate(std::shared_ptr<Certificate> certificate) {
  std::lock_guard<std::mutex> guard(mutex_);
  clientCertificate_ = std::move(certificate);
}

bool FakeGateway::start(const std::string& address) {
  // Ends an earlier run first, so the reset below meets no running threads and a gateway can be
  // started again.
  stop();
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = false;
    readsReleased_ = false;
    legs_.clear();
    answered_ = 0;
    refused_ = 0;
    lastRequestType_ = -1;
  }
  // IPv4 or IPv6, as the address is written.
  sockaddr_storage addr{};
  socklen_t size = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    size = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    size = sizeof(sockaddr_in6);
  } else {
    return false;
  }
  // The port is still zero in the address, so the system picks a free one; getsockname then reads
  // it back for port_.
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  socklen_t length = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), size) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    ::close(fd);
    return false;
  }
  // Set before the thread starts, because acceptLoop reads the descriptor.
  listenFd_ = fd;
  port_ = addr.ss_family == AF_INET6 ? ntohs(v6->sin6_port) : ntohs(v4->sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return true;
}

// Wakes everything first, then joins, then closes. Legs stay in the list until the next start, so
// their recorded packets can still be read. A second call finds nothing left to join or close.
void FakeGateway::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
    // Threads held by stallReads wait on this flag, not on the socket, so a shutdown alone would
    // not wake them.
    readsReleased_ = true;
    if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
    for (const auto& leg : legs_) {
      if (leg->fd >= 0) ::shutdown(leg->fd, SHUT_RDWR);
    }
  }
  changed_.notify_all();
  // The accept thread goes first because it alone adds to the thread list; after this join the
  // list is complete.
  if (acceptThread_.joinable()) acceptThread_.join();
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Moved out so the joins run without the mutex. A leg takes that mutex on its way out, and
    // holding it here would deadlock.
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread.join();
  std::lock_guard<std::mutex> guard(mutex_);
  // Closed only now that the threads have ended, so the system cannot reuse a descriptor number
  // that one of them is still reading.
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  for (const auto& leg : legs_) {
    if (leg->fd >= 0) ::close(leg->fd);
    leg->fd = -1;
    leg->closed = true;
  }
}

void FakeGateway::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard<std::mutex> guard(mutex_);
    if (fd < 0) {
      // An interrupted call or a connection dropped before it was accepted is no reason to end;
      // other errors are, and so is any failure during a stop.
      if (stopping_ || (errno != EINTR && errno != ECONNABORTED)) return;
      continue;
    }
    // A connection may arrive after stop has already gone through the legs. Nobody would shut it
    // down later, so it is closed here.
    if (stopping_) {
      ::close(fd);
      return;
    }
    auto leg = std::make_shared<LegState>();
    // The index is the position in the list. Legs are not removed before the next start, so it
    // stays valid after the leg closes.
    leg->index = static_cast<int>(legs_.size());
    leg->fd = fd;
    leg->knobs = knobs_;
    leg->callback = callback_;
    leg->clientCertificate = clientCertificate_;
    // Packets go out as written (a split write must reach the client in pieces).
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The leg and its thread are added under one lock, so stop sees either both or neither.
    legs_.push_back(leg);
    threads_.emplace_back([this, leg] { legLoop(leg); });
    changed_.notify_all();
  }
}

void FakeGateway::legLoop(const std::shared_ptr<LegState>& leg) {
  const Knobs& knobs = leg->knobs;
  std::vector<std::uint8_t> packet;
  // In record mode there is no handshake, and the first packet already counts as data.
  bool handshaken = mode_ == Mode::record;
  while (readPacket(leg->fd, packet)) {
    if (!handshaken) {
      if (!handshake(leg, packet, knobs)) break;
      handshaken = true;
      // The reply just sent ended with part of a data packet. Leaving the loop shuts the
      // connection down before the rest.
      if (knobs.closeMidStream) break;
      if (knobs.stallReads) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Nothing is read while this waits, so what the client sends piles up in the socket
        // buffers until releaseReads or stop.
        changed_.wait(lock, [&] { return readsReleased_; });
      }
      continue;
    }
    if (knobs.record) {
      std::lock_guard<std::mutex> guard(mutex_);
      // Only packets kept here count for received and waitForPackets; with the knob off, both see
      // none.
      leg->packets.push_back(packet);
    }
    notify();
    if (mode_ == Mode::record) {
      if (knobs.stallReads) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return readsReleased_; });
      }
      continue;
    }
    if (mode_ == Mode::pair) {
      forward(leg, packet);
      continue;
    }
    if (leg->callback) {
      LegWriter writer(*this, leg);
      leg->callback(writer, packet);
      continue;
    }
    leg->pendingEcho.insert(leg->pendingEcho.end(), packet.begin(), packet.end());
    ++leg->pendingEchoCount;
    // With echoBatch 3, two packets wait and the third sends all three in one write; 0 counts as
    // 1. With echoWhenDrained the batch goes out once no input is waiting or 65536 bytes have
    // gathered.
    const bool flush = knobs.echoWhenDrained
                           ? leg->pendingEcho.size() >= 65536 || bytesWaiting(leg->fd) == 0
                           : leg->pendingEchoCount >= std::max<std::size_t>(knobs.echoBatch, 1);
    if (flush) {
      std::vector<std::uint8_t> bytes;
      bytes.swap(leg->pendingEcho);
      leg->pendingEchoCount = 0;
      if (!writeTo(*leg, bytes, knobs.splitWrites)) break;
    }
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Only shut down: the client sees the end of the stream, while the descriptor stays reserved
    // until stop closes it.
    if (leg->fd >= 0) ::shutdown(leg->fd, SHUT_RDWR);
    leg->closed = true;
  }
  notify();
}

// Checks the first packet, takes the identifiers and id from it and sends a reply shaped by the
// knobs. False ends the leg. A reply that cannot be written also gives false but has already been
// counted as answered.
bool FakeGateway::handshake(const std::shared_ptr<LegState>& leg,
                            const std::vector<std::uint8_t>& request, const Knobs& knobs) {
  // Counts the refusal and yields false, so each failing check can return it directly.
  auto refuse = [this]() {
    std::lock_guard<std::mutex> guard(mutex_);
    ++refused_;
    return false;
  };
  Packet plain(request.data(), request.size(), Endpoint());
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Stored before the checks, so the type of a refused request is visible too.
    lastRequestType_ = plain.type();
  }
  if (plain.state() != Packet::DECODED || !plain.readPayloads(nullptr)) return refuse();

  Nsi nsi;
  std::vector<std::uint8_t> id;
  std::shared_ptr<CryptoContext> context;
  if (plain.type() == PacketType::GW_CONN_U) {
    std::shared_ptr<Payload> outer;
    std::shared_ptr<Payload> nonce = plain.findPayload(PayloadType::NONCE, 0, outer);
    std::size_t size = 0;
    const std::uint8_t* bytes = nullptr;
    // The ids start after two leading bytes. The size test must come first, as size - 2 would wrap
    // for a shorter nonce.
    if (!nonce || !nonce->nonce(size, bytes) || size < 2 ||
        !decodeIds(bytes + 2, size - 2, nsi, id)) {
      return refuse();
    }
    // The plain form needs no keys. The context is prepared for a forced secured reply, which is
    // refused further down if either certificate is absent.
    if (leg->clientCertificate && certificate_) {
      context = makeCryptoContext();
      context->setLocalCertificate(certificate_);
      context->setRemoteCertificate(leg->clientCertificate);
    }
  } else if (plain.type() == PacketType::GW_CONN) {
    std::shared_ptr<Payload> outer;
    std::shared_ptr<Payload> cert = plain.findPayload(PayloadType::CERT, 0, outer);
    std::shared_ptr<Certificate> client = cert ? cert->certificate() : nullptr;
    if (!client || !certificate_) return refuse();
    context = makeCryptoContext();
    context->setLocalCertificate(certificate_);
    context->setRemoteCertificate(client);
    // Decoded again with the keys: the signed ids recover only with the client's key, the
    // sealed ids decrypt only with the gateway's.
    Packet secured(request.data(), request.size(), Endpoint());
    if (!secured.readPayloads(context) || !secured.isValid()) return refuse();
    std::vector<std::uint8_t> signedIds;
    std::vector<std::uint8_t> sealedIds;
    // The signed ids must be a prefix of the sealed ones, which may be longer. The size comparison
    // comes before std::equal, which would otherwise read past the sealed bytes. The ids must also
    // agree with the packet's own header.
    if (!sealedNonce(secured, CryptoContext::SIGN_W_PRIVATE_PKCS1, signedIds) ||
        !sealedNonce(secured, CryptoContext::CRYPT_W_PUBLIC_OAEP, sealedIds) ||
        sealedIds.size() < signedIds.size() ||
        !std::equal(signedIds.begin(), signedIds.end(), sealedIds.begin()) ||
        !decodeIds(signedIds.data(), signedIds.size(), nsi, id) || nsi != secured.nsi()) {
      return refuse();
    }
  } else {
    return refuse();
  }

  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Stored before the reply goes out, so forward can find this leg as soon as its client has an
    // answer. It is the id as received, not the altered one below.
    leg->gatewayId = id;
    leg->handshaken = true;
  }
  Nsi replyNsi = nsi;
  if (knobs.wrongNsi) replyNsi.sp += 1;
  std::vector<std::uint8_t> replyId = id;
  // Flipping every bit of the last byte is certain to change it: 0F becomes F0.
  if (knobs.wrongId && !replyId.empty()) replyId.back() ^= 0xFF;
  // Cuts the id or pads it with zeros: from 20 bytes, a length of 16 drops four and 24 adds four.
  replyId.resize(knobs.replyIdLength, 0);

  // By default the reply takes the form of the request; the knob can force either form.
  bool secure = plain.type() == PacketType::GW_CONN;
  if (knobs.replyForm == ReplyForm::plain) secure = false;
  if (knobs.replyForm == ReplyForm::secured) secure = true;
  std::vector<std::uint8_t> reply;
  // A raw reply replaces both forms, but the extra bytes below are still appended to it.
  if (!knobs.rawReply.empty()) {
    reply = knobs.rawReply;
  } else if (secure) {
    if (!context) return refuse();
    Packet packet(2, PacketType::GW_CONN, 0, replyNsi, 0);
    std::vector<std::uint8_t> body = encodeIds(replyNsi, replyId);
    std::uint8_t challenge[32];
    Random random(false);
    if (random.fillBytes(challenge, sizeof challenge) != 1) return refuse();
    // The sealed body is the ids followed by 32 random bytes: 36 + 32 = 68 for a 20-byte id.
    body.insert(body.end(), challenge, challenge + sizeof challenge);
    auto sealed = std::make_shared<PayloadCrypto>(CryptoContext::CRYPT_W_PUBLIC_OAEP, context);
    sealed->addEmbedded(std::make_shared<PayloadNonce>(body.size(), body.data()));
    packet.addPayload(sealed);
    reply = encoded(packet);
  } else {
    reply = gwConnUReply(replyNsi, replyId, knobs.replyType, knobs.replyFlags);
  }
  if (reply.empty()) return refuse();
  reply.insert(reply.end(), knobs.afterReply.begin(), knobs.afterReply.end());
  if (knobs.closeMidStream) {
    const std::vector<std::uint8_t> half = makeDataPacket(nsi.cp, nsi.sp, 40);
    // The header announces 40 bytes but only 20 are sent, so the client holds a full header and 4
    // of 24 body bytes when the connection ends.
    reply.insert(reply.end(), half.begin(), half.begin() + 20);
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Raised before the write, so a client that has seen its reply also finds the count updated.
    ++answered_;
  }
  notify();
  return writeTo(*leg, reply, knobs.splitWrites);
}

void FakeGateway::forward(const std::shared_ptr<LegState>& leg,
                          const std::vector<std::uint8_t>& packet) {
  std::shared_ptr<LegState> other;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Picks the first other open leg with the same id, in order of acceptance. Without one the
    // packet is dropped, and a failed write to the partner does not end the sending leg.
    for (const auto& candidate : legs_) {
      if (candidate != leg && candidate->handshaken && !candidate->closed &&
          candidate->gatewayId == leg->gatewayId) {
        other = candidate;
        break;
      }
    }
  }
  if (other) writeTo(*other, packet, other->knobs.splitWrites);
}

// The closed check uses the gateway's mutex, which is released before sending, so a slow client
// does not hold up the rest of the gateway. Callers must not hold that mutex.
bool FakeGateway::writeTo(LegState& leg, const std::vector<std::uint8_t>& bytes,
                          std::size_t chunk) {
  int fd = -1;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (leg.closed) return false;
    fd = leg.fd;
  }
  // Held for the whole buffer, so that packets from a partner leg, a callback and the test do not
  // mix, even when written in pieces.
  std::lock_guard<std::mutex> guard(leg.writeMutex);
  // A chunk of 0 means one piece; 100 bytes in chunks of 40 go out as 40, 40 and 20. Empty input
  // sends nothing and succeeds.
  const std::size_t piece = chunk == 0 ? bytes.size() : chunk;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t n = std::min(piece, bytes.size() - done);
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE could
    // end the test process.
    const ssize_t sent = ::send(fd, bytes.data() + done, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    done += static_cast<std::size_t>(sent);
  }
  return true;
}

bool FakeGateway::send(int leg, const std::vector<std::uint8_t>& bytes, std::size_t chunk) {
  std::shared_ptr<LegState> state;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (leg < 0 || static_cast<std::size_t>(leg) >= legs_.size()) return false;
    // The shared pointer is copied so the mutex can be released before writeTo locks it again.
    state = legs_[static_cast<std::size_t>(leg)];
  }
  return writeTo(*state, bytes, chunk);
}

void FakeGateway::closeLeg(int leg) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (leg < 0 || static_cast<std::size_t>(leg) >= legs_.size()) return;
    const auto& state = legs_[static_cast<std::size_t>(leg)];
    // The descriptor is closed by stop, after its thread has ended.
    if (state->fd >= 0) ::shutdown(state->fd, SHUT_RDWR);
    // Set at once, so later writes are refused without waiting for the leg's thread to notice the
    // shutdown. An unknown index is ignored.
    state->closed = true;
  }
  notify();
}

void FakeGateway::releaseReads() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Stays set until the next start, so legs that connect later do not stall either.
    readsReleased_ = true;
  }
  notify();
}

void FakeGateway::notify() { changed_.notify_all(); }

std::vector<std::vector<std::uint8_t>> FakeGateway::received(int leg) const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (leg < 0 || static_cast<std::size_t>(leg) >= legs_.size()) return {};
  // Returns a copy made under the lock, so the leg may go on recording while the caller inspects
  // it.
  return legs_[static_cast<std::size_t>(leg)]->packets;
}

bool FakeGateway::waitForLegs(std::size_t count, std::chrono::milliseconds wait) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts the legs accepted since the start, closed ones included. It returns at once if there
  // are enough and false if the time runs out.
  return changed_.wait_for(lock, wait, [&] { return legs_.size() >= count; });
}

bool FakeGateway::waitForPackets(int leg, std::size_t count, std::chrono::milliseconds wait) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, wait, [&] {
    // A leg that has not connected yet simply does not satisfy the condition, so a test may wait
    // for its packets before it exists.
    return leg >= 0 && static_cast<std::size_t>(leg) < legs_.size() &&
           legs_[static_cast<std::size_t>(leg)]->packets.size() >= count;
  });
}

bool FakeGateway::waitForClosed(int leg, std::chrono::milliseconds wait) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, wait, [&] {
    return leg >= 0 && static_cast<std::size_t>(leg) < legs_.size() &&
           legs_[static_cast<std::size_t>(leg)]->closed;
  });
}

int FakeGateway::answered() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return answered_;
}

int FakeGateway::refused() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return refused_;
}

int FakeGateway::lastRequestType() const {
  std::lock_guard<std::mutex> guard(mutex_);
  // Stays -1 until the first handshake packet after a start.
  return lastRequestType_;
}

std::vector<std::uint8_t> gwConnUReply(const Nsi& nsi, const std::vector<std::uint8_t>& id,
                                       std::uint8_t type, std::uint8_t flags) {
  Packet packet(2, PacketType::GW_CONN_U, 0, nsi, 0);
  // The type and flags come before the ids, matching the two bytes that the request decoders skip;
  // a 20-byte id makes a body of 38 bytes.
  std::vector<std::uint8_t> body{type, flags};
  std::vector<std::uint8_t> ids = encodeIds(nsi, id);
  body.insert(body.end(), ids.begin(), ids.end());
  packet.addPayload(std::make_shared<PayloadNonce>(body.size(), body.data()));
  return encoded(packet);
}

// Makes the plain reply without a socket or a gateway. Only the knobs that shape the reply's
// content apply; appended bytes, split writes and the choice of form do not. An empty result means
// the request was not accepted.
std::vector<std::uint8_t> answerGwConnU(const std::vector<std::uint8_t>& request,
                                        const FakeGateway::Knobs& knobs) {
  Packet plain(request.data(), request.size(), Endpoint());
  if (plain.state() != Packet::DECODED || plain.type() != PacketType::GW_CONN_U ||
      !plain.readPayloads(nullptr)) {
    return {};
  }
  std::shared_ptr<Payload> outer;
  std::shared_ptr<Payload> nonce = plain.findPayload(PayloadType::NONCE, 0, outer);
  std::size_t size = 0;
  const std::uint8_t* bytes = nullptr;
  Nsi nsi;
  std::vector<std::uint8_t> id;
  if (!nonce || !nonce->nonce(size, bytes) || size < 2 ||
      !decodeIds(bytes + 2, size - 2, nsi, id)) {
    return {};
  }
  // Comes after the checks, so even a raw reply is given only to a well-formed request.
  if (!knobs.rawReply.empty()) return knobs.rawReply;
  Nsi replyNsi = nsi;
  if (knobs.wrongNsi) replyNsi.sp += 1;
  if (knobs.wrongId && !id.empty()) id.back() ^= 0xFF;
  id.resize(knobs.replyIdLength, 0);
  return gwConnUReply(replyNsi, id, knobs.replyType, knobs.replyFlags);
}

}  // namespace tarvo::test
