// Protection of the data phase: every packet is a DATA packet (type 22) whose body travels
// encrypted in a CRYPTO payload under the connection's data code, with the packet's integrity
// bytes at its end. `CryptoHelper` builds such packets, checks and opens received ones, and
// keeps the last notification or application exception a peer sent for the framing to collect.
//
// Shared by the framing and the connection data; the sequence counter and the pending code
// are safe to use from several threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/endpoint.h"
#include "base/nsi.h"

namespace tarvo {

class CryptoContext;
class FacadeContext;
class Packet;
class Payload;

class CryptoHelper {
 public:
  static constexpr std::uint8_t kPacketType = 22;
  static constexpr std::uint16_t kControlTag = 3;

  // After a base-station handshake: shares the context's crypto, takes its Nsi and version.
  explicit CryptoHelper(const FacadeContext& context);
  // Without a handshake: an explicit crypto context, connection id and version byte.
  CryptoHelper(std::shared_ptr<CryptoContext> crypto, const Nsi& nsi, std::uint8_t version);
  ~CryptoHelper();
  CryptoHelper(const CryptoHelper&) = delete;
  CryptoHelper& operator=(const CryptoHelper&) = delete;

  // A finished, encoded and integrity-protected DATA packet carrying `data` encrypted, after
  // `clearPayloads` in clear. With `sequence` (a retransmission) that number is reused and the
  // counter stays; otherwise the counter's next number is used (0, 1, ..., 65535, then 1).
  // `rBits` go into the header (the retransmission count). Null on failure.
  std::shared_ptr<Packet> encrypt(const std::uint8_t* data, std::size_t length, std::uint16_t tag,
                                  const std::vector<std::shared_ptr<Payload>>& clearPayloads,
                                  std::optional<std::uint16_t> sequence, std::uint8_t rBits,
                                  std::uint16_t& usedSequence);
  // Short form: no clear payloads, the own counter, r-bits 0.
  std::shared_ptr<Packet> encryptControl(const std::uint8_t* data, std::size_t length,
                                         std::uint16_t tag);
  // True when the packet is to be processed further (decrypted data, or an accepted
  // notification); false when it is dropped or carried an exception.
  bool decryptAndVerify(const std::shared_ptr<Packet>& packet);
  // The last notification or exception code not yet collected, and its packet's tag.
  bool takeException(std::uint32_t& code, std::uint16_t& tag);
  // The data code is CRYPT_W_NULL_DATA (10).
  bool isNullCrypto() const;

  // Where unprotected notifications may come from; until set, any sender with the right Nsi.
  void setNotifyPeer(const Endpoint& peer);
  std::uint16_t sequence() const { return sequence_.load(); }
  void setSequence(std::uint16_t value) { sequence_.store(value); }
  const Nsi& nsi() const { return nsi_; }
  std::uint8_t version() const { return version_; }
  const std::shared_ptr<CryptoContext>& cryptoContext() const { return crypto_; }

 private:
  bool takeNotification(const Packet& packet);
  void setPending(std::uint32_t code, std::uint16_t tag);

  std::shared_ptr<CryptoContext> crypto_;
  Nsi nsi_;
  std::uint8_t version_ = 0;
  std::uint8_t packetType_ = kPacketType;
  std::atomic<std::uint16_t> sequence_{0};
  mutable std::mutex mutex_;  // pending code and tag, notify peer
  std::uint32_t pendingCode_ = 0;
  std::uint16_t pendingTag_ = 0;
  Endpoint notifyPeer_;
  bool notifyPeerSet_ = false;
};

}  // namespace tarvo
