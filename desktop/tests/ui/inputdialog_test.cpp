// The value input dialog on the offscreen platform: typed values, the bit editor, the text
// units, Enter and Escape, and the outcome of the write.
#include <gtest/gtest.h>

#include <QTest>

#include "recorder.h"
#include "ui/finputdialog.h"

namespace brannic {
namespace {

// 0 number, 1 name, 2 write address, 3 min, 4 max (display), 5 decimals, 6 offset, 7 Modbus
// address, 8 column, 9 unit, 10..14 user fields (14 the extra argument), 15 group; ';'-closed.
QString setpoint(const QString& min, const QString& max, int decimals, int offset,
                 const QString& unit, const QString& bits = QString()) {
  // setpoint("-20.0", "80.0", 1, 0, "1") gives "0;Temp;100;-20.0;80.0;1;0;10;3;1;;;;;2;G;". Write
  // address 100, Modbus address 10 and extra argument 2 are fixed, and the tests expect them in
  // the sent values and messages.
  return QStringLiteral("0;Temp;100;%1;%2;%3;%4;10;3;%5;%6;;;;2;G;")
      .arg(min, max)
      .arg(decimals)
      .arg(offset)
      .arg(unit, bits);
}

// Replaces the device with callbacks: ready decides whether it counts as connected, and reply is
// the answer to each write. The default reply, status 1, is a success.
class InputDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dialog.EventLog = [this](const QString& line) { events << line; };
    dialog.DeviceReady = [this] { return ready; };
    dialog.SendValue = [this](int value, int address, int obj) {
      // Recorded as value@address/argument, so "215@100/2" is the raw value 215 for write address
      // 100 with extra argument 2.
      sent << QStringLiteral("%1@%2/%3").arg(value).arg(address).arg(obj);
      return reply;
    };
  }
  // The row, value and selection mode are set before show(), because the dialog fills its fields
  // from them when it appears. It must be hidden beforehand, or show() changes nothing.
  void open(const QString& row, const QString& value, bool selectAll = true) {
    dialog.CurrentSetpointSpecific = row;
    dialog.CurrentDatavalue = value;
    dialog.ValueSelectAll = selectAll;
    dialog.CurrentModbusID = 1;
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  }
  void type(const QString& text) {
    // Selecting everything makes the typed keys replace the old value instead of adding to it.
    dialog.EValue->selectAll();
    QTest::keyClicks(dialog.EValue, text);
  }

  test::MessageRecorder messages;
  TInputDialog dialog;
  QStringList events, sent;
  bool ready = true;
  QString reply = QStringLiteral(R"({"response":{"status":1}})");
};

// The raw value is the typed one without its decimal point and less the offset, and the limits are
// converted the same way. "21,5" with one decimal gives 215, a comma counting as a point. With -1
// decimals 125 loses its last digit and gives 12. With offset 10, 50 gives 40, which passes a
// maximum of 60 but not one of 45.
TEST_F(InputDialogTest, SendsTheRawValueOfWhatIsTyped) {
  struct Case {
    QString row;
    const char* typed;
    const char* sent;  // empty: refused
  } cases[] = {
      {setpoint("-20.0", "80.0", 1, 0, "1"), "21,5", "215@100/2"},
      {setpoint("-20.0", "80.0", 1, 0, "1"), "80.1", ""},
      {setpoint("-20.0", "80.0", 1, 0, "1"), "-20", "-200@100/2"},
      {setpoint("0", "1000", -1, 0, "1"), "125", "12@100/2"},
      {setpoint("10", "60", 0, 10, "1"), "50", "40@100/2"},
      {setpoint("10", "45", 0, 10, "1"), "50", ""},  // 40 above 45 - 10
      {setpoint("0", "100", 0, 0, "1"), "12 V", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // sent and messages are cleared for each row but events is not. After the loop messages
    // therefore holds the last row's box, so "12 V" must stay last, while events still has the
    // line of the 45 row.
    sent.clear();
    messages.shown.clear();
    open(c.row, "0");
    type(QString::fromLatin1(c.typed));
    QTest::mouseClick(dialog.ButSend, Qt::LeftButton);
    if (*c.sent) {
      EXPECT_EQ(sent, QStringList{QString::fromLatin1(c.sent)});
      EXPECT_FALSE(dialog.isVisible());
      EXPECT_TRUE(messages.shown.empty());
    } else {
      EXPECT_TRUE(sent.isEmpty());
      EXPECT_TRUE(dialog.isVisible());
      ASSERT_EQ(messages.texts().size(), 1);
      EXPECT_TRUE(messages.texts()[0].startsWith("Wrong value"));
      // The refused text stays and is selected, so the next key replaces it.
      EXPECT_EQ(dialog.EValue->selectedText(), dialog.EValue->text());
      // A refusal leaves the dialog open, and the next open() needs it hidden.
      dialog.hide();
    }
  }
  // The unparsable text names the position of the first bad character.
  EXPECT_EQ(messages.texts().value(0), "Wrong value ErrorNumber: 3");
  EXPECT_TRUE(events.contains("ComparedValue 40 Decimal: 0 Min: 0 Max: 35 offset 10 Result False"));
}

TEST_F(InputDialogTest, ShowsTheSetpointAndStartsWithItsValue) {
  open(setpoint("-20.0", "80.0", 1, 0, "1"), "21.5", false);
  EXPECT_EQ(dialog.windowTitle(), "Temp");
  EXPECT_EQ(dialog.EMin->text(), "-20.0");
  EXPECT_EQ(dialog.EMax->text(), "80.0");
  // The field shows the Modbus address, field 7, not the write address 100.
  EXPECT_EQ(dialog.EAdress->text(), "10");
  EXPECT_EQ(dialog.EValue->text(), "21.5");
  EXPECT_TRUE(dialog.EValue->selectedText().isEmpty());
  // Without select-all the cursor stands behind the four characters of "21.5".
  EXPECT_EQ(dialog.EValue->cursorPosition(), 4);
  EXPECT_FALSE(dialog.binaryvaluegrid->isVisible());
  EXPECT_TRUE(events.contains("MAdr: 10 MinVal: -20.0 MaxVal: 80.0 ModbusID 1"));
}

// Two characters share one word, and the unit sets their order. 16706 is 0x4142, 'A' in the high
// byte and 'B' in the low one: unit 102 shows the low byte first, "BA", and unit 103 the high byte
// first, "AB". Typing "AB" therefore sends 16961 for 102 and 16706 for 103.
TEST_F(InputDialogTest, TextUnits) {
  struct Case {
    const char* unit;
    int current;
    const char* shown;
    const char* typed;
    int sent;
  } cases[] = {
      {"102", 16706, "BA", "AB", 'A' + 256 * 'B'},
      {"103", 16706, "AB", "AB", 'B' + 256 * 'A'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit);
    sent.clear();
    open(setpoint("0", "65535", 0, 0, c.unit), QString::number(c.current));
    EXPECT_EQ(dialog.EValue->text(), c.shown);
    type("ABC");  // at most two characters
    EXPECT_EQ(dialog.EValue->text(), c.typed);
    QTest::keyClick(dialog.EValue, Qt::Key_Return);
    EXPECT_EQ(sent, QStringList{QStringLiteral("%1@100/2").arg(c.sent)});
  }
  // A character outside ISO-8859-1 is refused, nothing is sent.
  sent.clear();
  open(setpoint("0", "65535", 0, 0, "102"), "0");
  // The euro sign has no ISO-8859-1 code and so does not fit into one byte of the word.
  dialog.EValue->setText(QString(QChar(0x20AC)));
  QTest::keyClick(dialog.EValue, Qt::Key_Return);
  EXPECT_TRUE(sent.isEmpty());
  EXPECT_EQ(messages.texts().value(0), "Wrong value");
}

// The 16 squares run from bit 15 on the left to bit 0 on the right, and each click writes the
// resulting number into the value field.
TEST_F(InputDialogTest, BitEditor) {
  open(setpoint("0", "65535", 0, 0, "100", "Alarm,Pump,Heater,Fan"), "0");
  ASSERT_TRUE(dialog.binaryvaluegrid->isVisible());
  const QStringList names = dialog.binaryvaluegrid->names();
  ASSERT_EQ(names.size(), 16);
  EXPECT_EQ(names.mid(0, 4), (QStringList{"Alarm", "Pump", "Heater", "Fan"}));
  // Names are filled in from the left; places without a name get "Nu".
  for (int i = 4; i < 16; ++i) EXPECT_EQ(names[i], "Nu");
  EXPECT_GE(dialog.width(), 462);
  TBinaryValueGrid* grid = dialog.binaryvaluegrid;
  // Column 15 of row 1 is bit 0.
  QTest::mouseClick(grid, Qt::LeftButton, {}, grid->squareRect(15).center());
  EXPECT_EQ(grid->cell(15), "1");
  EXPECT_EQ(dialog.EValue->text(), "1");
  // One pixel outside the drawn corner of square 0, bit 15, still counts as a hit, so 0x8000 joins
  // the 1 already set.
  QTest::mouseClick(grid, Qt::LeftButton, {}, grid->squareRect(0).topLeft() - QPoint(1, 1));
  EXPECT_EQ(dialog.EValue->text(), QString::number(0x8001));  // inside the grown square
  // Outside any square (the names row) toggles nothing but still sets the value.
  QTest::mouseClick(grid, Qt::LeftButton, {}, grid->cellRect(3, 0).center());
  EXPECT_EQ(dialog.EValue->text(), QString::number(0x8001));
  QTest::mouseClick(grid, Qt::LeftButton, {}, grid->squareRect(15).center());
  EXPECT_EQ(dialog.EValue->text(), QString::number(0x8000));
  // The key goes to the dialog itself, so Enter must send without the value field being the
  // target. Bit 15 alone is sent as 32768, not as a negative number.
  QTest::keyClick(&dialog, Qt::Key_Enter);
  EXPECT_EQ(sent, QStringList{"32768@100/2"});
  // Shown again with the value 5: bits 2 and 0.
  open(setpoint("0", "65535", 0, 0, "100", "A"), "5");
  // Column 13 is bit 15 - 13 = 2. The grid is filled again from the new value, so bit 15 of the
  // first round is gone.
  EXPECT_EQ(grid->cell(13), "1");
  EXPECT_EQ(grid->cell(14), "0");
  EXPECT_EQ(grid->cell(15), "1");
}

TEST_F(InputDialogTest, EscapeClosesWithoutSending) {
  open(setpoint("0", "100", 0, 0, "1"), "5");
  type("7");
  QTest::keyClick(dialog.EValue, Qt::Key_Escape);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_TRUE(sent.isEmpty());
}

TEST_F(InputDialogTest, ARefusedOrUnansweredWriteKeepsTheDialogOpen) {
  // An error object, an empty reply, text that is not JSON and a status other than 1 must all end
  // the same way: one box naming both addresses and the value, with the dialog still open.
  const char* replies[] = {R"({"error":{"event":26,"header":"h","body":"b","detail":""}})", "",
                           "not json", R"({"response":{"status":0}})"};
  for (const char* r : replies) {
    SCOPED_TRACE(r);
    messages.shown.clear();
    reply = QString::fromLatin1(r);
    open(setpoint("0", "100", 0, 0, "1"), "5");
    type("7");
    QTest::mouseClick(dialog.ButSend, Qt::LeftButton);
    EXPECT_TRUE(dialog.isVisible());
    ASSERT_EQ(messages.texts().size(), 1);
    EXPECT_TRUE(messages.texts()[0].startsWith("_Write_Error Madr : 10 -> EEadr 100 Value  = 7"));
    dialog.hide();
  }
  // A device window that is not connected: nothing sent, the dialog stays.
  ready = false;
  // The four failed writes above did reach SendValue, so their records are removed before checking
  // that none follows.
  sent.clear();
  open(setpoint("0", "100", 0, 0, "1"), "5");
  // DeviceReady returns false now, and SendValue must not be called at all.
  QTest::mouseClick(dialog.ButSend, Qt::LeftButton);
  EXPECT_TRUE(sent.isEmpty());
  EXPECT_TRUE(dialog.isVisible());
}

}  // namespace
}  // namespace brannic
