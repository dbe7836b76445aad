/*
 * Drives the device wrapper against a scripted fake library: opening a session, listing devices,
 * moving streams in both directions, and refusing calls made from inside a running one. A test
 * queues the statuses or data pieces that the fake should give, calls the wrapper, then compares
 * the result with the recorded calls, waits and message boxes. The fake also supplies the timing,
 * so deadlines and retries run without real waiting. Message boxes are part of the contract,
 * because several failures are told to the user that way and others only through the return value.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <optional>

#include "core/program_folder.h"
#include "core/status_unit.h"
#include "core/tarvo.h"
#include "fake_library.h"
#include "recorder.h"

namespace brannic {
namespace {

// Unlike a fixture with an open session, this one leaves Init to the tests, so they can script
// startup and open failures first.
class WrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    setProgramFolder(dir_.path());
    QDir(dir_.path()).mkpath("tarvo_config");
    writeDocument("standalone.xml", "<model>\r\n  <query/>\r\n</model>\r\n");
    tarvo_.setTiming(lib_.timing());
  }
  void TearDown() override { setProgramFolder(QString()); }
  void writeDocument(const QString& name, const QByteArray& content) {
    QFile f(dir_.path() + "/tarvo_config/" + name);
    // In a helper, a failed ASSERT leaves only the helper; the test itself goes on with the
    // failure recorded.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
  }

  QTemporaryDir dir_;
  test::FakeLibrary lib_;
  test::MessageRecorder boxes_;
  TUTarvo tarvo_{test::FakeLibrary::functions()};
};

// Calls still return their normal failure values without a library. The boxes list only four
// texts: SendQuery, StartStream and StopStream fail silently, so their callers must look at the
// result.
TEST(WrapperMissingLibrary, EveryCallSaysWhatIsMissing) {
  QTemporaryDir dir;
  // The folder is empty, so the first library path names a file that does not exist.
  setProgramFolder(dir.path());
  test::MessageRecorder boxes;
  TUTarvo tarvo(QStringList{dir.path() + "/libtarvo_client_api.so", "libtarvo_no_such_lib.so"});
  EXPECT_FALSE(tarvo.libraryLoaded());
  EXPECT_EQ(tarvo.Init("u", "p"), -1);
  EXPECT_TRUE(tarvo.GetLocal().isEmpty());
  tarvo.ShowError(5);
  EXPECT_EQ(tarvo.WriteStream(QByteArray(10, 'x'), 0), 18);
  EXPECT_TRUE(tarvo.ReadStream(10).isEmpty());
  EXPECT_EQ(tarvo.SendQuery("012345678901", "ping.json", "{}"), "");
  EXPECT_FALSE(tarvo.StartStream("d"));
  EXPECT_TRUE(tarvo.StopStream());
  EXPECT_EQ(boxes.texts(),
            (QStringList{"No TarvoStartUp/TarvoOpenSession Function Loaded",
                         "No TarvoStatusStr Function Loaded", "No TarvoStreamWrite Function Loaded",
                         "No TarvoStreamReadData Function Loaded"}));
  setProgramFolder(QString());
}

TEST_F(WrapperTest, SessionOpensAndHandsOverTheInterfaceDocument) {
  EXPECT_EQ(tarvo_.Init("user", "pw"), 0);
  EXPECT_EQ(lib_.openSessionCalls, 1);
  EXPECT_EQ(lib_.createProfileCalls, 0);
  // Only the line breaks disappear; the two spaces that indent the query remain.
  EXPECT_EQ(lib_.lastDocument, "<model>  <query/></model>");  // lines joined without breaks
  EXPECT_EQ(tarvo_.SessionHandle(), 7);
  EXPECT_TRUE(boxes_.shown.empty());
}

TEST_F(WrapperTest, ProfileIsMadeWhenTheFirstOpenFails) {
  // Statuses are used up one per call: the first open gets 5, a profile is created, and the second
  // open gets 0.
  lib_.openSession.statuses = {5, 0};
  EXPECT_EQ(tarvo_.Init("user", "pw"), 0);
  EXPECT_EQ(lib_.createProfileCalls, 1);
  EXPECT_EQ(lib_.openSessionCalls, 2);
  EXPECT_EQ(lib_.interfaceCalls, 1);
}

// The profile's status 7 is returned and shown, not the 5 from the failed open that led to it, and
// no interface document is sent.
TEST_F(WrapperTest, ProfileFailureIsShownAndReturned) {
  lib_.openSession.statuses = {5};
  lib_.createProfile.statuses = {7};
  EXPECT_EQ(tarvo_.Init("user", "pw"), 7);
  EXPECT_EQ(boxes_.texts(), QStringList{"status text 7"});
  EXPECT_EQ(lib_.interfaceCalls, 0);
}

TEST_F(WrapperTest, StartupFailureIsReturnedWithoutSession) {
  lib_.startup.statuses = {2};
  EXPECT_EQ(tarvo_.Init("user", "pw"), 2);
  EXPECT_EQ(lib_.openSessionCalls, 0);
}

TEST_F(WrapperTest, MissingGatewayDocumentLeavesTheInterface) {
  ASSERT_EQ(tarvo_.Init("user", "pw"), 0);
  // Init has already handed over one document, so the count is compared with this value and not
  // with zero.
  const int calls = lib_.interfaceCalls;
  EXPECT_FALSE(tarvo_.setQueriesFile("gateway.xml"));
  EXPECT_EQ(lib_.interfaceCalls, calls);
  lib_.setInterface.statuses = {26};
  EXPECT_FALSE(tarvo_.setQueriesFile("standalone.xml"));
  // There is one box for two failed switches: the missing file is reported by the return value
  // alone, the library's refusal also by a text.
  EXPECT_EQ(boxes_.texts(), QStringList{"interface refused"});
}

TEST_F(WrapperTest, LocalDevicesAreCopiedAndEveryBlockFreed) {
  lib_.localDevices = {"012345678901", "109876543210"};
  EXPECT_EQ(tarvo_.GetLocal(), (QStringList{"012345678901", "109876543210"}));
  // Two texts plus the array that holds them make three blocks.
  EXPECT_EQ(lib_.freeCalls, 3);  // each text and the array
}

TEST(StatusUnit, BoolToTextKeepsItsWidth) {
  EXPECT_EQ(BoolToText(true), "TRUE ");
  EXPECT_EQ(BoolToText(false), "FALSE");
}

// 1300 bytes split into 512 + 512 + 276. Progress is the running total after each chunk, and the
// caller's wait of 10 applies to each chunk, the last one included.
TEST_F(WrapperTest, WriteStreamChunksAndReportsProgress) {
  std::vector<std::uint32_t> progress;
  tarvo_.OnUpdateProgress = [&](TUTarvo& t) { progress.push_back(t.currentstreamprogress); };
  EXPECT_EQ(tarvo_.WriteStream(QByteArray(1300, 'x'), 10), 0);
  EXPECT_EQ(lib_.writeSizes, (std::vector<int>{512, 512, 276}));
  EXPECT_EQ(progress, (std::vector<std::uint32_t>{512, 1024, 1300}));
  EXPECT_EQ(lib_.waits, (std::vector<int>{10, 10, 10}));
}

// The 1112 bytes normally go out as 512, 512 and 88. Status 17 repeats the same chunk, so two of
// them add two more entries of 512. Status 25 and a missed deadline also close the stream, while
// 13 ends the transfer without closing it.
TEST_F(WrapperTest, WriteStreamCases) {
  struct Case {
    const char* name;
    std::deque<int> statuses;
    int advancePerWrite;
    int expected;
    std::vector<int> sizes;
    int closeCalls;
  } cases[] = {
      {"buffer full twice: chunk resent", {17, 17}, 0, 0, {512, 512, 512, 512, 88}, 0},
      {"closed on the second chunk", {0, 25}, 0, 25, {512, 512}, 1},
      {"other failure stops", {0, 13}, 0, 13, {512, 512}, 0},
      // Every call takes longer than the deadline: a partial image is a failure.
      {"chunk beyond the deadline", {}, 2500, 18, {512}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own fake and wrapper, so leftover statuses and counts cannot leak into
    // the next one.
    test::FakeLibrary lib;
    TUTarvo tarvo(test::FakeLibrary::functions());
    tarvo.setTiming(lib.timing());
    lib.write.statuses = c.statuses;
    lib.advancePerWrite = c.advancePerWrite;
    EXPECT_EQ(tarvo.WriteStream(QByteArray(1024 + 88, 'x'), 0), c.expected);
    EXPECT_EQ(lib.writeSizes, c.sizes);
    EXPECT_EQ(lib.closeCalls, c.closeCalls);
  }
}

TEST_F(WrapperTest, WriteStreamOfNothingCallsNothing) {
  // An empty image is a failure with the same status as a missed deadline, not a successful write
  // of nothing.
  EXPECT_EQ(tarvo_.WriteStream(QByteArray(), 0), 18);
  EXPECT_TRUE(lib_.writeSizes.empty());
}

TEST_F(WrapperTest, CloseIsTriedSixTimesOneSecondApart) {
  lib_.write.statuses = {25};
  lib_.streamClose.fallback = 18;
  // The write's own status is returned; the 18 from the failing closes does not replace it.
  EXPECT_EQ(tarvo_.WriteStream(QByteArray(10, 'x'), 0), 25);
  EXPECT_EQ(lib_.closeCalls, 6);
  // The leading 0 is the wait passed to WriteStream; the five waits of 1000 lie between the six
  // close attempts.
  EXPECT_EQ(lib_.waits, (std::vector<int>{0, 1000, 1000, 1000, 1000, 1000}));
}

// Each read is offered only the space still free: 1000, then 900 after 100 bytes, then 600 after
// 300 more. The fake fills each piece with another letter, so a piece stored at the wrong offset
// would show.
TEST_F(WrapperTest, ReadStreamPlacesPiecesInOrder) {
  lib_.readPieces = {100, 300};
  std::vector<std::uint32_t> progress;
  tarvo_.OnUpdateProgress = [&](TUTarvo& t) { progress.push_back(t.currentstreamprogress); };
  const QByteArray data = tarvo_.ReadStream(1000);
  ASSERT_EQ(data.size(), 1000);
  EXPECT_EQ(lib_.readOffered, (std::vector<int>{1000, 900, 600}));
  EXPECT_EQ(data.left(100), QByteArray(100, 'B'));
  EXPECT_EQ(data.mid(100, 300), QByteArray(300, 'C'));
  EXPECT_EQ(data.mid(400), QByteArray(600, 'D'));
  EXPECT_EQ(progress, (std::vector<std::uint32_t>{100, 400, 1000}));
  EXPECT_FALSE(tarvo_.streamIncomplete());
}

TEST_F(WrapperTest, ReadStreamOfZeroCallsNothing) {
  EXPECT_TRUE(tarvo_.ReadStream(0).isEmpty());
  EXPECT_TRUE(lib_.readOffered.empty());
}

TEST_F(WrapperTest, ReadStreamTimeoutGivesTheReceivedPartOnly) {
  // Half arrives, then only empty reads while the clock runs past the deadline.
  lib_.readPieces = {500, 0, 0, 0, 0, 0};
  lib_.advancePerRead = 600;
  const QByteArray data = tarvo_.ReadStream(1000);
  // The result is cut to the bytes received, not padded to the requested 1000, so callers need
  // streamIncomplete() to notice the gap.
  EXPECT_EQ(data.size(), 500);
  EXPECT_TRUE(tarvo_.streamIncomplete());
  EXPECT_EQ(boxes_.texts(), QStringList{"Stream Read, Timeout :("});
}

TEST_F(WrapperTest, ReadStreamErrorClosesAndShows) {
  lib_.read.statuses = {0, 25};
  lib_.readPieces = {100};
  // The 100 bytes from the first read are dropped: an error gives nothing back, while a timeout
  // keeps the received part.
  EXPECT_TRUE(tarvo_.ReadStream(1000).isEmpty());
  EXPECT_TRUE(tarvo_.streamIncomplete());
  EXPECT_EQ(lib_.closeCalls, 1);
  EXPECT_EQ(boxes_.texts(), QStringList{"status text 25"});
}

// The two results have opposite senses: StartStream returns true on success, StopStream returns
// true on failure.
TEST_F(WrapperTest, StreamOpenAndClose) {
  EXPECT_TRUE(tarvo_.StartStream("012345678901"));
  EXPECT_FALSE(tarvo_.StopStream());
  lib_.streamOpen.statuses = {13};
  lib_.streamClose.statuses = {15};
  EXPECT_FALSE(tarvo_.StartStream("012345678901"));
  EXPECT_TRUE(tarvo_.StopStream());
  EXPECT_EQ(boxes_.texts(), (QStringList{"status text 13", "status text 15"}));
}

// Device calls a handler makes while a call pumps events: each is refused without reaching the
// library, and the call that was running completes with its own result.
class NestedCallTest : public WrapperTest {
 protected:
  // The starting values are the opposite of what a refusal gives, so a result that was never
  // filled in fails the checks.
  struct Outcome {
    QString reply;
    bool pinged = true, started = true, stopFailed = false;
    int written = 0;
    QByteArray read{"x"};
    bool readIncomplete = false;
  };
  // Every device call once, as a handler would make them; the first pump or progress report
  // runs it (a call that got through would pump again: that one finds the handler running).
  void handler() {
    if (entered_) return;
    // Set before the calls are made, so a pump triggered by one of them returns at once instead of
    // recursing.
    entered_ = true;
    nested_ = callEverything();
  }
  Outcome callEverything() {
    Outcome o;
    o.reply = tarvo_.SendQuery("012345678901", "setpointReadValue.json", "{}");
    o.pinged = tarvo_.ping("012345678901");
    o.started = tarvo_.StartStream("012345678901");
    o.stopFailed = tarvo_.StopStream();
    o.written = tarvo_.WriteStream(QByteArray(100, 'w'), 0);
    o.read = tarvo_.ReadStream(100);
    // Has to be read right after the refused read, because the outer transfer later puts its own
    // mark back.
    o.readIncomplete = tarvo_.streamIncomplete();
    return o;
  }
  // The busy reply is readable JSON in the form of a device error, so the ordinary reply readers
  // report it as status 1 and "error" without a special case.
  void expectRefused(const Outcome& o) {
    EXPECT_EQ(o.reply, TUTarvo::busyReply());
    EXPECT_EQ(tarvo_.getResponseStatus(o.reply), 1);
    EXPECT_EQ(tarvo_.JsonToValue(o.reply), "error");
    EXPECT_FALSE(tarvo_.errormessage.isEmpty());
    EXPECT_FALSE(o.pinged);
    EXPECT_FALSE(o.started);
    EXPECT_TRUE(o.stopFailed);
    EXPECT_EQ(o.written, TUTarvo::kBusy);
    EXPECT_TRUE(o.read.isEmpty());
    EXPECT_TRUE(o.readIncomplete);
  }
  // Nothing of callEverything() reached the library.
  void expectLibraryUntouched() {
    EXPECT_EQ(lib_.streamOpen.statuses.size(), 1u);  // its scripted refusal is still unused
    EXPECT_EQ(lib_.closeCalls, 0);
    EXPECT_TRUE(boxes_.shown.empty());
  }
  void SetUp() override {
    WrapperTest::SetUp();
    lib_.streamOpen.statuses = {13};  // a reached open would be consumed and shown
  }
  bool entered_ = false;
  // Stays empty until the handler has run, so a test in which no events were pumped fails instead
  // of passing unchecked.
  std::optional<Outcome> nested_;
};

TEST_F(NestedCallTest, DuringARequestEveryDeviceCallIsRefused) {
  lib_.rpc = [](const std::string&) { return std::string(R"({"response":{"status":5}})"); };
  // A copy of the fake's timing with only the event pump replaced, so clock and waits stay
  // simulated.
  TarvoTiming timing = lib_.timing();
  timing.pumpEvents = [this] { handler(); };
  tarvo_.setTiming(timing);
  tarvo_.varenummer = "417";
  const QString reply = tarvo_.SendQuery("012345678901", "setpointReadValue.json", "{}");
  EXPECT_EQ(reply, R"({"response":{"status":5}})");
  // Only the outer request is counted; a nested query or ping that got through would raise this.
  EXPECT_EQ(lib_.invokeCalls, 1);
  ASSERT_TRUE(nested_);
  expectRefused(*nested_);
  EXPECT_EQ(tarvo_.varenummer, "417");  // the refused ping read no identity
  EXPECT_TRUE(lib_.writeSizes.empty());
  EXPECT_TRUE(lib_.readOffered.empty());
  expectLibraryUntouched();
  EXPECT_FALSE(tarvo_.isBusy());
  // Once the request is over, calls go through again.
  EXPECT_EQ(tarvo_.getResponseStatus(tarvo_.SendQuery("012345678901", "a.json", "{}")), 5);
}

TEST_F(NestedCallTest, DuringAStreamTransferEveryDeviceCallIsRefused) {
  for (const bool writing : {true, false}) {
    SCOPED_TRACE(writing ? "write" : "read");
    // Both must be reset for each direction, or the second pass would skip the handler and check
    // the first pass's outcome again.
    entered_ = false;
    nested_.reset();
    lib_.invokeCalls = 0;
    lib_.writeSizes.clear();
    lib_.readOffered.clear();
    lib_.readPieces = {300, 300};
    // Progress is reported between chunks, so the nested calls arrive while the transfer is only
    // partly done.
    tarvo_.OnUpdateProgress = [this](TUTarvo&) { handler(); };
    if (writing) {
      EXPECT_EQ(tarvo_.WriteStream(QByteArray(1300, 'x'), 0), 0);
      // A nested write that got through would leave an extra entry of 100 here.
      EXPECT_EQ(lib_.writeSizes, (std::vector<int>{512, 512, 276}));
      EXPECT_EQ(tarvo_.currentstreamprogress, 1300u);
    } else {
      EXPECT_EQ(tarvo_.ReadStream(1000).size(), 1000);
      EXPECT_FALSE(tarvo_.streamIncomplete());  // the refused read's mark is the outer's again
      EXPECT_EQ(lib_.readOffered, (std::vector<int>{1000, 700, 400}));
      // The total also shows that the refused calls did not disturb the progress of the running
      // transfer.
      EXPECT_EQ(tarvo_.currentstreamprogress, 1000u);
    }
    EXPECT_EQ(lib_.invokeCalls, 0);
    ASSERT_TRUE(nested_);
    expectRefused(*nested_);
    expectLibraryUntouched();
  }
}

}  // namespace
}  // namespace brannic
