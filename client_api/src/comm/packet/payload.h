// Typed payloads of the peer-to-peer protocol: the 4-byte payload header, the `Payload` base
// with its typed getters, the factory that decodes received payloads, and payload lists.
//
// Payload header on the wire: type (1), flags (1: 0x80 optional, 0x01 payload-specific),
// length (2, big-endian, header included), then the body. Decoders read only from a window
// over the body and never past it; a payload that does not decode carries an error state
// (DECODE_ERROR) and makes its packet invalid. Payloads are built or decoded by one thread and
// then only read; they are shared through shared pointers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/container/small_vector.hpp>

namespace tarvo {

class Certificate;
class CryptoContext;
class Endpoint;
class GatewayConnectionId;
class IBuffer;
class IpxInfo;
class OBuffer;
class PeerCapability;
struct PeerVersion;

// Payload type ids.
struct PayloadType {
  static constexpr std::uint8_t CERT = 0x30;
  static constexpr std::uint8_t SP_ID = 0x31;
  static constexpr std::uint8_t NONCE = 0x32;
  static constexpr std::uint8_t NONCE_ID = 0x33;
  static constexpr std::uint8_t NOTIFY = 0x34;
  static constexpr std::uint8_t IPX = 0x35;
  static constexpr std::uint8_t CRYPTO = 0x36;
  static constexpr std::uint8_t VERIFY = 0x37;
  static constexpr std::uint8_t GW = 0x38;
  static constexpr std::uint8_t EP = 0x39;
  static constexpr std::uint8_t VERSION = 0x3A;
  static constexpr std::uint8_t CAPABILITY = 0x3B;
  static constexpr std::uint8_t PIGGY = 0x3C;
  static constexpr std::uint8_t WINDOW = 0x3D;
  static constexpr std::uint8_t TIME = 0x3E;
  static constexpr std::uint8_t CP_ID = 0x3F;
  static constexpr std::uint8_t DESCR = 0x40;
  static constexpr std::uint8_t SACK = 0x41;
  static constexpr std::uint8_t STATS = 0x42;
  static constexpr std::uint8_t CONNECT_STATS = 0x43;
  static constexpr std::uint8_t RENDEZVOUS_STATS = 0x44;
  static constexpr std::uint8_t CONNECTION_STATS = 0x45;
  static constexpr std::uint8_t ATTACH_STATS = 0x46;
  static constexpr std::uint8_t PING = 0x47;
  static constexpr std::uint8_t SYSLOG_CONFIG = 0x48;
  static constexpr std::uint8_t GWWS = 0x49;
  static constexpr std::uint8_t SYSTEM_INFO = 0x4A;
  static constexpr std::uint8_t FINGERPRINT = 0x4B;
  static constexpr std::uint8_t PUSH = 0x4C;
  static constexpr std::uint8_t PUSH_DATA = 0x4D;
  static constexpr std::uint8_t STREAM_STATS = 0x4E;
  static constexpr std::uint8_t BASESTATION_AUTH = 0x4F;
  static constexpr std::uint8_t CONNECTION_INFO = 0x50;
  static constexpr std::uint8_t RANDOM = 0x51;
  static constexpr std::uint8_t KEY_ID = 0x52;
};

class Payload {
 public:
  enum State : std::uint8_t {
    CREATED = 0,
    ENCODABLE = 1,
    DECODED = 2,
    DECODE_ENCRYPTED = 3,
    DECODE_ERROR = 4,
    DECODE_UNKNOWN = 5,
    DECODE_UNKNOWN_OPTIONAL = 6,
  };
  static constexpr std::uint8_t kFlagOptional = 0x80;
  static constexpr std::uint8_t kFlagEmbedded = 0x01;
  // The flag bits that are sent.
  static constexpr std::uint8_t kFlagsSent = 0x81;
  static constexpr std::size_t kHeaderSize = 4;
  static constexpr std::size_t kMaxLength = 0xFFFF;
  // CRYPTO payloads inside CRYPTO payloads: deeper nesting is refused on receipt.
  static constexpr int kMaxNesting = 4;

  using UdpEndpoint = boost::asio::ip::udp::endpoint;

  virtual ~Payload();
  Payload(const Payload&) = delete;
  Payload& operator=(const Payload&) = delete;

  // Decodes the payload at the buffer's position (with `context` for CRYPTO and CERT payloads;
  // may be null). The position moves to the payload's end. Null when no payload header could be
  // read or its length is below 4. `depth` counts the CRYPTO payloads around this one.
  // `owner`, when given, owns the bytes under `in` and lets a data-code CRYPTO payload decrypt
  // them in place (its plain text then aliases them; see PayloadCrypto).
  static std::shared_ptr<Payload> create(IBuffer& in, const std::shared_ptr<CryptoContext>& context,
                                         int depth = 0,
                                         const std::shared_ptr<const void>& owner = nullptr);

  std::uint8_t type() const { return type_; }
  std::uint8_t flags() const { return flags_; }
  State state() const { return state_; }

  // "CERT" ... "KEY_ID"; "UNKNOWN" for ids without a name.
  static const char* typeName(std::uint8_t type);
  const char* typeName() const { return typeName(type_); }
  // "CREATED" ... "DECODE_UNKNOWN_OPTIONAL", "UNKNOWN" for other values.
  static const char* stateName(int state);

  // Writes type, flags & 0x81 and length(); on failure the buffer is where it was.
  bool encodeHeader(OBuffer& out) const;
  // "---- Payload : " name " l=" length " f=O" or " f=-" [" (" hex flags ")"] " s=" state '\n'.
  void printHeader(std::ostream& out, const char* name) const;

  // ---- virtual operations; the base answers false or empty, each class its own kind.
  virtual bool isEncodable() const { return state_ == ENCODABLE; }
  virtual bool isValid() const { return state_ == DECODED; }
  virtual bool addEmbedded(const std::shared_ptr<Payload>& /*payload*/) { return false; }
  // The payload's length on the wire, header included.
  virtual std::size_t length() const { return length_; }
  virtual bool encode(OBuffer& out) const = 0;
  // CERT: the certificate of the data (a new object; null when it does not parse).
  virtual std::shared_ptr<Certificate> certificate() const { return nullptr; }
  // The NONCE family: the data bytes (after the id for the id-carrying kinds).
  virtual bool nonce(std::size_t& /*size*/, const std::uint8_t*& /*bytes*/) const { return false; }
  // NONCE_ID, NOTIFY, PIGGY: the 32-bit value and the bytes after it.
  virtual bool nonceId(std::uint32_t& /*id*/, std::size_t& /*size*/,
                       const std::uint8_t*& /*bytes*/) const {
    return false;
  }
  // NOTIFY, PIGGY.
  virtual bool notification(std::uint32_t& /*code*/, std::size_t& /*size*/,
                            const std::uint8_t*& /*bytes*/) const {
    return false;
  }
  // PIGGY.
  virtual bool piggy(std::uint32_t& /*id*/, std::size_t& /*size*/,
                     const std::uint8_t*& /*bytes*/) const {
    return false;
  }
  // SP_ID: kind and the data as text.
  virtual bool spId(std::uint8_t& /*kind*/, std::string& /*text*/) const { return false; }
  // DESCR: kind and a copy of the data.
  virtual bool descr(std::uint8_t& /*kind*/, std::vector<std::uint8_t>& /*bytes*/) const {
    return false;
  }
  // IPX: the record; the extra bytes only when both extra pointers are given.
  virtual bool ipx(IpxInfo& /*info*/, const std::uint8_t** /*extra*/,
                   std::size_t* /*extraCount*/) const {
    return false;
  }
  virtual bool pushSequence(std::uint32_t& /*sequence*/) const { return false; }
  // True in `value` when any bit of `mask` is set in the PUSH flags.
  virtual bool pushFlag(bool& /*value*/, std::uint8_t /*mask*/) const { return false; }
  virtual bool pnsId(std::uint16_t& /*id*/) const { return false; }
  // GW: the gateway endpoint; nsi and id when wanted (null skips them).
  virtual bool gateway(UdpEndpoint& /*endpoint*/, std::uint32_t* /*nsi*/,
                       GatewayConnectionId* /*id*/) const {
    return false;
  }
  // EP and GW.
  virtual bool udpEndpoint(UdpEndpoint& /*endpoint*/) const { return false; }
  virtual bool endpoint(Endpoint& /*endpoint*/) const { return false; }
  virtual bool version(PeerVersion& /*version*/) const { return false; }
  virtual bool capability(PeerCapability& /*capability*/) const { return false; }
  virtual bool cryptoCode(std::uint16_t& /*code*/) const { return false; }
  virtual bool purpose(std::uint8_t& /*purpose*/) const { return false; }
  virtual bool dataType(std::uint8_t& /*dataType*/) const { return false; }
  virtual bool window(const std::uint8_t*& /*bytes*/, std::size_t& /*size*/) const { return false; }
  virtual bool timeKind(std::uint8_t& /*kind*/) const { return false; }
  virtual bool time(std::uint64_t& /*seconds*/) const { return false; }
  virtual bool verifyData(const std::uint8_t*& /*bytes*/, std::size_t& /*size*/) const {
    return false;
  }
  virtual bool setVerifyData(const std::uint8_t* /*bytes*/, std::size_t /*size*/) { return false; }
  // CRYPTO: the n-th embedded payload of a type (from 0); `count` gets the matches seen.
  virtual std::shared_ptr<Payload> findEmbedded(std::uint8_t /*type*/, int /*n*/,
                                                int& count) const {
    count = 0;
    return nullptr;
  }
  virtual std::size_t embeddedCount() const { return 0; }
  virtual bool decrypt(const std::shared_ptr<CryptoContext>& /*context*/) { return false; }
  // The payload's printed form (several lines, each ended by '\n', as a rule).
  virtual void print(std::ostream& out) const = 0;

 protected:
  Payload(std::uint8_t type, std::uint8_t flags, std::size_t length, State state);
  // A decode constructor's start: the type, 4 + the window's size as length, DECODE_ERROR (the
  // factory then sets the received header).
  Payload(std::uint8_t type, const IBuffer& window);

  // Sets the length of a payload built for sending; a length beyond the 16-bit field makes the
  // payload CREATED (never sent) and logs the error.
  void setSendLength(std::size_t length);
  void setState(State state) { state_ = state; }
  void setFlags(std::uint8_t flags) { flags_ = flags; }

  std::uint8_t type_ = 0;
  std::uint8_t flags_ = 0;
  std::uint16_t length_ = 0;
  State state_ = DECODE_ERROR;
};

std::ostream& operator<<(std::ostream& out, const Payload& payload);

// A payload of a type this library does not know (or that did not fit its packet). Kept as
// raw bytes; valid only when flagged optional; never sent again.
class PayloadUnknown : public Payload {
 public:
  // Copies all bytes of the window.
  explicit PayloadUnknown(IBuffer& window);

  bool isEncodable() const override { return false; }
  bool isValid() const override { return state_ == DECODE_UNKNOWN_OPTIONAL; }
  bool encode(OBuffer& out) const override;
  void print(std::ostream& out) const override;

  const std::vector<std::uint8_t>& data() const { return data_; }

 private:
  std::vector<std::uint8_t> data_;
};

// An ordered list of shared payloads: a packet's or an embedding CRYPTO payload's.
class PayloadList {
 public:
  // Most packets carry one or two payloads: those stay inline, without an allocation.
  using Items = boost::container::small_vector<std::shared_ptr<Payload>, 2>;

  void push_back(std::shared_ptr<Payload> payload) { items_.push_back(std::move(payload)); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const std::shared_ptr<Payload>& operator[](std::size_t i) const { return items_[i]; }
  const std::shared_ptr<Payload>& back() const { return items_.back(); }
  Items::const_iterator begin() const { return items_.begin(); }
  Items::const_iterator end() const { return items_.end(); }
  const Items& items() const { return items_; }

  // Encodes each payload in order; stops at the first failure.
  bool encode(OBuffer& out) const;
  // The last payload when it is a VERIFY payload, else null.
  std::shared_ptr<Payload> lastVerify() const;
  bool allEncodable() const;
  // At the first invalid payload logs "Payload invalid, type: '" type "'" (warn), false.
  bool allValid() const;
  std::size_t totalLength() const;
  // The n-th payload of a type (from 0), also inside CRYPTO payloads; `crypto` gets the
  // enclosing CRYPTO payload (null for a top-level match), `count` the matches seen.
  std::shared_ptr<Payload> find(std::uint8_t type, int n, std::shared_ptr<Payload>& crypto,
                                int& count) const;

 private:
  Items items_;
};

}  // namespace tarvo
