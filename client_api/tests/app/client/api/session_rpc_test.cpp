// The facade's session and device-request operations through the C interface: opening
// sessions with a stored profile, the interface documents, requests and their error replies.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include "api_fixture.h"
#include "app/client/api/tarvo_client_facade.h"
#include "base/error_catalogue.h"
#include "base_station/test_identities.h"
#include "crypto/certificate.h"
#include "support/stored_profile.h"
#include "tarvo_client_api.h"
#include "util/error_pages.h"

namespace tarvo::test {
namespace {

// It locks the stored profile and is also the right password for logging in with it.
const char* const kPassword = "profile-password";

// This describes a single query, ping.json, that takes no parameters. The tests set it both as the
// default interface and for one named device.
const char* const kDocument = R"(<?xml version="1.0"?>
<utarvo_queries>
  <query id="1" name="ping.json"><request/>
    <response><parameter name="alive" type="uint8"/></response></query>
</utarvo_queries>)";

// Made once: key generation is slow under the sanitizers.
const testing::TestIdentities& identities() {
  // The object is made on the first call and never deleted, so the references handed out stay
  // valid until the process ends.
  static const testing::TestIdentities* made = new testing::TestIdentities;
  return *made;
}

// A parse error is recorded as a test failure, but the function still returns, so the caller's
// checks on the members run as well.
Json::Value parsed(const char* text) {
  Json::Value root;
  std::string errors;
  // newCharReader hands over ownership, so the reader is put into a unique_ptr at once.
  const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  EXPECT_TRUE(reader->parse(text, text + std::strlen(text), &root, &errors)) << errors;
  return root;
}

// Tests that need a running library call start() themselves; the others work on the facade before
// start-up.
class SessionRpcApiTest : public ApiTest {
 protected:
  // Starts the library over a data directory holding the client's profile and its root.
  void start() {
    // The configuration, the profile and its root are written before tarvoStartup, so that they
    // are in place when the library comes up.
    writeConfiguration({"clientPeerWorkers=2", "clientWebServicePort=0",
                        "disableReachabilityProbe=1", "timeoutRemoteMicroComplete=300",
                        "timeoutRemoteMicroXmit=100", "logSetting=*.trace"});
    email_ = storeProfile(home_.dataDir(), *identities().client, kPassword);
    storeRoot(home_.dataDir(), *identities().root);
    ASSERT_EQ(tarvoStartup(nullptr), TARVO_OK);
  }

  // It is filled in by start() and empty before that.
  std::string email_;
};

TEST_F(SessionRpcApiTest, ErrorObjectIsWrittenWithTabsAndSortedMembers) {
  // The whole text is compared, so spacing, member order, the escaped quotes and the missing final
  // newline are all fixed here.
  EXPECT_EQ(TarvoClientFacade::makeErrorJson(2000065, "Title", "Text \"quoted\"", "NP_E_NO_ACCESS"),
            "{\n\t\"error\" : \n\t{\n\t\t\"body\" : \"Text \\\"quoted\\\"\",\n"
            "\t\t\"detail\" : \"NP_E_NO_ACCESS\",\n\t\t\"event\" : 2000065,\n"
            "\t\t\"header\" : \"Title\"\n\t}\n}");
}

TEST_F(SessionRpcApiTest, ErrorRepliesAreHeapCopiesOrNothingForANullOutput) {
  start();
  char* out = nullptr;
  EXPECT_EQ(TarvoClientFacade::rpcErrorToJson(QUERY_MODEL_NO_SUCH_REQUEST, "x.json", &out),
            TARVO_FAILED_WITH_JSON_MESSAGE);
  ASSERT_NE(out, nullptr);
  // The member is copied into a value of its own, because the parsed root is a temporary that is
  // gone after this statement.
  const Json::Value rpc = parsed(out)["error"];
  tarvoFree(out);
  std::string title;
  std::string text;
  // The expected title and text come from the same error code and detail as the reply, so the test
  // does not repeat the wording.
  errorPageTexts(QUERY_MODEL_NO_SUCH_REQUEST, title, text, "", "", "x.json");
  EXPECT_EQ(rpc["event"].asInt(), QUERY_MODEL_NO_SUCH_REQUEST);
  EXPECT_EQ(rpc["header"].asString(), title);
  EXPECT_EQ(rpc["body"].asString(), text);
  EXPECT_EQ(rpc["detail"].asString(), "x.json");

  // The pointer was freed above; clearing it lets the check below show that the second call wrote
  // a new one.
  out = nullptr;
  EXPECT_EQ(TarvoClientFacade::interfaceErrorToJson("bad document", &out),
            TARVO_FAILED_WITH_JSON_MESSAGE);
  ASSERT_NE(out, nullptr);
  const Json::Value parse = parsed(out)["error"];
  tarvoFree(out);
  // Here the message goes into the body and the detail stays empty, while the request error above
  // carries its argument as the detail.
  EXPECT_EQ(parse["event"].asInt(), QUERY_MODEL_PARSE_ERROR);
  EXPECT_EQ(parse["header"].asString(), "Could not parse interface definition");
  EXPECT_EQ(parse["body"].asString(), "bad document");
  EXPECT_EQ(parse["detail"].asString(), "");

  // A null output: 18, nothing allocated (the leak check would see it).
  EXPECT_EQ(TarvoClientFacade::rpcErrorToJson(CONNECT_TIMEOUT, "dev", nullptr), TARVO_FAILED);
  EXPECT_EQ(TarvoClientFacade::interfaceErrorToJson("bad document", nullptr), TARVO_FAILED);
  // Both interface error calls passed this text, yet only one error line is expected.
  EXPECT_EQ(
      lines_->containing(LogLevel::error, "Could not parse XML interface definition: bad document"),
      1);
}

TEST_F(SessionRpcApiTest, ProfileLookUpIsCaseSensitive) {
  start();
  const std::shared_ptr<TarvoClientFacade> facade = clientFacade();
  EXPECT_TRUE(facade->certificateExists(email_));
  std::string upper = email_;
  // Only the first letter changes, so the failed look-up can come from nothing but its case.
  upper[0] = static_cast<char>(std::toupper(upper[0]));
  EXPECT_FALSE(facade->certificateExists(upper));
  // The successful look-up must not write such a line.
  EXPECT_EQ(lines_->containing("Cert '" + upper + "' not found"), 1);
}

TEST_F(SessionRpcApiTest, OperationsBeforeStartUpReturn3) {
  // 77 and the null pointer are markers: finding them unchanged at the end shows that the refused
  // calls wrote no output.
  TarvoSessionHandle handle = 77;
  char* out = nullptr;
  EXPECT_EQ(tarvoOpenSession(&handle, "client@tarvo.test", kPassword), TARVO_API_NOT_INITIALIZED);
  EXPECT_EQ(tarvoOpenSessionBare(&handle), TARVO_API_NOT_INITIALIZED);
  EXPECT_EQ(tarvoRpcInvoke(1, "tarvo://dev/ping.json", &out), TARVO_API_NOT_INITIALIZED);
  EXPECT_EQ(tarvoRpcSetDefaultInterface(1, kDocument, &out), TARVO_API_NOT_INITIALIZED);
  EXPECT_EQ(tarvoRpcSetInterface(1, "dev", kDocument, &out), TARVO_API_NOT_INITIALIZED);
  EXPECT_EQ(handle, 77);
  EXPECT_EQ(out, nullptr);
}

TEST_F(SessionRpcApiTest, OpeningASessionChecksTheProfileFirst) {
  start();
  TarvoSessionHandle first = 0;
  // Handles start at a random value, so this session marks where the counter stands and later
  // handles are compared with it.
  ASSERT_EQ(tarvoOpenSessionBare(&first), TARVO_OK);
  struct Case {
    const char* name;
    std::string email;
    std::string password;
    int status;
    const char* line;
  };
  const Case cases[] = {
      {"no profile for the e-mail", "nobody@tarvo.test", kPassword, TARVO_OPEN_CERT_OR_PK_FAILED,
       "The certificate nobody@tarvo.test could not be found"},
      {"wrong password", email_, "wrong", TARVO_UNLOCK_PK_FAILED, "Login failed, errorCode: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_->clear();
    TarvoSessionHandle handle = 77;
    EXPECT_EQ(tarvoOpenSession(&handle, c.email.c_str(), c.password.c_str()), c.status);
    // A failed login must leave the caller's handle variable as it was.
    EXPECT_EQ(handle, 77);
    EXPECT_EQ(lines_->containing(LogLevel::error, c.line), 1) << lines_->text();
    EXPECT_EQ(lines_->containing("Created new session"), 0);
  }
  // The failed logins left the container as it was: the next handle follows the first.
  TarvoSessionHandle second = 0;
  ASSERT_EQ(tarvoOpenSessionBare(&second), TARVO_OK);
  // The sum is taken in 32 bits so that it wraps as the counter does: after 0xFFFFFFFF the next
  // handle is 0.
  EXPECT_EQ(static_cast<std::uint32_t>(second), static_cast<std::uint32_t>(first) + 1);

  TarvoSessionHandle logged = 0;
  ASSERT_EQ(tarvoOpenSession(&logged, email_.c_str(), kPassword), TARVO_OK);
  EXPECT_EQ(static_cast<std::uint32_t>(logged), static_cast<std::uint32_t>(second) + 1);
  EXPECT_EQ(tarvoCloseSession(logged), TARVO_OK);
}

TEST_F(SessionRpcApiTest, RequestsAndInterfacesOfASession) {
  start();
  TarvoSessionHandle session = 0;
  ASSERT_EQ(tarvoOpenSessionBare(&session), TARVO_OK);
  char* out = nullptr;

  // No interface yet.
  ASSERT_EQ(tarvoRpcInvoke(session, "tarvo://dev/ping.json?json={}", &out),
            TARVO_FAILED_WITH_JSON_MESSAGE);
  ASSERT_NE(out, nullptr);
  Json::Value error = parsed(out)["error"];
  tarvoFree(out);
  // The pointer is reset after each free, so that a later null check shows that a successful call
  // wrote nothing.
  out = nullptr;
  EXPECT_EQ(error["event"].asInt(), RPC_INTERFACE_NOT_SET);
  EXPECT_EQ(error["detail"].asString(), "dev");

  // A refused document: 26 with the reader's text, or 18 without an output.
  ASSERT_EQ(tarvoRpcSetDefaultInterface(session, "<utarvo_queries><query></utarvo_queries>", &out),
            TARVO_FAILED_WITH_JSON_MESSAGE);
  ASSERT_NE(out, nullptr);
  error = parsed(out)["error"];
  tarvoFree(out);
  out = nullptr;
  EXPECT_EQ(error["event"].asInt(), QUERY_MODEL_PARSE_ERROR);
  // rfind with position 0 matches only at the very start, so this is a prefix test; what the
  // reader adds after the heading is left open.
  EXPECT_EQ(error["body"].asString().rfind("The following error(s) occurred: \n", 0), 0u);
  EXPECT_EQ(tarvoRpcSetInterface(session, "dev", "<x", nullptr), TARVO_FAILED);

  ASSERT_EQ(tarvoRpcSetDefaultInterface(session, kDocument, &out), TARVO_OK);
  // This interface belongs to "other" only, so the request to "dev" below has to fall back on the
  // default one. Its error is then no longer RPC_INTERFACE_NOT_SET.
  ASSERT_EQ(tarvoRpcSetInterface(session, "other", kDocument, &out), TARVO_OK);
  EXPECT_EQ(out, nullptr);

  // The bare session has no client peer: the request fails below the manager, and the event
  // is the internal code.
  ASSERT_EQ(tarvoRpcInvoke(session, "tarvo://dev/ping.json", &out), TARVO_FAILED_WITH_JSON_MESSAGE);
  ASSERT_NE(out, nullptr);
  error = parsed(out)["error"];
  tarvoFree(out);
  out = nullptr;
  EXPECT_EQ(error["event"].asInt(), NOT_LOGGED_IN) << error.toStyledString();
  EXPECT_EQ(error["detail"].asString(), "dev");
  // The first request failed too, but its address ended in ?json={}, so its line cannot match this
  // text and the count stays 1.
  EXPECT_EQ(lines_->containing(LogLevel::info,
                               "rpcInvoke on tarvo://dev/ping.json failed with status 2000014"),
            1);
  // A null output: 20.
  EXPECT_EQ(tarvoRpcInvoke(session, "tarvo://dev/ping.json?json={}", nullptr),
            TARVO_ILLEGAL_PARAMETER);

  // A closed handle, and one never handed out.
  ASSERT_EQ(tarvoCloseSession(session), TARVO_OK);
  // All three operations must refuse both handles without writing to the output, which was left
  // null above.
  for (const TarvoSessionHandle handle : {session, TarvoSessionHandle{-1}}) {
    EXPECT_EQ(tarvoRpcInvoke(handle, "tarvo://dev/ping.json", &out), TARVO_INVALID_SESSION);
    EXPECT_EQ(tarvoRpcSetDefaultInterface(handle, kDocument, &out), TARVO_INVALID_SESSION);
    EXPECT_EQ(tarvoRpcSetInterface(handle, "dev", kDocument, &out), TARVO_INVALID_SESSION);
    EXPECT_EQ(out, nullptr);
  }
}

}  // namespace
}  // namespace tarvo::test
