// Streams end to end through the shared library, as a host program uses them: the device world
// runs in a process of its own with the stream behaviour asked for, this process links only
// libtarvo_client_api.so. Each case starts the world on one path, opens a session with the
// profile it stored and a stream to its device. Every connect waits the STUN analysis (at
// least a second: the loopback STUN double does not answer), so each case connects once.
#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tarvo_client_api.h"
#include "world_process.h"

namespace {

using namespace std::chrono_literals;
using shared_library_test::WorldProcess;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

const char* const kPassword = "world password";
const char* const kGreeting = "hello from the device\n";  // the world's greeting line

Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 509);
  return bytes;
}

Bytes fromHex(const std::string& text) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Threads of this process, but the topic service's notifier, which the first connect starts
// and which lives for the process.
int threadCount() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    count += name != "TopicNotifier" ? 1 : 0;
  }
  closedir(dir);
  return count;
}

// The names of this process's threads, for a failure report.
std::string threadNames() {
  std::string names;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names += name + ";";
  }
  closedir(dir);
  return names;
}

int setReceiveTimeout(TarvoStreamHandle stream, std::int32_t milliseconds) {
  return tarvoStreamSetOption(stream, 1, &milliseconds, sizeof milliseconds);
}

// tarvoStreamRead until `size` bytes came or a read failed; the largest block seen.
struct Received {
  Bytes bytes;
  int status = TARVO_OK;
  int largest = 0;
  int emptyBlocks = 0;
};
Received readAll(TarvoStreamHandle stream, std::size_t size) {
  Received r;
  const Clock::time_point end = Clock::now() + 60s;
  while (r.bytes.size() < size && Clock::now() < end) {
    char* block = nullptr;
    int length = -1;
    r.status = tarvoStreamRead(stream, &block, &length);
    if (r.status != TARVO_OK) break;
    r.largest = std::max(r.largest, length);
    r.emptyBlocks += length == 0 ? 1 : 0;
    r.bytes.insert(r.bytes.end(), block, block + length);
    tarvoFree(block);
  }
  return r;
}

class SharedLibraryStream : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarvo-stream-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    dataDir_ = root_ + "/data";
  }
  void TearDown() override {
    if (session_ != 0) tarvoCloseSession(session_);
    session_ = 0;
    tarvoShutdown();
    world_.stop();
    printed_.clear();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // Starts the world on `path` with `streams` as its stream behaviour, writes the client's
  // configuration from what it printed and starts the library with a session of the stored
  // profile. The host to name comes back.
  std::string start(const std::string& path, const std::string& streams) {
    const std::vector<std::string> arguments = {"--path",     path,      "--streams",  streams,
                                                "--password", kPassword, "--data-dir", dataDir_};
    std::string error;
    EXPECT_TRUE(world_.start(arguments, error)) << error;
    std::vector<std::string> config = {"clientPeerWorkers=2",
                                       "clientWebServicePort=0",
                                       "disableReachabilityProbe=1",
                                       "timeoutCP=150",
                                       "maxRetransSP=4",
                                       "rendezvousTimeout=1500",
                                       "localDiscoveryTimeout=300",
                                       "localDiscoveryInterval=50",
                                       "localDiscoveryMaxRetries=1",
                                       "logSetting=*.warn"};
    std::string line;
    bool ready = false;
    while (world_.readLine(line, 120s)) {
      if (line == "ready") {
        ready = true;
        break;
      }
      const std::size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      if (line.compare(0, eq, "config") == 0) config.push_back(line.substr(eq + 1));
      printed_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    EXPECT_TRUE(ready) << "the world did not start";
    if (!ready) return "";
    {
      std::ofstream out(dataDir_ + "/tarvo_config.ini");
      for (const auto& l : config) out << l << "\n";
    }
    EXPECT_EQ(tarvoStartup(dataDir_.c_str()), TARVO_OK);
    EXPECT_EQ(tarvoOpenSession(&session_, printed_["email"].c_str(), kPassword), TARVO_OK);
    return printed_.count("lanHost") != 0 ? printed_["lanHost"] : printed_["spId"];
  }

  // Closes the session, shuts the library down and ends the world, which must exit cleanly.
  void finish() {
    EXPECT_EQ(tarvoCloseSession(session_), TARVO_OK);
    session_ = 0;
    EXPECT_EQ(tarvoShutdown(), TARVO_OK);
    world_.finish();
    EXPECT_TRUE(WIFEXITED(world_.exitStatus()) && WEXITSTATUS(world_.exitStatus()) == 0)
        << world_.exitStatus();
  }

  std::string root_;
  std::string dataDir_;
  WorldProcess world_;
  std::map<std::string, std::string> printed_;
  TarvoSessionHandle session_ = 0;
};

TEST_F(SharedLibraryStream, AMegabyteEchoedOnEachPath) {
  struct Case {
    const char* name;
    const char* path;
    int type;  // the world's gateways take the unencrypted gateway handshake (4)
  };
  const Case cases[] = {
      {"direct", "direct", 1},
      {"tcp relay", "tcp", 4},
      {"web-socket relay", "websocket", 4},
      {"LAN, pre-shared key", "lan", 0},
  };
  const Bytes sent = pattern(1024 * 1024);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string host = start(c.path, "echo");
    if (HasFatalFailure() || HasFailure()) return;
    if (printed_.count("lanHost") != 0) {
      const Bytes id = fromHex(printed_["pskId"]);
      const Bytes key = fromHex(printed_["psk"]);
      ASSERT_EQ(tarvoSetLocalConnectionPsk(session_, host.c_str(), id.data(), key.data()),
                TARVO_OK);
    }
    TarvoStreamHandle stream = 0;
    ASSERT_EQ(tarvoStreamOpen(&stream, session_, host.c_str()), TARVO_OK);
    int type = -1;
    EXPECT_EQ(tarvoStreamConnectionType(stream, &type), TARVO_OK);
    EXPECT_EQ(type, c.type);
    ASSERT_EQ(setReceiveTimeout(stream, 20000), TARVO_OK);
    auto back = std::async(std::launch::async, [&] { return readAll(stream, sent.size()); });
    for (std::size_t at = 0; at < sent.size(); at += 64 * 1024) {
      const std::size_t n = std::min<std::size_t>(64 * 1024, sent.size() - at);
      ASSERT_EQ(tarvoStreamWrite(stream, reinterpret_cast<const char*>(sent.data() + at),
                                 static_cast<int>(n)),
                TARVO_OK);
    }
    const Received r = back.get();
    EXPECT_EQ(r.status, TARVO_OK);
    EXPECT_EQ(r.bytes.size(), sent.size());
    EXPECT_TRUE(r.bytes == sent) << "byte-identical";
    EXPECT_LE(r.largest, 1400);
    EXPECT_EQ(tarvoStreamClose(stream), TARVO_OK);
    EXPECT_EQ(tarvoStreamClose(stream), TARVO_INVALID_STREAM);
    finish();
    TearDown();
    SetUp();
  }
}

// A device that greets and then closes: the greeting comes before anything is written, then
// the end of its data is 25, and stays so.
TEST_F(SharedLibraryStream, TheGreetingComesFirstAndTheDevicesCloseEndsTheReads) {
  const std::string host = start("direct", "greeting-close");
  ASSERT_FALSE(HasFailure());
  TarvoStreamHandle stream = 0;
  ASSERT_EQ(tarvoStreamOpen(&stream, session_, host.c_str()), TARVO_OK);
  ASSERT_EQ(setReceiveTimeout(stream, 10000), TARVO_OK);
  std::string read;
  int status = TARVO_OK;
  const Clock::time_point end = Clock::now() + 30s;
  while (status == TARVO_OK && Clock::now() < end) {
    char buffer[5];
    int length = 0;
    status = tarvoStreamReadIntoBuf(stream, buffer, sizeof buffer, &length);
    if (status == TARVO_OK) read.append(buffer, static_cast<std::size_t>(length));
  }
  EXPECT_EQ(read, kGreeting);
  EXPECT_EQ(status, TARVO_STREAM_CLOSED);
  char* block = nullptr;
  int length = -1;
  EXPECT_EQ(tarvoStreamRead(stream, &block, &length), TARVO_STREAM_CLOSED);
  EXPECT_EQ(length, -1);
  EXPECT_EQ(tarvoStreamClose(stream), TARVO_OK);
  finish();
}

// A silent device (it sinks what it gets): reads that find nothing wait as the time-out says;
// then a shutdown with streams open leaves no handle, and no thread, behind.
TEST_F(SharedLibraryStream, SilentStreamReadsAndAShutdownWithStreamsOpen) {
  // One cycle first, so that what lives for the whole process exists before counting.
  ASSERT_EQ(tarvoStartup(root_.c_str()), TARVO_OK);
  ASSERT_EQ(tarvoShutdown(), TARVO_OK);
  const int before = threadCount();

  const std::string host = start("direct", "sink");
  ASSERT_FALSE(HasFailure());
  TarvoStreamHandle stream = 0;
  ASSERT_EQ(tarvoStreamOpen(&stream, session_, host.c_str()), TARVO_OK);

  ASSERT_EQ(setReceiveTimeout(stream, 0), TARVO_OK);
  char* block = nullptr;
  int length = -1;
  EXPECT_EQ(tarvoStreamRead(stream, &block, &length), TARVO_OK);
  EXPECT_EQ(length, 0);
  EXPECT_NE(block, nullptr) << "a zero-length block to free";
  tarvoFree(block);

  ASSERT_EQ(setReceiveTimeout(stream, 300), TARVO_OK);
  char buffer[64];
  length = -1;
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(tarvoStreamReadIntoBuf(stream, buffer, sizeof buffer, &length), TARVO_OK);
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_EQ(length, 0);

  EXPECT_EQ(tarvoStreamWrite(stream, "", 0), TARVO_OK);
  const Bytes sent = pattern(200 * 1024);
  EXPECT_EQ(tarvoStreamWrite(stream, reinterpret_cast<const char*>(sent.data()),
                             static_cast<int>(sent.size())),
            TARVO_OK);

  std::vector<TarvoStreamHandle> streams = {stream};
  for (int i = 0; i < 2; ++i) {
    TarvoStreamHandle more = 0;
    ASSERT_EQ(tarvoStreamOpen(&more, session_, host.c_str()), TARVO_OK);
    streams.push_back(more);
  }
  session_ = 0;  // the shutdown closes it
  ASSERT_EQ(tarvoShutdown(), TARVO_OK);
  for (TarvoStreamHandle s : streams) EXPECT_EQ(tarvoStreamClose(s), TARVO_API_NOT_INITIALIZED);
  const Clock::time_point limit = Clock::now() + 30s;
  while (threadCount() != before && Clock::now() < limit) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(threadCount(), before) << "no thread of the library left: " << threadNames();
  ASSERT_EQ(tarvoStartup(dataDir_.c_str()), TARVO_OK);
  for (TarvoStreamHandle s : streams) {
    EXPECT_EQ(tarvoStreamClose(s), TARVO_INVALID_STREAM) << "unknown after the shutdown";
  }
  ASSERT_EQ(tarvoShutdown(), TARVO_OK);
  world_.finish();
  EXPECT_TRUE(WIFEXITED(world_.exitStatus()) && WEXITSTATUS(world_.exitStatus()) == 0);
}

}  // namespace
