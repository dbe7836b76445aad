#include "crypto/certificatefilecache.h"

#include <functional>
#include <memory>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <boost/filesystem/operations.hpp>

#include "base/environment_common.h"
#include "base/error_catalogue.h"
#include "cert_files_util.h"
#include "crypto/certificate.h"
#include "crypto/certificatestore.h"
#include "crypto_test_util.h"
#include "support/data_home.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace tarvo {
namespace {

namespace fs = boost::filesystem;
using test::CryptoLogTest;
using test::TempDir;
using test::TestPki;
using Cache = CertificateFileCache;

const std::string kPassword = "Pa55-w0rd!";

using X509ReqPtr = std::unique_ptr<X509_REQ, openssl_detail::Deleter<X509_REQ, X509_REQ_free>>;

X509ReqPtr parseRequest(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509ReqPtr(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
}

std::string nameText(const X509_NAME* name) {
  char buffer[256];
  X509_NAME_oneline(name, buffer, sizeof buffer);
  return buffer;
}

std::string asn1Text(const ASN1_STRING* text) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                     static_cast<std::size_t>(ASN1_STRING_length(text)));
}

class CertificateFileCacheTest : public CryptoLogTest {
 protected:
  void SetUp() override {
    CryptoLogTest::SetUp();
    reset();
  }
  void TearDown() override {
    CommonEnvironment::instance()->setStaticResourceDirOverride("");
    CryptoLogTest::TearDown();
  }

  // A fresh base directory and store.
  void reset() {
    store_.reset();
    tmp_ = std::make_unique<TempDir>();
    base_ = tmp_->file("base");
    store_ = std::make_unique<CertificateStore>(base_);
  }

  std::shared_ptr<Cache> cache(bool needKey = true) {
    return Cache::createUserCache(*store_, needKey);
  }
  std::string users(const std::string& name = "") const {
    return name.empty() ? base_ + "/users" : base_ + "/users/" + name;
  }

  // A profile written by hand: B.crt and, with a key, B.key (PKCS#8 under kPassword).
  void writeProfile(const std::string& dir, const std::string& base, X509* x509, EVP_PKEY* key,
                    const char* keyExtension = ".key") {
    fs::create_directories(dir);
    test::writeFile(dir + "/" + base + ".crt", test::toPem(x509));
    if (key != nullptr) {
      test::writeFile(dir + "/" + base + keyExtension,
                      test::keyToPem(key, kPassword, test::KeyFormat::Pkcs8));
    }
  }
  void writeUserProfile() {
    writeProfile(users(), "user_at_example.com", pki_.user.get(), pki_.userKey);
  }

  std::vector<std::string> ids(Cache& c) {
    std::vector<std::string> out{"stale"};
    const std::size_t n = c.listIds(out);
    EXPECT_EQ(n, out.size());
    return out;
  }

  // No password in any log line.
  void expectPasswordNotLogged() {
    for (const std::string& line : capture->messages()) {
      EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    }
  }

  test::TestDataHome home_;  // clears the environment's overrides on both ends
  std::unique_ptr<TempDir> tmp_;
  std::string base_;
  std::unique_ptr<CertificateStore> store_;
  TestPki pki_;
};

TEST_F(CertificateFileCacheTest, SelfSignedProfileIsWrittenAndReadBack) {
  ASSERT_EQ(cache()->createCertificate("", "Device 42", kPassword, false), Cache::kDone);
  EXPECT_EQ(test::entries(users()), (std::vector<std::string>{"Device 42.crt", "Device 42.key"}));
  EXPECT_EQ(test::fileMode(users()), 0700);
  EXPECT_EQ(test::fileMode(users("Device 42.key")), 0600);
  const std::string keyText = test::readFile(users("Device 42.key"));
  EXPECT_EQ(keyText.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u);

  std::shared_ptr<Certificate> file = Certificate::createFromFile(users("Device 42.crt"));
  ASSERT_TRUE(file);
  X509* x = file->x509();
  EXPECT_EQ(X509_get_version(x), 0);  // version 1
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x)), 1);
  EXPECT_EQ(nameText(X509_get_subject_name(x)), "/CN=Device 42");
  EXPECT_EQ(nameText(X509_get_issuer_name(x)), "/CN=Device 42");
  for (const ASN1_TIME* time : {X509_get0_notBefore(x), X509_get0_notAfter(x)}) {
    EXPECT_EQ(ASN1_STRING_type(time), V_ASN1_GENERALIZEDTIME);
  }
  EXPECT_EQ(asn1Text(X509_get0_notBefore(x)), "20100101000000Z");
  EXPECT_EQ(asn1Text(X509_get0_notAfter(x)), "20370101000000Z");
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(x)), 1024);
  EXPECT_EQ(X509_get_signature_nid(x), NID_sha256WithRSAEncryption);
  EXPECT_EQ(X509_get_ext_count(x), 0);
  EXPECT_TRUE(file->verifySelfSignature());

  std::shared_ptr<Cache> reader = cache();
  EXPECT_EQ(ids(*reader), std::vector<std::string>{"Device 42"});
  int error = -1;
  std::shared_ptr<Certificate> profile = reader->getCertificate("Device 42", kPassword, error);
  ASSERT_TRUE(profile);
  ASSERT_NE(profile->privateKey(), nullptr);
  EXPECT_EQ(EVP_PKEY_eq(profile->privateKey(), X509_get0_pubkey(profile->x509())), 1);
  EXPECT_EQ(profile->id(), "Device 42");

  EXPECT_FALSE(reader->getCertificate("Device 42", "wrong", error, true));
  EXPECT_EQ(error, CERT_INVALID_PSW);
  EXPECT_EQ(keyText.find(kPassword), std::string::npos);
  expectPasswordNotLogged();
}

// Every result code the file operations can give, each case in a fresh base directory.
TEST_F(CertificateFileCacheTest, ResultCodes) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::function<int()> action;
    int expected;
    std::function<void()> check;
  };
  const std::string userBase = "user_at_example.com";
  std::string request;
  auto nothing = [] {};
  auto create = [&](bool overwrite) {
    return [&, overwrite] { return cache()->createCertificate("", "p", kPassword, overwrite); };
  };
  auto ask = [&](int flags, bool needKey = true) {
    return [&, flags, needKey] {
      return cache(needKey)->createKeyAndRequest("", "a@b.c", kPassword, flags, request);
    };
  };
  auto save = [&](const std::string& pem, bool overwrite, bool needKey = true) {
    return [&, pem, overwrite, needKey] {
      return cache(needKey)->saveCertificate("", pem, overwrite);
    };
  };
  const std::string userPem = test::toPem(pki_.user.get());
  X509Ptr noId = test::makeCertificate(test::certFields("Nobody"), pki_.userKey, pki_.root.get(),
                                       pki_.rootKey);
  auto writeTempKey = [&] {
    fs::create_directories(users());
    test::writeFile(users(userBase + ".tpk"),
                    test::keyToPem(pki_.userKey, kPassword, test::KeyFormat::Pkcs8));
  };

  const Case cases[] = {
      {"create: new", nothing, create(false), Cache::kDone,
       [&] {
         EXPECT_EQ(test::entries(users()), (std::vector<std::string>{"p.crt", "p.key"}));
       }},
      {"create: key exists", [&] { test::writeFile(users("p.key"), "old"); }, create(false),
       Cache::kExists,
       [&] {
         EXPECT_EQ(test::readFile(users("p.key")), "old");
         EXPECT_FALSE(test::pathExists(users("p.crt")));
       }},
      {"create: key exists, overwrite", [&] { test::writeFile(users("p.key"), "old"); },
       create(true), Cache::kDone,
       [&] {
         EXPECT_NE(test::readFile(users("p.key")), "old");
         EXPECT_EQ(test::fileMode(users("p.key")), 0600);
         EXPECT_TRUE(test::pathExists(users("p.crt")));
       }},
      {"create: empty password", nothing,
       [&] { return cache()->createCertificate("", "p", "", false); }, Cache::kEmptyPassword,
       [&] { EXPECT_TRUE(test::entries(users()).empty()); }},
      {"create: empty common name", nothing,
       [&] { return cache()->createCertificate("name", "", kPassword, false); },
       Cache::kEmptyCommonName, nothing},
      {"create: key cannot be written", [&] { fs::create_directories(users("p.key/inside")); },
       create(true), Cache::kFailed,
       [&] { EXPECT_EQ(test::entries(users()), std::vector<std::string>{"p.key"}); }},
      {"create: folders cannot be made",
       [&] {
         fs::remove(users());
         test::writeFile(users(), "in the way");
       },
       create(true), Cache::kFailed, nothing},
      {"request: cache without keys", nothing, ask(Cache::kOverwrite, false), Cache::kNoKeys,
       nothing},
      {"request: empty password", nothing,
       [&] { return cache()->createKeyAndRequest("", "a@b.c", "", 1, request); },
       Cache::kEmptyPassword, nothing},
      {"request: no name", nothing,
       [&] { return cache()->createKeyAndRequest("", "", kPassword, 1, request); },
       Cache::kInvalidId, nothing},
      {"request: key exists", [&] { test::writeFile(users("a_at_b.c.key"), "old"); }, ask(0),
       Cache::kExists, [&] { EXPECT_FALSE(test::pathExists(users("a_at_b.c.tpk"))); }},
      {"request: temporary key", nothing, ask(0), Cache::kDone,
       [&] {
         EXPECT_EQ(test::entries(users()), std::vector<std::string>{"a_at_b.c.tpk"});
         EXPECT_EQ(test::fileMode(users("a_at_b.c.tpk")), 0600);
       }},
      {"request: final key", nothing, ask(Cache::kOverwrite | Cache::kFinalKey), Cache::kDone,
       [&] {
         EXPECT_EQ(test::entries(users()), std::vector<std::string>{"a_at_b.c.key"});
         EXPECT_EQ(test::fileMode(users("a_at_b.c.key")), 0600);
       }},
      {"request: key cannot be written",
       [&] { fs::create_directories(users("a_at_b.c.tpk/inside")); }, ask(0), Cache::kFailed,
       [&] { EXPECT_EQ(test::entries(users()), std::vector<std::string>{"a_at_b.c.tpk"}); }},
      {"save: not a certificate", nothing, save("-----BEGIN CERTIFICATE-----\nxx\n", true),
       Cache::kFailed, [&] { EXPECT_TRUE(test::entries(users()).empty()); }},
      {"save: certificate without id", nothing, save(test::toPem(noId.get()), true),
       Cache::kInvalidId, nothing},
      {"save: certificate exists",
       [&] {
         writeTempKey();
         test::writeFile(users(userBase + ".crt"), "old");
       },
       save(userPem, false), Cache::kExists,
       [&] { EXPECT_EQ(test::readFile(users(userBase + ".crt")), "old"); }},
      {"save: no temporary key", nothing, save(userPem, true), Cache::kRenameFailed,
       [&] { EXPECT_TRUE(test::entries(users()).empty()); }},
      {"save: temporary key becomes the key", writeTempKey, save(userPem, false), Cache::kDone,
       [&] {
         EXPECT_EQ(test::entries(users()),
                   (std::vector<std::string>{userBase + ".crt", userBase + ".key"}));
       }},
      {"save: cache without keys", nothing, save(userPem, false, false), Cache::kDone,
       [&] { EXPECT_EQ(test::entries(users()), std::vector<std::string>{userBase + ".crt"}); }},
      {"delete temporary key: cache without keys", writeTempKey,
       [&] { return cache(false)->deleteTemporaryKey("", "user@example.com"); }, Cache::kNoKeys,
       [&] { EXPECT_TRUE(test::pathExists(users(userBase + ".tpk"))); }},
      {"delete temporary key: no name", nothing,
       [&] { return cache()->deleteTemporaryKey("", ""); }, Cache::kInvalidId, nothing},
      {"delete temporary key: none there", nothing,
       [&] { return cache()->deleteTemporaryKey("", "user@example.com"); },
       Cache::kTempKeyNotDeleted, nothing},
      {"delete temporary key", writeTempKey,
       [&] { return cache()->deleteTemporaryKey("", "user@example.com"); }, Cache::kDone,
       [&] { EXPECT_TRUE(test::entries(users()).empty()); }},
      {"remove: unknown id", [&] { writeUserProfile(); },
       [&] { return cache()->remove("other@example.com"); }, Cache::kUnknownId,
       [&] { EXPECT_EQ(test::entries(users()).size(), 2u); }},
      {"remove: certificate deleted by hand", [&] { writeUserProfile(); },
       [&] {
         std::shared_ptr<Cache> c = cache();
         fs::remove(users(userBase + ".crt"));
         const int result = c->remove("user@example.com");
         EXPECT_EQ(ids(*c), std::vector<std::string>{"user@example.com"});
         return result;
       },
       Cache::kFailed, [&] { EXPECT_TRUE(test::pathExists(users(userBase + ".key"))); }},
      {"remove: key cannot be removed",
       [&] {
         writeProfile(users(), userBase, pki_.user.get(), nullptr);
         fs::create_directories(users(userBase + ".key/inside"));
       },
       [&] {
         std::shared_ptr<Cache> c = cache();
         const int result = c->remove("user@example.com");
         EXPECT_EQ(ids(*c), std::vector<std::string>{"user@example.com"});
         return result;
       },
       Cache::kKeyNotRemoved, nothing},
      {"remove: whole profile",
       [&] {
         writeUserProfile();
         writeTempKey();
       },
       [&] {
         std::shared_ptr<Cache> c = cache();
         const int result = c->remove("user@example.com");
         EXPECT_TRUE(ids(*c).empty());
         return result;
       },
       Cache::kDone, [&] { EXPECT_TRUE(test::entries(users()).empty()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.setup();
    EXPECT_EQ(c.action(), c.expected);
    c.check();
    // Key files are never left behind half-written.
    for (const std::string& name : test::entries(users())) {
      EXPECT_EQ(name.find(".key."), std::string::npos) << name;
      EXPECT_EQ(name.find(".tpk."), std::string::npos) << name;
    }
  }
  expectPasswordNotLogged();
}

TEST_F(CertificateFileCacheTest, RequestSignedByThePortalBecomesAProfile) {
  std::string request;
  ASSERT_EQ(
      cache()->createKeyAndRequest("", "joe@example.com", kPassword, Cache::kOverwrite, request),
      Cache::kDone);
  X509ReqPtr req = parseRequest(request);
  ASSERT_TRUE(req);
  EXPECT_EQ(X509_REQ_get_version(req.get()), 0);
  EXPECT_EQ(nameText(X509_REQ_get_subject_name(req.get())), "/emailAddress=joe@example.com");
  EVP_PKEY* publicKey = X509_REQ_get0_pubkey(req.get());
  EXPECT_EQ(EVP_PKEY_get_bits(publicKey), 1024);
  EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_sha1WithRSAEncryption);
  EXPECT_EQ(X509_REQ_verify(req.get(), publicKey), 1);

  // The portal signs it; the profile appears once the certificate is saved.
  X509Ptr signed_ = test::makeCertificate(test::certFields("", "joe@example.com"), publicKey,
                                          pki_.root.get(), pki_.rootKey);
  EXPECT_TRUE(ids(*cache()).empty());
  ASSERT_EQ(cache()->saveCertificate("", test::toPem(signed_.get()), true), Cache::kDone);
  EXPECT_EQ(test::entries(users()),
            (std::vector<std::string>{"joe_at_example.com.crt", "joe_at_example.com.key"}));
  EXPECT_EQ(test::fileMode(users("joe_at_example.com.key")), 0600);

  std::shared_ptr<Cache> reader = cache();
  EXPECT_EQ(ids(*reader), std::vector<std::string>{"joe@example.com"});
  int error = -1;
  std::shared_ptr<Certificate> profile =
      reader->getCertificate("joe@example.com", kPassword, error, true);
  ASSERT_TRUE(profile);
  EXPECT_EQ(EVP_PKEY_eq(profile->privateKey(), publicKey), 1);
  EXPECT_EQ(reader->remove("joe@example.com"), Cache::kDone);
  EXPECT_TRUE(test::entries(users()).empty());
  expectPasswordNotLogged();
}

TEST_F(CertificateFileCacheTest, GetCertificateErrors) {
  struct Case {
    const char* name;
    bool needKey;
    std::function<void()> afterScan;
    std::string id;
    std::string password;
    int error;  // OK: a certificate is returned
  };
  // Paths are made when a case runs: each case has its own base directory.
  auto crt = [&] { return users("user_at_example.com.crt"); };
  auto key = [&] { return users("user_at_example.com.key"); };
  const Case cases[] = {
      {"with key", true, [] {}, "user@example.com", kPassword, OK},
      {"unencrypted key, any password", true,
       [&] { test::writeFile(key(), test::keyToPem(pki_.userKey)); }, "user@example.com", "x", OK},
      {"without keys", false, [] {}, "user_at_example.com", "", OK},
      {"unknown id", true, [] {}, "nobody@example.com", kPassword, CERT_ID_NOT_FOUND},
      {"wrong password", true, [] {}, "user@example.com", "wrong", CERT_INVALID_PSW},
      {"key deleted", true, [&] { fs::remove(key()); }, "user@example.com", kPassword,
       CERT_KEY_FILE_MISSING},
      {"certificate deleted", true, [&] { fs::remove(crt()); }, "user@example.com", kPassword,
       CERT_FILE_NOT_FOUND},
      {"certificate damaged", false, [&] { test::writeFile(crt(), "damaged"); },
       "user_at_example.com", "", CERT_FILE_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    writeUserProfile();
    std::shared_ptr<Cache> reader = cache(c.needKey);
    c.afterScan();
    int error = -1;
    std::shared_ptr<Certificate> certificate =
        reader->getCertificate(c.id, c.password, error, true);
    EXPECT_EQ(certificate != nullptr, c.error == OK);
    if (certificate) {
      EXPECT_EQ(certificate->id(), "user@example.com");
      EXPECT_EQ(certificate->privateKey() != nullptr, c.needKey);
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST_F(CertificateFileCacheTest, GetCertificateByNameUsesTheFileBaseName) {
  writeUserProfile();
  std::shared_ptr<Cache> reader = cache(false);
  EXPECT_EQ(ids(*reader), std::vector<std::string>{"user_at_example.com"});
  int error = -1;
  std::shared_ptr<Certificate> certificate =
      reader->getCertificateByName("user@example.com", error);
  ASSERT_TRUE(certificate);
  EXPECT_EQ(certificate->id(), "user@example.com");
  EXPECT_FALSE(reader->getCertificateByName("../user@example.com", error));
  EXPECT_EQ(error, CERT_ID_NOT_FOUND);
}

TEST_F(CertificateFileCacheTest, ScanIndexesOnlyProfilesTheFilterAccepts) {
  X509Ptr noEmail = test::makeCertificate(test::certFields("Nobody"), pki_.userKey, pki_.root.get(),
                                          pki_.rootKey);
  writeUserProfile();
  writeProfile(users(), "keyless", pki_.expired.get(), nullptr);
  writeProfile(users(), "UPPER", pki_.wrongKeySize.get(), pki_.wrongKeySizeKey);
  fs::rename(users("UPPER.crt"), users("UPPER.CRT"));
  writeProfile(users(), "nobody", noEmail.get(), pki_.userKey);
  test::writeFile(users("garbage.crt"), "garbage");
  test::writeFile(users("notes.txt"), "not a certificate file");

  capture->clear();
  std::shared_ptr<Cache> withKeys = cache(true);
  EXPECT_EQ(ids(*withKeys), (std::vector<std::string>{"big@example.com", "user@example.com"}));
  EXPECT_TRUE(logged(LogLevel::warn,
                     "1 certificate(s) without matching key (file) found in \"" + users() + "\""));
  EXPECT_TRUE(logged(LogLevel::info, "Successfully found 2 certificate(s) in \"" + users() + "\""));
  EXPECT_TRUE(logged(LogLevel::debug, "Certificate without private key. File missing: \"" +
                                          users("keyless.key") + "\""));
  EXPECT_TRUE(logged(LogLevel::warn, "The certificate in \"" + users("nobody.crt") +
                                         "\" is not the required type"));
  EXPECT_TRUE(
      logged(LogLevel::warn, "Loading certificate from \"" + users("garbage.crt") + "\" failed"));

  EXPECT_EQ(ids(*cache(false)),
            (std::vector<std::string>{"UPPER", "keyless", "user_at_example.com"}));
}

// Two profiles with one id: the later file scanned wins, in name order and directory order.
TEST_F(CertificateFileCacheTest, LaterProfileWithTheSameIdWins) {
  X509Ptr second = test::makeCertificate(test::certFields("Second", "user@example.com"),
                                         pki_.userKey, pki_.root.get(), pki_.rootKey);
  X509Ptr third = test::makeCertificate(test::certFields("Third", "user@example.com"), pki_.userKey,
                                        pki_.root.get(), pki_.rootKey);
  writeProfile(users(), "b", second.get(), pki_.userKey);
  writeProfile(users(), "a", pki_.user.get(), pki_.userKey);

  capture->clear();
  std::shared_ptr<Cache> reader = cache();
  EXPECT_TRUE(logged(LogLevel::warn,
                     "Replacing certificate (user@example.com). File 'a' replaced "
                     "with 'b' from '" +
                         users() + "'"));
  int error = -1;
  std::shared_ptr<Certificate> found = reader->getCertificate("user@example.com", kPassword, error);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->commonName(), "Second");

  const std::string staticDir = tmp_->file("static");
  writeProfile(staticDir + "/users", "c", third.get(), pki_.userKey);
  CommonEnvironment::instance()->setStaticResourceDirOverride(staticDir);
  reader = cache();
  found = reader->getCertificate("user@example.com", kPassword, error);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->commonName(), "Third");
}

TEST_F(CertificateFileCacheTest, EmptyFoldersAreReported) {
  const std::string staticDir = tmp_->file("static");
  fs::create_directories(staticDir);
  CommonEnvironment::instance()->setStaticResourceDirOverride(staticDir);
  capture->clear();
  EXPECT_TRUE(ids(*cache(true)).empty());
  EXPECT_TRUE(logged(LogLevel::trace, "Cert store directory \"" + staticDir +
                                          "/users\" does not exist (we look at other locations!)"));
  EXPECT_TRUE(logged(LogLevel::warn,
                     "Did not find any certificates with matching key in one of "
                     "the dirs " +
                         base_ + ", " + staticDir));
  capture->clear();
  EXPECT_TRUE(ids(*cache(false)).empty());
  EXPECT_TRUE(logged(LogLevel::info, "Did not find any certificates in one of the dirs " + base_ +
                                         ", " + staticDir));
}

TEST_F(CertificateFileCacheTest, HostileNamesStayInsideTheFolder) {
  struct Case {
    std::string explicitName;
    std::string id;
    std::string base;
  };
  const Case cases[] = {
      {"", "joe@example.com", "joe_at_example.com"},
      {"", "../x", "..%2Fx"},
      {"", "a/b", "a%2Fb"},
      {"", "..", ".%2E"},
      {"", ".", "%2E"},
      {"", "CON", "%43ON"},
      {"", "nul.txt", "nul.txt"},  // reserved names are upper case only
      {"", "a\\b:c", "a%5Cb%3Ac"},
      {"", std::string("a\0b", 3), "a%00b"},
      {"", "", ""},
      {"../../etc/passwd", "joe@example.com", "..%2F..%2Fetc%2Fpasswd"},
      {"name", "ignored@example.com", "name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.explicitName + " / " + c.id);
    EXPECT_EQ(Cache::fileBaseName(c.explicitName, c.id), c.base);
  }

  // Files of hostile names land in "users" and are found again under their ids.
  ASSERT_EQ(cache()->createCertificate("", "../evil", kPassword, false), Cache::kDone);
  ASSERT_EQ(cache()->createCertificate("", "CON", kPassword, false), Cache::kDone);
  std::string request;
  ASSERT_EQ(cache()->createKeyAndRequest("", "../../x@y", kPassword, 0, request), Cache::kDone);
  EXPECT_EQ(test::entries(base_), (std::vector<std::string>{"devices", "roots", "users"}));
  EXPECT_EQ(test::entries(users()),
            (std::vector<std::string>{"%43ON.crt", "%43ON.key", "..%2F..%2Fx_at_y.tpk",
                                      "..%2Fevil.crt", "..%2Fevil.key"}));
  std::shared_ptr<Cache> reader = cache();
  EXPECT_EQ(ids(*reader), (std::vector<std::string>{"../evil", "CON"}));
  int error = -1;
  EXPECT_TRUE(reader->getCertificate("../evil", kPassword, error));
  EXPECT_EQ(reader->remove("../evil"), Cache::kDone);
  EXPECT_EQ(reader->deleteTemporaryKey("", "../../x@y"), Cache::kDone);
  EXPECT_EQ(test::entries(users()), (std::vector<std::string>{"%43ON.crt", "%43ON.key"}));
}

TEST_F(CertificateFileCacheTest, EnsureFoldersIsRetriedUntilItSucceeds) {
  const std::string blocked = tmp_->file("blocked");
  test::writeFile(blocked, "a file where the base directory should be");
  CertificateStore store(blocked);
  Cache c(store, std::make_shared<CertListUserFilter>(), true);
  EXPECT_FALSE(c.ensureFolders());
  EXPECT_EQ(c.createCertificate("", "p", kPassword, true), Cache::kFailed);

  fs::remove(blocked);
  EXPECT_TRUE(c.ensureFolders());
  EXPECT_EQ(test::entries(blocked), (std::vector<std::string>{"devices", "roots", "users"}));
  fs::remove(blocked + "/devices");
  EXPECT_TRUE(c.ensureFolders());  // remembered
  EXPECT_EQ(c.createCertificate("", "p", kPassword, true), Cache::kDone);

  CertificateStore noBase("");
  Cache none(noBase, std::make_shared<CertListUserFilter>(), true);
  EXPECT_FALSE(none.ensureFolders());
  EXPECT_EQ(none.createCertificate("", "p", kPassword, true), Cache::kFailed);
  EXPECT_EQ(none.deleteTemporaryKey("", "p"), Cache::kTempKeyNotDeleted);
}

}  // namespace
}  // namespace tarvo
