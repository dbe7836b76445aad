/*
 * Runs the portal client against a fake HTTPS portal and checks what it sends, what it reports and
 * which files it leaves. Creating a profile makes a key, posts a certificate request with a
 * password or token, and stores certificate and key only if the reply holds a zero status, a
 * message and a matching PEM certificate. Sign-up and password reset use the same fake with
 * replies of their own. Tests replace the fake's handler per path, call the client, then compare
 * the users folder with an earlier snapshot and search the captured log for secrets.
 */
#include "app/client/impl/http_client/portal_facade.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/configuration.h"
#include "base/error_catalogue.h"
#include "crypto/certificate.h"
#include "crypto/certificatefilecache.h"
#include "crypto/certificatestore.h"
#include "portal/fake_portal.h"
#include "support/config_fixture.h"
#include "support/data_home.h"
#include "support/log_capture.h"
#include "util/http_utils.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using testing::FakePortal;
using testing::PortalAnswer;
using testing::PortalPki;
using testing::PortalRequest;

// Holds the characters that have a meaning in a form body, a space and a two-byte UTF-8 letter, so
// that a missing or wrong encoding step changes what the portal receives.
const std::string kPassword = "p&ss=w\xC3\xB6rd +%";
// The space and the ampersand serve the same purpose for the token field.
const std::string kToken = "tok en&1";
const std::string kVictim = "victim@example.com";  // has a profile already
const std::string kFresh = "fresh@example.com";    // has none

// A request without the field gives an empty string instead of failing inside the handler.
std::string csr(const PortalRequest& request) { return request.formField("csr").value_or(""); }

PortalAnswer body(const std::string& text, int status = 200) {
  PortalAnswer answer;
  answer.status = status;
  answer.body = text;
  return answer;
}

// Every file below `dir` (relative path -> content).
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  std::error_code error;
  // The error code overloads keep a missing folder from throwing. The loop then does not run and
  // the result is empty, which tests read as "nothing was stored".
  for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end;
       it.increment(error)) {
    // Folders are left out, so an empty users folder compares equal to one that was never made.
    if (!it->is_regular_file()) continue;
    std::ifstream file(it->path(), std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    files[fs::relative(it->path(), dir).string()] = content.str();
  }
  return files;
}

// A data directory trusting the fake portal, a configuration pointing at it, and everything
// the library logs.
class PortalTest : public test::FreshLogTest {
 protected:
  void SetUp() override {
    configuration = std::make_unique<test::TestConfiguration>();
    resetLog({"*.all"});  // after the configuration, which applies its own log setting
    // Needs a configuration to write its settings to, so it comes after the one above. A test that
    // makes another configuration has to call it again.
    portal.becomeConfiguredPortal();
    ASSERT_TRUE(portal.writeCaBundle(home.dataDir()));
  }

  std::string users() const { return home.dataFile("users"); }

  // The portal's registration answer with the signed request and these lines around it.
  void answerRegister(std::function<std::string(const std::string& signedPem)> reply,
                      PortalPki::SignOptions options = {}) {
    // The reply function and the options are copied into the handler, because the handler runs
    // only after this method has returned.
    const PortalPki& pki = portal.pki();
    portal.setHandler("/service/register", [&pki, reply, options](const PortalRequest& request) {
      return body(reply(pki.sign(request.formField("csr").value_or(""), options)));
    });
  }

  // The same password fills both arguments, so this helper cannot tell them apart. The first is
  // the one needed to make the key, as the test with an empty first password shows.
  bool createWithPassword(const std::string& email, int& code, std::string& text) {
    PortalFacade facade(Configuration::urlPortalHost());
    return facade.portalCreateProfile(email, kPassword, kPassword, code, text);
  }

  bool createWithToken(const std::string& email, int& code, std::string& text) {
    PortalFacade facade(Configuration::urlPortalHost());
    return facade.portalCreateTokenProfile(email, kPassword, kToken, code, text);
  }

  // Reads the profile back from disk through a new store. A non-null result means that certificate
  // and key are both there and that kPassword opens them.
  bool storedProfileOpens(const std::string& email) {
    CertificateStore store(home.dataDir());
    int error = 0;
    return CertificateFileCache::createUserCache(store, true)
               ->getCertificate(email, kPassword, error) != nullptr;
  }

  // Looks for the encoded forms as well, because a logged form body would contain those and not
  // the plain text. "PRIVATE KEY" is part of the PEM header of a private key, so a logged key is
  // found without knowing its content.
  void expectNoSecretLogged() {
    for (const std::string& secret : {kPassword, urlEncode(kPassword), kToken, urlEncode(kToken)}) {
      EXPECT_FALSE(loggedAnywhere(secret)) << secret;
    }
    EXPECT_FALSE(loggedAnywhere("PRIVATE KEY"));
  }

  // Members are destroyed in reverse order: the portal stops first, then the configuration goes,
  // and the data directory last.
  test::TestDataHome home;
  std::unique_ptr<test::TestConfiguration> configuration;
  FakePortal portal;
};

TEST_F(PortalTest, ASignedProfileIsStoredAndOpensWithItsPassword) {
  // Starts at -1 so that the 0 below proves the call has set it.
  int code = -1;
  std::string text;
  ASSERT_TRUE(createWithPassword("user@example.com", code, text)) << text;
  EXPECT_EQ(code, 0);
  const auto files = snapshot(users());
  // The at sign of the id becomes "_at_" in file names. A finished profile is a .crt and a .key
  // file with no .tpk file beside them.
  EXPECT_EQ(files.count("user_at_example.com.crt"), 1u);
  EXPECT_EQ(files.count("user_at_example.com.key"), 1u);
  EXPECT_EQ(files.count("user_at_example.com.tpk"), 0u);
  EXPECT_TRUE(storedProfileOpens("user@example.com"));
  // The request may appear in the log: a certificate request carries the public key, the name and
  // a signature, but not the private key.
  EXPECT_TRUE(logged(LogLevel::user3, "Submitting CSR: [-----BEGIN CERTIFICATE REQUEST-----"));
  expectNoSecretLogged();
}

TEST_F(PortalTest, TheFormsCarryTheirFieldsInOrderAndEncoded) {
  int code = 0;
  std::string text;
  // The five calls up to the password reset are matched by position with the table below, so a
  // call added here needs a row in the same place.
  ASSERT_TRUE(createWithPassword("a+b@example.com", code, text)) << text;
  ASSERT_TRUE(createWithToken("t@example.com", code, text)) << text;
  PortalFacade facade(Configuration::urlPortalHost());
  ASSERT_TRUE(facade.portalSignup("s@example.com", kPassword, code, text, "id&x=1"));
  ASSERT_TRUE(facade.portalSignup("s@example.com", kPassword, code, text));
  ASSERT_TRUE(facade.portalRequestPasswordReset("r@example.com"));

  // A space becomes %20 and not a plus sign, and a real plus sign becomes %2B. The two-byte letter
  // is encoded byte by byte as %C3%B6.
  const std::string password = "p%26ss%3Dw%C3%B6rd%20%2B%25";
  const std::string csr = "-----BEGIN%20CERTIFICATE%20REQUEST-----";
  const struct {
    const char* path;
    std::string bodyStart;
    bool wholeBody;
  } expected[] = {
      {"/service/register", "password=" + password + "&email=a%2Bb%40example.com&csr=" + csr,
       false},
      {"/service/register",
       "password=" + password + "&token=tok%20en%261&email=t%40example.com&csr=" + csr, false},
      {"/service/signup", "email=s%40example.com&password=" + password + "&sessionid=id%26x%3D1",
       true},
      {"/service/signup", "email=s%40example.com&password=" + password, true},
      {"/reset/", "email=r%40example.com", true},
  };
  const auto requests = portal.requests();
  // Has to stop the test on a mismatch, since the loop uses the request index to read the table.
  ASSERT_EQ(requests.size(), std::size(expected));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].target, expected[i].path);
    EXPECT_EQ(requests[i].header("Content-Type"), "application/x-www-form-urlencoded");
    // The register forms end in a request made from a new key, which differs on each run, so only
    // their beginning can be compared. The sign-up and reset forms are fixed and are compared
    // whole, which also shows that an omitted session id leaves no empty field behind.
    if (expected[i].wholeBody) {
      EXPECT_EQ(requests[i].body, expected[i].bodyStart);
    } else {
      EXPECT_EQ(requests[i].body.substr(0, expected[i].bodyStart.size()), expected[i].bodyStart);
    }
  }
  expectNoSecretLogged();
}

// One bad reply with the results expected from both ways of creating a profile. They report the
// same text but not always the same code: short replies and failure statuses are a login failure
// for the password variant and a signing error for the token variant.
struct ReplyCase {
  const char* name;
  std::function<PortalAnswer(const PortalPki&, const PortalRequest&)> answer;
  int passwordCode;  // the user/password variant's code
  int tokenCode;     // the token variant's code
  std::string text;  // in the error text
};

TEST_F(PortalTest, MalformedOrHostileRepliesLeaveNoFileAndTouchNoProfile) {
  auto signedPem = [](const PortalPki& pki, const PortalRequest& request) {
    return pki.sign(csr(request), {});
  };
  // A good reply has three fields separated by line breaks: status, message, PEM. "0\nSigned"
  // yields two and "0\n" yields one, and each has its own message. The later rows have all three
  // fields and fail on a later check.
  const ReplyCase cases[] = {
      {"only a message line",
       [](const PortalPki&, const PortalRequest&) { return body("0\nSigned"); },
       PORTAL_LOGIN_FAILURE, CERT_SIGNING_ERROR,
       "The signing server returned a malformed response (expected 3 fields, got 2)"},
      {"only a status", [](const PortalPki&, const PortalRequest&) { return body("0\n"); },
       PORTAL_LOGIN_FAILURE, CERT_SIGNING_ERROR,
       "The signing server returned a malformed response (missing header - only found 1 "
       "fields)"},
      {"a failure status",
       [&](const PortalPki& pki, const PortalRequest& request) {
         // The certificate that follows is valid, so this shows that the status alone decides and
         // that the certificate is not stored.
         return body("17\nWrong password\n" + signedPem(pki, request));
       },
       PORTAL_LOGIN_FAILURE, CERT_SIGNING_ERROR,
       "The server operation failed: Wrong password (error code 17)"},
      {"no PEM on the third line",
       [](const PortalPki&, const PortalRequest&) { return body("0\nSigned\nMIIB..."); },
       CERT_SIGNING_ERROR, CERT_SIGNING_ERROR,
       "The signing server returned a malformed response (missing certificate): "
       "[0\nSigned\nMIIB...]"},
      {"an empty reply", [](const PortalPki&, const PortalRequest&) { return body(""); },
       CERT_SIGNING_ERROR, CERT_SIGNING_ERROR, "Empty response from server."},
      {"an HTTP error",
       [&](const PortalPki& pki, const PortalRequest& request) {
         // The body would be accepted with HTTP status 200; only the 500 makes the call fail.
         return body("0\nSigned\n" + signedPem(pki, request), 500);
       },
       CERT_SIGNING_ERROR, CERT_SIGNING_ERROR, "Error submitting certificate request"},
      {"a broken certificate",
       [](const PortalPki&, const PortalRequest&) {
         // The PEM frame is enough to pass the check for a certificate, but the content is none.
         // The failure therefore comes from saving and has a different code than the rows before.
         return body("0\nSigned\n-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
       },
       CERT_SAVING_ERROR, CERT_SAVING_ERROR,
       "Could not save signed certificate (detailed error is 1)"},
      {"a certificate for another e-mail",
       [](const PortalPki& pki, const PortalRequest& request) {
         // Each of the two e-mails gets the other one's certificate.
         PortalPki::SignOptions options;
         // Key and signature are right and only the e-mail is wrong. If files were named after the
         // certificate, the request for the new e-mail would overwrite the existing profile.
         options.email = request.formField("email") == kVictim ? kFresh : kVictim;
         return body("0\nSigned\n" + pki.sign(csr(request), options));
       },
       CERT_SIGNING_ERROR, CERT_SIGNING_ERROR, "The signing server returned a certificate for '"},
      {"a certificate for another key",
       [](const PortalPki& pki, const PortalRequest& request) {
         PortalPki::SignOptions options;
         // The e-mail matches here, so only a comparison of the public keys can find the mismatch.
         // Stored as it is, the certificate would not fit the private key.
         options.otherKey = true;
         return body("0\nSigned\n" + pki.sign(csr(request), options));
       },
       CERT_SIGNING_ERROR, CERT_SIGNING_ERROR, "a certificate for another key"},
  };

  // One profile exists already (also the victim of the certificate for another e-mail).
  int code = 0;
  std::string text;
  // Must run before the loop replaces the handler, as it relies on the fake's default answer that
  // signs the request.
  ASSERT_TRUE(createWithPassword(kVictim, code, text)) << text;

  const PortalPki& pki = portal.pki();
  for (const ReplyCase& c : cases) {
    // Each of the nine replies is tried with both variants and for both e-mails, 36 calls in all.
    // The existing profile shows that nothing is overwritten, the new one that nothing is left
    // behind.
    for (const bool token : {false, true}) {
      for (const std::string& email : {kVictim, kFresh}) {
        SCOPED_TRACE(std::string(c.name) + (token ? " (token) " : " (password) ") + email);
        // The handler refers to the current case, so it is set again before each call.
        portal.setHandler("/service/register", [&pki, &c](const PortalRequest& request) {
          return c.answer(pki, request);
        });
        // Taken anew for each call and compared by name and content, so a changed file is noticed
        // as well as an added or deleted one.
        const auto before = snapshot(users());
        code = 0;
        text.clear();
        const bool ok =
            token ? createWithToken(email, code, text) : createWithPassword(email, code, text);
        EXPECT_FALSE(ok);
        EXPECT_EQ(code, token ? c.tokenCode : c.passwordCode);
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        EXPECT_EQ(snapshot(users()), before);
      }
    }
  }
  // Equal bytes were checked in the loop; this confirms that the profile also still works.
  EXPECT_TRUE(storedProfileOpens(kVictim));
  expectNoSecretLogged();
}

TEST_F(PortalTest, AKeyThatCannotBeMadeSendsNothing) {
  PortalFacade facade(Configuration::urlPortalHost());
  int code = 0;
  std::string text;
  // The empty first password makes the key creation fail. No request reaches the portal, because
  // the key and the signing request are made before anything is sent.
  EXPECT_FALSE(facade.portalCreateProfile("k@example.com", "", kPassword, code, text));
  EXPECT_EQ(code, CERT_CREATION_ERROR);
  EXPECT_EQ(text, "Could not create certificate signing request (detailed error is 12)");
  EXPECT_TRUE(logged(LogLevel::error, "createCsr failed: " + text));
  EXPECT_TRUE(portal.requests().empty());
  EXPECT_TRUE(snapshot(users()).empty());
}

TEST_F(PortalTest, BlankLinesBetweenHeaderLinesAreNoFields) {
  // The reply splits into status, empty, message, empty, PEM. With the empty lines dropped the
  // usual three fields remain, where counting them would put an empty text in the message's place.
  answerRegister([](const std::string& pem) { return "0\n\nSigned\n\n" + pem; });
  int code = -1;
  std::string text;
  ASSERT_TRUE(createWithPassword("blank@example.com", code, text)) << text;
  EXPECT_TRUE(storedProfileOpens("blank@example.com"));
}

TEST_F(PortalTest, ACertificateThatCannotBeSavedLeavesNoKey) {
  // A folder with the certificate's name makes writing that file fail after the portal has already
  // signed, without any change of permissions.
  fs::create_directories(users() + "/jam_at_example.com.crt");  // in the certificate's way
  int code = 0;
  std::string text;
  EXPECT_FALSE(createWithPassword("jam@example.com", code, text));
  EXPECT_EQ(code, CERT_SAVING_ERROR);
  // The key must not stay under either of its two names, or a private key without certificate
  // would be left in the users folder.
  EXPECT_FALSE(fs::exists(users() + "/jam_at_example.com.tpk"));
  EXPECT_FALSE(fs::exists(users() + "/jam_at_example.com.key"));
}

TEST_F(PortalTest, AnUnreachablePortalLeavesNoKey) {
  {
    // The configuration keeps pointing at this portal after the block has ended it, so the
    // connection is refused while the fixture's own portal still runs unused.
    FakePortal gone;
    gone.becomeConfiguredPortal();
  }
  int code = 0;
  std::string text;
  EXPECT_FALSE(createWithPassword("lost@example.com", code, text));
  EXPECT_EQ(code, CERT_SIGNING_ERROR);
  EXPECT_EQ(text, "Error submitting certificate request");
  EXPECT_TRUE(snapshot(users()).empty());
}

TEST_F(PortalTest, AnIdThatLooksLikeAPathStaysInsideUsers) {
  int code = 0;
  std::string text;
  ASSERT_TRUE(createWithPassword("../x", code, text)) << text;
  // Walks the whole data directory, because a file that had escaped by one level would not show up
  // in a snapshot of the users folder.
  for (const auto& file : snapshot(home.dataDir())) {
    EXPECT_TRUE(file.first.rfind("users/", 0) == 0 || file.first.rfind("roots/", 0) == 0)
        << file.first;
  }
  // The id is changed only for the file name; the profile is still found under the id as it was
  // given.
  EXPECT_TRUE(storedProfileOpens("../x"));
}

TEST_F(PortalTest, OnlyHttpsIsAccepted) {
  // Replaces the https scheme while this object lives. The portal is configured again afterwards,
  // since its settings belong to the configuration before.
  test::TestConfiguration plainScheme({"portalUrlScheme=http://"});
  portal.becomeConfiguredPortal();
  PortalFacade facade(Configuration::urlPortalHost());
  int code = 0;
  std::string text;
  EXPECT_FALSE(facade.portalCreateProfile("a@example.com", kPassword, kPassword, code, text));
  EXPECT_EQ(code, CERT_SIGNING_ERROR);
  EXPECT_FALSE(facade.portalCreateTokenProfile("a@example.com", kPassword, kToken, code, text));
  EXPECT_FALSE(facade.portalSignup("a@example.com", kPassword, code, text));
  EXPECT_FALSE(facade.portalRequestPasswordReset("a@example.com"));
  EXPECT_TRUE(portal.requests().empty());
  // An empty request list alone could also mean a connection that failed halfway. This count shows
  // that the client did not even connect without encryption.
  EXPECT_EQ(portal.plainConnections(), 0u);
}

TEST_F(PortalTest, SignupStatusesBecomeCodesAndLogLines) {
  // Each row is a reply and what the client makes of it. On success the code is still
  // INTERNAL_ERROR, so callers must go by the return value. Statuses 4 and 5 both become
  // SYSTEM_ERROR, and numbers without a meaning such as 9 or -1 keep INTERNAL_ERROR with their
  // message. "+5" is read as 5, while 99999999999 does not fit a 32-bit integer and counts as
  // malformed like "abc". With HTTP status 503 the body is ignored and the result equals that of
  // an empty reply.
  const struct {
    std::string reply;
    int httpStatus;
    bool ok;
    int code;
    std::string text;
    std::string logLine;
  } cases[] = {
      {"0\nWelcome", 200, true, INTERNAL_ERROR, "Welcome",
       "Successfully requested account creation for user s@example.com"},
      {"0", 200, true, INTERNAL_ERROR, "",
       "Successfully requested account creation for user s@example.com"},
      {"1\nOops", 200, false, INTERNAL_ERROR, "Oops",
       "Sign up failed - portal error code 1 (tarvo ec 2000025): Oops"},
      {"2\nBad address", 200, false, INVALID_EMAIL_ADDRESS, "Bad address",
       "Sign up failed - portal error code 2 (tarvo ec 2000051): Bad address"},
      {"3\nTaken", 200, false, EMAIL_ADDRESS_IN_USE, "Taken",
       "Sign up failed - portal error code 3 (tarvo ec 2000052): Taken"},
      {"4\nDown", 200, false, SYSTEM_ERROR, "Down",
       "Sign up failed - portal error code 4 (tarvo ec 1000019): Down"},
      {"+5\n\nDown", 200, false, SYSTEM_ERROR, "Down",
       "Sign up failed - portal error code 5 (tarvo ec 1000019): Down"},
      {"9\nOdd", 200, false, INTERNAL_ERROR, "Odd", "Unexpected error 9 from server: Odd"},
      {"-1\nNeg", 200, false, INTERNAL_ERROR, "Neg", "Unexpected error -1 from server: Neg"},
      {"abc\nx", 200, false, PORTAL_LOGIN_FAILURE, "", "Malformed status code from server: abc"},
      {"99999999999\nx", 200, false, PORTAL_LOGIN_FAILURE, "",
       "Malformed status code from server: 99999999999"},
      {"", 200, false, INTERNAL_ERROR, "Empty response from server.",
       "parse failed: Empty response from server."},
      {"0\nWelcome", 503, false, INTERNAL_ERROR, "Empty response from server.",
       "parse failed: Empty response from server."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply + " / " + std::to_string(c.httpStatus));
    // Without this a log line from an earlier row could satisfy the check of a later one, as the
    // first two rows expect the same line.
    capture->clear();
    portal.setHandler("/service/signup",
                      [&c](const PortalRequest&) { return body(c.reply, c.httpStatus); });
    PortalFacade facade(Configuration::urlPortalHost());
    int code = 0;
    std::string text;
    EXPECT_EQ(facade.portalSignup("s@example.com", kPassword, code, text), c.ok);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(text, c.text);
    EXPECT_TRUE(loggedAnywhere(c.logLine)) << c.logLine;
  }
  expectNoSecretLogged();
}

TEST_F(PortalTest, AReplyLongerThanAPortalAnswerIsAFailure) {
  // "0" and then far more than any portal answer: success text first, so only the cap fails it.
  portal.setHandler("/service/signup", [](const PortalRequest&) {
    PortalAnswer answer = body("");
    // That is 1073741824 bytes, far above the limit, so the client has to stop reading on its own
    // and cannot wait for the end of the reply.
    answer.streamBytes = std::uint64_t{1} << 30;
    return answer;
  });
  PortalFacade facade(Configuration::urlPortalHost());
  int code = 0;
  std::string text;
  EXPECT_FALSE(facade.portalSignup("s@example.com", kPassword, code, text));
  // Built from the client's own constant, so the check follows when the limit is changed.
  EXPECT_TRUE(loggedAnywhere("is longer than " + std::to_string(PortalFacade::kMaxReplyBytes)));
  expectNoSecretLogged();
}

TEST_F(PortalTest, PasswordResetRemovesTheProfileOnlyWhenAccepted) {
  int code = 0;
  std::string text;
  ASSERT_TRUE(createWithPassword("r@example.com", code, text)) << text;
  // Holds the profile as it was before any reset, for comparison after the refused one.
  const auto profile = snapshot(users());
  PortalFacade facade(Configuration::urlPortalHost());

  // The client must wait for the answer before it deletes anything: a refused reset leaves the old
  // password valid, and the user still needs this profile.
  portal.setHandler("/reset/", [](const PortalRequest&) { return body("no", 403); });
  EXPECT_FALSE(facade.portalRequestPasswordReset("r@example.com"));
  EXPECT_EQ(snapshot(users()), profile);

  portal.setHandler("/reset/", [](const PortalRequest&) { return body("ok"); });
  EXPECT_TRUE(facade.portalRequestPasswordReset("r@example.com"));
  // Certificate and key are both gone, since the folder held nothing but this profile.
  EXPECT_TRUE(snapshot(users()).empty());
  EXPECT_TRUE(logged(LogLevel::info, "Removed certificate and private key for 'r@example.com'"));

  // Nothing left to remove: still sent, still accepted.
  EXPECT_TRUE(facade.portalRequestPasswordReset("r@example.com"));
  // The missing profile leads to a warning only, as the portal's answer alone decides the result
  // of the call.
  EXPECT_TRUE(
      logged(LogLevel::warn, "Could not remove certificate and private key for 'r@example.com'"));
}

TEST_F(PortalTest, PasswordResetToAnUnreachablePortalKeepsTheProfile) {
  int code = 0;
  std::string text;
  // Made while the fixture's portal still answers; once the configuration points at the stopped
  // one below, no profile could be created.
  ASSERT_TRUE(createWithPassword("r@example.com", code, text)) << text;
  const auto profile = snapshot(users());
  {
    FakePortal gone;
    gone.becomeConfiguredPortal();
  }
  PortalFacade facade(Configuration::urlPortalHost());
  EXPECT_FALSE(facade.portalRequestPasswordReset("r@example.com"));
  // No answer is treated like a refusal, because the client cannot know whether the reset took
  // place.
  EXPECT_EQ(snapshot(users()), profile);
}

}  // namespace
}  // namespace tarvo
