/*
 * Makes RSA keys and X.509 certificates with OpenSSL and converts them to PEM, DER or Certificate
 * objects. TestPki builds a small tree from them: a self-signed root signs the intermediate and
 * three user certificates, and the intermediate signs a fourth. Keys come from a process-wide
 * cache, so the slow generation happens once per slot and size however many trees are built.
 * Failures caught by check become exceptions that carry the OpenSSL error text.
 */
#include "support/test_pki.h"

#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include "crypto/certificate.h"

namespace tarvo::test {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what + ": " + opensslErrorText());
}

// X509_add_ext stores a copy, so the extension is freed before the result is checked and does not
// leak when check throws.
void addExtension(X509* x509, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, x509, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  const int ok = X509_add_ext(x509, ext, -1);
  X509_EXTENSION_free(ext);
  check(ok == 1, "add extension");
}

// The data pointer refers to the BIO's own memory and has no terminating null, so the text is
// copied by length while the BIO still exists.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

EvpPkeyPtr makeRsaKey(int bits) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  check(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) == 1 &&
            EVP_PKEY_keygen(ctx.get(), &key) == 1,
        "RSA key generation");
  return EvpPkeyPtr(key);
}

// The cache owns the key, so callers must not free the pointer. The map is never deleted, which
// keeps keys usable even while static objects are destroyed. The lock is held during generation,
// so two threads asking for the same slot get one key; the same slot with another size is a
// different key.
EVP_PKEY* cachedRsaKey(int slot, int bits) {
  static std::mutex mutex;
  static std::map<std::pair<int, int>, EvpPkeyPtr>* cache =
      new std::map<std::pair<int, int>, EvpPkeyPtr>;
  std::lock_guard<std::mutex> guard(mutex);
  EvpPkeyPtr& key = (*cache)[{slot, bits}];
  // When generation throws, the entry stays empty and the next call tries again.
  if (!key) key = makeRsaKey(bits);
  return key.get();
}

CertFields certFields(const std::string& commonName, const std::string& email,
                      const std::vector<std::string>& altEmails) {
  CertFields fields;
  fields.commonName = commonName;
  fields.email = email;
  fields.altEmails = altEmails;
  return fields;
}

X509Ptr makeCertificate(const CertFields& fields, EVP_PKEY* key, X509* issuer,
                        EVP_PKEY* issuerKey) {
  // With neither issuer nor issuer key the certificate is self-signed. An issuer key alone gives a
  // certificate that names itself as issuer but is signed by that other key. An issuer must come
  // with its key.
  if (issuer == nullptr && issuerKey == nullptr) issuerKey = key;
  X509Ptr x509(X509_new());
  check(x509 != nullptr, "X509_new");
  X509* x = x509.get();
  // The field counts from zero: 2 means version 3, the version that allows extensions.
  check(X509_set_version(x, 2) == 1, "version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(x), fields.serial) == 1, "serial");
  // Both times are offsets in seconds from now, and negative ones lie in the past.
  check(X509_gmtime_adj(X509_getm_notBefore(x), fields.notBeforeSeconds) != nullptr, "notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(x), fields.notAfterSeconds) != nullptr, "notAfter");
  check(X509_set_pubkey(x, key) == 1, "pubkey");

  // This points at the certificate's own name, so the entries added below go straight into it.
  X509_NAME* name = X509_get_subject_name(x);
  if (!fields.commonName.empty()) {
    check(X509_NAME_add_entry_by_NID(
              name, NID_commonName, MBSTRING_UTF8,
              reinterpret_cast<const unsigned char*>(fields.commonName.c_str()), -1, -1, 0) == 1,
          "CN");
  }
  if (!fields.email.empty()) {
    check(X509_NAME_add_entry_by_NID(name, NID_pkcs9_emailAddress, MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(fields.email.c_str()),
                                     -1, -1, 0) == 1,
          "emailAddress");
  }
  // Comes after the subject is filled in, because a certificate without an issuer copies its own
  // subject here.
  check(X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name) == 1,
        "issuer");

  X509* issuerCert = issuer != nullptr ? issuer : x;
  if (fields.ca) {
    addExtension(x, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(x, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  }
  // The addresses are joined into one extension value, such as "email:one,email:two" for two of
  // them.
  if (!fields.altEmails.empty()) {
    std::string value;
    for (const std::string& mail : fields.altEmails) {
      if (!value.empty()) value += ",";
      value += "email:" + mail;
    }
    addExtension(x, issuerCert, NID_subject_alt_name, value);
  }
  // Signing comes last because the signature covers all the fields set above. X509_sign returns
  // the signature's length, hence the test for more than 0.
  check(X509_sign(x, issuerKey, EVP_sha256()) > 0, "sign");
  return x509;
}

// Flipping one bit of the last byte leaves the lengths and the signed part as they were, so the
// result still parses and only its signature fails to verify. It is parsed into a new object, and
// the one passed in stays unchanged.
X509Ptr withBrokenSignature(X509* x509) {
  std::vector<std::uint8_t> der = toDer(x509);
  der.back() ^= 0x01;  // the signature bit string ends the encoding
  const unsigned char* p = der.data();
  X509Ptr broken(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  check(broken != nullptr, "reparse");
  return broken;
}

// Adds a reference instead of duplicating: both pointers share one object, and a change through
// one shows through the other.
X509Ptr copyOf(X509* x509) {
  check(X509_up_ref(x509) == 1, "up_ref");
  return X509Ptr(x509);
}

std::string toPem(X509* x509) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), x509) == 1, "PEM");
  return bioText(bio.get());
}

std::vector<std::uint8_t> toDer(X509* x509) {
  const int length = i2d_X509(x509, nullptr);
  check(length > 0, "DER");
  std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
  // i2d_X509 moves the pointer it is given past the output, so it gets a separate one. The first
  // call, with null, only measured the length.
  unsigned char* p = der.data();
  i2d_X509(x509, &p);
  return der;
}

std::string keyToPem(EVP_PKEY* key, const std::string& password, KeyFormat format) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(bio != nullptr, "BIO");
  // A null cipher writes the key unencrypted, which is what an empty password asks for in both
  // formats.
  const EVP_CIPHER* cipher = password.empty() ? nullptr : EVP_des_ede3_cbc();
  auto* pass = reinterpret_cast<const unsigned char*>(password.c_str());
  const int passLength = static_cast<int>(password.size());
  int ok = 0;
  if (format == KeyFormat::Pkcs1) {
    ok = PEM_write_bio_PrivateKey_traditional(bio.get(), key, cipher, pass, passLength, nullptr,
                                              nullptr);
  } else {
    ok = PEM_write_bio_PrivateKey(bio.get(), key, cipher, pass, passLength, nullptr, nullptr);
  }
  check(ok == 1, "key PEM");
  return bioText(bio.get());
}

// Takes a reference of its own to the certificate and the key, so the caller keeps and still frees
// its own. A null key gives a Certificate without a private key.
std::shared_ptr<Certificate> toCertificate(X509* x509, EVP_PKEY* key, int type) {
  EvpPkeyPtr keyRef;
  if (key != nullptr) {
    check(EVP_PKEY_up_ref(key) == 1, "key up_ref");
    keyRef.reset(key);
  }
  return std::make_shared<Certificate>(copyOf(x509), std::move(keyRef), type);
}

// The keys belong to the cache and outlive this object. Each certificate uses a slot of its own, 0
// to 5, so no two share a key. The root is made first because the others need its name and key.
TestPki::TestPki()
    : rootKey(cachedRsaKey(0)),
      intermediateKey(cachedRsaKey(1)),
      userKey(cachedRsaKey(2)),
      wrongKeySizeKey(cachedRsaKey(3, 2048)) {
  CertFields rootFields;
  rootFields.commonName = "Test Root CA";
  rootFields.ca = true;
  root = makeCertificate(rootFields, rootKey);

  CertFields intermediateFields;
  intermediateFields.commonName = "Test Intermediate CA";
  intermediateFields.ca = true;
  intermediateFields.serial = 2;
  intermediate = makeCertificate(intermediateFields, intermediateKey, root.get(), rootKey);

  CertFields userFields;
  userFields.commonName = "Test User";
  userFields.email = "user@example.com";
  userFields.serial = 3;
  user = makeCertificate(userFields, userKey, root.get(), rootKey);

  CertFields deepFields;
  deepFields.commonName = "Deep User";
  deepFields.email = "deep@example.com";
  deepFields.serial = 4;
  // Slots 4 and 5 are not kept in members; a test gets the same key by calling cachedRsaKey with
  // that slot again.
  userOfIntermediate =
      makeCertificate(deepFields, cachedRsaKey(4), intermediate.get(), intermediateKey);

  CertFields oldFields;
  oldFields.commonName = "Old User";
  oldFields.email = "old@example.com";
  oldFields.serial = 5;
  // Valid from 172800 to 86400 seconds ago, a one-day period that ended a day before the call.
  oldFields.notBeforeSeconds = -2L * 86400;
  oldFields.notAfterSeconds = -86400;
  expired = makeCertificate(oldFields, cachedRsaKey(5), root.get(), rootKey);

  CertFields bigFields;
  bigFields.commonName = "Big User";
  bigFields.email = "big@example.com";
  bigFields.serial = 6;
  // Issued by the root just like user; the 2048-bit key from slot 3 is what sets it apart.
  wrongKeySize = makeCertificate(bigFields, wrongKeySizeKey, root.get(), rootKey);
}

}  // namespace tarvo::test
