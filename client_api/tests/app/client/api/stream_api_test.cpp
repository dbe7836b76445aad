// The seven stream functions of the C interface, called in this process (the static library).
// Most cases run over an in-memory framing pair whose far end plays the device's stream side
// (sessions get it through their connection factory); the end-to-end cases connect a logged-in
// session to the world's device on each of its paths.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api_fixture.h"
#include "app/client/api/session_container.h"
#include "app/client/api/tarvo_client_facade.h"
#include "app/client/api/tarvo_client_stream.h"
#include "app/client/impl/proxy/connection_pool.h"
#include "app/client/impl/session/tarvo_session.h"
#include "app/client/impl/utarvo_stream/utarvo_stream.h"
#include "app/clientpeer/clientpeer.h"
#include "app/common/connection/connection_factory.h"
#include "app/common/connection/framing_connection_adapter.h"
#include "base/error_catalogue.h"
#include "comm/streaming/streamc.h"
#include "device/local_connect_responder.h"
#include "framework/automatalist.h"
#include "streaming/stream_peer.h"
#include "support/stored_profile.h"
#include "support/wait.h"
#include "support/world_client.h"
#include "tarvo_client_api.h"
#include "util/stun/stun_client.h"
#include "world/device_world.h"

namespace tarvo::test {
namespace {

using namespace std::chrono_literals;
using testing::CallbackFraming;
using testing::PeerBehaviour;
using testing::StreamFramingPair;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Drives the C stream functions against a peer that the tests control. StreamApiTest builds a
// session whose connection factory hands out one end of an in-memory framing pair, sets the far
// end's behaviour, opens a stream by handle and checks statuses, outputs and log lines together.
// StreamApiWorldTest swaps the pair for a running world and a logged-in session, so the same calls
// cross real paths. In both fixtures the library starts before the far end's streams exist and the
// far end is torn down before the library stops.
const char kDevice[] = "012345678901";
const std::string kGreeting = testing::kPeerGreeting;

// Hands out adapters (micro device) over the framing the test gives; none when it gives none.
class FramingFactory : public ConnectionFactory {
 public:
  // The function is kept and called again for each connect, not once here, so a test can count
  // connects or let a framing that has since ended turn into a failed connect.
  explicit FramingFactory(std::function<std::shared_ptr<Framing>()> make)
      : make_(std::move(make)) {}
  // The device name is ignored: the framing decides where a connect leads. With no framing the
  // connection argument stays untouched and UNSPECIFIED_ERROR is reported, the number that
  // OpenFailuresLeaveTheHandleUnwritten later looks for in the error line.
  bool createConnection(std::shared_ptr<AbstractConnection>& connection, const std::string&,
                        std::int32_t& error) override {
    std::shared_ptr<Framing> framing = make_();
    if (!framing) {
      error = UNSPECIFIED_ERROR;
      return false;
    }
    connection = std::make_shared<FramingConnectionAdapter>(framing, true);
    error = OK;
    return true;
  }
  bool abortAll() override { return true; }

 private:
  std::function<std::shared_ptr<Framing>()> make_;
};

// The i / 251 term keeps the bytes from repeating every 256: byte 0 is 0, but byte 256 is 256 * 13
// + 1, which is 1 after the cast. Byte 1400 is 18200 + 5, cut to 29, so a lost, doubled or swapped
// 1400-byte block shows up in a comparison.
Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + i / 251);
  return bytes;
}

// Option 1 takes exactly a 4-byte value, which is why the parameter is an int32_t and its own size
// is passed on. 0 makes a read return at once.
int setReceiveTimeout(TarvoStreamHandle stream, std::int32_t milliseconds) {
  return tarvoStreamSetOption(stream, 1, &milliseconds, sizeof milliseconds);
}

// Reads with tarvoStreamRead until `size` bytes came or a read fails; every block is at most
// 1400 bytes. The last status is kept.
struct ReadResult {
  // An OK status alone does not mean that everything arrived: it is also what remains when the 60
  // s run out, so callers compare the bytes too.
  Bytes bytes;
  int status = TARVO_OK;
  std::size_t largest = 0;
};
// An OK read of 0 bytes is a time-out of the stream, not an end, so the loop goes on. The deadline
// is looked at only between reads; a single read can overrun it by the stream's own receive
// time-out.
ReadResult readAll(TarvoStreamHandle stream, std::size_t size) {
  ReadResult result;
  const Clock::time_point end = Clock::now() + 60s;
  while (result.bytes.size() < size && Clock::now() < end) {
    char* block = nullptr;
    int length = -1;
    result.status = tarvoStreamRead(stream, &block, &length);
    // Leaves before the copy and the free, since a failed read hands out no block.
    if (result.status != TARVO_OK) break;
    result.largest = std::max(result.largest, static_cast<std::size_t>(length));
    result.bytes.insert(result.bytes.end(), block, block + length);
    tarvoFree(block);
  }
  return result;
}

// Gives each test a started library and a fresh framing pair. Tests make a session with
// pairSession or addSession, then a stream with open.
class StreamApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // The configuration is written before tarvoStartup so that the start finds it. The pair comes
    // after the start because its streams need the library's IO service.
    writeConfiguration({"streamDefaultTimeoutMsec=200", "streamDefaultWindowSize=64",
                        "logSetting=*.info DEFAULT.trace"});
    ASSERT_EQ(tarvoStartup(nullptr), TARVO_OK);
    StreamFramingPair::Options options;
    options.peerConfig = testing::streamTestConfig();
    pair_ = std::make_unique<StreamFramingPair>(options);
  }
  void TearDown() override {
    // The far end's streams run on the library's IO service: they go before it does.
    pair_.reset();
    lastSession_.reset();
    ApiTest::TearDown();
    // Checked after the base class has finished, so a client stream object that outlives its test
    // fails that test and not a later one.
    EXPECT_EQ(UTarvoStream::liveCount(), 0);
  }

  // A session whose connects give adapters over `make`'s framings.
  TarvoSessionHandle addSession(std::function<std::shared_ptr<Framing>()> make) {
    // The maker copies `make` into each factory, so whatever the function captured lives as long
    // as the session can connect. That matters for captured framings: a shared pointer keeps one
    // alive, a weak one does not.
    std::shared_ptr<TarvoSession> session = TarvoSession::create();
    session->setConnectionFactoryMaker([make](std::shared_ptr<SessionInterface>) {
      return std::make_shared<FramingFactory>(make);
    });
    // Must come before the move below, which empties `session`. The extra reference lets a test
    // reach the session object behind the handle.
    lastSession_ = session;
    return static_cast<TarvoSessionHandle>(
        clientFacade()->sessionContainer()->addSession(std::move(session)));
  }
  // A session whose connects reach the pair's far end.
  TarvoSessionHandle pairSession() {
    // Held weakly so that pair_.reset() really ends the framing. A shared pointer in the session's
    // factory would keep it alive, and the tests that drop the far end would wait in vain.
    std::weak_ptr<CallbackFraming> framing = pair_->client();
    return addSession([framing] { return framing.lock(); });
  }
  // The behaviour is set first because the far end may act as soon as it accepts the stream. A
  // failed open leaves 0, which callers check for before they use the handle.
  TarvoStreamHandle open(TarvoSessionHandle session, PeerBehaviour behaviour) {
    pair_->peer().setBehaviour(behaviour);
    TarvoStreamHandle stream = 0;
    EXPECT_EQ(tarvoStreamOpen(&stream, session, kDevice), TARVO_OK);
    return stream;
  }

  // Owns both ends of the framing; resetting it is how tests make the device vanish.
  std::unique_ptr<StreamFramingPair> pair_;
  std::shared_ptr<TarvoSession> lastSession_;
};

// Each refused call is a row with its expected status. The rows run against one open stream, and
// afterwards the stream object itself is inspected to show that none of them changed it.
TEST_F(StreamApiTest, StatusTableOfAnOpenStream) {
  const TarvoStreamHandle stream = open(pairSession(), PeerBehaviour::Echo);
  ASSERT_NE(stream, 0);
  // Only one stream is open, so a handle 1000 further on belongs to none.
  const TarvoStreamHandle unknown = stream + 1000;
  // The three names give the width in bytes, not the value. All hold 5, which differs from the
  // 1234 and 77 set later, so a refused value that was stored anyway would be seen.
  const std::int32_t four = 5;
  const std::int16_t two = 5;
  const std::int64_t eight = 5;
  char buffer[16];
  char* block = nullptr;
  int number = 0;
  struct Case {
    const char* name;
    std::function<int()> call;
    int status;
  };
  // Some rows fix the order of the checks. Option 0 with 2 bytes has a bad number and a bad size
  // and reports the number; an unknown handle with bad option 3 reports the handle.
  const Case cases[] = {
      {"write of 0 bytes", [&] { return tarvoStreamWrite(stream, "", 0); }, TARVO_OK},
      {"write of 0 bytes, no data", [&] { return tarvoStreamWrite(stream, nullptr, 0); }, TARVO_OK},
      {"write of a negative length", [&] { return tarvoStreamWrite(stream, "x", -1); },
       TARVO_ILLEGAL_PARAMETER},
      {"read into a negative size",
       [&] { return tarvoStreamReadIntoBuf(stream, buffer, -1, &number); },
       TARVO_ILLEGAL_PARAMETER},
      {"read into no buffer",
       [&] { return tarvoStreamReadIntoBuf(stream, nullptr, sizeof buffer, &number); },
       TARVO_ILLEGAL_PARAMETER},
      {"option 1, 2 bytes", [&] { return tarvoStreamSetOption(stream, 1, &two, 2); },
       TARVO_INVALID_STREAM_OPTION_ARGUMENT},
      {"option 2, 8 bytes", [&] { return tarvoStreamSetOption(stream, 2, &eight, 8); },
       TARVO_INVALID_STREAM_OPTION_ARGUMENT},
      {"option 1, no value", [&] { return tarvoStreamSetOption(stream, 1, nullptr, 4); },
       TARVO_INVALID_STREAM_OPTION_ARGUMENT},
      {"option 3, 4 bytes", [&] { return tarvoStreamSetOption(stream, 3, &four, 4); },
       TARVO_INVALID_STREAM_OPTION},
      {"option 0, 2 bytes", [&] { return tarvoStreamSetOption(stream, 0, &two, 2); },
       TARVO_INVALID_STREAM_OPTION},
      {"unknown handle, bad option", [&] { return tarvoStreamSetOption(unknown, 3, &four, 4); },
       TARVO_INVALID_STREAM},
      {"unknown handle, write", [&] { return tarvoStreamWrite(unknown, "x", 1); },
       TARVO_INVALID_STREAM},
      {"unknown handle, read", [&] { return tarvoStreamRead(unknown, &block, &number); },
       TARVO_INVALID_STREAM},
      {"unknown handle, read into",
       [&] { return tarvoStreamReadIntoBuf(unknown, buffer, sizeof buffer, &number); },
       TARVO_INVALID_STREAM},
      {"unknown handle, type", [&] { return tarvoStreamConnectionType(unknown, &number); },
       TARVO_INVALID_STREAM},
      {"handle 0, close", [&] { return tarvoStreamClose(0); }, TARVO_INVALID_STREAM},
  };
  // Valid values first: refused calls must leave them as they are.
  const std::int32_t timeout = 1234;
  const std::int32_t option2 = 77;
  ASSERT_EQ(tarvoStreamSetOption(stream, 1, &timeout, 4), TARVO_OK);
  ASSERT_EQ(tarvoStreamSetOption(stream, 2, &option2, 4), TARVO_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambdas share `number` by reference, so it is put back before each call and any write to
    // it is pinned on that row.
    number = -7;
    EXPECT_EQ(c.call(), c.status);
    EXPECT_EQ(number, -7) << "no output written";
  }
  // Goes past the C interface to the object behind the handle, since the interface has no call
  // here that reads an option back. The reference is dropped again before the close so that it
  // cannot keep the object alive.
  std::shared_ptr<UTarvoStream> object;
  ASSERT_EQ(clientStream()->getStream(stream, object), TARVO_OK);
  ASSERT_TRUE(object);
  EXPECT_EQ(object->receiveTimeout(), 1234);
  EXPECT_EQ(object->option2Value(), 77);
  EXPECT_TRUE(object->isOpen());
  object.reset();

  EXPECT_EQ(tarvoStreamClose(stream), TARVO_OK);
  EXPECT_EQ(tarvoStreamClose(stream), TARVO_INVALID_STREAM);
  EXPECT_EQ(tarvoStreamWrite(stream, "x", 1), TARVO_INVALID_STREAM);
  EXPECT_EQ(clientStream()->openCount(), 0u);
  // Three closes reached the stream layer: handle 0 in the table, the one that worked, and the
  // repeat on the handle just closed.
  EXPECT_EQ(lines_->containing("TarvoClientStream::streamClose "), 3);
}

TEST_F(StreamApiTest, OpenFailuresLeaveTheHandleUnwritten) {
  // A session that is not logged in: the tunnel cache's connect fails with NOT_LOGGED_IN.
  const auto notLoggedIn = static_cast<TarvoSessionHandle>(
      clientFacade()->sessionContainer()->addSession(TarvoSession::create()));
  // A factory without a framing makes the connect itself fail, after the session has been found.
  const TarvoSessionHandle noDevice = addSession([] { return nullptr; });
  const std::string url = std::string("tarvo://") + kDevice + "/stream.json";
  struct Case {
    const char* name;
    TarvoSessionHandle session;
    std::string device;
    int status;
    std::string line;  // an error line expected besides "Opening of stream to <device> failed."
  };
  const Case cases[] = {
      {"unknown session", 0x7fff0000, kDevice, TARVO_INVALID_SESSION, ""},
      {"session not logged in, device URL", notLoggedIn, url, TARVO_CONNECT_TO_HOST_FAILED,
       std::string("Could not create connection to ") + kDevice + ", error 2000014"},
      {"connect fails", noDevice, kDevice, TARVO_CONNECT_TO_HOST_FAILED,
       std::string("Could not create connection to ") + kDevice + ", error " +
           std::to_string(UNSPECIFIED_ERROR)},
  };
  // The two error lines name different things: the connect line has the bare device name even when
  // a URL was given, while the last line repeats the argument as the caller wrote it. Clearing the
  // log first makes each count belong to one case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_->clear();
    // 4242 is an arbitrary mark; finding it afterwards proves that the failed open wrote no
    // handle.
    TarvoStreamHandle stream = 4242;
    EXPECT_EQ(tarvoStreamOpen(&stream, c.session, c.device.c_str()), c.status);
    EXPECT_EQ(stream, 4242);
    if (!c.line.empty()) {
      EXPECT_EQ(lines_->containing(LogLevel::error, c.line), 1) << lines_->text();
      EXPECT_EQ(lines_->exactly("Opening of stream to " + c.device + " failed."), 1)
          << lines_->text();
    }
  }
  EXPECT_EQ(clientStream()->openCount(), 0u);
  EXPECT_EQ(UTarvoStream::liveCount(), 0);
}

// A device URL and the bare device name reach the same device over the same connection.
TEST_F(StreamApiTest, ADeviceUrlAndTheBareNameShareTheConnection) {
  // Counts how often the session asks its factory for a connection. The second open must find the
  // cached one, so the count stays at 1 while the far end accepts 2 streams.
  int connects = 0;
  std::shared_ptr<CallbackFraming> framing = pair_->client();
  const TarvoSessionHandle session = addSession([&connects, framing] {
    ++connects;
    return framing;
  });
  TarvoStreamHandle byName = 0;
  TarvoStreamHandle byUrl = 0;
  ASSERT_EQ(tarvoStreamOpen(&byName, session, kDevice), TARVO_OK);
  const std::string url = std::string("tarvo://") + kDevice + "/x.json?json={}";
  ASSERT_EQ(tarvoStreamOpen(&byUrl, session, url.c_str()), TARVO_OK);
  EXPECT_NE(byName, byUrl);
  EXPECT_EQ(connects, 1);
  EXPECT_EQ(pair_->peer().accepted(), 2u);
  EXPECT_EQ(tarvoStreamClose(byName), TARVO_OK);
  EXPECT_EQ(tarvoStreamClose(byUrl), TARVO_OK);
}

// The kind is changed on the live framing between calls, so the test also shows that the type is
// worked out at each call and not remembered from the open.
TEST_F(StreamApiTest, ConnectionTypeFollowsTheFramingUnderTheStream) {
  const TarvoStreamHandle stream = open(pairSession(), PeerBehaviour::Echo);
  ASSERT_NE(stream, 0);
  // Several kinds share a type: 2 and 5 give 0, 1 and 3 give 2. Type 3 is also the answer for
  // values outside the known range, such as -1 and 99.
  const struct {
    int kind;
    int type;
  } cases[] = {{2, 0}, {5, 0}, {4, 1}, {1, 2}, {3, 2}, {6, 4}, {7, 3}, {0, 3}, {-1, 3}, {99, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    pair_->client()->kind = c.kind;
    int type = -7;
    EXPECT_EQ(tarvoStreamConnectionType(stream, &type), TARVO_OK);
    EXPECT_EQ(type, c.type);
  }
  // The framing gone (the connection dropped from the tunnel cache, the pair ended): 18, the
  // type unwritten.
  lastSession_->getUTarvoTunnelManager()->add(kDevice, nullptr);
  pair_.reset();
  // A packet or a delivery still queued on the IO service may hold the framing a moment.
  int type = -7;
  int status = TARVO_OK;
  EXPECT_TRUE(waitUntil(
      [&] {
        // Reset in each round, because rounds that still succeed write a type. Only the round that
        // fails may leave -7 behind for the check below.
        type = -7;
        status = tarvoStreamConnectionType(stream, &type);
        return status != TARVO_OK;
      },
      10s));
  EXPECT_EQ(status, TARVO_FAILED);
  EXPECT_EQ(type, -7);
  // The stream handle outlives its framing and must still be closed by its owner.
  EXPECT_EQ(tarvoStreamClose(stream), TARVO_OK);
}

// Shortens the two waits so that their sum can be measured: 300 ms for the framing plus 400 ms for
// the open is the 700 ms lower bound. The timings must be set before the open that uses them.
TEST_F(StreamApiTest, AFramingThatNeverGetsReadyFailsTheOpenAfterBothWaits) {
  UTarvoStreamTimings timings;
  timings.framingWaitMs = 300;
  timings.openWaitMs = 400;
  clientStream()->setTimings(timings);
  // Accepts whatever is sent and answers nothing, so neither wait can end early.
  auto silent = std::make_shared<CallbackFraming>(
      "silent", [](std::uint16_t, const std::uint8_t*, std::size_t,
                   const std::vector<std::shared_ptr<Payload>>&) { return FramingResult::OK; });
  silent->ready = false;
  const TarvoSessionHandle session = addSession([silent] { return silent; });
  TarvoStreamHandle stream = 4242;
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(tarvoStreamOpen(&stream, session, kDevice), TARVO_FAILED);
  EXPECT_GE(Clock::now() - start, 700ms);
  EXPECT_EQ(stream, 4242);
  EXPECT_EQ(lines_->exactly("Control framing is not yet open, waiting for up to 300milliseconds"),
            1)
      << lines_->text();
  EXPECT_EQ(lines_->exactly("Open failed"), 1);
  EXPECT_EQ(lines_->exactly(std::string("Opening of stream to ") + kDevice + " failed."), 1);
  EXPECT_EQ(UTarvoStream::liveCount(), 0);
  // The inner stream objects may go a little after the open has returned, so their count is
  // polled, while the outer count is checked at once.
  EXPECT_TRUE(waitUntil([] { return StreamC::liveCount() == 0; }, 10s)) << StreamC::liveCount();
  EXPECT_GE(silent->sent.load(), 1) << "the stream manager still tried";
}

TEST_F(StreamApiTest, ReadsHandOutAtMost1400BytesAndWaitAsTheTimeOutSays) {
  const TarvoStreamHandle stream = open(pairSession(), PeerBehaviour::Echo);
  ASSERT_NE(stream, 0);

  // Time-out 0, nothing waiting: 0 bytes in a block that is still freed.
  ASSERT_EQ(setReceiveTimeout(stream, 0), TARVO_OK);
  // Even an empty result is a real block that the caller owns, so the caller can free it without
  // looking at the length.
  char* block = nullptr;
  int length = -1;
  EXPECT_EQ(tarvoStreamRead(stream, &block, &length), TARVO_OK);
  EXPECT_EQ(length, 0);
  EXPECT_NE(block, nullptr);
  tarvoFree(block);

  // 300 ms on a silent stream: 0 bytes, not before 300 ms.
  ASSERT_EQ(setReceiveTimeout(stream, 300), TARVO_OK);
  char buffer[64];
  length = -1;
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(tarvoStreamReadIntoBuf(stream, buffer, sizeof buffer, &length), TARVO_OK);
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_EQ(length, 0);

  // 20000 bytes echoed: read back in blocks of at most 1400 bytes, byte-identical.
  const Bytes sent = pattern(20000);
  // 14 blocks of 1400 bytes hold 19600, so these 20000 bytes need at least 15 reads. The longer
  // time-out set next lets a read wait for the echo instead of coming back empty.
  ASSERT_EQ(tarvoStreamWrite(stream, reinterpret_cast<const char*>(sent.data()),
                             static_cast<int>(sent.size())),
            TARVO_OK);
  ASSERT_EQ(setReceiveTimeout(stream, 10000), TARVO_OK);
  const ReadResult back = readAll(stream, sent.size());
  EXPECT_EQ(back.status, TARVO_OK);
  EXPECT_TRUE(back.bytes == sent);
  EXPECT_LE(back.largest, 1400u);
  EXPECT_EQ(tarvoStreamClose(stream), TARVO_OK);
}

// One session serves the three cases, with a new stream and behaviour for each. The reading loop
// has two exits: a failed status, or an empty read once the expected text is there.
TEST_F(StreamApiTest, TheDevicesGreetingAndItsEndOfData) {
  const TarvoSessionHandle session = pairSession();
  struct Case {
    const char* name;
    PeerBehaviour behaviour;
    std::string before;  // what arrives before the end of data (or the time-out)
    int end;             // the status that ends the reading
  };
  const Case cases[] = {
      {"greeting, then nothing", PeerBehaviour::Greeting, kGreeting, TARVO_OK},
      {"greeting, then the device closes", PeerBehaviour::GreetingThenClose, kGreeting,
       TARVO_STREAM_CLOSED},
      {"the device closes at once", PeerBehaviour::CloseFirst, "", TARVO_STREAM_CLOSED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TarvoStreamHandle stream = open(session, c.behaviour);
    ASSERT_NE(stream, 0);
    ASSERT_EQ(setReceiveTimeout(stream, 500), TARVO_OK);
    // Nothing is written: what comes is the device's own.
    ReadResult read;
    const Clock::time_point end = Clock::now() + 20s;
    while (Clock::now() < end) {
      // Kept small on purpose: data longer than 8 bytes has to survive being taken in several
      // reads.
      char buffer[8];
      int length = 0;
      read.status = tarvoStreamReadIntoBuf(stream, buffer, sizeof buffer, &length);
      if (read.status != TARVO_OK) break;
      read.bytes.insert(read.bytes.end(), buffer, buffer + length);
      // In the closing cases this exit would leave the status at OK and fail the check, so the
      // device's close has to arrive within one 500 ms time-out.
      if (length == 0 && read.bytes.size() >= c.before.size()) break;  // timed out after all
    }
    EXPECT_EQ(std::string(read.bytes.begin(), read.bytes.end()), c.before);
    EXPECT_EQ(read.status, c.end);
    // The end of data must be lasting. The count of 2 is the read that ended the loop plus the one
    // made here; the handle in the text keeps other cases' lines out.
    if (c.end == TARVO_STREAM_CLOSED) {
      char* block = nullptr;
      int length = -1;
      EXPECT_EQ(tarvoStreamRead(stream, &block, &length), TARVO_STREAM_CLOSED) << "stays ended";
      EXPECT_EQ(length, -1);
      EXPECT_EQ(lines_->containing(LogLevel::error,
                                   "Reading from stream: " + std::to_string(stream) + " failed."),
                2);
    }
    EXPECT_EQ(tarvoStreamClose(stream), TARVO_OK);
  }
}

// A write that waits for transmit slots, and a read that waits for data, both end with 25
// when the device resets its streams.
TEST_F(StreamApiTest, AWaitingWriteAndAWaitingReadEndWhenTheDeviceResets) {
  // Both streams run over one connection, so a single shutdown at the far end must wake both
  // waiting calls.
  const TarvoSessionHandle session = pairSession();
  const TarvoStreamHandle writing = open(session, PeerBehaviour::Echo);
  const TarvoStreamHandle reading = open(session, PeerBehaviour::Sink);
  ASSERT_NE(writing, 0);
  ASSERT_NE(reading, 0);
  // Nobody reads the echoes: the windows of both ends fill far below these 8 MB.
  const Bytes big = pattern(8 * 1024 * 1024);
  // Each call blocks, so each gets its own thread. `big` is used by reference and has to outlive
  // the write.
  auto write = std::async(std::launch::async, [&] {
    return tarvoStreamWrite(writing, reinterpret_cast<const char*>(big.data()),
                            static_cast<int>(big.size()));
  });
  auto read = std::async(std::launch::async, [&] {
    char buffer[100];
    int length = -7;
    const int status = tarvoStreamReadIntoBuf(reading, buffer, sizeof buffer, &length);
    return std::make_pair(status, length);
  });
  const std::uint16_t tag = 4097;  // the first stream of the framing
  // The device has what fits in the windows; the write waits for more room.
  EXPECT_TRUE(waitUntil([&] { return pair_->peer().receivedCount(tag) >= 64 * 1400; }));
  EXPECT_EQ(write.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(read.wait_for(0s), std::future_status::timeout);
  pair_->peer().shutdown();
  ASSERT_EQ(write.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(write.get(), TARVO_STREAM_CLOSED);
  ASSERT_EQ(read.wait_for(30s), std::future_status::ready);
  // The length is still -7: a read that was woken by the reset writes no output, just like one
  // refused at once.
  EXPECT_EQ(read.get(), std::make_pair(static_cast<int>(TARVO_STREAM_CLOSED), -7));
  EXPECT_EQ(lines_->containing(LogLevel::error, "Writing to stream " + std::to_string(writing) +
                                                    " failed with error 25"),
            1);
  // A reset ends the data but not the handles; both still close normally.
  EXPECT_EQ(tarvoStreamClose(writing), TARVO_OK);
  EXPECT_EQ(tarvoStreamClose(reading), TARVO_OK);
}

// Threads are counted twice with the library stopped, before and after a run that ends with
// streams open. The pair is dropped before each shutdown because its streams use the IO service.
TEST_F(StreamApiTest, ShutdownWithStreamsOpenLeavesNothingBehind) {
  // One cycle first, so what lives for the whole process exists before counting threads.
  pair_.reset();
  ASSERT_EQ(tarvoShutdown(), TARVO_OK);
  const int before = processThreadCount();
  ASSERT_EQ(tarvoStartup(nullptr), TARVO_OK);
  StreamFramingPair::Options options;
  options.peerConfig = testing::streamTestConfig();
  pair_ = std::make_unique<StreamFramingPair>(options);
  const TarvoSessionHandle session = pairSession();
  std::vector<TarvoStreamHandle> streams;
  for (int i = 0; i < 3; ++i) streams.push_back(open(session, PeerBehaviour::Echo));
  ASSERT_EQ(tarvoStreamWrite(streams[0], "abc", 3), TARVO_OK);
  // The far end goes first (its streams share the IO service); ours stay open.
  pair_.reset();
  lastSession_.reset();
  // The counter covers the streams of both ends. It has to fall to the 3 opened here before the
  // shutdown, or the later zero would not show who cleaned up.
  ASSERT_TRUE(waitUntil([] { return StreamC::liveCount() == 3; }, 10s)) << StreamC::liveCount();
  EXPECT_EQ(UTarvoStream::liveCount(), 3);

  ASSERT_EQ(tarvoShutdown(), TARVO_OK);
  EXPECT_EQ(UTarvoStream::liveCount(), 0);
  EXPECT_EQ(StreamC::liveCount(), 0);
  // Polled, since an ended thread may take a moment to leave the process count.
  EXPECT_TRUE(waitUntil([&] { return processThreadCount() == before; }))
      << processThreadCount() << " threads, " << before << " before";
  // The same handles give two answers: status 3 while the library is stopped, and an invalid
  // stream once it runs again, so a restart does not revive old handles.
  for (TarvoStreamHandle stream : streams) EXPECT_EQ(tarvoStreamClose(stream), 3);
  ASSERT_EQ(tarvoStartup(nullptr), TARVO_OK);
  for (TarvoStreamHandle stream : streams) {
    EXPECT_EQ(tarvoStreamClose(stream), TARVO_INVALID_STREAM) << "unknown after a shutdown";
  }
}

// ---- end to end: a logged-in session and the world's device

const std::string kPassword = "world password";
// The session's shared key, the responder's device id and the host passed to the open must all be
// this same string for the LAN connect to match.
const std::string kLanHost = kDevice;

// Has no set-up of its own: a test calls start with the options it wants, and may do so again
// after a TearDown.
class StreamApiWorldTest : public ApiTest {
 protected:
  void TearDown() override {
    // The device's streams run on the library's IO service: the world goes first.
    if (world_) world_->stop();
    world_.reset();
    ApiTest::TearDown();
  }

  // Starts the world and the library configured for it, and adds a session logged in with the
  // world's client profile.
  void start(testing::DeviceWorldOptions options) {
    // The order matters: the client configuration is derived from the running world, the library
    // reads it at startup, and the login needs both. A failed assertion leaves only this function,
    // so the test body goes on and fails at its open.
    world_ = std::make_unique<testing::DeviceWorld>(std::move(options));
    std::string error;
    ASSERT_TRUE(world_->start(&error)) << error;
    writeConfiguration(worldClientConfiguration(*world_));
    ASSERT_EQ(tarvoStartup(nullptr), TARVO_OK);
    useWorldStun(*world_);
    std::shared_ptr<TarvoSession> session =
        loginWithWorldProfile(home_.dataDir(), *world_, kPassword);
    ASSERT_TRUE(session);
    if (world_->localConnect() != nullptr) {
      // The LAN path alone: the base station is silent, the device answers the pre-shared-key
      // connect for kLanHost.
      world_->setSilent(true);
      // The values are arbitrary; what counts is that the session and the responder get the same
      // id and key.
      ClientPeer::Key id{};
      ClientPeer::Key key{};
      id.fill(0x11);
      key.fill(0x22);
      ASSERT_TRUE(session->setSharedKey(kLanHost, id.data(), key.data()));
      testing::LocalConnectResponder::Behaviour behaviour;
      behaviour.deviceId = kLanHost;
      behaviour.pskId = id;
      behaviour.key = key;
      world_->localConnect()->setBehaviour(behaviour);
    }
    // Comes last because the move gives the session away, and the shared key above still needed
    // it.
    session_ = static_cast<TarvoSessionHandle>(
        clientFacade()->sessionContainer()->addSession(std::move(session)));
  }

  std::unique_ptr<testing::DeviceWorld> world_;
  TarvoSessionHandle session_ = 0;
};

// Switches on the capabilities for all paths; each case then narrows the choice through the
// gateways, the loss and the LAN flag.
testing::DeviceWorldOptions worldOptions() {
  testing::DeviceWorldOptions options;
  options.capabilityBits = {{testing::PeerBit::ud, true},
                            {testing::PeerBit::udp, true},
                            {testing::PeerBit::tag, true},
                            {testing::PeerBit::clu, true}};
  return options;
}

TEST_F(StreamApiWorldTest, AMegabyteEchoedOverEachPath) {
  struct Case {
    const char* name;
    int udpLoss;
    bool tcpGatewayUp;
    bool lan;
    int type;  // the world's gateways take the unencrypted gateway handshake: kind 6, type 4
  };
  // Paths are forced by taking others away. A UDP loss of 100 rules out the direct path and leaves
  // the TCP relay; with the TCP gateway down as well, only the web-socket relay remains.
  const Case cases[] = {
      {"direct", 0, true, false, 1},
      {"tcp relay", 100, true, false, 4},
      {"web-socket relay", 100, false, false, 4},
      {"LAN, pre-shared key", 0, true, true, 0},
  };
  const Bytes sent = pattern(1024 * 1024);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::DeviceWorldOptions options = worldOptions();
    options.tcpGatewayUp = c.tcpGatewayUp;
    options.lan = c.lan;
    start(options);
    // Applied to the running world but before the open, so the path is chosen under the loss.
    if (c.udpLoss != 0) {
      ASSERT_TRUE(world_->setDeviceUdpLoss(c.udpLoss));
    }
    TarvoStreamHandle stream = 0;
    const std::string host = c.lan ? kLanHost : world_->spId();
    ASSERT_EQ(tarvoStreamOpen(&stream, session_, host.c_str()), TARVO_OK);
    int type = -1;
    EXPECT_EQ(tarvoStreamConnectionType(stream, &type), TARVO_OK);
    EXPECT_EQ(type, c.type);
    ASSERT_EQ(setReceiveTimeout(stream, 20000), TARVO_OK);
    // Reading starts before the first write. With nobody taking the echoes the windows of both
    // ends would fill and the writes would stall, as the test of the waiting write shows.
    auto back = std::async(std::launch::async, [&] { return readAll(stream, sent.size()); });
    // 1048576 bytes in steps of 102400 make 11 writes, the last of 24576.
    for (std::size_t at = 0; at < sent.size(); at += 100 * 1024) {
      const std::size_t n = std::min<std::size_t>(100 * 1024, sent.size() - at);
      EXPECT_EQ(tarvoStreamWrite(stream, reinterpret_cast<const char*>(sent.data() + at),
                                 static_cast<int>(n)),
                TARVO_OK);
    }
    const ReadResult result = back.get();
    EXPECT_EQ(result.status, TARVO_OK);
    EXPECT_EQ(result.bytes.size(), sent.size());
    EXPECT_TRUE(result.bytes == sent);
    EXPECT_LE(result.largest, 1400u);
    EXPECT_EQ(tarvoStreamClose(stream), TARVO_OK);
    // Called by hand so that each case gets a new world and a new library. The closing SetUp
    // leaves a state that the framework's own TearDown can end after the last case.
    TearDown();
    SetUp();
  }
}

}  // namespace
}  // namespace tarvo::test
