// The stream manager of one framing: allocates stream tags, keeps the table from tag to
// stream, takes every stream packet the framing receives and hands it to the stream of its
// tag (or answers a packet for an unknown tag with a reset), and aborts all its streams when
// the framing closes.
//
// A received packet goes straight to its stream (`StreamC::deliver`): handled on the framing's
// receiving thread when the stream is free, else posted to the stream's context behind the
// packets posted before it, so the packets of one stream keep their arrival order. The framing
// never waits for a stream busy elsewhere.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "comm/framing/framingstreammanager.h"

namespace tarvo {

class StreamC;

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

 private:
  FramingStreamManagerC() = default;
  // Under the table lock.
  bool allocateTag(std::uint16_t& tag);

  std::mutex acceptorMutex_;
  bool accepting_ = false;
  std::shared_ptr<void> acceptorFirst_;
  std::shared_ptr<void> acceptorSecond_;
  std::mutex tableMutex_;
  std::map<std::uint16_t, std::weak_ptr<StreamingInterface>> streams_;
  std::atomic<bool> stopped_{false};  // later packets are dropped
  std::uint16_t nextTag_ = kFirstTag;
};

}  // namespace tarvo
