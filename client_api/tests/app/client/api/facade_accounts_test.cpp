// Account sign-up and password reset against the fake portal, and profile removal, through
// the C interface.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api_fixture.h"
#include "app/client/impl/profile_operations.h"
#include "portal/fake_portal.h"
#include "tarvo_client_api.h"

namespace tarvo::test {
namespace {

using tarvo::testing::FakePortal;
using tarvo::testing::PortalAnswer;
using tarvo::testing::PortalRequest;

// Calls the account functions of the C interface and checks three things: the returned status, the
// form fields that arrived at the fake portal, and the log lines. The fixture's start() points the
// client at the portal's port and starts it, and it has to run before a call can give anything but
// the "not initialized" status. Whether a profile exists is checked in the data directory itself,
// not through the facade.
const char* const kPassword = "sesame 4711";

class AccountApiTest : public ApiTest {
 protected:
  // The certificate bundle and the configuration have to be in place before tarvoStartup(). A
  // failed ASSERT in here leaves only this helper; the calling test goes on.
  void start(const FakePortal& portal) {
    ASSERT_TRUE(portal.writeCaBundle(home_.dataDir()));
    writeConfiguration({"logSetting=*.info APP.trace", "urlPortalHostName=127.0.0",
                        "urlPortalDomain=1:" + std::to_string(portal.port())});
    ASSERT_EQ(tarvoStartup(nullptr), TARVO_OK);
  }
  // Takes the data directory from the fixture, so it also works while the client is shut down.
  bool stored(const std::string& id) {
    return ProfileOperations::certificateExists(home_.dataDir(), id);
  }
};

PortalAnswer answer(int status, const std::string& body) {
  PortalAnswer a;
  a.status = status;
  a.body = body;
  return a;
}

TEST_F(AccountApiTest, SignUpStatusesOfThePortalMapToTheirs) {
  EXPECT_EQ(tarvoSignup("new@example.org", kPassword), TARVO_API_NOT_INITIALIZED);
  FakePortal portal;
  start(portal);
  const struct {
    // The HTTP status is 200 in each case; the number on the first line of the body decides. An
    // unlisted number such as 9 gives TARVO_FAILED, whereas a first line without a number counts
    // as a login failure.
    const char* reply;
    int status;
  } cases[] = {
      {"0\nAccount created", TARVO_OK},
      {"2\nNot an e-mail address", TARVO_INVALID_ADDRESS},
      {"3\nAddress in use", TARVO_ADDRESS_IN_USE},
      {"1\nInternal error", TARVO_FAILED},
      {"4\nSystem error", TARVO_FAILED},
      {"5\nSystem error", TARVO_FAILED},
      {"9\nSomething new", TARVO_FAILED},
      {"ok\nno number", TARVO_PORTAL_LOGIN_FAILURE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    lines_->clear();
    // The portal keeps the requests of earlier cases, so each case checks for exactly one more. A
    // repeated attempt after an error reply would fail here.
    const std::size_t before = portal.requests().size();
    portal.setHandler("/service/signup",
                      [&](const PortalRequest&) { return answer(200, c.reply); });
    EXPECT_EQ(tarvoSignup("new@example.org", kPassword), c.status);
    const std::vector<PortalRequest> requests = portal.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().formField("email"), "new@example.org");
    EXPECT_EQ(requests.back().formField("password"), kPassword);
    if (c.status == TARVO_OK) {
      EXPECT_EQ(lines_->containing(LogLevel::trace, "Account creation succeeded in "), 1);
    } else {
      EXPECT_EQ(lines_->containing(LogLevel::error, "Could not create account: status "), 1)
          << lines_->text();
    }
    EXPECT_EQ(lines_->containing(kPassword), 0) << "no password in any line";
  }
}

TEST_F(AccountApiTest, ResetRemovesTheProfileOnlyWhenThePortalAccepted) {
  EXPECT_EQ(tarvoResetAccountPassword("user@example.org"), TARVO_API_NOT_INITIALIZED);
  FakePortal portal;
  start(portal);
  ASSERT_EQ(tarvoCreateSelfSignedProfile("user@example.org", "old password"), TARVO_OK);
  ASSERT_TRUE(stored("user@example.org"));

  portal.setHandler("/reset/", [](const PortalRequest&) { return answer(403, "refused"); });
  EXPECT_EQ(tarvoResetAccountPassword("user@example.org"), TARVO_FAILED);
  EXPECT_TRUE(stored("user@example.org")) << "a refused reset keeps the key";
  EXPECT_EQ(lines_->exactly("Could not request account reset, check earlier log for details"), 1);

  portal.setHandler("/reset/", nullptr);  // the default: 200
  // Cleared so that the removal line counted below can only come from the accepted reset.
  lines_->clear();
  EXPECT_EQ(tarvoResetAccountPassword("user@example.org"), TARVO_OK);
  EXPECT_FALSE(stored("user@example.org"));
  // Calling back() on an empty vector is undefined, so the test stops here if no request came.
  ASSERT_FALSE(portal.requests().empty());
  EXPECT_EQ(portal.requests().back().formField("email"), "user@example.org");
  // The portal call removed it; the facade's own removal found nothing left.
  EXPECT_EQ(lines_->containing(LogLevel::trace,
                               "Certificate removal failed for user "
                               "user@example.org, no biggie"),
            1);

  // Accepted without a local profile at all.
  EXPECT_EQ(tarvoResetAccountPassword("never@example.org"), TARVO_OK);
}

TEST_F(AccountApiTest, ProfileRemovalResults) {
  FakePortal portal;
  start(portal);
  ASSERT_EQ(tarvoCreateSelfSignedProfile("Bench", "pw"), TARVO_OK);
  ASSERT_EQ(tarvoCreateSelfSignedProfile("Kept", "pw"), TARVO_OK);
  // The order matters: the second "Bench" fails only because the first one removed the profile.
  const struct {
    const char* id;
    int status;
  } cases[] = {
      {"Bench", TARVO_OK},
      {"Bench", TARVO_OPEN_CERT_OR_PK_FAILED},  // gone now
      {"bench", TARVO_OPEN_CERT_OR_PK_FAILED},  // ids are case-sensitive
      {"Nobody", TARVO_OPEN_CERT_OR_PK_FAILED},
      {"", TARVO_OPEN_CERT_OR_PK_FAILED},
      {nullptr, TARVO_OPEN_CERT_OR_PK_FAILED},
      {"../Kept", TARVO_OPEN_CERT_OR_PK_FAILED},
  };
  for (const auto& c : cases) {
    // The null id needs a text of its own, since a trace message cannot be built from a null
    // string.
    SCOPED_TRACE(c.id ? c.id : "(null)");
    EXPECT_EQ(tarvoRemoveProfile(c.id), c.status);
  }
  // Counted over the whole loop: one removal succeeded, and the six failures must not log success.
  EXPECT_EQ(lines_->containing(LogLevel::trace, "Cert removed successfully in "), 1);
  EXPECT_FALSE(stored("Bench"));
  // Also shows that "../Kept" did not reach the profile by way of a path step.
  EXPECT_TRUE(stored("Kept"));

  // Before start-up the facade knows no data directory to remove from: nothing is removed.
  ASSERT_EQ(tarvoShutdown(), TARVO_OK);
  startLog();
  // The profile still exists, so this status can only come from the missing start-up.
  EXPECT_EQ(tarvoRemoveProfile("Kept"), TARVO_API_NOT_INITIALIZED);
  EXPECT_TRUE(stored("Kept"));
}

}  // namespace
}  // namespace tarvo::test
