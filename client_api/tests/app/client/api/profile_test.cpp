// The profile functions of the C interface over the client facade: the two status tables and
// the text-list hand-out they share with later operations, the start-up checks, self-signed
// profiles made, listed and fingerprinted, portal profiles, and which calls wait for a portal
// exchange in progress.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include "api_fixture.h"
#include "app/client/api/tarvo_client_facade.h"
#include "crypto/certificate.h"
#include "crypto/certificatefilecache.h"
#include "crypto/certificatestore.h"
#include "portal/fake_portal.h"
#include "support/wait.h"
#include "tarvo_client_api.h"

namespace tarvo::test {
namespace {

using namespace std::chrono_literals;
using tarvo::testing::FakePortal;
using tarvo::testing::PortalAnswer;
using tarvo::testing::PortalRequest;
using Print = std::array<unsigned char, 16>;

class ProfileApiTest : public ApiTest {
 protected:
  // Starts the library with a configuration that points the portal at `portal` (when given)
  // and applies `logSetting`.
  void start(const FakePortal* portal, const std::string& logSetting = "*.info") {
    std::vector<std::string> lines = {"logSetting=" + logSetting};
    if (portal != nullptr) {
      ASSERT_TRUE(portal->writeCaBundle(home_.dataDir()));
      lines.push_back("urlPortalHostName=127.0.0");
      lines.push_back("urlPortalDomain=1:" + std::to_string(portal->port()));
    }
    writeConfiguration(lines);
    ASSERT_EQ(tarvoStartup(nullptr), TARVO_OK);
  }

  // The stored profile opened with its password, or empty.
  std::shared_ptr<Certificate> open(const std::string& id, const std::string& password) {
    CertificateStore store(home_.dataDir());
    int error = 0;
    return CertificateFileCache::createUserCache(store, true)->getCertificate(id, password, error);
  }

  // The start of OpenSSL's SHA-256 of the profile certificate's public key (DER bit string).
  Print digestOf(const std::string& id, const std::string& password) {
    Print print{};
    const std::shared_ptr<Certificate> certificate = open(id, password);
    EXPECT_TRUE(certificate) << id;
    if (!certificate) return print;
    const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(certificate->x509());
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(ASN1_STRING_get0_data(key), static_cast<std::size_t>(ASN1_STRING_length(key)),
           digest.data());
    std::copy_n(digest.begin(), print.size(), print.begin());
    return print;
  }
};

// The listing as the caller sees it: checks the closing null pointer, frees each id and the
// array with tarvoFree.
std::vector<std::string> listed() {
  char** list = nullptr;
  int count = -1;
  EXPECT_EQ(tarvoGetCertificates(&list, &count), TARVO_OK);
  std::vector<std::string> ids;
  if (list == nullptr || count < 0) {
    ADD_FAILURE() << "no list";
    return ids;
  }
  for (int i = 0; i < count; ++i) {
    ids.emplace_back(list[i]);
    tarvoFree(list[i]);
  }
  EXPECT_EQ(list[count], nullptr) << "the list ends in a null pointer";
  tarvoFree(list);
  return ids;
}

TEST_F(ProfileApiTest, InternalCodesAndCacheResultsMapToTheirStatuses) {
  startLog({"*.all"});
  const struct {
    int code;
    int status;
    const char* line;  // the line written, or nullptr
    LogLevel level;
  } internal[] = {
      {0, 18, "Received OPERATION_OK, We only map error codes", LogLevel::error},
      {1000100, 5, nullptr, LogLevel::info},  // certificate id not found
      {1000101, 5, nullptr, LogLevel::info},  // certificate file not found
      {1000102, 5, nullptr, LogLevel::info},  // certificate file invalid
      {1000103, 6, nullptr, LogLevel::info},  // wrong key password
      {1000104, 5, nullptr, LogLevel::info},  // key file missing
      {2000005, 5, nullptr, LogLevel::info},  // certificate not created
      {2000006, 8, nullptr, LogLevel::info},  // signing failed
      {2000007, 9, nullptr, LogLevel::info},  // certificate not saved
      {2000009, 7, nullptr, LogLevel::info},  // portal login refused
      {2000051, 11, nullptr, LogLevel::info},
      {2000052, 10, nullptr, LogLevel::info},
      {1000026, 18, "Event 1000026 mapped to generic TARVO_FAILED (18)", LogLevel::info},
      {2000008, 18, "Event 2000008 mapped to generic TARVO_FAILED (18)", LogLevel::info},
      {-1, 18, "Event -1 mapped to generic TARVO_FAILED (18)", LogLevel::info},
  };
  for (const auto& c : internal) {
    SCOPED_TRACE(c.code);
    lines_->clear();
    EXPECT_EQ(TarvoClientFacade::mapStatusToApiCode(c.code), c.status);
    if (c.line != nullptr) {
      EXPECT_EQ(lines_->containing(c.level, c.line), 1) << lines_->text();
    } else {
      EXPECT_EQ(lines_->size(), 0u) << lines_->text();
    }
  }

  // Cache results 0 to 13, then values the cache never gives.
  const int cache[][2] = {{0, 0},  {1, 18}, {2, 9},   {3, 5},   {4, 5},    {5, 5},
                          {6, 5},  {7, 9},  {8, 9},   {9, 5},   {10, 9},   {11, 9},
                          {12, 5}, {13, 5}, {14, 18}, {-1, 18}, {1000, 18}};
  for (const auto& c : cache) {
    EXPECT_EQ(TarvoClientFacade::mapCertificateCacheResult(c[0]), c[1]) << c[0];
  }
}

TEST_F(ProfileApiTest, TextListsAreHeapCopiesEndedByANullPointer) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"Amy"}, {"Amy", "", "a much longer id than the others, with blanks"}};
  for (const auto& texts : cases) {
    SCOPED_TRACE(texts.size());
    char** list = nullptr;
    int count = -1;
    TarvoClientFacade::toCStringArray(texts, &list, &count);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(count, static_cast<int>(texts.size()));
    for (int i = 0; i < count; ++i) {
      EXPECT_STREQ(list[i], texts[i].c_str());
      EXPECT_NE(list[i], texts[i].c_str()) << "a copy of its own";
      tarvoFree(list[i]);  // each text its own heap block (the sanitizer checks the frees)
    }
    EXPECT_EQ(list[count], nullptr);
    tarvoFree(list);
  }
}

// Before start-up and after shutdown profiles are neither made nor listed, and nothing is
// written to the caller's variables or the data directory. The fingerprint makes no start-up
// test: an unknown profile is 5, not 3.
TEST_F(ProfileApiTest, WhileNotStartedProfilesAreNeitherMadeNorListed) {
  for (const bool afterShutdown : {false, true}) {
    SCOPED_TRACE(afterShutdown ? "after shutdown" : "never started");
    if (afterShutdown) {
      start(nullptr);
      ASSERT_EQ(tarvoCreateSelfSignedProfile("Kept", "pw"), TARVO_OK);
      ASSERT_EQ(tarvoShutdown(), TARVO_OK);
    }
    EXPECT_EQ(tarvoCreateProfile("user@example.org", "pw"), TARVO_API_NOT_INITIALIZED);
    EXPECT_EQ(tarvoCreateSelfSignedProfile("Someone", "pw"), TARVO_API_NOT_INITIALIZED);
    char* sentinelText = nullptr;
    char** list = &sentinelText;
    int count = 77;
    EXPECT_EQ(tarvoGetCertificates(&list, &count), TARVO_API_NOT_INITIALIZED);
    EXPECT_EQ(list, &sentinelText);
    EXPECT_EQ(count, 77);
    Print print;
    print.fill(0xEE);
    EXPECT_EQ(tarvoGetFingerprint("Nobody", print.data()), TARVO_API_NOT_INITIALIZED);
    EXPECT_TRUE(std::all_of(print.begin(), print.end(), [](unsigned char b) { return b == 0xEE; }));
    struct stat st {};
    EXPECT_NE(::stat(home_.dataFile("users/Someone.crt").c_str(), &st), 0);
    EXPECT_EQ(::stat(home_.dataFile("users/Kept.crt").c_str(), &st) == 0, afterShutdown);
  }
}

TEST_F(ProfileApiTest, SelfSignedProfilesAreMadeListedAndFingerprinted) {
  start(nullptr);
  EXPECT_TRUE(listed().empty());

  ASSERT_EQ(tarvoCreateSelfSignedProfile("Bench Tech", "first"), TARVO_OK);
  ASSERT_EQ(tarvoCreateSelfSignedProfile("Amy", "pw"), TARVO_OK);
  EXPECT_EQ(listed(), (std::vector<std::string>{"Amy", "Bench Tech"}));

  std::array<unsigned char, 20> buffer;
  buffer.fill(0xAB);
  ASSERT_EQ(tarvoGetFingerprint("Bench Tech", buffer.data()), TARVO_OK);
  const Print first = digestOf("Bench Tech", "first");
  EXPECT_TRUE(std::equal(first.begin(), first.end(), buffer.begin()));
  EXPECT_TRUE(std::all_of(buffer.begin() + 16, buffer.end(), [](auto b) { return b == 0xAB; }))
      << "exactly 16 bytes written";

  // The same name again replaces key and certificate.
  ASSERT_EQ(tarvoCreateSelfSignedProfile("Bench Tech", "second"), TARVO_OK);
  EXPECT_TRUE(open("Bench Tech", "second"));
  EXPECT_FALSE(open("Bench Tech", "first"));
  Print second{};
  ASSERT_EQ(tarvoGetFingerprint("Bench Tech", second.data()), TARVO_OK);
  EXPECT_EQ(second, digestOf("Bench Tech", "second"));
  EXPECT_NE(second, first);
  EXPECT_EQ(listed(), (std::vector<std::string>{"Amy", "Bench Tech"}));

  // Refused arguments: the status, and the caller's buffer untouched.
  const struct {
    const char* name;
    std::function<int(unsigned char*)> call;
    int status;
  } refused[] = {
      {"id in other letter case", [](unsigned char* b) { return tarvoGetFingerprint("amy", b); },
       5},
      {"unknown id", [](unsigned char* b) { return tarvoGetFingerprint("Nobody", b); }, 5},
      {"null id", [](unsigned char* b) { return tarvoGetFingerprint(nullptr, b); }, 5},
      {"null buffer", [](unsigned char*) { return tarvoGetFingerprint("Amy", nullptr); }, 20},
      {"empty password", [](unsigned char*) { return tarvoCreateSelfSignedProfile("Amy", ""); }, 5},
      {"null password", [](unsigned char*) { return tarvoCreateSelfSignedProfile("Amy", nullptr); },
       5},
      {"null name", [](unsigned char*) { return tarvoCreateSelfSignedProfile(nullptr, "pw"); }, 5},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    buffer.fill(0xCD);
    EXPECT_EQ(c.call(buffer.data()), c.status);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](auto b) { return b == 0xCD; }));
  }
  EXPECT_TRUE(open("Amy", "pw")) << "a refused replacement leaves the profile";
  EXPECT_EQ(listed(), (std::vector<std::string>{"Amy", "Bench Tech"}));
}

TEST_F(ProfileApiTest, APortalProfileIsStoredOnlyWhenThePortalSigned) {
  FakePortal portal;
  start(&portal, "*.all");
  const struct {
    const char* name;
    std::string email;
    FakePortal::Handler answer;  // empty: the portal signs
    bool reachable;
    int status;
  } cases[] = {
      {"signed", "signed@example.org", nullptr, true, TARVO_OK},
      {"login refused", "refused@example.org",
       [](const PortalRequest&) {
         PortalAnswer answer;
         answer.body = "1\nWrong e-mail or password";
         return answer;
       },
       true, TARVO_PORTAL_LOGIN_FAILURE},
      {"portal unreachable", "unreachable@example.org", nullptr, false, TARVO_CERT_SIGNING_ERROR},
  };
  std::vector<std::string> stored;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    portal.setHandler("/service/register", c.answer);
    if (c.reachable) {
      portal.becomeConfiguredPortal();
    } else {
      const FakePortal gone;
      gone.becomeConfiguredPortal();
    }
    EXPECT_EQ(tarvoCreateProfile(c.email.c_str(), "secret pw"), c.status);
    if (c.status == TARVO_OK) stored.push_back(c.email);
    EXPECT_EQ(listed(), stored);
    EXPECT_EQ(static_cast<bool>(open(c.email, "secret pw")), c.status == TARVO_OK);
  }
  EXPECT_EQ(lines_->containing("Cert sign succeeded in "), 1);
  EXPECT_EQ(lines_->containing(LogLevel::error, "Could not create profile: status 2000009"), 1);
  EXPECT_EQ(lines_->containing("secret pw"), 0) << "no password in any line";
}

// A portal exchange holds the client facade for its whole run: a listing and a fingerprint
// asked for meanwhile are answered after it, and then normally.
TEST_F(ProfileApiTest, CallsMadeDuringAPortalExchangeWaitForIt) {
  FakePortal portal;
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  portal.setHandler("/service/register", [released](const PortalRequest&) {
    released.wait_for(60s);  // bounded: a failing test still ends
    PortalAnswer answer;
    answer.body = "1\nWrong e-mail or password";
    return answer;
  });
  start(&portal, "*.info API.trace");
  ASSERT_EQ(tarvoCreateSelfSignedProfile("Print", "pw"), TARVO_OK);

  std::future<int> creating;
  std::future<int> listing;
  std::future<int> fingerprint;
  // Whatever fails below, the portal answers before the futures wait for their calls.
  struct Releaser {
    std::promise<void>& release;
    bool done = false;
    void operator()() {
      if (!done) release.set_value();
      done = true;
    }
    ~Releaser() { (*this)(); }
  } releaseOnce{release};

  creating = std::async(std::launch::async,
                        [] { return tarvoCreateProfile("held@example.org", "secret pw"); });
  ASSERT_TRUE(waitUntil([&] { return !portal.requests().empty(); })) << "the exchange began";

  std::vector<std::string> ids;
  listing = std::async(std::launch::async, [&ids] {
    char** list = nullptr;
    int count = 0;
    const int status = tarvoGetCertificates(&list, &count);
    for (int i = 0; status == TARVO_OK && i < count; ++i) {
      ids.emplace_back(list[i]);
      tarvoFree(list[i]);
    }
    if (status == TARVO_OK) tarvoFree(list);
    return status;
  });
  Print print{};
  fingerprint = std::async(std::launch::async,
                           [&print] { return tarvoGetFingerprint("Print", print.data()); });
  ASSERT_TRUE(waitUntil([&] {
    return lines_->exactly("Entering tarvoGetCertificates") == 1 &&
           lines_->exactly("Entering tarvoGetFingerprint") == 1;
  }));
  // Both calls are under way; neither may finish while the portal has not answered.
  EXPECT_EQ(listing.wait_for(100ms), std::future_status::timeout) << "listing did not wait";
  EXPECT_EQ(fingerprint.wait_for(0s), std::future_status::timeout) << "fingerprint did not wait";
  EXPECT_EQ(creating.wait_for(0s), std::future_status::timeout);

  releaseOnce();
  EXPECT_EQ(creating.get(), TARVO_PORTAL_LOGIN_FAILURE);
  EXPECT_EQ(listing.get(), TARVO_OK);
  EXPECT_EQ(ids, std::vector<std::string>{"Print"});
  EXPECT_EQ(fingerprint.get(), TARVO_OK);
  EXPECT_EQ(print, digestOf("Print", "pw"));
}

}  // namespace
}  // namespace tarvo::test
