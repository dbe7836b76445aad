/*
 * Runs a certificate store against temporary directories and checks how it creates its folders,
 * which directories it lists and which root files it hands to a root store. The constructor
 * already attempts the folder setup, so the tests arrange the disk before creating the store when
 * the starting state matters. Static resources are a second source, switched on through an
 * override in the shared environment object. Results are read from return values, file modes, the
 * root store's size and the captured log. The last tests cover the filter for user certificates
 * and the quoting of paths.
 */
#include "crypto/certificatestore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/filesystem/operations.hpp>

#include "base/environment_common.h"
#include "cert_files_util.h"
#include "crypto/certificate.h"
#include "crypto/certificaterootstore.h"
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

class CertificateStoreTest : public CryptoLogTest {
 protected:
  // The override is reset first, while the log is still up; the base class then drops the capture
  // and shuts the log down.
  void TearDown() override {
    CommonEnvironment::instance()->setStaticResourceDirOverride("");
    CryptoLogTest::TearDown();
  }

  // A static-resource directory with a "users" folder, set as the override.
  std::string useStaticDir() {
    // Only "users" is made here. A test that wants static roots has to create that "roots" folder
    // itself.
    const std::string dir = tmp_.file("static");
    fs::create_directories(dir + "/users");
    CommonEnvironment::instance()->setStaticResourceDirOverride(dir);
    return dir;
  }

  void writeCert(const std::string& path, X509* x509) { test::writeFile(path, test::toPem(x509)); }

  test::TestDataHome home_;  // clears the environment's overrides on both ends
  TempDir tmp_;
  // Must stay below tmp_: members are initialized in order of declaration, and this initializer
  // already calls tmp_.file.
  std::string base_ = tmp_.file("base");
  TestPki pki_;
};

TEST_F(CertificateStoreTest, InitMakesTheThreeFoldersOwnerOnly) {
  const std::string nested = base_ + "/deeper";
  CertificateStore store(nested);
  EXPECT_TRUE(store.isInitialized());
  EXPECT_EQ(test::entries(nested), (std::vector<std::string>{"devices", "roots", "users"}));
  for (const char* folder : {"users", "devices", "roots"}) {
    SCOPED_TRACE(folder);
    // The mode matters later on, because loadRootDirectory refuses a folder that others can write
    // to.
    EXPECT_EQ(test::fileMode(nested + "/" + folder), 0700);
  }
}

TEST_F(CertificateStoreTest, ExistingFoldersAreLeftAlone) {
  for (const char* folder : {"users", "devices", "roots"}) {
    fs::create_directories(base_ + "/" + folder);
    // 0755 differs from the 0700 given to a new folder, so a store that reset the mode of existing
    // folders would be noticed.
    fs::permissions(base_ + "/" + folder, fs::perms(0755));
  }
  CertificateStore store(base_);
  EXPECT_TRUE(store.isInitialized());
  for (const char* folder : {"users", "devices", "roots"}) {
    EXPECT_EQ(test::fileMode(base_ + "/" + folder), 0755) << folder;
  }
}

TEST_F(CertificateStoreTest, EmptyBaseDoesNotInitialiseAndLoadsNothingSilently) {
  CertificateStore store("");
  EXPECT_FALSE(store.isInitialized());
  EXPECT_FALSE(store.init());
  CertificateRootStore roots;
  capture->clear();
  EXPECT_EQ(store.loadRootCertificates(roots), 0);
  EXPECT_EQ(roots.size(), 0u);
  EXPECT_TRUE(capture->messages().empty());
  // No relative "users" folder below the working directory is ever offered.
  std::vector<std::string> dirs{"stale"};
  // The list is replaced, not appended to, so "stale" has to go even when there is nothing to
  // report.
  store.directories(dirs);
  EXPECT_TRUE(dirs.empty());
}

// Every folder is attempted; a failed one is tried again on the next call, success is kept.
TEST_F(CertificateStoreTest, FailedFolderIsRetriedAndSuccessRemembered) {
  fs::create_directories(base_);
  // A plain file in place of one folder makes just that folder fail, which shows whether the other
  // two are still attempted.
  test::writeFile(base_ + "/devices", "in the way");
  CertificateStore store(base_);
  EXPECT_FALSE(store.isInitialized());
  EXPECT_TRUE(test::isDirectory(base_ + "/users"));
  EXPECT_TRUE(test::isDirectory(base_ + "/roots"));
  EXPECT_TRUE(capture->contains("Please remove file " + base_ + "/devices"));
  CertificateRootStore roots;
  EXPECT_EQ(store.loadRootCertificates(roots), 0);

  fs::remove(base_ + "/devices");
  EXPECT_TRUE(store.init());
  // After one success init no longer looks at the disk: it returns true although the folder is
  // gone, and does not create it again.
  fs::remove(base_ + "/roots");
  EXPECT_TRUE(store.init());
  EXPECT_FALSE(test::pathExists(base_ + "/roots"));
}

TEST_F(CertificateStoreTest, DefaultBaseIsTheUserDataDirectory) {
  CertificateStore store;
  EXPECT_EQ(store.baseDir(), home_.dataDir());
  EXPECT_TRUE(store.isInitialized());
  EXPECT_TRUE(test::isDirectory(home_.dataFile("users")));
}

TEST_F(CertificateStoreTest, DirectoriesListTheBaseThenTheStaticResources) {
  CertificateStore store(base_);
  std::vector<std::string> dirs{"stale"};
  store.directories(dirs);
  EXPECT_EQ(dirs, std::vector<std::string>{base_});

  const std::string staticDir = useStaticDir();
  store.directories(dirs);
  EXPECT_EQ(dirs, (std::vector<std::string>{base_, staticDir}));

  CertificateStore empty("");
  empty.directories(dirs);
  EXPECT_EQ(dirs, std::vector<std::string>{staticDir});

  // The resource lookup falls back to the data directory; it is not listed twice.
  CommonEnvironment::instance()->setStaticResourceDirOverride(base_);
  // Base and static resources are the same path now. Listed twice, its roots would be added twice,
  // since a root store keeps duplicates.
  store.directories(dirs);
  EXPECT_EQ(dirs, std::vector<std::string>{base_});
}

TEST_F(CertificateStoreTest, RootsComeFromTheCrtFilesOfBothRootFolders) {
  CertificateStore store(base_);
  const std::string staticDir = useStaticDir();
  fs::create_directories(staticDir + "/roots");

  // Key 40 signs for the static CA and key 42 for the bundled one, while both user certificates
  // share key 41. With separate issuer keys, neither user certificate can be verified through the
  // other's CA.
  EVP_PKEY* staticKey = test::cachedRsaKey(40);
  test::CertFields caFields = test::certFields("Static Root CA");
  caFields.ca = true;
  X509Ptr staticRoot = test::makeCertificate(caFields, staticKey);
  X509Ptr staticUser = test::makeCertificate(test::certFields("S", "s@example.com"),
                                             test::cachedRsaKey(41), staticRoot.get(), staticKey);
  X509Ptr bundled = test::makeCertificate(test::certFields("Bundled CA"), test::cachedRsaKey(42));
  X509Ptr bundledUser =
      test::makeCertificate(test::certFields("B", "b@example.com"), test::cachedRsaKey(41),
                            bundled.get(), test::cachedRsaKey(42));

  const std::string roots = base_ + "/roots";
  writeCert(roots + "/a.crt", pki_.root.get());
  writeCert(roots + "/B.CRT", pki_.intermediate.get());  // any letter case
  writeCert(roots + "/cacert.pem", bundled.get());       // the CA bundle is not a root folder file
  test::writeFile(roots + "/broken.crt", "not a certificate");
  // A directory whose name ends like a certificate file must be passed over and not counted.
  fs::create_directories(roots + "/folder.crt");
  writeCert(staticDir + "/roots/static.Crt", staticRoot.get());

  CertificateRootStore rootStore;
  capture->clear();
  // a.crt and B.CRT from the base plus static.Crt make 2 + 1 = 3; the broken file, the .pem file
  // and the directory add nothing.
  EXPECT_EQ(store.loadRootCertificates(rootStore), 3);
  EXPECT_EQ(rootStore.size(), 3u);

  const int fromBase =
      test::lineIndex(*capture, "Successfully added 2 root cert(s) from \"" + roots + "\"");
  const int fromStatic = test::lineIndex(
      *capture, "Successfully added 1 root cert(s) from \"" + staticDir + "/roots\"");
  // Both lines must be found before their order is compared, or a negative index for a missing
  // base line would pass the comparison.
  ASSERT_GE(fromBase, 0);
  ASSERT_GE(fromStatic, 0);
  EXPECT_LT(fromBase, fromStatic);
  EXPECT_TRUE(logged(LogLevel::info, "Add root certificate from \"" + roots + "/B.CRT\""));
  // The file's quoted full path follows the folder inside the single quotes, so the folder appears
  // twice in the message.
  EXPECT_TRUE(logged(LogLevel::warn, "Loading root certificate from '" + roots + "/\"" + roots +
                                         "/broken.crt\"' failed"));

  EXPECT_TRUE(rootStore.verify(test::toCertificate(pki_.user.get())));
  // This one needs two of the loaded roots, the intermediate and the root that issued it.
  EXPECT_TRUE(rootStore.verify(test::toCertificate(pki_.userOfIntermediate.get())));
  EXPECT_TRUE(rootStore.verify(test::toCertificate(staticUser.get())));
  EXPECT_FALSE(rootStore.verify(test::toCertificate(bundledUser.get())));
}

// A root is trusted for everything, so one that another local user could have placed or
// changed is skipped with a warning.
TEST_F(CertificateStoreTest, RootsThatOthersCanWriteAreNotTrusted) {
  struct Case {
    const char* name;
    mode_t folderMode;
    uid_t folderOwner;  // 0: this process's user
    mode_t fileMode;
    uid_t fileOwner;
    int added;  // of the two files "a.crt" (changed as the case says) and "b.crt"
    const char* warning;
  };
  // A bad folder costs both files, since whoever can write to it can replace what is inside; a bad
  // file costs only itself, and b.crt is still added. Read access does no harm. In 0620 the group
  // has the write bit (020), in 0602 everybody else has it (002).
  const Case cases[] = {
      {"owner-only folder", 0700, 0, 0600, 0, 2, ""},
      {"folder others can read", 0755, 0, 0644, 0, 2, ""},
      {"group-writable folder", 0770, 0, 0644, 0, 0, "is writable by other users, its"},
      {"world-writable folder", 0707, 0, 0644, 0, 0, "is writable by other users, its"},
      {"folder of another user", 0755, 4242, 0644, 0, 0, "is writable by other users, its"},
      {"group-writable file", 0700, 0, 0620, 0, 1, "a.crt\" is writable by other users, it"},
      {"world-writable file", 0700, 0, 0602, 0, 1, "a.crt\" is writable by other users, it"},
      {"file of another user", 0700, 0, 0644, 4242, 1, "a.crt\" is writable by other users, it"},
  };
  const uid_t self = ::geteuid();
  CertificateStore store(base_);
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases with owner 4242 are skipped for an ordinary user, so a passing run without root
    // says nothing about the ownership check.
    if ((c.folderOwner != 0 || c.fileOwner != 0) && self != 0) continue;  // needs root to chown
    const std::string roots = tmp_.file("roots" + std::to_string(index++));
    ASSERT_TRUE(fs::create_directory(roots));
    writeCert(roots + "/a.crt", pki_.root.get());
    writeCert(roots + "/b.crt", pki_.intermediate.get());
    // The modes are set by chmod after writing, because the umask can change the mode a file is
    // created with but not one set this way. The folder comes last, once its contents are
    // complete.
    ASSERT_EQ(::chmod((roots + "/a.crt").c_str(), c.fileMode), 0);
    ASSERT_EQ(::chmod((roots + "/b.crt").c_str(), 0600), 0);
    ASSERT_EQ(::chmod(roots.c_str(), c.folderMode), 0);
    if (c.fileOwner != 0) {
      // A group of -1 leaves the group as it is, so only the owner differs from the other cases.
      ASSERT_EQ(::chown((roots + "/a.crt").c_str(), c.fileOwner, -1), 0);
    }
    if (c.folderOwner != 0) {
      ASSERT_EQ(::chown(roots.c_str(), c.folderOwner, -1), 0);
    }

    CertificateRootStore rootStore;
    capture->clear();
    EXPECT_EQ(store.loadRootDirectory(roots, rootStore), c.added);
    EXPECT_EQ(rootStore.size(), static_cast<std::size_t>(c.added));
    if (*c.warning != '\0') {
      EXPECT_TRUE(logged(LogLevel::warn, c.warning));
    }
    // With both files accepted there must be no such warning at all, not even one that goes with a
    // correct count.
    if (c.added == 2) {
      EXPECT_FALSE(capture->contains("writable by other users"));
    }
  }
}

TEST_F(CertificateStoreTest, NoRootsAnywhereIsReported) {
  CertificateStore store(base_);
  const std::string staticDir = useStaticDir();  // without a "roots" folder
  CertificateRootStore rootStore;
  capture->clear();
  // The two places are empty in different ways: the constructor made a "roots" folder in the base
  // with no files in it, while the static directory has no such folder. The missing folder gets
  // only a trace line, and one warning then names both directories, base first.
  EXPECT_EQ(store.loadRootCertificates(rootStore), 0);
  EXPECT_TRUE(logged(LogLevel::trace, "Root certificate dir \"" + staticDir +
                                          "/roots\" does not exist (base=" + staticDir + ")"));
  EXPECT_TRUE(logged(LogLevel::warn, "No root certificates inserted in root store, looked in " +
                                         base_ + ", " + staticDir));
}

TEST_F(CertificateStoreTest, UserFilterKeepsClientCertificates) {
  struct Case {
    const char* name;
    X509Ptr x509;
    bool accepted;
    std::string id;
  };
  EVP_PKEY* key = pki_.userKey;
  // Without an issuer argument the certificate is self-signed, and it is accepted with its common
  // name as id, "Device 7". An issued certificate needs exactly one e-mail address, which becomes
  // the id; with none or with two it is refused.
  Case cases[] = {
      {"self-signed", test::makeCertificate(test::certFields("Device 7"), key), true, "Device 7"},
      {"one e-mail",
       test::makeCertificate(test::certFields("U", "u@example.com"), key, pki_.root.get(),
                             pki_.rootKey),
       true, "u@example.com"},
      {"two e-mails",
       test::makeCertificate(test::certFields("U", "u@example.com", {"v@example.com"}), key,
                             pki_.root.get(), pki_.rootKey),
       false, ""},
      {"no e-mail",
       test::makeCertificate(test::certFields("U"), key, pki_.root.get(), pki_.rootKey), false, ""},
  };
  CertListUserFilter filter;
  EXPECT_STREQ(filter.folderName(), "users");
  EXPECT_FALSE(filter.accept(nullptr));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Certificate> certificate = test::toCertificate(c.x509.get());
    EXPECT_EQ(filter.accept(certificate), c.accepted);
    // The id is asked for only after acceptance, so nothing here fixes what certificateId returns
    // for a refused certificate.
    if (c.accepted) {
      EXPECT_EQ(filter.certificateId(certificate), c.id);
    }
  }
}

TEST(CertificateStorePathTest, QuotedPathEscapesQuotesAndAmpersands) {
  EXPECT_EQ(quotedPath("/a/b c"), "\"/a/b c\"");
  // The ampersand is the escape character and is therefore doubled itself: the quote in x"y&z
  // becomes &" and the & becomes &&. A path with neither character is only wrapped in quotes,
  // which is why the log checks above can write the quotes by hand.
  EXPECT_EQ(quotedPath("x\"y&z"), "\"x&\"y&&z\"");
}

}  // namespace
}  // namespace tarvo
