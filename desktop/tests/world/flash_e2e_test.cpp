// Flash datalog, eeprom and error log reads through the real library against the simulated
// logger's flash ring and eeprom (the device world's logger role, in a process of its own).
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <ctime>

#include "core/flash_datalog.h"
#include "core/program_folder.h"
#include "core/tarvo.h"
#include "device/logger_memory_rule.h"
#include "logger_world_window.h"
#include "recorder.h"
#include "ui/flashpanel.h"
#include "ui/scope.h"
#include "ui/tarvodriver.h"

namespace brannic {
namespace {

namespace rule = tarvo::testing::logger_memory;

using test::WorldPortal;

// The logger's moment of its current block (as the world's memory has it by default).
constexpr std::int64_t kEpoch = 1719750000;
// These two go to the logger on its command line and are also used to work out the expected lines,
// so both sides have to take them from here.
constexpr int kCurrent = 120;
constexpr int kAvailable = 5000;

// One logger and one library session serve the whole suite through shared_, while window, boxes
// and log are new for each test.
class FlashEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = new test::LoggerWorldSuite;
    // Two error entries: 30/06/2024 12:20 error 37 came; the same day 00:00 error 0 went.
    QString error;
    ASSERT_TRUE(shared_->start(
        {"--flash-count", std::to_string(kCurrent) + "," + std::to_string(kAvailable),
         "--error-log", "28440:19019,28440:0"},
        {}, error))
        << error.toStdString();
  }
  // The library and its session stay until the process ends, as in the program.
  static void TearDownTestSuite() {
    if (shared_) shared_->stop();
  }
  void SetUp() override {
    // A suite that did not start stops each test here, before the session is dereferenced.
    ASSERT_TRUE(shared_ && shared_->tarvo);
    QString error;
    window_ = test::connectWindow(*shared_, portal_, error);
    ASSERT_TRUE(window_) << error.toStdString();
  }
  // Each call makes a new reader whose messages go to log_. The callback holds this, so a reader
  // must not outlive the test.
  TFlashReader reader() {
    return TFlashReader(*shared_->tarvo, shared_->world.spId,
                        [this](const QString& line) { log_ << line; });
  }
  // The lines the logger's rule gives for `blocks` blocks from `start`, numbered from `first`.
  static QStringList expectedLines(int start, int blocks, int first) {
    // Builds the raw bytes of the blocks: 16 records of 128 words of 2 bytes make 4096 bytes for
    // each block, the size the reads below count with.
    QByteArray bytes;
    for (int b = start; b < start + blocks; ++b)
      for (int r = 0; r < 16; ++r)
        for (int w = 0; w < 128; ++w) {
          const std::uint16_t v = rule::recordWord(b, r, w, kCurrent, kEpoch);
          // The high byte goes first, as in the byte stream of the flash.
          bytes += static_cast<char>(v >> 8);
          bytes += static_cast<char>(v & 0xFF);
        }
    QStringList lines;
    // Numbering starts at first, so the lines for a second range can carry on from the one before.
    AppendFlashRecords(bytes, first, lines);
    return lines;
  }

  static test::LoggerWorldSuite* shared_;
  test::MessageRecorder boxes_;
  WorldPortal portal_;
  std::unique_ptr<TTarvoDevice> window_;
  QStringList log_;
};
test::LoggerWorldSuite* FlashEndToEnd::shared_ = nullptr;

TEST_F(FlashEndToEnd, CountersAndTheErrorLogComeFromTheEeprom) {
  FlashReadResult result;
  // Four bytes are two 16-bit counters, the current block and the number available, giving
  // "120;5000;".
  const QString counters = reader().ReadEepromRaw(rule::kCountersAddress, 4, &result);
  EXPECT_EQ(counters, QString("%1;%2;").arg(kCurrent).arg(kAvailable));
  EXPECT_FALSE(result.incomplete);
  const QString table = reader().ReadEepromRaw(rule::kErrorLogAddress, 400);
  const QStringList page = ErrorLogLines(table, false, QDateTime::currentDateTime());
  // A heading plus 100 entries: the 400 bytes read hold 4 bytes for each entry. The entries
  // therefore start at index 1.
  ASSERT_EQ(page.size(), 1 + 100);
  EXPECT_EQ(page[1], "Number1 Time 12:20 Date 30/06 2024 Errornumber 37 ON");
  EXPECT_EQ(page[2], "Number2 Time 00:00 Date 30/06 2024 Errornumber 00 OFF");
}

TEST_F(FlashEndToEnd, PeriodAcrossTheRingsWrapReadsTheGeneratedRecords) {
  // Upper thumb 123, lower 118: blocks 6605..6607 and 0..1 of the ring.
  const TFlashRanges ranges = CalcFlashRanges(kCurrent, kCurrent + 3, kCurrent - 2);
  // Positions count back from the current block: 120 - 123 = -3 wraps to 6605 in a ring of 6608
  // blocks, and 120 - 118 = 2 is the end, itself not read. That leaves three blocks at the top of
  // the ring and two at its bottom.
  ASSERT_EQ(ranges.range[0].start, 6605);
  ASSERT_EQ(ranges.range[1].start, 0);
  QStringList lines;
  // One reader and one list serve both ranges, so the second read can continue the first.
  TFlashReader r = reader();
  const FlashReadResult a =
      r.ReadFlashDatalog(ranges.range[0].address(), ranges.range[0].bytes(), true, lines);
  const FlashReadResult b =
      r.ReadFlashDatalog(ranges.range[1].address(), ranges.range[1].bytes(), false, lines);
  EXPECT_FALSE(a.incomplete);
  EXPECT_FALSE(b.incomplete);
  QStringList expected = expectedLines(6605, 3, 1);
  // The first range gives 3 x 16 = 48 lines, so the second one must go on with number 49 and not
  // start over.
  expected += expectedLines(0, 2, 49);
  ASSERT_EQ(lines.size(), expected.size());
  // Compared line by line and fatally, so the first difference is reported with its index and not
  // the whole list.
  for (int i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i], expected[i]) << "line " << i;
  EXPECT_TRUE(boxes_.texts().isEmpty()) << boxes_.texts().join('|').toStdString();
}

TEST_F(FlashEndToEnd, RefusedAndBrokenReadsGiveNoInventedData) {
  struct Case {
    const char* fault;
    bool refused;
    int lines;  // of the 32 records asked
    bool incomplete;
  };
  // A stall and a close after half: the first 16 records arrive, nothing more is made up.
  const Case cases[] = {
      {"refuse", true, 0, false}, {"close-halfway", false, 16, true}, {"stall", false, 16, true}};
  // A stalled stream ends only when this timeout runs out, so it sets how long that case takes.
  shared_->tarvo->setStreamChunkTimeout(1500);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    ASSERT_TRUE(shared_->world.command(std::string("memory-fault ") + c.fault));
    // The cases share one log, and a message left from the case before could satisfy the checks
    // below.
    log_.clear();
    QStringList lines;
    const FlashReadResult r =
        reader().ReadFlashDatalog(FlashBlockAddress(10), 2 * 4096, true, lines);
    EXPECT_EQ(r.refused, c.refused);
    EXPECT_EQ(r.incomplete, c.incomplete);
    EXPECT_EQ(lines.size(), c.lines);
    if (c.lines > 0) {
      // What arrived before the break is kept and must be exactly block 10. Two blocks were asked,
      // 8192 bytes or 32 records, and half of that is one block of 16.
      EXPECT_EQ(lines, expectedLines(10, 1, 1));
      EXPECT_TRUE(log_.contains("Read incomplete: 4096 of 8192 bytes received"))
          << log_.join('|').toStdString();
    }
    if (c.refused) {
      EXPECT_TRUE(log_.contains("Stream preperation error: 5"));
    }
    if (std::string(c.fault) == "stall") continue;  // the library waits a stalled read out
    FlashReadResult eeprom;
    // A broken eeprom read gives an empty string and no partial counters; the result's flags tell
    // why.
    EXPECT_EQ(reader().ReadEepromRaw(rule::kCountersAddress, 4, &eeprom), "");
    EXPECT_TRUE(eeprom.refused || eeprom.incomplete);
  }
  // Ends the fault for the tests that follow, and the read after it shows that the same library
  // session still works after the failures.
  ASSERT_TRUE(shared_->world.command("memory-fault none"));
  EXPECT_EQ(reader().ReadEepromRaw(rule::kCountersAddress, 4),
            QString("%1;%2;").arg(kCurrent).arg(kAvailable));
}

TEST_F(FlashEndToEnd, PanelReadsAPeriodIntoAnFDlogFileAndTheChartDrawsIt) {
  const QString folder = shared_->folder.path() + "/log/userlog";
  QDir().mkpath(folder);
  // The flash profile: graph points on columns of the flash datalog line.
  const QString flashProfile = shared_->folder.path() + "/profile/demo_English_Flash.pls";
  QDir().mkpath(shared_->folder.path() + "/profile");
  {
    QFile f(flashProfile);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(
        "[GraphPoints]\r\nG0=Value 3;1;red;4;0;0;0;;;;;;1\r\nG1=Value 4;1;blue;5;0;0;0;;;;;;1\r\n");
  }
  TFlashDatalogPanel panel(*shared_->tarvo);
  panel.setDevice(shared_->world.spId);
  // The panel asks for its settings through this callback; the eeprom addresses are those of the
  // logger's own memory rule.
  panel.Settings = [&] {
    TFlashSettings s;
    s.DF_FDCountNum = rule::kCountersAddress;
    s.ErrorLogOffset = rule::kErrorLogAddress;
    s.logFolder = folder;
    s.flashProfile = flashProfile;
    return s;
  };
  panel.DatalogHeader = [] { return QStringLiteral(";[HeaderStart];[HeaderEnd]"); };
  TScope scope;
  QString shownProfile;
  bool drawn = false;
  // Stands in for the main window: it reads the file the panel has written and draws it on a
  // scope.
  panel.ShowDatalog = [&](const QString& path, const QString& profile) {
    shownProfile = profile;
    QFile f(path);
    // A fatal assertion in a lambda leaves only the lambda. The panel would run on, but drawn
    // stays false and the test still fails further down.
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QStringList lines = QString::fromLatin1(f.readAll()).split("\r\n");
    // The text ends with a line break, so the split leaves an empty last piece that is not a line.
    lines.removeLast();
    // The same points as in the profile written above; the callback is given the profile's path
    // but does not load it.
    scope.setGraphPoints({"Value 3;1;red;4;0;0;0;;;;;;1", "Value 4;1;blue;5;0;0;0;;;;;;1"}, {});
    scope.GraphInit(true);
    scope.ClearGraphPage();
    scope.setDatalogFileOpen(true);
    drawn = scope.DrawGraphDatafromList(lines, 0);
  };
  panel.hide();
  // Reads the counters, which set the range of the tracker; the thumbs can be placed only after
  // that.
  panel.ButFlashDatalogClick();
  ASSERT_EQ(panel.FlashDatalog.FLASHDATALOG_COUNT1, kCurrent);
  EXPECT_EQ(panel.DayTracker->PositionU(), kAvailable);
  // Thumbs at 3 and 0 ask for the last three blocks before the current one: 120 - 3 = 117 up to
  // 119.
  panel.DayTracker->SetPositionU(3);
  panel.DayTracker->SetPositionL(0);
  // GetFlashData asks for confirmation, so the answer has to be in place before the call.
  boxes_.confirmAnswer = true;
  panel.GetFlashData();

  const QStringList files = QDir(folder).entryList({"FDlog_*.csv"}, QDir::Files);
  ASSERT_EQ(files.size(), 1);
  QFile f(folder + '/' + files[0]);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  QStringList lines = QString::fromLatin1(f.readAll()).split("\r\n");
  lines.removeLast();
  QStringList expected = expectedLines(kCurrent - 3, 3, 1);
  // The header from the DatalogHeader callback closes the file, after the 48 record lines.
  expected << ";[HeaderStart];[HeaderEnd]";
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(shownProfile, flashProfile);
  EXPECT_TRUE(drawn);
  // Three blocks of 16 records make 48 samples; the header line must not count as one.
  EXPECT_EQ(scope.store().sampleCount(), 48);
  // Column 4 of the first record of block 117: word 3 by the logger's rule.
  EXPECT_EQ(scope.store().DataLogDataValues[0][0], rule::recordWord(117, 0, 3, kCurrent, kEpoch));
  EXPECT_TRUE(panel.isHidden());
}

}  // namespace
}  // namespace brannic
