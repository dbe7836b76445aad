// Options, the application name, the static resource directory, the progress-event and log
// callback registrations and the network probe, through the C interface.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api_fixture.h"
#include "app/client/api/session_container.h"
#include "app/client/api/tarvo_client_facade.h"
#include "base/configuration.h"
#include "base/environment_common.h"
#include "support/loopback_socket.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "tarvo_client_api.h"

namespace tarvo::test {
namespace {

using namespace std::chrono_literals;

// Sets options and registers callbacks through the C functions, then looks for the effect in the
// facade's settings, the common environment, the configuration or the log. Start-up is the
// dividing line: some options are stored before it and read by the next start-up, while the others
// are refused until it has run. Lines received by the log callbacks go into one process-wide
// store. The probe tests run a small listener thread on loopback, and the client is started with
// that listener's port in its configuration.
const char* const kBadNumber =
    ": bad lexical cast: source type value could not be interpreted as target";

class OptionsApiTest : public ApiTest {
 protected:
  // The list is a copy, so the log setting can be appended without touching the caller's. The file
  // has to be written before tarvoStartup() is called.
  void start(std::vector<std::string> lines = {}) {
    lines.push_back("logSetting=*.info");
    writeConfiguration(lines);
    ASSERT_EQ(tarvoStartup(nullptr), TARVO_OK);
  }
};

// Fetches the settings anew at each call, before start-up too, so a check sees the effect of the
// option just set.
TarvoClientFacade::Settings settings() { return clientFacade()->settings(); }

TEST_F(OptionsApiTest, TheSixStartUpOptionsWorkBeforeStartUpTheOthersNeedIt) {
  struct Case {
    const char* name;
    const char* value;
    int status;
    // The cases share one facade and run in order, so a refused value is checked against the last
    // accepted one: "+5" stores 5, and the five bad values after it must all leave 5. An empty
    // function means there is nothing to check.
    std::function<void()> check;  // after the call
  };
  // Both flag options write configBackup. Text not recognised as true, such as "True" or "on",
  // clears the flag and still returns TARVO_OK.
  const auto flag = [](bool expected) {
    return [expected]() { EXPECT_EQ(settings().configBackup, expected); };
  };
  // The limits are those of a 32-bit int: 2147483648 is one too many and refused, -2147483648 just
  // fits. The latter is written as -2147483647 - 1 below because 2147483648 does not fit an int as
  // a literal.
  const auto port = [](int expected) {
    return [expected]() { EXPECT_EQ(settings().clientWebServicePort, expected); };
  };
  const Case cases[] = {
      {"language", "de", TARVO_OK,
       [] { EXPECT_EQ(CommonEnvironment::instance()->getLanguage(), "de"); }},
      {"backupConfig", "true", TARVO_OK, flag(true)},
      {"backupConfig", "True", TARVO_OK, flag(false)},  // case-sensitive
      {"cleanupConfig", "1", TARVO_OK, flag(true)},     // the same flag
      {"cleanupConfig", "on", TARVO_OK, flag(false)},
      {"backupConfig", "yes", TARVO_OK, flag(true)},
      {"configFileName", "custom.ini", TARVO_OK,
       [] { EXPECT_EQ(settings().configFileName, "custom.ini"); }},
      {"clientWebServicePort", "4711", TARVO_OK, port(4711)},
      {"clientWebServicePort", "+5", TARVO_OK, port(5)},
      {"clientWebServicePort", "12a", TARVO_ILLEGAL_PARAMETER, port(5)},  // previous value kept
      {"clientWebServicePort", "", TARVO_ILLEGAL_PARAMETER, port(5)},
      {"clientWebServicePort", " 7", TARVO_ILLEGAL_PARAMETER, port(5)},
      {"clientWebServicePort", "+", TARVO_ILLEGAL_PARAMETER, port(5)},
      {"clientWebServicePort", "2147483648", TARVO_ILLEGAL_PARAMETER, port(5)},
      {"clientWebServicePort", "-2147483648", TARVO_OK, port(-2147483647 - 1)},
      {"sessionCleanupThreads", "3", TARVO_OK,
       [] { EXPECT_EQ(settings().sessionCleanupThreads, 3); }},
      {"sessionCleanupThreads", "three", TARVO_ILLEGAL_PARAMETER,
       [] { EXPECT_EQ(settings().sessionCleanupThreads, 3); }},
      {"urlPortalHostName", "portal", TARVO_API_NOT_INITIALIZED, nullptr},
      {"urlPortalDomain", "example.test", TARVO_API_NOT_INITIALIZED, nullptr},
      {"dnsHints", "localhost", TARVO_API_NOT_INITIALIZED, nullptr},
      {"noSuchOption", "x", TARVO_API_NOT_INITIALIZED, nullptr},
      {"Language", "fr", TARVO_API_NOT_INITIALIZED, nullptr},  // names are case-sensitive
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    lines_->clear();
    EXPECT_EQ(tarvoSetOption(c.name, c.value), c.status);
    // Calling an empty std::function would throw.
    if (c.check) c.check();
    // For "12a" the whole line is "Bad value '12a' for clientWebServicePort" followed by the text
    // of Boost's bad_lexical_cast. Options refused for want of start-up must not log it.
    const int badValueLines =
        lines_->exactly(std::string("Bad value '") + c.value + "' for " + c.name + kBadNumber);
    EXPECT_EQ(badValueLines, c.status == TARVO_ILLEGAL_PARAMETER ? 1 : 0) << lines_->text();
  }
}

TEST_F(OptionsApiTest, StartUpReadsTheFileNameAndCleanUpThreadsSetBeforeIt) {
  ASSERT_EQ(tarvoSetOption("configFileName", "custom.ini"), TARVO_OK);
  ASSERT_EQ(tarvoSetOption("sessionCleanupThreads", "3"), TARVO_OK);
  ASSERT_EQ(tarvoSetApplicationName("probe-app"), TARVO_OK);
  // Called directly, since start() would write a configuration first. Here start-up itself has to
  // create the file, under the name set above and not under the default one as well.
  ASSERT_EQ(tarvoStartup(nullptr), TARVO_OK);
  EXPECT_TRUE(std::ifstream(home_.dataFile("custom.ini")).good());
  EXPECT_FALSE(std::ifstream(home_.dataFile("tarvo_config.ini")).good());
  EXPECT_EQ(clientFacade()->sessionContainer()->cleanupThreadCount(), 3u);
  EXPECT_EQ(clientFacade()->settings().applicationName, "probe-app");
}

TEST_F(OptionsApiTest, AfterStartUpUnknownNamesAreRefusedAndThePortalHostIsRebuilt) {
  start();
  EXPECT_EQ(tarvoSetOption("noSuchOption", "some value"), TARVO_ILLEGAL_PARAMETER);
  EXPECT_EQ(lines_->exactly("Illegal option name: noSuchOption (value some value ignored)"), 1)
      << lines_->text();
  // A null name is treated like an unknown one and must not crash.
  EXPECT_EQ(tarvoSetOption(nullptr, nullptr), TARVO_ILLEGAL_PARAMETER);

  // Each half of the host can be changed alone and the other half is kept: first "portal" with the
  // old domain, then "portal" with the new one.
  EXPECT_EQ(tarvoSetOption("urlPortalHostName", "portal"), TARVO_OK);
  EXPECT_EQ(Configuration::urlPortalHost(), "portal.tarvo.invalid");
  EXPECT_EQ(tarvoSetOption("urlPortalDomain", "example.test"), TARVO_OK);
  EXPECT_EQ(Configuration::urlPortalHost(), "portal.example.test");
  // The start-up options still work (for a later start-up).
  EXPECT_EQ(tarvoSetOption("clientWebServicePort", "-1"), TARVO_OK);
  // The value only has to be an int; it is not held to the range of port numbers.
  EXPECT_EQ(clientFacade()->settings().clientWebServicePort, -1);
}

TEST_F(OptionsApiTest, DnsHintsStartAPreCacher) {
  start();
  ASSERT_EQ(tarvoSetOption("dnsHints", "localhost"), TARVO_OK);
  // Logged before tarvoSetOption() returns, so it needs no wait. The lookups run later, which is
  // why the done line does.
  EXPECT_EQ(lines_->exactly("Pre-caching 1 DNS entries"), 1) << lines_->text();
  EXPECT_TRUE(waitUntil([&] { return lines_->exactly("Done pre-caching") == 1; }))
      << lines_->text();
  // One still running at shutdown is stopped there.
  ASSERT_EQ(tarvoSetOption("dnsHints", "localhost;localhost"), TARVO_OK);
  EXPECT_EQ(tarvoShutdown(), TARVO_OK);
}

TEST_F(OptionsApiTest, ApplicationNameStaticResourceDirAndProgressEvents) {
  // None of them needs start-up.
  EXPECT_EQ(tarvoSetApplicationName(""), TARVO_ILLEGAL_PARAMETER);
  EXPECT_EQ(tarvoSetApplicationName(nullptr), TARVO_ILLEGAL_PARAMETER);
  // Both refused names left the default in place.
  EXPECT_EQ(clientFacade()->settings().applicationName, "tarvo-api");
  EXPECT_EQ(tarvoSetApplicationName("brannic"), TARVO_OK);
  EXPECT_EQ(clientFacade()->settings().applicationName, "brannic");

  int userData = 0;
  // Refused before start-up, and again after it at the end of this test, where user data is passed
  // as well.
  EXPECT_EQ(tarvoRegisterForProgressEvent(nullptr, 0), TARVO_FAILED);

  TempDir resources;
  std::ofstream(resources.file("marker.txt")) << "x";
  std::string found;
  EXPECT_EQ(tarvoSetStaticResourceDir(resources.path().c_str()), TARVO_OK);
  ASSERT_TRUE(CommonEnvironment::instance()->findStaticResourceDir(found, "marker.txt"));
  EXPECT_EQ(found, resources.path());
  EXPECT_EQ(tarvoSetStaticResourceDir(nullptr), TARVO_OK);  // the empty text: no override
  // Emptied so that the path found above cannot be mistaken for a new result.
  found.clear();
  // Finding a marker.txt in some other directory would be fine; only the former override must not
  // come back.
  EXPECT_FALSE(CommonEnvironment::instance()->findStaticResourceDir(found, "marker.txt") &&
               found == resources.path());

  start();
  EXPECT_EQ(tarvoRegisterForProgressEvent(&userData, 42), TARVO_FAILED);
}

// What the two log callbacks received; plain functions, as the C interface wants them.
struct CallbackLines {
  // Guards both lists and the flag, since log lines may arrive on another thread than the test's.
  std::mutex mutex;
  std::vector<std::string> first;
  std::vector<std::string> second;
  // Once false it stays false, so one check at the end covers all the lines received.
  bool lengthsMatch = true;
};
// Created at first use and kept until the process ends, so a late callback still finds it. Nothing
// empties it, which is why each line a test looks for has its own text.
CallbackLines& callbackLines() {
  static CallbackLines lines;
  return lines;
}
// The list passed in has to belong to callbackLines(), because it is that object's mutex that gets
// locked.
void record(std::vector<std::string>& to, const char* line, int length) {
  CallbackLines& lines = callbackLines();
  const std::lock_guard<std::mutex> guard(lines.mutex);
  // strlen needs a terminated line. A length that counted the terminator, for example, would clear
  // the flag.
  lines.lengthsMatch = lines.lengthsMatch && std::strlen(line) == static_cast<std::size_t>(length);
  to.emplace_back(line, static_cast<std::size_t>(length));
}
void firstCallback(const char* line, int length) { record(callbackLines().first, line, length); }
void secondCallback(const char* line, int length) { record(callbackLines().second, line, length); }
// The member pointer picks the list. Each comparison adds 0 or 1, so a line that holds the text
// twice counts once.
int received(std::vector<std::string> CallbackLines::*which, const std::string& text) {
  CallbackLines& lines = callbackLines();
  const std::lock_guard<std::mutex> guard(lines.mutex);
  int n = 0;
  for (const std::string& line : lines.*which) n += line.find(text) != std::string::npos;
  return n;
}

TEST_F(OptionsApiTest, OnlyTheNewestLogCallbackReceivesLines) {
  EXPECT_EQ(tarvoRegisterLogCallback(&firstCallback), TARVO_API_NOT_INITIALIZED);
  start();
  ASSERT_EQ(tarvoRegisterLogCallback(&firstCallback), TARVO_OK);
  // A refused option has its value written to the log, which makes it a simple way to produce a
  // line with known text.
  tarvoSetOption("noSuchOption", "line-one");
  ASSERT_TRUE(waitUntil([] { return received(&CallbackLines::first, "line-one") == 1; }));

  ASSERT_EQ(tarvoRegisterLogCallback(&secondCallback), TARVO_OK);
  tarvoSetOption("noSuchOption", "line-two");
  ASSERT_TRUE(waitUntil([] { return received(&CallbackLines::second, "line-two") == 1; }));
  // Checked only after the second callback has received the line, so it is known to have been
  // delivered.
  EXPECT_EQ(received(&CallbackLines::first, "line-two"), 0);
  EXPECT_EQ(received(&CallbackLines::second, "line-one"), 0);
  EXPECT_TRUE(callbackLines().lengthsMatch);

  // A null callback replaces the second and writes nothing.
  ASSERT_EQ(tarvoRegisterLogCallback(nullptr), TARVO_OK);
  tarvoSetOption("noSuchOption", "line-three");
  // Waits until the log itself has the line; checking at once would prove nothing about the
  // callback.
  ASSERT_TRUE(waitUntil([&] { return lines_->containing("line-three") == 1; }));
  EXPECT_EQ(received(&CallbackLines::second, "line-three"), 0);
}

// A TCP service on 127.0.0.1 that sends one byte to each connection (or, silent, nothing), until
// destroyed.
class AnsweringListener {
 public:
  explicit AnsweringListener(bool silent = false) {
    fd_ = bindLoopbackSocket(SOCK_STREAM, port_);
    // Without a socket no thread is started, and the destructor skips what was never opened.
    if (fd_ < 0) return;
    ::listen(fd_, 8);
    // silent is captured by value because the parameter is gone once the constructor returns,
    // while the thread runs on.
    thread_ = std::thread([this, silent] {
      for (;;) {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;  // shut down
        const char byte = '!';
        // With MSG_NOSIGNAL a peer that has already gone gives an error instead of a SIGPIPE that
        // would end the process.
        if (!silent) (void)::send(client, &byte, 1, MSG_NOSIGNAL);
        // The connection stays open until destruction, so a silent listener looks like a service
        // that does not answer, not like one that hangs up.
        clients_.push_back(client);
        // Raised last, so a test that sees the count knows the connection is being held.
        ++accepted_;
      }
    });
  }
  ~AnsweringListener() {
    // Shutting the socket down wakes the blocked accept(), whose error ends the thread. The socket
    // is closed only after the join, so accept() cannot run on a reused descriptor, and clients_
    // is read only when its thread has finished.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    for (int client : clients_) ::close(client);
  }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  std::atomic<int> accepted_{0};
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::vector<int> clients_;  // the accepting thread's
};

TEST_F(OptionsApiTest, TheProbeReachesAnAnsweringLoopbackServiceOnly) {
  EXPECT_EQ(tarvoProbeNetwork(1, "127.0.0.1"), TARVO_API_NOT_INITIALIZED);
  AnsweringListener listener;
  ASSERT_NE(listener.port(), 0);
  // A port nobody listens on any more.
  std::uint16_t closedPort = 0;
  const int closed = bindLoopbackSocket(SOCK_STREAM, closedPort);
  ASSERT_GE(closed, 0);
  ::close(closed);

  const struct {
    std::uint16_t port;
    const char* host;  // NULL: the configured portal host, 127.0.0.1 here
    // Zero and negative times are legal arguments; with the closed port they give the ordinary "no
    // network" status.
    int seconds;
    int status;
  } cases[] = {
      {listener.port(), "127.0.0.1", 30, TARVO_OK},
      {listener.port(), nullptr, 30, TARVO_OK},
      {closedPort, "127.0.0.1", 30, TARVO_NO_NETWORK},
      {closedPort, nullptr, 30, TARVO_NO_NETWORK},
      {closedPort, "127.0.0.1", 0, TARVO_NO_NETWORK},
      {closedPort, "127.0.0.1", -5, TARVO_NO_NETWORK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.port) + " " + (c.host ? c.host : "(null)") + " " +
                 std::to_string(c.seconds));
    // The port comes from the configuration, so each case needs a fresh start-up. The result is
    // ignored because nothing is running in the first round.
    tarvoShutdown();
    startLog();
    start({"probeServicePort=" + std::to_string(c.port), "disableReachabilityProbe=0",
           "urlPortalHostName=127.0.0", "urlPortalDomain=1"});
    EXPECT_EQ(tarvoProbeNetwork(c.seconds, c.host), c.status);
  }
}

TEST_F(OptionsApiTest, OtherFacadeCallsWaitForAProbeToEnd) {
  AnsweringListener silent(true);  // connects, never answers: the probe runs its full time
  ASSERT_NE(silent.port(), 0);
  start({"probeServicePort=" + std::to_string(silent.port()), "disableReachabilityProbe=0"});
  // launch::async forces a thread of its own; a deferred call would not run before get(). The
  // future is declared after the listener, so the listener outlives the probe even if the test
  // leaves early.
  std::future<int> probe =
      std::async(std::launch::async, [] { return tarvoProbeNetwork(3, "127.0.0.1"); });
  // Once the connection is accepted the probe is under way, so the call timed below cannot slip in
  // before it.
  ASSERT_TRUE(waitUntil([&] { return silent.accepted() == 1; }));
  // The probe holds the facade for its 3 s: this call returns only after the probe's wait.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(tarvoSetOption("language", "fr"), TARVO_OK);
  // Less than the full 3 s is asked for, as part of the probe's time has passed before the clock
  // was read.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 1s);
  // Being able to connect is not enough: without an answer the probe reports no network.
  EXPECT_EQ(probe.get(), TARVO_NO_NETWORK);
}

}  // namespace
}  // namespace tarvo::test
