// End to end through the shared library, as a host program uses it: the device world runs in a
// process of its own (testing/world/tools/device_world_main.cpp), this process links only
// libtarvo_client_api.so. Each case starts the world on one path, writes the client's
// configuration from the ports it printed, opens a session with the profile it stored, sets the
// interface and runs device requests; the world prints the requests its device received, which
// must be the golden encodings. Every connect waits the STUN analysis (at least a second: the
// loopback STUN double does not answer), so each case connects once.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tarvo_client_api.h"
#include "world_process.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using shared_library_test::WorldProcess;

// The world gets this through --password and tarvoOpenSession gets it too, so one constant keeps
// both sides equal.
const char* const kPassword = "world password";

// Both ends work from this one text: SetUp saves it as interface.xml for the world, and start
// hands it to tarvoRpcSetDefaultInterface. Changing a query's id, or the order or type of its
// request parameters, also changes the golden bytes below.
const char* const kInterface = R"(<?xml version="1.0"?>
<utarvo_queries>
  <query id="1" name="ping.json"><request/>
    <response><parameter name="alive" type="uint8"/><parameter name="version" type="uint16"/>
    </response></query>
  <query id="20" name="datapointReadValue.json"><request>
    <parameter name="object" type="uint8"/><parameter name="address" type="uint16"/>
    <parameter name="length" type="uint8"/></request>
    <response><parameter name="value" type="int32"/></response></query>
  <query id="21" name="refused.json"><request/><response/></query>
</utarvo_queries>)";

const char* const kPingQuery = "/ping.json?json={\"request\":{}}";
const char* const kReadQuery =
    "/datapointReadValue.json?json={\"request\":{\"object\":3,\"address\":258,\"length\":4}}";
const char* const kRefusedQuery = "/refused.json";
const char* const kPingBytes = "00000001";
// The request as the device must see it: the query id in four bytes, then the parameters in the
// order of the interface. Id 20 is 00000014, object 3 as uint8 is 03, address 258 as uint16 is
// 0102 (high byte first), length 4 is 04. An address above 255 with two different bytes makes a
// swapped byte order show.
const char* const kReadBytes =
    "00000014"
    "03"
    "0102"
    "04";
// Query id 21 and nothing after it, since refused.json has no request parameters.
const char* const kRefusedBytes = "00000015";

// Takes two digits at a time, so "0102" gives the bytes 1 and 2. An odd last digit is ignored and
// an empty text gives no bytes; std::stoul throws on a pair that does not begin with a hex digit.
std::vector<std::uint8_t> fromHex(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  // Written as i + 1 < size because size() - 1 would wrap around to a huge value for an empty
  // text.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

struct Reply {
  // Stays -1 until tarvoRpcInvoke has returned.
  int status = -1;
  std::string text;
};

// Copies the library's string into the reply and gives the original back through tarvoFree, so
// callers own nothing. The text is taken whatever the status is, because a refused request carries
// its error message there.
Reply invoke(TarvoSessionHandle session, const std::string& url) {
  Reply reply;
  char* json = nullptr;
  reply.status = tarvoRpcInvoke(session, url.c_str(), &json);
  if (json != nullptr) {
    reply.text = json;
    tarvoFree(json);
  }
  return reply;
}

// Holds one world and one library session at a time. The order is SetUp, start, the requests,
// TearDown; tests that try several paths run TearDown and SetUp themselves between cases, so both
// must work more than once on the same object.
class SharedLibraryRpc : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/tarvo-rpc-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    dataDir_ = root_ + "/data";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the world is started on it.
    std::ofstream(root_ + "/interface.xml") << kInterface;
  }
  // Also runs after a test that already closed its session and shut down, or that stopped at a
  // failed assertion halfway. The library goes down before the world it talks to, and the folder
  // goes last, once nobody uses its files.
  void TearDown() override {
    if (session_ != 0) tarvoCloseSession(session_);
    tarvoShutdown();
    world_.stop();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // Starts the world with these arguments, reads what it printed, writes the configuration
  // and starts the library on the data directory with a session of the stored profile.
  void start(const std::vector<std::string>& worldArguments) {
    std::vector<std::string> arguments = worldArguments;
    const std::vector<std::string> common = {
        "--interface", root_ + "/interface.xml",
        "--answer",    "ping.json={\"alive\": 1, \"version\": 772}",
        "--answer",    "datapointReadValue.json={\"value\": -2}",
        "--exception", "refused.json=4",
        "--password",  kPassword,
        "--data-dir",  dataDir_};
    arguments.insert(arguments.end(), common.begin(), common.end());
    std::string error;
    ASSERT_TRUE(world_.start(arguments, error)) << error;
    // Fixed settings for the client; the world's own config lines are appended behind them.
    std::vector<std::string> config = {"clientPeerWorkers=2",
                                       "clientWebServicePort=0",
                                       "disableReachabilityProbe=1",
                                       "timeoutCP=150",
                                       "maxRetransSP=4",
                                       "rendezvousTimeout=1500",
                                       "localDiscoveryTimeout=300",
                                       "localDiscoveryInterval=50",
                                       "localDiscoveryMaxRetries=1",
                                       "timeoutRemoteMicroComplete=3000",
                                       "timeoutRemoteMicroXmit=300",
                                       "logSetting=*.warn"};
    std::string line;
    bool ready = false;
    // The 120 s limit is given afresh to each readLine call. When the loop ends without the ready
    // line, the assertion below stops the start-up.
    while (world_.readLine(line, 120s)) {
      if (line == "ready") {
        ready = true;
        break;
      }
      // Splits at the first equals sign, so a value may hold more of them: "config=a=b" gives the
      // key config and the value "a=b". Lines without one are skipped.
      const std::size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq);
      const std::string value = line.substr(eq + 1);
      // The config key can come many times, so each value is collected here; printed_ keeps just
      // the last one.
      if (key == "config") config.push_back(value);
      printed_[key] = value;
    }
    ASSERT_TRUE(ready) << "the world did not start";
    {
      // The enclosing block closes the file before tarvoStartup is called on the folder.
      std::ofstream out(dataDir_ + "/tarvo_config.ini");
      for (const auto& l : config) out << l << "\n";
    }
    ASSERT_EQ(tarvoStartup(dataDir_.c_str()), TARVO_OK);
    ASSERT_EQ(tarvoOpenSession(&session_, printed_["email"].c_str(), kPassword), TARVO_OK);
    char* message = nullptr;
    ASSERT_EQ(tarvoRpcSetDefaultInterface(session_, kInterface, &message), TARVO_OK);
    EXPECT_EQ(message, nullptr);
  }

  std::string root_;
  std::string dataDir_;
  WorldProcess world_;
  // Not emptied by TearDown or SetUp, so entries of an earlier case in the same test remain. A
  // case that prints lanHost therefore belongs at the end of its list: a later one would still
  // find the key and take the LAN branch.
  std::map<std::string, std::string> printed_;
  // 0 means no session. A test that closes the session itself must set this back to 0, or TearDown
  // closes it again.
  TarvoSessionHandle session_ = 0;
};

TEST_F(SharedLibraryRpc, RequestsReachTheDeviceOnEachPath) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {"direct", {"--path", "direct"}},
      {"tcp relay", {"--path", "tcp"}},
      {"web-socket relay", {"--path", "websocket"}},
      {"LAN, pre-shared key", {"--path", "lan"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.arguments);
    // A failed ASSERT inside start returns from start alone; without this check the case would go
    // on with no session.
    if (HasFatalFailure()) return;
    std::string host = printed_["spId"];
    if (printed_.count("lanHost") != 0) {
      host = printed_["lanHost"];
      // The world prints the key and its id as hex text, while the library takes raw bytes. They
      // must be set before the first request, which is what makes the connection.
      const std::vector<std::uint8_t> id = fromHex(printed_["pskId"]);
      const std::vector<std::uint8_t> key = fromHex(printed_["psk"]);
      ASSERT_EQ(tarvoSetLocalConnectionPsk(session_, host.c_str(), id.data(), key.data()),
                TARVO_OK);
    }
    const Reply ping = invoke(session_, "tarvo://" + host + kPingQuery);
    ASSERT_EQ(ping.status, TARVO_OK) << ping.text;
    EXPECT_NE(ping.text.find("\"request\""), std::string::npos) << ping.text;
    EXPECT_NE(ping.text.find("\"alive\" : 1"), std::string::npos) << ping.text;
    // 772 is 0x0304, so a reply cut to one byte or with its bytes swapped would show another
    // number.
    EXPECT_NE(ping.text.find("\"version\" : 772"), std::string::npos) << ping.text;
    const Reply read = invoke(session_, "tarvo://" + host + kReadQuery);
    ASSERT_EQ(read.status, TARVO_OK) << read.text;
    EXPECT_NE(read.text.find("\"response\""), std::string::npos) << read.text;
    // A negative value shows that the int32 is decoded with its sign.
    EXPECT_NE(read.text.find("\"value\" : -2"), std::string::npos) << read.text;
    // The device refuses: 26 with the internal code as the event.
    const Reply refused = invoke(session_, "tarvo://" + host + kRefusedQuery);
    EXPECT_EQ(refused.status, TARVO_FAILED_WITH_JSON_MESSAGE);
    EXPECT_NE(refused.text.find("\"event\" : 2000065"), std::string::npos) << refused.text;
    EXPECT_NE(refused.text.find("\"detail\" : \"NP_E_NO_ACCESS\""), std::string::npos)
        << refused.text;

    ASSERT_EQ(tarvoCloseSession(session_), TARVO_OK);
    session_ = 0;
    ASSERT_EQ(tarvoShutdown(), TARVO_OK);
    const std::vector<std::string> requests = world_.finish();
    // Compares the whole list, so a request sent twice, lost or out of order fails as well as a
    // wrongly encoded one.
    EXPECT_EQ(requests, (std::vector<std::string>{kPingBytes, kReadBytes, kRefusedBytes}));
    EXPECT_TRUE(WIFEXITED(world_.exitStatus()) && WEXITSTATUS(world_.exitStatus()) == 0)
        << world_.exitStatus();
    // Gives the next case a new folder and a stopped world. After the last case this leaves a
    // fresh, unstarted fixture for the framework's own TearDown.
    TearDown();
    SetUp();
  }
}

TEST_F(SharedLibraryRpc, EightThreadsInvokeOnOneSession) {
  start({"--path", "direct"});
  if (HasFatalFailure()) return;
  const std::string url = "tarvo://" + printed_["spId"] + kPingQuery;
  ASSERT_EQ(invoke(session_, url).status, TARVO_OK);  // connects once
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Captures by reference, which holds because the threads are joined before url and failures go
    // out of scope. Failures are counted and checked after the join.
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        const Reply reply = invoke(session_, url);
        if (reply.status != TARVO_OK || reply.text.find("\"version\" : 772") == std::string::npos) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(tarvoCloseSession(session_), TARVO_OK);
  session_ = 0;
  ASSERT_EQ(tarvoShutdown(), TARVO_OK);
  // 8 threads with 10 requests each, plus the one that made the connection: 8 * 10 + 1 = 81.
  EXPECT_EQ(world_.finish().size(), 81u);
}

// ---- tunnels

// A loopback TCP service for the tunnel cases: every connection is answered with the same page
// once its request's blank line came, then closed. One thread; stopped by its destructor.
class PageService {
 public:
  PageService() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is left at 0, so the system picks a free one and getsockname reads it back. If a
    // step fails, port_ stays 0 and no thread runs, which is what the test's check on port()
    // catches.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PageService() {
    stop_ = true;
    // Joins before the listener is closed, so the thread never polls a closed or reused
    // descriptor.
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  // 2000 rows make a body of 58890 bytes, far more than one small packet, so the tunnel has to
  // carry many pieces in order. The text is the same at each call, which lets the test compare
  // against it.
  static std::string page() {
    std::string body;
    for (int i = 0; i < 2000; ++i) body += "row " + std::to_string(i) + " of the device's page\n";
    return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd fd{listener_, POLLIN, 0};
      // Wakes at least every 100 ms to look at stop_ again; a blocking accept would keep the
      // destructor waiting.
      if (::poll(&fd, 1, 100) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string request;
      char buffer[4096];
      // Searches all that has come so far, so a blank line split over two reads is still found. A
      // timeout or a closed connection also leaves the loop, and the answer is then tried anyway.
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd in{client, POLLIN, 0};
        if (::poll(&in, 1, 30000) <= 0) break;
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      const std::string answer = page();
      std::size_t done = 0;
      while (done < answer.size()) {
        // send may take just a part, so done marks where to go on. MSG_NOSIGNAL turns a vanished
        // client into an error return instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(client, answer.data() + done, answer.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(client);
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sends an HTTP GET to the tunnel's local port and reads the answer to its end (at most 30 s).
std::string getThrough(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The limit counts for each recv; when it runs out, the bytes read so far are returned.
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Stays empty when the connection or the send fails, so the caller's comparison with the page
  // fails too.
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buffer[65536];
      // Does not look at Content-Length: the end is the closed connection, so the tunnel must pass
      // on the service's close as well as its bytes.
      for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fd);
  return answer;
}

TEST_F(SharedLibraryRpc, TunnelsCarryAnHttpGetOnEachPath) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {"direct", {"--path", "direct", "--streams", "tunnel"}},
      {"tcp relay", {"--path", "tcp", "--streams", "tunnel"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.arguments);
    if (HasFatalFailure()) return;
    PageService service;
    ASSERT_NE(service.port(), 0);
    TarvoTunnelHandle tunnel = 0;
    // Asks for local port 0 and reads the port in use back through tarvoTunnelInfo below.
    ASSERT_EQ(tarvoTunnelOpenTcp(&tunnel, session_, 0, printed_["spId"].c_str(), "localhost",
                                 service.port()),
              TARVO_OK);
    std::int32_t status = 0;
    const auto end = std::chrono::steady_clock::now() + 60s;
    // Leaves at the first status other than 0, a failure included; the check after the loop tells
    // the two apart.
    while (status == 0 && std::chrono::steady_clock::now() < end) {
      ASSERT_EQ(tarvoTunnelInfo(tunnel, 1, sizeof status, &status), TARVO_OK);
      if (status == 0) std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(status, 2) << "open over an established device connection";
    std::uint16_t port = 0;
    ASSERT_EQ(tarvoTunnelInfo(tunnel, 3, sizeof port, &port), TARVO_OK);
    ASSERT_NE(port, 0);
    EXPECT_EQ(getThrough(port), PageService::page());
    EXPECT_EQ(getThrough(port), PageService::page()) << "a second client, its own stream";
    EXPECT_EQ(tarvoTunnelClose(tunnel), TARVO_OK);
    // The second close must be refused, which shows that the first one retired the handle.
    EXPECT_EQ(tarvoTunnelClose(tunnel), TARVO_INVALID_TUNNEL);
    // Closes the session that is still open here, and does so while the page service is running,
    // since service lives until the end of the loop body.
    TearDown();
    SetUp();
  }
}

}  // namespace
