/*
 * Plays the answering side of a two-step handshake for tests. A poll thread for the UDP sockets, a
 * thread for the web-socket front and direct calls of `answer` all lead to `handle`, which records
 * the packet, applies the knobs and picks the answer. `answerRequire` opens a session with a
 * random challenge, found again by the client part; `answerConnect` needs that session, checks the
 * client's challenge and hash, derives the keys and publishes them. `handleMutex_` serializes
 * requests and with them the sessions, while `mutex_` guards the options and the results that
 * tests read.
 */
#include "base_station/fake_base_station.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/endpoint.h"
#include "base/peer_version.h"
#include "base/version.h"
#include "comm/handshake/handshake_labels.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadcapability.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadendpoint.h"
#include "comm/packet/payloadipx.h"
#include "comm/packet/payloadmisc.h"
#include "comm/packet/payloadnonce.h"
#include "comm/packet/payloadtypedbuf.h"
#include "comm/packet/payloadversion.h"
#include "crypto/certificate.h"
#include "crypto/cryptocontext.h"
#include "crypto/keyedhash.h"
#include "crypto/random.h"
#include "crypto/secretkey.h"
#include "util/buffer.h"
#include "ws_server/ws_test_server.h"

namespace tarvo::testing {

namespace {

// Index of the flags byte in an encoded packet; the response flag is set there directly, after
// encoding.
constexpr std::size_t kFlagsOffset = 11;
constexpr std::size_t kChallengeSize = 32;
constexpr std::size_t kSecretSize = 64;

// Big-endian: 0x1234 is appended as 0x12, 0x34. The second cast keeps just the low byte.
void putU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// High half first, so 0x00010002 becomes 00 01 00 02. The client's hash covers these bytes, so the
// order matters.
void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  putU16(out, static_cast<std::uint16_t>(v >> 16));
  putU16(out, static_cast<std::uint16_t>(v));
}

// A missing or empty certificate adds nothing to the hash, so a handshake without certificates
// goes through the same steps.
void hashCertificate(KeyedHash& hash, const std::shared_ptr<Certificate>& certificate) {
  if (certificate && !certificate->der().empty()) {
    hash->update(certificate->der().data(), certificate->der().size());
  }
}

// An IPv4 or IPv6 socket address as an endpoint.
UdpEndpoint toEndpoint(const sockaddr_storage& address, socklen_t length) {
  UdpEndpoint endpoint;
  // The system can report an address length larger than the buffer it was given, so the length is
  // checked before it is used for copying. The result is then an unset endpoint.
  if (length > sizeof(address) || length > endpoint.capacity()) return UdpEndpoint();
  std::memcpy(endpoint.data(), &address, length);
  endpoint.resize(length);
  return endpoint;
}

}  // namespace

// What has to be remembered of a client between its CP_REQ_SP and its CP_CONN_SP: the challenge it
// must return, and the certificate, version and capability that its hash covers.
struct FakeBaseStation::Session {
  std::uint32_t clientPart = 0;
  std::shared_ptr<Certificate> clientCertificate;
  PeerVersion clientVersion;
  PeerCapability clientCapability;
  std::vector<std::uint8_t> challenge;
};

std::shared_ptr<CryptoContext> makeDeviceCryptoContext(const BaseStationKeys& keys) {
  std::shared_ptr<CryptoContext> context = makeCryptoContext();
  if (!context->setDataMode(keys.dataCode)) return nullptr;
  // The secret goes in first and the challenge second, the same order as in answerConnect; another
  // order would give other key material.
  if (!context->secret().generate(keys.secret.size(), keys.secret.data()) ||
      !context->secret().append(keys.challenge.size(), keys.challenge.data()) ||
      !context->secret().complete(keys.keyMaterial.size())) {
    return nullptr;
  }
  // Compares the fresh derivation with the stored bytes, so a context that would not match the
  // client's keys comes back as null instead of failing later on data.
  if (context->secret().keyMaterial() != keys.keyMaterial) return nullptr;
  if (!context->initDataCrypto(0)) return nullptr;
  return context;
}

// `stopping` is atomic because `stop` sets it on the caller's thread while runWebsocket polls it
// on its own.
struct FakeBaseStation::Websocket {
  test::WsTestServer server;
  std::atomic<bool> stopping{false};
  std::thread thread;
};

FakeBaseStation::FakeBaseStation(FakeBaseStationOptions options) : options_(std::move(options)) {}

FakeBaseStation::~FakeBaseStation() { stop(); }

bool FakeBaseStation::start(std::uint16_t port) {
  return start({UdpEndpoint(boost::asio::ip::address_v4::loopback(), port)});
}

bool FakeBaseStation::start(const std::vector<UdpEndpoint>& bindings) {
  // An empty list is refused before the pipe is opened; further down `fds_.front()` relies on at
  // least one socket.
  if (bindings.empty() || ::pipe2(wake_, O_CLOEXEC) != 0) return false;
  for (const UdpEndpoint& binding : bindings) {
    const int fd = ::socket(binding.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      stop();
      return false;
    }
    // Stored before the bind, so that `stop` also closes this socket when binding fails.
    fds_.push_back(fd);
    if (::bind(fd, binding.data(), static_cast<socklen_t>(binding.size())) != 0) {
      stop();
      return false;
    }
  }
  // The thread starts only once all sockets are bound, since `run` copies the list a single time
  // at its start.
  fd_ = fds_.front();
  thread_ = std::thread([this] { run(); });
  return true;
}

bool FakeBaseStation::startWebsocket(const std::string& address) {
  // A second call returns false and leaves the running front as it is.
  if (websocket_) return false;
  auto websocket = std::make_unique<Websocket>();
  websocket->server.setEcho(false);
  if (!websocket->server.start(address)) return false;
  // The member must be set before the thread starts, because runWebsocket dereferences it at once.
  websocket_ = std::move(websocket);
  websocket_->thread = std::thread([this] { runWebsocket(); });
  return true;
}

std::string FakeBaseStation::websocketUrl(const std::string& path) const {
  return websocket_ ? websocket_->server.url(path) : std::string();
}

std::uint16_t FakeBaseStation::websocketPort() const {
  return websocket_ ? websocket_->server.port() : 0;
}

// Joins each thread before releasing what it uses: the web-socket loop before its server, the poll
// thread before the sockets and the pipe. It also cleans up after a `start` that failed halfway,
// and a second call finds nothing left to do, so the destructor can follow an explicit stop.
void FakeBaseStation::stop() {
  if (websocket_) {
    websocket_->stopping = true;
    if (websocket_->thread.joinable()) websocket_->thread.join();
    websocket_->server.stop();
    websocket_.reset();
  }
  if (thread_.joinable()) {
    // `run` polls without a time limit; a byte in the pipe makes its last entry readable and so
    // wakes it.
    const char byte = 1;
    (void)!::write(wake_[1], &byte, 1);
    thread_.join();
  }
  for (int fd : fds_) ::close(fd);
  fds_.clear();
  fd_ = -1;
  for (int* fd : {&wake_[0], &wake_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

namespace {

// Asks the system for the bound address, which is how a test learns the port chosen for a binding
// to port 0. A negative descriptor gives an unset endpoint.
UdpEndpoint localEndpoint(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return UdpEndpoint();
  }
  return toEndpoint(address, length);
}

}  // namespace

UdpEndpoint FakeBaseStation::endpoint() const { return localEndpoint(fd_); }

std::vector<UdpEndpoint> FakeBaseStation::endpoints() const {
  std::vector<UdpEndpoint> all;
  for (int fd : fds_) all.push_back(localEndpoint(fd));
  return all;
}

// `change` runs with `mutex_` held, so it must not call `keys`, `received` or the other locking
// getters: the mutex is not recursive and the call would hang.
void FakeBaseStation::update(const std::function<void(FakeBaseStationOptions&)>& change) {
  std::lock_guard<std::mutex> guard(mutex_);
  change(options_);
}

std::vector<FakeBaseStation::Received> FakeBaseStation::received() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return received_;
}

std::optional<BaseStationKeys> FakeBaseStation::keys() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return keys_;
}

// Returns at once when keys are already there, and false when the limit passes. Keys are replaced
// but not cleared, so after a first handshake this cannot be used to wait for a second one.
bool FakeBaseStation::waitForKeys(std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return keys_.has_value(); });
}

std::optional<bool> FakeBaseStation::clientHashVerified() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return clientHashVerified_;
}

std::string FakeBaseStation::lastRefusal() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return lastRefusal_;
}

int FakeBaseStation::answered() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return answered_;
}

void FakeBaseStation::run() {
  // Larger than any UDP payload, so no datagram is cut short.
  std::vector<std::uint8_t> buffer(65536);
  std::vector<pollfd> fds;
  for (int fd : fds_) fds.push_back({fd, POLLIN, 0});
  // The pipe is the last entry; the checks below depend on that position.
  fds.push_back({wake_[0], POLLIN, 0});
  for (;;) {
    for (pollfd& entry : fds) entry.revents = 0;
    // An interrupted poll reports an error too, so the loop simply tries again.
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    // Looked at before the sockets, so datagrams still waiting when `stop` is called are left
    // unanswered.
    if ((fds.back().revents & POLLIN) != 0) return;
    for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      sockaddr_storage from{};
      socklen_t length = sizeof(from);
      const ssize_t n = ::recvfrom(fds[i].fd, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &length);
      if (n <= 0) continue;
      const int fd = fds[i].fd;
      const UdpEndpoint sender = toEndpoint(from, length);
      // Handled on this thread, so a delay knob holds up the other sockets as well. The reply goes
      // out through the socket the request came in on, which matters to a client that checks the
      // sender.
      handle(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n), sender,
             localEndpoint(fd), -1,
             [this, fd, sender](const std::uint8_t* bytes, std::size_t size) {
               sendUdp(fd, bytes, size, sender);
             });
    }
  }
}

void FakeBaseStation::runWebsocket() {
  std::size_t seen = 0;
  test::WsTestServer& server = websocket_->server;
  while (!websocket_->stopping) {
    // Woken by each message; the short time-out only lets `stop` end the loop.
    if (!server.waitForReceived(seen + 1, std::chrono::milliseconds(20))) continue;
    // The server hands out its whole list each time; `seen` marks how far it has been worked
    // through. Skipped messages count as seen too, otherwise the wait above would return for them
    // again and again.
    const std::vector<test::WsTestServer::Message> messages = server.received();
    for (; seen < messages.size(); ++seen) {
      const test::WsTestServer::Message& message = messages[seen];
      if (!message.binary || message.connection < 0) continue;
      const int connection = message.connection;
      // Packets over the web socket carry no UDP sender; a fixed address keeps them apart.
      const UdpEndpoint from(boost::asio::ip::address_v4(0x7F0000FE),
                             static_cast<std::uint16_t>(connection + 1));
      handle(std::vector<std::uint8_t>(message.payload.begin(), message.payload.end()), from,
             UdpEndpoint(), connection,
             [&server, connection](const std::uint8_t* bytes, std::size_t size) {
               server.send(connection, std::string(bytes, bytes + size), true);
             });
    }
  }
}

void FakeBaseStation::handle(const std::vector<std::uint8_t>& datagram, const UdpEndpoint& from,
                             const UdpEndpoint& local, int websocket, const Reply& reply) {
  // Held until the answer has gone out, delay and `onKeys` included. An `onKeys` callback must
  // therefore not call `answer`, which would wait for this same lock.
  std::lock_guard<std::mutex> serial(handleMutex_);
  Packet header(datagram.data(), datagram.size(), Endpoint(from));
  FakeBaseStationOptions options;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Recorded before any knob applies, so dropped, ignored and undecodable packets show up in
    // `received` as well.
    received_.push_back(Received{header.type(), header.sequence(), std::chrono::steady_clock::now(),
                                 datagram, from, local, websocket});
    changed_.notify_all();
    // With dropFirst 2 the first two packets of whatever kind are dropped and the third passes.
    // The count is not reset: raising the knob to 3 later drops just one more.
    if (dropped_ < options_.dropFirst) {
      ++dropped_;
      return;
    }
    // A copy, so one request sees the same options from start to end and `mutex_` is free during
    // the delay.
    options = options_;
  }
  if (options.silent || header.state() != Packet::DECODED || header.isResponse()) return;
  if (options.delay.count() > 0) std::this_thread::sleep_for(options.delay);
  if (header.type() == PacketType::CP_REQ_SP) answerRequire(options, datagram, from, reply);
  if (header.type() == PacketType::CP_CONN_SP) answerConnect(options, datagram, from, reply);
}

// `handle` replies before it returns, so collecting into a local by reference works. The knobs
// apply here too: a dropped or refused request gives an empty list.
std::vector<std::vector<std::uint8_t>> FakeBaseStation::answer(
    const std::vector<std::uint8_t>& request, const UdpEndpoint& from) {
  std::vector<std::vector<std::uint8_t>> answers;
  handle(request, from, UdpEndpoint(), -1, [&answers](const std::uint8_t* bytes, std::size_t size) {
    answers.emplace_back(bytes, bytes + size);
  });
  return answers;
}

void FakeBaseStation::send(const FakeBaseStationOptions& options, const std::uint8_t* bytes,
                           std::size_t size, const Reply& reply) {
  // A knob of 0 or less still sends one answer; 3 sends three and adds 3 to the count.
  const int copies = std::max(1, options.answerCopies);
  {
    // Counted before they leave, so a client that has its answer sees the count.
    std::lock_guard<std::mutex> guard(mutex_);
    answered_ += copies;
  }
  for (int copy = 0; copy < copies; ++copy) reply(bytes, size);
}

void FakeBaseStation::sendUdp(int fd, const std::uint8_t* bytes, std::size_t size,
                              const UdpEndpoint& to) {
  ::sendto(fd, bytes, size, 0, to.data(), static_cast<socklen_t>(to.size()));
}

// Returns nothing, so the answer methods can leave with `return refuse(...)`. The reason stays
// until another refusal replaces it or a CP_CONN_SP is accepted.
void FakeBaseStation::refuse(const std::string& why) {
  std::lock_guard<std::mutex> guard(mutex_);
  lastRefusal_ = why;
}

void FakeBaseStation::answerRequire(const FakeBaseStationOptions& options,
                                    const std::vector<std::uint8_t>& datagram,
                                    const UdpEndpoint& from, const Reply& reply) {
  auto request = std::make_shared<Packet>(datagram.data(), datagram.size(), Endpoint(from));
  // Read without a crypto context, since no keys exist yet at this step.
  if (!request->readPayloads(nullptr)) return refuse("undecodable CP_REQ_SP");
  std::shared_ptr<Session> session;
  for (const auto& candidate : sessions_) {
    // A repeated request finds its earlier session and gets the same challenge again, so it does
    // not matter which of the answers the client goes on with.
    if (candidate->clientPart == request->nsiCP()) session = candidate;
  }
  if (!session) {
    session = std::make_shared<Session>();
    session->clientPart = request->nsiCP();
    session->challenge.resize(kChallengeSize);
    if (Random(false).fillBytes(session->challenge.data(), kChallengeSize) != 1) {
      return refuse("no random challenge");
    }
    sessions_.push_back(session);
  }
  std::shared_ptr<Payload> crypto;
  // Each request overwrites what it carries; a payload that is absent leaves the value of an
  // earlier request in place.
  if (auto cert = request->findPayload(PayloadType::CERT, 0, crypto)) {
    session->clientCertificate = cert->certificate();
  }
  if (auto version = request->findPayload(PayloadType::VERSION, 0, crypto)) {
    version->version(session->clientVersion);
  }
  if (auto capability = request->findPayload(PayloadType::CAPABILITY, 0, crypto)) {
    capability->capability(session->clientCapability);
  }

  const Nsi nsi{session->clientPart, options.serverPart, options.extension};
  // The cast wraps the number: with wrongSequence, 65535 becomes 0.
  const std::uint16_t sequence =
      static_cast<std::uint16_t>(request->sequence() + (options.wrongSequence ? 1 : 0));
  Packet answer(options.version, PacketType::CP_REQ_SP, sequence, nsi, 0);
  // With this knob the NOTIFY is the whole content; the nonce and the rest are left out.
  if (options.notifyRequire) {
    const auto& [code, data] = *options.notifyRequire;
    answer.addPayload(std::make_shared<PayloadNotify>(code, data.size(), data.data()));
  } else {
    answer.addPayload(
        std::make_shared<PayloadNonce>(session->challenge.size(), session->challenge.data()));
    if (!options.noCertificate && options.certificate) {
      answer.addPayload(std::make_shared<PayloadCert>(options.certificate));
    }
    if (options.versionKind != 0) {
      PeerVersion own;
      own.kind = options.versionKind;
      own.version = Version::current();
      answer.addPayload(std::make_shared<PayloadVersion>(own));
    }
    answer.addPayload(std::make_shared<PayloadEP>(options.ep));
    PeerCapability device(0, 0x3 | options.deviceBits, 0x3 | options.deviceBits);
    device.set(8, true);
    // Applied after the defaults, so a pair such as (8, false) takes a default bit back.
    for (const auto& [bit, value] : options.capabilityBits) device.set(bit, value);
    for (std::uint16_t code : options.codes) device.addEncryptionCode(code);
    auto capability = std::make_shared<PayloadCapability>();
    capability->setCapability(device);
    answer.addPayload(capability);
    for (const auto& [kind, text] : options.descriptions) {
      answer.addPayload(std::make_shared<PayloadDescr>(
          kind, reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
  }
  std::shared_ptr<OBufferOwner> encoded = answer.encodedBuffer();
  if (!encoded) return refuse("cannot encode CP_REQ_SP answer");
  encoded->begin()[kFlagsOffset] |= PacketHeader::kFlagResponse;
  send(options, encoded->begin(), answer.length(), reply);
}

void FakeBaseStation::answerConnect(const FakeBaseStationOptions& options,
                                    const std::vector<std::uint8_t>& datagram,
                                    const UdpEndpoint& from, const Reply& reply) {
  // Only the header is needed here: the client part in it finds the session, whose certificate is
  // required before the payloads can be opened.
  Packet header(datagram.data(), datagram.size(), Endpoint(from));
  std::shared_ptr<Session> session;
  for (const auto& candidate : sessions_) {
    if (candidate->clientPart == header.nsiCP()) session = candidate;
  }
  if (!session) return refuse("CP_CONN_SP without CP_REQ_SP");

  std::shared_ptr<CryptoContext> context = makeCryptoContext();
  // Codes and both certificates are set before readPayloads, which uses this context to open the
  // encrypted part.
  context->initCodes(options.nullCrypto);
  context->setLocalCertificate(options.certificate);
  context->setRemoteCertificate(session->clientCertificate);
  auto request = std::make_shared<Packet>(datagram.data(), datagram.size(), Endpoint(from));
  if (!request->readPayloads(context)) return refuse("cannot open CP_CONN_SP");

  std::shared_ptr<Payload> enclosing;
  std::shared_ptr<Payload> ipx = request->findPayload(PayloadType::IPX, 0, enclosing);
  IpxInfo clientIpx;
  const std::uint8_t* secret = nullptr;
  std::size_t secretSize = 0;
  // `enclosing` must be set: the secret is accepted only from inside the encrypted payload, and
  // only at its full 64 bytes.
  if (!ipx || !enclosing || !ipx->ipx(clientIpx, &secret, &secretSize) ||
      secretSize != kSecretSize) {
    return refuse("no secret");
  }
  // Two nonces are expected in a fixed order: index 0 is the signing label, index 1 the challenge
  // given out in the CP_REQ_SP answer.
  std::shared_ptr<Payload> label = request->findPayload(PayloadType::NONCE, 0, enclosing);
  std::shared_ptr<Payload> signedChallenge = request->findPayload(PayloadType::NONCE, 1, enclosing);
  std::size_t size = 0;
  const std::uint8_t* bytes = nullptr;
  if (!label || !enclosing || !label->nonce(size, bytes) ||
      std::string(reinterpret_cast<const char*>(bytes), size) != handshake::kSignedChallengeLabel) {
    return refuse("no signing label");
  }
  if (!signedChallenge || !signedChallenge->nonce(size, bytes) ||
      std::vector<std::uint8_t>(bytes, bytes + size) != session->challenge) {
    return refuse("challenge not signed");
  }

  BaseStationKeys keys;
  keys.version = request->version();
  // The first offered code is taken as the one in use; with no codes offered the Blowfish one
  // stands in.
  keys.dataCode = options.codes.empty() ? CryptoContext::CRYPT_W_BF_HMAC_SHA1 : options.codes[0];
  keys.secret.assign(secret, secret + secretSize);
  keys.clientIpx = clientIpx;
  keys.challenge = session->challenge;
  SecretKey key;
  // The AES code needs 96 bytes of key material, any other code gets 72.
  const std::size_t keyLength =
      keys.dataCode == CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256 ? 96 : 72;
  if (!key.generate(secretSize, secret) ||
      !key.append(session->challenge.size(), session->challenge.data()) ||
      !key.complete(keyLength)) {
    return refuse("no key material");
  }
  keys.keyMaterial = key.keyMaterial();

  const int hashCode = context->hashCode();
  const std::size_t hashLength = KeyedHash::hashLength(hashCode);
  std::shared_ptr<Payload> verify = request->findPayload(PayloadType::VERIFY, 0, enclosing);
  const std::uint8_t* clientHash = nullptr;
  std::size_t clientHashSize = 0;
  // Here `enclosing` must be empty, the opposite of the secret: the hash has to stand outside the
  // encrypted part. The size check keeps the subtraction below from wrapping around.
  if (!verify || enclosing || !verify->verifyData(clientHash, clientHashSize) ||
      datagram.size() < hashLength) {
    return refuse("no client hash");
  }
  // From here on the order of updates has to mirror the client's exactly: both certificates, the
  // version record, then the packet.
  KeyedHash check("CPcp", hashCode, key, 0, 0);
  hashCertificate(check, session->clientCertificate);
  hashCertificate(check, options.certificate);
  // Ties in what the client said of itself in CP_REQ_SP, so a change to it on the way shows up
  // here. The record is 1 + 4 + 4 + 1 + 4 + 4 = 18 bytes.
  if (request->version() > 1) {
    std::vector<std::uint8_t> record;
    record.push_back(1);
    putU32(record, session->clientVersion.version.major);
    putU32(record, session->clientVersion.version.minor);
    record.push_back(session->clientCapability.kind());
    putU32(record, session->clientCapability.bits());
    putU32(record, session->clientCapability.mask());
    check->update(record.data(), record.size());
  }
  // The hash cannot cover itself, so its place at the end counts as zeros: of a 300-byte packet
  // with a 32-byte hash, 268 bytes are taken as they came, followed by 32 zeros.
  check->update(datagram.data(), datagram.size() - hashLength);
  const std::vector<std::uint8_t> zeros(hashLength, 0);
  check->update(zeros.data(), zeros.size());
  check->final(handshake::kClientSideLabel);
  const bool verified = check->verify(clientHash, clientHashSize);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Stored before the refusal, so a test can tell a wrong hash (false) from a request that did
    // not get this far.
    clientHashVerified_ = verified;
  }
  if (!verified) return refuse("client hash does not verify");

  keys.nsi =
      Nsi{session->clientPart, options.serverPart, options.extension + (options.wrongNsi ? 1 : 0)};
  const std::uint16_t sequence =
      static_cast<std::uint16_t>(request->sequence() + (options.wrongSequence ? 1 : 0));
  // A copy, so what `onKeys` changes goes into this answer and not into the options.
  IpxInfo deviceIpx = options.deviceIpx;
  if (options.onKeys && !options.notifyConnect) options.onKeys(keys, deviceIpx);
  Packet answer(options.version, PacketType::CP_CONN_SP, sequence, keys.nsi, 0);
  // A NOTIFY normally travels alone; notifyWithPayloads sends it in front of the full set of
  // payloads.
  const bool wholeAnswer = !options.notifyConnect || options.notifyWithPayloads;
  if (options.notifyConnect) {
    const auto& [code, data] = *options.notifyConnect;
    answer.addPayload(std::make_shared<PayloadNotify>(code, data.size(), data.data()));
  }
  if (wholeAnswer) {
    auto sealed = std::make_shared<PayloadCrypto>(context->cryptSPConnect(), context);
    sealed->addEmbedded(std::make_shared<PayloadIPX>(deviceIpx, nullptr, 0));
    std::shared_ptr<Payload> gateway;
    // Built once and placed once: inside the encrypted payload, or after it in clear when the knob
    // says so.
    if (options.sendGateway) {
      gateway = std::make_shared<PayloadGW>(options.gateway, options.serverPart,
                                            GatewayConnectionId(options.gatewayId));
      if (!options.gatewayOutsideCrypto) sealed->addEmbedded(gateway);
    }
    if (options.websocketUrl) {
      sealed->addEmbedded(std::make_shared<PayloadGWWS>(
          *options.websocketUrl, options.serverPart,
          GatewayConnectionId(options.websocketGatewayId.value_or(options.gatewayId))));
    }
    if (options.syslog) sealed->addEmbedded(std::make_shared<PayloadSyslogConfig>(*options.syslog));
    answer.addPayload(sealed);
    if (gateway && options.gatewayOutsideCrypto) answer.addPayload(gateway);
    PeerCapability device(0, 0x3 | options.deviceBits, 0x3 | options.deviceBits);
    for (const auto& [bit, value] : options.capabilityBits) device.set(bit, value);
    for (std::uint16_t code : options.codes) device.addEncryptionCode(code);
    auto capability = std::make_shared<PayloadCapability>();
    capability->setCapability(device);
    answer.addPayload(capability);
    // Must stay the last payload: it reserves hashLength bytes, and the hash below leaves out
    // exactly that many from the end.
    answer.addPayload(std::make_shared<PayloadVerify>(hashLength));
  }
  std::shared_ptr<OBufferOwner> encoded = answer.encodedBuffer();
  if (!encoded) return refuse("cannot encode CP_CONN_SP answer");
  // Set before hashing, because the flags byte is part of what the hash covers.
  encoded->begin()[kFlagsOffset] |= PacketHeader::kFlagResponse;
  if (wholeAnswer) {
    KeyedHash own("CPsp", hashCode, key, 0, 0);
    hashCertificate(own, session->clientCertificate);
    hashCertificate(own, options.certificate);
    // The client's packet goes in whole, its own hash included, unlike in the check above where
    // that part was zeroed.
    own->update(datagram.data(), datagram.size());
    own->update(encoded->begin(), answer.length() - hashLength);
    own->final(handshake::kServerSideLabel);
    std::vector<std::uint8_t> digest(own->digest(), own->digest() + hashLength);
    // One flipped bit, 0x5A to 0x5B for example, is enough to make the client's check fail while
    // the length stays right.
    if (options.badHash) digest[0] ^= 0x01;
    if (!answer.addSignature(digest.data(), digest.size())) return refuse("cannot sign answer");
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Published before the answer leaves, so a client that has its answer can count on the test
    // finding the keys. An answer with a NOTIFY publishes them too.
    keys_ = keys;
    lastRefusal_.clear();
  }
  changed_.notify_all();
  send(options, encoded->begin(), answer.length(), reply);
}

}  // namespace tarvo::testing
