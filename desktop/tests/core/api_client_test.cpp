/*
 * Runs TApiClient against a fake portal on the local host and checks its return codes, the token
 * it holds, the boxes it shows and its debug lines. The fixture starts the portal with a few
 * users, writes the portal's CA certificate to a file and builds a client that is given this file.
 * Tests bend the portal's answers through the knobs or a prefix handler, then call the client and
 * compare. Tests that expect credentials or a renewed token log in first.
 */
#include "core/api_client.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <QFile>
#include <QTemporaryDir>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "portal/brannic_routes.h"
#include "portal/fake_portal.h"
#include "recorder.h"

namespace brannic {
namespace {

using tarvo::testing::BrannicPortalRoutes;
using tarvo::testing::FakePortal;
using tarvo::testing::PortalPki;

class PortalClientTest : public ::testing::Test {
 protected:
  void SetUp() override { start(PortalPki::ServerCertificate::Trusted); }

  // Called a second time by the certificate tests, which replaces portal, routes, CA file and
  // client together.
  void start(PortalPki::ServerCertificate kind) {
    FakePortal::Options options;
    options.certificate = kind;
    // The routes were built on the old portal, so they go before it is replaced.
    routes_.reset();
    portal_ = std::make_unique<FakePortal>(options);
    routes_ = std::make_unique<BrannicPortalRoutes>(*portal_);
    routes_->addUser("demo", BrannicPortalRoutes::datalogUser("demo", "p2p-user", "p2p-secret"));
    auto barred = BrannicPortalRoutes::datalogUser("pw", "u", "s");
    // An account with flag 10 off, which Login answers with -3.
    barred.flags.reset(10);
    routes_->addUser("barred", barred);
    // Quotes and backslashes in name and password would break a login body put together without
    // escaping.
    routes_->addUser("q\"uo\\te", BrannicPortalRoutes::datalogUser("p\"w\\", "u2", "s2"));
    ASSERT_TRUE(dir_.isValid());
    caFile_ = dir_.path() + "/ca.pem";
    QFile f(caFile_);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray::fromStdString(portal_->caPem()));
    f.close();
    client_ = std::make_unique<TApiClient>(endpoint(portal_->port()));
  }

  TApiClient::Endpoint endpoint(int port) const {
    TApiClient::Endpoint e;
    e.host = "127.0.0.1";
    e.port = port;
    e.caFile = caFile_;
    // Short limits, so a test against a silent server ends soon instead of hanging.
    e.connectTimeoutMs = 3000;
    e.totalTimeoutMs = 3000;
    return e;
  }

  void knobs(const BrannicPortalRoutes::Knobs& k) { routes_->setKnobs(k); }

  QTemporaryDir dir_;
  QString caFile_;
  std::unique_ptr<FakePortal> portal_;
  std::unique_ptr<BrannicPortalRoutes> routes_;
  std::unique_ptr<TApiClient> client_;
  test::MessageRecorder boxes_;
};

TEST_F(PortalClientTest, LoginOutcomes) {
  // The codes tell these failures apart: -1 for an unusable answer, -2 for a wrong password and -3
  // for a missing flag 10. Among these cases only the server error opens a box.
  struct Case {
    const char* name;
    QString user, password;
    BrannicPortalRoutes::Knobs knobs;
    int expected;
    bool loggedIn;
    int boxes;
  } cases[] = {
      {"ok with flag 10", "demo", "demo", {}, 0, true, 0},
      {"flag 10 clear", "barred", "pw", {}, -3, false, 0},
      {"flag 10 cleared by the portal", "demo", "demo", {0, 64, true}, -3, false, 0},
      {"63 flags", "demo", "demo", {0, 63}, -1, false, 0},
      {"wrong password", "demo", "nope", {}, -2, false, 0},
      {"500", "demo", "demo", {500}, -1, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boxes_.shown.clear();
    knobs(c.knobs);
    // A fresh client per case, so no token from an earlier login is left.
    TApiClient client(endpoint(portal_->port()));
    EXPECT_EQ(client.Login(c.user, c.password), c.expected);
    EXPECT_EQ(client.IsLoggedIn(), c.loggedIn);
    EXPECT_EQ(client.token().isEmpty(), !c.loggedIn);
    EXPECT_EQ(static_cast<int>(boxes_.shown.size()), c.boxes);
  }
  knobs({});
  boxes_.shown.clear();
  TApiClient client(endpoint(portal_->port()));
  knobs({500});
  client.Login("demo", "demo");
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].first, MessageKind::Information);
  EXPECT_TRUE(boxes_.shown[0].second.startsWith(
      "ERROR: Could not authenticate. ResponseCode: 500 Internal Server Error"));
}

TEST_F(PortalClientTest, LoginBodyIsValidJsonForAnyText) {
  EXPECT_EQ(client_->Login("q\"uo\\te", "p\"w\\"), 0);
  Json::Value body;
  std::istringstream in(routes_->lastLoginBody());
  ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &body, nullptr));
  EXPECT_EQ(body["Username"].asString(), "q\"uo\\te");
  EXPECT_EQ(body["Password"].asString(), "p\"w\\");
  EXPECT_EQ(body.getMemberNames().size(), 6u);
  // The parsed value sorts its members by name, so their order shows only in the raw text.
  EXPECT_EQ(routes_->lastLoginBody().rfind("{\"Username\":", 0), 0u);  // member order kept
}

TEST_F(PortalClientTest, UnauthorizedLoginShowsNoBox) {
  // A wrong password is reported by the code and a debug line alone, unlike the server error in
  // LoginOutcomes.
  EXPECT_EQ(client_->Login("demo", "wrong"), -2);
  EXPECT_TRUE(boxes_.shown.empty());
  EXPECT_TRUE(client_->debugLines.contains("NOT AUTHENTICATED: Wrong username or password."));
}

TEST_F(PortalClientTest, RefusedConnectionShowsTheNoConnectionBox) {
  // A port that was just free: nothing listens there.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free one, which is released again before the client connects.
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const int port = probe.local_endpoint().port();
  probe.close();
  TApiClient client(endpoint(port));
  EXPECT_EQ(client.Login("demo", "demo"), -1);
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].first, MessageKind::Warning);
  EXPECT_EQ(boxes_.shown[0].second, "No connection to server");
}

TEST_F(PortalClientTest, SetAccessToken) {
  // Blanks alone are no token; the call fails and leaves the client logged out.
  EXPECT_NE(client_->SetAccessToken("   "), 0);
  EXPECT_FALSE(client_->IsLoggedIn());
  EXPECT_EQ(client_->SetAccessToken(" tok"), 0);
  EXPECT_TRUE(client_->IsLoggedIn());
  EXPECT_EQ(client_->token(), "Bearer  tok");  // the jwt unchanged, not trimmed
  TCredentials creds;
  EXPECT_EQ(client_->GetTarvoUserInfo("012345678901", creds), -3);  // unknown to the portal
  const auto requests = portal_->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().header("Authorization"), "Bearer  tok");
}

TEST_F(PortalClientTest, KeepAliveRenewsTokenAndKeepsItWithoutHeader) {
  ASSERT_EQ(client_->Login("demo", "demo"), 0);
  const QString first = client_->token();
  EXPECT_EQ(client_->KeepAlive(), 0);
  const QString second = client_->token();
  EXPECT_NE(second, first);
  // The fourth knob makes the portal answer without the token header.
  knobs({0, 64, false, true});
  EXPECT_EQ(client_->KeepAlive(), 0);
  EXPECT_EQ(client_->token(), second);  // an answer without the header keeps the token
  knobs({});
  TCredentials creds;
  // The kept token must still be good for a request, not merely unchanged in the client.
  EXPECT_EQ(client_->GetTarvoUserInfo("012345678901", creds), 0);
}

TEST_F(PortalClientTest, KeepAliveWithoutLoginIs401) {
  EXPECT_EQ(client_->KeepAlive(), -3);
  EXPECT_TRUE(client_->debugLines.contains("UNAUTHORIZED: Not logged in."));
}

TEST_F(PortalClientTest, DeviceCredentials) {
  ASSERT_EQ(client_->Login("demo", "demo"), 0);
  TCredentials creds;
  EXPECT_EQ(client_->GetTarvoUserInfo("012345678901", creds), 0);
  EXPECT_EQ(creds.Username, "p2p-user");
  EXPECT_EQ(creds.Password, "p2p-secret");
  EXPECT_EQ(portal_->requests().back().target, "/api/v1.2/devices/012345678901/0/Tarvouser");
  for (const QString& line : client_->debugLines) EXPECT_FALSE(line.contains("p2p-secret"));

  // The fifth knob spoils the credentials answer, which shows as -1 and a parse message.
  knobs({0, 64, false, false, true});
  EXPECT_EQ(client_->GetTarvoUserInfo("012345678901", creds), -1);
  EXPECT_TRUE(client_->debugLines.contains("ERROR: Could not parse the result from login."));
}

TEST_F(PortalClientTest, BadCredentialsAnswerIsLoggedWithoutThePassword) {
  ASSERT_EQ(client_->Login("demo", "demo"), 0);
  portal_->setPrefixHandler("/api/v1.2/devices/", [](const tarvo::testing::PortalRequest&) {
    tarvo::testing::PortalAnswer a;
    // The object is complete, but the text after it makes the answer unreadable. ID carries the
    // password, so its value must not reach the log.
    a.body = R"({"User":"u","ID":"hidden-pw"} trailing)";
    return a;
  });
  TCredentials creds;
  EXPECT_EQ(client_->GetTarvoUserInfo("012345678901", creds), -1);
  bool sawLine = false;
  for (const QString& line : client_->debugLines) {
    EXPECT_FALSE(line.contains("hidden-pw"));
    sawLine = sawLine || line.startsWith("s: ");
  }
  // Makes sure the answer was logged at all; otherwise the check in the loop could pass with
  // nothing to look at.
  EXPECT_TRUE(sawLine);
}

// The portal's answers may carry comments; trailing data still makes an answer unreadable.
TEST_F(PortalClientTest, CommentsInAnAnswerAreSkipped) {
  ASSERT_EQ(client_->Login("demo", "demo"), 0);
  portal_->setPrefixHandler("/api/v1.2/devices/", [](const tarvo::testing::PortalRequest&) {
    tarvo::testing::PortalAnswer a;
    // Both comment forms occur. The line break ends the second one; without it the ID member would
    // be part of the comment.
    a.body = "/* device user */ {\"User\":\"u\", // the name\n \"ID\":\"pw\"}";
    return a;
  });
  TCredentials creds;
  EXPECT_EQ(client_->GetTarvoUserInfo("012345678901", creds), 0);
  EXPECT_EQ(creds.Username, "u");
  EXPECT_EQ(creds.Password, "pw");
}

TEST_F(PortalClientTest, OfflineSession) {
  ASSERT_EQ(client_->Login("demo", "demo"), 0);
  // Preset values show whether a failing call touches them: the offline call leaves the name,
  // GetTarvoUserInfo below clears it.
  TCredentials creds{"keep", "keep"};
  EXPECT_NE(client_->GetOfflineSessionCredentials(creds), 0);
  EXPECT_EQ(creds.Username, "keep");
  EXPECT_EQ(client_->BeginOfflineSession(), 0);
  EXPECT_TRUE(client_->IsLocalSession());
  const std::size_t before = portal_->requests().size();
  EXPECT_EQ(client_->GetTarvoUserInfo("012345678901", creds), -1);
  EXPECT_TRUE(creds.Username.isEmpty());
  EXPECT_EQ(portal_->requests().size(), before);  // no request in an offline session
  EXPECT_EQ(client_->GetOfflineSessionCredentials(creds), 0);
  EXPECT_EQ(creds.Username, "p2p-user");
  EXPECT_EQ(creds.Password, "p2p-secret");
}

TEST_F(PortalClientTest, LogoutForgetsEverything) {
  ASSERT_EQ(client_->Login("demo", "demo"), 0);
  EXPECT_EQ(client_->Logout(), 0);
  EXPECT_FALSE(client_->IsLoggedIn());
  EXPECT_TRUE(client_->token().isEmpty());
  EXPECT_EQ(client_->Logout(), -3);
}

TEST_F(PortalClientTest, CertificateOfAnotherCaIsRefused) {
  start(PortalPki::ServerCertificate::Untrusted);
  EXPECT_EQ(client_->Login("demo", "demo"), -1);
  EXPECT_FALSE(client_->IsLoggedIn());
  // Either nothing was recorded or an entry without a method, so no HTTP request got past the
  // refused certificate.
  EXPECT_TRUE(portal_->requests().empty() || portal_->requests().back().method.empty());
}

TEST_F(PortalClientTest, HostNameIsChecked) {
  // A certificate made out to another name is enough to fail the login.
  start(PortalPki::ServerCertificate::OtherName);
  EXPECT_EQ(client_->Login("demo", "demo"), -1);
}

TEST_F(PortalClientTest, StalledServerEndsAtTheTotalTimeout) {
  TApiClient::Endpoint e = endpoint(portal_->port());
  // Well below the 3000 ms connect limit, so the total limit is what ends the call when the sixth
  // knob stalls the answer.
  e.totalTimeoutMs = 300;
  TApiClient client(e);
  knobs({0, 64, false, false, false, true});
  EXPECT_EQ(client.Login("demo", "demo"), -1);
  EXPECT_FALSE(client.IsLoggedIn());
}

}  // namespace
}  // namespace brannic
