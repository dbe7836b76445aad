// The CRYPTO payload (0x36): the protocol's envelope for protected content. A 16-bit crypto
// code, then the encrypted body: embedded payloads (handshake: null and RSA codes) or raw data
// (data phase: codes 10 and 8970). For the data codes the body ends with the packet's integrity
// bytes, which the packet's integrity step fills and checks.
//
// A received payload decrypts at once when a context is given. Printing never shows what
// travels encrypted (keys, secrets, application data): only sizes and cipher text.
//
// Received under a data code with an owner of the packet's bytes (a packet that took its
// datagram), the body is decrypted where it lies: plain() then aliases the datagram, nothing is
// copied, and the cipher text is gone, so such a payload no longer re-encodes (encode() fails).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "comm/packet/payload.h"
#include "crypto/sharedkeycrypto.h"

namespace tarvo {

class PayloadCrypto : public Payload {
 public:
  using Data = std::shared_ptr<const std::vector<std::uint8_t>>;

  // Send side: type 0x36, length 6; ENCODABLE when the code is known, else CREATED. With `data`
  // the payload carries raw data under the context's data code (which must be `code`, and for
  // codes other than 10 the context needs its cipher; otherwise CREATED); its length is then
  // 6 + the encrypted size. Data above the 16-bit limits is a programming error (the process
  // ends).
  PayloadCrypto(int code, std::shared_ptr<CryptoContext> context, Data data = nullptr);
  // Receive side: the code, then the encrypted rest of the body. Without a context the bytes
  // stay encrypted (DECODE_ENCRYPTED); with one they are decrypted and, when `flags` has 0x01 or
  // the code is not a data code, decoded as embedded payloads. `depth` counts the CRYPTO
  // payloads around this one; deeper than kMaxNesting is refused. With `owner` (which owns the
  // bytes under `window`) a data-code body is decrypted in place.
  PayloadCrypto(IBuffer& window, std::uint8_t flags, std::shared_ptr<CryptoContext> context,
                int depth = 0, const std::shared_ptr<const void>& owner = nullptr);

  // False for null, for a VERIFY payload and for a payload that carries raw data; else appends
  // it, sets flag 0x01 and the length to 6 + the encrypted size of all embedded payloads.
  bool addEmbedded(const std::shared_ptr<Payload>& payload) override;
  bool isEncodable() const override;
  bool isValid() const override;
  bool encode(OBuffer& out) const override;
  bool cryptoCode(std::uint16_t& code) const override;
  std::shared_ptr<Payload> findEmbedded(std::uint8_t type, int n, int& count) const override;
  std::size_t embeddedCount() const override { return embedded_.size(); }
  bool decrypt(const std::shared_ptr<CryptoContext>& context) override;
  void print(std::ostream& out) const override;

  // The decrypted body (null until decrypted). After an in-place decryption each call returns
  // a new copy: the data path reads plain() instead.
  SharedBytes decryptedData() const;
  // The decrypted body without a copy: true once decrypted.
  bool hasPlain() const { return opened_; }
  const std::uint8_t* plainData() const { return plain_.get(); }
  std::size_t plainSize() const { return plainSize_; }
  // The same bytes, keeping what holds them (the datagram or the decrypted copy) alive.
  const std::shared_ptr<const std::uint8_t>& plain() const { return plain_; }
  // True when the body was decrypted in the received datagram itself.
  bool decryptedInPlace() const { return inPlace_; }
  const PayloadList& embedded() const { return embedded_; }
  const std::shared_ptr<CryptoContext>& context() const { return context_; }

  // Codes whose content travels encrypted (22, 38, 4618, 8970): never printed in clear.
  static bool isConfidential(int code);

 private:
  void readDecryptedPayloads();
  // Decrypts the data-code body under `window` where it lies; false when it does not decrypt.
  bool decryptInPlace(IBuffer& window, const std::shared_ptr<const void>& owner);
  // The received cipher text without the trailing integrity bytes.
  std::size_t cipherLength() const;

  std::uint16_t code_ = 0;
  std::shared_ptr<CryptoContext> context_;
  PayloadList embedded_;
  // The whole received rest of the body (cipher text and integrity bytes), kept so that a
  // received payload re-encodes byte for byte.
  std::vector<std::uint8_t> received_;
  bool fromWire_ = false;
  Data rawOut_;
  SharedBytes decrypted_;
  // The plain body: aliases decrypted_ or, in place, the received datagram.
  std::shared_ptr<const std::uint8_t> plain_;
  std::size_t plainSize_ = 0;
  bool opened_ = false;
  bool inPlace_ = false;
  int depth_ = 0;
};

}  // namespace tarvo
