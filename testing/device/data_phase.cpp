/*
 * Acts as the device's end of a connection once the keys are agreed: it decrypts each datagram and
 * sorts it by tag into stream traffic, control messages or requests. Requests pass through the
 * configured drops, acknowledgements and exceptions before an answer is made, sealed under the
 * request's own tag and sequence, and sent through the caller's sender. Stream traffic goes to a
 * peer created on first use, which sends through a shared link because its timers may fire outside
 * any call. `mutex_` guards the settings and records, while the link has a mutex of its own.
 */
#include "device/data_phase.h"

#include <thread>
#include <utility>

#include "base/endpoint.h"
#include "comm/handshake/cryptohelper.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadnonce.h"
#include "crypto/cryptocontext.h"
#include "device/fake_device.h"
#include "streaming/stream_peer.h"
#include "util/buffer.h"

namespace tarvo::testing {

namespace {

constexpr std::uint16_t kControlTag = 3;

// Copies only the packet's length from its buffer, which may be longer. An empty result means
// there was nothing to encode, and callers treat it as failure.
DataPhase::Bytes wire(const std::shared_ptr<Packet>& packet) {
  if (!packet) return {};
  std::shared_ptr<OBufferOwner> buffer = packet->encodedBuffer();
  if (!buffer) return {};
  return DataPhase::Bytes(buffer->begin(), buffer->begin() + packet->length());
}

// Big-endian: the bytes 0, 0, 1, 2 give 258. The caller must have checked that four bytes exist
// from `at` on.
std::uint32_t readU32(const DataPhase::Bytes& data, std::size_t at) {
  return (static_cast<std::uint32_t>(data[at]) << 24) |
         (static_cast<std::uint32_t>(data[at + 1]) << 16) |
         (static_cast<std::uint32_t>(data[at + 2]) << 8) | static_cast<std::uint32_t>(data[at + 3]);
}

void appendU32(DataPhase::Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace

// Where the stream side sends. A Sender handed to `handle` may only live for that call (a
// relay's leg): it is used only on the thread of that call. Segments the streams' timers send
// at other times go through the device's own socket when attached, else wait for the next
// datagram of the connection.
struct DataPhase::StreamLink {
  // Held while a sender runs, so a sender must not call back into this link.
  std::mutex mutex;
  std::shared_ptr<CryptoHelper> crypto;
  Sender persistent;
  const Sender* current = nullptr;
  std::thread::id currentThread;
  UdpEndpoint client;
  std::vector<Bytes> pending;
  // The peer's send callback shares ownership of the link, so the link can outlive its DataPhase;
  // this flag then makes sends return CLOSED.
  bool closed = false;

  FramingResult sendPacket(std::uint16_t tag, const std::uint8_t* body, std::size_t length,
                           const std::vector<std::shared_ptr<Payload>>& extra) {
    std::lock_guard<std::mutex> guard(mutex);
    if (closed) return FramingResult::CLOSED;
    std::uint16_t used = 0;
    Bytes bytes = wire(crypto->encrypt(body, length, tag, extra, std::nullopt, 0, used));
    if (bytes.empty()) return FramingResult::SEND_FAIL;
    // The call's sender is preferred, but only on its own thread; other threads fall through to
    // the persistent sender, and without one to the queue.
    if (current != nullptr && currentThread == std::this_thread::get_id()) {
      return (*current)(client, bytes) ? FramingResult::OK : FramingResult::SEND_FAIL;
    }
    if (persistent) return persistent(client, bytes) ? FramingResult::OK : FramingResult::SEND_FAIL;
    // What waits here is already encrypted. Once 4096 datagrams wait, further ones are dropped,
    // and the caller sees OK either way.
    if (pending.size() < 4096) pending.push_back(std::move(bytes));
    return FramingResult::OK;
  }

  // Called by `handle` with the call's sender: flushes what waited.
  void enter(const Sender& send, const UdpEndpoint& from) {
    std::lock_guard<std::mutex> guard(mutex);
    // Only a pointer to the caller's object, so `leave` must run before that call returns.
    current = &send;
    currentThread = std::this_thread::get_id();
    client = from;
    for (const Bytes& bytes : pending) send(from, bytes);
    pending.clear();
  }
  void leave() {
    std::lock_guard<std::mutex> guard(mutex);
    current = nullptr;
  }
};

DataPhase::DataPhase(std::shared_ptr<CryptoHelper> crypto) : crypto_(std::move(crypto)) {
  streamLink_ = std::make_shared<StreamLink>();
  streamLink_->crypto = crypto_;
}

DataPhase::~DataPhase() {
  // Taken out under the lock but shut down after releasing it, so shutdown does not run with
  // `mutex_` held. The link is closed only afterwards, which lets segments sent during shutdown
  // still go out.
  std::unique_ptr<StreamPeer> peer;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    peer = std::move(streamPeer_);
  }
  if (peer) peer->shutdown();
  std::lock_guard<std::mutex> guard(streamLink_->mutex);
  streamLink_->closed = true;
  streamLink_->persistent = nullptr;
  streamLink_->pending.clear();
}

// Kept for a peer that does not exist yet and applied at once to one that does.
void DataPhase::setStreamBehaviour(PeerBehaviour behaviour) {
  std::lock_guard<std::mutex> guard(mutex_);
  streamBehaviour_ = static_cast<int>(behaviour);
  if (streamPeer_) streamPeer_->setBehaviour(behaviour);
}

// Null until the first stream packet has arrived. The DataPhase keeps ownership, so the pointer
// must not be used after its destruction.
StreamPeer* DataPhase::streamPeer() {
  std::lock_guard<std::mutex> guard(mutex_);
  return streamPeer_.get();
}

void DataPhase::handleStream(const std::shared_ptr<Packet>& packet) {
  StreamPeer* peer = nullptr;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!streamPeer_) {
      // The callback captures the link and not `this`, so sending does not depend on the
      // DataPhase's own members.
      std::shared_ptr<StreamLink> link = streamLink_;
      streamPeer_ = std::make_unique<StreamPeer>(
          "device-streams",
          [link](std::uint16_t tag, const std::uint8_t* body, std::size_t length,
                 const std::vector<std::shared_ptr<Payload>>& extra) {
            return link->sendPacket(tag, body, length, extra);
          },
          static_cast<PeerBehaviour>(streamBehaviour_), streamTestConfig());
    }
    peer = streamPeer_.get();
  }
  // Outside the lock, so work in the peer does not hold up the setters and getters.
  peer->handle(packet);
}

void DataPhase::setStreamSender(Sender send) {
  std::lock_guard<std::mutex> guard(streamLink_->mutex);
  if (!streamLink_->closed) streamLink_->persistent = std::move(send);
}

void DataPhase::attach(FakeDevice& device) {
  {
    std::lock_guard<std::mutex> guard(streamLink_->mutex);
    // Keeps a reference to the device, so the device must stay alive while streams can still send.
    streamLink_->persistent = [&device](const UdpEndpoint& to, const Bytes& bytes) {
      return device.sendTo(to, bytes);
    };
  }
  // Both connection numbers in big-endian, 8 bytes in all: a `cp` of 1001 starts the prefix with
  // 00 00 03 E9.
  Bytes prefix;
  appendU32(prefix, crypto_->nsi().cp);
  appendU32(prefix, crypto_->nsi().sp);
  device.addHandler(prefix,
                    [this](FakeDevice& owner, const Bytes& datagram, const UdpEndpoint& sender) {
                      handle(datagram, sender, [&owner](const UdpEndpoint& to, const Bytes& bytes) {
                        return owner.sendTo(to, bytes);
                      });
                    });
}

void DataPhase::setResponder(Responder responder) {
  std::lock_guard<std::mutex> guard(mutex_);
  responder_ = std::move(responder);
}

void DataPhase::setAnswerMaker(AnswerMaker maker) {
  std::lock_guard<std::mutex> guard(mutex_);
  answerMaker_ = std::move(maker);
}

void DataPhase::ackNextRequest(int count, bool thenAnswer) {
  // Stored before the count, because `handle` reads the flag only after seeing a count above 0.
  // With a count of 2 and no answer, two requests get just the notification and the third is
  // answered normally.
  answerAfterAcks_ = thenAnswer;
  acks_ = count;
}

std::vector<std::uint32_t> DataPhase::keepAliveCounters() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return keepAlives_;
}

std::vector<std::uint32_t> DataPhase::controlCodes() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return controls_;
}

DataPhase::UdpEndpoint DataPhase::lastClient() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return lastClient_;
}

DataPhase::Bytes DataPhase::seal(const Bytes& data, std::uint16_t tag, std::uint16_t sequence,
                                 bool exception) {
  if (!exception) {
    std::uint16_t used = 0;
    return wire(crypto_->encrypt(data.data(), data.size(), tag, {}, sequence, 0, used));
  }
  // An exception packet is assembled by hand so that its flag is set before encoding. Both paths
  // use the given tag and sequence.
  const std::shared_ptr<CryptoContext>& context = crypto_->cryptoContext();
  auto packet = std::make_shared<Packet>(crypto_->version(), CryptoHelper::kPacketType, sequence,
                                         crypto_->nsi(), tag);
  packet->setFlagE();
  packet->addPayload(std::make_shared<PayloadCrypto>(
      context->dataCode(), context, std::make_shared<const std::vector<std::uint8_t>>(data)));
  packet->setCryptoContext(context);
  if (!packet->encode()) return {};
  return wire(packet);
}

bool DataPhase::sendControl(const UdpEndpoint& to, std::uint32_t code, const Sender& send) {
  Bytes body;
  appendU32(body, code);
  // Code 0 is the keep-alive and carries our own counter, making 8 bytes; other codes are 4 bytes
  // long.
  if (code == 0) appendU32(body, ++ownCounter_);
  std::uint16_t used = 0;
  Bytes bytes =
      wire(crypto_->encrypt(body.data(), body.size(), kControlTag, {}, std::nullopt, 0, used));
  return !bytes.empty() && send(to, bytes);
}

void DataPhase::handle(const Bytes& datagram, const UdpEndpoint& from, const Sender& send) {
  streamLink_->enter(send, from);
  // Clears the link's pointer to `send` on every return below and also when a callback throws;
  // otherwise a later stream segment could use a sender that is gone.
  struct Leave {
    StreamLink& link;
    ~Leave() { link.leave(); }
  } leave{*streamLink_};
  auto packet = std::make_shared<Packet>(datagram.data(), datagram.size(), Endpoint(from));
  if (!crypto_->decryptAndVerify(packet)) {
    ++rejected_;
    return;
  }
  std::shared_ptr<Payload> enclosing;
  auto sealed = std::dynamic_pointer_cast<PayloadCrypto>(
      packet->findPayload(PayloadType::CRYPTO, 0, enclosing));
  if (!sealed || !sealed->decryptedData()) {
    ++rejected_;
    return;
  }
  const Bytes& data = *sealed->decryptedData();
  {
    // Set only after decryption succeeded, so a rejected datagram does not change it.
    std::lock_guard<std::mutex> guard(mutex_);
    lastClient_ = from;
  }
  if (packet->tag() >= 0x1000 && packet->tag() <= 0x1FFF) {
    handleStream(packet);
    return;
  }
  if (packet->tag() == kControlTag) {
    // A body under four bytes is recorded as 0xFFFFFFFF, which keeps it from being taken for a
    // keep-alive.
    const std::uint32_t code = data.size() >= 4 ? readU32(data, 0) : 0xFFFFFFFFu;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      controls_.push_back(code);
      if (code == 0 && data.size() >= 8) keepAlives_.push_back(readU32(data, 4));
    }
    // The reply carries our own counter rather than the client's, and goes out after the lock is
    // released.
    if (code == 0 && answerKeepAlive_) sendControl(from, 0, send);
    return;
  }
  ++requests_;
  lastRBits_ = packet->header().rBits & 7;
  // Dropped requests are already counted in `requests_`. Since this comes before the
  // acknowledgements, a dropped request does not use one up.
  if (dropRequests_.load() > 0) {
    --dropRequests_;
    return;
  }
  if (acks_.load() > 0) {
    --acks_;
    {
      // Repeats the request's sequence and tag, just as the answer does.
      auto notify = std::make_shared<Packet>(crypto_->version(), CryptoHelper::kPacketType,
                                             packet->sequence(), crypto_->nsi(), packet->tag());
      notify->addPayload(std::make_shared<PayloadNotify>(3, 0, nullptr));
      send(from, wire(notify));
    }
    if (!answerAfterAcks_) return;
  }
  Answer answer;
  // The exchange clears the flag in the same step, so one pending exception answers exactly one
  // request.
  if (exceptionPending_.exchange(false)) {
    appendU32(answer.bytes, exceptionCode_.load());
    // Pads the 4-byte code with zeros or cuts it: a length of 10 gives the code and six zero
    // bytes, a length of 2 only its upper half.
    answer.bytes.resize(static_cast<std::size_t>(exceptionLength_.load()));
    answer.exception = true;
  } else {
    Responder responder;
    AnswerMaker maker;
    {
      // Copied under the lock and called without it, so a callback may itself call the setters,
      // and a slow one blocks nobody waiting for `mutex_`.
      std::lock_guard<std::mutex> guard(mutex_);
      responder = responder_;
      maker = answerMaker_;
    }
    // The answer maker takes precedence over the responder; with neither set the request's data is
    // echoed.
    if (maker) {
      answer = maker(data);
    } else {
      answer.bytes = responder ? responder(data) : data;
    }
  }
  if (answer.silent) return;
  // Blocks the calling thread, so datagrams that the same thread delivers wait as well.
  if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
  Bytes bytes = seal(answer.bytes, packet->tag(), packet->sequence(), answer.exception);
  // Counts only answers that were sealed and that the sender accepted.
  if (!bytes.empty() && send(from, bytes)) ++answered_;
}

}  // namespace tarvo::testing
