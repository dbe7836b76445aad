// The log's core without widgets: datalog lines and stores, the files and their header, the
// chart export, the graph scaling and paging formulas, SD-card files and the packed words.
#include "core/datalog.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cmath>
#include <stdexcept>

#include "core/datetime_utils.h"
#include "core/graph_math.h"
#include "core/ini_file.h"
#include "core/sd_card.h"
#include "core/vexhal.h"

namespace brannic {
namespace {

// A file that cannot be opened reads as empty, so a comparison with expected content fails instead
// of stopping the test program.
QByteArray readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A store of `lines` lines with two value columns (10 + i and -i) and one chart channel.
DatalogStore storeOf(int lines) {
  DatalogStore store;
  // One chart channel has to be made here, because the loop below appends to DataLogDataValues[0].
  store.clear(1);
  for (int i = 0; i < lines; ++i) {
    store.GraphDataLabelsDateText << QStringLiteral("1-3-2024");
    store.GraphDataLabelsTimeText << QStringLiteral("10:00:%1").arg(i, 2, 10, QLatin1Char('0'));
    // The "d" and "t" fill the date and time fields only to put the values in their place; the
    // saved files take both texts from the label lists above. For i = 2 the values are "12; -2".
    store.storeRawLine(
        static_cast<std::uint32_t>(i),
        SplitDatalogFields(MakeDatalogLine(static_cast<std::uint32_t>(i), "d", "t",
                                           QStringLiteral("%1; %2").arg(10 + i).arg(-i))));
    store.DataLogDataValues[0].push_back(12.3 + i);
    // The count is raised after the line's labels, raw values and channel value are in place, so
    // it covers complete lines only.
    store.DatalogCount = static_cast<std::uint32_t>(i + 1);
  }
  return store;
}

// Checks how the text after the date and time is split into columns. 2147483648 is one more than a
// signed 32-bit number can hold and is stored as 0, like any text that is not a number.
TEST(DatalogLine, ValueFieldsBecomeRawColumns) {
  struct Case {
    QString values;
    std::vector<std::int32_t> columns;
  } cases[] = {
      {"12; 34; ", {12, 34, 0}},  // the blank field after the last separator is a column
      {"x; 5; ", {0, 5, 0}},      // not a number: stored as 0
      {"-7;+8;2147483648;", {-7, 8, 0, 0}},
      {"", {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values.toStdString());
    DatalogStore store;
    store.clear(0);
    // Number, date and time take the first three fields, so raw column 0 is the fourth field of
    // the line.
    const QString line = MakeDatalogLine(0, "1-3-2024", "10:00:00", c.values);
    EXPECT_TRUE(line.startsWith("0;1-3-2024;10:00:00;"));
    store.storeRawLine(0, SplitDatalogFields(line));
    // ASSERT, because the loop below would otherwise compare columns that may not exist.
    ASSERT_EQ(store.DataLogRawData.size(), c.columns.size());
    for (std::size_t col = 0; col < c.columns.size(); ++col)
      EXPECT_EQ(store.raw(col, 0), c.columns[col]) << "column " << col;
  }
}

TEST(DatalogLine, StoresGrowAndKeepEarlierLines) {
  DatalogStore store;
  store.clear(0);
  store.storeRawLine(0, SplitDatalogFields("0;d;t;1; "));
  store.storeRawLine(1, SplitDatalogFields("1;d;t;2; 3; "));
  // A column that appears later reads 0 in earlier lines.
  EXPECT_EQ(store.raw(0, 0), 1);
  // The arguments are column, then line: this is the first value of the second line, 2.
  EXPECT_EQ(store.raw(0, 1), 2);
  EXPECT_EQ(store.raw(1, 0), 0);
  EXPECT_EQ(store.raw(1, 1), 3);
  // A column or line beyond what is stored reads as 0, so callers need not check the bounds first.
  EXPECT_EQ(store.raw(7, 1), 0);
  EXPECT_EQ(store.raw(0, 9), 0);
}

TEST(DatalogFile, LinesCountFromOneEndWithSeparatorAndHeaderIsLast) {
  QTemporaryDir dir;
  const DatalogStore store = storeOf(3);
  // The pieces are joined without anything between them. Each one has to bring its own closing
  // ';', or its last field would run into the next piece.
  const QString header = CreateDatalogHeader({"0;4;120;3;", "0;3;10;4;"}, "/p/demo.pls");
  EXPECT_EQ(header, ";[HeaderStart]0;4;120;3;0;3;10;4;/p/demo.pls[HeaderEnd]");
  // The folder is created (one level).
  const QString path = dir.filePath("userlog/datalog.csv");
  QString error;
  ASSERT_TRUE(SaveDataLogFile(path, store, header, &error)) << error.toStdString();
  // Line numbers are stored from 0 and written from 1. The header has no line number and gets a CR
  // LF of its own.
  EXPECT_EQ(readAll(path), QByteArray("1;1-3-2024;10:00:00;10;0;\r\n"
                                      "2;1-3-2024;10:00:01;11;-1;\r\n"
                                      "3;1-3-2024;10:00:02;12;-2;\r\n") +
                               header.toLatin1() + "\r\n");
  // The same lines as in the file, but as a list without line ends, so the two forms must not
  // drift apart.
  EXPECT_EQ(DatalogFileLines(store, header),
            QStringList({"1;1-3-2024;10:00:00;10;0;", "2;1-3-2024;10:00:01;11;-1;",
                         "3;1-3-2024;10:00:02;12;-2;", header}));
}

TEST(DatalogFile, TextIsLatin1AndUnwritablePathReportsTheError) {
  QTemporaryDir dir;
  DatalogStore store = storeOf(1);
  // The two bytes are one character in UTF-8, and it has to reach the file as the single byte E9.
  store.GraphDataLabelsDateText[0] = QString::fromUtf8("1.3.2024 \xc3\xa9");
  const QString path = dir.filePath("d.csv");
  ASSERT_TRUE(SaveDataLogFile(path, store, ";[HeaderStart][HeaderEnd]"));
  EXPECT_TRUE(readAll(path).startsWith("1;1.3.2024 \xe9;"));  // never UTF-8

  QString error;
  // Saving creates one missing folder level at most. Here three are missing, so the save fails and
  // fills in the error text.
  EXPECT_FALSE(SaveDataLogFile(dir.filePath("no/such/folder/d.csv"), store, "h", &error));
  EXPECT_FALSE(error.isEmpty());
}

// The choice of encoding is made for the whole text: a single byte that breaks UTF-8 turns the
// valid pairs beside it into Latin-1 characters too. CR, LF and CR LF each end a line, and a line
// end at the very end of the file adds no empty line.
TEST(DatalogFile, ReadingTakesUtf8OnlyWhenTheFileIsValidUtf8) {
  QTemporaryDir dir;
  struct Case {
    QByteArray bytes;
    QStringList lines;
  } cases[] = {
      {"a;\r\nb;\r\n", {"a;", "b;"}},
      {"a\nb\rc\r\n\r\nd", {"a", "b", "c", "", "d"}},
      {"caf\xc3\xa9;1\r\n", {QString::fromUtf8("caf\xc3\xa9;1")}},  // valid UTF-8
      {"caf\xe9;1\r\n", {QString::fromLatin1("caf\xe9;1")}},        // not UTF-8: Latin-1
      {"\xc3\xa9\xff\r\n", {QString::fromLatin1("\xc3\xa9\xff")}},  // mixed: Latin-1
      {"", {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.toStdString());
    const QString path = dir.filePath(QString::number(n++));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(c.bytes);
    file.close();
    QStringList lines;
    ASSERT_TRUE(ReadTextFileLines(path, lines));
    EXPECT_EQ(lines, c.lines);
    // Decoding bytes already in memory must give the same lines as reading the file, so both ways
    // are held to one table.
    EXPECT_EQ(SplitTextLines(DecodeDatalogText(c.bytes)), c.lines);
  }
  QStringList lines;
  EXPECT_FALSE(ReadTextFileLines(dir.filePath("missing"), lines));
}

TEST(DatalogFile, LineEndsAcrossReadChunksAreOneEnd) {
  // A CR LF whose two bytes fall into different read chunks ends one line, not two.
  QTemporaryDir dir;
  const QString path = dir.filePath("big.csv");
  // The CR is the last byte of the first 1 MiB and the LF the first byte after it. A reader whose
  // chunk size divides 1 MiB evenly therefore meets them in two separate reads.
  QByteArray bytes(1 << 20, 'a');
  bytes[(1 << 20) - 1] = '\r';
  bytes += "\nb\r\n";
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(bytes);
  file.close();
  QStringList lines;
  ASSERT_TRUE(ReadTextFileLines(path, lines));
  ASSERT_EQ(lines.size(), 2);
  // The CR belongs to the line end, so the first line is one character shorter than the first 1
  // MiB.
  EXPECT_EQ(lines[0].size(), (1 << 20) - 1);
  EXPECT_EQ(lines[1], "b");
}

TEST(ChartExport, ColumnsRowsAndDecimals) {
  QTemporaryDir dir;
  DatalogStore store = storeOf(2);
  // Two more channels beside the one from storeOf, with one value for each of the two lines. The
  // export picks channels by their index here.
  store.DataLogDataValues.push_back({1.25, -2.5});
  store.DataLogDataValues.push_back({7, 8});
  struct Case {
    std::vector<int> channels;
    QByteArray expected;
  } cases[] = {
      // One visible channel: two columns, so no "Profile" and no path.
      {{0}, "LogStartDate;1-3-2024\r\nTime;T1:[13.30]\r\n10:00:00;12,30\r\n10:00:01;13,30\r\n"},
      {{0, 1, 2},
       "LogStartDate;1-3-2024;Profile;\"/p/a;b.pls\"\r\n"
       "Time;T1:[13.30];\"T;2\";T3\r\n"
       "10:00:00;12,30;1,25;7,00\r\n10:00:01;13,30;-2,50;8,00\r\n"},
  };
  ChartExport what;
  // Only the list of channels changes between the cases. A ';' inside a name or path would split
  // the field, so such texts are expected in quotes.
  what.logStartDate = "1-3-2024";
  what.profilePath = "/p/a;b.pls";
  what.channelNames = {"T1:[13.30]", "T;2", "T3"};
  for (const auto& c : cases) {
    what.channels = c.channels;
    const QString path = dir.filePath("e.csv");
    ASSERT_TRUE(CanExportChart(store, what));
    // The comma applies to the values alone: 12.3 is written as "12,30", while the name
    // "T1:[13.30]" is text and keeps its point. Both cases use the same path, so the second one
    // must replace the first file completely.
    ASSERT_TRUE(WriteChartExport(path, store, what, QLatin1Char(',')));
    EXPECT_EQ(readAll(path), c.expected);
  }
  DatalogStore empty;
  empty.clear(2);
  EXPECT_FALSE(CanExportChart(empty, what));
}

// The separator is read without arguments and is therefore shared state. Left on ',' after a
// failed write, it would change number texts elsewhere.
TEST(ChartExport, DecimalSeparatorIsRestoredHoweverTheScopeEnds) {
  EXPECT_EQ(DecimalSeparator(), QLatin1Char('.'));
  try {
    DecimalSeparatorScope scope(QLatin1Char(','));
    EXPECT_EQ(DecimalSeparator(), QLatin1Char(','));
    // Unwinding destroys the scope before the handler runs, so the check after the try block sees
    // what the destructor restored.
    throw std::runtime_error("write failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(DecimalSeparator(), QLatin1Char('.'));
}

// Shows the order of the steps. In the second row raw -1 is read as unsigned 16-bit 65535, the
// offset 5 makes 65540, and one decimal gives 6554. In the last row, whose seventh field is 0
// instead of 200, the raw value keeps its sign.
TEST(GraphScaling, RawValuesBecomePlottedValues) {
  struct Case {
    const char* point;
    QString line;
    double expected;
  } cases[] = {
      {"T;1;clRed;3;0;0;200;;;;;;1", "0;d;t;-1;", 65535},  // unsigned 16-bit before offset
      {"T;1;;3;5;1;200;;;;;;1", "0;d;t;-1;", 6554},        // then offset and decimals
      {"T;1;;3;0;-1;0;;;;;;1", "0;d;t;7;", 70},            // negative decimals multiply
      {"T;1;;4;2;1;0;;;;;;1", "0;d;t;1; 40;", 4.2},        // leading blank allowed
      {"T;1;;3;3;1;0;;;;;;1", "0;d;t;x;", 0.3},            // not a number: 0 plus offset
      {"T;1;;9;0;0;0;;;;;;1", "0;d;t;1;", 0},              // missing field
      {"T;1;;3;0;0;0;;;;;;1", "0;d;t;-40;", -40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    // The column counts the fields of the line from 0, so 3 is the first value after number, date
    // and time.
    const GraphPoint point = ParseGraphPoint(c.point);
    EXPECT_DOUBLE_EQ(CalculateDatapointValue(point, c.line), c.expected);
    // The overload for a line that is already split must give the same result as the one that
    // splits it.
    EXPECT_DOUBLE_EQ(CalculateDatapointValue(point, DatalogFields(c.line)), c.expected);
  }
}

// Every count of decimals, inside and beyond the usual ones, divides by exactly 10^decimals.
TEST(GraphScaling, DecimalsDivideByTheirPowerOfTen) {
  GraphPoint point;
  point.offset = 3;
  for (int decimals = -30; decimals <= 30; ++decimals) {
    SCOPED_TRACE(decimals);
    point.decimals = decimals;
    // Compared without tolerance, so a result that is off in the last bit fails. With 2 decimals,
    // -1234 plus 3 is -1231 and gives -12.31; with -2 decimals it gives -123100.
    EXPECT_EQ(ScaleRawValue(-1234, point), (-1234.0 + 3) / std::pow(10.0, decimals));
  }
}

// Fields are counted from 0 and each row spoils one of them: column, offset, decimals, then the
// seventh field. A bad graph definition throws, unlike a bad value in a data line, which counts as
// 0.
TEST(GraphScaling, GraphPointFieldsThreeToSixMustBeIntegers) {
  for (const char* row :
       {"T;1;red;x;0;0;0", "T;1;red;3;1.5;0;0", "T;1;red;3;0;;0", "T;1;red;3;0;0;"}) {
    SCOPED_TRACE(row);
    EXPECT_THROW(ParseGraphPoint(row), ConversionError);
  }
  // Blanks around the name are dropped and the axis is the number found in "ax 2". The last field
  // decides whether the channel is drawn.
  const GraphPoint p = ParseGraphPoint(" Temp ;ax 2;#ff0000;5;-10;1;100;a,b,c;;;;;1");
  EXPECT_EQ(p.name, "Temp");
  EXPECT_EQ(p.axis, 2);
  EXPECT_EQ(p.column, 5);
  EXPECT_EQ(p.offset, -10);
  EXPECT_TRUE(p.isBinary());
  EXPECT_EQ(p.bitNames, "a,b,c");
  EXPECT_TRUE(p.drawn);
  EXPECT_FALSE(ParseGraphPoint("T;1;;3;0;0;0;;;;;;0").drawn);
}

TEST(GraphScaling, ChannelNamesCarryOneValuePart) {
  EXPECT_EQ(ChannelNameWithValue("Status", 5, true), "Status:[00000000 00000101]");
  EXPECT_EQ(ChannelNameWithValue("Status", -1, true), "Status:[11111111 11111111]");
  EXPECT_EQ(ChannelNameWithValue("T1", 12.345, false), "T1:[12.35]");
  // A name that received a value twice still shows one value part.
  EXPECT_EQ(AppendValueToChannelName(AppendValueToChannelName("T1", 1), -20.5), "T1:[-20.50]");
  // The old value part is removed before the new one is added, so a name can be updated again and
  // again without growing.
  EXPECT_EQ(ChannelNameWithValue(ChannelNameWithValue("S", 1, true), 2, true),
            "S:[00000000 00000010]");
  EXPECT_EQ(ChannelBaseName("S:[00000000 00000010]"), "S");
  // The fraction is cut off, not rounded: 5.9 is shown as 5. The second argument is the text put
  // between the two bytes.
  EXPECT_EQ(BinaryText16(5.9, "  "), "00000000  00000101");
}

TEST(GraphPaging, PagesRangesAndLabels) {
  // The axis is a tenth longer than the jump times the zoom, which leaves an overlap of that tenth
  // between neighbouring pages.
  EXPECT_EQ(XAxisMaximum(1000, 1), 1100);
  EXPECT_EQ(XAxisMaximum(1000, 3), 3300);
  struct Case {
    std::int64_t samples;
    int zoom;
    std::uint32_t jump;
    int pages;
  } cases[] = {{1100, 1, 1000, 0}, {1101, 1, 1000, 1}, {5000, 2, 1000, 2},
               {0, 1, 1000, 0},    {2100, 1, 1000, 1}, {2101, 1, 1000, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.samples) + " zoom " + std::to_string(c.zoom));
    // The result is the index of the last page, counted from 0. At zoom 1 page 0 shows 0 to 1100,
    // so sample 1101 needs page 1; that one runs from 1000 to 2100, so sample 2101 needs page 2.
    EXPECT_EQ(GraphPageCount(c.samples, c.zoom, c.jump), c.pages);
  }
  // Page 1 starts at 1 * 1000 * 2 = 2000 and is 2200 long.
  const PageRange second = GraphPageRange(1, 1000, 2);
  EXPECT_EQ(second.min, 2000);
  EXPECT_EQ(second.max, 4200);
  // Labels at 10, 30, 50, 70 and 90 % of the range; those at or beyond the last drawn line hide.
  EXPECT_EQ(TimeLabelPositions(0, 1100, 600, 1),
            (std::vector<std::int64_t>{110, 330, 550, -1, -1}));
  EXPECT_EQ(TimeLabelPositions(1000, 2100, 5000, 2),
            (std::vector<std::int64_t>{1110, 1330, 1550, 1770, 1990}));
}

// A '#' text is in the order red, green, blue, but a plain or hexadecimal number has red in its
// lowest byte: 255 is red and 16711680, which is FF0000, is blue. Numbers that are negative or
// need more than 24 bits give an invalid colour, as unreadable text does.
TEST(GraphColours, NamesHexAndBgrNumbers) {
  struct Case {
    QString text;
    QColor expected;
  } cases[] = {
      {"red", QColor(255, 0, 0)},
      {"#00ff80", QColor(0, 255, 128)},
      {"255", QColor(255, 0, 0)},
      {"$00FF0000", QColor(0, 0, 255)},
      {"0x0000FF00", QColor(0, 255, 0)},
      {"16711680", QColor(0, 0, 255)},
      {"nonsense", QColor()},
      {"", QColor()},
      {"-5", QColor()},
      {"$01000000", QColor()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    EXPECT_EQ(ReadGraphColour(c.text), c.expected);
  }
  // Colours are written back as the decimal number with blue in the highest byte, a form that
  // ReadGraphColour accepts.
  EXPECT_EQ(GraphColourText(QColor(0, 0, 255)), "16711680");
}

TEST(UpdateTimerSettings, DefaultsAndAtLeastOne) {
  IniFile ini;
  // Two kinds of bad setting are handled differently: text that is not a number falls back to the
  // default, while a number that is too small is raised to the lowest one allowed.
  ini.loadFromBytes("[UpdateTimer]\r\nTime=500\r\nXAxisJump=abc\r\nDatalogCount=0\r\n");
  UpdateTimerSettings s = ReadUpdateTimerSettings(ini);
  EXPECT_EQ(s.time, 500);
  EXPECT_EQ(s.xAxisJump, 1000u);
  EXPECT_EQ(s.datalogCount, 1u);  // below 1 counts as 1
  s = ReadUpdateTimerSettings(IniFile());
  EXPECT_EQ(s.datalogCount, 50000u);
}

// SD-card files: 360 value lines, the time line, the marker.
QStringList sdCardFile(const QString& stampLine, const QString& marker,
                       const QString& firstField = "001255") {
  QStringList lines;
  for (int k = 0; k < 360; ++k) {
    QString line = (k == 0 ? firstField : QStringLiteral("000%1").arg(k)) + ';';
    for (int f = 1; f < 16; ++f) line += QStringLiteral("255000;");
    lines << line;
  }
  // The converter finds the time line and the marker by position, directly after the 360 value
  // lines. What follows the marker must not matter.
  lines << stampLine << marker << "ignored";
  return lines;
}

TEST(SdCard, ConvertsValuesAndCountsTimeBackwards) {
  QStringList out;
  QString error;
  ASSERT_EQ(ConvertSdCardDatalog(sdCardFile("2024;3;1;0;5;99;", kSdCardMarkers[0]), out, &error),
            SdCardResult::Ok)
      << error.toStdString();
  ASSERT_EQ(out.size(), 361);
  EXPECT_TRUE(out[0].startsWith("0;29-2-2024;18:06:00;511;65280;")) << out[0].toStdString();
  EXPECT_TRUE(out[359].startsWith("359;1-3-2024;00:05:00;359;65280;")) << out[359].toStdString();
  // Three separators follow number, date and time, and one follows each of the 16 values.
  EXPECT_EQ(out[359].count(';'), 3 + 16);
  EXPECT_EQ(out[360], ";[HeaderStart]");
}

TEST(SdCard, MarkersAndMalformedFiles) {
  struct Case {
    QStringList file;
    SdCardResult result;
  } cases[] = {
      {sdCardFile("2024;3;1;0;5;", kSdCardMarkers[0]), SdCardResult::Ok},
      {sdCardFile("2024;3;1;0;5;", kSdCardMarkers[1]), SdCardResult::Ok},
      {sdCardFile("2024;3;1;0;5;", QString(kSdCardMarkers[1]) + "\r"), SdCardResult::Ok},
      {sdCardFile("2024;3;1;0;5;", "Other_datalog"), SdCardResult::NotValid},
      {sdCardFile("2024;3;1;0;5;", kSdCardMarkers[0]).mid(0, 300), SdCardResult::NotValid},
      {sdCardFile("2024;x;1;0;5;", kSdCardMarkers[0]), SdCardResult::ConversionError},
      {sdCardFile("2024;13;1;0;5;", kSdCardMarkers[0]), SdCardResult::ConversionError},
      {sdCardFile("2024;3;1;0;5;", kSdCardMarkers[0], "255"), SdCardResult::ConversionError},
      {sdCardFile("2024;3;1;0;5;", kSdCardMarkers[0], "00a255"), SdCardResult::ConversionError},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n++);
    // The entry already in the list shows both that results are appended and that a failure leaves
    // the list alone: 1 + 360 lines + the header line is 362.
    QStringList out{"kept"};
    EXPECT_EQ(ConvertSdCardDatalog(c.file, out), c.result);
    // Nothing is appended unless the whole file converted.
    EXPECT_EQ(out.size(), c.result == SdCardResult::Ok ? 362 : 1);
  }
}

// Each word is read once as a date and once as a time. 2C2F as a date has day 15 in the low 5
// bits, month 1 in the next 4 and year 22 above them; as a time, the high byte is hour 44 and the
// low byte minute 47. Values that are too high are cut to the limit, but a day or month of 0 stays
// 0.
TEST(PackedWords, DateAndTimeTexts) {
  struct Case {
    std::uint16_t word;
    const char* date;
    const char* time;
  } cases[] = {
      {0x2C2F, "15-01-2022", "23:47:00"},  // hour 44 shown as 23
      {0xFFFF, "31-12-2099", "23:59:00"},
      {0x1E3C, "28-01-2015", "23:59:00"},  // hour 30 and minute 60 clamped
      {0x0000, "00-00-2000", "00:00:00"},
      {0x0C1E, "30-00-2006", "12:30:00"},
      {0x173B, "27-09-2011", "23:59:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(PackedDateToText(c.word), c.date);
    EXPECT_EQ(PackedTimeToText(c.word), c.time);
  }
}

}  // namespace
}  // namespace brannic

namespace brannic {
namespace {

// Peak resident memory of the process, in bytes.
long long peakResident() {
  // This status file exists on Linux. Where it cannot be read the result is -1, which the test
  // below rejects before it measures anything.
  QFile status("/proc/self/status");
  if (!status.open(QIODevice::ReadOnly)) return -1;
  // VmHWM is the high-water mark in kB. It does not drop when memory is freed, so it also shows
  // buffers that lived only during the read.
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("VmHWM:"))
      return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
  return -1;
}

// A 200 MB datalog file is read line by line: memory stays within a small multiple of the file
// (the lines as text), never the file held again as bytes and as one text beside them.
TEST(DatalogFile, LargeFileStaysWithinASmallMultipleOfItsSize) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's shadow of every heap byte counts in the resident size several times over.
  GTEST_SKIP() << "resident size is not the program's own under ThreadSanitizer";
#endif
  QTemporaryDir dir;
  const QString path = dir.filePath("big.csv");
  const QByteArray line = "123456;1-3-2024;10:00:00;215;180;1;600;215;180;1;600;12;34;56;78;\r\n";
  const qint64 target = 200LL * 1000 * 1000;
  {
    // The inner block closes the file, so buffered data is written out before the size is taken,
    // and frees the block of text.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    QByteArray block;
    // Whole lines only, so the file size divides evenly by the line length. The file may end up
    // larger than the target by less than one block.
    for (int i = 0; i < 16384; ++i) block += line;
    for (qint64 written = 0; written < target; written += block.size()) file.write(block);
  }
  const qint64 size = QFileInfo(path).size();
  // Taken after the file has been written, so the memory used for writing it is already part of
  // the starting value.
  const long long before = peakResident();
  ASSERT_GT(before, 0);
  QStringList lines;
  ASSERT_TRUE(ReadTextFileLines(path, lines));
  EXPECT_EQ(lines.size(), size / line.size());
  EXPECT_EQ(lines.back().size(), line.size() - 2);
  const long long grown = peakResident() - before;
  RecordProperty("peak_growth_per_file_byte", QString::number(double(grown) / size).toStdString());
  // QString holds two bytes for each of these characters, so the text alone takes about twice the
  // file size; the rest of the limit leaves room for the list and the read buffers.
  EXPECT_LT(grown, 6 * size) << "grew by " << grown << " bytes for a file of " << size;
}

}  // namespace
}  // namespace brannic
