// Facades: every packet of the base-station handshake is held in one. A facade owns one packet
// (a request that was built, or a response that was received), remembers the handshake state
// it belongs to and whether it is a request that the connect automaton retransmits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "base/instance_tracker.h"
#include "util/buffer_printer.h"

namespace tarvo {

class FacadeContext;
class OBufferOwner;
class Packet;

class Facade {
 public:
  Facade();
  virtual ~Facade();
  Facade(const Facade&) = delete;
  Facade& operator=(const Facade&) = delete;

  // "Facade: tarvo::Facade in state: <state>" (without a packet, or with debug on), then the
  // packet's own print.
  virtual void print(std::ostream& out) const;

  std::shared_ptr<Packet> getPacket() const { return packet_; }
  void setPacket(std::shared_ptr<Packet> packet) { packet_ = std::move(packet); }
  // The packet's encoded bytes (encoding first when needed); null without a packet or when
  // encoding fails.
  std::shared_ptr<OBufferOwner> encodedBuffer() const;
  // The encoded packet as bytes (its whole length); empty as encodedBuffer is null.
  bool encodedBytes(const std::uint8_t*& bytes, std::size_t& size) const;
  // A NOTIFY payload directly in the packet (not inside CRYPTO): its code and data.
  bool getNotification(std::uint32_t& code, const std::uint8_t*& data, std::size_t& size) const;
  // The wait before the next retransmission (the context's retransmission record); false for a
  // facade that is not marked retransmittable, leaving the outputs alone.
  bool retransmitTimeout(const FacadeContext& context, std::uint32_t& timeout,
                         std::uint32_t& count) const;

  bool retransmittable() const { return retransmittable_; }
  void setRetransmittable(bool value) { retransmittable_ = value; }
  const std::string& stateName() const { return stateName_; }
  void setStateName(const std::string& name) { stateName_ = name; }

 protected:
  std::shared_ptr<Packet> packet_;
  bool retransmittable_ = false;
  std::string stateName_;
  InstanceTracker tracker_{"tarvo::Facade"};
};

std::ostream& operator<<(std::ostream& out, const Facade& facade);

class FacadeImpl : public Facade {
 public:
  // The bytes of a received datagram that its signature covers.
  struct SignedRange {
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;
  };

  bool valid() const { return valid_; }

  // Checks a received packet against the handshake context (payloads readable with the
  // context's crypto, valid, of `expectType`, response bit, sequence) and takes it as the
  // facade's packet. A version conflict is only recorded in the context. With `signedRange`,
  // whose length must be preset to the hash length that ends the VERIFY payload, the range is
  // set to the datagram up to that hash.
  bool receivePacket(FacadeContext& context, const std::shared_ptr<Packet>& packet,
                     std::uint8_t expectType, bool expectResponse,
                     SignedRange* signedRange = nullptr);

 protected:
  bool valid_ = false;
};

// The log's printer of data records as handshake packets: each complete packet decoded (without
// crypto, so protected content stays hidden) and printed, the rest as a header and a hex dump.
std::ostream& packetDumpPrinter(std::ostream& out, const BufferView& view);

}  // namespace tarvo
