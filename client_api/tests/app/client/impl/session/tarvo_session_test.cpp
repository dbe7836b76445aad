/*
 * Drives a TarvoSession through login, logout, forced re-login, failure and destruction, and
 * checks what it does to the ClientPeer it starts. The fixture writes a client profile and its
 * root certificate to a data directory, and tests then log in against those files. Results are
 * read from return values, from the peer and from captured log lines, so a test clears the capture
 * before a step whose lines must not be mixed with earlier ones. Peers are held in local shared
 * pointers so that their stopped state can still be read after the session has dropped them.
 */
#include "app/client/impl/session/tarvo_session.h"

#include <dirent.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/client/api/web_ui_hooks.h"
#include "app/client/impl/proxy/connection_pool.h"
#include "app/client/impl/utarvo/utarvo_connection_manager.h"
#include "app/client/impl/utarvo/utarvo_connection_wrapper.h"
#include "app/clientpeer/clientpeer.h"
#include "app/common/connection/connection_factory.h"
#include "base/error_catalogue.h"
#include "base/log.h"
#include "base_station/test_identities.h"
#include "crypto/certificate.h"
#include "support/config_fixture.h"
#include "support/data_home.h"
#include "support/log_capture.h"
#include "support/stored_profile.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/wait.h"

namespace tarvo::test {
namespace {

using namespace std::chrono_literals;

const std::string kPassword = "correct horse";

// Counts the threads of this process on Linux, where /proc/self/task holds one directory per
// thread. Entries starting with a dot ("." and "..") are skipped, and the result is 0 if the
// directory cannot be opened.
std::size_t threadCount() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
  }
  return count;
}

// The world's identities, made once (key generation is slow under the sanitizers).
const testing::TestIdentities& identities() {
  // Created on the first call and never deleted, so no destructor runs at exit and the reference
  // stays valid for other static objects.
  static const testing::TestIdentities* made = new testing::TestIdentities;
  return *made;
}

// A data directory with the client's profile under kPassword and the root that issued it.
class TarvoSessionTest : public FreshLogTest {
 protected:
  // The steps depend on their order: configuration, then log, then stored files. A fatal assertion
  // here makes the test body be skipped.
  void SetUp() override {
    configuration_ = std::make_unique<TestConfiguration>(
        std::initializer_list<std::string>{"clientPeerWorkers=2", "clientWebServicePort=0"});
    ASSERT_TRUE(configuration_->readOk());
    // After the configuration, whose reading applies its own log settings.
    resetLog({"*.trace"});
    // The returned name is what login() takes as e-mail, and it equals the id of the certificate
    // the peer later holds.
    email_ = storeProfile(home_.dataDir(), *identities().client, kPassword);
    storeRoot(home_.dataDir(), *identities().root);
  }

  // Logs a session in and stops any thread count from counting warm-up threads of the
  // process (I/O service, log) against a later check.
  std::shared_ptr<TarvoSession> loggedIn() {
    // A failed login is reported by EXPECT, because ASSERT cannot be used in a function that
    // returns a value. The session is then returned anyway, which is why tests such as
    // StopsThePeer assert the peer before they dereference it.
    auto session = TarvoSession::create();
    std::int32_t error = 0;
    EXPECT_TRUE(session->login(email_, kPassword, error, false, nullptr, 0)) << error;
    return session;
  }

  // Declared first, so it is constructed before configuration_ and destroyed after it.
  TestDataHome home_;
  std::unique_ptr<TestConfiguration> configuration_;
  std::string email_;
};

TEST_F(TarvoSessionTest, LoginStartsANamedPeerAndLogoutStopsIt) {
  auto session = TarvoSession::create();
  EXPECT_FALSE(session->isActive());
  EXPECT_FALSE(session->getClientPeer());
  std::int32_t error = 0;
  ASSERT_TRUE(session->login(email_, kPassword, error, false, nullptr, 0)) << error;
  ASSERT_TRUE(session->isActive());
  // This second owner keeps the peer alive past logout(), so isStopped() can be asked once the
  // session no longer hands it out.
  const std::shared_ptr<ClientPeer> peer = session->getClientPeer();
  ASSERT_TRUE(peer);
  EXPECT_TRUE(std::regex_match(peer->name(), std::regex("clientpeer-[0-9]+"))) << peer->name();
  EXPECT_EQ(session->getEmail(), email_);
  EXPECT_FALSE(peer->isStopped());
  // The peer trusts the stored root and holds the stored certificate.
  ASSERT_TRUE(peer->certificate());
  EXPECT_EQ(peer->certificate()->id(), email_);

  EXPECT_TRUE(session->logout());
  EXPECT_FALSE(session->isActive());
  EXPECT_FALSE(session->getClientPeer());
  EXPECT_TRUE(peer->isStopped());
  // A second logout() is harmless but returns false, so the result tells whether a peer was
  // stopped by this call.
  EXPECT_FALSE(session->logout()) << "nothing left to stop";
  // The password appears in no line.
  for (const auto& line : capture->messages()) {
    // SetUp turned trace lines on, so this search covers the most detailed output of login and
    // logout too.
    EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
  }
}

// One way for a login to fail, with the result it must give. The name becomes part of the test's
// name, so it must be unique within the list and made of letters and digits.
struct LoginFailure {
  const char* name;
  // Changes the data directory (or the e-mail) before the login.
  std::function<void(TestDataHome&, std::string& email, std::string& password)> prepare;
  std::int32_t error;
  LogLevel level;    // of the session's line
  const char* line;  // part of it
};

class TarvoSessionFailureTest : public TarvoSessionTest,
                                public ::testing::WithParamInterface<LoginFailure> {};

// Runs a failing login in a process that has already warmed up, then checks the error code, the
// logged-out state, the log line and finally that no additional thread stays behind.
TEST_P(TarvoSessionFailureTest, EndsLoggedOutWithItsCodeAndNoPeerThread) {
  const LoginFailure& c = GetParam();
  // A login and logout first, so that threads the process keeps (I/O service) already run.
  loggedIn()->logout();
  const std::size_t before = threadCount();
  // Copies, so prepare() can alter the credentials without touching the fixture. Its changes to
  // home_ act on the real directory, which belongs to this one test.
  std::string email = email_;
  std::string password = kPassword;
  c.prepare(home_, email, password);
  // Drops the lines of the warm-up login and of prepare(), so that a match below can only come
  // from the failing login.
  capture->clear();

  auto session = TarvoSession::create();
  std::int32_t error = 0;
  EXPECT_FALSE(session->login(email, password, error, false, nullptr, 0));
  EXPECT_EQ(error, c.error) << errorCodeName(error);
  EXPECT_FALSE(session->isActive());
  EXPECT_FALSE(session->getClientPeer());
  EXPECT_TRUE(logged(c.level, c.line)) << c.line;
  // An expected trace line means the failure is put down to user input. The same message must then
  // not appear at error level as well.
  if (c.level == LogLevel::trace) {
    EXPECT_FALSE(logged(LogLevel::error, "Could not read certificate")) << "a trace line only";
  }
  // Polls because a thread may remain listed for a moment after its work is over. The test is "at
  // most" and not "equal", since a warm-up thread that was still ending when "before" was taken
  // may be gone by now.
  EXPECT_TRUE(waitUntil([&] { return threadCount() <= before; }, 10s))
      << threadCount() << " threads, " << before << " before";
}

// The first three cases vary only the credentials, the last two change what is on disk.
// WrongPassword and EmptyPassword share one error code and differ in log level: an empty password
// gives a trace line with a hint, a wrong one an error line.
INSTANTIATE_TEST_SUITE_P(
    Cases, TarvoSessionFailureTest,
    ::testing::Values(
        LoginFailure{
            "UnknownEmail",
            [](TestDataHome&, std::string& email, std::string&) { email = "nobody@tarvo.test"; },
            CERT_ID_NOT_FOUND, LogLevel::trace,
            "Could not read certificate: ec = CERT_ID_NOT_FOUND - invalid username "
            "specified, most likely the reason"},
        LoginFailure{"WrongPassword",
                     [](TestDataHome&, std::string&, std::string& password) { password = "wrong"; },
                     CERT_INVALID_PSW, LogLevel::error,
                     "Could not read certificate: ec = CERT_INVALID_PSW"},
        LoginFailure{"EmptyPassword",
                     [](TestDataHome&, std::string&, std::string& password) { password.clear(); },
                     CERT_INVALID_PSW, LogLevel::trace,
                     "Could not read certificate: ec = CERT_INVALID_PSW - empty password "
                     "specified, most likely the reason"},
        LoginFailure{"UntrustedCertificate",
                     [](TestDataHome& home, std::string& email, std::string&) {
                       // Issued when the case runs, not when the test list is built, and kept for
                       // repeated runs in the same process.
                       static const std::shared_ptr<Certificate> stranger =
                           identities().issue("Stranger", false, "stranger@tarvo.test");
                       // Switches the login to the stranger's profile. It is stored under the
                       // right password, so reading it succeeds and the login fails later, at
                       // verification.
                       email = storeProfile(home.dataDir(), *stranger, kPassword);
                     },
                     CANNOT_VERIFY_CLIENT_CERTIFICATE, LogLevel::error,
                     "Could not verify user certificate: stranger@tarvo.test"},
        LoginFailure{"DataDirectoryIsAFile",
                     [](TestDataHome& home, std::string&, std::string&) {
                       // The directory has to go first, because a regular file cannot be created
                       // at a path where a directory exists.
                       std::filesystem::remove_all(home.dataDir());
                       writeFile(home.dataDir(), "not a folder");
                     },
                     CERT_FILE_NOT_FOUND, LogLevel::error,
                     "Could not login - could not get access to Tarvo data directory "}),
    [](const ::testing::TestParamInfo<LoginFailure>& info) { return info.param.name; });

// Covers the three outcomes of login() on an active session: ignored when not forced, replaced
// when forced, and logged out when forced with bad credentials.
TEST_F(TarvoSessionTest, ALoggedInSessionLogsInAgainOnlyWhenForced) {
  auto session = loggedIn();
  const std::shared_ptr<ClientPeer> first = session->getClientPeer();
  ASSERT_TRUE(first);
  std::int32_t error = 0;

  // Not forced: nothing changes, not even the e-mail.
  EXPECT_TRUE(session->login("other@tarvo.test", "x", error, false, nullptr, 0));
  // The call returned true although its credentials match no stored profile: without force they
  // are not tried, and the running peer stays the same object.
  EXPECT_EQ(session->getClientPeer(), first);
  EXPECT_EQ(session->getEmail(), email_);
  EXPECT_TRUE(logged(LogLevel::debug, "Client already logged in"));

  // Forced: the first peer is stopped and joined before the second is made.
  capture->clear();
  ASSERT_TRUE(session->login(email_, kPassword, error, true, nullptr, 0)) << error;
  const std::shared_ptr<ClientPeer> second = session->getClientPeer();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  // Each peer gets a name of its own, so the log lines of the old and the new one can be told
  // apart.
  EXPECT_NE(second->name(), first->name());
  EXPECT_TRUE(first->isStopped());
  EXPECT_FALSE(second->isStopped());
  EXPECT_TRUE(
      logged(LogLevel::warn, "Login attempted while session was already active - forcing logout"));
  // A copy of the lines, so the positions found below refer to one fixed list.
  const auto lines = capture->messages();
  // Returns the index of the first line containing the text, or lines.size() if there is none. If
  // the "stopped" line is missing, its position is lines.size(), which is not less than any other
  // result, so the comparison below fails.
  const auto at = [&](const std::string& text) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) return i;
    }
    return lines.size();
  };
  EXPECT_LT(at(" stopped, deleting"), at(" initialized and running, client session started"));

  // A forced login that fails leaves the session logged out.
  EXPECT_FALSE(session->login(email_, "wrong", error, true, nullptr, 0));
  EXPECT_EQ(error, CERT_INVALID_PSW);
  EXPECT_FALSE(session->isActive());
  EXPECT_TRUE(second->isStopped());
}

// The guest login succeeds although the password passed differs from the empty one the key was
// stored with. For another profile the same mismatch ends in CERT_INVALID_PSW, as the
// WrongPassword case shows.
TEST_F(TarvoSessionTest, GuestLogsInWithAnEmptyPassword) {
  // The built-in guest profile: self-signed, its key stored without password.
  EVP_PKEY* key = cachedRsaKey(7);
  // The temporary certificate lives until the end of this statement, so the raw pointer from get()
  // is valid for the toCertificate() call and no longer.
  const auto guest = toCertificate(makeCertificate(certFields("guest"), key).get(), key);
  ASSERT_EQ(storeProfile(home_.dataDir(), *guest, ""), "guest");
  auto session = TarvoSession::create();
  std::int32_t error = 0;
  EXPECT_TRUE(session->login("guest", "any password", error, false, nullptr, 0))
      << errorCodeName(error);
  EXPECT_TRUE(session->isActive());
  EXPECT_EQ(session->getEmail(), "guest");
}

struct Ending {
  const char* name;
  // Takes the shared pointer by reference so that an ending can reset the caller's own pointer, as
  // Destruction does.
  std::function<void(std::shared_ptr<TarvoSession>&)> end;
};

class TarvoSessionEndingTest : public TarvoSessionTest,
                               public ::testing::WithParamInterface<Ending> {};

// The local peer pointer outlives the session, so a stopped peer shows that the ending itself
// stopped it and not the peer's own destructor.
TEST_P(TarvoSessionEndingTest, StopsThePeer) {
  auto session = loggedIn();
  const std::shared_ptr<ClientPeer> peer = session->getClientPeer();
  ASSERT_TRUE(peer);
  GetParam().end(session);
  EXPECT_TRUE(peer->isStopped());
  // Null after the Destruction case, where there is no session left to ask.
  if (session) {
    EXPECT_FALSE(session->isActive());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TarvoSessionEndingTest,
    ::testing::Values(Ending{"Logout", [](auto& session) { EXPECT_TRUE(session->logout()); }},
                      Ending{"Close", [](auto& session) { EXPECT_TRUE(session->close()); }},
                      Ending{"Destruction", [](auto& session) { session.reset(); }}),
    [](const ::testing::TestParamInfo<Ending>& info) { return info.param.name; });

// Without a peer close() returns false, whereas the Close case above gets true. The call is traced
// either way.
TEST_F(TarvoSessionTest, CloseOfABareSessionReturnsFalse) {
  auto session = TarvoSession::create();
  EXPECT_FALSE(session->close());
  EXPECT_TRUE(logged(LogLevel::trace, "TarvoSession::close()"));
}

TEST_F(TarvoSessionTest, AbortNeedsAPeer) {
  auto session = TarvoSession::create();
  EXPECT_FALSE(session->abortPendingConnection(7));
  EXPECT_TRUE(logged(LogLevel::error, "Abort invoked on inactive session"));
  session = loggedIn();
  capture->clear();
  // No connection was started here, so true means that the request reached a peer, not that
  // something was aborted.
  EXPECT_TRUE(session->abortPendingConnection(7));
  EXPECT_TRUE(logged(LogLevel::debug, "CP: aborting pending connection on cp instance "));
}

TEST_F(TarvoSessionTest, SharedKeyReachesThePeerOnlyWhenLoggedIn) {
  ClientPeer::Key id{};
  ClientPeer::Key key{};
  // Different fill bytes make a swap of id and key visible in the pair compared below.
  id.fill(0x11);
  key.fill(0x22);
  auto bare = TarvoSession::create();
  // The key bytes go in as bare pointers without a length, so both buffers must be full
  // ClientPeer::Key arrays.
  EXPECT_FALSE(bare->setSharedKey("device.example", id.data(), key.data()));

  auto session = loggedIn();
  EXPECT_TRUE(session->setSharedKey("device.example", id.data(), key.data()));
  const auto stored = session->getClientPeer()->localConnectionPsk("device.example");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, ClientPeer::KeyPair(id, key));
  EXPECT_TRUE(logged(LogLevel::trace, "Set shared key for device.example"));
}

TEST_F(TarvoSessionTest, SessionKeyIsAcceptedExactly) {
  auto session = TarvoSession::create();
  const std::string token = session->getSessionToken();
  ASSERT_EQ(token.size(), 44u);
  EXPECT_EQ(token.back(), '~');
  EXPECT_EQ(token.find_first_of("+/="), std::string::npos) << token;
  EXPECT_EQ(session->getSessionToken(), token) << "stable for the session";
  EXPECT_NE(TarvoSession::create()->getSessionToken(), token) << "random per session";

  EXPECT_TRUE(session->checkSessionKey(token));
  std::string changed = token;
  // The token is random and may already hold 'A' at this place, so the replacement is chosen to
  // differ in either case.
  changed[10] = changed[10] == 'A' ? 'B' : 'A';
  // The wrong keys are one character too long, one too short, changed in one place, empty, and
  // shifted by one. The shifted one still has 44 characters and ends in '~', so checking length
  // and ending would not be enough.
  for (const std::string& wrong :
       {token + "~", token.substr(0, 43), changed, std::string(), token.substr(1) + "~"}) {
    capture->clear();
    EXPECT_FALSE(session->checkSessionKey(wrong)) << wrong;
    EXPECT_TRUE(logged(LogLevel::error, "session key check failed "));
    for (const auto& line : capture->messages()) {
      // The first two wrong keys begin with the real token, so this also catches a log line that
      // merely quotes the refused key.
      EXPECT_EQ(line.find(token.substr(0, 20)), std::string::npos) << line;
    }
  }
}

TEST_F(TarvoSessionTest, ManagersAreMadeOnFirstUseAndTheConnectionCacheAnewAfterRelease) {
  auto session = TarvoSession::create();
  const auto manager = session->getUTarvoConnectionManager();
  ASSERT_TRUE(manager);
  EXPECT_EQ(session->getUTarvoConnectionManager(), manager);
  auto wrapper = std::make_shared<UTarvoGspConnection>(nullptr);
  manager->addConnection("device.example", wrapper);

  session->releaseConnectionManager();
  // The test still owns the old manager, so an empty result means that release cleared its entries
  // and did not just drop the session's reference.
  EXPECT_FALSE(manager->getConnection("device.example")) << "the released cache was cleared";
  const auto fresh = session->getUTarvoConnectionManager();
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, manager);
  EXPECT_FALSE(fresh->getConnection("device.example"));

  const auto tunnels = session->getUTarvoTunnelManager();
  ASSERT_TRUE(tunnels);
  session->releaseConnectionManager();
  EXPECT_EQ(session->getUTarvoTunnelManager(), tunnels) << "lives as long as the session";
}

TEST_F(TarvoSessionTest, ConnectionFactoryComesFromTheSessionsSeam) {
  auto session = TarvoSession::create();
  EXPECT_TRUE(std::dynamic_pointer_cast<FramingConnectionAdapterFactory>(
      session->createConnectionFactory()));
  std::shared_ptr<SessionInterface> seen;
  auto made = std::make_shared<FramingConnectionAdapterFactory>(nullptr);
  // The maker captures locals by reference, so it may be called only while this test body runs.
  session->setConnectionFactoryMaker([&](std::shared_ptr<SessionInterface> over) {
    seen = std::move(over);
    return made;
  });
  EXPECT_EQ(session->createConnectionFactory(), made);
  // The maker is handed the very session that asked, as a shared pointer.
  EXPECT_EQ(seen, session);
}

TEST_F(TarvoSessionTest, HtmlDriverManagerComesFromTheWebUiHook) {
  EXPECT_FALSE(TarvoSession::create()->getHtmlDDManager()) << "no web UI registered";
  std::vector<std::string> names;
  std::weak_ptr<SessionInterface> seen;
  // The factory is registered for the whole process, not for one session. It returns null here, as
  // the test only needs the arguments it is called with.
  WebUiHooks::setHtmlDDManagerFactory(
      [&](const std::string& name, const std::weak_ptr<SessionInterface>& session) {
        names.push_back(name);
        seen = session;
        return std::shared_ptr<HtmlDDManager>();
      });
  auto first = TarvoSession::create();
  auto second = TarvoSession::create();
  // Unregistered before the first assertion: ASSERT_EQ may leave the test early, and the lambda
  // would then refer to dead locals in later tests.
  WebUiHooks::setHtmlDDManagerFactory(nullptr);
  // Two calls although nobody asked for a manager: create() itself invokes the hook.
  ASSERT_EQ(names.size(), 2u);
  // rfind() with start position 0 can only match at the beginning, so this is a prefix test.
  EXPECT_EQ(names[0].rfind("HtmlDDManager-", 0), 0u) << names[0];
  EXPECT_NE(names[0], names[1]) << "differs between live sessions";
  EXPECT_EQ(seen.lock(), second);
  second.reset();
  EXPECT_TRUE(seen.expired()) << "the manager does not keep its session alive";
}

// Four threads mix forced logins, logouts and manager calls on one session. Which operation comes
// last is open, so only the consistency of the final state is checked.
TEST_F(TarvoSessionTest, ConcurrentLoginsAndLogoutsLeaveOnePeerOrNone) {
  auto session = TarvoSession::create();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before those locals go away.
    threads.emplace_back([&, i] {
      std::int32_t error = 0;
      for (int round = 0; round < 2; ++round) {
        // Thread 0 logs in and then out, thread 1 out and then in, and so on, so in either round
        // two threads log in while two log out.
        if ((i + round) % 2 == 0) {
          session->login(email_, kPassword, error, true, nullptr, 0);
        } else {
          session->logout();
        }
        session->getClientPeer();
        session->getUTarvoConnectionManager();
        session->releaseConnectionManager();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto peer = session->getClientPeer();
  EXPECT_EQ(session->isActive(), peer != nullptr);
  if (peer) {
    EXPECT_FALSE(peer->isStopped());
  }
  // Drops the test's only reference to the session, so its destructor must stop a peer that
  // survived the race.
  session.reset();
  if (peer) {
    EXPECT_TRUE(peer->isStopped());
  }
}

}  // namespace
}  // namespace tarvo::test
