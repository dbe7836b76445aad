// Setpoint values, the setpoint file and the write-and-compare run, without widgets.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <string>

#include "core/setpoint_file.h"
#include "core/setpoint_values.h"
#include "recorder.h"

namespace brannic {
namespace {

// A register row: 0 number, 1 name, 2 write address, 3 min, 4 max, 5 decimals, 6 offset,
// 7 Modbus address, 8 datalog column, 9 unit, 10..14 user fields, 15 group, 16 key.
QString row(const QString& name, const QString& min, const QString& max, int decimals, int offset,
            int column, const QString& unit, const QString& user1 = QString(),
            const QString& group = QStringLiteral("G")) {
  // The write address 100, the Modbus address 10 and the key K are the same in every row, so rows
  // differ only in what a test passes. The first arg call fills %1 to %3 together, and each later
  // one fills the lowest marker still left. A name or bound must therefore contain no percent
  // marker of its own.
  return QStringLiteral("0;%1;100;%2;%3;%4;%5;10;%6;%7;%8;;;;;%9;K")
      .arg(name, min, max)
      .arg(decimals)
      .arg(offset)
      .arg(column)
      .arg(unit, user1, group);
}

TEST(SetpointInput, ScalesTheTypedValueBackAndChecksTheRange) {
  struct Case {
    const char* typed;
    int decimals, offset;
    const char *min, *max;
    long long sent;  // s - offset
    bool passes;
  } cases[] = {
      {"21,5", 1, 0, "-20.0", "80.0", 215, true},
      {"80.1", 1, 0, "-20.0", "80.0", 801, false},
      {"80.0", 1, 0, "-20.0", "80.0", 800, true},
      {"-20", 1, 0, "-20.0", "80.0", -200, true},
      {"125", -1, 0, "0", "1000", 12, true},        // integer division
      {"-125", -1, 0, "-1000", "1000", -12, true},  // towards zero
      {"50", 0, 10, "0", "45", 40, false},          // 40 against 0-10 .. 45-10
      {"50", 0, 10, "0", "50", 40, true},
      {"0.3", 1, 0, "0", "0.3", 3, true},  // no rounding loss at the bound
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    int error = 0;
    // A comma and a point are both taken as the decimal sign; error stays 0 for a readable number.
    const double parsed = ParseDecimal(QString::fromLatin1(c.typed), error);
    ASSERT_EQ(error, 0);
    // The typed value is multiplied by ten for each decimal, so 21.5 with one decimal becomes 215.
    // With -1 decimals it is divided by ten and cut towards zero, so 125 becomes 12. The offset is
    // taken off only afterwards: 50 with offset 10 is sent as 40.
    const long long s = InputToScaled(parsed, c.decimals);
    EXPECT_EQ(s - c.offset, c.sent);
    // CheckRange gets the scaled value before the offset is removed, and hands back the bounds it
    // compared against. A value equal to a bound passes.
    double min = 0, max = 0;
    EXPECT_EQ(CheckRange(s, c.decimals, c.offset, QString::fromLatin1(c.min),
                         QString::fromLatin1(c.max), min, max),
              c.passes);
  }
  double min = 0, max = 0;
  // The bounds come back in device terms, less the offset: 5 - 10 = -5 and 45 - 10 = 35.
  CheckRange(40, 0, 10, "5", "45", min, max);
  EXPECT_DOUBLE_EQ(min, -5);
  EXPECT_DOUBLE_EQ(max, 35);
}

TEST(SetpointInput, TextUnitsPackTwoLatin1Characters) {
  long long n = -1;
  // Starting at -1 shows that n is really set, since 0 is a valid result for the empty text.
  ASSERT_TRUE(TextUnitValue("AB", "102", n));
  // Code 102 puts the first character in the low byte, so "AB" is 65 + 256 * 66 = 16961. Code 103
  // puts it in the high byte.
  EXPECT_EQ(n, 'A' + 256 * 'B');
  ASSERT_TRUE(TextUnitValue("AB", "103", n));
  EXPECT_EQ(n, 'B' + 256 * 'A');
  ASSERT_TRUE(TextUnitValue("", "102", n));
  EXPECT_EQ(n, 0);
  ASSERT_TRUE(TextUnitValue("A", "102", n));
  EXPECT_EQ(n, 'A');
  ASSERT_TRUE(TextUnitValue(QString(QChar(0xE9)) + "x", "102", n));  // é is ISO-8859-1
  EXPECT_EQ(n, 0xE9 + 256 * 'x');
  EXPECT_FALSE(TextUnitValue(QString(QChar(0x20AC)), "102", n));  // the euro sign is not
  EXPECT_FALSE(TextUnitValue(QString("A") + QChar(0x3A9), "103", n));
  // A control character first gives 0.
  ASSERT_TRUE(TextUnitValue(QString(QChar(7)) + "B", "102", n));
  EXPECT_EQ(n, 0);
  // 16706 is 256 * 65 + 66, with A in the high byte and B in the low one. Code 102 shows the low
  // byte first and gives BA, the reverse of its packing order.
  EXPECT_EQ(TextUnitDisplay(16706, "102"), "BA");
  EXPECT_EQ(TextUnitDisplay(16706, "103"), "AB");
}

TEST(SetpointInput, BitNamesAreSixteenCutToNineCharacters) {
  // The list is read as delimited text, so the comma inside the quotes belongs to the second name.
  // Names are then cut to nine characters, and the missing ones are filled up with "Nu" to
  // sixteen.
  const QStringList names = SetBitNames("Alarm,\"Pump, main\",Heaterelement,Fan");
  ASSERT_EQ(names.size(), 16);
  EXPECT_EQ(names[0], "Alarm");
  EXPECT_EQ(names[1], "Pump, mai");
  EXPECT_EQ(names[2], "Heaterele");
  EXPECT_EQ(names[3], "Fan");
  for (int i = 4; i < 16; ++i) EXPECT_EQ(names[i], "Nu");
}

TEST(SetpointPage, FormatsValuesOfADatalogLine) {
  // The recorder catches message boxes, so the test can prove that a bad value or column is
  // handled without one.
  test::MessageRecorder messages;
  struct Case {
    QString row;
    const char* field;
    const char* shown;
  } cases[] = {
      {row("a", "0", "100", 0, 0, 3, "1"), "-1", "65535"},
      {row("a", "-10", "100", 0, 0, 3, "1"), "-1", "-1"},
      {row("a", "0", "100", 1, 0, 3, "1"), "215", "21.5"},
      {row("a", "0", "100", -1, 0, 3, "1"), "215", "2150"},
      {row("a", "0", "100", 2, -100, 3, "1"), "1250", "11.50"},
      {row("a", "0", "100", 0, 0, 3, "1"), "70000", "4464"},  // low 16 bits
      {row("a", "0", "100", 1, 5, 3, "1"), "x", "0.5"},       // no number: the offset
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row.toStdString() + " " + c.field);
    QStringList out;
    // Column 3 is the first value, because a datalog line starts with number, date and time. The
    // row's minimum decides the sign: -1 shows as 65535 with minimum 0 and as -1 with minimum -10.
    // Then the offset is added and the decimals applied, so 1250 with offset -100 and two decimals
    // gives 11.50.
    FormatListValues(QStringLiteral("7;1.1.2026;10:00:00;") + c.field + "; ", out, {c.row});
    ASSERT_EQ(out.size(), 1);
    EXPECT_EQ(out[0], c.shown);
  }
  // A column past the line shows the offset scaled.
  QStringList out;
  FormatListValues("7;d;t;1; ", out, {row("a", "0", "1", 1, 20, 9, "1")});
  EXPECT_EQ(out, QStringList{"2.0"});
  // A column that is no integer stops with the conversion error.
  EXPECT_THROW(FormatListValues("7;d;t;1", out,
                                {row("a", "0", "1", 1, 0, 3, "1").replace(";3;1;", ";x;1;")}),
               ConversionError);
  EXPECT_TRUE(messages.shown.empty());
}

TEST(SetpointPage, SpecialTextsByUnitCode) {
  struct Case {
    const char* unit;
    const char* user1;
    const char* value;
    const char* text;
  } cases[] = {
      {"100", "A,B", "5", "00000000  00000101"},
      {"100", "", "5", ""},  // no bit names: the value itself
      {"101", "", "-1", "131070"},
      {"102", "", "16706", "BA"},
      {"103", "", "16706", "AB"},
      {"7", "", "16706", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit);
    // For unit 100 the value 5 is written as two groups of eight bits, the high byte first. For
    // unit 101 the value -1 is taken as 65535 and doubled to 131070. An ordinary unit has no
    // special text and gives an empty one.
    EXPECT_EQ(SpecialSetpointText(row("a", "0", "1", 0, 0, 3, c.unit, c.user1), c.value), c.text);
  }
}

TEST(SetpointPage, MinimumAndMaximumScaledForDisplay) {
  const QStringList fields =
      ReadDelimited(FormatSetpointLine(row("a", "-200", "800", 1, 0, 3, "1")));
  // Only the bounds are rescaled: -200 with one decimal becomes -20.0.
  EXPECT_EQ(fields[3], "-20.0");
  EXPECT_EQ(fields[4], "80.0");
  const QStringList big = ReadDelimited(FormatSetpointLine(row("a", "1", "5", -2, 1, 3, "1")));
  // The offset is added before scaling, so 1 + 1 = 2 with -2 decimals gives 200, and 5 + 1 gives
  // 600.
  EXPECT_EQ(big[3], "200");
  EXPECT_EQ(big[4], "600");
  EXPECT_THROW(FormatSetpointLine(row("a", "low", "5", 0, 0, 3, "1")), ConversionError);
  // The unit code is looked up in a list of code=text entries. A code that is not in the list
  // gives an empty text, but with no list at all the code itself is shown.
  EXPECT_EQ(SetpointUnitText(row("a", "0", "1", 0, 0, 3, "4"), {"4=°C", "5=V"}), "°C");
  EXPECT_EQ(SetpointUnitText(row("a", "0", "1", 0, 0, 3, "6"), {"4=°C"}), "");
  EXPECT_EQ(SetpointUnitText(row("a", "0", "1", 0, 0, 3, "6"), {}), "6");
}

// A profile of devices with register tables made from rows.
SetpointProfileDevice device(const QString& name, const QList<QStringList>& tables,
                             const QStringList& codes) {
  // Builds a device whose tables and read list entries run in parallel: table j belongs to
  // readLists[j], and codes[j] becomes that entry's second field, the Modbus function code. The
  // caller must pass at least as many codes as tables.
  SetpointProfileDevice d;
  d.name = name;
  for (int j = 0; j < tables.size(); ++j) {
    d.readLists << QStringLiteral("1;%1;10;4;Table%2;%3;%2;").arg(codes[j]).arg(j).arg(name);
    StringGrid grid;
    // The 17 columns match the fields 0 to 16 that row() writes. The grid gets its size before the
    // cells are set.
    grid.setColumnCount(17);
    grid.setRowCount(static_cast<int>(tables[j].size()));
    for (int r = 0; r < tables[j].size(); ++r) {
      const QStringList cells = ReadDelimited(tables[j][r]);
      for (int c = 0; c < cells.size(); ++c) grid.setCell(c, r, cells[c]);
    }
    d.tables.push_back(grid);
  }
  return d;
}

TEST(SetpointFile, FieldsRawValuesAndUnits) {
  test::MessageRecorder messages;
  // The first argument is a datalog column as text. Columns 0 to 2 are number, date and time, so
  // column 5 is the third value, 33. An empty column, a column below 3 and a missing or
  // non-numeric value each return an error text in place of the value, so callers must expect
  // words here.
  EXPECT_EQ(SetpointRawValue("5", "11; 22; 33; "), "33");  // field 2, from 0
  EXPECT_EQ(SetpointRawValue("3", "-7; 22; "), "-7");
  EXPECT_EQ(SetpointRawValue("", "1; "), "Error strucnumber");
  EXPECT_EQ(SetpointRawValue("2", "1; "), "Error structnumber");
  EXPECT_EQ(SetpointRawValue("9", "1; 2; "), "Error no value");
  EXPECT_EQ(SetpointRawValue("3", "x; 2; "), "Error no value");

  QStringList cells = ReadDelimited(row("Temp", "0", "800", 1, 0, 3, "4"));
  // The 14 fields are name, formatted value, raw value, minimum, maximum, decimals, offset, Modbus
  // address, unit and five user fields. The write address, group and key of the row are not
  // carried over.
  QStringList fields = SetpointFileFields(cells, "215");
  ASSERT_EQ(fields.size(), 14);
  EXPECT_EQ(fields[8], "4");
  EXPECT_EQ(fields[9], " ");  // empty user field
  // The formatted value stands between ten blanks on each side. Without a valid raw value just
  // these twenty blanks remain.
  EXPECT_EQ(SetpointFormattedField(fields, {"4=°C"}, {}),
            QString(10, ' ') + "21.5 °C" + QString(10, ' '));
  EXPECT_TRUE(messages.shown.empty());

  fields[2] = "x";
  EXPECT_EQ(SetpointFormattedField(fields, {"4=°C"}, {}), QString(20, ' '));
  ASSERT_EQ(messages.texts().size(), 1);
  EXPECT_EQ(messages.texts()[0], "Error Data not valid Code= 1");
  QString error;
  // With an error pointer the message goes to the caller and no box appears, so the number of
  // recorded boxes stays at one.
  EXPECT_EQ(SetpointFormattedField(fields, {"4=°C"}, {}, &error), QString(20, ' '));
  EXPECT_EQ(error, "Error Data not valid Code= 1");
  EXPECT_EQ(messages.texts().size(), 1);  // handed back, not shown
}

TEST(SetpointFile, LinesOfTheLastDeviceOfThatNameOnly) {
  test::MessageRecorder messages;
  const SetpointProfile profile = {
      device("Dev", {{row("Old", "0", "1", 0, 0, 3, "0")}}, {"3"}),
      device("Other", {{row("Nope", "0", "1", 0, 0, 3, "0")}}, {"3"}),
      device("Dev",
             {{row("Alpha", "0", "800", 1, 0, 3, "4"), row("B", "0", "1", 0, 0, 4, "0")},
              {row("Datapoint", "0", "1", 0, 0, 3, "0")},
              {row("Gamma", "0", "9", 0, 0, 5, "0")}},
             {"3", "4", "3"}),
  };
  // Two devices are called "Dev" and the later one wins. The name is compared with its case, so
  // "dev" is not found.
  EXPECT_EQ(GetSelectedDeviceListNumber(profile, "Dev"), 2);
  EXPECT_EQ(GetSelectedDeviceListNumber(profile, "dev"), -1);
  const QStringList lines = BuildSetpointFileLines(profile, 2, {"17122026", "Dev", "/p/demo.pls"},
                                                   "215; 1; 33; ", {"4=°C"}, {});
  ASSERT_EQ(lines.size(), 6);
  EXPECT_EQ(lines[0], "Created at : 17122026;");
  EXPECT_EQ(lines[1], "Device name : Dev;");
  EXPECT_EQ(lines[2], "Profile : /p/demo.pls;");
  // Four lines come first: date, device, profile and column titles. Setpoints start at index 4,
  // which the reading side relies on.
  EXPECT_EQ(lines[3], kSetpointFileTitles);
  EXPECT_EQ(lines[4], "Alpha;" + QString(10, ' ') + "21.5 °C" + QString(10, ' ') +
                          ";215;0;800;1;0;10;4; ; ; ; ; ;");
  EXPECT_TRUE(lines[5].startsWith("Gamma;"));
  EXPECT_EQ(GetListField(lines[5], 2), "33");

  QStringList map;
  // Columns 7 and 2 supply name and value, so each entry pairs the Modbus address 10 with the
  // write address 100. Equal entries are kept, and the return value is their number. An unknown
  // device gives 0.
  EXPECT_EQ(GetProfileListCellsNameValue(profile, "Dev", map, 7, 2), 3);
  EXPECT_EQ(map, (QStringList{"10=100", "10=100", "10=100"}));
  EXPECT_EQ(GetProfileListCellsNameValue(profile, "None", map, 7, 2), 0);

  // Written and read back: 8-bit text with CR LF.
  QTemporaryDir dir;
  const QString path = dir.filePath("s.csv");
  ASSERT_TRUE(WriteTextLines(path, lines));
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray bytes = f.readAll();
  // The degree sign is the single byte 0xB0, not its two-byte UTF-8 form.
  EXPECT_TRUE(
      bytes.contains("21.5 \xB0"
                     "C"));
  EXPECT_EQ(bytes.count("\r\n"), 6);
  const LoadedSetpointFile loaded = ReadSetpointFile(path);
  ASSERT_TRUE(loaded.accepted);
  // Reading drops the four leading lines again; the first two of them come back joined as the
  // caption.
  EXPECT_EQ(loaded.lines, lines.mid(4));
  EXPECT_EQ(loaded.headline, (QStringList{"SetpointName", "RawValue", "Enabled"}));
  EXPECT_EQ(loaded.caption, "Created at : 17122026; Device name : Dev;");
}

// Each setpoint line equals the one the general routines make (SetpointFileFields,
// SetpointFormattedField, WriteDelimited), over raw values, decimals, offsets and units at the
// edges of the short way the file takes for integer values.
TEST(SetpointFile, LinesEqualTheGeneralFormatting) {
  test::MessageRecorder messages;
  // The lists include blanks around a code, a text with a semicolon, one with quotes, and code 4
  // twice, so both ways must agree on which entry is found and on how it is quoted.
  const QStringList dataUnits = {" 4 =°C", "5=V;x", "6=\"q\"", "4=second"};
  const QStringList userUnits = {"0=off", "1=on", "2=auto"};
  struct Case {
    QString decimals, offset, unit;
  };
  const Case cases[] = {
      {"0", "0", "0"},   {"1", "0", "4"},      {"2", "-5", "5"}, {"3", "7", "6"},
      {"9", "0", "0"},   {"10", "0", "0"},     {"-1", "0", "0"}, {"-9", "3", "4"},
      {"-10", "0", "0"}, {" 1 ", " 2 ", " 4"}, {"", "0", "0"},   {"1", "x", "0"},
      {"0", "0", "7"},   {"0", "0", "10"},     {"1", "0", "7"},  {"0", "0", "99"},
      {"0", "0", ""},    {"4", "-100", "abc"},
  };
  // The values lie on both sides of changes in digit count, such as 99999999 and 100000000, and
  // include signs in odd places, leading zeros and a sign without digits.
  const QStringList raws = {"0",
                            "-0",
                            "5",
                            "-5",
                            "215",
                            "99999999",
                            "-99999999",
                            "100000000",
                            "123456789",
                            "-123456789",
                            "1",
                            "2",
                            "9",
                            "3-",
                            "--1",
                            "-",
                            "00042",
                            "999999999999999",
                            "1000000000000000"};
  QStringList values;
  for (const QString& raw : raws) values << raw;
  const QString valueString = values.join("; ") + "; ";
  SetpointProfileDevice dev;
  dev.name = "Dev";
  dev.readLists << "1;3;10;4;T;Dev;0;";
  StringGrid grid;
  grid.setColumnCount(17);
  QStringList expected;
  int r = 0;
  for (const Case& c : cases) {
    // The loop runs one past the raw values. With 19 of them in columns 3 to 21, the last row of
    // each case asks for column 22 and gets the no-value text. Together the 18 cases make 360
    // rows.
    for (qsizetype v = 0; v <= raws.size(); ++v, ++r) {  // the last column has no value
      grid.setRowCount(r + 1);
      const QStringList cells = {QString::number(r),
                                 "Set;point \"" + QString::number(r) + '"',
                                 "100",
                                 "-200",
                                 "",
                                 c.decimals,
                                 c.offset,
                                 "10",
                                 QString::number(3 + v),
                                 c.unit,
                                 "u1",
                                 "",
                                 "",
                                 "",
                                 "x",
                                 "G",
                                 "K"};
      for (int k = 0; k < cells.size(); ++k) grid.setCell(k, r, cells[k]);
      // The expected line is put together from the general routines one after another: raw value,
      // fields, formatted value, then quoting. The name contains a semicolon and quotes, so every
      // line needs quoting.
      const QString raw = SetpointRawValue(cells[8], valueString);
      QStringList fields = SetpointFileFields(cells, raw);
      QString error;
      fields[1] = SetpointFormattedField(fields, dataUnits, userUnits, &error);
      expected << WriteDelimited(fields) + ';';
    }
  }
  dev.tables.push_back(grid);
  QStringList problems;
  const QStringList lines = BuildSetpointFileLines({dev}, 0, {"1", "Dev", "p"}, valueString,
                                                   dataUnits, userUnits, &problems);
  ASSERT_EQ(lines.size(), expected.size() + 4);
  for (qsizetype i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i + 4], expected[i]) << i;
  EXPECT_FALSE(problems.isEmpty());
  QStringList problemsOfBytes;
  const SetpointFileText built = BuildSetpointFile({dev}, 0, {"1", "Dev", "p"}, valueString,
                                                   dataUnits, userUnits, &problemsOfBytes);
  EXPECT_EQ(built.setpoints, expected.size());
  // The byte form must equal the line form joined with CR LF, with one more line end after the
  // last line.
  EXPECT_EQ(built.bytes,
            (QStringList{lines.mid(0, 4)} + expected).join("\r\n").toLatin1() + "\r\n");
  // Both builders must also report the same problems in the same order.
  EXPECT_EQ(problemsOfBytes, problems);
  EXPECT_TRUE(messages.shown.empty());  // problems are handed back
}

// The bytes of a small file: 8-bit text, CR LF, quoting, a character beyond 8 bits as '?'.
TEST(SetpointFile, WrittenBytes) {
  test::MessageRecorder messages;
  const SetpointProfile profile = {
      device("Dev",
             {{row("Alpha", "0", "800", 1, 0, 3, "4"), row("Be\"ta", "-10", "10", -1, 2, 4, "0"),
               row("Gamma", "0", "9", 0, 0, 5, "0")}},
             {"3"})};
  // The three values meet three different rows. 215 with one decimal gives 21.5; -7 with offset 2
  // and -1 decimals gives (-7 + 2) * 10 = -50; x gives the no-value text and a blank formatted
  // field. The Greek letter in the device name has no 8-bit code and must become a question mark.
  const QStringList lines = BuildSetpointFileLines(
      profile, 0, {"17122026", "Dev\u0394", "/p/demo.pls"}, "215; -7; x; ", {"4=\u00B0C"}, {});
  QTemporaryDir dir;
  const QString path = dir.filePath("s.csv");
  ASSERT_TRUE(WriteTextLines(path, lines));
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray written = f.readAll();
  // The file built as bytes in one buffer is the same file.
  const SetpointFileText built = BuildSetpointFile(
      profile, 0, {"17122026", "Dev\u0394", "/p/demo.pls"}, "215; -7; x; ", {"4=\u00B0C"}, {});
  // The row without a usable value still counts as a setpoint.
  EXPECT_EQ(built.setpoints, 3);
  EXPECT_EQ(built.bytes, written);
  ASSERT_TRUE(WriteFileBytes(dir.filePath("b.csv"), built.bytes));
  EXPECT_EQ(QFileInfo(dir.filePath("b.csv")).size(), written.size());
  EXPECT_EQ(written.toStdString(),
            std::string("Created at : 17122026;\r\n"
                        "Device name : Dev?;\r\n"
                        "Profile : /p/demo.pls;\r\n"
                        "SetpointName;Formatted value;RawValue;Min;Max;Decimal;Offset;ModbusAdr;"
                        "Enhed;User1;User2;User3;User4;User5;\r\n"
                        "Alpha;          21.5 \xB0"
                        "C          ;215;0;800;1;0;10;4; ; ; ; ; ;\r\n"
                        "\"Be\"\"ta\";          -50          ;-7;-10;10;-1;2;10;0; ; ; ; ; ;\r\n"
                        "Gamma;                    ;Error no value;0;9;0;0;10;0; ; ; ; ; ;\r\n"));
}

TEST(SetpointFile, RefusedFiles) {
  QTemporaryDir dir;
  struct Case {
    const char* name;
    QByteArray text;
    bool accepted;
    int setpoints;
  } cases[] = {
      {"three lines", "a\r\nb\r\nc\r\n", false, 0},
      {"wrong title", "a\r\nb\r\nc\r\nName;x;\r\nA;1;2;\r\n", false, 0},
      {"title with blank", "a\r\nb\r\nc\r\n SetpointName;x;\r\n", false, 0},
      {"no setpoints", "a\r\nb\r\nc\r\nSetpointName;f;RawValue;\r\n", true, 0},
      {"LF only", "a\nb\nc\nSetpointName;f;RawValue;\nA;1;2;\n", true, 1},
      {"empty", "", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = dir.filePath(QString::fromLatin1(c.name));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(c.text);
    f.close();
    // A file is accepted if it has a fourth line whose first title is exactly SetpointName; even a
    // leading blank there refuses it. Line ends may be LF alone, and a file with titles but no
    // setpoints is still accepted.
    const LoadedSetpointFile loaded = ReadSetpointFile(path);
    EXPECT_EQ(loaded.accepted, c.accepted);
    EXPECT_EQ(loaded.lines.size(), c.setpoints);
  }
  EXPECT_FALSE(ReadSetpointFile(dir.filePath("missing")).accepted);
}

TEST(SetpointWrite, OutcomeOfAReply) {
  struct Case {
    const char* reply;
    bool success;
    const char* status;
  } cases[] = {
      {R"({"response":{"status":1}})", true, "1"},
      {R"({"response":{"status":0}})", false, "0"},
      {R"({"response":{"status":3}})", false, "3"},
      {R"({"response":{}})", false, "0"},
      {R"({"error":{"event":1000004,"header":"h","body":"b","detail":"d"}})", false,
       "error 1000004"},
      {R"({"error":{"body":"b"},"response":{"status":1}})", false, "error"},
      {"", false, "no reply"},
      {"<html>", false, "unreadable reply"},
      {"No JS", false, "unreadable reply"},
      {R"([{"response":{"status":1}}])", false, "unreadable reply"},
      {R"({"response":{"status":1}} x)", false, "unreadable reply"},
      // Comments in a write reply are skipped.
      {R"({"response":{"status":1}} // written)", true, "1"},
      {R"({"response":/* x */{"status":3}})", false, "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // Only status 1 counts as success. An error object takes precedence over a status next to it,
    // and a missing status reads as 0. Text after the JSON value, or an array around it, makes the
    // reply unreadable, so a write is never taken as done on a doubtful answer.
    const WriteOutcome o = ReadWriteOutcome(QString::fromLatin1(c.reply));
    EXPECT_EQ(o.success, c.success);
    EXPECT_EQ(o.status, c.status);
  }
}

// A scripted device: replies per written address, two collected value strings.
class FakeHost : public SetpointWriteHost {
 public:
  // Replies are looked up by the written address, not the Modbus address. An address without a
  // scripted reply answers with success, so a test scripts only its failures.
  QString SendValue(int value, int address, int obj) override {
    sent << QStringLiteral("%1@%2/%3").arg(value).arg(address).arg(obj);
    const auto it = replies.find(address);
    return it == replies.end() ? QStringLiteral(R"({"response":{"status":1}})") : it->second;
  }
  // There are two ways to fail: returning false is a timeout, while returning true with a number
  // of errors is a refused collection.
  bool CollectValueStrings(QStringList& strings, int& errors) override {
    ++collections;
    strings = valueStrings;
    errors = mismatches;
    return !timeout;
  }
  void StopLog() override { ++stops; }
  void EventLog(const QString& line) override { events << line; }
  void Progress(int, const QString& text) override { progress << text; }
  void Category(int index, const QString& caption, Colour colour) override {
    categories[index] = {caption, colour};
  }

  std::map<int, QString> replies;
  // The comparison uses the second string; the first holds only zeros, so taking values from it
  // would show up as mismatches. The blanks around -5 are there on purpose.
  QStringList valueStrings{"0; 0; 0; ", "215;  -5 ; 33; "};
  int mismatches = 0;
  bool timeout = false;
  QStringList sent, events, progress;
  int collections = 0, stops = 0;
  std::map<int, std::pair<QString, Colour>> categories;
};

// Both maps start from the Modbus address. The write map leads to the address that is written, the
// compare map to the datalog column, where 3 is the first value.
const QStringList kWriteMap = {"10=100", "11=101", "12=102"};
const QStringList kCompareMap = {"10=3", "11=4", "12=5"};

TEST(SetpointWrite, WritesReadsBackAndCompares) {
  FakeHost host;
  host.replies[100] = R"({"error":{"event":26,"header":"h","body":"refused","detail":""}})";
  // The two lists run in parallel: Modbus address with raw value, and name with formatted value.
  // The compare map is passed as a function because it is asked for only once the values have been
  // collected.
  const SetpointWriteResult r = RunSetpointWrite(host, {"10=215", "11=-5"}, {"A=21.5", "B=-5"},
                                                 kWriteMap, [] { return kCompareMap; });
  EXPECT_EQ(host.sent, (QStringList{"215@100/0", "-5@101/0"}));
  EXPECT_EQ(r.ErrorCount, 1);
  EXPECT_EQ(r.readErrors, 0);
  ASSERT_GE(r.lines.size(), 5);
  EXPECT_EQ(r.lines[0],
            "Name: AValue: 21.5 _Write_Error Madr : 10 -> EEadr 100 Value  = 215 Responsstatus "
            "error 26");
  EXPECT_EQ(r.lines[1], "Name: BValue: -5 success Madr : 11 -> EEadr 101 Value  = -5");
  EXPECT_EQ(r.lines[2], "compare written values with read values");
  // A setpoint whose write failed is not compared and does not count as a read error, so the same
  // fault is not counted twice.
  EXPECT_EQ(r.lines[3], "Madr : 10 result : Read skipped since write went wrong");
  // The read-back " -5 " differs by blanks only, and is negative: a success.
  EXPECT_EQ(r.lines[4],
            "Madr : 11 Structnumber : 4 written value: -5 read value:   -5  result : Write/Read "
            "success");
  EXPECT_EQ(r.lines[5], "Device set/datapoint dumb of readlists");
  EXPECT_EQ(r.lines.last(), r.summary);
  EXPECT_EQ(r.summary,
            "Setpointwrite is done. Number of write Errors 1 Number of Read error 0 Resultfile "
            "saved in systemlog folder");
  // The index is the setpoint's position in the list, so the refused first one turns red and the
  // second green.
  EXPECT_EQ(host.categories[0].second, SetpointWriteHost::Colour::Red);
  EXPECT_EQ(host.categories[1].second, SetpointWriteHost::Colour::Green);
  EXPECT_EQ(host.collections, 1);
}

TEST(SetpointWrite, EveryUnansweredOrRefusedWriteIsAFailure) {
  const char* replies[] = {
      R"({"error":{"event":1000004,"header":"h","body":"b","detail":"d"}})",
      "",
      "garbage",
      R"({"response":{"status":0}})",
  };
  for (const char* reply : replies) {
    SCOPED_TRACE(reply);
    FakeHost host;
    host.replies[100] = QString::fromLatin1(reply);
    const SetpointWriteResult r =
        RunSetpointWrite(host, {"10=215"}, {"A=21.5"}, kWriteMap, [] { return kCompareMap; });
    EXPECT_EQ(r.ErrorCount, 1);
    // A device error, no reply, an unreadable reply and status 0 must all end the same way, with
    // no line claiming success.
    EXPECT_TRUE(r.lines[0].contains(" _Write_Error ")) << r.lines[0].toStdString();
    EXPECT_FALSE(r.lines.join('\n').contains(" success ")) << r.lines.join('\n').toStdString();
  }
}

TEST(SetpointWrite, SetpointsNotSent) {
  FakeHost host;
  const SetpointWriteResult r =
      RunSetpointWrite(host, {"x=1", "99=1", "12=Error no value"}, {"A=", "B=", "C="}, kWriteMap,
                       [] { return kCompareMap; });
  EXPECT_TRUE(host.sent.isEmpty());
  EXPECT_EQ(r.ErrorCount, 3);
  // The three entries fail before anything is sent. An address that is no number is reported as
  // 9999, an address missing from the write map as itself, and an entry without a value keeps its
  // error text.
  EXPECT_TRUE(r.lines[0].endsWith("-> EEadr 9999 Value  = 1 Responsstatus 0"));
  EXPECT_TRUE(r.lines[1].endsWith("-> EEadr 99 Value  = 1 Responsstatus 0"));
  EXPECT_TRUE(r.lines[2].endsWith("Value  = Error no value Responsstatus no value"));
}

TEST(SetpointWrite, ReadBackProblems) {
  {
    SCOPED_TRACE("a differing read-back lists the compare map");
    FakeHost host;
    const SetpointWriteResult r =
        RunSetpointWrite(host, {"10=216"}, {"A=21.6"}, kWriteMap, [] { return kCompareMap; });
    EXPECT_EQ(r.readErrors, 1);
    EXPECT_TRUE(r.lines.contains(
        "Madr : 10 Structnumber : 3 written value: 216 read value: 215 result : Write/Read Error"));
    // After a mismatch the whole compare map is written out between two marker lines, so the
    // result shows which column each address was compared with.
    const qsizetype start = r.lines.indexOf("DevStrucnumlist start");
    ASSERT_GE(start, 0);
    EXPECT_EQ(r.lines.mid(start + 1, 4),
              (QStringList{"10=3", "11=4", "12=5", "DevStrucnumlist end"}));
  }
  {
    SCOPED_TRACE("an address without a struct number");
    FakeHost host;
    const SetpointWriteResult r =
        RunSetpointWrite(host, {"10=215"}, {"A=1"}, kWriteMap, [] { return QStringList{"11=4"}; });
    // A missing column number counts as a read error, although the write itself went through.
    EXPECT_TRUE(r.lines.contains("Didnt find structnumber"));
    EXPECT_EQ(r.readErrors, 1);
  }
  for (const bool timeout : {false, true}) {
    SCOPED_TRACE(timeout ? "collection timed out" : "collection refused");
    FakeHost host;
    // Refused means the collection finished with three mismatches; timed out means it returned
    // false with none.
    host.mismatches = timeout ? 0 : 3;
    host.timeout = timeout;
    bool asked = false;
    const SetpointWriteResult r =
        RunSetpointWrite(host, {"10=215", "11=1"}, {"A=1", "B=1"}, kWriteMap, [&] {
          asked = true;
          return kCompareMap;
        });
    EXPECT_FALSE(asked);
    // Without collected values nothing can be compared, so both written setpoints count as read
    // errors and the compare map is never asked for.
    EXPECT_EQ(r.readErrors, 2);
    EXPECT_TRUE(
        r.lines.contains("Error reading device set/datapoint No compare of setpoints done"));
    EXPECT_TRUE(r.summary.contains("Number of Read error 2"));
  }
}

TEST(SetpointWrite, NothingCheckedSendsNothing) {
  FakeHost host;
  std::vector<bool> checked = {false, false};
  QStringList adr, names;
  // The flags belong to the lines by position. A checked line gives field 7 = field 2 (Modbus
  // address and raw value) in one list and field 0 = field 1 (name and formatted value) in the
  // other.
  PrepareWriteLists({"A;f;1;0;9;0;0;10;", "B;f;2;0;9;0;0;11;"}, checked, adr, names);
  EXPECT_TRUE(adr.isEmpty());
  // Empty lists end the run at once: no collection, no result lines, and no need for the compare
  // map function, which is passed empty here.
  const SetpointWriteResult r = RunSetpointWrite(host, adr, names, kWriteMap, {});
  EXPECT_TRUE(host.sent.isEmpty());
  EXPECT_EQ(host.collections, 0);
  EXPECT_TRUE(r.lines.isEmpty());
  checked = {false, true};
  PrepareWriteLists({"A;f;1;0;9;0;0;10;", "B;\"f;g\";2;0;9;0;0;11;"}, checked, adr, names);
  EXPECT_EQ(adr, QStringList{"11=2"});
  // The line is split as delimited text, so the quoted semicolon stays inside the formatted value.
  EXPECT_EQ(names, QStringList{"B=f;g"});
}

}  // namespace
}  // namespace brannic
