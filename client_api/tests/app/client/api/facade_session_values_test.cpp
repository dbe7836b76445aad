// The values a program gives a session's client peer through the C interface: the base-station
// authentication JSON and the pre-shared keys of LAN connections, on a logged-in session and on
// a bare one.
#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "api_fixture.h"
#include "app/client/api/session_container.h"
#include "app/client/api/tarvo_client_facade.h"
#include "app/clientpeer/clientpeer.h"
#include "app/common/connection/session_interface.h"
#include "base_station/test_identities.h"
#include "crypto/certificate.h"
#include "support/hex.h"
#include "support/stored_profile.h"
#include "tarvo_client_api.h"

namespace tarvo::test {
namespace {

using AuthValues = ClientPeer::AuthValues;

// SetUp stores the profile under this password and then logs in with it, so both uses have to stay
// the same value.
const std::string kPassword = "correct horse";

// The identities are built on the first call and then reused by later tests in the same process.
// The pointer is not deleted, so no destructor runs for them at exit.
const testing::TestIdentities& identities() {
  static const testing::TestIdentities* made = new testing::TestIdentities;
  return *made;
}

// A started library with one session logged in with a stored profile and one bare session.
class SessionValuesApiTest : public ApiTest {
 protected:
  // The order matters: the base class runs first because home_ is used right after it, and the
  // configuration, the profile and the root must be on disk before tarvoStartup and the login that
  // relies on them.
  void SetUp() override {
    ApiTest::SetUp();
    writeConfiguration({"clientPeerWorkers=2", "clientWebServicePort=0", "logSetting=*.info"});
    const std::string email = storeProfile(home_.dataDir(), *identities().client, kPassword);
    storeRoot(home_.dataDir(), *identities().root);
    ASSERT_EQ(tarvoStartup(nullptr), TARVO_OK);
    ASSERT_EQ(tarvoOpenSession(&loggedIn_, email.c_str(), kPassword.c_str()), TARVO_OK);
    ASSERT_EQ(tarvoOpenSessionBare(&bare_), TARVO_OK);
    // The peer is taken from the session behind the handle, so a test can seed and read the values
    // directly while the C interface is what changes them.
    const std::shared_ptr<SessionContainer> container = clientFacade()->sessionContainer();
    peer_ = container->getSession(static_cast<std::uint32_t>(loggedIn_))->getClientPeer();
    ASSERT_TRUE(peer_);
  }
  void TearDown() override {
    // The test's own reference goes first, so that it does not keep the client peer alive while
    // the base class closes the sessions.
    peer_.reset();
    ApiTest::TearDown();  // closes both sessions
  }

  std::shared_ptr<ClientPeer> peer_;
  TarvoSessionHandle loggedIn_ = 0;
  TarvoSessionHandle bare_ = 0;
};

TEST_F(SessionValuesApiTest, AuthenticationJsonReplacesThePeersValuesOrChangesNothing) {
  // No accepted case produces this map, so finding it afterwards proves that the call changed
  // nothing.
  const AuthValues seed = {{"seed", "kept"}};
  const struct {
    const char* json;  // NULL: no text
    int status;
    AuthValues values;  // afterwards; the seed when refused
  } cases[] = {
      {nullptr, TARVO_OK, {}},
      {"null", TARVO_OK, {}},
      {"{}", TARVO_OK, {}},
      {R"({"user":"alice","pin":1234,"ratio":1.5,"on":true,"off":false,"none":null,"neg":-7})",
       TARVO_OK,
       {{"user", "alice"},
        {"pin", "1234"},
        {"ratio", "1.5"},
        {"on", "true"},
        {"off", "false"},
        {"none", ""},
        {"neg", "-7"}}},
      {R"({"text":"with \"quotes\" and \u00e9"})",
       TARVO_OK,
       {{"text", "with \"quotes\" and \xc3\xa9"}}},
      {"not json", TARVO_FAILED, seed},
      {R"({"user":"alice","list":[1,2]})", TARVO_FAILED, seed},
      {R"({"user":"alice","inner":{"a":1}})", TARVO_FAILED, seed},
      {"[1,2]", TARVO_FAILED, seed},
      {R"("just text")", TARVO_FAILED, seed},
      {"42", TARVO_FAILED, seed},
      {R"({"user":"alice"} trailing)", TARVO_FAILED, seed},
      {R"({"user":"alice")", TARVO_FAILED, seed},
      {"", TARVO_FAILED, seed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json ? c.json : "(null)");
    // Seeding again on each turn keeps the cases independent. With {"user":"alice","list":[1,2]}
    // the peer must still hold seed=kept and no user entry, so a bad member refuses the whole
    // text. With {} the seed must be gone, because an accepted object replaces the values and does
    // not merge with them.
    peer_->setBasestationAuth(seed);
    EXPECT_EQ(tarvoSetBasestationAuthJson(loggedIn_, c.json), c.status);
    EXPECT_EQ(peer_->basestationAuth(), c.values);
  }
}

TEST_F(SessionValuesApiTest, AuthenticationJsonNeedsALoggedInSession) {
  // The handle is valid and the JSON is good, so the missing login is what fails. Null text, which
  // clears the values on a logged-in session, does not help here either.
  EXPECT_EQ(tarvoSetBasestationAuthJson(bare_, R"({"a":"b"})"), TARVO_FAILED);
  EXPECT_EQ(tarvoSetBasestationAuthJson(bare_, nullptr), TARVO_FAILED);
  // Adding 1000 to the larger of the two handles gives a number that belongs to neither session.
  const TarvoSessionHandle unknown = std::max(loggedIn_, bare_) + 1000;
  EXPECT_EQ(tarvoSetBasestationAuthJson(unknown, R"({"a":"b"})"), TARVO_INVALID_SESSION);
  EXPECT_EQ(tarvoSetBasestationAuthJson(-1, nullptr), TARVO_INVALID_SESSION);
  // Closing turns a handle that worked into an unknown one. The bare session stays open until the
  // shutdown, so its last result shows that the start-up state is tested before the session and
  // its login.
  ASSERT_EQ(tarvoCloseSession(loggedIn_), TARVO_OK);
  EXPECT_EQ(tarvoSetBasestationAuthJson(loggedIn_, nullptr), TARVO_INVALID_SESSION);
  ASSERT_EQ(tarvoShutdown(), TARVO_OK);
  EXPECT_EQ(tarvoSetBasestationAuthJson(bare_, nullptr), TARVO_API_NOT_INITIALIZED);
}

TEST_F(SessionValuesApiTest, PreSharedKeysReachTheLoggedInPeerOnly) {
  ClientPeer::Key keyId{};
  ClientPeer::Key key{};
  // The two arrays share no byte pattern: index 3 holds 0x03 in the id and 0xA3 in the key.
  // Swapped arguments would therefore fail the comparisons below.
  for (std::size_t i = 0; i < key.size(); ++i) {
    keyId[i] = static_cast<std::uint8_t>(i);
    key[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  EXPECT_EQ(tarvoSetLocalConnectionPsk(loggedIn_, "device.test", keyId.data(), key.data()),
            TARVO_OK);
  // The pair is read back from the peer itself, id first and key second. The ASSERT has to come
  // before the optional is dereferenced.
  const std::optional<ClientPeer::KeyPair> stored = peer_->localConnectionPsk("device.test");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->first, keyId);
  EXPECT_EQ(stored->second, key);
  // The key appears in no line, in any form.
  const std::string keyHex = toHex(key.data(), key.size());
  EXPECT_EQ(lines_->containing(keyHex), 0);
  EXPECT_EQ(lines_->containing(std::string(key.begin(), key.end())), 0);

  EXPECT_EQ(tarvoSetLocalConnectionPsk(bare_, "device.test", keyId.data(), key.data()),
            TARVO_FAILED);
  // Either pointer being null refuses the call. The lookup after both attempts shows that neither
  // left half a pair behind for the host.
  EXPECT_EQ(tarvoSetLocalConnectionPsk(loggedIn_, "other.test", keyId.data(), nullptr),
            TARVO_FAILED);
  EXPECT_EQ(tarvoSetLocalConnectionPsk(loggedIn_, "other.test", nullptr, key.data()), TARVO_FAILED);
  EXPECT_FALSE(peer_->localConnectionPsk("other.test"));
  EXPECT_EQ(tarvoSetLocalConnectionPsk(std::max(loggedIn_, bare_) + 1000, "device.test",
                                       keyId.data(), key.data()),
            TARVO_INVALID_SESSION);
  // The handle was good a moment ago, yet the answer is "not initialized" and not "invalid
  // session".
  ASSERT_EQ(tarvoShutdown(), TARVO_OK);
  EXPECT_EQ(tarvoSetLocalConnectionPsk(loggedIn_, "device.test", keyId.data(), key.data()),
            TARVO_API_NOT_INITIALIZED);
}

}  // namespace
}  // namespace tarvo::test
