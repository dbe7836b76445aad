// The device connection wrapper (request/response exchange and its result codes) and the
// session's cache of wrappers by host.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/client/impl/utarvo/utarvo_connection_manager.h"
#include "app/client/impl/utarvo/utarvo_connection_wrapper.h"
#include "app/common/connection/framing_connection_adapter.h"
#include "base/error_catalogue.h"
#include "base/log.h"
#include "support/config_fixture.h"
#include "support/counting_connection.h"
#include "support/log_capture.h"
#include "support/scripted_framing.h"

namespace tarvo::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Common ground for the wrapper and cache tests. SetUp puts a configuration in place before it
// resets the log with the "*.trace" pattern; many expectations below look for trace lines such as
// "Framing is ready, continuing", so they depend on that level being captured.
class UTarvoConnectionTest : public FreshLogTest {
 protected:
  void SetUp() override {
    configuration_ = std::make_unique<TestConfiguration>();
    resetLog({"*.trace"});
  }
  // Held by the fixture, so it lasts for the whole test body; gtest builds a new fixture object
  // for each test, and no test inherits another's configuration.
  std::unique_ptr<TestConfiguration> configuration_;
};

// ---- wrapper

struct Exchange {
  // Kept as an int and cast in the exchange callback, which lets rows use numbers such as 4 and 9
  // that the wrapper logs only as a status.
  int result;   // the framing's result
  Bytes reply;  // what the framing leaves in the buffer
  // Expected return value of sendRecv; of the rows below, only result 0 gives true.
  bool verdict;
  std::int32_t error;
  // Written only for result 1: the code decoded from the reply, or -1 when the reply is too short
  // to hold one.
  std::int32_t exception;  // 77: unchanged
  LogLevel level;
  const char* line;
};

// The table rows run on the same configuration and log setup as the plain tests.
class WrapperResultTest : public UTarvoConnectionTest,
                          public ::testing::WithParamInterface<Exchange> {};

// Request and reply share one buffer. The callback plays the framing: it reads the request up to
// the buffer's position, writes the reply from the start and moves the position to the reply's
// end. The wrapper then turns the result and that position into its return value, received length,
// error and exception.
TEST_P(WrapperResultTest, MapsTheFramingsResult) {
  const Exchange& c = GetParam();
  auto framing = std::make_shared<ScriptedFraming>();
  Bytes seenRequest;
  framing->setExchange([&](Buffer& buf) {
    // Must come before the reply is copied in, since that overwrites the same bytes. The position
    // set by the wrapper marks the request's end: 3 bytes of a 64-byte buffer.
    seenRequest.assign(buf.begin(), buf.position());
    // Keeps the copy inside the buffer whatever a row holds; the longest reply here is 5 bytes, so
    // none is cut.
    const std::size_t n = std::min(c.reply.size(), buf.size());
    std::copy(c.reply.begin(), c.reply.begin() + static_cast<std::ptrdiff_t>(n), buf.begin());
    // The new position is how the framing tells the reply's length: after 'a', 'n', 's' it stands
    // at 3, and received must become 3.
    buf.goTo(buf.begin() + n);
    return static_cast<FramingResult>(c.result);
  });
  UTarvoGspConnection wrapper(std::make_shared<FramingConnectionAdapter>(framing, true));
  std::uint8_t buffer[64] = {'r', 'e', 'q'};
  // The presets make writes visible: 99 cannot pass for the 3 bytes of the successful row, and a
  // 77 still in the exception afterwards means the call left it alone.
  std::uint32_t received = 99;
  std::int32_t error = 55;
  std::int32_t exception = 77;
  EXPECT_EQ(wrapper.sendRecv(buffer, sizeof buffer, 3, received, 500, 100, error, exception),
            c.verdict);
  EXPECT_EQ(seenRequest, (Bytes{'r', 'e', 'q'}));
  EXPECT_EQ(error, c.error) << errorCodeName(error);
  EXPECT_EQ(exception, c.exception);
  // Length and content are compared for a successful exchange only; for the other results this
  // test makes no statement about received.
  if (c.result == 0) {
    EXPECT_EQ(received, c.reply.size());
    EXPECT_EQ(Bytes(buffer, buffer + received), c.reply);
  }
  EXPECT_TRUE(logged(c.level, c.line)) << c.line;
  // Results without a name of their own give only the "status =" line.
  if (c.result == 4 || c.result > 8) {
    EXPECT_EQ(count(LogLevel::error, "Framing send/recv error"), 0);
  }
}

// For result 1 the first four reply bytes are a signed big-endian number: 0, 0, 1, 2 gives 1 * 256
// + 2 = 258, and FF FF FF FE gives -2, with the fifth byte ignored. Three bytes or none cannot
// hold the number, so the error changes from UTARVO_APPLICATION_EXCEPTION to
// DATA_TRANSMISSION_PROBLEM and the exception becomes -1. Of the remaining failures, 3 and 5 have
// error codes of their own, and the others share DATA_TRANSMISSION_PROBLEM.
INSTANTIATE_TEST_SUITE_P(
    Table, WrapperResultTest,
    ::testing::Values(
        Exchange{0,
                 {'a', 'n', 's'},
                 true,
                 OK,
                 77,
                 LogLevel::trace,
                 "Framing send/recv successfully completed (received 3 bytes)"},
        Exchange{1,
                 {0, 0, 1, 2},
                 false,
                 UTARVO_APPLICATION_EXCEPTION,
                 258,
                 LogLevel::trace,
                 "Device sent application exception 258"},
        Exchange{1,
                 {0xFF, 0xFF, 0xFF, 0xFE, 9},
                 false,
                 UTARVO_APPLICATION_EXCEPTION,
                 -2,
                 LogLevel::trace,
                 "Device sent application exception -2"},
        Exchange{1,
                 {0, 1, 2},
                 false,
                 DATA_TRANSMISSION_PROBLEM,
                 -1,
                 LogLevel::warn,
                 "Device sent exception but it could not be read from buffer - considering this "
                 "a non-application problem"},
        Exchange{1,
                 {},
                 false,
                 DATA_TRANSMISSION_PROBLEM,
                 -1,
                 LogLevel::warn,
                 "Device sent exception but it could not be read from buffer"},
        Exchange{2,
                 {},
                 false,
                 DATA_TRANSMISSION_PROBLEM,
                 77,
                 LogLevel::error,
                 "Framing send/recv error: NONE_AVAIL"},
        Exchange{3,
                 {},
                 false,
                 QUERY_RESPONSE_RECV_FAILURE,
                 77,
                 LogLevel::error,
                 "Framing send/recv error: RECV_FAIL"},
        Exchange{4,
                 {},
                 false,
                 DATA_TRANSMISSION_PROBLEM,
                 77,
                 LogLevel::error,
                 "An error occurred when communicating with Tarvo device, status = 4"},
        Exchange{5,
                 {},
                 false,
                 QUERY_SEND_FAILURE,
                 77,
                 LogLevel::error,
                 "Framing send/recv error: SEND_FAIL"},
        Exchange{6,
                 {},
                 false,
                 DATA_TRANSMISSION_PROBLEM,
                 77,
                 LogLevel::error,
                 "Framing send/recv error: CLOSED"},
        Exchange{7,
                 {},
                 false,
                 DATA_TRANSMISSION_PROBLEM,
                 77,
                 LogLevel::error,
                 "Framing send/recv error: ERR"},
        Exchange{8,
                 {},
                 false,
                 DATA_TRANSMISSION_PROBLEM,
                 77,
                 LogLevel::error,
                 "Framing send/recv error: INV_OP"},
        Exchange{9,
                 {},
                 false,
                 DATA_TRANSMISSION_PROBLEM,
                 77,
                 LogLevel::error,
                 "An error occurred when communicating with Tarvo device, status = 9"}));

// Boundary case of a reply exactly as long as the capacity passed to sendRecv.
TEST_F(UTarvoConnectionTest, AReplyFillingTheBufferIsBoundedByIt) {
  auto framing = std::make_shared<ScriptedFraming>();
  framing->setExchange([](Buffer& buf) {
    // The fill goes by the size the wrapper gave the buffer, not by a constant, so a wrapper that
    // announced more than 16 bytes would have the bytes behind them overwritten with 0xAB.
    std::fill(buf.begin(), buf.begin() + buf.size(), 0xAB);
    // Leaves the position at the very end, the largest value it can have for a full buffer.
    buf.goTo(buf.begin() + buf.size());
    return FramingResult::OK;
  });
  UTarvoGspConnection wrapper(std::make_shared<FramingConnectionAdapter>(framing, true));
  // The buffer lies inside a larger block: nothing past its end is touched.
  Bytes block(32, 0x11);
  std::uint32_t received = 0;
  std::int32_t error = 0;
  std::int32_t exception = 0;
  // Only the first 16 of the block's 32 bytes are offered, and the first 2 of those are the
  // request.
  ASSERT_TRUE(wrapper.sendRecv(block.data(), 16, 2, received, 500, 100, error, exception));
  EXPECT_EQ(received, 16u);
  // Bytes 16 to 31 must still hold the 0x11 they were filled with.
  EXPECT_EQ(Bytes(block.begin() + 16, block.end()), Bytes(16, 0x11));
}

// The connection is passed bare, without a FramingConnectionAdapter around it, so the wrapper
// finds no framing to exchange through. sendRecv then fails with an error code and a warning,
// while the wrapper still hands back the connection it was given.
TEST_F(UTarvoConnectionTest, WithoutAFramingNothingIsSent) {
  auto connection = std::make_shared<CountingConnection>();
  UTarvoGspConnection wrapper(connection);
  std::uint8_t buffer[8] = {};
  // Starts at 5 so that the 0 expected below shows the failing call resets it.
  std::uint32_t received = 5;
  std::int32_t error = 0;
  std::int32_t exception = 0;
  EXPECT_FALSE(wrapper.sendRecv(buffer, sizeof buffer, 1, received, 500, 100, error, exception));
  EXPECT_EQ(error, DATA_TRANSMISSION_PROBLEM);
  EXPECT_EQ(received, 0u);
  EXPECT_TRUE(logged(LogLevel::warn, "Framing pointer not available"));
  // The kind is derived from the framing, so without one it is Unknown.
  EXPECT_EQ(wrapper.getConnectionType(), DeviceConnectionKind::Unknown);
  EXPECT_EQ(wrapper.getConnection(), connection);
}

// The constructor's second argument sets how long sendRecv waits for a framing to become ready.
// With 60 ms the timeout path is run in full without slowing the suite.
TEST_F(UTarvoConnectionTest, AFramingNeverReadyEndsAfterTheWait) {
  auto framing = std::make_shared<ScriptedFraming>();
  framing->setReady(false);
  bool exchanged = false;
  // Should never run: the flag shows whether an exchange was started on a framing that is not
  // ready.
  framing->setExchange([&](Buffer&) {
    exchanged = true;
    return FramingResult::OK;
  });
  UTarvoGspConnection wrapper(std::make_shared<FramingConnectionAdapter>(framing, true), 60ms);
  std::uint8_t buffer[8] = {};
  std::uint32_t received = 0;
  std::int32_t error = 0;
  std::int32_t exception = 0;
  // A steady clock, because an adjustment of the system time during the wait would falsify the
  // measurement.
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(wrapper.sendRecv(buffer, sizeof buffer, 1, received, 500, 100, error, exception));
  // Only the lower bound is checked; an upper one would fail on a busy machine.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 60ms);
  EXPECT_FALSE(exchanged);
  EXPECT_EQ(error, DATA_TRANSMISSION_PROBLEM);
  EXPECT_TRUE(logged(LogLevel::warn, "Framing not ready within 60 ms"));
  // The default is compared as a constant, since waiting it out would take 12.5 seconds.
  EXPECT_EQ(UTarvoGspConnection::kDefaultFramingWait, 12500ms);
}

// Counterpart of the timeout test: readiness arrives from another thread while sendRecv waits, and
// the exchange must then go ahead.
TEST_F(UTarvoConnectionTest, AFramingThatBecomesReadyIsUsed) {
  auto framing = std::make_shared<ScriptedFraming>();
  framing->setReady(false);
  framing->setExchange([](Buffer&) { return FramingResult::OK; });
  // The 30 s are only an upper limit far above the 20 ms delay, so a slow machine does not turn
  // this into a timeout.
  UTarvoGspConnection wrapper(std::make_shared<FramingConnectionAdapter>(framing, true), 30s);
  std::thread readier([&] {
    // Made ready once the wrapper is waiting (its thread is inside sendRecv).
    std::this_thread::sleep_for(20ms);
    framing->setReady(true);
  });
  std::uint8_t buffer[8] = {};
  std::uint32_t received = 0;
  std::int32_t error = -5;
  std::int32_t exception = 0;
  // An EXPECT and not an ASSERT: an ASSERT would return before the join on failure, and destroying
  // a thread that is still joinable ends the process.
  EXPECT_TRUE(wrapper.sendRecv(buffer, sizeof buffer, 1, received, 500, 100, error, exception));
  // The thread uses the framing by reference, so it has to finish before the locals go away.
  readier.join();
  EXPECT_EQ(error, OK);
  EXPECT_TRUE(logged(LogLevel::trace, "Framing is ready, continuing"));
}

// The framing's kind numbers are mapped many to one: 1, 3 and 6 all give TCP, while 2, 4 and 5
// each have a kind of their own. 0 and the numbers outside 1 to 6, here 7, 8 and -1, give Unknown.
TEST_F(UTarvoConnectionTest, KindOfTheFramingsTransport) {
  const struct {
    int framing;
    DeviceConnectionKind kind;
    const char* name;
  } cases[] = {
      {0, DeviceConnectionKind::Unknown, "Unknown"},
      {1, DeviceConnectionKind::TCP, "TCP"},
      {2, DeviceConnectionKind::LocalLegacy, "LocalLegacy"},
      {3, DeviceConnectionKind::TCP, "TCP"},
      {4, DeviceConnectionKind::P2P, "P2P"},
      {5, DeviceConnectionKind::LocalConnection, "LocalConnection"},
      {6, DeviceConnectionKind::TCP, "TCP"},
      {7, DeviceConnectionKind::Unknown, "Unknown"},
      {8, DeviceConnectionKind::Unknown, "Unknown"},
      {-1, DeviceConnectionKind::Unknown, "Unknown"},
  };
  for (const auto& c : cases) {
    auto framing = std::make_shared<ScriptedFraming>();
    framing->setKind(c.framing);
    UTarvoGspConnection wrapper(std::make_shared<FramingConnectionAdapter>(framing, true));
    EXPECT_EQ(wrapper.getConnectionType(), c.kind) << c.framing;
    std::ostringstream printed;
    // Goes through the stream operator, so the printed form is checked along with the value.
    printed << wrapper.getConnectionType();
    EXPECT_EQ(printed.str(), c.name) << c.framing;
  }
  // No row above yields HTTP or Framing, so their names are asked for directly; a value that
  // matches no kind, such as 42, falls back to "Unknown".
  EXPECT_STREQ(deviceConnectionKindName(DeviceConnectionKind::HTTP), "HTTP");
  EXPECT_STREQ(deviceConnectionKindName(DeviceConnectionKind::Framing), "Framing");
  EXPECT_STREQ(deviceConnectionKindName(static_cast<DeviceConnectionKind>(42)), "Unknown");
}

// The URL is set on the wrapper and read from the connection, which proves it is forwarded. The
// version is read back through the wrapper.
TEST_F(UTarvoConnectionTest, PassesUrlVersionAndOpenStateThrough) {
  auto connection = std::make_shared<CountingConnection>();
  UTarvoGspConnection wrapper(connection);
  wrapper.setCustomUrl("http://device.example/ui");
  wrapper.setMicroVersion("1.2.3");
  EXPECT_EQ(connection->getCustomUrl(), "http://device.example/ui");
  EXPECT_EQ(wrapper.getMicroVersion(), "1.2.3");
  EXPECT_TRUE(wrapper.isOpen());
  // The count of 1 below shows that closing the wrapper closes the connection itself.
  wrapper.close();
  EXPECT_FALSE(wrapper.isOpen());
  EXPECT_EQ(connection->closes.load(), 1);
}

// The wrapper's destructor closes the connection if it is still open. Starting open, the count
// goes 0 while held, then 1 on the last release; starting closed, it is 1 from the beginning and
// must stay there.
TEST_F(UTarvoConnectionTest, TheLastHolderClosesOnlyAnOpenConnection) {
  for (const bool closedBefore : {false, true}) {
    auto connection = std::make_shared<CountingConnection>();
    auto wrapper = std::make_shared<UTarvoGspConnection>(connection);
    // Closed behind the wrapper's back, so the destructor has to go by the connection's own state.
    if (closedBefore) connection->close();
    // A second owner: resetting the first pointer must not destroy the wrapper yet.
    auto holder = wrapper;
    wrapper.reset();
    EXPECT_EQ(connection->closes.load(), closedBefore ? 1 : 0) << "still held";
    holder.reset();
    EXPECT_EQ(connection->closes.load(), 1) << closedBefore;
  }
}

// ---- cache

struct Cache {
  UTarvoConnectionManager cache;
  // With open false the connection has already been closed once, so its close count starts at 1
  // and not at 0.
  std::shared_ptr<CountingConnection> connection(bool open = true) {
    auto made = std::make_shared<CountingConnection>();
    if (!open) made->close();
    return made;
  }
  // Callers keep their own pointer to the connection, which lets them read its close count after
  // the wrapper is gone.
  static std::shared_ptr<UTarvoConnectionWrapperInterface> wrap(
      std::shared_ptr<CountingConnection> connection) {
    return std::make_shared<UTarvoGspConnection>(std::move(connection));
  }
};

// One row is a whole small test. The name becomes part of the gtest name, so it must be unique and
// made of letters, digits or underscores.
struct CacheCase {
  const char* name;
  // The log capture is handed in because the lambdas in the table are not fixture members and
  // cannot reach it themselves.
  std::function<void(Cache&, LogCapture&)> run;
};

class ConnectionCacheTest : public UTarvoConnectionTest,
                            public ::testing::WithParamInterface<CacheCase> {};

// Each row gets a new, empty cache, which lives until the end of this statement.
TEST_P(ConnectionCacheTest, Behaves) { GetParam().run(*std::make_unique<Cache>(), *capture); }

bool loggedTrace(LogCapture& test, const std::string& line) {
  return test.logged(LogLevel::trace, line);
}

// The rows pin down who closes a connection. removeConnection closes an open one at once, even if
// somebody still holds its wrapper. Replacing an entry and clear only drop the cache's reference,
// so the connection closes when the last holder lets go.
INSTANTIATE_TEST_SUITE_P(
    Table, ConnectionCacheTest,
    ::testing::Values(
        CacheCase{"EmptyLookUp",
                  [](Cache& c, LogCapture& t) {
                    EXPECT_FALSE(c.cache.getConnection("device1"));
                    EXPECT_TRUE(loggedTrace(t, "No cached micro connection to device1"));
                  }},
        CacheCase{"RemovingAHostNeverAdded",
                  [](Cache& c, LogCapture& t) {
                    auto kept = c.connection();
                    // The wrapper is a temporary, so the cache is its only holder, and a wrongly
                    // dropped entry would show up as a close of this connection.
                    c.cache.addConnection("other", Cache::wrap(kept));
                    c.cache.removeConnection("device1");
                    EXPECT_TRUE(loggedTrace(t, "Removing micro connection to device1 from cache"));
                    // The removal line is logged even for an unknown host, but the closing line
                    // must not be.
                    EXPECT_FALSE(t.contains("Closing micro connection"));
                    EXPECT_TRUE(c.cache.getConnection("other"));
                    EXPECT_EQ(kept->closes.load(), 0);
                  }},
        CacheCase{"AReplacedWrapperClosesWithItsLastHolder",
                  [](Cache& c, LogCapture& t) {
                    auto first = c.connection();
                    auto second = c.connection();
                    c.cache.addConnection("device1", Cache::wrap(first));
                    EXPECT_TRUE(loggedTrace(t, "Added micro connection to device1 to cache"));
                    // From here the first wrapper has two holders, the cache and this pointer.
                    auto held = c.cache.getConnection("device1");
                    EXPECT_TRUE(loggedTrace(t, "Re-using cached micro connection to device1"));
                    auto secondWrapper = Cache::wrap(second);
                    c.cache.addConnection("device1", secondWrapper);
                    EXPECT_EQ(c.cache.getConnection("device1"), secondWrapper);
                    EXPECT_EQ(first->closes.load(), 0) << "still held";
                    EXPECT_TRUE(held->isOpen());
                    // Last reference to the replaced wrapper, so its destructor closes the first
                    // connection; the second stays open in the cache.
                    held.reset();
                    EXPECT_EQ(first->closes.load(), 1);
                    EXPECT_EQ(second->closes.load(), 0);
                  }},
        CacheCase{"RemovalClosesAnOpenConnection",
                  [](Cache& c, LogCapture& t) {
                    auto open = c.connection();
                    auto held = Cache::wrap(open);
                    c.cache.addConnection("device1", held);
                    c.cache.removeConnection("device1");
                    EXPECT_TRUE(loggedTrace(t, "Closing micro connection to device1"));
                    EXPECT_EQ(open->closes.load(), 1) << "closed although still held";
                    EXPECT_FALSE(c.cache.getConnection("device1"));
                    // Destroys the wrapper, whose destructor finds the connection closed already.
                    held.reset();
                    EXPECT_EQ(open->closes.load(), 1) << "not closed twice";
                  }},
        CacheCase{"RemovalOfAClosedConnectionDoesNotCloseIt",
                  [](Cache& c, LogCapture& t) {
                    auto closed = c.connection(false);
                    c.cache.addConnection("device1", Cache::wrap(closed));
                    EXPECT_TRUE(c.cache.getConnection("device1")) << "handed out, closed or not";
                    c.cache.removeConnection("device1");
                    EXPECT_FALSE(t.contains("Closing micro connection"));
                    EXPECT_TRUE(loggedTrace(t, "Removing micro connection to device1 from cache"));
                    EXPECT_EQ(closed->closes.load(), 1) << "only the test's own close";
                    EXPECT_FALSE(c.cache.getConnection("device1"));
                  }},
        CacheCase{"HostsDifferingInCase",
                  [](Cache& c, LogCapture&) {
                    // Host names are compared exactly, so "Device1" and "device1" are two entries,
                    // and removing one leaves the other open.
                    auto upper = Cache::wrap(c.connection());
                    auto lower = Cache::wrap(c.connection());
                    c.cache.addConnection("Device1", upper);
                    c.cache.addConnection("device1", lower);
                    EXPECT_EQ(c.cache.getConnection("Device1"), upper);
                    EXPECT_EQ(c.cache.getConnection("device1"), lower);
                    c.cache.removeConnection("device1");
                    EXPECT_EQ(c.cache.getConnection("Device1"), upper);
                    EXPECT_TRUE(upper->isOpen());
                  }},
        CacheCase{"Clear",
                  [](Cache& c, LogCapture&) {
                    auto a = c.connection();
                    auto b = c.connection();
                    // Only this wrapper is held outside the cache; the one for b is not, which is
                    // why clear closes b and leaves a open.
                    auto heldA = Cache::wrap(a);
                    c.cache.addConnection("a", heldA);
                    c.cache.addConnection("b", Cache::wrap(b));
                    c.cache.clear();
                    EXPECT_FALSE(c.cache.getConnection("a"));
                    EXPECT_FALSE(c.cache.getConnection("b"));
                    EXPECT_EQ(b->closes.load(), 1) << "its last holder was the cache";
                    EXPECT_EQ(a->closes.load(), 0) << "still held";
                    EXPECT_TRUE(heldA->isOpen());
                  }}),
    [](const ::testing::TestParamInfo<CacheCase>& info) { return info.param.name; });

// Four threads look up, add, remove and clear on one cache. There are no expectations: the test
// passes if all threads run to their end, and a race would show as a crash or in a race detector.
TEST_F(UTarvoConnectionTest, CacheIsSharedBetweenThreads) {
  UTarvoConnectionManager cache;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The counter is captured by value because the loop changes it while the thread runs.
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 200; ++i) {
        // Three hosts for four threads, so they collide: threads 0 and 3 go through the same
        // sequence of names.
        const std::string host = "device" + std::to_string((i + t) % 3);
        // The local pointer keeps the wrapper alive during the call even if another thread removes
        // it; the answer may change at any moment and is not checked.
        if (auto held = cache.getConnection(host)) held->isOpen();
        if (i % 3 == 0) {
          cache.addConnection(
              host, std::make_shared<UTarvoGspConnection>(std::make_shared<CountingConnection>()));
        }
        // The steps 3, 7 and 50 differ, so over 200 rounds each thread adds 67 times, removes 29
        // times and clears 4 times, in shifting combinations.
        if (i % 7 == 0) cache.removeConnection(host);
        if (i % 50 == 0) cache.clear();
      }
    });
  }
  // Must precede the end of the scope, as the threads use the cache by reference.
  for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace tarvo::test
