/*
 * Checks the datalog flash arithmetic, the slider, record and error texts, and then whole reads.
 * The first tests call free functions with fixed numbers: periods become block ranges, and
 * 256-byte records become semicolon-separated lines. The fixture tests send the same kind of
 * records through TFlashReader, with a fake library answering the request and a scripted source
 * supplying the stream bytes. A read first sends a request and opens a stream only if the reported
 * status is 0, so the tests check URLs, log lines and close calls along with the text.
 */
#include "core/flash_datalog.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/program_folder.h"
#include "core/tarvo.h"
#include "core/vexhal.h"
#include "fake_library.h"
#include "fake_stream_source.h"
#include "recorder.h"

namespace brannic {
namespace {

// ---- ranges

TEST(FlashRanges, BlockAddressFollowsTheLayoutRule) {
  // Blocks below 2544 count from 131072, later ones from 3407872, and both multiply the full block
  // number by 4096. The block number is not rebased at the split, so the address jumps by a
  // further 800 blocks there (3276800 bytes).
  EXPECT_EQ(FlashBlockAddress(0), 131072u);
  EXPECT_EQ(FlashBlockAddress(2543), 131072u + 2543u * 4096u);
  EXPECT_EQ(FlashBlockAddress(2544), 3407872u + 2544u * 4096u);
  // 6607 is the last block of the ring: a position below zero wraps by adding 6608.
  EXPECT_EQ(FlashBlockAddress(6607), 3407872u + 6607u * 4096u);
}

TEST(FlashRanges, PeriodsGiveTheirRanges) {
  struct Case {
    const char* what;
    // The period runs from block count - upper up to, but not including, count - lower. With 100,
    // 300 and 50 that is -200 to 50; -200 wraps to 6408, which gives 200 blocks up to the ring's
    // end and 50 from block 0. A range is also cut at block 2544, because the addresses are not
    // contiguous there.
    int count, upper, lower;
    std::vector<std::pair<int, int>> ranges;  // (start block, blocks)
  };
  const Case cases[] = {
      {"start wraps above the split", 100, 300, 50, {{6408, 200}, {0, 50}}},
      {"no wrap", 3000, 300, 100, {{2700, 200}}},
      {"no wrap, across the split", 3000, 600, 100, {{2400, 144}, {2544, 356}}},
      {"both thumbs equal", 100, 40, 40, {}},
      {"both wrap, across the split", 100, 4300, 3000, {{2408, 136}, {2544, 1164}}},
      {"both wrap, above the split", 100, 300, 200, {{6408, 100}}},
      {"only start wraps, below the split", 100, 4200, 50, {{2508, 36}, {2544, 4064}, {0, 50}}},
      {"only start wraps, end across the split",
       3000,
       3100,
       100,
       {{6508, 100}, {0, 2544}, {2544, 356}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TFlashRanges r = CalcFlashRanges(c.count, c.upper, c.lower);
    std::vector<std::pair<int, int>> got;
    // Unused range slots have length zero and are left out, so equal thumbs compare against an
    // empty list.
    for (const FlashRange& f : r.range)
      if (f.length != 0) got.emplace_back(f.start, f.length);
    EXPECT_EQ(got, c.ranges);
    int total = 0;
    for (const auto& g : got) total += g.second;
    EXPECT_EQ(total, c.upper - c.lower);  // the period's blocks, no more, no fewer
  }
}

TEST(FlashRanges, AddressesAndByteLengthsOfTheWrappedPeriod) {
  const TFlashRanges r = CalcFlashRanges(100, 300, 50);
  // Only the start is negative here (100 - 300), while the end 100 - 50 = 50 stays inside the
  // ring.
  EXPECT_TRUE(r.AbsolutStartWrapAround);
  EXPECT_FALSE(r.AbsolutSlutWrapAround);
  // The list holds three address and byte-length pairs: 200 * 4096 = 819200 and 50 * 4096 =
  // 204800. The unused third pair still carries the address of block 0, so its length of 0 is what
  // marks it as empty.
  EXPECT_EQ(r.qlist(), (QStringList{QString::number(3407872u + 6408u * 4096u), "819200", "131072",
                                    "204800", "131072", "0"}));
}

// ---- slider texts

TEST(FlashTexts, PositionsAndDateTexts) {
  EXPECT_EQ(PositionToDateText(0), "T:000S:00M:00");
  // One slider position is 32 minutes: 47 * 32 = 1504 minutes, which is 1 day, 1 hour and 4
  // minutes.
  EXPECT_EQ(PositionToDateText(47), "T:001S:01M:04");  // 1504 minutes
  EXPECT_EQ(DateTextToPosition("T:001S:01M:04"), 47);
  EXPECT_EQ(DateTextToPosition("T:146S:00M:00"), 146 * 1440 / 32);
  // Unfilled mask characters count as zero instead of failing.
  EXPECT_EQ(DateTextToPosition("T:_x_S:__M:__"), 0);
  struct Case {
    const char* answer;
    const char* text;
  };
  // The answer is limited to 0..146 days and its leading number is used, so "12 days" gives 12.
  // The day is not padded to three digits here, unlike in PositionToDateText.
  for (const Case& c : {Case{"200", "T:146S:00M:00"}, Case{"-5", "T:0S:00M:00"},
                        Case{"12 days", "T:12S:00M:00"}, Case{"", "T:0S:00M:00"}}) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(DaysAnswerToDateText(c.answer), c.text);
  }
}

// ---- records and word lists

QByteArray record(std::uint16_t date, std::uint16_t time, std::uint16_t fill) {
  // Builds one 128-word record, high byte first: word 0 is the date, word 1 the time, and word w
  // from 2 on holds fill + w. A different fill therefore makes each record recognisable in the
  // output.
  QByteArray r(256, '\0');
  auto put = [&r](int word, std::uint16_t v) {
    r[2 * word] = static_cast<char>(v >> 8);
    r[2 * word + 1] = static_cast<char>(v & 0xFF);
  };
  put(0, date);
  put(1, time);
  for (int w = 2; w < 128; ++w) put(w, static_cast<std::uint16_t>(fill + w));
  return r;
}

TEST(FlashRecords, LineOfOneRecord) {
  // 2024-06-30 (year 24 << 9 | month 6 << 5 | day 30), 12:20.
  QByteArray r = record(static_cast<std::uint16_t>(24 << 9 | 6 << 5 | 30), 0x0C14, 0);
  r[4] = static_cast<char>(0xFF);  // word 2 = 0xFFFF
  r[5] = static_cast<char>(0xFF);
  QStringList lines;
  int next = 7;
  ASSERT_EQ(AppendFlashRecords(r, next, lines), 1);
  // The running number is passed by reference and moves on by one per line, so a later call can
  // continue it.
  EXPECT_EQ(next, 8);
  const QStringList fields = lines[0].split(';');
  // Record number, date and time, then the 126 data words, then one empty field after the closing
  // semicolon.
  ASSERT_EQ(fields.size(), 3 + 126 + 1);
  EXPECT_EQ(fields[0], "7");
  EXPECT_EQ(fields[1], "30-06-2024");
  // The high byte of 0x0C14 is the hour (12) and the low byte the minute (20). The word has no
  // room for seconds, so they print as 00.
  EXPECT_EQ(fields[2], "12:20:00");
  // Data words are read as signed 16-bit values, so 0xFFFF becomes -1.
  EXPECT_EQ(fields[3], "-1");
  EXPECT_EQ(fields[4], "3");
  EXPECT_EQ(fields[128], "127");
  EXPECT_EQ(fields[129], "");  // every value closed by ';'
}

TEST(FlashRecords, OutOfRangeDateAndTimeFieldsAreCapped) {
  // The raw fields are year 127, month 15, day 31, hour 255 and minute 255; each is capped by
  // itself to 2099, 12, 31, 23 and 59.
  const QByteArray r = record(0xFFFF, 0xFFFF, 0);
  QStringList lines;
  int next = 1;
  AppendFlashRecords(r, next, lines);
  EXPECT_TRUE(lines[0].startsWith("1;31-12-2099;23:59:00;"));
}

TEST(FlashRecords, OnlyWholeRecordsBecomeLines) {
  QStringList lines;
  int next = 1;
  // 1000 bytes are three records and 232 bytes over; the remainder gives no line.
  EXPECT_EQ(AppendFlashRecords(QByteArray(1000, '\1'), next, lines), 3);
  EXPECT_EQ(lines.size(), 3);
  EXPECT_EQ(AppendFlashRecords(QByteArray(255, '\1'), next, lines), 0);
}

TEST(EepromWords, BigEndianUnsignedAndOnlyForWholeWords) {
  EXPECT_EQ(EepromWordList(QByteArray("\xFF\xFF\x01\x02", 4)), "65535;258;");
  // An odd length gives no text at all, not even for the first whole word.
  EXPECT_EQ(EepromWordList(QByteArray("\x01\x02\x03", 3)), "");
  EXPECT_EQ(EepromWordList(QByteArray()), "");
}

// ---- error log

TEST(ErrorLog, EntryTexts) {
  struct Case {
    std::uint16_t date, time;
    const char* text;
  };
  // 0x6F18 holds month 6 in the top four bits, day 30 in the next five and year 24 in the low
  // seven. In 0x4A4B the top nine bits are 148 steps of five minutes, 740 minutes or 12:20; the
  // next six are error 37 and the lowest bit means ON. Values out of range are printed as they
  // are, so 511 steps give 42:35.
  const Case cases[] = {
      {0x6F18, 0x4A4B, "Time 12:20 Date 30/06 2024 Errornumber 37 ON"},
      {0x6F18, 0x0000, "Time 00:00 Date 30/06 2024 Errornumber 00 OFF"},
      {0x0000, 0xFFFF, "Time 42:35 Date 00/00 2000 Errornumber 63 ON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ErrorEntryText(c.date, c.time), c.text);
  }
}

TEST(ErrorLog, PageLinesPairDateWordsWithTheTimeWordsOfTheSecondHalf) {
  const QDateTime now(QDate(2026, 1, 2), QTime(3, 4, 5));
  // Two entries: dates 28440 (0x6F18) and 0, times 19019 (0x4A4B) and 0; a trailing odd value.
  const QStringList lines = ErrorLogLines("28440;0;19019;0;", true, now);
  // One opening line, asked for by the true argument, and two lines per entry. With four values,
  // entry i takes its date from value i and its time from value i + 2.
  ASSERT_EQ(lines.size(), 5);
  EXPECT_EQ(lines[1], "DataValues for calculation -> MoDy 28440 MinErr 19019");
  EXPECT_EQ(lines[2], "Number1 Time 12:20 Date 30/06 2024 Errornumber 37 ON");
  EXPECT_EQ(lines[3], "DataValues for calculation -> MoDy 0 MinErr 0");
  EXPECT_EQ(lines[4], "Number2 Time 00:00 Date 00/00 2000 Errornumber 00 OFF");
  EXPECT_EQ(ErrorLogLines("28440;x;19019;", false, now).size(), 2);  // odd: one entry
  EXPECT_TRUE(ErrorLogLines("", false, now).isEmpty());
}

// ---- file names

TEST(FlashFiles, DeviceTextIsReducedInTheName) {
  const QDateTime now(QDate(2026, 1, 2), QTime(3, 4, 5));
  const QString name = FlashFileName("/tmp/fd", "FDlog_", "a/b", now);
  EXPECT_EQ(name, "/tmp/fd/FDlog_a_b_" + DateTimeDigits(now) + ".csv");
  EXPECT_EQ(FileNameSafe("..\\x y.z-1"), ".._x_y.z-1");
  // A name consisting of just two dots would mean the parent directory, so here the dots are
  // replaced, although they are kept inside other names.
  EXPECT_EQ(FileNameSafe(".."), "__");
}

// ---- reads through the wrapper, against the fake library

using test::StreamSource;

class FlashReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tarvo_ = std::make_unique<TUTarvo>(StreamSource::functions());
    tarvo_->setTiming(lib_.timing());
    // The status is read when the request arrives, so a test can change status_ between reads. The
    // URLs are kept in order of the requests.
    lib_.rpc = [this](const std::string& url) {
      urls_.push_back(url);
      return "{\"response\":{\"status\":" + std::to_string(status_) + "}}";
    };
  }
  TFlashReader reader() {
    return TFlashReader(*tarvo_, "012345678901", [this](const QString& l) { log_ << l; });
  }

  test::FakeLibrary lib_;
  test::MessageRecorder boxes_;
  StreamSource source_;
  std::unique_ptr<TUTarvo> tarvo_;
  std::vector<std::string> urls_;
  int status_ = 0;
  QStringList log_;
};

TEST_F(FlashReadTest, TwoRangesAreNumberedOn) {
  // Date 0x3021 is 24 << 9 | 1 << 5 | 1, or 01-01-2024, and time 0x0102 is 01:02. The last record
  // has fill 249, so its first data words are 251 and 252.
  for (int i = 0; i < 250; ++i)
    source_.bytes += record(0x3021, 0x0102, static_cast<std::uint16_t>(i));
  QStringList lines;
  TFlashReader r = reader();
  // The length is in bytes, so 200 * 256 asks for 200 records. The true argument starts a new
  // list; false in the second call appends to it and numbers on from 201.
  const FlashReadResult a = r.ReadFlashDatalog(3407872u + 6408u * 4096u, 200 * 256, true, lines);
  const FlashReadResult b = r.ReadFlashDatalog(131072, 50 * 256, false, lines);
  EXPECT_EQ(a.lines, 200);
  EXPECT_EQ(b.lines, 50);
  ASSERT_EQ(lines.size(), 250);
  EXPECT_TRUE(lines.first().startsWith("1;"));
  EXPECT_TRUE(lines.last().startsWith("250;"));
  EXPECT_FALSE(a.incomplete || b.incomplete);
  ASSERT_EQ(urls_.size(), 2u);
  EXPECT_NE(urls_[0].find("flashRead.json"), std::string::npos);
  EXPECT_NE(urls_[0].find(std::to_string(3407872u + 6408u * 4096u)), std::string::npos);
  EXPECT_NE(urls_[1].find("\"131072\""), std::string::npos);
  EXPECT_EQ(lib_.closeCalls, 2);
  EXPECT_TRUE(log_.contains("Preparing Stream..."));
  EXPECT_TRUE(log_.contains("Done Reading"));
  // Every record's words come through in order.
  EXPECT_TRUE(lines[249].startsWith("250;01-01-2024;01:02:00;251;252;"));
}

TEST_F(FlashReadTest, LengthZeroReadsNothing) {
  QStringList lines{"old"};
  const FlashReadResult r = reader().ReadFlashDatalog(131072, 0, true, lines);
  // The old lines are cleared even though no request is sent.
  EXPECT_TRUE(lines.isEmpty());
  EXPECT_EQ(r.lines, 0);
  EXPECT_TRUE(urls_.empty());
  EXPECT_EQ(lib_.closeCalls, 0);
}

TEST_F(FlashReadTest, RefusedReadLogsTheStatusAndOpensNoStream) {
  status_ = 4;
  QStringList lines;
  const FlashReadResult r = reader().ReadFlashDatalog(131072, 4096, true, lines);
  EXPECT_TRUE(r.refused);
  EXPECT_TRUE(lines.isEmpty());
  EXPECT_TRUE(log_.contains("Stream preperation error: 4"));
  EXPECT_EQ(lib_.closeCalls, 0);
  EXPECT_TRUE(lib_.readOffered.empty());
}

TEST_F(FlashReadTest, BrokenStreamKeepsTheWholeRecordsReceived) {
  for (int i = 0; i < 16; ++i)
    source_.bytes += record(0x3021, 0x0102, static_cast<std::uint16_t>(i));
  // 2148 bytes hold eight whole records; the last 100 bytes are dropped and only counted in
  // received.
  source_.breakAt = 2048 + 100;  // half a block and a bit
  QStringList lines;
  const FlashReadResult r = reader().ReadFlashDatalog(131072, 4096, true, lines);
  EXPECT_TRUE(r.incomplete);
  EXPECT_EQ(r.received, 2148u);
  EXPECT_EQ(r.asked, 4096u);
  EXPECT_EQ(lines.size(), 8);  // no invented records for the rest
  EXPECT_TRUE(log_.contains("Read incomplete: 2148 of 4096 bytes received"));
}

TEST_F(FlashReadTest, EepromReadGivesTheWordListOrNothing) {
  source_.bytes = QByteArray("\x00\x64\x00\xC8\xFF\xFF", 6);
  FlashReadResult result;
  EXPECT_EQ(reader().ReadEepromRaw(40, 6, &result), "100;200;65535;");
  EXPECT_NE(urls_.back().find("eepReadRaw.json"), std::string::npos);
  EXPECT_TRUE(log_.contains("Read Address: 40"));
  EXPECT_TRUE(log_.contains("Stream is Closed now "));

  struct Case {
    const char* what;
    int status;
    qsizetype breakAt;
    bool refused, incomplete;
  };
  for (const Case& c :
       {Case{"refused", 3, -1, true, false}, Case{"closed halfway", 0, 2, false, true}}) {
    SCOPED_TRACE(c.what);
    // The earlier read consumed the source, so it is rewound before each case.
    source_.at = 0;
    source_.breakAt = c.breakAt;
    status_ = c.status;
    // The stream closed after 2 of 6 bytes had delivered one whole word, yet the text is empty. An
    // EEPROM read is all or nothing, unlike a flash read, which keeps its whole records.
    EXPECT_EQ(reader().ReadEepromRaw(40, 6, &result), "");
    EXPECT_EQ(result.refused, c.refused);
    EXPECT_EQ(result.incomplete, c.incomplete);
  }
  EXPECT_EQ(reader().ReadEepromRaw(40, 0, &result), "");
}

}  // namespace
}  // namespace brannic
