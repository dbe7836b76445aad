/*
 * Implements the smaller payloads, each as a receive constructor that reads fields in wire order
 * and an encode() that writes them back in the same order. Most constructors reach DECODED only
 * when their required fields were read; the key-value and PUSH_DATA ones accept incomplete bodies.
 * An encode() that fails after it began writing fields moves the buffer back to its start. Two
 * payloads do not simply write what they hold: VERIFY emits only its header, and TIME puts in the
 * current clock.
 */
#include "comm/packet/payloadmisc.h"

#include <chrono>

#include <boost/asio/ip/address.hpp>

#include "base/configuration.h"
#include "base/log.h"
#include "util/buffer.h"

TARVO_LOG_MODULE(PROTOCOL)

namespace tarvo {

// ---- VERIFY

PayloadVerify::PayloadVerify(std::size_t n)
    : Payload(PayloadType::VERIFY, 0, kHeaderSize + n, n == 0 ? CREATED : ENCODABLE) {
  // The zeros fix the size that setVerifyData() later insists on.
  if (state_ == ENCODABLE) data_.assign(n, 0);
}

PayloadVerify::PayloadVerify(IBuffer& window) : Payload(PayloadType::VERIFY, window) {
  if (window.remaining() == 0 || !window.readVector(data_, window.remaining())) {
    TLOG(user1) << "Can't verify";
    return;
  }
  state_ = DECODED;
}

// The payload's length counts the reserved bytes, but the buffer ends up right behind the header:
// with n = 64 the length is 68 and 4 bytes are written.
bool PayloadVerify::encode(OBuffer& out) const { return encodeHeader(out); }

// Points into data_ without copying, so the pointer must not outlive the payload.
bool PayloadVerify::verifyData(const std::uint8_t*& bytes, std::size_t& size) const {
  bytes = data_.data();
  size = data_.size();
  return true;
}

bool PayloadVerify::setVerifyData(const std::uint8_t* bytes, std::size_t size) {
  // The size must match because the length was fixed at construction; a payload built with n = 0
  // therefore accepts nothing.
  if (bytes == nullptr || size == 0 || size != data_.size()) return false;
  data_.assign(bytes, bytes + size);
  return true;
}

void PayloadVerify::print(std::ostream& out) const {
  printHeader(out, "VERIFY");
  out << "Size         : " << data_.size() << '\n' << HexDump(data_);
}

// ---- TIME

PayloadTime::PayloadTime(IBuffer& window) : Payload(PayloadType::TIME, window) {
  if (window.remaining() < 5 || !window.readU8(kind_) || !window.readU32(seconds_)) return;
  state_ = DECODED;
}

// A received payload does not re-encode byte for byte: its kind is kept, but its seconds are
// replaced by the current time.
bool PayloadTime::encode(OBuffer& out) const {
  std::uint8_t* start = out.position();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // The wire field has 32 bits, so the count wraps in the year 2106.
  const std::uint32_t seconds = static_cast<std::uint32_t>(now.count());
  if (encodeHeader(out) && out.writeU8(kind_) && out.writeU32(seconds)) {
    // Stored only after the write succeeded, so a failed encode keeps the earlier time; seconds_
    // is mutable because encode() is const.
    seconds_ = seconds;
    return true;
  }
  out.goBack(start);
  return false;
}

bool PayloadTime::timeKind(std::uint8_t& kind) const {
  kind = kind_;
  return true;
}

bool PayloadTime::time(std::uint64_t& seconds) const {
  // For other kinds the caller's variable is left untouched.
  if (kind_ != 0) return false;
  seconds = seconds_;
  return true;
}

void PayloadTime::print(std::ostream& out) const {
  printHeader(out, "TIME");
  out << "Time         : (" << static_cast<unsigned>(kind_) << ") " << seconds_ << '\n';
}

// ---- key-value

PayloadKeyValue::PayloadKeyValue(std::uint8_t type, const Map& values)
    : Payload(type, 0, kHeaderSize, ENCODABLE), values_(values) {
  std::size_t length = kHeaderSize;
  // The 4 covers the two 16-bit length fields of a pair: a single pair "user", "bob" gives 4 + 4 +
  // 4 + 3 = 15.
  for (const auto& [key, value] : values_) length += 4 + key.size() + value.size();
  setSendLength(length);
}

PayloadKeyValue::PayloadKeyValue(std::uint8_t type, IBuffer& window) : Payload(type, window) {
  while (window.remaining() > 0) {
    std::string key;
    std::string value;
    // A pair is stored only when both texts are complete. A cut-off pair ends the loop but not the
    // decoding: the pairs before it are kept and the state still becomes DECODED, as it does for
    // an empty body.
    if (!window.readString16(key) || !window.readString16(value)) break;
    values_.emplace(std::move(key), std::move(value));
  }
  state_ = DECODED;
}

bool PayloadKeyValue::encode(OBuffer& out) const {
  std::uint8_t* start = out.position();
  bool ok = encodeHeader(out);
  // Stops at the first text that does not fit; the rewind below then removes the header and the
  // pairs already written.
  for (auto it = values_.begin(); ok && it != values_.end(); ++it) {
    ok = out.writeString16(it->first) && out.writeString16(it->second);
  }
  if (!ok) out.goBack(start);
  return ok;
}

void PayloadKeyValue::print(std::ostream& /*out*/) const {}

// ---- SYSLOG_CONFIG

PayloadSyslogConfig::PayloadSyslogConfig(const SyslogConfig& config)
    : Payload(PayloadType::SYSLOG_CONFIG, 0, kHeaderSize, ENCODABLE), config_(config) {
  // The 16 is flags (1), facility (1), port (2), address (4), expiry (4) and the two text length
  // fields (2 each).
  setSendLength(kHeaderSize + 16 + config.logSetting.size() + config.hostName.size());
}

PayloadSyslogConfig::PayloadSyslogConfig(IBuffer& window)
    : Payload(PayloadType::SYSLOG_CONFIG, window) {
  // These defaults are what config() returns when the body cannot be decoded.
  config_.port = static_cast<std::uint16_t>(Configuration::syslogPort());
  config_.facility = static_cast<std::uint8_t>(Configuration::syslogFacility());
  config_.expirySeconds = 0;
  config_.enabled = true;
  // With the 4-byte header this asks for at least 12 body bytes, exactly the numeric fields (1 + 1
  // + 2 + 4 + 4); the texts are checked by their own reads.
  if (kHeaderSize + window.remaining() <= 15) return;
  // Read into locals first, so a failure halfway leaves config_ with its defaults and not a
  // mixture.
  std::uint8_t flags = 0;
  std::uint8_t facility = 0;
  std::uint16_t port = 0;
  std::uint32_t address = 0;
  std::uint32_t expiry = 0;
  std::string logSetting;
  std::string hostName;
  if (!window.readU8(flags) || !window.readU8(facility) || !window.readU16(port) ||
      !window.readU32(address) || !window.readU32(expiry) || !window.readString16(logSetting) ||
      !window.readString16(hostName)) {
    return;
  }
  config_.host = boost::asio::ip::address_v4(address).to_string();
  config_.facility = facility;
  config_.port = port;
  // The bits are taken as signed: 0xFFFFFFFF becomes -1, and encode() casts it back to the same
  // bits.
  config_.expirySeconds = static_cast<std::int32_t>(expiry);
  config_.logSetting = std::move(logSetting);
  config_.hostName = std::move(hostName);
  config_.enabled = (flags & 0x01) != 0;
  state_ = DECODED;
}

bool PayloadSyslogConfig::encode(OBuffer& out) const {
  boost::system::error_code error;
  // Accepts only a literal address; a host name is not resolved. Both address checks come before
  // the first write, so they need no rewind.
  const boost::asio::ip::address address = boost::asio::ip::make_address(config_.host, error);
  if (error) {
    TLOG(error) << "syslog config packets must be used with an ip address but " << config_.host
                << "is not an ip address";
    return false;
  }
  if (!address.is_v4()) {
    TLOG(error) << "ip address must be an ipv4 address";
    return false;
  }
  std::uint8_t* start = out.position();
  // Only the enabled bit survives decoding: flags received as 0x03 go out as 0x01.
  if (encodeHeader(out) && out.writeU8(config_.enabled ? 1 : 0) && out.writeU8(config_.facility) &&
      out.writeU16(config_.port) && out.writeU32(address.to_v4().to_uint()) &&
      out.writeU32(static_cast<std::uint32_t>(config_.expirySeconds)) &&
      out.writeString16(config_.logSetting) && out.writeString16(config_.hostName)) {
    return true;
  }
  TLOG(user1) << "Could not encode payload";
  out.goBack(start);
  return false;
}

void PayloadSyslogConfig::print(std::ostream& out) const { printHeader(out, "SYSLOG_CONFIG"); }

// ---- PING

PayloadPing::PayloadPing(IBuffer& window) : Payload(PayloadType::PING, window) {
  // The fixed fields take 2 + 2 + 1 + 8 = 13 bytes. The last remaining() is evaluated after they
  // are read, so it counts only the data.
  if (window.remaining() < 13 || !window.readU16(first_) || !window.readU16(second_) ||
      !window.readU8(byte_) || !window.readU64(value_) ||
      !window.readVector(data_, window.remaining())) {
    TLOG(user1) << "Can't read ping payload";
    return;
  }
  state_ = DECODED;
}

bool PayloadPing::encode(OBuffer& out) const {
  std::uint8_t* start = out.position();
  if (encodeHeader(out) && out.writeU16(first_) && out.writeU16(second_) && out.writeU8(byte_) &&
      out.writeU64(value_) && out.writeVector(data_)) {
    return true;
  }
  TLOG(user1) << "Could not encode payload";
  out.goBack(start);
  return false;
}

void PayloadPing::print(std::ostream& /*out*/) const {}

// ---- PUSH

PayloadPush::PayloadPush(IBuffer& window) : Payload(PayloadType::PUSH, window) {
  // Needs 4 + 2 + 1 = 7 bytes; anything after them stays unread in the window.
  if (window.remaining() < 7 || !window.readU32(sequence_) || !window.readU16(pnsId_) ||
      !window.readU8(pushFlags_)) {
    return;
  }
  state_ = DECODED;
}

bool PayloadPush::encode(OBuffer& out) const {
  std::uint8_t* start = out.position();
  if (encodeHeader(out) && out.writeU32(sequence_) && out.writeU16(pnsId_) &&
      out.writeU8(pushFlags_)) {
    return true;
  }
  out.goBack(start);
  return false;
}

// True means that this payload type has the value, not that decoding succeeded; after a body that
// was too short the sequence is 0.
bool PayloadPush::pushSequence(std::uint32_t& sequence) const {
  sequence = sequence_;
  return true;
}

bool PayloadPush::pushFlag(bool& value, std::uint8_t mask) const {
  // One matching bit is enough: flags 0x02 with mask 0x06 give true, and a mask of 0 gives false.
  // The answer is in `value`, not in the result.
  value = (pushFlags_ & mask) != 0;
  return true;
}

bool PayloadPush::pnsId(std::uint16_t& id) const {
  id = pnsId_;
  return true;
}

void PayloadPush::print(std::ostream& out) const {
  printHeader(out, "Push");
  out << "Sequence number: " << sequence_ << ", pnsId: " << pnsId_ << '\n';
}

// ---- PUSH_DATA

PayloadPushData::PayloadPushData(IBuffer& window) : Payload(PayloadType::PUSH_DATA, window) {
  // The read results are ignored on purpose of the layout: missing fields keep their zeros, so
  // DECODED here says nothing about how long the body was.
  window.readU8(purpose_);
  window.readU8(dataType_);
  window.readVector(data_, window.remaining());
  state_ = DECODED;
}

bool PayloadPushData::encode(OBuffer& out) const {
  std::uint8_t* start = out.position();
  if (encodeHeader(out) && out.writeU8(purpose_) && out.writeU8(dataType_) &&
      out.writeVector(data_)) {
    return true;
  }
  out.goBack(start);
  return false;
}

bool PayloadPushData::purpose(std::uint8_t& purpose) const {
  purpose = purpose_;
  return true;
}

bool PayloadPushData::dataType(std::uint8_t& dataType) const {
  dataType = dataType_;
  return true;
}

// The data is written as text exactly as received, including bytes that are not printable.
void PayloadPushData::print(std::ostream& out) const {
  printHeader(out, "PUSH_DATA");
  out << "Purpose: " << static_cast<unsigned>(purpose_)
      << ", data type: " << static_cast<unsigned>(dataType_) << ", data:\n"
      << std::string(data_.begin(), data_.end());
}

}  // namespace tarvo
