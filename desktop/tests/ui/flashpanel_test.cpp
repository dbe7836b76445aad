/*
 * Tests the flash datalog panel, the language files and the error log page without a device. For
 * the panel, a fake library answers each request with a status and a stream source supplies the
 * bytes that are then read. The fixture connects the panel's callbacks to lists, so a test first
 * serves bytes and queues statuses, then clicks or calls the panel, and finally compares URLs,
 * memo lines, message boxes and written files. Bytes must be served before the action that reads
 * them. The last two tests work without the fixture, on the sample language files and on a tab
 * widget of their own.
 */
#include "ui/flashpanel.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

#include "core/ini_file.h"
#include "core/program_folder.h"
#include "core/tarvo.h"
#include "fake_library.h"
#include "fake_stream_source.h"
#include "file_chooser.h"
#include "recorder.h"
#include "ui/errorlogpage.h"
#include "ui/tarvodriver.h"

namespace brannic {
namespace {

// Writes each word high byte first, so 0x0102 becomes the bytes 01 02.
QByteArray words(std::initializer_list<std::uint16_t> values) {
  QByteArray out;
  for (std::uint16_t v : values) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xFF);
  }
  return out;
}

// Records whose value words carry their own index, so that order and count can be checked.
QByteArray records(int count) {
  QByteArray out;
  for (int i = 0; i < count; ++i) {
    // A record is 128 words, 256 bytes: two for date and time, which the panel writes as
    // 01-01-2024 and 01:02:00, then 126 copies of the index. The mask keeps the index from reading
    // as negative in a signed word.
    QByteArray r = words({0x3021, 0x0102});
    for (int w = 2; w < 128; ++w) r += words({static_cast<std::uint16_t>(i & 0x7FFF)});
    out += r;
  }
  return out;
}

// A file that cannot be opened gives an empty list. The line end closing the last line yields one
// empty piece, which is dropped, so the size is the number of lines.
QStringList readLines(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  const QByteArray all = f.readAll();
  QStringList lines = QString::fromLatin1(all).split("\r\n");
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  return lines;
}

// Members are built from top to bottom and destroyed in reverse, so tarvo_ must stay above panel_,
// which is constructed with it.
class FlashPanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    setProgramFolder(dir_.path());
    tarvo_.setTiming(lib_.timing());
    lib_.rpc = [this](const std::string& url) {
      urls_.push_back(url);
      // Each request takes the next queued status, and an empty queue means 0, accepted. With {7}
      // queued, the next request is refused and later ones succeed.
      const int status = statuses_.empty() ? 0 : statuses_.front();
      if (!statuses_.empty()) statuses_.erase(statuses_.begin());
      return "{\"response\":{\"status\":" + std::to_string(status) + "}}";
    };
    // The slash checks the file names: the device appears in them as a_b.
    panel_.setDevice("a/b");
    panel_.Log = [this](const QString& line) { memo_ << line; };
    panel_.ClearLog = [this] { memo_.clear(); };
    panel_.Settings = [this] { return settings_; };
    panel_.DatalogHeader = [] {
      return QStringLiteral(";[HeaderStart];R1;profile.pls;[HeaderEnd]");
    };
    panel_.ShowDatalog = [this](const QString& path, const QString& profile) {
      shown_ << path + '|' + profile;
    };
    panel_.EvalErrorlog = [this](const QString& table) { errorTables_ << table; };
    settings_.DF_FDCountNum = 16;
    settings_.ErrorLogOffset = 64;
    settings_.logFolder = dir_.path() + "/log/userlog";
    settings_.flashProfile = dir_.path() + "/profile/demo_english_Flash.pls";
    QDir().mkpath(settings_.logFolder);
  }
  void TearDown() override { setProgramFolder(QString()); }
  QStringList files(const QString& pattern) const {
    return QDir(settings_.logFolder).entryList({pattern}, QDir::Files);
  }
  // Opens the panel with the counters (current block, blocks available).
  void open(int current, int available) {
    // Current block first, then blocks available. They are served before the click because the
    // click reads them.
    source_.serve(
        words({static_cast<std::uint16_t>(current), static_cast<std::uint16_t>(available)}));
    // The click toggles the panel, so a visible one would be closed instead of opened.
    panel_.hide();
    panel_.ButFlashDatalogClick();
  }

  QTemporaryDir dir_;
  test::FakeLibrary lib_;
  test::StreamSource source_;
  test::MessageRecorder boxes_;
  test::ScriptedFileChooser answers_;
  TUTarvo tarvo_{test::StreamSource::functions()};
  TFlashDatalogPanel panel_{tarvo_};
  TFlashSettings settings_;
  std::vector<std::string> urls_;
  std::vector<int> statuses_;
  QStringList memo_, shown_, errorTables_;
};

TEST_F(FlashPanelTest, OpeningReadsTheCountersIntoTheUpperThumb) {
  struct Case {
    int available, upper;
  };
  // The thumb follows the number of available blocks up to 6608; 7000 is cut to that.
  for (const Case& c : {Case{300, 300}, Case{6607, 6607}, Case{7000, 6608}}) {
    SCOPED_TRACE(c.available);
    open(100, c.available);
    EXPECT_FALSE(panel_.isHidden());
    EXPECT_EQ(panel_.FlashDatalog.FLASHDATALOG_COUNT1, 100);
    EXPECT_EQ(panel_.DayTracker->PositionU(), c.upper);
    // The memo shows the count as read, so 7000 appears there although the thumb stops at 6608.
    EXPECT_TRUE(memo_.contains("FLASHDATALOG_COUNT2 " + QString::number(c.available)));
  }
  EXPECT_NE(urls_.back().find("eepReadRaw.json"), std::string::npos);
  // 16 is DF_FDCountNum from the settings, the address of the counters.
  EXPECT_NE(urls_.back().find("\"16\""), std::string::npos);
  panel_.ButFlashDatalogClick();  // a second click hides it
  EXPECT_TRUE(panel_.isHidden());
}

// A counter address of 0 means none is set: the click ends in a message box, and no request goes
// out.
TEST_F(FlashPanelTest, WithoutCounterAddressThePanelSaysSoAndHides) {
  settings_.DF_FDCountNum = 0;
  panel_.hide();
  panel_.ButFlashDatalogClick();
  EXPECT_TRUE(panel_.isHidden());
  EXPECT_EQ(boxes_.texts(), QStringList{TFlashTexts().errorlogcounter});
  EXPECT_TRUE(urls_.empty());
}

TEST_F(FlashPanelTest, SliderAndDateEditsFollowEachOther) {
  open(100, 300);
  panel_.DayTracker->SetPositionL(47);
  // One slider step is 32 minutes: 47 x 32 = 1504 minutes, which is 1 day, 1 hour and 4 minutes.
  EXPECT_EQ(panel_.DT_MaskeditStartDate->text(), "T:001S:01M:04");
  EXPECT_EQ(panel_.DT_MaskeditEndDate->text(), "T:006S:16M:00");  // 300 x 32 minutes
  panel_.DT_MaskeditEndDate->setText("T:003S:00M:00");
  // Setting the text does not leave the field, so the exit handler is called directly. 3 days are
  // 4320 minutes, step 135.
  panel_.DateEditExit(panel_.DT_MaskeditEndDate);
  EXPECT_EQ(panel_.DayTracker->PositionU(), 3 * 1440 / 32);

  struct Case {
    const char* answer;
    int upper;
  };
  // 200 days are more than the slider holds: 6608 steps of 32 minutes are 146 whole days, so the
  // thumb goes to 146 x 45 = 6570. In the other case the lower thumb at 47 stops it at 48.
  for (const Case& c : {Case{"200", 146 * 1440 / 32}, Case{"-5", 48}}) {
    SCOPED_TRACE(c.answer);
    answers_.texts = {c.answer};
    QTest::mouseClick(panel_.DT_MaskeditEndDate, Qt::LeftButton);
    EXPECT_EQ(panel_.DayTracker->PositionU(), c.upper);
  }
  // -5 counts as 0 days: the upper thumb cannot go below the lower one.
  EXPECT_EQ(answers_.prompts.first(),
            TFlashTexts().adjustdaysheader + '|' + TFlashTexts().adjustdays + "|0");
}

// The blocks form a ring of 6608. Position 300 back from block 100 is 100 - 300 + 6608 = 6408, so
// the period takes two reads: 200 blocks up to the end of the ring, then 50 from its start.
TEST_F(FlashPanelTest, PeriodIsReadIntoAnFDlogFileAndOfferedForTheChart) {
  open(100, 300);
  panel_.DayTracker->SetPositionU(300);
  panel_.DayTracker->SetPositionL(50);
  // 250 blocks of 16 records, served once for both reads, so the index runs on across the join.
  source_.serve(records(250 * 16));
  boxes_.confirmAnswer = true;
  panel_.GetFlashData();
  // Two reads after the counter request. This must stop the test, because the index size() - 2
  // below would wrap on a shorter list.
  ASSERT_GE(urls_.size(), 3u);
  EXPECT_NE(urls_[urls_.size() - 2].find(std::to_string(3407872u + 6408u * 4096u)),
            std::string::npos);
  // 200 blocks of 4096 bytes.
  EXPECT_NE(urls_[urls_.size() - 2].find("\"819200\""), std::string::npos);
  EXPECT_NE(urls_.back().find("\"131072\""), std::string::npos);
  // The remaining 50 blocks of 4096 bytes.
  EXPECT_NE(urls_.back().find("\"204800\""), std::string::npos);
  EXPECT_TRUE(memo_.contains("BlockNumberStart1: 6408"));
  EXPECT_TRUE(memo_.contains("BlockAdrLength2: 204800"));

  const QStringList fd = files("FDlog_a_b_*.csv");
  ASSERT_EQ(fd.size(), 1);
  const QStringList lines = readLines(settings_.logFolder + '/' + fd[0]);
  ASSERT_EQ(lines.size(), 4000 + 1);
  EXPECT_TRUE(lines[0].startsWith("1;01-01-2024;01:02:00;0;"));
  EXPECT_TRUE(lines[3999].startsWith("4000;01-01-2024;01:02:00;3999;"));
  // The header text is written after the records, as the last line.
  EXPECT_EQ(lines[4000], ";[HeaderStart];R1;profile.pls;[HeaderEnd]");
  EXPECT_EQ(shown_, QStringList{settings_.logFolder + '/' + fd[0] + '|' + settings_.flashProfile});
  EXPECT_EQ(boxes_.questions, QStringList{TFlashTexts().questiondatalog});
  EXPECT_TRUE(panel_.isHidden());
  EXPECT_TRUE(panel_.FlashDatalog.SL_Datalist.isEmpty());  // released
}

TEST_F(FlashPanelTest, NeighbouringThumbsReadOneBlockAndNoMeansNoChart) {
  open(100, 300);
  panel_.DayTracker->SetPositionU(40);
  panel_.DayTracker->SetPositionL(40);
  ASSERT_EQ(panel_.DayTracker->PositionL(), 39);  // two thumbs never meet
  // Through the slider's own limits they cannot meet; the arithmetic's case is checked on the
  // ranges. Here one block is read.
  const std::size_t before = urls_.size();
  source_.serve(records(16));
  panel_.GetFlashData();
  // Block 60 does not cross the end of the ring, so a single request is enough.
  EXPECT_EQ(urls_.size(), before + 1);
  EXPECT_EQ(files("FDlog_*").size(), 1);
  EXPECT_TRUE(shown_.isEmpty());  // the question was answered No
}

TEST_F(FlashPanelTest, StreamClosedHalfwayKeepsTheReceivedRecordsAndWarns) {
  open(100, 300);
  panel_.DayTracker->SetPositionU(2);
  panel_.DayTracker->SetPositionL(0);
  source_.serve(records(32));
  // Two blocks, 8192 bytes, are asked for and the stream ends after the first.
  source_.breakAt = 4096;
  panel_.GetFlashData();
  const QStringList fd = files("FDlog_*.csv");
  ASSERT_EQ(fd.size(), 1);
  // 4096 bytes are 16 whole records, and the header line is still added.
  EXPECT_EQ(readLines(settings_.logFolder + '/' + fd[0]).size(), 16 + 1);
  ASSERT_FALSE(boxes_.shown.empty());
  EXPECT_TRUE(std::any_of(boxes_.shown.begin(), boxes_.shown.end(), [](const auto& shown) {
    return shown.first == MessageKind::Warning && shown.second.contains("4096 of 8192 bytes");
  }));
  EXPECT_TRUE(memo_.contains("Read incomplete: 4096 of 8192 bytes received"));
}

TEST_F(FlashPanelTest, RefusedFlashReadLogsAndWritesNothing) {
  open(100, 300);
  panel_.DayTracker->SetPositionU(2);
  panel_.DayTracker->SetPositionL(0);
  // Queued after open(), whose counter request would otherwise take the 7.
  statuses_ = {7};
  panel_.GetFlashData();
  EXPECT_TRUE(memo_.contains("Stream preperation error: 7"));
  EXPECT_TRUE(files("FDlog_*").isEmpty());
  EXPECT_TRUE(boxes_.questions.isEmpty());
}

TEST_F(FlashPanelTest, EepromListFile) {
  panel_.RErrorlogStart->setText("10");
  panel_.RErrorlogLength->setText("3");
  source_.serve(words({100, 0xFFFF, 7}));
  panel_.butGetEepromValuesClick();
  EXPECT_NE(urls_.back().find("\"6\""), std::string::npos);  // 2 x 3 bytes
  QStringList ee = files("EElist_a_b_*.csv");
  ASSERT_EQ(ee.size(), 1);
  // The numbers start at 0, not at the entered start 10, and rise by 2, the bytes in a word.
  // 0xFFFF is written unsigned.
  EXPECT_EQ(readLines(settings_.logFolder + '/' + ee[0]),
            (QStringList{"EENum- 0;100", "EENum- 2;65535", "EENum- 4;7"}));
  EXPECT_EQ(boxes_.texts().last(), "done... download");
}

TEST_F(FlashPanelTest, EepromReadsThatFailGiveNothingToEvaluate) {
  struct Case {
    const char* what;
    int status;
    qsizetype breakAt;
    bool warned;
  };
  // A breakAt of -1 means no break. A refusal gives no warning box, a stream cut at 200 of 400
  // bytes does, and neither passes a table on.
  for (const Case& c : {Case{"refused", 3, -1, false}, Case{"closed halfway", 0, 200, true}}) {
    SCOPED_TRACE(c.what);
    boxes_.shown.clear();
    errorTables_.clear();
    source_.serve(QByteArray(400, '\1'));
    source_.breakAt = c.breakAt;
    statuses_ = {c.status};
    panel_.ButErorlogClick();
    EXPECT_TRUE(errorTables_.isEmpty());
    const bool warned =
        std::any_of(boxes_.shown.begin(), boxes_.shown.end(),
                    [](const auto& shown) { return shown.first == MessageKind::Warning; });
    EXPECT_EQ(warned, c.warned);
  }
  // The same bytes without a fault show that the empty tables above came from the failures. Two
  // bytes of 1 make the word 257.
  source_.serve(QByteArray(400, '\1'));
  panel_.ButErorlogClick();
  ASSERT_EQ(errorTables_.size(), 1);
  EXPECT_TRUE(errorTables_[0].startsWith("257;257;"));
  EXPECT_NE(urls_.back().find("\"64\""), std::string::npos);
}

// Every text the device window and its flash datalog panel read is in each shipped language
// file: a missing key would leave the design caption (German on the flash panel) in place.
TEST(LanguageFiles, HoldEveryTextOfTheDeviceWindow) {
  const QDir cfg(QStringLiteral(BRANNIC_SAMPLE_DIR "/cfg"));
  const QStringList files = cfg.entryList({"*.lng"}, QDir::Files);
  // Without this check an empty or wrong folder would leave the loop nothing to test, and it would
  // pass.
  ASSERT_TRUE(files.contains("English.lng"));
  for (const QString& file : files) {
    const IniFile ini(cfg.filePath(file));
    // Trimming makes a key that holds blanks count as missing.
    for (const QString& key : TTarvoDevice::TextKeys())
      EXPECT_FALSE(ini.readString("Tarvodriver", key).trimmed().isEmpty())
          << file.toStdString() << ' ' << key.toStdString();
  }
  // The English panel shows English captions, not the design's.
  const TFlashTexts english = TFlashTexts::read(cfg.filePath("English.lng"));
  // A default-constructed TFlashTexts still holds the design captions, so equality would mean that
  // the file's text was not used.
  const TFlashTexts design;
  for (const auto& [text, placeholder] :
       {std::pair{english.labfrom, design.labfrom}, std::pair{english.labto, design.labto}})
    EXPECT_NE(text, placeholder);
}

TEST(ErrorLogPage, DecodingReplacesThePageAndWritesTheFile) {
  QTemporaryDir dir;
  // The log/userlog folder is not made here, so writing the file has to create it.
  setProgramFolder(dir.path());
  QTabWidget tabs;
  tabs.addTab(new QWidget, "Chart");
  const QString first = ShowErrorLog(tabs, "28440;0;19019;0;", false);
  ASSERT_FALSE(first.isEmpty());
  EXPECT_TRUE(first.startsWith(dir.path() + "/log/userlog/errorlog "));
  EXPECT_EQ(tabs.count(), 2);
  EXPECT_EQ(tabs.tabText(1), "ErrorLog");
  EXPECT_EQ(tabs.currentIndex(), 1);
  auto* memo = tabs.widget(1)->findChild<QPlainTextEdit*>();
  ASSERT_NE(memo, nullptr);
  const QStringList shown = memo->toPlainText().split('\n');
  ASSERT_EQ(shown.size(), 4);
  EXPECT_EQ(shown[1], "Number1 Time 12:20 Date 30/06 2024 Errornumber 37 ON");
  EXPECT_EQ(shown[3], "File saved in userlog directory");
  const QStringList inFile = readLines(first);
  // The line about saving belongs to the page alone; the file holds the three lines before it.
  EXPECT_EQ(inFile, shown.mid(0, 3));
  // readLines drops the last line end, so the raw bytes are needed to show that the file closes
  // with one.
  QFile raw(first);
  ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
  EXPECT_TRUE(raw.readAll().endsWith("OFF\r\n"));

  // Leaving the page first makes the index check below prove that the call brings it to the front
  // again.
  tabs.setCurrentIndex(0);
  ShowErrorLog(tabs, "", false);
  EXPECT_EQ(tabs.count(), 2);  // replaced, not added
  EXPECT_EQ(tabs.currentIndex(), 1);
  // The page was replaced, so the earlier memo pointer must not be used any more.
  memo = tabs.widget(1)->findChild<QPlainTextEdit*>();
  EXPECT_EQ(memo->toPlainText(), "File saved in userlog directory");
  setProgramFolder(QString());
}

}  // namespace
}  // namespace brannic
