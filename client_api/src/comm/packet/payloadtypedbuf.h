// Payloads of a kind byte followed by bytes (`PayloadTypedBuf`): CERT (0x30), SP_ID (0x31),
// CP_ID (0x3F), DESCR (0x40) and FINGERPRINT (0x4B).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "comm/packet/payload.h"

namespace tarvo {

class PayloadTypedBuf : public Payload {
 public:
  bool encode(OBuffer& out) const override;
  void print(std::ostream& out) const override;

  std::uint8_t kind() const { return kind_; }
  const std::vector<std::uint8_t>& data() const { return data_; }

 protected:
  // Send side: kind and the bytes; length 5 + count, flags 0.
  PayloadTypedBuf(std::uint8_t type, std::uint8_t kind, const std::uint8_t* bytes,
                  std::size_t count);
  PayloadTypedBuf(std::uint8_t type, std::uint8_t kind, const std::string& text);
  // Receive side: the kind, then every remaining byte.
  PayloadTypedBuf(std::uint8_t type, IBuffer& window);

  // The class's printed name and the name of its kind value.
  virtual const char* name() const = 0;
  virtual const char* kindName() const = 0;

  std::uint8_t kind_ = 0;
  std::vector<std::uint8_t> data_;
};

class PayloadCert : public PayloadTypedBuf {
 public:
  // The certificate's type as kind, its DER bytes as data; keeps the certificate.
  explicit PayloadCert(const std::shared_ptr<Certificate>& certificate);
  explicit PayloadCert(IBuffer& window) : PayloadTypedBuf(PayloadType::CERT, window) {}

  // A new certificate from the data; null unless the data is exactly one DER certificate.
  std::shared_ptr<Certificate> certificate() const override;
  // The certificate this payload was built from (null for a received one).
  const std::shared_ptr<Certificate>& source() const { return source_; }

 protected:
  const char* name() const override { return "CERT"; }
  const char* kindName() const override;

 private:
  std::shared_ptr<Certificate> source_;
};

class PayloadSPId : public PayloadTypedBuf {
 public:
  PayloadSPId(std::uint8_t kind, const std::string& text)
      : PayloadTypedBuf(PayloadType::SP_ID, kind, text) {}
  explicit PayloadSPId(IBuffer& window) : PayloadTypedBuf(PayloadType::SP_ID, window) {}

  bool spId(std::uint8_t& kind, std::string& text) const override;

 protected:
  const char* name() const override { return "SP_ID"; }
  const char* kindName() const override;
};

class PayloadCPId : public PayloadTypedBuf {
 public:
  PayloadCPId(std::uint8_t kind, const std::string& text)
      : PayloadTypedBuf(PayloadType::CP_ID, kind, text) {}
  explicit PayloadCPId(IBuffer& window) : PayloadTypedBuf(PayloadType::CP_ID, window) {}

  // Kind and the data as text.
  bool cpId(std::uint8_t& kind, std::string& text) const;

 protected:
  const char* name() const override { return "CP_ID"; }
  const char* kindName() const override;
};

class PayloadDescr : public PayloadTypedBuf {
 public:
  PayloadDescr(std::uint8_t kind, const std::uint8_t* bytes, std::size_t count)
      : PayloadTypedBuf(PayloadType::DESCR, kind, bytes, count) {}
  explicit PayloadDescr(IBuffer& window) : PayloadTypedBuf(PayloadType::DESCR, window) {}

  bool descr(std::uint8_t& kind, std::vector<std::uint8_t>& bytes) const override;

 protected:
  const char* name() const override { return "DESCR"; }
  const char* kindName() const override;
};

class PayloadFingerprint : public PayloadTypedBuf {
 public:
  // Kind 1 and the first 16 bytes of a SHA-256 digest; length 21.
  explicit PayloadFingerprint(const std::array<std::uint8_t, 32>& digest)
      : PayloadTypedBuf(PayloadType::FINGERPRINT, 1, digest.data(), 16) {}
  explicit PayloadFingerprint(IBuffer& window)
      : PayloadTypedBuf(PayloadType::FINGERPRINT, window) {}

 protected:
  const char* name() const override { return "FINGERPRINT"; }
  const char* kindName() const override;
};

}  // namespace tarvo
