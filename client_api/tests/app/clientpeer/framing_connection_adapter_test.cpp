/*
 * Checks the adapter that presents a Framing as an AbstractConnection, with a scripted framing in
 * place of a live one. A test first sets what the framing will answer, then calls the adapter, and
 * compares both the translated result and what the framing recorded. The two creation tests cover
 * building an adapter from an AdapterSource and from connect data, including the cases in which
 * none may be made. Flags and results stay set on a framing, so table cases that need one build
 * their own.
 */
#include "app/common/connection/framing_connection_adapter.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/clientpeer/clientpeer_connect_data.h"
#include "comm/framing/framing.h"
#include "support/scripted_framing.h"
#include "util/buffer.h"

namespace tarvo {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A framing whose send and close answer what the test sets, and which records what it sent.
class FakeFraming : public test::ScriptedFraming {
 public:
  // Sends succeed unless a test says otherwise. The name is the one that the description test
  // expects to see.
  FakeFraming() : ScriptedFraming("fake-1") { setSendResult(FramingResult::OK); }
  void queue(Bytes data, std::uint16_t tag) { deliver(0, std::move(data), tag); }
};

// Only OK, NONE_AVAIL and CLOSED have a code of their own (0, 1 and 4). The other results all
// become 5, so a caller cannot tell a failed send from a failed receive by this value.
TEST(FramingConnectionAdapterTest, MapsEveryFramingResult) {
  const struct {
    FramingResult framing;
    int connection;
  } cases[] = {
      {FramingResult::OK, 0},         {FramingResult::APP_EXCEPTION, 5},
      {FramingResult::NONE_AVAIL, 1}, {FramingResult::RECV_FAIL, 5},
      {FramingResult::SEND_BUSY, 5},  {FramingResult::SEND_FAIL, 5},
      {FramingResult::CLOSED, 4},     {FramingResult::ERR, 5},
      {FramingResult::INV_OP, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FramingConnectionAdapter::mapResult(c.framing), c.connection)
        << static_cast<int>(c.framing);
  }
}

// The rows fix an order of precedence. A failed last send outranks queued data, as the last row
// shows, and queued data outranks the closed flag, so a reader can still fetch what arrived before
// the close.
TEST(FramingConnectionAdapterTest, WaitForDataReportsTheFramingsStateMapped) {
  const struct {
    const char* name;
    bool data;
    bool closed;
    FramingResult lastSend;
    int expected;
  } cases[] = {
      {"data queued", true, false, FramingResult::OK, AbstractConnection::kOk},
      {"nothing queued", false, false, FramingResult::OK, AbstractConnection::kNoneAvailable},
      {"closed and empty", false, true, FramingResult::OK, AbstractConnection::kClosed},
      {"closed with data left", true, true, FramingResult::OK, AbstractConnection::kOk},
      {"last send failed", false, false, FramingResult::SEND_FAIL, AbstractConnection::kFailed},
      {"last send error", true, false, FramingResult::ERR, AbstractConnection::kFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto framing = std::make_shared<FakeFraming>();
    if (c.data) framing->queue({1, 2, 3}, 0);
    if (c.closed) framing->setFlags(Framing::kStateClosed);
    framing->setLastSendResult(c.lastSend);
    FramingConnectionAdapter adapter(framing, true);
    EXPECT_EQ(adapter.waitForData(999), c.expected);
  }
}

// The return value is a byte count, not a mapped code: 5 for the five bytes sent, 0 when the
// framing is busy and -1 for the failures. Busy is thus kept apart from an error here, although
// mapResult gives both the same code.
TEST(FramingConnectionAdapterTest, SendHandsTheWholeDataOverAndMapsTheResult) {
  const struct {
    FramingResult framing;
    int expected;
  } cases[] = {
      {FramingResult::OK, 5},         {FramingResult::SEND_BUSY, 0}, {FramingResult::CLOSED, -1},
      {FramingResult::SEND_FAIL, -1}, {FramingResult::ERR, -1},
  };
  const std::uint8_t data[] = {9, 8, 7, 6, 5};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.framing));
    auto framing = std::make_shared<FakeFraming>();
    framing->setSendResult(c.framing);
    FramingConnectionAdapter adapter(framing, true);
    EXPECT_EQ(adapter.send(data, sizeof data, 0x1001), c.expected);
    // Holds for the failing cases too: the framing was offered the complete data and the tag,
    // whatever it answered.
    EXPECT_EQ(framing->sent(), Bytes(data, data + sizeof data));
    EXPECT_EQ(framing->sentTag(), 0x1001);
  }
}

// Five bytes are read through a buffer of three, so the first call returns 3 bytes and the second
// the remaining 2. The rest must be kept between the calls.
TEST(FramingConnectionAdapterTest, ReceiveFillsTheCallersMemoryInPieces) {
  auto framing = std::make_shared<FakeFraming>();
  framing->queue({1, 2, 3, 4, 5}, 0x1002);
  FramingConnectionAdapter adapter(framing, true);
  std::uint8_t buffer[3] = {};
  // Starts at a value that none of the calls should return, so a length left unwritten would be
  // noticed.
  std::size_t length = 99;
  std::uint16_t tag = 0;
  EXPECT_EQ(adapter.receive(buffer, sizeof buffer, length, &tag), AbstractConnection::kOk);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(tag, 0x1002);
  EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{1, 2, 3}));
  // The tag argument may be left out when the caller does not need it.
  EXPECT_EQ(adapter.receive(buffer, sizeof buffer, length), AbstractConnection::kOk);
  EXPECT_EQ(length, 2u);
  EXPECT_EQ(Bytes(buffer, buffer + 2), (Bytes{4, 5}));
  // With nothing left the length is set to 0, so the 2 of the previous call does not remain.
  EXPECT_EQ(adapter.receive(buffer, sizeof buffer, length), AbstractConnection::kNoneAvailable);
  EXPECT_EQ(length, 0u);
  // The closed flag is set only after the data has been read, so the answer changes from none
  // available to closed.
  framing->setFlags(Framing::kStateClosed);
  EXPECT_EQ(adapter.receive(buffer, sizeof buffer, length), AbstractConnection::kClosed);
}

// The entries are held as member pointers so that one loop can run the same checks on each. They
// return true only when the framing answers its close with CLOSED.
TEST(FramingConnectionAdapterTest, EveryClosingEntryClosesTheFraming) {
  using Entry = bool (FramingConnectionAdapter::*)();
  const struct {
    const char* name;
    Entry entry;
    FramingResult closeResult;
    bool expected;
  } cases[] = {
      {"close", &FramingConnectionAdapter::close, FramingResult::CLOSED, true},
      {"close, framing says error", &FramingConnectionAdapter::close, FramingResult::ERR, false},
      {"disconnect", &FramingConnectionAdapter::disconnect, FramingResult::CLOSED, true},
      {"shutdown", &FramingConnectionAdapter::shutdown, FramingResult::CLOSED, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto framing = std::make_shared<FakeFraming>();
    framing->setCloseResult(c.closeResult);
    FramingConnectionAdapter adapter(framing, true);
    EXPECT_TRUE(adapter.isOpen());
    EXPECT_TRUE(adapter.isNotClosed());
    EXPECT_EQ((adapter.*c.entry)(), c.expected);
    // Checked before the second close below, so it counts the call made through this entry alone.
    EXPECT_EQ(framing->closeCount(), 1);
    // Holds even where the close reported an error: the adapter counts as closed once closing was
    // attempted.
    EXPECT_FALSE(adapter.isOpen());
    EXPECT_TRUE(adapter.isClosed());
    // A second close never throws and reports what the framing says.
    EXPECT_EQ(adapter.close(), c.expected);
  }
}

TEST(FramingConnectionAdapterTest, DroppingTheLastReferenceClosesTheFraming) {
  auto framing = std::make_shared<FakeFraming>();
  auto adapter = std::make_shared<FramingConnectionAdapter>(framing, false);
  // The two owners are the test and the adapter, so the adapter shares the framing and does not
  // take it over.
  EXPECT_EQ(framing.use_count(), 2);
  adapter.reset();
  // No close was called, so this one comes from the adapter's destruction. The count of 1 after it
  // shows that the adapter also gave up its reference.
  EXPECT_EQ(framing->closeCount(), 1);
  EXPECT_EQ(framing.use_count(), 1);
}

TEST(FramingConnectionAdapterTest, CreationFromAConnectsResult) {
  // A framing is required, and stateNone refuses the adapter even when there is one. A missing
  // version or url does not prevent creation; it reads as an empty string afterwards.
  const struct {
    const char* name;
    bool framing;
    bool stateNone;
    std::optional<std::string> version;
    std::optional<std::string> url;
    bool created;
  } cases[] = {
      {"no framing", false, false, std::nullopt, std::nullopt, false},
      {"state none", true, true, "2.1", std::nullopt, false},
      {"plain", true, false, std::nullopt, std::nullopt, true},
      {"version and url", true, false, "2.1", "http://device.local/ui", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdapterSource source;
    if (c.framing) source.framing = std::make_shared<FakeFraming>();
    source.stateNone = c.stateNone;
    source.version = c.version;
    source.url = c.url;
    std::shared_ptr<AbstractConnection> connection;
    EXPECT_EQ(createAdapter(connection, source), c.created);
    if (!c.created) {
      // On refusal the caller's pointer stays empty, so it can be tested as well as the return
      // value.
      EXPECT_FALSE(connection);
      continue;
    }
    ASSERT_TRUE(connection);
    EXPECT_TRUE(connection->isOtherPeerMicroDevice());
    EXPECT_TRUE(connection->hasFraming());
    EXPECT_EQ(connection->getMicroVersion(), c.version.value_or(""));
    EXPECT_EQ(connection->getCustomUrl(), c.url.value_or(""));
    auto* adapter = dynamic_cast<FramingConnectionAdapter*>(connection.get());
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->getFraming(), source.framing);
  }
}

// From a connect data: its framing (built once, empty prefix), its state and its device
// information decide the adapter.
TEST(FramingConnectionAdapterTest, CreationFromAConnectData) {
  // The state decides as well as the framing: local, relayed and direct connects give an adapter,
  // while U_NONE gives none although a framing could be built.
  const struct {
    const char* name;
    int state;
    bool framing;
    const char* version;
    const char* url;
    bool created;
  } cases[] = {
      {"local connect", ClientPeerConnectData::U_LOCAL, true, "3.0", "http://10.0.0.9/", true},
      {"relayed connect, no device information", ClientPeerConnectData::U_REMOTE, true, nullptr,
       nullptr, true},
      {"direct connect, version only", ClientPeerConnectData::U_DIRECT, true, "3.1", nullptr, true},
      {"no device connection", ClientPeerConnectData::U_NONE, true, "3.0", nullptr, false},
      {"no framing", ClientPeerConnectData::U_LOCAL, false, "3.0", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientPeerConnectData data(nullptr);
    data.setState(c.state);
    MicroInfo info;
    // Only values that the case names are set, so a null leaves the key missing from the device
    // information, which is different from storing an empty text.
    if (c.version) info.set(MicroInfoKey::VERSION, c.version);
    if (c.url) info.set(MicroInfoKey::URL, c.url);
    data.setMicroInfo(info);
    auto framing = std::make_shared<FakeFraming>();
    int built = 0;
    // Starts with a text that differs from the expected prefix, so the check below passes only if
    // the factory was called and given one.
    std::string prefix = "unset";
    const ConnectDataFraming make = [&](ClientPeerConnectData& from, const std::string& given) {
      EXPECT_EQ(&from, &data);
      ++built;
      prefix = given;
      return c.framing ? std::static_pointer_cast<Framing>(framing) : nullptr;
    };
    std::shared_ptr<AbstractConnection> connection;
    EXPECT_EQ(createAdapter(connection, data, make), c.created);
    // Holds for the refused cases too, so the factory runs once even when the state rules out an
    // adapter.
    EXPECT_EQ(built, 1);
    EXPECT_EQ(prefix, "");
    if (!c.created) {
      EXPECT_FALSE(connection);
      continue;
    }
    ASSERT_TRUE(connection);
    EXPECT_TRUE(connection->isOtherPeerMicroDevice());
    EXPECT_EQ(connection->getMicroVersion(), c.version ? c.version : "");
    EXPECT_EQ(connection->getCustomUrl(), c.url ? c.url : "");
    auto* adapter = dynamic_cast<FramingConnectionAdapter*>(connection.get());
    ASSERT_NE(adapter, nullptr);
    // The adapter must use the framing that the factory returned, not build one of its own.
    EXPECT_EQ(adapter->getFraming(), framing);
  }
}

TEST(FramingConnectionAdapterTest, DescriptionShowsTheNameWhenThereIsOne) {
  auto framing = std::make_shared<FakeFraming>();
  FramingConnectionAdapter adapter(framing, true);
  EXPECT_EQ(adapter.getName(), "fake-1");
  // rfind with position 0 can match only at the start, so this tests how the description begins
  // and leaves the rest open.
  EXPECT_EQ(adapter.description().rfind("[fake-1 <", 0), 0u) << adapter.description();
  // With the name cleared, the space that separates it from the bracket must go too, giving "[<"
  // instead of "[ <".
  adapter.setName("");
  EXPECT_EQ(adapter.description().rfind("[<", 0), 0u) << adapter.description();
  EXPECT_FALSE(adapter.isOtherPeerMicroDevice() == false);
}

}  // namespace
}  // namespace tarvo
