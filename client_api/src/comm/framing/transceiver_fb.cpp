/*
 * Carries packets through a relay gateway: every candidate connection is started at once, the
 * first to succeed becomes `fallback_`, and the remaining ones are stopped. The state only moves
 * forward, from created through connecting to connected, and can turn to closed from any of these.
 * After that trSendPacket encodes and queues; the caller that finds `sending_` false starts the
 * writer, which runs through sendQueued and packetsSent until the queue is empty. candidateLock_
 * guards the candidates, the winner and the connect handler, queueLock_ the queue and `sending_`;
 * no function here takes one of them while holding the other.
 */
#include "comm/framing/transceiver_fb.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/configuration.h"
#include "base/log.h"
#include "comm/fallback/fb_connection_base.h"
#include "comm/packet/packet.h"
#include "util/buffer.h"
#include "util/tarvo_error.h"
#include "util/tarvo_io_service.h"

TARVO_LOG_MODULE(TRANSCEIVE)

namespace tarvo {

using boost::system::error_code;

std::shared_ptr<TransceiverFB> TransceiverFB::create(const std::string& name,
                                                     const Candidates& candidates, bool tagged) {
  return std::shared_ptr<TransceiverFB>(new TransceiverFB(name, candidates, tagged),
                                        [](TransceiverFB* t) {
                                          // Closing in the deleter stops the relay and leftover
                                          // candidates while the object is still whole. trClose
                                          // must not use shared_from_this: the last shared pointer
                                          // is gone by now, and the call would throw.
                                          t->trClose();
                                          delete t;
                                        });
}

TransceiverFB::TransceiverFB(const std::string& name, const Candidates& candidates, bool tagged)
    : Transceiver(tagged, name), candidates_(candidates) {}

TransceiverFB::~TransceiverFB() { TLOG(trace) << "TransceiverFB::~TransceiverFB"; }

// Takes candidateLock_, which is not recursive, so code already holding it, such as trClose, reads
// `fallback_` directly. The returned copy keeps the relay object alive for as long as the caller
// uses it.
std::shared_ptr<FallbackConnection> TransceiverFB::fallback() const {
  std::lock_guard<std::mutex> guard(candidateLock_);
  return fallback_;
}

int TransceiverFB::getConnectionType() const {
  // Answers 1 until a candidate has won, so the value is final only after a successful connect.
  // trClose leaves `fallback_` set, and the answer therefore survives closing.
  auto winner = fallback();
  return winner && winner->usedUnencryptedHandshake() ? 6 : 1;
}

int TransceiverFB::keepAliveInterval() const {
  auto winner = fallback();
  return winner && winner->wantsKeepAlive() ? Configuration::microKeepAliveInterval() : 0;
}

int TransceiverFB::keepAliveTimeout() const {
  auto winner = fallback();
  return winner && winner->wantsKeepAlive() ? Configuration::microKeepAliveTimeOut() : 0;
}

bool TransceiverFB::isReliable() const {
  auto winner = fallback();
  return winner && winner->isReliable();
}

std::size_t TransceiverFB::queued() const { return queueSize_; }

// Reads the atomic copy of the queue length, so asking never waits for queueLock_. Each change of
// `sendQueue_` must update that copy under the lock.
int TransceiverFB::sendState() const { return queueSize_ > kQueueBound ? 4 : 0; }

// Posting instead of calling lets this be used with candidateLock_ held: a handler run in place
// that asked for the connection type would lock the same mutex again. An empty handler means the
// answer was already given.
void TransceiverFB::postConnectHandler(ConnectHandler handler, const error_code& error) {
  if (!handler) return;
  boost::asio::post(TarvoIoService::getIoService(),
                    [handler = std::move(handler), error] { handler(error); });
}

void TransceiverFB::trConnect(ConnectHandler handler) {
  std::lock_guard<std::mutex> guard(candidateLock_);
  // A failed exchange stores the actual state in `expected`. That is how a connect after closing
  // gets `stopped`, while a second connect gets `failed`.
  int expected = created;
  if (!state_.compare_exchange_strong(expected, connecting)) {
    // Closed already, or a second connect: the handler still gets its one answer.
    postConnectHandler(
        std::move(handler),
        makeTarvoErrorCode(expected == closed ? tarvoerr::stopped : tarvoerr::failed));
    return;
  }
  if (candidates_.empty()) {
    TLOG(error) << name() << " no fallback connection to connect.";
    state_ = closed;
    postConnectHandler(std::move(handler), makeTarvoErrorCode(tarvoerr::connection_closed));
    return;
  }
  // Stored under candidateLock_ because trClose sets the state first and takes this lock second. A
  // close that misses the exchange above therefore waits here, then finds the handler and the
  // candidates and deals with both.
  connectHandler_ = std::move(handler);
  auto self = shared_from_this();
  // A copy: completions never run inside asyncConnect, but the set changes under this lock.
  const Candidates starting = candidates_;
  for (const auto& connection : starting) {
    connection->asyncConnect([self, connection](const error_code& error) {
      self->onFallbackConnected(error, connection);
    });
  }
}

void TransceiverFB::onFallbackConnected(const error_code& error,
                                        const std::shared_ptr<FallbackConnection>& connection) {
  if (state_ == closed) return;
  std::lock_guard<std::mutex> guard(candidateLock_);
  // The finished connection leaves the set first, whatever its result: a winner must not be
  // stopped by stopCandidates below, and a failure must not count as remaining. With three
  // candidates, two failures leave one and report nothing; the third empties the set and its error
  // goes to the handler.
  candidates_.erase(connection);
  if (fallback_) {
    TLOG(trace) << "Fallback already assigned.";
    return;
  }
  if (error) {
    TLOG(error) << "fallback connection could not be connected. " << error.message()
                << " remaining fallback connections: " << candidates_.size();
    if (candidates_.empty()) {
      state_ = closed;
      postConnectHandler(std::move(connectHandler_), error);
      connectHandler_ = nullptr;
    }
    return;
  }
  int expected = connecting;
  // The check at the top ran without the lock, so a close may have come since. The exchange then
  // fails, no winner is set, and trClose answers the handler.
  if (!state_.compare_exchange_strong(expected, connected)) return;
  fallback_ = connection;
  postConnectHandler(std::move(connectHandler_), error);
  // A moved-from std::function has an unspecified value, and trClose tests this member. Clearing
  // it keeps the handler from being answered twice.
  connectHandler_ = nullptr;
  stopCandidates();
}

void TransceiverFB::stopCandidates() {
  for (const auto& connection : candidates_) connection->stop();
  candidates_.clear();
}

int TransceiverFB::trSendPacket(const std::shared_ptr<Packet>& packet) {
  TLOG(trace) << "TransceiverFB::trSendPacket";
  const int state = state_;
  if (state == closed) return 2;
  if (state == created || state == connecting) return 1;
  auto winner = fallback();
  if (!winner || winner->isClosed()) return 2;
  // Encoded before queueLock_ is taken, so the writer is not held up meanwhile. The entry keeps
  // the bytes, and a retry sends the same ones without encoding again.
  std::shared_ptr<OBufferOwner> bytes = packet ? packet->encodedBuffer() : nullptr;
  if (!bytes) {
    TLOG(error) << name() << " trSendPacket: the packet cannot be encoded.";
    return 2;
  }
  bool kick = false;
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    if (sendQueue_.size() > kQueueBound) {
      TLOG(error) << "tcp fb send queue is too large, discarding the message.";
      return 1;
    }
    sendQueue_.push_back(Entry{packet, std::move(bytes), 0});
    queueSize_ = sendQueue_.size();
    // The writer was idle: it is ours from here until a write finds the queue empty.
    kick = !sending_;
    sending_ = true;
  }
  if (kick) {
    // The write starts where the relay starts its writes (over TCP in this thread, without
    // blocking) and takes everything queued by then.
    auto self = shared_from_this();
    winner->runWriteKick([self]() { self->sendQueued(); });
  }
  return 0;
}

void TransceiverFB::sendQueued() {
  TLOG(trace) << "TransceiverFB::startSend";
  auto winner = fallback();
  auto self = shared_from_this();
  // A write that the relay finishes at once is followed here by the next one for what was queued
  // meanwhile, a few times; then, or when a write goes on, its completion takes over.
  for (int round = 0;; ++round) {
    auto batch = std::make_shared<std::vector<Entry>>();
    {
      std::lock_guard<std::mutex> guard(queueLock_);
      if (sendQueue_.empty() || !winner || state_ == closed) {
        TLOG(trace) << "No more messages, returning";
        // Finding the queue empty and going idle happen under one lock. Were `sending_` cleared
        // later, a packet queued in between would see a busy writer, give no kick and stay in the
        // queue.
        sending_ = false;
        return;
      }
      // Everything queued goes out in one write; the queue fills again meanwhile.
      batch->reserve(sendQueue_.size());
      for (Entry& entry : sendQueue_) batch->push_back(std::move(entry));
      sendQueue_.clear();
      queueSize_ = 0;
    }
    std::vector<boost::asio::const_buffer> packets;
    packets.reserve(batch->size());
    for (Entry& entry : *batch) {
      ++entry.attempts;
      packets.emplace_back(entry.bytes->begin(), entry.bytes->used());
    }
    // The buffers in `packets` only point into the entries' bytes, so the completion has to own
    // the batch until the write ends. Sharing it keeps the lambda copyable and still lets the
    // entries be moved out.
    auto done = [self, winner, batch](const error_code& error, std::size_t sent) {
      self->packetsSent(error, sent, std::move(*batch));
    };
    // With kWritesInARow at 8, rounds 0 to 6 try to finish in place and round 7 always goes
    // through asyncSendPackets. This bounds how long a steady stream of new packets can hold the
    // calling thread in the loop.
    if (round + 1 >= kWritesInARow) {
      winner->asyncSendPackets(std::move(packets), std::move(done));
      return;
    }
    if (!winner->sendPacketsNow(std::move(packets), std::move(done))) return;
  }
}

void TransceiverFB::packetsSent(const error_code& error, std::size_t sent,
                                std::vector<Entry> batch) {
  TLOG(trace) << "TransceiverFB::packetSent";
  if (!error) {
    sendQueued();  // the writer stays ours
    return;
  }
  // Those written whole are gone; each of the others failed with the write.
  batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(
                                                 std::min<std::size_t>(sent, batch.size())));
  auto winner = fallback();
  const bool relayGone = !winner || winner->isClosed() || state_ == closed;
  if (error == makeTarvoErrorCode(tarvoerr::already_sending)) {
    TLOG(error) << "Alredy sending try again later. " << error.message();
  } else {
    TLOG(error) << "sending of packet failed " << error.message();
  }
  // Attempts were counted when the write started, so packets that never reached the socket have
  // used one as well. If five packets go out and `sent` is 2, the last three remain; after their
  // first or second failure they are queued again, after the third the transceiver closes.
  const bool spent = std::any_of(batch.begin(), batch.end(), [](const Entry& entry) {
    return entry.attempts >= kSendAttempts;
  });
  if (relayGone || spent) {
    {
      std::lock_guard<std::mutex> guard(queueLock_);
      sending_ = false;
    }
    // The packet cannot reach the gateway: close, so the framing learns it through isClosed
    // and trSendPacket instead of losing the packet unnoticed.
    TLOG(error) << name() << " relay cannot send; closing the transceiver.";
    trClose();
    return;
  }
  {
    // Still open: the failed packets go first again, in order, ahead of those queued since.
    std::lock_guard<std::mutex> guard(queueLock_);
    // The bound is not applied here, since these packets were already accepted. With 3 failed and
    // 9 queued since, 12 wait, and trSendPacket refuses new ones until the next write takes them
    // all. `sending_` stays true throughout, so no second writer can start in between.
    sendQueue_.insert(sendQueue_.begin(), std::make_move_iterator(batch.begin()),
                      std::make_move_iterator(batch.end()));
    queueSize_ = sendQueue_.size();
  }
  sendQueued();
}

void TransceiverFB::trRecvPacket(void* buffer, std::size_t size, RecvHandler handler) {
  auto winner = fallback();
  if (!winner) {
    boost::asio::post(TarvoIoService::getIoService(), [handler = std::move(handler)] {
      handler(makeTarvoErrorCode(tarvoerr::connection_closed), 0);
    });
    return;
  }
  winner->asyncRecvPacket(static_cast<std::uint8_t*>(buffer), size, std::move(handler));
}

void TransceiverFB::trClose() {
  {
    std::lock_guard<std::mutex> guard(closeLock_);
    if (closing_) return;
    closing_ = true;
    state_ = closed;
  }
  // closeLock_ is released before this lock is taken, so the two are never nested. A connect still
  // waiting is answered here, because completions arriving from now on see the closed state and
  // return.
  std::lock_guard<std::mutex> guard(candidateLock_);
  if (connectHandler_) {
    postConnectHandler(std::move(connectHandler_), makeTarvoErrorCode(tarvoerr::stopped));
    connectHandler_ = nullptr;
  }
  stopCandidates();
  if (fallback_) {
    TLOG(trace) << name()
                << " trClose: fallback stopped. shared use_count=" << fallback_.use_count()
                << " (1 to destroy)";
    fallback_->stop();
  }
}

}  // namespace tarvo
