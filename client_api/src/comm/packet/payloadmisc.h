// The remaining payloads: VERIFY (0x37, the signature slot at the end of a signed packet),
// TIME (0x3E), text key-value lists such as BASESTATION_AUTH (0x4F), SYSLOG_CONFIG (0x48), and
// PING (0x47), PUSH (0x4C) and PUSH_DATA (0x4D), which this library only decodes and prints.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "comm/packet/payload.h"
#include "util/syslog_config.h"

namespace tarvo {

class PayloadVerify : public Payload {
 public:
  // Type 0x37, n zero bytes reserved, length 4 + n; n = 0 gives a CREATED payload.
  explicit PayloadVerify(std::size_t n);
  // At least one byte.
  explicit PayloadVerify(IBuffer& window);

  // Writes the header only: the body is filled in the encoded packet by the signature or the
  // integrity step.
  bool encode(OBuffer& out) const override;
  bool verifyData(const std::uint8_t*& bytes, std::size_t& size) const override;
  // False unless `size` is the reserved size; then copies the bytes.
  bool setVerifyData(const std::uint8_t* bytes, std::size_t size) override;
  void print(std::ostream& out) const override;

 private:
  std::vector<std::uint8_t> data_;
};

class PayloadTime : public Payload {
 public:
  // Kind (1) and seconds since 1970 (4).
  explicit PayloadTime(IBuffer& window);

  // Writes the kind and the current time, which also becomes the stored seconds.
  bool encode(OBuffer& out) const override;
  bool timeKind(std::uint8_t& kind) const override;
  // False unless the kind is 0.
  bool time(std::uint64_t& seconds) const override;
  void print(std::ostream& out) const override;

 private:
  std::uint8_t kind_ = 0;
  mutable std::uint32_t seconds_ = 0;
};

// Text keys and values: repeated key length (2), key, value length (2), value.
class PayloadKeyValue : public Payload {
 public:
  using Map = std::multimap<std::string, std::string>;

  // Length 4 + the sum over the pairs of 4 + key size + value size; flags 0.
  PayloadKeyValue(std::uint8_t type, const Map& values);
  // Pairs until the body ends or a text is incomplete (the rest is excess).
  PayloadKeyValue(std::uint8_t type, IBuffer& window);

  // Pairs in key order (equal keys in arrival order).
  bool encode(OBuffer& out) const override;
  // Prints nothing.
  void print(std::ostream& out) const override;

  const Map& values() const { return values_; }

 private:
  Map values_;
};

class PayloadBasestationAuth : public PayloadKeyValue {
 public:
  explicit PayloadBasestationAuth(const Map& values)
      : PayloadKeyValue(PayloadType::BASESTATION_AUTH, values) {}
  explicit PayloadBasestationAuth(IBuffer& window)
      : PayloadKeyValue(PayloadType::BASESTATION_AUTH, window) {}
};

class PayloadSyslogConfig : public Payload {
 public:
  // Type 0x48, flags 0 (for peers and test doubles that send settings).
  explicit PayloadSyslogConfig(const SyslogConfig& config);
  // Flags (1), facility (1), port (2), IPv4 address (4), expiry seconds (4), log setting and
  // host name (16-bit length and text each). Port and facility start from the configuration.
  explicit PayloadSyslogConfig(IBuffer& window);

  // Fails (logged) when the server address is not an IPv4 address.
  bool encode(OBuffer& out) const override;
  // The header line only.
  void print(std::ostream& out) const override;

  SyslogConfig config() const { return config_; }

 private:
  SyslogConfig config_;
};

class PayloadPing : public Payload {
 public:
  // First (2), second (2), byte (1), 64-bit value (8), data (the rest).
  explicit PayloadPing(IBuffer& window);

  bool encode(OBuffer& out) const override;
  // Prints nothing.
  void print(std::ostream& out) const override;

  std::uint16_t first() const { return first_; }
  std::uint16_t second() const { return second_; }
  std::uint8_t byteValue() const { return byte_; }
  std::uint64_t value() const { return value_; }
  const std::vector<std::uint8_t>& data() const { return data_; }

 private:
  std::uint16_t first_ = 0;
  std::uint16_t second_ = 0;
  std::uint8_t byte_ = 0;
  std::uint64_t value_ = 0;
  std::vector<std::uint8_t> data_;
};

class PayloadPush : public Payload {
 public:
  // Sequence number (4), pnsId (2), flags (1).
  explicit PayloadPush(IBuffer& window);

  bool encode(OBuffer& out) const override;
  bool pushSequence(std::uint32_t& sequence) const override;
  bool pushFlag(bool& value, std::uint8_t mask) const override;
  bool pnsId(std::uint16_t& id) const override;
  void print(std::ostream& out) const override;

 private:
  std::uint32_t sequence_ = 0;
  std::uint16_t pnsId_ = 0;
  std::uint8_t pushFlags_ = 0;
};

class PayloadPushData : public Payload {
 public:
  // Purpose (1), data type (1), data (the rest); each missing byte stays 0.
  explicit PayloadPushData(IBuffer& window);

  bool encode(OBuffer& out) const override;
  bool purpose(std::uint8_t& purpose) const override;
  bool dataType(std::uint8_t& dataType) const override;
  void print(std::ostream& out) const override;

  const std::vector<std::uint8_t>& data() const { return data_; }

 private:
  std::uint8_t purpose_ = 0;
  std::uint8_t dataType_ = 0;
  std::vector<std::uint8_t> data_;
};

}  // namespace tarvo
