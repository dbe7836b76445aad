// The C interface's promises to a host program that slips or races, through the shared library
// alone: NULL out-parameters give 20 and never crash; functions that need the data directory
// touch nothing before start-up; a shutdown ends in bounded time whatever other threads and
// callbacks do (each scenario runs in a child process that is killed, and the test failed,
// when it does not end in time); a shutdown cuts a portal request in progress; secrets in a
// fetched URL stay out of the log.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tarvo_client_api.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/tarvo_api_contract_XXXXXX";
    if (::mkdtemp(name) != nullptr) path_ = name;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs `scenario` in a child process; the test fails when the child fails or has not ended
// within `limit` (it is then killed).
void runBounded(const std::function<void()>& scenario, std::chrono::seconds limit) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    scenario();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "the scenario did not end within " << limit.count() << " s (hang)";
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a check failed in the child (see above)";
}

// Start-up in a fresh home that keeps local discovery off the network, and a bare session.
void startWithSession(const std::string& home, TarvoSessionHandle& session,
                      const std::string& extraConfig = "") {
  {
    std::ofstream config(home + "/tarvo_config.ini");
    config << "disableLocalDiscovery=1\n" << extraConfig;
  }
  ASSERT_EQ(tarvoStartup(home.c_str()), TARVO_OK);
  ASSERT_EQ(tarvoOpenSessionBare(&session), TARVO_OK);
}

// Runs a shutdown scenario in a child process bounded to 60 s, after start-up in a fresh home,
// with a resource on the library's own pages.
void runWithSelfResource(const std::function<void(TarvoAsyncHandle)>& scenario) {
  TempDir home;
  ASSERT_FALSE(home.path().empty());
  runBounded(
      [&] {
        TarvoSessionHandle session = 0;
        startWithSession(home.path(), session);
        TarvoAsyncHandle resource = 0;
        ASSERT_EQ(tarvoAsyncInit(session, &resource, "tarvo://self/"), TARVO_OK);
        scenario(resource);
      },
      60s);
}

// A flag one thread raises and another waits for, with a time limit.
class Signal {
 public:
  void raise() { raised_.store(true); }
  bool wait(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!raised_.load()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  bool raised() const { return raised_.load(); }

 private:
  std::atomic<bool> raised_{false};
};

// tarvoGetAsyncData into a small buffer: its status.
int readSome(TarvoAsyncHandle resource) {
  char buffer[256];
  int length = 0;
  return tarvoGetAsyncData(resource, buffer, sizeof buffer, &length);
}

// Calls tarvoShutdown on a thread of its own, and says when it is about to.
class ShutdownThread {
 public:
  void start() {
    thread_ = std::thread([this] {
      calling_.raise();
      tarvoShutdown();
    });
    calling_.wait(5s);
    // The shutdown now waits for the lock, or holds it; nothing more to wait for.
    std::this_thread::sleep_for(200ms);
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  ~ShutdownThread() { join(); }

 private:
  std::thread thread_;
  Signal calling_;
};

TEST(ApiContract, NullOutParametersGiveIllegalParameter) {
  TempDir home;
  ASSERT_FALSE(home.path().empty());
  TarvoSessionHandle session = 0;
  startWithSession(home.path(), session);
  char* text = nullptr;
  char** list = nullptr;
  int number = 0;
  char buffer[64];
  const char* const url = "tarvo://self/";
  const struct {
    const char* name;
    std::function<int()> call;
  } cases[] = {
      {"tarvoVersion major", [&] { return tarvoVersion(nullptr, &number); }},
      {"tarvoVersion minor", [&] { return tarvoVersion(&number, nullptr); }},
      {"tarvoVersionString", [&] { return tarvoVersionString(nullptr); }},
      {"tarvoGetCertificates list", [&] { return tarvoGetCertificates(nullptr, &number); }},
      {"tarvoGetCertificates count", [&] { return tarvoGetCertificates(&list, nullptr); }},
      {"tarvoGetLocalDevices list", [&] { return tarvoGetLocalDevices(nullptr, &number); }},
      {"tarvoGetProtocolPrefixes list", [&] { return tarvoGetProtocolPrefixes(nullptr, &number); }},
      {"tarvoGetProtocolPrefixes count", [&] { return tarvoGetProtocolPrefixes(&list, nullptr); }},
      {"tarvoGetSessionToken length",
       [&] { return tarvoGetSessionToken(session, buffer, sizeof buffer, nullptr); }},
      {"tarvoGetSessionToken buffer",
       [&] { return tarvoGetSessionToken(session, nullptr, 64, &number); }},
      {"tarvoGetFingerprint", [&] { return tarvoGetFingerprint("nobody", nullptr); }},
      {"tarvoFetchUrl result",
       [&] { return tarvoFetchUrl(session, url, nullptr, &number, &text); }},
      {"tarvoFetchUrl length", [&] { return tarvoFetchUrl(session, url, &text, nullptr, &text); }},
      {"tarvoFetchUrl MIME type",
       [&] { return tarvoFetchUrl(session, url, &text, &number, nullptr); }},
      {"tarvoSubmitPostData result",
       [&] {
         return tarvoSubmitPostData(session, url, "x", 1, "text/plain", nullptr, &number, &text);
       }},
      {"tarvoSubmitPostData MIME type",
       [&] {
         return tarvoSubmitPostData(session, url, "x", 1, "text/plain", &text, &number, nullptr);
       }},
      {"tarvoOpenSession", [&] { return tarvoOpenSession(nullptr, "a@b.c", "x"); }},
      {"tarvoOpenSessionBare", [&] { return tarvoOpenSessionBare(nullptr); }},
      {"tarvoConnectionType", [&] { return tarvoConnectionType(session, "dev", nullptr); }},
      {"tarvoRpcInvoke", [&] { return tarvoRpcInvoke(session, "tarvo://dev/x.json", nullptr); }},
      {"tarvoAsyncInit", [&] { return tarvoAsyncInit(session, nullptr, url); }},
      {"tarvoStreamOpen", [&] { return tarvoStreamOpen(nullptr, session, "dev"); }},
      {"tarvoStreamRead", [&] { return tarvoStreamRead(1, nullptr, &number); }},
      {"tarvoStreamConnectionType", [&] { return tarvoStreamConnectionType(1, nullptr); }},
      {"tarvoTunnelOpenTcp",
       [&] { return tarvoTunnelOpenTcp(nullptr, session, 0, "dev", nullptr, 80); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), TARVO_ILLEGAL_PARAMETER);
  }
  // The refused tarvoOpenSessionBare made no session: handles go upward one by one.
  TarvoSessionHandle next = 0;
  ASSERT_EQ(tarvoOpenSessionBare(&next), TARVO_OK);
  EXPECT_EQ(static_cast<std::uint32_t>(next), static_cast<std::uint32_t>(session) + 1);
  tarvoCloseSession(next);
  tarvoCloseSession(session);
  tarvoShutdown();
}

TEST(ApiContract, ProfileCallsBeforeStartupTouchNothing) {
  TempDir home;
  TempDir work;
  ASSERT_FALSE(home.path().empty());
  ASSERT_FALSE(work.path().empty());
  runBounded(
      [&] {
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home.path() + "/share").c_str(), 1);
        ASSERT_EQ(::chdir(work.path().c_str()), 0);
        unsigned char fingerprint[16] = {};
        EXPECT_EQ(tarvoGetFingerprint("someone", fingerprint), TARVO_API_NOT_INITIALIZED);
        EXPECT_EQ(tarvoRemoveProfile("someone"), TARVO_API_NOT_INITIALIZED);
        EXPECT_TRUE(fs::is_empty(home.path())) << "something was made in the home";
        EXPECT_TRUE(fs::is_empty(work.path())) << "something was made in the working folder";
      },
      30s);
}

// A blocking fetch whose chunk-ready callback calls tarvoGetAsyncData while another thread's
// shutdown waits for the fetch.
TEST(ApiContract, ABlockingFetchCallingBackDuringAShutdownEnds) {
  runWithSelfResource([](TarvoAsyncHandle resource) {
    struct Context {
      TarvoAsyncHandle resource;
      ShutdownThread shutdown;
      std::atomic<int> readStatus{-1};
    } context;
    context.resource = resource;
    auto callback = [](int status, intptr_t, TarvoUserData user) {
      auto* c = reinterpret_cast<Context*>(user);
      if (status != 1) return;
      c->shutdown.start();
      c->readStatus = readSome(c->resource);
    };
    EXPECT_EQ(
        tarvoAsyncFetchBlocking(resource, callback, reinterpret_cast<TarvoUserData>(&context)),
        TARVO_OK);
    context.shutdown.join();
    EXPECT_NE(context.readStatus.load(), -1);
  });
}

// A blocking POST fetch that waits for tarvoAsyncPostClose from a thread that comes after the
// shutdown began.
TEST(ApiContract, ABlockingPostWaitingForItsCloseDoesNotHoldAShutdown) {
  runWithSelfResource([](TarvoAsyncHandle resource) {
    ASSERT_EQ(tarvoAsyncSetPostDataNoCb(resource, "text/plain"), TARVO_OK);
    std::thread fetcher([resource] {
      tarvoAsyncFetchBlocking(
          resource, [](int, intptr_t, TarvoUserData) {}, 0);
    });
    std::this_thread::sleep_for(200ms);  // the fetch now waits for the POST data's end
    ShutdownThread shutdown;
    shutdown.start();
    const int closed = tarvoAsyncPostClose(resource);
    EXPECT_TRUE(closed == TARVO_OK || closed == TARVO_INVALID_RESOURCE) << closed;
    shutdown.join();
    fetcher.join();
  });
}

// A non-blocking fetch whose callback (on the library's thread) calls tarvoGetAsyncData while
// a shutdown stops that very fetch.
TEST(ApiContract, AFetchCallbackCallingInDuringTheShutdownOfItsResourceEnds) {
  runWithSelfResource([](TarvoAsyncHandle resource) {
    struct Context {
      TarvoAsyncHandle resource;
      Signal inCallback;
      Signal shutdownCalled;
      std::atomic<int> readStatus{-1};
    } context;
    context.resource = resource;
    auto callback = [](int status, intptr_t, TarvoUserData user) {
      auto* c = reinterpret_cast<Context*>(user);
      if (status != 1) return;
      c->inCallback.raise();
      c->shutdownCalled.wait(5s);
      std::this_thread::sleep_for(200ms);  // the shutdown now waits for this fetch
      c->readStatus = readSome(c->resource);
    };
    ASSERT_EQ(tarvoAsyncFetch(resource, callback, reinterpret_cast<TarvoUserData>(&context)),
              TARVO_OK);
    ASSERT_TRUE(context.inCallback.wait(20s));
    context.shutdownCalled.raise();
    EXPECT_EQ(tarvoShutdown(), TARVO_OK);
    EXPECT_NE(context.readStatus.load(), -1);
  });
}

// A non-blocking fetch whose callback calls tarvoShutdown while another thread closes that
// very fetch (the close waits for the callback, the shutdown for the close): the shutdown
// gives up with 24 and both end; a later shutdown does the work.
TEST(ApiContract, AShutdownFromACallbackWhoseResourceIsBeingClosedEnds) {
  runWithSelfResource([](TarvoAsyncHandle resource) {
    struct Context {
      TarvoAsyncHandle resource;
      Signal inCallback;
      std::atomic<int> shutdownStatus{-1};
    } context;
    context.resource = resource;
    auto callback = [](int status, intptr_t, TarvoUserData user) {
      auto* c = reinterpret_cast<Context*>(user);
      if (status != 1) return;
      c->inCallback.raise();
      // The close has begun once it took the resource out; it then waits for this callback.
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (readSome(c->resource) != TARVO_INVALID_RESOURCE &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
      }
      c->shutdownStatus = tarvoShutdown();
    };
    ASSERT_EQ(tarvoAsyncFetch(resource, callback, reinterpret_cast<TarvoUserData>(&context)),
              TARVO_OK);
    ASSERT_TRUE(context.inCallback.wait(20s));
    EXPECT_EQ(tarvoAsyncClose(resource), TARVO_OK);
    EXPECT_EQ(context.shutdownStatus.load(), TARVO_ABORTED);
    // The library still works, and a shutdown from the program's own thread does the work.
    int major = 0;
    int minor = 0;
    EXPECT_EQ(tarvoVersion(&major, &minor), TARVO_OK);
    EXPECT_EQ(tarvoShutdown(), TARVO_OK);
  });
}

// The fake portal program, started with a reply that trickles in at 2 bytes a second.
class PortalProcess {
 public:
  bool start(const std::string& dir) {
    const std::string portFile = dir + "/portal.port";
    caFile_ = dir + "/portal-ca.pem";
    std::vector<std::string> args = {TARVO_FAKE_PORTAL, "--trickle",   "/reset/", "--ca-out",
                                     caFile_,           "--port-file", portFile};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, TARVO_FAKE_PORTAL, nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return false;
    }
    for (int i = 0; i < 600; ++i) {
      std::ifstream file(portFile);
      if (file >> port_ && port_ > 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  ~PortalProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  int port() const { return port_; }
  const std::string& caFile() const { return caFile_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string caFile_;
};

TEST(ApiContract, AShutdownCutsAPortalRequestThatTricklesIn) {
  TempDir home;
  ASSERT_FALSE(home.path().empty());
  PortalProcess portal;
  ASSERT_TRUE(portal.start(home.path()));
  fs::create_directories(home.path() + "/roots");
  fs::copy_file(portal.caFile(), home.path() + "/roots/cacert.pem");
  runBounded(
      [&] {
        TarvoSessionHandle session = 0;
        startWithSession(
            home.path(), session,
            "urlPortalHostName=127.0.0\nurlPortalDomain=1:" + std::to_string(portal.port()) + "\n");
        std::atomic<int> reset{-1};
        std::thread resetter([&reset] { reset = tarvoResetAccountPassword("user@example.org"); });
        std::this_thread::sleep_for(1s);  // the reply now trickles in
        EXPECT_EQ(tarvoShutdown(), TARVO_OK);
        resetter.join();
        EXPECT_EQ(reset.load(), TARVO_FAILED);
      },
      30s);
}

TEST(ApiContract, SecretsInAFetchedUrlStayOutOfTheLog) {
  TempDir home;
  ASSERT_FALSE(home.path().empty());
  runBounded(
      [&] {
        static std::mutex mutex;
        static std::string lines;
        TarvoSessionHandle session = 0;
        startWithSession(home.path(), session);
        ASSERT_EQ(tarvoRegisterLogCallback([](const char* line, int length) {
                    const std::lock_guard<std::mutex> guard(mutex);
                    lines.append(line, static_cast<std::size_t>(length)).append("\n");
                  }),
                  TARVO_OK);
        char* data = nullptr;
        int length = 0;
        char* mime = nullptr;
        tarvoFetchUrl(session, "tarvo://self/show_error?session_key=KEY4711&password=PW4711", &data,
                      &length, &mime);
        tarvoFree(data);
        tarvoFree(mime);
        tarvoShutdown();
        const std::lock_guard<std::mutex> guard(mutex);
        EXPECT_NE(lines.find("fetchUrl("), std::string::npos) << lines;
        EXPECT_EQ(lines.find("KEY4711"), std::string::npos);
        EXPECT_EQ(lines.find("PW4711"), std::string::npos);
      },
      60s);
}

}  // namespace
