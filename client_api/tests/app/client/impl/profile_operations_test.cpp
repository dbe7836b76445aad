/*
 * Creates, lists, opens and fingerprints user profiles in a scratch data directory, checking the
 * returned status, the files on disk and the log together. SetUp gives a test its own
 * configuration, log capture and data home; profiles are then written through ProfileOperations
 * and read back through CertificateFileCache with their password. Self-signed creation is handed
 * the facade's cache table to turn results into statuses, while portal creation is handed the
 * general one. The portal test also needs a FakePortal made the configured portal before the call,
 * because createProfile takes no address.
 */
#include "app/client/impl/profile_operations.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "app/client/api/tarvo_client_facade.h"
#include "crypto/certificate.h"
#include "crypto/certificatefilecache.h"
#include "crypto/certificatestore.h"
#include "portal/fake_portal.h"
#include "support/config_fixture.h"
#include "support/data_home.h"
#include "support/log_capture.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using testing::FakePortal;
using testing::PortalAnswer;
using testing::PortalRequest;

// The facade's two tables.
int mapStatus(int code) { return TarvoClientFacade::mapStatusToApiCode(code); }
// Self-signed creation reports through this table: a cache result of 12 or 13 comes out as status
// 5, and 1 as 18.
int mapCacheResult(int result) { return TarvoClientFacade::mapCertificateCacheResult(result); }

// A file that cannot be opened gives an empty string rather than an error, so a caller comparing
// two texts has to check first that one is not empty.
std::string fileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

class ProfileOperationsTest : public test::FreshLogTest {
 protected:
  void SetUp() override {
    configuration = std::make_unique<test::TestConfiguration>();
    resetLog({"*.all"});
    dataDir = home.dataDir();
    fs::create_directories(dataDir);
  }

  // Builds a new store and cache for every call, so no object kept from an earlier call can
  // answer. The error code is dropped: a wrong password and a profile that was never saved both
  // come back as a null pointer.
  std::shared_ptr<Certificate> open(const std::string& id, const std::string& password) {
    CertificateStore store(dataDir);
    int error = 0;
    return CertificateFileCache::createUserCache(store, true)->getCertificate(id, password, error);
  }

  test::TestDataHome home;
  std::unique_ptr<test::TestConfiguration> configuration;
  std::string dataDir;
};

TEST_F(ProfileOperationsTest, ASelfSignedProfileMadeTwiceReplacesTheFirst) {
  ASSERT_EQ(
      ProfileOperations::createSelfSignedProfile(dataDir, "Bench Tech", "first", mapCacheResult),
      0);
  // Read before the second creation, which writes to the same path and would leave nothing to
  // compare with.
  const std::string firstCertificate = fileText(dataDir + "/users/Bench Tech.crt");
  ASSERT_FALSE(firstCertificate.empty());
  ASSERT_TRUE(open("Bench Tech", "first"));

  EXPECT_EQ(
      ProfileOperations::createSelfSignedProfile(dataDir, "Bench Tech", "second", mapCacheResult),
      0);
  // The changed file shows that a new certificate was made, not just a new password set on the old
  // one; the two opens below show that the private part was replaced with it.
  EXPECT_NE(fileText(dataDir + "/users/Bench Tech.crt"), firstCertificate);
  EXPECT_TRUE(open("Bench Tech", "second"));
  EXPECT_FALSE(open("Bench Tech", "first"));
  EXPECT_TRUE(logged(LogLevel::trace, "Cert sign succeeded in "));
}

TEST_F(ProfileOperationsTest, SelfSignedFailuresGoThroughTheCacheTable) {
  const struct {
    std::string dir, name, password;
    int status;
  } cases[] = {
      {"<data>", "Tech", "", 5},  // empty password, 12
      {"<data>", "", "pw", 5},    // empty common name, 13
      {"", "Tech", "pw", 18},     // no directory to write to, 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir + "|" + c.name + "|" + c.password);
    // The marker keeps the fixture's directory apart from the empty string, which is a case of its
    // own. dataDir is known only at run time, after SetUp.
    const std::string dir = c.dir == "<data>" ? dataDir : c.dir;
    EXPECT_EQ(ProfileOperations::createSelfSignedProfile(dir, c.name, c.password, mapCacheResult),
              c.status);
  }
  EXPECT_TRUE(ProfileOperations::getCertificates().empty());
}

TEST_F(ProfileOperationsTest, ListingGivesTheStoredIdsInOrder) {
  EXPECT_TRUE(ProfileOperations::getCertificates().empty());
  ASSERT_EQ(ProfileOperations::createSelfSignedProfile(dataDir, "zed", "pw", mapCacheResult), 0);
  ASSERT_EQ(ProfileOperations::createSelfSignedProfile(dataDir, "Amy", "pw", mapCacheResult), 0);
  // "zed" was made first, so this order comes from sorting and not from the order of creation.
  EXPECT_EQ(ProfileOperations::getCertificates(), (std::vector<std::string>{"Amy", "zed"}));
}

// Joined to the users folder as they stand, these ids would name something outside it. They must
// still work as ordinary ids, so creation has to succeed and the profile has to open under the
// same id.
TEST_F(ProfileOperationsTest, AnIdThatLooksLikeAPathStaysInsideUsers) {
  for (const std::string id : {"../x", ".."}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(ProfileOperations::createSelfSignedProfile(dataDir, id, "pw", mapCacheResult), 0);
    EXPECT_TRUE(open(id, "pw"));
  }
  // The walk starts at the root of the data home, above the users folder, so that a file which
  // climbed out is found too. It also means that no test support may put another regular file
  // under this root.
  for (const auto& entry : fs::recursive_directory_iterator(home.root())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(entry.path().parent_path(), fs::path(dataDir) / "users") << entry.path();
  }
}

TEST_F(ProfileOperationsTest, TheFingerprintIsTheStartOfTheDigestOfThePublicKey) {
  ASSERT_EQ(ProfileOperations::createSelfSignedProfile(dataDir, "Print", "pw", mapCacheResult), 0);
  const std::shared_ptr<Certificate> certificate = open("Print", "pw");
  ASSERT_TRUE(certificate);
  // The digest covers the contents of the key's bit string alone, without the algorithm identifier
  // that surrounds it in the certificate.
  const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(certificate->x509());
  ASSERT_NE(key, nullptr);
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(ASN1_STRING_get0_data(key), static_cast<std::size_t>(ASN1_STRING_length(key)),
         digest.data());

  // Four bytes longer than the fingerprint: 16 of the digest's 32 bytes are written, and bytes 16
  // to 19 must keep their filling, which would show a write past the end.
  std::array<unsigned char, 20> buffer;
  buffer.fill(0xAB);
  ASSERT_EQ(ProfileOperations::getFingerprint(dataDir, "Print", buffer.data()), 0);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 16, digest.begin()));
  for (std::size_t i = 16; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xAB) << i;

  // The first two differ from the stored "Print" in case alone, so the lookup has to be exact. A
  // failed lookup must leave the caller's buffer as it was.
  for (const std::string id : {"print", "PRINT", "Nobody", ""}) {
    SCOPED_TRACE(id);
    buffer.fill(0xCD);
    EXPECT_EQ(ProfileOperations::getFingerprint(dataDir, id, buffer.data()), 5);
    for (const unsigned char byte : buffer) EXPECT_EQ(byte, 0xCD);
  }
  EXPECT_TRUE(logged(LogLevel::trace, "Cert 'print' not found"));
  EXPECT_EQ(ProfileOperations::getFingerprint(dataDir, "Print", nullptr), 18);
}

TEST_F(ProfileOperationsTest, APortalProfileMapsEveryOutcome) {
  FakePortal portal;
  ASSERT_TRUE(portal.writeCaBundle(dataDir));
  const struct {
    const char* name;
    bool reachable;
    std::function<PortalAnswer(const PortalRequest&)> answer;  // empty: the portal signs
    bool blockCertificate;
    int status;
    std::string logLine;
  } cases[] = {
      {"signed", true, nullptr, false, 0, "Cert sign succeeded in "},
      {"wrong password", true,
       [](const PortalRequest&) {
         PortalAnswer answer;
         answer.body = "1\nWrong e-mail or password";
         return answer;
       },
       false, 7,
       "Could not create profile: status 2000009 - The server operation failed: Wrong e-mail or "
       "password (error code 1)"},
      {"unreachable", false, nullptr, false, 8,
       "Could not create profile: status 2000006 - Error submitting certificate request"},
      {"cannot save", true, nullptr, true, 9, "Could not create profile: status 2000007 - "},
  };
  // Gives each case its own address, so a profile saved by an earlier case cannot be the one
  // opened at the end of a later one.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture->clear();
    const std::string email = "user" + std::to_string(++n) + "@example.com";
    if (c.answer) {
      portal.setHandler("/service/register", c.answer);
    } else {
      // Takes away the handler of the case before, so that the portal signs again.
      portal.setHandler("/service/register", nullptr);
    }
    // A directory standing where the certificate file belongs makes the save fail after the portal
    // has already signed, which is how status 2000007 is reached.
    if (c.blockCertificate) {
      fs::create_directories(dataDir + "/users/" + CertificateFileCache::fileBaseName("", email) +
                             ".crt");
    }
    if (c.reachable) {
      portal.becomeConfiguredPortal();
    } else {
      // This portal ends with the block, while the configuration still points at it, so the
      // request meets an address where nobody answers.
      FakePortal gone;
      gone.becomeConfiguredPortal();
    }
    // The internal status goes through the general table: 2000009 becomes 7, 2000006 becomes 8 and
    // 2000007 becomes 9.
    EXPECT_EQ(ProfileOperations::createProfile(email, "secret pw", mapStatus), c.status);
    EXPECT_TRUE(loggedAnywhere(c.logLine)) << c.logLine;
    // A profile that failed halfway must not be left behind in a state that opens.
    EXPECT_EQ(static_cast<bool>(open(email, "secret pw")), c.status == 0);
    EXPECT_FALSE(loggedAnywhere("secret pw"));
  }
}

}  // namespace
}  // namespace tarvo
