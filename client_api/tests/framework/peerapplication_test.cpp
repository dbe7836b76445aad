/*
 * Checks how PeerApplication builds the text for its controllers, holds on to its owner and
 * accepts or refuses a certificate. Certificates from a test PKI are passed to checkCertificate,
 * and the outcome is read from the return value, from certificate() and from the log. A root has
 * to be added to the application's store before a certificate issued by it is checked. The last
 * test runs the self-test of CryptoContext and follows its trace lines.
 */
#include "framework/peerapplication.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/certificate.h"
#include "crypto/cryptocontext.h"
#include "framework_test_util.h"
#include "support/log_capture.h"
#include "support/test_pki.h"

namespace tarvo::test {
namespace {

// Supplies the two start-up phases as plain successes so that the class can be instantiated; the
// tests here do not start the application.
class PeerForTest : public PeerApplication {
 public:
  // shared_ptr<void> accepts an owner of any type and still destroys it correctly, because the
  // deleter travels with the pointer.
  explicit PeerForTest(std::shared_ptr<void> ownerReference = nullptr)
      : PeerApplication("peer", 1, std::move(ownerReference)) {}

 protected:
  bool initRootAutomata(std::int32_t&) override { return true; }
  bool initChannels(std::int32_t&) override { return true; }
};

TEST(PeerApplicationTest, ControllersText) {
  struct Case {
    std::vector<std::string> controllers;
    std::string before;
    std::string after;
  };
  // The text is appended to what is already there, each name after a space. " (DNS)" appears only
  // when there are no controllers and the text is still empty; with "x" in front, nothing is
  // added.
  const Case cases[] = {
      {{}, "", " (DNS)"},
      {{"a", "b"}, "", " a b"},
      {{}, "x", "x"},
      {{"c"}, "running:", "running: c"},
  };
  for (const Case& c : cases) {
    PeerForTest app;
    app.controllers() = c.controllers;
    std::string text = c.before;
    app.controllersText(text);
    EXPECT_EQ(text, c.after);
  }
}

TEST(PeerApplicationTest, OwnerReferenceLivesAsLongAsTheApplication) {
  auto owned = std::make_shared<int>(5);
  std::weak_ptr<int> watch = owned;
  {
    PeerForTest app(owned);
    // Gives up the test's own reference, so from here on the application alone keeps the object
    // alive.
    owned.reset();
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

class CertificateCheckTest : public FrameworkTest {
 protected:
  std::shared_ptr<Certificate> selfSigned(EVP_PKEY* key, bool brokenSignature = false) {
    X509Ptr x509 = makeCertificate(certFields("Self Peer"), key);
    // The key stays the same, so the private key check still passes and only the signature check
    // can fail. The old certificate is released by the assignment, after the call has finished
    // reading it.
    if (brokenSignature) x509 = withBrokenSignature(x509.get());
    return toCertificate(x509.get(), key);
  }
  // The root goes in without a private key, as verifying a signature takes only the public one.
  void trustRoot(PeerApplication& app) { app.rootStore().addRoot(toCertificate(pki.root.get())); }

  TestPki pki;
};

TEST_F(CertificateCheckTest, AcceptedCertificatesAreKept) {
  struct Case {
    const char* name;
    std::shared_ptr<Certificate> certificate;
    bool trusted;  // the root is in the store
  };
  const Case cases[] = {
      {"self-signed, empty store", selfSigned(cachedRsaKey(0)), false},
      {"issued by a trusted root", toCertificate(pki.user.get(), pki.userKey), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    PeerForTest app;
    if (c.trusted) trustRoot(app);
    EXPECT_TRUE(app.checkCertificate(c.certificate));
    EXPECT_EQ(app.certificate(), c.certificate);
    // Refusals are logged with the application's name in front, so no line with "peer: " means
    // that no objection was raised.
    EXPECT_EQ(capture.count("peer: "), 0);
  }
}

TEST_F(CertificateCheckTest, RefusedCertificatesLogWhy) {
  const std::string noKey = "peer: The certificate has no consistent private key";
  const std::string badSelf = "peer: The self signed certificate cannot be verified";
  const std::string untrusted =
      "peer: The certificate cannot be verified against the root certificate";
  struct Case {
    const char* name;
    std::shared_ptr<Certificate> certificate;
    bool trusted;
    std::string line;
  };
  // The private key is looked at first: null, a missing or foreign key and a wrong key size all
  // end with the same line, even though the root is trusted. After that a self-signed certificate
  // is checked against itself and others against the store. The expired one has its root in the
  // store and is still refused.
  const Case cases[] = {
      {"null", nullptr, true, noKey},
      {"no private key", toCertificate(pki.user.get(), nullptr), true, noKey},
      {"someone else's key", toCertificate(pki.user.get(), pki.rootKey), true, noKey},
      {"2048-bit key", toCertificate(pki.wrongKeySize.get(), pki.wrongKeySizeKey), true, noKey},
      {"broken self signature", selfSigned(cachedRsaKey(0), true), true, badSelf},
      {"root not in store", toCertificate(pki.user.get(), pki.userKey), false, untrusted},
      {"expired", toCertificate(pki.expired.get(), cachedRsaKey(5)), true, untrusted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerForTest app;
    if (c.trusted) trustRoot(app);
    // An earlier accepted certificate survives a refused one.
    auto earlier = selfSigned(cachedRsaKey(1));
    // It is signed with another key than the broken self-signed case, so the two cannot be
    // confused. If it were not accepted, the comparison at the end would prove nothing.
    ASSERT_TRUE(app.checkCertificate(earlier));
    // Capturing starts after the accepted certificate, so only lines from the refusal are counted.
    LogCapture capture;
    EXPECT_FALSE(app.checkCertificate(c.certificate));
    EXPECT_EQ(capture.count(c.line), 1);
    EXPECT_EQ(app.certificate(), earlier);
    if (c.line == badSelf) {
      // A self-signed certificate never goes to the root store.
      EXPECT_EQ(capture.count(" at depth "), 0);
      EXPECT_EQ(capture.count("Certificate verified"), 0);
    }
  }
}

TEST_F(CertificateCheckTest, SelfTestTracesItsSteps) {
  LogCapture capture;
  // The steps are written at trace level, which the fixture's mask holds back.
  logEnable("CRYPTO.trace", __FILE__, __LINE__);
  EXPECT_TRUE(CryptoContext::selfTest(toCertificate(pki.user.get(), pki.userKey)));
  EXPECT_EQ(capture.count("Testing Certificate, SIGN_W_PRIVATE_PKCS1"), 1);
  EXPECT_EQ(capture.count("Testing Certificate, CRYPT_W_PUBLIC_PKCS1"), 1);
  // Two decrypting lines are expected against one each for signing and encrypting.
  EXPECT_EQ(capture.count("Testing Certificate, decrypting"), 2);
}

}  // namespace
}  // namespace tarvo::test
