/*
 * Loads X.509 certificates from PEM text, DER bytes or PEM files and answers questions about them
 * through OpenSSL. File input passes through readPemFile, and the parsed X509 goes to the
 * constructor, which stores the DER form, the id and the common name for the accessors. The file
 * loaders hand back null at the first step that fails, so a Certificate they return holds a parsed
 * X509. OpenSSL collects errors in a per-thread queue, so failing paths take the text they want to
 * log first and then clear the queue, or old entries would surface in a later, unrelated call.
 */
#include "crypto/certificate.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "base/configuration_file.h"
#include "base/log.h"

TARVO_LOG_MODULE(CRYPTO)

namespace tarvo {

namespace {

// A log statement that `quiet` silences.
#define CERT_LOG(lvl) \
  if (quiet) {        \
  } else              \
    TLOG(lvl)

// Searching from -1 finds the first entry with this NID. A null certificate, a missing entry and a
// failed conversion give "" alike, so callers can't tell them apart.
std::string nameEntry(X509* x509, int nid) {
  if (x509 == nullptr) return std::string();
  X509_NAME* name = X509_get_subject_name(x509);
  const int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return std::string();
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  // OpenSSL allocates the UTF-8 buffer, which is freed below; the name, entry and data pointers
  // above belong to the certificate and must not be freed. The explicit length keeps NUL bytes
  // inside the value.
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length < 0) return std::string();
  std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  return text;
}

// Accepts null, because the constructor calls it even when it was given no certificate.
bool selfSigned(X509* x509) {
  return x509 != nullptr &&
         X509_NAME_cmp(X509_get_subject_name(x509), X509_get_issuer_name(x509)) == 0;
}

// Never prompts on a terminal: an encrypted key is opened with the given password only.
int passwordCallback(char* buffer, int size, int /*rwflag*/, void* userData) {
  const std::string* password = static_cast<const std::string*>(userData);
  if (size <= 0 || password == nullptr) return 0;
  // A password longer than OpenSSL's buffer is cut to fit. No NUL is appended, since OpenSSL goes
  // by the returned length.
  const int length = static_cast<int>(std::min<std::size_t>(password->size(), size));
  std::memcpy(buffer, password->data(), static_cast<std::size_t>(length));
  return length;
}

// Reads a certificate or key file into memory: at most kCertificateFileMaxBytes, regular files
// only, so a huge file or a FIFO (also one sitting in a roots folder) costs nothing.
BioPtr readPemFile(const std::string& path, std::string& content, bool quiet, const char* what) {
  const BoundedReadResult result = readBoundedFile(path, kCertificateFileMaxBytes, content);
  if (result != BoundedReadResult::ok) {
    CERT_LOG(error) << "Can't read " << what << " file: " << path << " ("
                    << boundedReadText(result, kCertificateFileMaxBytes) << ")";
    return nullptr;
  }
  // The BIO reads content in place without copying it, so the caller's string must outlive the BIO
  // and stay unchanged while it is in use. The cast to int can't overflow, as the file is limited
  // to 65536 bytes.
  BioPtr bio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  if (!bio) {
    ERR_clear_error();
    CERT_LOG(error) << "Can't read " << what << " file: " << path;
  }
  return bio;
}

X509Ptr readCertificateFile(const std::string& path, bool quiet) {
  CERT_LOG(trace) << "opening certfile: " << path;
  // Declared before the BIO so that it is destroyed after it.
  std::string content;
  BioPtr bio = readPemFile(path, content, quiet, "certificate");
  if (!bio) return nullptr;
  // Reads the first certificate of the file; further ones, as in a chain file, are ignored.
  X509Ptr x509(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!x509) {
    const std::string error = opensslErrorText();
    ERR_clear_error();
    CERT_LOG(error) << "Can't create X509 from file: " << path << " error: " << error;
    return nullptr;
  }
  return x509;
}

}  // namespace

// The parameters are moved from before the body runs, so the body must use x509_ and not x509.
// With no certificate the object still exists, with an empty id, common name and DER.
Certificate::Certificate(X509Ptr x509, EvpPkeyPtr privateKey, int type)
    : type_(type), x509_(std::move(x509)), privateKey_(std::move(privateKey)) {
  if (!x509_) {
    TLOG(error) << "X509 data not found";
  } else {
    // The first call only measures the encoding; the second writes it and advances p, which is why
    // p is a separate pointer. On a mismatch der_ is cleared, so der() is either complete or
    // empty.
    const int length = i2d_X509(x509_.get(), nullptr);
    if (length > 0) {
      der_.resize(static_cast<std::size_t>(length));
      unsigned char* p = der_.data();
      if (i2d_X509(x509_.get(), &p) != length) der_.clear();
    }
    if (der_.empty()) TLOG(error) << "Can't convert X509 --> DER";
  }
  id_ = selfSigned(x509_.get()) ? subjectEntry(kNidCommonName) : subjectEntry(kNidEmail);
  commonName_ = subjectEntry(kNidCommonName);
}

Certificate::~Certificate() = default;

namespace {

// The PEM text for an error line: its type line ("-----BEGIN CERTIFICATE-----") only, since
// the text may hold a key or anything else a caller passed.
std::string loggablePem(const std::string& pem) {
  const std::size_t begin = pem.find("-----BEGIN ");
  if (begin == std::string::npos) return "(no PEM type line)";
  // The search starts after the 11 characters of "-----BEGIN ". For "-----BEGIN CERTIFICATE-----"
  // it finds the closing dashes at 22, and 22 + 5 gives the 27 characters that are logged. The
  // limit of 80 keeps dashes much further on from pulling other text into the log.
  const std::size_t end = pem.find("-----", begin + 11);
  if (end == std::string::npos || end - begin > 80) return "(no PEM type line)";
  return escapeControlCharacters(pem.substr(begin, end + 5 - begin));
}

}  // namespace

std::shared_ptr<Certificate> Certificate::createFromPem(const std::string& pem) {
  if (pem.empty()) {
    TLOG(debug) << "No string given as base64";
    return nullptr;
  }
  BioPtr bio(BIO_new_mem_buf(pem.c_str(), -1));
  if (!bio) {
    TLOG(error) << "Can't create memory BIO from: " << loggablePem(pem).c_str();
    return nullptr;
  }
  X509Ptr x509(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!x509) {
    ERR_clear_error();
    TLOG(error) << "Can't create X509 from memory BIO from: " << loggablePem(pem).c_str();
    return nullptr;
  }
  return std::make_shared<Certificate>(std::move(x509), nullptr, kTypePem);
}

std::shared_ptr<Certificate> Certificate::createFromDer(const std::uint8_t* der, std::size_t length,
                                                        int type) {
  // Empty input is the one refusal here that logs nothing.
  if (length == 0) return nullptr;
  const unsigned char* p = der;
  X509Ptr x509;
  // d2i_X509 takes a signed long, so a larger length would turn negative in the cast.
  if (der != nullptr && length <= static_cast<std::size_t>(LONG_MAX)) {
    x509.reset(d2i_X509(nullptr, &p, static_cast<long>(length)));
  }
  // d2i_X509 moves p past what it parsed. With a 700-byte certificate in a 702-byte buffer, p
  // stops at der + 700 and the input is refused.
  if (!x509 || p != der + length) {
    ERR_clear_error();
    TLOG(error) << "Can't convert DER --> X509";
    return nullptr;
  }
  return std::make_shared<Certificate>(std::move(x509), nullptr, type);
}

std::shared_ptr<Certificate> Certificate::createFromFile(const std::string& path, bool quiet) {
  X509Ptr x509 = readCertificateFile(path, quiet);
  if (!x509) return nullptr;
  return std::make_shared<Certificate>(std::move(x509), nullptr, kTypePem);
}

std::shared_ptr<Certificate> Certificate::createFromFiles(const std::string& certPath,
                                                          const std::string& keyPath,
                                                          const std::string& password, bool quiet) {
  X509Ptr x509 = readCertificateFile(certPath, quiet);
  if (!x509) return nullptr;
  CERT_LOG(trace) << "opening keyfile:  " << keyPath;
  // Clears older entries so that the error text taken after the key is parsed concerns the key.
  ERR_clear_error();
  std::string content;
  BioPtr bio = readPemFile(keyPath, content, quiet, "key");
  if (!bio) return nullptr;
  EvpPkeyPtr key;
  {
    // A private copy gives the callback its pointer and can be wiped afterwards; the caller's
    // password is left untouched.
    std::string pass = password;
    key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, passwordCallback, &pass));
    OPENSSL_cleanse(pass.data(), pass.size());
  }
  // The BIO still points into content, so it goes before the wipe. Both happen before the key is
  // tested, so a failed parse also leaves no key text in this buffer.
  bio.reset();
  OPENSSL_cleanse(content.data(), content.size());
  // A wrong password and a malformed key file both end here.
  if (!key) {
    const std::string error = opensslErrorText();
    ERR_clear_error();
    CERT_LOG(error) << error;
    return nullptr;
  }
  if (!EVP_PKEY_is_a(key.get(), "RSA")) {
    CERT_LOG(error) << "Key file holds no RSA key: " << keyPath;
    return nullptr;
  }
  // A profile whose key does not match its certificate could never prove who it is.
  if (X509_check_private_key(x509.get(), key.get()) != 1) {
    ERR_clear_error();
    CERT_LOG(error) << "Key file does not belong to the certificate: " << keyPath;
    return nullptr;
  }
  return std::make_shared<Certificate>(std::move(x509), std::move(key), kTypePem);
}

// Only the public key is hashed, so a renewed certificate for the same key keeps its fingerprint,
// whatever its names and dates.
std::optional<Fingerprint> Certificate::fingerprint() const {
  if (!x509_) return std::nullopt;
  Fingerprint digest{};
  unsigned int length = 0;
  const EVP_MD* sha256 = EVP_get_digestbyname("sha256");
  if (sha256 == nullptr || X509_pubkey_digest(x509_.get(), sha256, digest.data(), &length) != 1) {
    ERR_clear_error();
    TLOG(error) << "pubkey digest calculation failed";
    return std::nullopt;
  }
  if (length != digest.size()) {
    TLOG(error) << "expected certificate fingerprint to be " << digest.size() << " bytes it was "
                << length << " bytes";
    return std::nullopt;
  }
  return digest;
}

std::string Certificate::subjectEntry(int nid) const { return nameEntry(x509_.get(), nid); }

bool Certificate::isSelfSigned() const { return selfSigned(x509_.get()); }

bool Certificate::isClientCertificate() const {
  if (!x509_) return false;
  if (isSelfSigned()) return true;
  // The list is a copy that must be freed, and it is null when there is no address. OpenSSL leaves
  // out duplicates, so one address present in both the subject and subjectAltName still counts as
  // one.
  STACK_OF(OPENSSL_STRING)* emails = X509_get1_email(x509_.get());
  const bool one = emails != nullptr && sk_OPENSSL_STRING_num(emails) == 1;
  X509_email_free(emails);
  return one;
}

// Checks the signature alone: neither the names nor the validity dates are looked at. A failed
// check leaves entries in the error queue, hence the clearing.
bool Certificate::verifySelfSignature() const {
  if (!x509_) return false;
  EvpPkeyPtr key(X509_get_pubkey(x509_.get()));
  const bool ok = key && X509_verify(x509_.get(), key.get()) == 1;
  ERR_clear_error();
  return ok;
}

// X509_get_pubkey adds a reference, so the returned key stays valid after this certificate is
// gone.
EvpPkeyPtr Certificate::publicKey() const {
  if (!x509_) return nullptr;
  EvpPkeyPtr key(X509_get_pubkey(x509_.get()));
  if (!key) {
    ERR_clear_error();
    TLOG(error) << "Could not get public key from remote certificate";
    return nullptr;
  }
  if (!EVP_PKEY_is_a(key.get(), "RSA")) {
    TLOG(error) << "Could not convert EVP_PKEY to RSA";
    return nullptr;
  }
  return key;
}

bool Certificate::writePem(const std::string& path) const {
  if (!x509_) {
    TLOG(debug) << "No Certificate found";
    return false;
  }
  TLOG(trace) << "creating certfile:" << path;
  // A shared_ptr runs its deleter even for a null pointer, so the lambda has to test for null when
  // the file could not be opened.
  std::shared_ptr<BIO> bio(BIO_new_file(path.c_str(), "w"), [path](BIO* b) {
    if (b != nullptr && BIO_free(b) != 1) {
      TLOG(error) << "Could not close certificate file " << path;
    }
  });
  if (!bio) {
    ERR_clear_error();
    TLOG(error) << "Can't create file BIO: " << path;
    return false;
  }
  // Flushed here so that a failed write (a full disk) is reported, not only logged at close.
  return PEM_write_bio_X509(bio.get(), x509_.get()) == 1 && BIO_flush(bio.get()) == 1;
}

TruncatedFingerprint truncateFingerprint(const Fingerprint& fingerprint) {
  TruncatedFingerprint out{};
  std::copy_n(fingerprint.begin(), out.size(), out.begin());
  return out;
}

std::ostream& operator<<(std::ostream& out, const Certificate& certificate) {
  if (certificate.x509() == nullptr) return out;
  BioPtr bio(BIO_new(BIO_s_mem()));
  // Printing goes to memory first, so a failure part way through puts nothing into the stream.
  if (!bio || X509_print(bio.get(), certificate.x509()) != 1) return out;
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  if (length > 0 && data != nullptr) out.write(data, length);
  return out;
}

}  // namespace tarvo
