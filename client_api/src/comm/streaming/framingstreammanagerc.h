// The stream manager of one framing: allocates stream tags, keeps the table from tag to
// stream, takes every stream packet the framing receives and hands it to the stream of its
// tag (or answers a packet for an unknown tag with a reset), and aborts all its streams when
// the framing closes.
//
// Packets go through a queue and are handled one after another, in arrival order, by a single
// receiver that re-arms itself on the IO service; the framing never waits for a stream.
#pragma once

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "comm/framing/framingstreammanager.h"

namespace tarvo {

class StreamC;

// The queue of received stream packets: items wait for receivers and receivers for items;
// every pairing is posted to the IO service, never run inside push or pop.
class StreamPacketQueue {
 public:
  using Item = std::pair<std::shared_ptr<Framing>, std::shared_ptr<Packet>>;
  using Receiver = std::function<void(const boost::system::error_code&, Item)>;

  // Dropped once stopped.
  void push(Item item);
  // Called with "stopped" at once (posted) once stopped.
  void pop(Receiver receiver);
  // Later pushes are dropped; waiting receivers are posted with "stopped"; queued items drop.
  void stop();
  std::size_t queued();

 private:
  void dispatch();

  std::mutex mutex_;
  std::deque<Receiver> receivers_;
  std::deque<Item> items_;
  bool stopped_ = false;
};

class FramingStreamManagerC : public FramingStreamManager,
                              public std::enable_shared_from_this<FramingStreamManagerC> {
 public:
  static constexpr std::uint16_t kFirstTag = 4096;
  static constexpr std::uint16_t kLastTag = 8191;

  // A manager with an empty table whose receive loop is armed.
  static std::shared_ptr<FramingStreamManagerC> create(Framing& framing);

  void stop() override;
  void addStream(const std::shared_ptr<StreamingInterface>& stream) override;
  void removeStream(std::uint16_t tag) override;
  void setAcceptor(std::shared_ptr<void> first, std::shared_ptr<void> second) override;
  void clearAcceptor() override;
  void abortAll() override;
  std::shared_ptr<StreamingInterface> acceptStream() override;
  void deliverPacket(std::shared_ptr<Framing> framing, std::shared_ptr<Packet> packet) override;
  std::shared_ptr<StreamingInterface> openStream(const std::shared_ptr<Framing>& framing,
                                                 const FramingStreamConfig& config) override;
  std::shared_ptr<StreamingInterface> openStreamAndWait(const std::shared_ptr<Framing>& framing,
                                                        const FramingStreamConfig& config,
                                                        std::int32_t timeoutMs) override;

  // Streams in the table (entries whose stream may already be gone included).
  std::size_t streamCount();
  bool hasEntry(std::uint16_t tag);
  bool accepting();

  // Arms one receiver on the queue (the receive loop re-arms itself); for tests of the queue.
  StreamPacketQueue& queue() { return queue_; }

 private:
  FramingStreamManagerC() = default;
  void armReceive();
  void onPacket(const boost::system::error_code& error, StreamPacketQueue::Item item);
  // Under the table lock.
  bool allocateTag(std::uint16_t& tag);

  std::mutex acceptorMutex_;
  bool accepting_ = false;
  std::shared_ptr<void> acceptorFirst_;
  std::shared_ptr<void> acceptorSecond_;
  std::mutex tableMutex_;
  std::map<std::uint16_t, std::weak_ptr<StreamingInterface>> streams_;
  StreamPacketQueue queue_;
  std::uint16_t nextTag_ = kFirstTag;
};

}  // namespace tarvo
