/*
 * Builds certificates in memory and checks which of them a root store accepts, judging by the
 * return value and by the captured log text. The fixture gives each test its own pki and an empty
 * store; a test fills the store with addRoot, calls verify, and may read the newest error line to
 * learn why a certificate was refused. The last test makes both calls from several threads at
 * once.
 */
#include "crypto/certificaterootstore.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "crypto/certificate.h"
#include "crypto_test_util.h"
#include "support/test_pki.h"

namespace tarvo {
namespace {

using test::CryptoLogTest;
using test::TestPki;

class CertificateRootStoreTest : public CryptoLogTest {
 protected:
  std::shared_ptr<Certificate> cert(X509* x509) { return test::toCertificate(x509); }

  // The error line of the last failed verification.
  std::string errorLine() const {
    // Index i stands for the same log line in both lists. The scan runs backwards so that the
    // newest error wins, and comparing before decrementing lets the unsigned counter reach 0
    // without wrapping.
    const std::vector<std::string> messages = capture->messages();
    const std::vector<LogLevel> levels = capture->levels();
    for (std::size_t i = messages.size(); i-- > 0;) {
      if (levels[i] == LogLevel::error) return test::messageText(messages[i]);
    }
    return std::string();
  }

  TestPki pki;
  CertificateRootStore store;
};

TEST_F(CertificateRootStoreTest, EmptyStoreVerifiesNothing) {
  EXPECT_FALSE(store.verify(cert(pki.user.get())));
  EXPECT_EQ(errorLine(),
            "/CN=Test User/emailAddress=user@example.com error 20 at depth 0 lookup: unable to get "
            "local issuer certificate");
  // A self-signed certificate is its own issuer, so the reason is 18 here and not the missing
  // issuer, 20, seen above.
  EXPECT_FALSE(store.verify(cert(pki.root.get())));
  EXPECT_EQ(errorLine(), "/CN=Test Root CA error 18 at depth 0 lookup: self-signed certificate");
}

TEST_F(CertificateRootStoreTest, ChainsAreCheckedAgainstTheRoots) {
  ASSERT_TRUE(store.addRoot(cert(pki.root.get())));
  struct Case {
    const char* name;
    X509* x509;
    bool valid;
    std::string error;  // the end of the error line
  };
  // The table below holds raw pointers, so this owner has to live until the loop is done.
  X509Ptr forged = test::withBrokenSignature(pki.user.get());
  const Case cases[] = {
      {"issued by the root", pki.user.get(), true, ""},
      {"the root itself", pki.root.get(), true, ""},
      {"intermediate", pki.intermediate.get(), true, ""},
      {"other key size", pki.wrongKeySize.get(), true, ""},
      {"expired", pki.expired.get(), false, "error 10 at depth 0 lookup: certificate has expired"},
      {"issuer not among the roots", pki.userOfIntermediate.get(), false,
       "error 20 at depth 0 lookup: unable to get local issuer certificate"},
      {"broken signature", forged.get(), false,
       "error 7 at depth 0 lookup: certificate signature failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture->clear();
    EXPECT_EQ(store.verify(cert(c.x509)), c.valid);
    if (c.valid) {
      EXPECT_TRUE(logged(LogLevel::info, "Certificate verified"));
    } else {
      const std::string line = errorLine();
      // The line begins with the subject, so only its tail is compared. Without this check a
      // shorter line would make the unsigned subtraction wrap and substr throw.
      ASSERT_GE(line.size(), c.error.size());
      EXPECT_EQ(line.substr(line.size() - c.error.size()), c.error);
    }
  }
}

// Every issuer above the certificate must itself be a root.
TEST_F(CertificateRootStoreTest, IntermediatesCountOnlyAsRoots) {
  store.addRoot(cert(pki.intermediate.get()));
  EXPECT_FALSE(store.verify(cert(pki.userOfIntermediate.get())));
  // The chain gets as far as the intermediate at depth 1 and stops there, because its own issuer
  // is not in the store yet.
  EXPECT_NE(errorLine().find("/CN=Test Intermediate CA error 2 at depth 1"), std::string::npos)
      << errorLine();
  store.addRoot(cert(pki.root.get()));
  EXPECT_TRUE(store.verify(cert(pki.userOfIntermediate.get())));
}

TEST_F(CertificateRootStoreTest, RootAddedTwiceIsKeptTwiceAndChangesNothing) {
  store.addRoot(cert(pki.root.get()));
  store.addRoot(cert(pki.root.get()));
  EXPECT_EQ(store.size(), 2u);
  EXPECT_TRUE(store.verify(cert(pki.user.get())));
  EXPECT_FALSE(store.verify(cert(pki.expired.get())));
}

TEST_F(CertificateRootStoreTest, NullCertificateIsRefused) {
  store.addRoot(cert(pki.root.get()));
  EXPECT_FALSE(store.verify(nullptr));
  EXPECT_TRUE(logged(LogLevel::error, "Tried to verify null cert"));
  EXPECT_FALSE(store.verify(std::make_shared<Certificate>(nullptr, nullptr, 1)));
}

// Loading roots on one thread while automata workers verify on others.
TEST_F(CertificateRootStoreTest, VerifyAndAddRunConcurrently) {
  store.addRoot(cert(pki.root.get()));
  std::shared_ptr<Certificate> user = cert(pki.user.get());
  std::shared_ptr<Certificate> expired = cert(pki.expired.get());
  std::shared_ptr<Certificate> intermediate = cert(pki.intermediate.get());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        // Each pass needs one success and one refusal, so a result upset by a parallel addRoot
        // counts whichever way it goes wrong.
        if (!store.verify(user) || store.verify(expired)) ++failures;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 25; ++i) store.addRoot(intermediate);
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // One root up front plus 25 additions of the same intermediate, duplicates included, gives 26,
  // so no addition was lost.
  EXPECT_EQ(store.size(), 26u);
}

}  // namespace
}  // namespace tarvo
