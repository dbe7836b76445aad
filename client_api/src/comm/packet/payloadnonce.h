// Opaque-byte payloads: NONCE (0x32), KEY_ID (0x52) and RANDOM (0x51) carry bytes only;
// NONCE_ID (0x33), NOTIFY (0x34) and PIGGY (0x3C) put a 32-bit value in front of them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "comm/packet/payload.h"

namespace tarvo {

// Notification codes of NOTIFY payloads. Codes with bit 0x8000 are errors.
struct NotifyCode {
  static constexpr std::uint32_t ATTACH_OK = 1;
  static constexpr std::uint32_t ATTACH_CLOSE = 2;
  static constexpr std::uint32_t MICRO_ACK = 3;
  static constexpr std::uint32_t MICRO_CLOSED = 4;
  static constexpr std::uint32_t MICRO_NO_ANSWER = 5;
  static constexpr std::uint32_t ERROR = 0x8000;
  static constexpr std::uint32_t ERROR_UNKNOWN_SERVER = 0x8001;
  static constexpr std::uint32_t ERROR_SP_CERTIFICATE = 0x8002;
  static constexpr std::uint32_t ERROR_CP_CERTIFICATE = 0x8003;
  static constexpr std::uint32_t ERROR_CP_ACCESS = 0x8004;
  static constexpr std::uint32_t ERROR_PROTOCOL_VERSION = 0x8005;
  static constexpr std::uint32_t ERROR_BAD_CERT_ID = 0x8006;
  static constexpr std::uint32_t ERROR_UNKNOWN_MICRO = 0x8007;
  static constexpr std::uint32_t ERROR_ENCR_MISMATCH = 0x8008;
  static constexpr std::uint32_t ERROR_BUSY_MICRO = 0x8009;
  static constexpr std::uint32_t ERROR_MICRO_REQ_ERR = 0x800A;
  static constexpr std::uint32_t ERROR_MICRO_REATTACHING = 0x800B;
  static constexpr std::uint32_t ERROR_MICRO_SELF_SIGNED = 0x800C;
  static constexpr std::uint32_t ERROR_CP_ACCESS_BS = 0x800D;
};

// "ATTACH_OK" ... "ERROR_CP_ACCESS_BS"; "Unknown(" decimal ")" for other codes.
std::string notifyCodeName(std::uint32_t code);

class PayloadNonce : public Payload {
 public:
  // Type 0x32, flags 0, length 4 + count; the bytes are copied (none for a null pointer).
  PayloadNonce(std::size_t count, const std::uint8_t* bytes)
      : PayloadNonce(PayloadType::NONCE, 0, count, bytes) {}
  // The whole body as data.
  explicit PayloadNonce(IBuffer& window) : PayloadNonce(PayloadType::NONCE, window, false) {}

  bool encode(OBuffer& out) const override;
  bool nonce(std::size_t& size, const std::uint8_t*& bytes) const override;
  void print(std::ostream& out) const override;

  // The data bytes; nothing when there are none.
  std::optional<std::vector<std::uint8_t>> data() const;

 protected:
  // Send side of a kind; `withId` kinds put `id` before the bytes.
  PayloadNonce(std::uint8_t type, std::uint32_t id, std::size_t count, const std::uint8_t* bytes,
               bool withId = false);
  // Receive side of a kind: the id first when `withId`, then the rest as data.
  PayloadNonce(std::uint8_t type, IBuffer& window, bool withId);

  std::uint32_t id_ = 0;
  bool withId_ = false;
  std::vector<std::uint8_t> data_;
};

class PayloadKeyId : public PayloadNonce {
 public:
  PayloadKeyId(std::size_t count, const std::uint8_t* bytes)
      : PayloadNonce(PayloadType::KEY_ID, 0, count, bytes) {}
  explicit PayloadKeyId(IBuffer& window) : PayloadNonce(PayloadType::KEY_ID, window, false) {}
};

class PayloadRandom : public PayloadNonce {
 public:
  PayloadRandom(std::size_t count, const std::uint8_t* bytes)
      : PayloadNonce(PayloadType::RANDOM, 0, count, bytes) {}
  explicit PayloadRandom(IBuffer& window) : PayloadNonce(PayloadType::RANDOM, window, false) {}
};

class PayloadNonceId : public PayloadNonce {
 public:
  explicit PayloadNonceId(IBuffer& window) : PayloadNonceId(PayloadType::NONCE_ID, window) {}

  bool nonceId(std::uint32_t& id, std::size_t& size, const std::uint8_t*& bytes) const override;
  void print(std::ostream& out) const override;

 protected:
  PayloadNonceId(std::uint8_t type, std::uint32_t id, std::size_t count, const std::uint8_t* bytes)
      : PayloadNonce(type, id, count, bytes, true) {}
  PayloadNonceId(std::uint8_t type, IBuffer& window) : PayloadNonce(type, window, true) {}
};

class PayloadNotify : public PayloadNonceId {
 public:
  // Type 0x34, flags 0, length 8 + count.
  PayloadNotify(std::uint32_t code, std::size_t count, const std::uint8_t* bytes)
      : PayloadNonceId(PayloadType::NOTIFY, code, count, bytes) {}
  explicit PayloadNotify(IBuffer& window) : PayloadNonceId(PayloadType::NOTIFY, window) {}

  bool notification(std::uint32_t& code, std::size_t& size,
                    const std::uint8_t*& bytes) const override;
  void print(std::ostream& out) const override;

 protected:
  PayloadNotify(std::uint8_t type, IBuffer& window) : PayloadNonceId(type, window) {}
};

class PayloadPiggy : public PayloadNotify {
 public:
  explicit PayloadPiggy(IBuffer& window) : PayloadNotify(PayloadType::PIGGY, window) {}

  bool piggy(std::uint32_t& id, std::size_t& size, const std::uint8_t*& bytes) const override;
  void print(std::ostream& out) const override;
};

}  // namespace tarvo
