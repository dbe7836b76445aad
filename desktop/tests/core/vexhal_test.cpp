/*
 * Runs the list, number, checksum and text helpers on fixed inputs and compares what they return,
 * mostly through tables of cases where a scoped trace names the failing row. The tests of pure
 * helpers share nothing and can run in any order. Those that look for configuration files use a
 * fixture that points the process-wide program folder at a temporary directory and resets it
 * afterwards. Helpers that report bad data in a message box are checked through a recorder, which
 * has to exist before the call.
 */
#include "core/vexhal.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/program_folder.h"
#include "recorder.h"

namespace brannic {
namespace {

// Fields count from 0, and an index outside the list reads as empty, just like a field that is
// present but empty. Quotes around a field are removed, a delimiter inside them does not split,
// and a doubled quote inside them reads as one.
TEST(ListFields, ReadAndReplaceFields) {
  struct Case {
    QString list;
    int field;
    QString expected;
  } cases[] = {{"a;b;c", 2, "c"},
               {"a;b;c", 3, ""},
               {"a;b;c", -1, ""},
               {"a;b;c", 0, "a"},
               {"a;;c", 1, ""},
               {"a;b;", 2, ""},
               {"\"x;y\";z", 0, "x;y"},
               {"\"say \"\"hi\"\"\";z", 0, "say \"hi\""},
               {"", 0, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list.toStdString() + " field " + std::to_string(c.field));
    EXPECT_EQ(GetListField(c.list, c.field), c.expected);
  }
  EXPECT_EQ(SetListField("x", "a;b;c", 1), "a;x;c");
  // An index outside the list returns the text "0" instead of the unchanged list, so a caller that
  // stores the result has to check the index first.
  EXPECT_EQ(SetListField("x", "a;b", 5), "0");
  EXPECT_EQ(SetListField("x", "a;b", -1), "0");
  // A value holding the delimiter is quoted, so it reads back whole.
  const QString quoted = SetListField("p;q", "a;b", 0);
  EXPECT_EQ(quoted, "\"p;q\";b");
  EXPECT_EQ(GetListField(quoted, 0), "p;q");
}

// A field counts only once a delimiter follows it: "a;b;c" gives a and b, while c is dropped. The
// target list is replaced rather than extended, so "old" disappears, and text without a delimiter
// leaves it empty.
TEST(ListFields, SplitListKeepsOnlyClosedFields) {
  QStringList list{"old"};
  SplitList("a;b;c", list);
  EXPECT_EQ(list, (QStringList{"a", "b"}));
  SplitList("a;;c;", list);
  EXPECT_EQ(list, (QStringList{"a", "", "c"}));
  SplitList("no delimiter", list);
  EXPECT_TRUE(list.isEmpty());
}

// The caller's list is itself sorted, not a copy. Column 0 takes the row number counted from 0 and
// the fields start at column 1, so "a;1;x" becomes 0, a, 1, x in the first row.
TEST(ListFields, ListToGridSortsAndNumbersRows) {
  QStringList list{"b;2", "a;1;x"};
  StringGrid grid;
  grid.setColumnCount(5);
  ListToGrid(list, grid);
  EXPECT_EQ(list, (QStringList{"a;1;x", "b;2"}));
  ASSERT_EQ(grid.rowCount(), 2);
  EXPECT_EQ(grid.columnCount(), 5);  // never lowered
  EXPECT_EQ(grid.row(0).mid(0, 4), (QStringList{"0", "a", "1", "x"}));
  EXPECT_EQ(grid.cell(1, 1), "b");

  StringGrid untouched;
  QStringList empty;
  ListToGrid(empty, untouched);
  EXPECT_EQ(untouched.rowCount(), 0);
}

TEST(Numbers, BitStrings) {
  EXPECT_EQ(IntToBitString(5, 16), QString(13, '0') + "101");
  // Negative numbers appear in two's complement, cut to the requested width.
  EXPECT_EQ(IntToBitString(-1, 16), QString(16, '1'));
  EXPECT_EQ(IntToBitString(0x8000, 16), "1" + QString(15, '0'));
  EXPECT_EQ(BitStringToInt("0000000000000101"), 5);
  EXPECT_EQ(BitStringToInt(""), 0);
  EXPECT_EQ(BitStringToInt("0x1"), 1);  // other characters count as clear
  // Here a digit other than 0 sets its bit: in "0201" the 2 stands at bit 2 and the 1 at bit 0,
  // which gives 4 + 1 = 5.
  EXPECT_EQ(FlagStringToInt("0201"), 5);
  for (int v : {0, 1, 0x1234, 0xFFFF}) EXPECT_EQ(BitStringToInt(IntToBitString(v, 16)), v) << v;
}

// Position 0 means success. Otherwise the value is 0 and the position counts from 1: in "12 V" the
// space is character 3, and "1.2.3" reports its first dot at 2. Comma and dot both work as the
// decimal sign.
TEST(Numbers, ParseDecimal) {
  struct Case {
    QString text;
    double value;
    int position;
  } cases[] = {{"12,5", 12.5, 0}, {"12.5", 12.5, 0}, {"12 V", 0, 3}, {"-40", -40, 0},
               {"", 0, 1},        {"1.2.3", 0, 2},   {" 12", 0, 1},  {"1e3", 1000, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    // No case expects -1, so a call that leaves the position unwritten fails.
    int position = -1;
    EXPECT_DOUBLE_EQ(ParseDecimal(c.text, position), c.value);
    EXPECT_EQ(position, c.position);
  }
}

// The offset is in raw units and is added before scaling: (1250 - 100) / 10^2 = 11.50. Positive
// decimals also fix the digits shown, and negative ones multiply, so 12 with -2 gives 1200.
TEST(Numbers, FormatScaledValue) {
  struct Case {
    QString raw;
    int decimals;
    int offset;
    QString expected;
  } cases[] = {{"1250", 2, -100, "11.50"},
               {"215", 1, 0, "21.5"},
               {"12", -2, 0, "1200"},
               {"-40", 0, 0, "-40"},
               {"7", 3, 0, "0.007"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.toStdString());
    // Decimals and offset are fields 5 and 6 counted from 0. The spaces around them check that
    // both are trimmed before conversion.
    const QString row =
        QStringLiteral("name;v;r;min;max; %1 ; %2 ;addr;unit").arg(c.decimals).arg(c.offset);
    EXPECT_EQ(FormatScaledValue(row, c.raw), c.expected);
  }
  test::MessageRecorder boxes;
  EXPECT_EQ(FormatScaledValue("n;v;r;a;b;1;0", "12 V"), "");
  // The code in the message is the position ParseDecimal gives for "12 V". A bad value is reported
  // and yields empty text, whereas a bad decimals field throws.
  EXPECT_EQ(boxes.texts(), QStringList{"Error Data not valid Code= 3"});
  EXPECT_THROW(FormatScaledValue("n;v;r;a;b;x;0", "1"), ConversionError);
}

// Codes 7 and 10 turn the value into a name from the user units, and a value without a name there
// stays as it is. Other codes look up a suffix in the data units, so 12 with code 3 gives "12 V";
// an unknown or non-numeric code adds nothing.
TEST(Numbers, FormatValueWithUnit) {
  const QStringList dataUnits{"3=V", "4=A"};
  const QStringList userUnits{"0=Off", "1=Auto", "2=Manual"};
  struct Case {
    QString value, code, expected;
  } cases[] = {{" 5 ", "0", "5"},     {"2", "7", "Manual"},  // the last named value is used too
               {"0", "10", "Off"},    {"3", "7", "3"},      {"-1", "7", "-1"},  {"x", "7", "x"},
               {"12", " 3 ", "12 V"}, {"12", "9", "12"},    {"12", "abc", "12"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.toStdString() + " code " + c.code.toStdString());
    EXPECT_EQ(FormatValueWithUnit(c.value, c.code, dataUnits, userUnits), c.expected);
  }
}

TEST(Crc16, ModbusCheckValueAndSwap) {
  const QByteArray digits("123456789");
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(digits.constData());
  EXPECT_EQ(Crc16Update(0xFFFF, bytes, 9, 0), 0x4B37);
  // Only mode 1 swaps the two result bytes; modes 0 and 2 give the same order.
  EXPECT_EQ(Crc16Update(0xFFFF, bytes, 9, 1), 0x374B);
  EXPECT_EQ(Crc16Update(0xFFFF, bytes, 9, 2), 0x4B37);
  // Running over two pieces gives the same as over the whole.
  EXPECT_EQ(Crc16Update(Crc16Update(0xFFFF, bytes, 4, 0), bytes + 4, 5, 0), 0x4B37);
}

TEST(Crc16, EveryLengthMatchesTheBitwiseDefinition) {
  std::vector<std::uint8_t> data(100);
  // The sum wraps at 256, for example i = 7 gives 270 and so 14. As 37 is odd, all 100 bytes
  // differ.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 11);
  // Length 0 is included, where the start value has to come back unchanged.
  for (std::size_t length = 0; length <= data.size(); ++length) {
    std::uint16_t expected = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i) {
      expected ^= data[i];
      for (int bit = 0; bit < 8; ++bit)
        expected = (expected & 1) ? static_cast<std::uint16_t>((expected >> 1) ^ 0xA001)
                                  : static_cast<std::uint16_t>(expected >> 1);
    }
    EXPECT_EQ(Crc16Update(0xFFFF, data.data(), length, 0), expected) << length;
  }
}

TEST(Text, KeepDigitsAndDateTimeDigits) {
  EXPECT_EQ(KeepDigits("a-1 2:3\xe9"), "-123");
  const QString stamp = DateTimeDigits(QDateTime(QDate(2026, 12, 17), QTime(9, 8, 7)));
  EXPECT_FALSE(stamp.isEmpty());
  for (const QChar c : stamp) EXPECT_TRUE(c.isDigit() || c == '-') << stamp.toStdString();
  // The order of the date parts is left open; the year may have four digits or two.
  EXPECT_TRUE(stamp.contains("2026") || stamp.contains("26"));
}

// Each test gets a new fixture and so an empty cfg folder of its own. The program folder is
// global, so it is reset before the temporary directory is deleted.
class ProgramFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    setProgramFolder(dir_.path());
    QDir(dir_.path()).mkpath("cfg");
  }
  void TearDown() override { setProgramFolder(QString()); }
  // Opening for writing creates the file or empties an existing one. The file closes when the
  // function returns, so its content is complete before a helper reads it.
  void touch(const QString& relative, const QByteArray& content = QByteArray()) {
    QFile f(dir_.path() + '/' + relative);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
  }
  QTemporaryDir dir_;
};

// The steps build on each other: no file and two files both give an empty path, and only a single
// match is returned.
TEST_F(ProgramFolderTest, FindSystemFileNeedsExactlyOne) {
  EXPECT_EQ(FindSystemFile(), "");
  QDir(dir_.path()).mkpath("cfg/system_dir.inn");  // directories do not count
  EXPECT_EQ(FindSystemFile(), "");
  touch("cfg/system_a.inn");
  EXPECT_EQ(FindSystemFile(), dir_.path() + "/cfg/system_a.inn");
  touch("cfg/system_b.inn");
  EXPECT_EQ(FindSystemFile(), "");
}

TEST_F(ProgramFolderTest, LanguageFileFromSystemFile) {
  touch("cfg/system_a.inn", "[System]\r\nLanguageFile_Current=English.lng\r\n");
  EXPECT_EQ(GetLanguageFile(dir_.path() + "/cfg/system_a.inn"), dir_.path() + "/cfg/English.lng");
  touch("cfg/system_b.inn", "[Other]\r\n");
  // Without the key the result is the bare cfg folder with its slash, not an empty text, so
  // testing for empty does not reveal a missing entry.
  EXPECT_EQ(GetLanguageFile(dir_.path() + "/cfg/system_b.inn"), dir_.path() + "/cfg/");
}

TEST(Version, TextHasTheProjectVersion) {
  EXPECT_TRUE(GetVersionText().startsWith("Version : "));
  EXPECT_TRUE(GetVersionText().contains(" Build: "));
}

}  // namespace
}  // namespace brannic
