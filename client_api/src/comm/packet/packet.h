// One datagram of the peer-to-peer protocol: a fixed header followed by typed payloads.
//
// Header on the wire (big-endian): nsi.cp (4), nsi.sp (4), type (1), version (1), rBits (1),
// flags (1), sequence (2), length (2: the whole packet), then the 64-bit Nsi extension when
// flag 0x80 is set and the 16-bit tag when flag 0x40 is set (16, 18, 24 or 26 bytes).
//
// Sending: build with a type and connection id, add payloads, attach a crypto context and take
// `encodedBuffer()`; the context writes the integrity bytes at the end. Receiving: build from
// the datagram (the header is decoded at once), `checkIntegrity`, `readPayloads`, `isValid`.
// A packet is not locked: one thread builds or decodes it, afterwards it is only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include "base/endpoint.h"
#include "base/instance_tracker.h"
#include "base/nsi.h"
#include "comm/packet/payload.h"

namespace tarvo {

class CryptoContext;
class IBufferOwner;
class KeyedHash;
class OBufferOwner;

// Packet types.
struct PacketType {
  static constexpr std::uint8_t SP_ATTACH = 1;
  static constexpr std::uint8_t SP_AUTH = 2;
  static constexpr std::uint8_t SP_ALIVE = 3;
  static constexpr std::uint8_t SP_DETACH = 4;
  static constexpr std::uint8_t CP_REQ_SP = 11;
  static constexpr std::uint8_t CP_CONN_SP = 12;
  static constexpr std::uint8_t CP_DISC_SP = 13;
  static constexpr std::uint8_t GW_CONN = 21;
  static constexpr std::uint8_t DATA = 22;
  static constexpr std::uint8_t GW_CONN_U = 23;
  static constexpr std::uint8_t PROBE = 30;
  static constexpr std::uint8_t STATS = 31;
  static constexpr std::uint8_t U_INVITE = 128;
  static constexpr std::uint8_t U_ATTACH = 129;
  static constexpr std::uint8_t U_ALIVE = 130;
  static constexpr std::uint8_t U_CONNECT = 131;
  static constexpr std::uint8_t U_DEBUG = 132;
  static constexpr std::uint8_t U_PUSH = 133;
};

class PacketHeader {
 public:
  static constexpr std::uint8_t kFlagResponse = 0x01;   // "R"
  static constexpr std::uint8_t kFlagE = 0x02;          // "E"
  static constexpr std::uint8_t kFlagTag = 0x40;        // "T"
  static constexpr std::uint8_t kFlagExtension = 0x80;  // "N"
  static constexpr std::size_t kFixedSize = 16;

  // Everything zero.
  void clear();
  // Clears, stores type, version and sequence, sets the flags of the type (0x80 for types 1-4,
  // 11-13, 21, 23 and 30; 0x40 with the tag for DATA with a tag other than 0) and the length
  // to the header size.
  void init(std::uint8_t type, std::uint16_t sequence, std::uint8_t version, std::uint16_t tag);
  // False as soon as a field does not fit.
  bool encode(OBuffer& out) const;
  // Reads a header whose length field equals the bytes remaining; on failure the buffer is
  // rewound and false returned. The version is not examined.
  bool decode(IBuffer& in);
  // 16, plus 8 with flag 0x80, plus 2 with flag 0x40.
  std::size_t size() const;

  // "SP_ATTACH" ... "U_PUSH"; "Unknown" for other types.
  static const char* typeName(std::uint8_t type);
  // The configured initiator (responder) version, or 2 when the setting is 0.
  static bool acceptInitiatorVersion(std::uint8_t version);
  static bool acceptResponderVersion(std::uint8_t version);

  Nsi nsi;
  std::uint8_t type = 0;
  std::uint8_t version = 0;
  std::uint8_t rBits = 0;
  std::uint8_t flags = 0;
  std::uint16_t sequence = 0;
  std::uint16_t length = 0;
  std::uint16_t tag = 0;
};

// "==== Packet  : " type " Request|Response L=" length " " nsi " l=" size " v=" version
// " s=" sequence [" r="] [" f=" letters [" 0x" flags]] [" t=0x" tag].
std::ostream& operator<<(std::ostream& out, const PacketHeader& header);

class Packet {
 public:
  enum State { ENCODABLE = 0, ENCODED = 1, DECODED = 2, DECODE_ERROR = 3 };
  static constexpr std::uint8_t kProtocolVersion = 2;

  // Receive side: copies the datagram and decodes its header (DECODED or DECODE_ERROR).
  Packet(const std::uint8_t* bytes, std::size_t size, const Endpoint& peer);
  Packet(const std::shared_ptr<const std::vector<std::uint8_t>>& bytes, const Endpoint& peer);
  // Receive side taking the datagram (moved, not copied). readPayloads then decrypts a DATA
  // body in place inside it (see PayloadCrypto): check integrity first (or use openData), and
  // expect no re-encoding or dump of the received bytes afterwards.
  Packet(std::vector<std::uint8_t>&& datagram, Endpoint peer);
  // Send side: the header of the type (see PacketHeader::init) with the whole Nsi; U_INVITE
  // with a non-zero extension also gets flag 0x80.
  Packet(std::uint8_t version, std::uint8_t type, std::uint16_t sequence, const Nsi& nsi,
         std::uint16_t tag);
  // Send side with one Nsi part: SP_ATTACH stores it as sp, CP_REQ_SP and PROBE as cp. Another
  // type is a programming error (the process ends). A part of 0 gives a packet that refuses to
  // encode (logged): connect ids never are 0.
  Packet(std::uint8_t version, std::uint8_t type, std::uint32_t part);
  // Send side of STATS and local packets: version 2, sequence 0, tag 0, the four Nsi words.
  Packet(std::uint8_t type, std::uint32_t cp, std::uint32_t sp, std::uint32_t extensionLow,
         std::uint32_t extensionHigh);
  virtual ~Packet();
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;

  // A receive-side packet of these bytes with an empty endpoint.
  static std::shared_ptr<Packet> fromBuffer(const std::uint8_t* bytes, std::size_t size);
  // The length field of a raw datagram: 0 when it has fewer than 16 bytes or the field
  // exceeds the size.
  static std::uint16_t peekLength(const std::uint8_t* bytes, std::size_t size);

  const PacketHeader& header() const { return header_; }
  std::uint8_t type() const { return header_.type; }
  std::uint8_t version() const { return header_.version; }
  std::uint16_t sequence() const { return header_.sequence; }
  std::uint16_t length() const { return header_.length; }
  std::uint16_t tag() const { return header_.tag; }
  const Nsi& nsi() const { return header_.nsi; }
  std::uint32_t nsiCP() const { return header_.nsi.cp; }
  std::uint32_t nsiSP() const { return header_.nsi.sp; }
  std::uint64_t nsiExtension() const { return header_.nsi.extension; }
  bool isResponse() const { return (header_.flags & PacketHeader::kFlagResponse) != 0; }
  bool isFlagE() const { return (header_.flags & PacketHeader::kFlagE) != 0; }
  void setFlagE() { header_.flags |= PacketHeader::kFlagE; }
  // Replaces the low 3 bits of the rBits byte.
  void setRBits(std::uint8_t value);
  State state() const { return state_; }
  // "ENCODABLE", "ENCODED", "DECODED", "DECODE_ERROR", "UNKNOWN".
  static const char* stateName(int state);

  // ---- payloads
  // False for null and after a VERIFY payload; else appends and updates the length.
  bool addPayload(std::shared_ptr<Payload> payload);
  bool hasVerifyPayload() const { return static_cast<bool>(payloads_.lastVerify()); }
  const PayloadList& payloads() const { return payloads_; }
  // The n-th payload of a type (from 0), also inside CRYPTO payloads; `crypto` gets the
  // enclosing CRYPTO payload (null for a top-level match).
  std::shared_ptr<Payload> findPayload(std::uint8_t type, int n,
                                       std::shared_ptr<Payload>& crypto) const;
  // Receive side, DECODED only: decodes the payloads after the header with `context` (may be
  // null); payloads after a VERIFY payload are dropped.
  bool readPayloads(const std::shared_ptr<CryptoContext>& context);
  // DECODED and every payload valid.
  bool isValid() const;
  // Receive side in one step: integrity with `context` checked before anything is decrypted,
  // then readPayloads and isValid. False at the first failure; after a failed integrity check
  // no payload is read.
  bool openData(const std::shared_ptr<CryptoContext>& context);

  // ---- encoding
  void setCryptoContext(std::shared_ptr<CryptoContext> context) { context_ = std::move(context); }
  const std::shared_ptr<CryptoContext>& cryptoContext() const { return context_; }
  // Encodes into `out` at its position (which must hold the packet), then applies the
  // attached context's integrity step. On failure the position is restored.
  bool encode(OBuffer& out);
  // Encodes into the packet's own buffer once; true at once when already encoded.
  bool encode();
  // The encoded bytes (encoding first when needed); null when encoding fails.
  std::shared_ptr<OBufferOwner> encodedBuffer();
  // Hands a signature of exactly the VERIFY payload's size to it and appends it to the
  // encoded bytes. False without an encoded buffer or a final VERIFY payload.
  bool addSignature(const std::uint8_t* bytes, std::size_t size);
  bool addSignature(const KeyedHash& hash);

  // ---- receive side
  // True when the context's integrity check (its data code, the whole datagram) passes. False
  // once a body was decrypted in place.
  bool checkIntegrity(const std::shared_ptr<CryptoContext>& context) const;
  const std::shared_ptr<IBufferOwner>& receivedBuffer() const { return received_; }
  const Endpoint& peer() const { return peer_; }

  // Header line, state, and with the PROTOCOL levels verb1/verb2 the payloads and a dump.
  void print(std::ostream& out) const;

 private:
  void receive(const std::uint8_t* bytes, std::size_t size);
  std::size_t payloadLength() const;

  PacketHeader header_;
  PayloadList payloads_;
  std::shared_ptr<OBufferOwner> encoded_;
  std::shared_ptr<IBufferOwner> received_;
  Endpoint peer_;
  std::shared_ptr<CryptoContext> context_;
  InstanceTracker tracker_{"tarvo::Packet"};
  State state_ = ENCODABLE;
  // Set for a packet built with an invalid Nsi part: it never encodes.
  bool refused_ = false;
  // The packet owns its datagram and may decrypt in it; set once it may have done so.
  bool adopted_ = false;
  bool decryptedInPlace_ = false;
};

std::ostream& operator<<(std::ostream& out, const Packet& packet);
std::ostream& operator<<(std::ostream& out, const std::shared_ptr<Packet>& packet);

// A one-line summary: [nsi " "] type " Request|Response" ["[v" version ",#" sequence
// ["," rBits] "]"] ", " length " bytes".
struct PacketSummary {
  const Packet& packet;
  bool brief = false;
};
std::ostream& operator<<(std::ostream& out, const PacketSummary& summary);

}  // namespace tarvo
