#include "crypto/certificate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "crypto_test_util.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace tarvo {
namespace {

using test::CertFields;
using test::CryptoLogTest;
using test::TempDir;
using test::TestPki;

class CertificateTest : public CryptoLogTest {
 protected:
  TestPki pki;
};

// The identity rule and the client-certificate test on the subjects profiles carry.
TEST_F(CertificateTest, IdentityFollowsTheSigner) {
  struct Case {
    const char* name;
    CertFields fields;
    bool selfSigned;
    std::string id;
    bool client;
  };
  const Case cases[] = {
      {"self-signed, common name only", test::certFields("Device 42"), true, "Device 42", true},
      {"issued, e-mail and common name", test::certFields("Test User", "user@example.com"), false,
       "user@example.com", true},
      {"issued, second e-mail in subjectAltName",
       test::certFields("Test User", "user@example.com", {"other@example.com"}), false,
       "user@example.com", false},
      {"issued, same e-mail again in subjectAltName",
       test::certFields("Test User", "user@example.com", {"user@example.com"}), false,
       "user@example.com", true},
      {"issued, no e-mail", test::certFields("Test User"), false, "", false},
      {"issued, e-mail only in subjectAltName",
       test::certFields("Test User", "", {"alt@example.com"}), false, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    X509Ptr x509 = c.selfSigned
                       ? test::makeCertificate(c.fields, pki.userKey)
                       : test::makeCertificate(c.fields, pki.userKey, pki.root.get(), pki.rootKey);
    std::shared_ptr<Certificate> cert = test::toCertificate(x509.get());
    EXPECT_EQ(cert->isSelfSigned(), c.selfSigned);
    EXPECT_EQ(cert->id(), c.id);
    EXPECT_EQ(cert->commonName(), c.fields.commonName);
    EXPECT_EQ(cert->isClientCertificate(), c.client);
    EXPECT_EQ(cert->email(), c.fields.email);
    EXPECT_EQ(cert->subjectEntry(Certificate::kNidCommonName), c.fields.commonName);
  }
}

TEST_F(CertificateTest, SelfSignatureIsCheckedApartFromSelfSignedness) {
  std::shared_ptr<Certificate> genuine = test::toCertificate(pki.root.get());
  EXPECT_TRUE(genuine->isSelfSigned());
  EXPECT_TRUE(genuine->verifySelfSignature());

  X509Ptr forged = test::withBrokenSignature(pki.root.get());
  std::shared_ptr<Certificate> cert = test::toCertificate(forged.get());
  EXPECT_TRUE(cert->isSelfSigned());
  EXPECT_FALSE(cert->verifySelfSignature());

  // Signed by another key under its own name.
  X509Ptr foreign =
      test::makeCertificate(test::certFields("Device 42"), pki.userKey, nullptr, pki.rootKey);
  std::shared_ptr<Certificate> foreignCert = test::toCertificate(foreign.get());
  EXPECT_TRUE(foreignCert->isSelfSigned());
  EXPECT_FALSE(foreignCert->verifySelfSignature());

  // An issued certificate does not verify with its own key.
  EXPECT_FALSE(test::toCertificate(pki.user.get())->verifySelfSignature());
}

TEST_F(CertificateTest, DerMustBeConsumedExactly) {
  const std::vector<std::uint8_t> der = test::toDer(pki.user.get());
  std::shared_ptr<Certificate> cert = Certificate::createFromDer(der.data(), der.size(), 7);
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->type(), 7);
  EXPECT_EQ(cert->der(), der);
  EXPECT_EQ(cert->privateKey(), nullptr);
  EXPECT_EQ(cert->id(), "user@example.com");

  std::vector<std::uint8_t> longer = der;
  longer.push_back(0);
  capture->clear();
  EXPECT_FALSE(Certificate::createFromDer(longer.data(), longer.size(), 7));
  EXPECT_TRUE(logged(LogLevel::error, "Can't convert DER --> X509"));

  capture->clear();
  EXPECT_FALSE(Certificate::createFromDer(der.data(), der.size() - 1, 7));
  EXPECT_TRUE(logged(LogLevel::error, "Can't convert DER --> X509"));

  capture->clear();
  EXPECT_FALSE(Certificate::createFromDer(der.data(), 0, 7));
  EXPECT_TRUE(capture->messages().empty());
}

TEST_F(CertificateTest, PemTextIsReadUpToItsFirstNul) {
  const std::string pem = test::toPem(pki.user.get());
  std::shared_ptr<Certificate> cert = Certificate::createFromPem(pem);
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->type(), Certificate::kTypePem);
  EXPECT_EQ(cert->der(), test::toDer(pki.user.get()));

  std::string withNul = pem;
  withNul += '\0';
  withNul += "garbage";
  EXPECT_TRUE(Certificate::createFromPem(withNul));

  capture->clear();
  EXPECT_FALSE(Certificate::createFromPem(""));
  EXPECT_TRUE(logged(LogLevel::debug, "No string given as base64"));
  EXPECT_EQ(countAtOrAbove(LogLevel::info), 0);
}

// Text that does not parse is logged by its PEM type line only: it may hold a key, or
// anything else a caller passed in.
TEST_F(CertificateTest, PemTextThatFailsIsLoggedByItsTypeLineOnly) {
  const struct {
    const char* name;
    std::string pem;
    std::string logged;
  } cases[] = {
      {"no PEM at all", "not a certificate\nsecond line", "(no PEM type line)"},
      {"a key by mistake",
       "-----BEGIN RSA PRIVATE KEY-----\nMIIBOgIBAAJBAK\n-----END RSA PRIVATE KEY-----\n",
       "-----BEGIN RSA PRIVATE KEY-----"},
      {"a damaged certificate, after other text",
       "header text\n-----BEGIN CERTIFICATE-----\nMIIBOgIBAAJBAK\n-----END CERTIFICATE-----\n",
       "-----BEGIN CERTIFICATE-----"},
      {"control characters in the type line", "-----BEGIN A\rB-----\nMIIBOgIBAAJBAK\n",
       "-----BEGIN A\\x0dB-----"},
      {"a type line that never ends", "-----BEGIN " + std::string(200, 'X'), "(no PEM type line)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture->clear();
    EXPECT_FALSE(Certificate::createFromPem(c.pem));
    EXPECT_TRUE(logged(LogLevel::error, "Can't create X509 from memory BIO from: " + c.logged));
    for (const std::string& m : capture->messages()) {
      EXPECT_EQ(m.find("MIIBOgIBAAJBAK"), std::string::npos);
      EXPECT_EQ(m.find("second line"), std::string::npos);
      EXPECT_EQ(m.find("header text"), std::string::npos);
      EXPECT_EQ(m.find("XXXXX"), std::string::npos);
    }
  }
}

// The fingerprint is SHA-256 over the DER RSAPublicKey, whatever the subject.
TEST_F(CertificateTest, FingerprintDependsOnTheKeyOnly) {
  std::shared_ptr<Certificate> user = test::toCertificate(pki.user.get());
  X509Ptr sameKey =
      test::makeCertificate(test::certFields("Another Name", "x@example.com"), pki.userKey);
  std::shared_ptr<Certificate> other = test::toCertificate(sameKey.get());
  std::optional<Fingerprint> a = user->fingerprint();
  std::optional<Fingerprint> b = other->fingerprint();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *test::toCertificate(pki.root.get())->fingerprint());

  unsigned char* rsaPublicKey = nullptr;
  const int length = i2d_PublicKey(pki.userKey, &rsaPublicKey);
  ASSERT_GT(length, 0);
  Fingerprint expected{};
  unsigned int digestLength = 0;
  ASSERT_EQ(EVP_Digest(rsaPublicKey, static_cast<std::size_t>(length), expected.data(),
                       &digestLength, EVP_sha256(), nullptr),
            1);
  OPENSSL_free(rsaPublicKey);
  EXPECT_EQ(*a, expected);

  const TruncatedFingerprint truncated = truncateFingerprint(*a);
  EXPECT_TRUE(std::equal(truncated.begin(), truncated.end(), a->begin()));
}

TEST_F(CertificateTest, PublicKeyMustBeRsa) {
  EvpPkeyPtr key = test::toCertificate(pki.wrongKeySize.get())->publicKey();
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
  EXPECT_EQ(EVP_PKEY_eq(key.get(), pki.wrongKeySizeKey), 1);

  EvpPkeyPtr ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  ASSERT_TRUE(ec);
  X509Ptr ecCert = test::makeCertificate(test::certFields("EC Device"), ec.get());
  capture->clear();
  EXPECT_FALSE(test::toCertificate(ecCert.get())->publicKey());
  EXPECT_TRUE(logged(LogLevel::error, "Could not convert EVP_PKEY to RSA"));
}

TEST_F(CertificateTest, WrittenPemReadsBack) {
  TempDir dir;
  const std::string path = dir.file("user.crt");
  std::shared_ptr<Certificate> user = test::toCertificate(pki.user.get());
  capture->clear();
  ASSERT_TRUE(user->writePem(path));
  EXPECT_TRUE(logged(LogLevel::trace, "creating certfile:" + path));

  std::shared_ptr<Certificate> read = Certificate::createFromFile(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->der(), user->der());
  EXPECT_EQ(read->type(), Certificate::kTypePem);
  EXPECT_TRUE(logged(LogLevel::trace, "opening certfile: " + path));

  capture->clear();
  EXPECT_FALSE(user->writePem(dir.file("missing/user.crt")));
  EXPECT_TRUE(logged(LogLevel::error, "Can't create file BIO: " + dir.file("missing/user.crt")));
}

TEST_F(CertificateTest, FileErrorsAreLoggedUnlessQuiet) {
  TempDir dir;
  test::writeFile(dir.file("bad.crt"), "no certificate here\n");
  struct Case {
    std::string path;
    std::string line;
  };
  const Case cases[] = {
      {dir.file("absent.crt"), "Can't read certificate file: " + dir.file("absent.crt")},
      {dir.file("bad.crt"), "Can't create X509 from file: " + dir.file("bad.crt") + " error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    capture->clear();
    EXPECT_FALSE(Certificate::createFromFile(c.path));
    EXPECT_TRUE(logged(LogLevel::error, c.line));
    capture->clear();
    EXPECT_FALSE(Certificate::createFromFile(c.path, true));
    EXPECT_FALSE(Certificate::createFromFiles(c.path, c.path, "pw", true));
    EXPECT_TRUE(capture->messages().empty());
  }
}

class CertificateKeyFileTest : public CertificateTest {
 protected:
  void SetUp() override {
    CertificateTest::SetUp();
    certPath = dir.file("user.crt");
    keyPath = dir.file("user.key");
    ASSERT_TRUE(test::toCertificate(pki.user.get())->writePem(certPath));
  }
  TempDir dir;
  std::string certPath;
  std::string keyPath;
};

TEST_F(CertificateKeyFileTest, KeyFilesOfEveryStoredFormRead) {
  struct Case {
    const char* name;
    test::KeyFormat format;
    std::string writtenWith;
    std::string readWith;
  };
  const Case cases[] = {
      {"PKCS#1, DES-EDE3-CBC", test::KeyFormat::Pkcs1, "secret", "secret"},
      {"PKCS#8, DES-EDE3-CBC", test::KeyFormat::Pkcs8, "secret", "secret"},
      {"PKCS#1, plain, any password", test::KeyFormat::Pkcs1, "", "whatever"},
      {"PKCS#8, plain, no password", test::KeyFormat::Pkcs8, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile(keyPath, test::keyToPem(pki.userKey, c.writtenWith, c.format));
    capture->clear();
    std::shared_ptr<Certificate> cert = Certificate::createFromFiles(certPath, keyPath, c.readWith);
    ASSERT_TRUE(cert);
    ASSERT_NE(cert->privateKey(), nullptr);
    EXPECT_EQ(EVP_PKEY_eq(cert->privateKey(), pki.userKey), 1);
    EXPECT_EQ(cert->type(), Certificate::kTypePem);
    EXPECT_EQ(cert->id(), "user@example.com");
    EXPECT_TRUE(logged(LogLevel::trace, "opening keyfile:  " + keyPath));
  }
}

TEST_F(CertificateKeyFileTest, WrongPasswordOrMissingKeyFails) {
  test::writeFile(keyPath, test::keyToPem(pki.userKey, "secret", test::KeyFormat::Pkcs1));
  for (const std::string& password : {std::string("wrong"), std::string("")}) {
    SCOPED_TRACE(password);
    capture->clear();
    EXPECT_FALSE(Certificate::createFromFiles(certPath, keyPath, password));
    EXPECT_EQ(countAtOrAbove(LogLevel::error), 1);
    // The line is OpenSSL's own error text.
    EXPECT_TRUE(capture->contains("error:"));
  }
  capture->clear();
  EXPECT_FALSE(Certificate::createFromFiles(certPath, dir.file("absent.key"), "secret"));
  EXPECT_EQ(countAtOrAbove(LogLevel::error), 1);

  capture->clear();
  EXPECT_FALSE(Certificate::createFromFiles(certPath, keyPath, "wrong", true));
  EXPECT_TRUE(capture->messages().empty());

  // A key that does not belong to the certificate would make a profile that cannot sign.
  test::writeFile(keyPath, test::keyToPem(pki.rootKey, "secret", test::KeyFormat::Pkcs8));
  capture->clear();
  EXPECT_FALSE(Certificate::createFromFiles(certPath, keyPath, "secret"));
  EXPECT_TRUE(logged(LogLevel::error, "Key file does not belong to the certificate: " + keyPath));

  EvpPkeyPtr ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  test::writeFile(keyPath, test::keyToPem(ec.get(), "", test::KeyFormat::Pkcs8));
  EXPECT_FALSE(Certificate::createFromFiles(certPath, keyPath, ""));
}

// Files no certificate or key reaches, and paths that are no regular files (a FIFO would block
// the reader), are refused unread, also when they sit in a roots folder.
TEST_F(CertificateKeyFileTest, OversizedAndIrregularFilesAreRefusedUnread) {
  const std::string certText = test::toPem(pki.user.get());
  const std::string keyText = test::keyToPem(pki.userKey, "", test::KeyFormat::Pkcs8);
  auto padded = [](const std::string& text, std::size_t size) {
    // PEM readers skip text around the block, so the padding leaves the content readable.
    return text + std::string(size - text.size(), '\n');
  };
  const std::string fifo = dir.file("fifo.crt");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sparse = dir.file("sparse.crt");
  test::writeFile(sparse, certText);
  ASSERT_EQ(::truncate(sparse.c_str(), off_t{8} << 30), 0);
  const struct {
    const char* name;
    std::string cert;  // file content, or empty: use `path`
    std::string key;
    std::string path;
    bool loads;
    const char* error;
  } cases[] = {
      {"both at the limit", padded(certText, kCertificateFileMaxBytes),
       padded(keyText, kCertificateFileMaxBytes), "", true, ""},
      {"certificate one byte over", padded(certText, kCertificateFileMaxBytes + 1), keyText, "",
       false, "Can't read certificate file: "},
      {"key one byte over", certText, padded(keyText, kCertificateFileMaxBytes + 1), "", false,
       "Can't read key file: "},
      {"sparse 8 GB certificate", "", keyText, sparse, false, "(larger than 65536 bytes)"},
      {"fifo", "", keyText, fifo, false, "(not a regular file)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cert = c.path.empty() ? certPath : c.path;
    if (c.path.empty()) test::writeFile(certPath, c.cert);
    test::writeFile(keyPath, c.key);
    capture->clear();
    EXPECT_EQ(Certificate::createFromFiles(cert, keyPath, "") != nullptr, c.loads);
    const bool certificateFits = c.path.empty() && c.cert.size() <= kCertificateFileMaxBytes;
    EXPECT_EQ(Certificate::createFromFile(cert, true) != nullptr, certificateFits);
    if (!c.loads) {
      EXPECT_TRUE(logged(LogLevel::error, c.error));
    }
  }
}

TEST_F(CertificateTest, EmptyCertificateAnswersSafely) {
  Certificate empty(nullptr, nullptr, 1);
  EXPECT_TRUE(logged(LogLevel::error, "X509 data not found"));
  EXPECT_TRUE(empty.der().empty());
  EXPECT_TRUE(empty.id().empty());
  EXPECT_FALSE(empty.fingerprint());
  EXPECT_FALSE(empty.isSelfSigned());
  EXPECT_FALSE(empty.isClientCertificate());
  EXPECT_FALSE(empty.verifySelfSignature());
  EXPECT_FALSE(empty.publicKey());
  EXPECT_EQ(empty.subjectEntry(Certificate::kNidCommonName), "");
  EXPECT_FALSE(empty.writePem("/nonexistent/x.crt"));
  EXPECT_TRUE(logged(LogLevel::debug, "No Certificate found"));
}

TEST_F(CertificateTest, PrintsOpenSslText) {
  std::ostringstream out;
  out << *test::toCertificate(pki.user.get());
  EXPECT_NE(out.str().find("Subject: CN=Test User/emailAddress=user@example.com"),
            std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("Issuer: CN=Test Root CA"), std::string::npos);
  EXPECT_EQ(out.str().find('\0'), std::string::npos);
}

TEST_F(CertificateTest, HandsOutSharedReferencesToItself) {
  std::shared_ptr<Certificate> cert = test::toCertificate(pki.user.get());
  EXPECT_EQ(cert->shared_from_this(), cert);
}

}  // namespace
}  // namespace tarvo
