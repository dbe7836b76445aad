// The transceiver of a packet framing whose packets travel through a relay gateway. It starts
// every candidate relay connection at once, keeps the first that finishes its gateway
// handshake and stops the others, then sends encoded packets over it from a bounded queue (at
// most 11 waiting besides those in flight) and receives on request. One write is in flight at a
// time: it carries every packet queued when it starts, back to back, so a burst does not pay
// one relay round through the IO service per packet.
//
// The thread calling `trSendPacket` queues; when the writer is idle it hands one kick to the
// relay (`FallbackConnection::runWriteKick`), which starts the write where the relay starts its
// writes: over TCP at once in the caller's thread, with a write that never blocks, so a packet
// leaves without waiting for an IO thread to wake up. A write the relay finishes at once is
// over there and then; one that goes on (the socket was full) completes on the relay's IO
// thread, which starts the next one while packets wait. A packet queued while a write is in
// flight goes behind it.
//
// A packet accepted by `trSendPacket` is not dropped silently: a send that fails while the
// relay is still open is retried (up to kSendAttempts times, in order, before later packets);
// when the relay has closed or the attempts are spent, the relay is stopped and the
// transceiver closes, which the framing sees as `isClosed` and as 2 from `trSendPacket`.
//
// Connect handlers are posted to the shared IO service; other completions run where the relay
// completes them. Made only by `create`, whose deleter closes before deleting.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/instance_tracker.h"
#include "comm/framing/transceiver.h"

namespace tarvo {

class FallbackConnection;
class OBufferOwner;

class TransceiverFB : public Transceiver, public std::enable_shared_from_this<TransceiverFB> {
 public:
  using Candidates = std::set<std::shared_ptr<FallbackConnection>,
                              std::owner_less<std::shared_ptr<FallbackConnection>>>;

  // Packets queued while the queue holds this many or fewer; so at most 11 wait.
  static constexpr std::size_t kQueueBound = 10;
  static constexpr int kSendAttempts = 3;
  // Writes the relay finished at once that one call of the writer follows with another.
  static constexpr int kWritesInARow = 8;
  enum State : int { created = 0, connecting = 1, connected = 2, closed = 3 };

  static std::shared_ptr<TransceiverFB> create(const std::string& name,
                                               const Candidates& candidates, bool tagged);
  ~TransceiverFB() override;

  // 6 when the winning relay was accepted through the plain handshake, else 1.
  int getConnectionType() const override;
  bool isOpen() const override { return state_ != closed; }
  bool isClosed() const override { return state_ == closed; }
  // `microKeepAliveInterval` / `microKeepAliveTimeOut` when the winner wants keep-alives, else 0.
  int keepAliveInterval() const override;
  int keepAliveTimeout() const override;
  bool isReliable() const override;
  // 0 queued; 1 not connected yet or queue full (the packet is dropped); 2 closed, or the
  // packet cannot be encoded.
  int trSendPacket(const std::shared_ptr<Packet>& packet) override;
  // 4 (busy) from 11 queued packets on, else 0.
  int sendState() const override;
  // Before a relay has won: TarvoError 7, posted to the shared IO service.
  void trRecvPacket(void* buffer, std::size_t size, RecvHandler handler) override;
  // The handler runs once, posted: success when a candidate connected; the last candidate's
  // error when all failed (or TarvoError 7 when there were none); TarvoError 2 when closed first.
  void trConnect(ConnectHandler handler) override;
  void trClose() override;

  int state() const { return state_; }
  std::size_t queued() const;
  std::shared_ptr<FallbackConnection> fallback() const;

 private:
  struct Entry {
    std::shared_ptr<Packet> packet;
    std::shared_ptr<OBufferOwner> bytes;
    int attempts = 0;
  };

  TransceiverFB(const std::string& name, const Candidates& candidates, bool tagged);
  void onFallbackConnected(const boost::system::error_code& error,
                           const std::shared_ptr<FallbackConnection>& connection);
  void stopCandidates();
  // The writer's step (it owns `sending_`): one write of everything queued, again while the
  // relay finishes them at once (at most kWritesInARow), or, with nothing queued or the
  // transceiver closed, the writer goes idle.
  void sendQueued();
  // The completion of one write of `batch`: the first `sent` went out; on an error each of the
  // others counts a failed attempt and they are queued again first, or the transceiver closes.
  void packetsSent(const boost::system::error_code& error, std::size_t sent,
                   std::vector<Entry> batch);
  void postConnectHandler(ConnectHandler handler, const boost::system::error_code& error);

  std::atomic<int> state_{created};
  InstanceTracker tracker_{"tarvo::TransceiverFB"};
  Candidates candidates_;
  std::shared_ptr<FallbackConnection> fallback_;
  mutable std::mutex candidateLock_;
  std::mutex closeLock_;
  bool closing_ = false;
  mutable std::mutex queueLock_;
  std::deque<Entry> sendQueue_;
  std::atomic<std::size_t> queueSize_{0};
  bool sending_ = false;
  ConnectHandler connectHandler_;
};

}  // namespace tarvo
