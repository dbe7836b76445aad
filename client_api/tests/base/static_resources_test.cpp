#include "base/static_resources.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem/operations.hpp>

#include "support/config_fixture.h"
#include "support/data_home.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tarvo {
namespace {

using test::readFile;
using test::writeFile;

namespace fs = boost::filesystem;

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

X509Ptr certificateOf(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
}

KeyPtr keyOf(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
}

std::string nameText(const X509_NAME* name) {
  char buffer[256];
  X509_NAME_oneline(name, buffer, sizeof buffer);
  return buffer;
}

std::time_t utc(int year, int month, int day, int hour, int minute, int second) {
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  return timegm(&parts);
}

// 0 when the ASN.1 time is exactly `expected`.
int compareTime(const ASN1_TIME* time, std::time_t expected) {
  int days = 0;
  int seconds = 0;
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> reference(ASN1_TIME_set(nullptr, expected),
                                                                  ASN1_TIME_free);
  if (!ASN1_TIME_diff(&days, &seconds, reference.get(), time)) return -1;
  return days * 86400 + seconds;
}

struct CertificateCase {
  const std::string* text;
  const char* subject;
  const char* issuer;
  int bits;
  long version;  // 0 for v1, 2 for v3
  int digest;
  std::time_t notBefore;
  std::time_t notAfter;
  int basicConstraintsCritical;  // -1: extension absent
  int keyUsageCritical;          // -1: extension absent
};

TEST(BuiltInCertificates, HaveTheirStatedProperties) {
  const CertificateCase cases[] = {
      {&caCertificate, "/C=DK/O=Tarvo", "/C=DK/O=Tarvo", 2048, 2, NID_sha1,
       utc(2008, 4, 15, 11, 32, 44), utc(2028, 4, 10, 11, 32, 44), 0, -1},
      {&ca2016Certificate, "/C=DK/O=Tarvo NG", "/C=DK/O=Tarvo NG", 4096, 2, NID_sha1,
       utc(2016, 4, 7, 18, 39, 33), utc(2036, 4, 2, 18, 39, 33), 1, 1},
      {&guestCertificate, "/emailAddress=guest", "/C=DK/O=Tarvo", 1024, 0, NID_sha1,
       utc(2013, 8, 26, 14, 24, 9), utc(2023, 8, 24, 14, 24, 9), -1, -1},
      {&guest2016Certificate, "/emailAddress=guest2", "/C=DK/O=Tarvo NG", 1024, 0, NID_sha256,
       utc(2018, 2, 1, 18, 40, 24), utc(2028, 1, 30, 18, 40, 24), -1, -1},
  };
  for (const CertificateCase& c : cases) {
    SCOPED_TRACE(c.subject);
    ASSERT_EQ(c.text->front(), '\n');
    ASSERT_EQ(c.text->back(), '\n');
    X509Ptr certificate = certificateOf(*c.text);
    ASSERT_TRUE(certificate);
    EXPECT_EQ(nameText(X509_get_subject_name(certificate.get())), c.subject);
    EXPECT_EQ(nameText(X509_get_issuer_name(certificate.get())), c.issuer);
    EXPECT_EQ(X509_get_version(certificate.get()), c.version);
    EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(certificate.get())), c.bits);
    EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(certificate.get())), EVP_PKEY_RSA);
    int digest = 0;
    int keyType = 0;
    ASSERT_TRUE(X509_get_signature_info(certificate.get(), &digest, &keyType, nullptr, nullptr));
    EXPECT_EQ(digest, c.digest);
    EXPECT_EQ(keyType, EVP_PKEY_RSA);
    EXPECT_EQ(compareTime(X509_get0_notBefore(certificate.get()), c.notBefore), 0);
    EXPECT_EQ(compareTime(X509_get0_notAfter(certificate.get()), c.notAfter), 0);
    const int extensions = X509_get_ext_count(certificate.get());
    EXPECT_EQ(extensions, (c.basicConstraintsCritical >= 0) + (c.keyUsageCritical >= 0));
    int critical = -1;
    auto* constraints = static_cast<BASIC_CONSTRAINTS*>(
        X509_get_ext_d2i(certificate.get(), NID_basic_constraints, &critical, nullptr));
    EXPECT_EQ(critical, c.basicConstraintsCritical);
    if (constraints != nullptr) {
      EXPECT_TRUE(constraints->ca);
    }
    BASIC_CONSTRAINTS_free(constraints);
    critical = -1;
    ASN1_BIT_STRING* usage = static_cast<ASN1_BIT_STRING*>(
        X509_get_ext_d2i(certificate.get(), NID_key_usage, &critical, nullptr));
    EXPECT_EQ(critical, c.keyUsageCritical);
    ASN1_BIT_STRING_free(usage);
  }
}

TEST(BuiltInCertificates, GuestProfilesAreKeyPairsIssuedByTheirRoots) {
  struct Profile {
    const std::string* certificate;
    const std::string* key;
    const std::string* root;
  };
  for (const Profile& p : {Profile{&guestCertificate, &guestKey, &caCertificate},
                           Profile{&guest2016Certificate, &guest2016Key, &ca2016Certificate}}) {
    X509Ptr certificate = certificateOf(*p.certificate);
    KeyPtr key = keyOf(*p.key);
    X509Ptr root = certificateOf(*p.root);
    ASSERT_TRUE(certificate && key && root);
    // PKCS#1 form, 1024 bits.
    EXPECT_NE(p.key->find("-----BEGIN RSA PRIVATE KEY-----\n"), std::string::npos);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 1024);
    EXPECT_EQ(X509_check_private_key(certificate.get(), key.get()), 1);
    EXPECT_EQ(X509_verify(certificate.get(), X509_get0_pubkey(root.get())), 1);
    EXPECT_EQ(X509_verify(root.get(), X509_get0_pubkey(root.get())), 1);  // self-signed
  }
  // Crossed pairs do not match.
  EXPECT_NE(
      X509_check_private_key(certificateOf(guestCertificate).get(), keyOf(guest2016Key).get()), 1);
}

TEST(BuiltInCertificates, CaBundleHoldsTheCommittedRootsUnderTheirNames) {
  ASSERT_GE(caBundle.size(), 2u);
  EXPECT_EQ(caBundle[0].rfind("\n##\n## Bundle of CA Root Certificates\n", 0), 0u);
  EXPECT_NE(caBundle[0].find("## SHA256: "), std::string::npos);
  EXPECT_EQ(caBundle[0].back(), '\n');
  // The roots come from the committed bundle, never from the build host; its header names
  // when and from what it was made.
  const char* top = std::getenv("TARVO_TEST_SOURCE_DIR");
  ASSERT_NE(top, nullptr);
  const std::string system = readFile(std::string(top) + "/client_api/resources/ca-bundle.pem");
  const std::size_t made = system.find("## Made: ");
  ASSERT_EQ(made, 0u);
  const std::string madeValue = system.substr(9, system.find('\n') - 9);
  EXPECT_NE(caBundle[0].find("## Certificate data as of: " + madeValue + "\n"), std::string::npos);
  EXPECT_NE(caBundle[0].find("## The public certificate authorities of Debian ca-certificates "),
            std::string::npos);
  std::size_t systemCount = 0;
  for (std::size_t p = system.find("-----BEGIN CERTIFICATE-----"); p != std::string::npos;
       p = system.find("-----BEGIN CERTIFICATE-----", p + 1)) {
    ++systemCount;
  }
  EXPECT_EQ(caBundle.size() - 1, systemCount);
  for (std::size_t i = 1; i < caBundle.size(); ++i) {
    const std::string& text = caBundle[i];
    SCOPED_TRACE(text.substr(0, 80));
    const std::string lead = i == 1 ? "\n" : "\n\n";
    ASSERT_EQ(text.rfind(lead, 0), 0u);
    const std::size_t nameEnd = text.find('\n', lead.size());
    const std::size_t ruleEnd = text.find('\n', nameEnd + 1);
    ASSERT_NE(ruleEnd, std::string::npos);
    const std::string name = text.substr(lead.size(), nameEnd - lead.size());
    const std::string rule = text.substr(nameEnd + 1, ruleEnd - nameEnd - 1);
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(rule.find_first_not_of('='), std::string::npos);
    std::size_t characters = 0;
    for (unsigned char c : name) characters += (c & 0xC0) != 0x80 ? 1 : 0;
    EXPECT_EQ(rule.size(), characters);
    EXPECT_EQ(text.compare(ruleEnd + 1, 27, "-----BEGIN CERTIFICATE-----"), 0);
    EXPECT_TRUE(certificateOf(text.substr(ruleEnd + 1)));
    EXPECT_EQ(text.back(), '\n');
  }
}

TEST(BuiltInCertificates, FolderNames) {
  EXPECT_STREQ(certificateFolderNames[0], "users");
  EXPECT_STREQ(certificateFolderNames[1], "devices");
  EXPECT_STREQ(certificateFolderNames[2], "roots");
}

class StaticResourcesTest : public ::testing::Test {
 protected:
  test::TestConfiguration configuration_;
  test::TestDataHome home_;
  test::LogCapture capture_;
};

std::string joined(const std::vector<std::string>& pieces) {
  std::string text;
  for (const std::string& piece : pieces) text += piece;
  return text;
}

void expectSevenFiles(const std::string& dir) {
  EXPECT_EQ(readFile(dir + "/roots/ca.crt"), caCertificate + "\n");
  EXPECT_EQ(readFile(dir + "/roots/ca-2016.crt"), ca2016Certificate + "\n");
  EXPECT_EQ(readFile(dir + "/roots/cacert.pem"), joined(caBundle) + "\n");
  EXPECT_EQ(readFile(dir + "/users/guest.crt"), guestCertificate + "\n");
  EXPECT_EQ(readFile(dir + "/users/guest.key"), guestKey + "\n");
  EXPECT_EQ(readFile(dir + "/users/guest-2016.crt"), guest2016Certificate + "\n");
  EXPECT_EQ(readFile(dir + "/users/guest-2016.key"), guest2016Key + "\n");
}

unsigned modeOf(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? (status.st_mode & 0777) : 0xFFFF;
}

TEST_F(StaticResourcesTest, InstallsIntoANewDirectoryAndOverwritesOnTheSecondRun) {
  const std::string dir = home_.root() + "/target/below";
  ASSERT_TRUE(StaticResources::installDefault(dir));
  expectSevenFiles(dir);
  EXPECT_EQ(modeOf(dir + "/users/guest.key"), 0600u);
  EXPECT_EQ(modeOf(dir + "/users/guest-2016.key"), 0600u);
  EXPECT_EQ(capture_.count("Successfully installed 'users/guest.key' to " + dir), 1);

  writeFile(dir + "/roots/ca.crt", "changed by the user");
  ASSERT_TRUE(StaticResources::installDefault(dir));
  expectSevenFiles(dir);
}

TEST_F(StaticResourcesTest, RootsInTheWayStopsAtTheFirstFile) {
  const std::string dir = home_.root() + "/target";
  fs::create_directories(dir);
  writeFile(dir + "/roots", "a file");
  EXPECT_FALSE(StaticResources::installDefault(dir));
  EXPECT_EQ(capture_.count("Error creating directory for static resource 'roots/ca.crt' in " + dir),
            1);
  EXPECT_FALSE(fs::exists(dir + "/users"));
  EXPECT_EQ(capture_.count("Successfully installed"), 0);
}

TEST_F(StaticResourcesTest, WriteErrorIsAFailure) {
  // Every write to /dev/full fails with "no space left".
  EXPECT_FALSE(StaticResources::writeResourceText("/dev", "full", "data"));
  EXPECT_EQ(capture_.count("Error writing static resource 'full' to /dev"), 1);
  EXPECT_EQ(capture_.count("Successfully installed"), 0);
}

TEST_F(StaticResourcesTest, FileThatCannotBeOpenedIsAFailure) {
  const std::string dir = home_.root() + "/target";
  fs::create_directories(dir + "/roots/ca.crt");  // a folder in the way
  EXPECT_FALSE(StaticResources::installDefault(dir));
  EXPECT_EQ(capture_.count("Error writing static resource 'roots/ca.crt' to " + dir), 1);
}

TEST_F(StaticResourcesTest, UserDataDirectoryTargets) {
  ASSERT_TRUE(StaticResources::installCaBundle());
  EXPECT_EQ(readFile(home_.dataFile("roots/cacert.pem")), joined(caBundle) + "\n");
  EXPECT_FALSE(fs::exists(home_.dataFile("roots/ca.crt")));
  EXPECT_FALSE(fs::exists(home_.dataFile("users")));

  ASSERT_TRUE(StaticResources::installDefaultToUserDataDir());
  expectSevenFiles(home_.dataDir());
}

}  // namespace
}  // namespace tarvo
