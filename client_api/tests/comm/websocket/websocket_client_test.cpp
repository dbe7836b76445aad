/*
 * Runs real client connections from one manager against a WebSocket server double over local
 * sockets and compares three views of each exchange: the completion handlers' results, what the
 * server recorded, and the client's counters and log. The start helpers launch an operation and
 * return a shared record that its handler fills from another thread; a test waits on that record
 * first and reads the single result afterwards. The fixture brings up the server and then the
 * manager for each test and takes them down in the same order. Tests that need an open connection
 * wait until both sides report it, because the server is then addressed by connection index.
 */
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "comm/websocket/client/websocket_client_connection.h"
#include "comm/websocket/client/websocket_client_manager.h"
#include "support/config_fixture.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "util/tarvo_error.h"
#include "util/tarvo_io_service.h"
#include "ws_server/ws_test_server.h"

namespace tarvo {
namespace {

using test::WsTestServer;
using Code = boost::system::error_code;

// Upper limit for one wait, not a delay: a wait returns as soon as its condition holds, so the
// length is only felt when a test fails.
constexpr auto kWait = std::chrono::seconds(10);

// Equality of error codes compares the category as well as the number, so checks against these
// four also tell a client error from another library's error with the same value.
Code ok() { return makeTarvoErrorCode(tarvoerr::success); }
Code stopped() { return makeTarvoErrorCode(tarvoerr::stopped); }
Code closedError() { return makeTarvoErrorCode(tarvoerr::connection_closed); }
Code tooLarge() { return makeTarvoErrorCode(tarvoerr::packet_too_large); }

// Linux limits a thread name to 15 characters and a NUL, so 32 bytes are enough. The buffer starts
// zeroed, so a failed call gives an empty name.
std::string currentThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Linux lists one directory per live thread of the process here, with the name in its comm file.
// If the directory cannot be opened, the error overload gives an empty list instead of throwing.
std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream in(entry.path() / "comm");
    std::string name;
    // A thread can end between the listing and this read; the read then fails and the thread is
    // skipped.
    if (std::getline(in, name)) names.push_back(name);
  }
  return names;
}

// Polls, because a thread that is ending can stay listed for a moment. The comparison is exact, so
// a name must fit the kernel's 15 characters to be found; "WebsocketClient" just does.
bool noThreadNamed(const std::string& name) {
  return test::waitUntil([&] {
    for (const std::string& n : threadNames()) {
      if (n == name) return false;
    }
    return true;
  });
}

// The completions of one operation, with the thread each ran on.
class Completions {
 public:
  // What count means depends on the operation: bytes for a receive, packets sent for a batch, and
  // a fixed 0 for connects and single sends, whose handlers report only an error.
  struct Result {
    Code error;
    std::size_t count = 0;
    std::string thread;
  };

  // Must be called from inside the completion handler, since the thread name is taken from
  // whichever thread runs this.
  void add(const Code& error, std::size_t count) {
    std::lock_guard<std::mutex> guard(mutex_);
    results_.push_back({error, count, currentThreadName()});
    changed_.notify_all();
  }
  // Satisfied by at least this many results, so a surplus completion passes unnoticed here and is
  // caught by single() or a size check. Returns false once kWait has passed.
  bool waitFor(std::size_t count) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return results_.size() >= count; });
  }
  // Returns a copy made under the lock, so the caller can examine it while further completions
  // arrive.
  std::vector<Result> results() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return results_;
  }
  // The only result; fails the test when there is not exactly one.
  Result single() const {
    // Does not wait, so call waitFor(1) first. Size and first element come from the same snapshot,
    // and with no result a default one is returned, so the test goes on to report instead of
    // reading an empty vector.
    std::vector<Result> all = results();
    EXPECT_EQ(all.size(), 1U);
    return all.empty() ? Result{} : all.front();
  }

 private:
  // Mutable so that the const readers can lock and wait.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Result> results_;
};

// Handlers hold their records (and receive buffers) by shared pointer, so a late completion
// never writes into a finished test.
std::shared_ptr<Completions> startConnect(WebsocketClientConnection& connection) {
  auto done = std::make_shared<Completions>();
  connection.asyncConnect([done](const Code& error) { done->add(error, 0); });
  return done;
}

// Some callers pass a temporary string that ends before the completion is waited for, so this
// relies on asyncSendPacket being done with the bytes when it returns. The tests judge a send by
// whether error.value() is 0.
std::shared_ptr<Completions> startSend(WebsocketClientConnection& connection,
                                       const std::string& bytes) {
  auto done = std::make_shared<Completions>();
  connection.asyncSendPacket(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                             [done](const Code& error) { done->add(error, 0); });
  return done;
}

// Keeps the target buffer and the record in one object, so the handler's single shared pointer
// keeps both alive until the receive has completed.
struct Receive {
  std::vector<std::uint8_t> buffer;
  Completions done;
  // Valid once the receive has completed. The length comes from the completion, not from the
  // buffer, which keeps its full capacity; a failed receive with count 0 gives an empty string.
  std::string bytes() const {
    const Completions::Result result = done.single();
    return std::string(buffer.begin(), buffer.begin() + result.count);
  }
};

// Filler for receive buffers, which lets a test show that a refused receive wrote nothing into
// them.
constexpr std::uint8_t kUntouched = 0xEE;

std::shared_ptr<Receive> startReceive(WebsocketClientConnection& connection, std::size_t capacity) {
  auto receive = std::make_shared<Receive>();
  // The buffer gets its final size before its address is handed out; resizing it while the receive
  // is pending could move the memory.
  receive->buffer.assign(capacity, kUntouched);
  connection.asyncRecvPacket(
      receive->buffer.data(), capacity,
      [receive](const Code& error, std::size_t count) { receive->done.add(error, count); });
  return receive;
}

// Byte i is (7i + 3) modulo 256: 3, 10, 17 and so on, with 255 at i = 36 and 6 at i = 37. As 7 is
// odd, the sequence repeats only after 256 bytes, so shifted or missing bytes show up, and it
// includes NUL (i = 219) and bytes that are not valid text.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  return bytes;
}

// Server and manager are new for each test, so the first connection opened in a test has index 0
// at the server.
class WebsocketClientTest : public test::FreshLogTest {
 protected:
  void SetUp() override {
    resetLog();
    // The configuration is set up before the manager starts, so start() already runs under the
    // test's settings.
    configuration_ = std::make_unique<test::TestConfiguration>();
    ASSERT_TRUE(server_.start());
    manager_ = std::make_shared<WebsocketClientManager>();
    ASSERT_TRUE(manager_->start());
  }

  void TearDown() override {
    // The manager stops while the server still runs, so its connections can close against a live
    // peer. The shared IO service, on which completions run, goes after the manager, and the log
    // capture goes last. The manager may already be gone, because some tests drop it themselves.
    if (manager_) manager_->stop();
    manager_.reset();
    server_.stop();
    TarvoIoService::shutdownSingleton();
    capture.reset();
  }

  // A connection to the server double, open on both sides.
  std::shared_ptr<WebsocketClientConnection> openConnection() {
    // Taken before connecting, so that waiting for one more than this means this very connection,
    // even when earlier ones exist.
    const int before = server_.openedCount();
    std::shared_ptr<WebsocketClientConnection> connection =
        manager_->createConnection(server_.url());
    if (!connection) {
      // The fatal gtest assertions need a function returning void, so failures are recorded here
      // and callers assert on the returned pointer.
      ADD_FAILURE() << "no connection made";
      return nullptr;
    }
    auto connected = startConnect(*connection);
    if (!connected->waitFor(1) || connected->single().error != ok()) {
      ADD_FAILURE() << "connect did not succeed";
      return nullptr;
    }
    // The client's completion does not prove that the server has registered the connection yet,
    // and tests go on to use its server-side index.
    EXPECT_TRUE(server_.waitForOpened(before + 1));
    return connection;
  }

  // Tests that count trace lines enable DEFAULT.trace before they create their connection, so no
  // line of that connection is missed.
  int traceLines(const std::string& text) const { return capture->count(text); }

  // Not reset in TearDown, so the configuration is still there while the manager shuts down.
  std::unique_ptr<test::TestConfiguration> configuration_;
  WsTestServer server_;
  std::shared_ptr<WebsocketClientManager> manager_;
};

// The server echoes what it receives unless told otherwise, so each packet is checked twice: as
// the server got it and as it came back. The packet with NUL bytes is built with an explicit
// length, because a plain C string would end at its first byte.
TEST_F(WebsocketClientTest, SendsAndReceivesOneBinaryMessagePerPacketInOrder) {
  std::shared_ptr<WebsocketClientConnection> connection = openConnection();
  ASSERT_TRUE(connection);
  // Empty, with NUL bytes, and the largest message the client takes.
  const std::vector<std::string> packets = {"", std::string("\0\1\2", 3), pattern(1500),
                                            pattern(WebsocketClientConnection::kMaxMessageSize)};

  // All the sends start before any has been waited for, so their order must hold while several are
  // in progress.
  std::vector<std::shared_ptr<Completions>> sends;
  for (const std::string& packet : packets) sends.push_back(startSend(*connection, packet));
  std::vector<std::shared_ptr<Receive>> receives;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    // The buffers are larger than the largest packet, so no receive here can fail for lack of
    // room.
    receives.push_back(startReceive(*connection, 100000));
  }

  std::uint32_t total = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(sends[i]->waitFor(1));
    EXPECT_EQ(sends[i]->single().error.value(), 0);
    ASSERT_TRUE(receives[i]->done.waitFor(1));
    EXPECT_EQ(receives[i]->done.single().error, ok());
    EXPECT_EQ(receives[i]->bytes(), packets[i]);
    // Completions run on the shared IO service, never on the caller or the client thread.
    EXPECT_EQ(receives[i]->done.single().thread.rfind("TarvoIoService", 0), 0U);
    // rfind with position 0 can match only at the very start, which makes this a prefix test; the
    // rest of the thread name is left open.
    EXPECT_EQ(sends[i]->single().thread.rfind("TarvoIoService", 0), 0U);
    total += static_cast<std::uint32_t>(packets[i].size());
  }

  ASSERT_TRUE(server_.waitForReceived(packets.size()));
  const std::vector<WsTestServer::Message> received = server_.received();
  // The wait before this is met by enough messages; the exact size also rules out extra ones, such
  // as a packet split in two.
  ASSERT_EQ(received.size(), packets.size());
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_TRUE(received[i].binary);
    EXPECT_EQ(received[i].payload, packets[i]);
  }

  // The byte counters cover payload only, without frame headers. The empty packet adds one to the
  // message counts and nothing to the bytes.
  const TrafficCounters counters = connection->statistics();
  EXPECT_EQ(counters.numWrite, packets.size());
  EXPECT_EQ(counters.writeBytes, total);
  EXPECT_EQ(counters.numRead, packets.size());
  EXPECT_EQ(counters.readBytes, total);
}

// The views point into the caller's strings and the list of views ends with this function, so the
// helper relies on asyncSendPackets taking what it needs before it returns.
std::shared_ptr<Completions> startBatch(WebsocketClientConnection& connection,
                                        const std::vector<std::string>& packets) {
  auto done = std::make_shared<Completions>();
  std::vector<WebsocketClientConnection::PacketView> views;
  for (const std::string& packet : packets) {
    views.emplace_back(reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size());
  }
  connection.asyncSendPackets(
      views, [done](const Code& error, std::size_t sent) { done->add(error, sent); });
  return done;
}

// Receives `count` messages with a loop that asks for the next one from inside each
// completion, as a relay's receive side does.
struct ReceiveLoop : std::enable_shared_from_this<ReceiveLoop> {
  // The loop holds the connection, and the pending handler holds the loop. That chain ends by
  // itself: after the last wanted message or an error no new receive is started, and the handler's
  // reference goes.
  std::shared_ptr<WebsocketClientConnection> connection;
  std::size_t count = 0;
  // One buffer serves all the receives, which works only because there is never more than one
  // outstanding.
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(100000);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> got;
  Code error;

  // The object must already be owned by a shared pointer, or shared_from_this() throws.
  void next() {
    connection->asyncRecvPacket(
        buffer.data(), buffer.size(),
        [this, self = shared_from_this()](const Code& result, std::size_t size) {
          std::lock_guard<std::mutex> guard(mutex);
          if (result) {
            error = result;
          } else {
            // The bytes are copied out before the next receive is started, since that one writes
            // into the same buffer.
            got.emplace_back(buffer.begin(), buffer.begin() + size);
          }
          changed.notify_all();
          // Called with the mutex still held, so asyncRecvPacket must not run its handler inside
          // the call: the handler would lock the same mutex on the same thread.
          if (!result && got.size() < count) next();
        });
  }
  // An error ends the wait as well, so a broken connection fails the test quickly; the caller
  // therefore still has to check both error and got.
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kWait, [&] { return got.size() >= count || error; });
  }
};

// 40 rounds of five sizes make 200 packets. Eight rounds carry a 60000-byte packet, which gives
// 538664 bytes in all, about half the 1048576 the client lets pile up unsent; a large one in each
// round would come to over 2.4 million.
TEST_F(WebsocketClientTest, ABatchGoesOutAsOneMessagePerPacketInOrderWithOneCompletion) {
  std::shared_ptr<WebsocketClientConnection> connection = openConnection();
  ASSERT_TRUE(connection);
  std::vector<std::string> packets;
  std::uint32_t total = 0;
  for (int round = 0; round < 40; ++round) {
    // The large ones stay few: the client closes a connection that holds over 1 MB unsent.
    const std::size_t large = round % 5 == 0 ? 60000 : 2;
    for (std::size_t size :
         {std::size_t{1}, std::size_t{64}, std::size_t{1400}, large, std::size_t{0}}) {
      std::string packet = pattern(size);
      // Marks the packet with its round, so that packets of equal size from different rounds
      // differ and a swap is noticed. An empty packet has no byte to mark.
      if (!packet.empty()) packet[0] = static_cast<char>(round);
      total += static_cast<std::uint32_t>(packet.size());
      packets.push_back(std::move(packet));
    }
  }
  // The echoes of the whole batch come back through one receive loop, in order.
  auto loopOwner = std::make_shared<ReceiveLoop>();
  ReceiveLoop& loop = *loopOwner;
  loop.connection = connection;
  loop.count = packets.size();
  loop.next();
  auto sent = startBatch(*connection, packets);
  ASSERT_TRUE(sent->waitFor(1));
  EXPECT_EQ(sent->single().error.value(), 0);
  // For a batch the count is the number of packets sent, not bytes.
  EXPECT_EQ(sent->single().count, packets.size());
  EXPECT_EQ(sent->single().thread.rfind("TarvoIoService", 0), 0U);

  ASSERT_TRUE(loop.wait());
  {
    // The handler fills these fields on an IO thread under the same mutex. The block releases it
    // before the wait on the server.
    std::lock_guard<std::mutex> guard(loop.mutex);
    EXPECT_FALSE(loop.error);
    ASSERT_EQ(loop.got.size(), packets.size());
    for (std::size_t i = 0; i < packets.size(); ++i) ASSERT_EQ(loop.got[i], packets[i]) << i;
  }
  ASSERT_TRUE(server_.waitForReceived(packets.size()));
  const std::vector<WsTestServer::Message> received = server_.received();
  ASSERT_EQ(received.size(), packets.size());
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_TRUE(received[i].binary);
    EXPECT_EQ(received[i].payload, packets[i]) << i;
  }
  // Statistics count packets, not calls: one batch of 200 adds 200 writes.
  EXPECT_EQ(connection->statistics().numWrite, packets.size());
  EXPECT_EQ(connection->statistics().writeBytes, total);
  EXPECT_EQ(connection->statistics().readBytes, total);
}

// The connection is created but never connected, so the first packet is refused and the count, the
// number sent before the failure, is 0.
TEST_F(WebsocketClientTest, ABatchOnAConnectionThatIsNotOpenFailsAtItsFirstPacket) {
  std::shared_ptr<WebsocketClientConnection> connection = manager_->createConnection(server_.url());
  ASSERT_TRUE(connection);
  auto sent = startBatch(*connection, {"one", "two", "three"});
  ASSERT_TRUE(sent->waitFor(1));
  EXPECT_NE(sent->single().error.value(), 0);
  EXPECT_EQ(sent->single().count, 0U);
  // As a refused single send, the refused packet is counted; the later ones are not tried.
  EXPECT_EQ(connection->statistics().numWrite, 1U);
  EXPECT_EQ(server_.received().size(), 0U);
  connection->close();
}

TEST_F(WebsocketClientTest, MessagesArrivingBeforeAReceiveAreQueuedAndHandedOutInOrder) {
  // The trace tells when the client has taken in all three messages. Without that wait a receive
  // could start first and be served directly, and the stored path would not be tested.
  logEnable("DEFAULT.trace", __FILE__, __LINE__);
  server_.setEcho(false);
  std::shared_ptr<WebsocketClientConnection> connection = openConnection();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(server_.send(0, "one"));
  ASSERT_TRUE(server_.send(0, "two"));
  ASSERT_TRUE(server_.send(0, "three", false));  // text messages are packets too
  ASSERT_TRUE(
      test::waitUntil([&] { return traceLines("WebsocketClientConnection::onMessage ") == 3; }));

  const char* const expected[] = {"one", "two", "three"};
  for (const char* text : expected) {
    SCOPED_TRACE(text);
    std::shared_ptr<Receive> receive = startReceive(*connection, 16);
    ASSERT_TRUE(receive->done.waitFor(1));
    EXPECT_EQ(receive->done.single().error, ok());
    EXPECT_EQ(receive->bytes(), text);
  }
  EXPECT_EQ(connection->statistics().numRead, 3U);
  // 3 + 3 + 5 bytes for "one", "two" and "three".
  EXPECT_EQ(connection->statistics().readBytes, 11U);
}

// The counterpart to stored messages: here both receives wait before anything is sent, and one
// message must complete just the older of them.
TEST_F(WebsocketClientTest, TheOldestWaitingReceiveGetsTheNextMessage) {
  server_.setEcho(false);
  std::shared_ptr<WebsocketClientConnection> connection = openConnection();
  ASSERT_TRUE(connection);
  std::shared_ptr<Receive> first = startReceive(*connection, 16);
  std::shared_ptr<Receive> second = startReceive(*connection, 16);

  ASSERT_TRUE(server_.send(0, "first"));
  ASSERT_TRUE(first->done.waitFor(1));
  EXPECT_EQ(first->bytes(), "first");
  EXPECT_TRUE(second->done.results().empty());

  ASSERT_TRUE(server_.send(0, "second"));
  ASSERT_TRUE(second->done.waitFor(1));
  EXPECT_EQ(second->bytes(), "second");
}

// Uses 300, 299 and 301 bytes of room for a 300-byte message on the same connection, so leftovers
// of the refused message would disturb the steps after it.
TEST_F(WebsocketClientTest, ABufferOfExactlyTheMessageSizeFitsAndOneByteLessLosesTheMessage) {
  server_.setEcho(false);
  std::shared_ptr<WebsocketClientConnection> connection = openConnection();
  ASSERT_TRUE(connection);
  const std::string message = pattern(300);
  const struct {
    std::size_t capacity;
    bool delivered;
  } cases[] = {{message.size(), true}, {message.size() - 1, false}, {message.size() + 1, true}};

  std::uint32_t delivered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    ASSERT_TRUE(server_.send(0, message));
    // A second message follows each time, to show what the next receive gets after a success and
    // after a refusal.
    ASSERT_TRUE(server_.send(0, "next"));
    std::shared_ptr<Receive> receive = startReceive(*connection, c.capacity);
    ASSERT_TRUE(receive->done.waitFor(1));
    const Completions::Result result = receive->done.single();
    if (c.delivered) {
      EXPECT_EQ(result.error, ok());
      EXPECT_EQ(receive->bytes(), message);
      ++delivered;
    } else {
      EXPECT_EQ(result.error, tooLarge());
      EXPECT_EQ(result.count, 0U);
      // The whole buffer still holds the filler: a message that does not fit is refused outright,
      // not cut to size.
      EXPECT_EQ(receive->buffer, std::vector<std::uint8_t>(c.capacity, kUntouched));
    }
    // The refused message is gone: the next receive gets the one after it.
    std::shared_ptr<Receive> next = startReceive(*connection, 16);
    ASSERT_TRUE(next->done.waitFor(1));
    EXPECT_EQ(next->bytes(), "next");
    ++delivered;
  }
  // The refused message is not counted as read. The cases add 2, 1 and 2, which makes 5 although
  // six messages were sent.
  EXPECT_EQ(connection->statistics().numRead, delivered);
}

// A message longer than a relay reply's receive buffer is never buffered: the client closes
// with 1009 "message too big".
TEST_F(WebsocketClientTest, AMessageOverTheMaximumSizeClosesWithMessageTooBig) {
  server_.setEcho(false);
  const struct {
    std::size_t size;
    bool delivered;
  } cases[] = {{WebsocketClientConnection::kMaxMessageSize, true},
               {WebsocketClientConnection::kMaxMessageSize + 1, false},
               // Far over it, yet small enough for a sanitizer build on a busy machine to copy
               // within the server double's wait.
               {16 * WebsocketClientConnection::kMaxMessageSize, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // The server numbers connections in the order they open, so the count so far is the index of
    // the next one.
    const int index = server_.openedCount();
    const std::size_t closedBefore = server_.closed().size();
    std::shared_ptr<WebsocketClientConnection> connection = openConnection();
    ASSERT_TRUE(connection);
    // The receive has room for the whole message in each case, so only the client's own size limit
    // can stop it.
    std::shared_ptr<Receive> receive = startReceive(*connection, c.size);
    ASSERT_TRUE(server_.send(index, pattern(c.size)));
    ASSERT_TRUE(receive->done.waitFor(1));
    if (c.delivered) {
      EXPECT_EQ(receive->done.single().error, ok());
      EXPECT_EQ(receive->done.single().count, c.size);
      // Closed here and waited for, so that the last entry in the server's closed list in the next
      // case belongs to that case's connection.
      connection->close();
      ASSERT_TRUE(server_.waitForClosed(closedBefore + 1));
      continue;
    }
    // The waiting receive learns only that the connection stopped; packet_too_large is reported
    // for a receive buffer that is too small.
    EXPECT_EQ(receive->done.single().error, stopped());
    ASSERT_TRUE(server_.waitForClosed(closedBefore + 1));
    EXPECT_EQ(server_.closed().back().connection, index);
    EXPECT_EQ(server_.closed().back().remoteCode, 1009);
  }
}

// Messages nobody asks for are stored up to a bound; one more closes the connection with 1008
// instead of growing the queue.
TEST_F(WebsocketClientTest, TheReceiveQueueIsBoundedAndOverflowClosesWithPolicyViolation) {
  logEnable("DEFAULT.trace", __FILE__, __LINE__);
  server_.setEcho(false);
  std::shared_ptr<WebsocketClientConnection> connection = openConnection();
  ASSERT_TRUE(connection);
  const int bound = static_cast<int>(WebsocketClientConnection::kMaxQueuedMessages);
  // The texts are at most five bytes ("m4095"), about 20 KB altogether, so it is the message count
  // that reaches its limit, far ahead of the byte limit.
  for (int i = 0; i < bound; ++i) ASSERT_TRUE(server_.send(0, "m" + std::to_string(i)));
  ASSERT_TRUE(test::waitUntil(
      [&] { return traceLines("WebsocketClientConnection::onMessage ") == bound; }));
  // A queue filled exactly to its bound is still accepted; only the message after it closes the
  // connection.
  EXPECT_TRUE(server_.closed().empty());
  EXPECT_EQ(server_.openCount(), 1);

  ASSERT_TRUE(server_.send(0, "one too many"));
  ASSERT_TRUE(server_.waitForClosed(1));
  EXPECT_EQ(server_.closed()[0].remoteCode, 1008);
  EXPECT_EQ(server_.closed()[0].remoteReason, "receive queue full");
  EXPECT_EQ(capture->count("Websocket receive queue full (4096 messages or 4194304 bytes): "
                           "closing the connection with 1008"),
            1);
  // The stored messages go with the connection: this receive gets the stop error, not "m0".
  std::shared_ptr<Receive> receive = startReceive(*connection, 64);
  ASSERT_TRUE(receive->done.waitFor(1));
  EXPECT_EQ(receive->done.single().error, stopped());
}

// The stored bytes are bounded too: 64 messages of the largest size fill the queue, the next
// byte closes the connection. Messages handed out make room again.
TEST_F(WebsocketClientTest, TheReceiveQueueIsBoundedByItsBytes) {
  logEnable("DEFAULT.trace", __FILE__, __LINE__);
  server_.setEcho(false);
  std::shared_ptr<WebsocketClientConnection> connection = openConnection();
  ASSERT_TRUE(connection);
  const std::size_t size = WebsocketClientConnection::kMaxMessageSize;
  // 4194304 bytes divided by the largest message size gives 64, far fewer than the 4096 messages
  // allowed, so here the byte limit is the one that acts.
  const int fit = static_cast<int>(WebsocketClientConnection::kMaxQueuedBytes / size);
  for (int i = 0; i < fit; ++i) ASSERT_TRUE(server_.send(0, std::string(size, 'a')));
  ASSERT_TRUE(
      test::waitUntil([&] { return traceLines("WebsocketClientConnection::onMessage ") == fit; }));
  // One taken out: room for one more large message.
  std::shared_ptr<Receive> first = startReceive(*connection, size);
  ASSERT_TRUE(first->done.waitFor(1));
  EXPECT_EQ(first->bytes(), std::string(size, 'a'));
  ASSERT_TRUE(server_.send(0, std::string(size, 'b')));
  ASSERT_TRUE(test::waitUntil(
      [&] { return traceLines("WebsocketClientConnection::onMessage ") == fit + 1; }));
  // Taking one of 64 out and adding another fills the queue to exactly its limit again, which must
  // not close it. The trace count is one higher because it counts arrivals, not what is stored.
  EXPECT_TRUE(server_.closed().empty());

  // A single byte is enough now, which shows that the limit is exact.
  ASSERT_TRUE(server_.send(0, "x"));
  ASSERT_TRUE(server_.waitForClosed(1));
  EXPECT_EQ(server_.closed()[0].remoteCode, 1008);
  EXPECT_EQ(server_.closed()[0].remoteReason, "receive queue full");
}

// A server that stops reading cannot make the client's send queue grow without end: whether
// our own packets or the pongs to its pings pile up, the client closes with 1008.
TEST_F(WebsocketClientTest, TheSendQueueIsBoundedAgainstAServerThatNeverReads) {
  const struct {
    const char* name;
    bool byPings;
  } cases[] = {{"packets", false}, {"pongs", true}};
  // With the echo off no message comes back, so the waiting receive below can end only when the
  // connection stops and serves as the sign of the close.
  server_.setEcho(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int index = server_.openedCount();
    std::shared_ptr<WebsocketClientConnection> connection = openConnection();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(server_.setReading(index, false));
    std::shared_ptr<Receive> waiting = startReceive(*connection, 64);
    // Kernel buffers take a few MB first; then the client's own queue fills. 100000 pongs
    // (13 MB) or 400 packets (26 MB) are far more than both.
    const int kMaxRounds = c.byPings ? 100 : 400;
    int rounds = 0;
    for (; rounds < kMaxRounds && waiting->done.results().empty(); ++rounds) {
      if (c.byPings) {
        // 125 bytes is the largest payload WebSocket allows in a ping, and the pong repeats it.
        // 100 rounds of 1000 pings, at about 131 bytes for each masked pong, give the 13 MB. A
        // failed ping means the connection has already gone.
        if (!server_.ping(index, 1000, std::string(125, 'p'))) break;
      } else {
        std::shared_ptr<Completions> sent =
            startSend(*connection, pattern(WebsocketClientConnection::kMaxMessageSize));
        // Each send is waited for, so the first refused one ends the loop close to the point where
        // the queue filled.
        ASSERT_TRUE(sent->waitFor(1));
        if (sent->single().error.value() != 0) break;
      }
    }
    if (!c.byPings) {
      // Applies to packets only: the pings can all be sent before the client has answered enough
      // of them to fill its queue, so that loop may run to its end.
      EXPECT_LT(rounds, kMaxRounds);
    }
    // The client answers the pings it has read at its own pace, which on a busy machine can
    // take many seconds: wait for the close, bounded generously.
    for (int i = 0; i < 60 && !waiting->done.waitFor(1); ++i) {
    }
    // The loop before this waits 60 times 10 seconds at most; if the receive has completed, this
    // returns at once.
    ASSERT_TRUE(waiting->done.waitFor(1));
    EXPECT_EQ(waiting->done.single().error, stopped());
    // The close frame waits behind the full queue, so only the client's side shows it.
    EXPECT_EQ(capture->count("bytes, more than 1048576: closing the connection with 1008"), 1);
    std::shared_ptr<Completions> late = startSend(*connection, "late");
    ASSERT_TRUE(late->waitFor(1));
    EXPECT_NE(late->single().error.value(), 0);
    // The next case again expects exactly one such log line, so this one's must not remain.
    capture->clear();
  }
}

TEST_F(WebsocketClientTest, CloseSendsNormalClosureAndEndsTheConnectionOnce) {
  logEnable("DEFAULT.trace", __FILE__, __LINE__);
  std::shared_ptr<WebsocketClientConnection> connection = openConnection();
  ASSERT_TRUE(connection);
  std::shared_ptr<Receive> waiting = startReceive(*connection, 64);

  // A close asked for by the caller goes out as 1000 with the reason "ok"; a stop of the whole
  // manager sends 1001 with no reason.
  connection->close();
  ASSERT_TRUE(waiting->done.waitFor(1));
  EXPECT_EQ(waiting->done.single().error, stopped());
  EXPECT_EQ(waiting->done.single().count, 0U);
  ASSERT_TRUE(server_.waitForClosed(1));
  EXPECT_EQ(server_.closed()[0].remoteCode, 1000);
  EXPECT_EQ(server_.closed()[0].remoteReason, "ok");

  connection->close();  // finds nothing more to do
  // Both calls are traced, but only the first leads to a stop. This is what makes a repeated close
  // harmless.
  EXPECT_EQ(traceLines("WebsocketClientConnection::close "), 2);
  EXPECT_EQ(traceLines("WebsocketClientConnection::stopFromManager"), 1);

  // Once stopped: receives fail, a connect fails, a send fails but is still counted.
  std::shared_ptr<Receive> late = startReceive(*connection, 64);
  std::shared_ptr<Completions> reconnect = startConnect(*connection);
  std::shared_ptr<Completions> send = startSend(*connection, "12345");
  ASSERT_TRUE(late->done.waitFor(1));
  ASSERT_TRUE(reconnect->waitFor(1));
  ASSERT_TRUE(send->waitFor(1));
  EXPECT_EQ(late->done.single().error, stopped());
  EXPECT_EQ(reconnect->single().error, closedError());
  EXPECT_NE(send->single().error.value(), 0);
  // The refused send of "12345" is the only write on this connection, yet it counts as one message
  // of 5 bytes.
  EXPECT_EQ(connection->statistics().numWrite, 1U);
  EXPECT_EQ(connection->statistics().writeBytes, 5U);
}

// However the peer ends the connection, the waiting receive gets the same stop error; the peer's
// close code is not passed on to it.
TEST_F(WebsocketClientTest, PeerClosingTheConnectionStopsIt) {
  const struct {
    const char* name;
    int code;  // 0: the TCP connection is dropped without a closing handshake
    const char* reason;
  } cases[] = {
      {"normal", 1000, ""},
      {"going away", 1001, "bye"},
      {"internal error", 1011, "broken"},
      {"application code", 4000, "custom"},
      {"dropped", 0, ""},
  };
  // Index of the current connection at the server. It rises by one per case, because each case
  // opens exactly one.
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<WebsocketClientConnection> connection = openConnection();
    ASSERT_TRUE(connection);
    std::shared_ptr<Receive> waiting = startReceive(*connection, 64);
    const std::size_t closedBefore = server_.closed().size();
    if (c.code == 0) {
      ASSERT_TRUE(server_.drop(number));
    } else {
      ASSERT_TRUE(server_.close(number, static_cast<std::uint16_t>(c.code), c.reason));
    }
    ++number;

    ASSERT_TRUE(waiting->done.waitFor(1));
    EXPECT_EQ(waiting->done.single().error, stopped());
    ASSERT_TRUE(server_.waitForClosed(closedBefore + 1));
    // A dropped connection has no close code to compare.
    if (c.code != 0) {
      EXPECT_EQ(server_.closed().back().localCode, c.code);
    }

    // The connection closed itself: it is stopped for good.
    std::shared_ptr<Completions> reconnect = startConnect(*connection);
    std::shared_ptr<Completions> send = startSend(*connection, "x");
    ASSERT_TRUE(reconnect->waitFor(1));
    ASSERT_TRUE(send->waitFor(1));
    EXPECT_EQ(reconnect->single().error, closedError());
    EXPECT_NE(send->single().error.value(), 0);
  }
}

// Covers three stages of failure: no TCP connection, a refused opening handshake, and a connection
// dropped after it was accepted. The caller sees the same error for each.
TEST_F(WebsocketClientTest, AFailedConnectReportsConnectionClosedAndStopsTheConnection) {
  test::RefusingTcpPort refusing;
  ASSERT_TRUE(refusing.ok());
  const struct {
    const char* name;
    WsTestServer::Admission admission;
    bool listening;
  } cases[] = {
      {"connection refused", WsTestServer::Admission::accept, false},
      {"opening handshake refused", WsTestServer::Admission::refuse, true},
      {"dropped after accept", WsTestServer::Admission::drop, true},
  };
  // The server's count runs on across the cases, so this does too: the first case never reaches
  // the server and leaves it at 0, the other two expect 1 and 2.
  int turnedAway = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.setAdmission(c.admission);
    std::shared_ptr<WebsocketClientConnection> connection =
        manager_->createConnection(c.listening ? server_.url() : refusing.url());
    ASSERT_TRUE(connection);
    std::shared_ptr<Receive> waiting = startReceive(*connection, 64);  // before the connect
    std::shared_ptr<Completions> connected = startConnect(*connection);

    ASSERT_TRUE(connected->waitFor(1));
    EXPECT_EQ(connected->single().error, closedError());
    ASSERT_TRUE(waiting->done.waitFor(1));
    // A receive may be started before the connect. When the connect fails it is completed with the
    // stop error, so it does not hang.
    EXPECT_EQ(waiting->done.single().error, stopped());
    if (c.listening) {
      EXPECT_TRUE(server_.waitForTurnedAway(++turnedAway));
    }
  }
  EXPECT_EQ(server_.openedCount(), 0);
}

TEST_F(WebsocketClientTest, CloseBeforeTheConnectionOpensFailsConnectAndReceiveExactlyOnce) {
  logEnable("DEFAULT.trace", __FILE__, __LINE__);
  test::SilentTcpListener silent;  // the opening handshake never ends
  ASSERT_TRUE(silent.ok());
  std::shared_ptr<WebsocketClientConnection> connection = manager_->createConnection(silent.url());
  ASSERT_TRUE(connection);
  // The connect stays pending for as long as the test needs, because the listener never answers
  // the handshake.
  std::shared_ptr<Completions> connected = startConnect(*connection);
  std::shared_ptr<Receive> waiting = startReceive(*connection, 64);

  connection->close();
  connection->close();
  ASSERT_TRUE(connected->waitFor(1));
  ASSERT_TRUE(waiting->done.waitFor(1));
  // One close ends both operations with different errors: connection_closed for the connect,
  // stopped for the receive.
  EXPECT_EQ(connected->single().error, closedError());
  EXPECT_EQ(waiting->done.single().error, stopped());
  EXPECT_EQ(waiting->done.single().count, 0U);
  EXPECT_EQ(traceLines("WebsocketClientConnection::stopFromManager"), 1);

  // Closed before its connect was asked for: the connect fails at once.
  std::shared_ptr<WebsocketClientConnection> never = manager_->createConnection(server_.url());
  ASSERT_TRUE(never);
  never->close();
  std::shared_ptr<Completions> refused = startConnect(*never);
  ASSERT_TRUE(refused->waitFor(1));
  EXPECT_EQ(refused->single().error, closedError());

  // Nothing more arrives for either connection (each completion ran once).
  manager_->stop();
  // Checked after the manager has stopped, since stopping also completes pending operations and
  // could have run a handler a second time.
  EXPECT_EQ(connected->results().size(), 1U);
  EXPECT_EQ(waiting->done.results().size(), 1U);
  EXPECT_EQ(server_.openedCount(), 0);
}

// Four receives are waiting when the manager stops: three on open connections and one on a
// connection still in its handshake, whose connect is pending too.
TEST_F(WebsocketClientTest, StopCompletesEveryPendingOperationAndLeavesNothingRunning) {
  std::vector<std::shared_ptr<WebsocketClientConnection>> open;
  std::vector<std::shared_ptr<Receive>> waiting;
  for (int i = 0; i < 3; ++i) {
    open.push_back(openConnection());
    ASSERT_TRUE(open.back());
    waiting.push_back(startReceive(*open.back(), 64));
  }
  test::SilentTcpListener silent;
  ASSERT_TRUE(silent.ok());
  std::shared_ptr<WebsocketClientConnection> connecting = manager_->createConnection(silent.url());
  ASSERT_TRUE(connecting);
  std::shared_ptr<Completions> connected = startConnect(*connecting);
  waiting.push_back(startReceive(*connecting, 64));

  manager_->stop();
  for (const auto& receive : waiting) {
    ASSERT_TRUE(receive->done.waitFor(1));
    EXPECT_EQ(receive->done.single().error, stopped());
  }
  ASSERT_TRUE(connected->waitFor(1));
  EXPECT_EQ(connected->single().error, closedError());

  // Each open connection was closed with "going away" and no reason.
  ASSERT_TRUE(server_.waitForClosed(3));
  for (const WsTestServer::Closed& closed : server_.closed()) {
    EXPECT_EQ(closed.remoteCode, 1001);
    EXPECT_EQ(closed.remoteReason, "");
  }

  capture->clear();
  // A stopped manager refuses without a log line, whereas one that was never started logs the
  // refusal.
  EXPECT_FALSE(manager_->createConnection(server_.url()));
  EXPECT_TRUE(capture->messages().empty());
  manager_->stop();  // again: nothing to do

  // The weak pointer shows whether the manager is really freed once the test has dropped its own
  // references to it and to the connections. The wait allows for a last reference released on
  // another thread.
  std::weak_ptr<WebsocketClientManager> weak = manager_;
  manager_.reset();
  open.clear();
  connecting.reset();
  EXPECT_TRUE(test::waitUntil([&] { return weak.expired(); }));
  EXPECT_TRUE(noThreadNamed("WsClientLoop"));
  EXPECT_TRUE(noThreadNamed("WebsocketClient"));
  // The stopped connections got nothing more.
  for (const auto& receive : waiting) EXPECT_EQ(receive->done.results().size(), 1U);
  EXPECT_EQ(connected->results().size(), 1U);
}

// The manager ends on a thread that it owns, and a thread cannot join itself. The test therefore
// checks from outside, by name, that both threads finish.
TEST_F(WebsocketClientTest, AManagerDroppedOnItsOwnClientThreadEndsThatThread) {
  std::shared_ptr<WebsocketClientConnection> connection = openConnection();
  ASSERT_TRUE(connection);
  std::weak_ptr<WebsocketClientManager> weak = manager_;
  manager_.reset();
  connection.reset();
  ASSERT_FALSE(weak.expired());  // the connection table keeps it

  // The peer's close makes the connection close itself on the client thread, where the last
  // references go.
  ASSERT_TRUE(server_.close(0, 1000, ""));
  EXPECT_TRUE(test::waitUntil([&] { return weak.expired(); }));
  EXPECT_TRUE(noThreadNamed("WsClientLoop"));
  EXPECT_TRUE(noThreadNamed("WebsocketClient"));
}

TEST_F(WebsocketClientTest, CreateConnectionRefusesAddressesTheClientCannotUse) {
  const char* const uris[] = {
      "127.0.0.1:80/gateway",         // no scheme
      "wss://127.0.0.1:443/gateway",  // no TLS in this client
      "not an address",
  };
  for (const char* uri : uris) {
    SCOPED_TRACE(uri);
    capture->clear();
    EXPECT_FALSE(manager_->createConnection(uri));
    std::vector<std::string> lines = capture->messages();
    // Exactly one line per refused address, which is why the capture is cleared at the start of
    // each case.
    ASSERT_EQ(lines.size(), 1U);
    const std::string text = test::messageText(lines[0]);
    // The fixed start and the address at the end are checked; the error text between them is left
    // open.
    EXPECT_EQ(text.rfind("Websocket connection could not be created: ", 0), 0U) << text;
    const std::string tail = std::string(", address: ") + uri;
    // The min keeps the start position from going below zero: if the text is shorter than the
    // expected tail, the whole text is compared and the check fails in the normal way, where
    // substr would otherwise throw.
    EXPECT_EQ(text.substr(text.size() - std::min(text.size(), tail.size())), tail);
  }
}

TEST(WebsocketClientManagerLifecycle, NotStartedRefusesConnectionsAndStopsQuietly) {
  // This test has no fixture, so it restarts the log itself before it begins to capture.
  logShutdown();
  logStartup();
  test::LogCapture capture;
  test::TestConfiguration configuration;
  auto manager = std::make_shared<WebsocketClientManager>();
  EXPECT_FALSE(manager->createConnection("ws://127.0.0.1:1/gateway"));
  EXPECT_EQ(capture.count("Websocket connection could not be created: "), 1);
  // Stopping a manager that never started, even twice, must return without trouble.
  manager->stop();
  manager->stop();
  manager.reset();
  TarvoIoService::shutdownSingleton();
}

TEST(WebsocketClientManagerLifecycle, DroppedWithoutStopJoinsItsThreads) {
  test::TestConfiguration configuration;
  auto manager = std::make_shared<WebsocketClientManager>();
  ASSERT_TRUE(manager->start());
  // A second start reports success as well.
  EXPECT_TRUE(manager->start());
  // This is the only reference, so the destructor runs here and has to end the threads without a
  // stop() before it.
  manager.reset();
  EXPECT_TRUE(noThreadNamed("WsClientLoop"));
  EXPECT_TRUE(noThreadNamed("WebsocketClient"));
}

TEST(WebsocketClientManagerLifecycle, StdoutLoggingFollowsTheConfiguration) {
  WsTestServer server;
  ASSERT_TRUE(server.start());
  const struct {
    const char* line;
    bool output;
  } cases[] = {{"enableWebsocketStdoutLogging=0", false},
               {"enableWebsocketStdoutLogging=1", true},
               {"enableWebsocketStdoutLogging=7", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    test::TestConfiguration configuration({c.line});
    // Capturing starts before the manager and ends after it is gone, so output from its start, its
    // threads and its shutdown is all included.
    testing::internal::CaptureStdout();
    auto manager = std::make_shared<WebsocketClientManager>();
    ASSERT_TRUE(manager->start());
    std::shared_ptr<WebsocketClientConnection> connection = manager->createConnection(server.url());
    ASSERT_TRUE(connection);
    std::shared_ptr<Completions> connected = startConnect(*connection);
    ASSERT_TRUE(connected->waitFor(1));
    EXPECT_EQ(connected->single().error, ok());
    manager->stop();
    // Both references go before the output is read, so nothing held here keeps the client alive
    // past the capture.
    connection.reset();
    manager.reset();
    const std::string output = testing::internal::GetCapturedStdout();
    // Only whether there was output matters, not its wording; the text is printed when the check
    // fails.
    EXPECT_EQ(!output.empty(), c.output) << output;
  }
  TarvoIoService::shutdownSingleton();
}

}  // namespace
}  // namespace tarvo
