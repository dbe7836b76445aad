// The setpoint load dialog on the offscreen platform: loading, the check boxes, writing with its
// result list and result file, production mode.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "core/program_folder.h"
#include "recorder.h"
#include "ui/loadsetpointtodevice.h"
#include "ui/setpoint_grid_delegate.h"

namespace brannic {
namespace {

// Four lines: three of file data, then the column headings. LoadForm accepts this text alone as a
// file with no setpoints, which NothingToWrite relies on.
const QByteArray kHeader =
    "Created at : 17122026;\r\nDevice name : Dev;\r\nProfile : demo.pls;\r\n"
    "SetpointName;Formatted value;RawValue;Min;Max;Decimal;Offset;ModbusAdr;Enhed;User1;User2;"
    "User3;User4;User5;\r\n";
// Built from kHeader, which must stay above it because globals of one file are initialised in
// order. Alpha carries the raw value 215 with one decimal, shown as 21.5, and Beta the raw value
// -5. Their addresses 10 and 11 are keys of the lists that the profile hook in SetUp hands out.
const QByteArray kTwo = kHeader +
                        "Alpha;          21.5 C          ;215;0;800;1;0;10;4; ; ; ; ; ;\r\n"
                        "Beta;          -5          ;-5;-100;100;0;0;11;0; ; ; ; ; ;\r\n";

// Runs the real dialog with every outside call replaced by a hook that records into the fixture. A
// test steers a run by changing replies, mismatches or device before it starts the write, since
// the hooks read these members at call time.
class LoadSetpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    // The result file of a write run goes below the program folder, so the folder has to be the
    // temporary directory before a test writes.
    setProgramFolder(dir.path());
    dialog = std::make_unique<TLoadSetpoints>();
    dialog->EventLogHook = [this](const QString& line) { events << line; };
    dialog->StopLogHook = [this] { ++stops; };
    dialog->SelectedSetpointParent = [this] { return device; };
    // Value cell 2 asks for the device addresses, so file address 10 becomes 100 and 11 becomes
    // 101. Other cells get a second list for the same keys. The return value is the number of
    // entries.
    dialog->GetProfileListCellsNameValue = [this](const QString& d, QStringList& out, int,
                                                  int valueCell) {
      asked << d;
      out =
          valueCell == 2 ? QStringList{"10=100", "11=101", "12=102"} : QStringList{"10=3", "11=4"};
      return static_cast<int>(out.size());
    };
    // Notes a write as value@address/obj, for example 215@100/0. The address is the translated
    // one, not the one from the file. Without an entry in replies the answer is status 1, which
    // the dialog takes as success.
    dialog->SendValueHook = [this](int value, int address, int obj) {
      sent << QStringLiteral("%1@%2/%3").arg(value).arg(address).arg(obj);
      return replies.value(address, QStringLiteral(R"({"response":{"status":1}})"));
    };
    // Stands in for reading the values back after a write. It reports success itself; a test makes
    // the collection disagree through mismatches.
    dialog->CollectHook = [this](QStringList& strings, int& errors) {
      ++collections;
      strings = valueStrings;
      errors = mismatches;
      return true;
    };
  }
  // The hooks write into members declared after the dialog, and those would be destroyed before
  // it. Resetting the dialog here ends it while they still exist and the program folder is still
  // set.
  void TearDown() override {
    dialog.reset();
    setProgramFolder(QString());
  }
  // A fresh name per call (s1.csv, s2.csv) lets one test load several files. The text reaches the
  // disk when f closes on return, before the caller passes the path to LoadForm.
  QString file(const QByteArray& text) {
    const QString path = dir.filePath(QStringLiteral("s%1.csv").arg(++files));
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
    return path;
  }
  // A missing item and an empty text both give an empty string, so a comparison with "" does not
  // tell them apart.
  QString cell(int row, int column) {
    const QTableWidgetItem* item = dialog->setpointgrid->item(row, column);
    return item ? item->text() : QString();
  }
  // The rectangle comes from the delegate's own calculation, so the click follows the drawn box.
  // visualRect is in viewport coordinates, hence the click on the viewport. Callers show the
  // dialog first so that the grid is laid out.
  void clickCheckBox(int row) {
    QTableWidget* grid = dialog->setpointgrid;
    const QRect box =
        SetpointGridDelegate::checkBoxRect(grid->visualRect(grid->model()->index(row, 2)));
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, box.center());
  }

  QTemporaryDir dir;
  test::MessageRecorder messages;
  std::unique_ptr<TLoadSetpoints> dialog;
  QStringList events, asked, sent;
  // Keyed by the translated address: a reply for Alpha belongs under 100, not 10.
  QMap<int, QString> replies;
  // Both strings hold the raw values of kTwo, so by default what is read back agrees with what was
  // written.
  QStringList valueStrings{"215; -5; ", "215; -5; "};
  int mismatches = 0, stops = 0, collections = 0, files = 0;
  QString device = QStringLiteral("Dev");
};

TEST_F(LoadSetpointsTest, LoadsAFileWithEveryRowChecked) {
  ASSERT_TRUE(dialog->LoadForm(file(kTwo)));
  EXPECT_EQ(dialog->windowTitle(), "Created at : 17122026; Device name : Dev;");
  ASSERT_EQ(dialog->setpointgrid->rowCount(), 2);
  EXPECT_EQ(cell(0, 0), "Alpha");
  // The padding around the formatted value in the file is trimmed.
  EXPECT_EQ(cell(0, 1), "21.5");
  EXPECT_EQ(cell(1, 1), "-5");
  // The check state is the text of column 2: "1" for checked, "0" for unchecked.
  EXPECT_EQ(cell(0, 2), "1");
  EXPECT_EQ(cell(1, 2), "1");
  EXPECT_EQ(dialog->SetpointHeadline, (QStringList{"SetpointName", "RawValue", "Enabled"}));
  EXPECT_EQ(dialog->setpointgrid->horizontalHeaderItem(1)->text(), "RawValue");
  // The logged number counts the lines of the file: four of kHeader plus two setpoints.
  EXPECT_TRUE(events.contains("Number of setpoints 6"));
  EXPECT_TRUE(events.contains("productionmode = false"));
  EXPECT_FALSE(dialog->Timerproduction->isActive());
  EXPECT_EQ(dialog->LastLoadedSetpointFile.isEmpty(), false);

  // Wrong files are refused and forget the last one.
  EXPECT_FALSE(dialog->LoadForm(file("a\r\nb\r\nc\r\n")));
  EXPECT_TRUE(dialog->LastLoadedSetpointFile.isEmpty());
  // Five lines are more than the four of kHeader, which loads, so this refusal comes from the
  // content and not from the length.
  EXPECT_FALSE(dialog->LoadForm(file("a\r\nb\r\nc\r\nName;x;\r\nA;1;2;\r\n")));
}

TEST_F(LoadSetpointsTest, CheckBoxesToggleOnTheirSquareOnly) {
  ASSERT_TRUE(dialog->LoadForm(file(kTwo)));
  dialog->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
  clickCheckBox(1);
  EXPECT_EQ(cell(1, 2), "0");
  clickCheckBox(1);
  EXPECT_EQ(cell(1, 2), "1");
  // Far left in the check column: outside the box.
  QTableWidget* grid = dialog->setpointgrid;
  // One pixel from the left edge at mid height: the point lies in the right cell and row and
  // misses the box by its horizontal position alone.
  const QRect c = grid->visualRect(grid->model()->index(0, 2));
  QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, QPoint(c.left() + 1, c.center().y()));
  EXPECT_EQ(cell(0, 2), "1");
  // A click that arrives while one is handled is ignored.
  dialog->FInMouseClick = true;
  // The flag set by hand plays the part of a click still in progress, so even a hit inside the box
  // leaves the cell at "1".
  clickCheckBox(0);
  EXPECT_EQ(cell(0, 2), "1");
  dialog->FInMouseClick = false;
  QTest::mouseClick(dialog->ButClearAll, Qt::LeftButton);
  EXPECT_EQ(cell(0, 2) + cell(1, 2), "00");
  QTest::mouseClick(dialog->ButcheckAll, Qt::LeftButton);
  EXPECT_EQ(cell(0, 2) + cell(1, 2), "11");
}

TEST_F(LoadSetpointsTest, NothingToWrite) {
  {
    SCOPED_TRACE("a file without setpoint lines");
    ASSERT_TRUE(dialog->LoadForm(file(kHeader)));
    EXPECT_EQ(dialog->setpointgrid->rowCount(), 0);
    dialog->ButWriteSetpointsClick();
    EXPECT_EQ(messages.texts(), QStringList{"Please select a setpoint..."});
  }
  // texts() is compared as a whole list, so messages of the previous part have to go first.
  messages.shown.clear();
  {
    SCOPED_TRACE("every row unchecked");
    ASSERT_TRUE(dialog->LoadForm(file(kTwo)));
    dialog->ButClearAllClick();
    dialog->ButWriteSetpointsClick();
    EXPECT_EQ(messages.texts(), QStringList{"Please select a setpoint..."});
    EXPECT_TRUE(sent.isEmpty());
    EXPECT_EQ(collections, 0);
    EXPECT_TRUE(dialog->ButPanel->isVisibleTo(dialog.get()));
  }
  messages.shown.clear();
  // The rows are still unchecked from the part above, yet the message is about the device: the
  // missing device is reported ahead of the missing selection.
  device.clear();
  dialog->ButWriteSetpointsClick();
  EXPECT_EQ(messages.texts(), QStringList{"Click on a device name"});
}

TEST_F(LoadSetpointsTest, MixedRunShowsCategoriesAndSavesTheResultFile) {
  // Address 100 is Alpha's. An error object in place of a response makes that write fail, while
  // Beta at 101 gets the default success.
  replies[100] = R"({"error":{"event":26,"header":"h","body":"refused","detail":""}})";
  ASSERT_TRUE(dialog->LoadForm(file(kTwo)));
  dialog->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
  QTest::mouseClick(dialog->ButWriteSetpoints, Qt::LeftButton);
  // The raw value 215 is sent and not the shown 21.5. Beta follows although Alpha was refused, so
  // a failed write does not end the run.
  EXPECT_EQ(sent, (QStringList{"215@100/0", "-5@101/0"}));
  EXPECT_EQ(asked, (QStringList{"Dev", "Dev"}));
  EXPECT_EQ(dialog->ErrorCount, 1);
  ASSERT_EQ(dialog->ResultList->topLevelItemCount(), 2);
  EXPECT_TRUE(dialog->ResultList->isVisible());
  EXPECT_FALSE(dialog->setpointgrid->isVisible());
  const QTreeWidgetItem* refused = dialog->ResultList->topLevelItem(0);
  const QTreeWidgetItem* written = dialog->ResultList->topLevelItem(1);
  EXPECT_TRUE(refused->text(0).contains(" _Write_Error Madr : 10 -> EEadr 100"));
  EXPECT_TRUE(written->text(0).contains(" success Madr : 11 -> EEadr 101 Value  = -5"));
  // Limits instead of exact colours: the refused line has to look red and the written one green,
  // whatever the shade.
  EXPECT_GT(refused->background(0).color().red(), 200);
  EXPECT_LT(refused->background(0).color().green(), 100);
  EXPECT_GT(written->background(0).color().green(), 150);
  EXPECT_LT(written->background(0).color().red(), 100);
  ASSERT_EQ(messages.texts().size(), 1);
  EXPECT_TRUE(messages.texts()[0].startsWith(
      "Setpointwrite is done. Number of write Errors 1 Number of Read error 0"));

  // The result file: the result lines, CR LF, in log/systemlog.
  const QStringList saved = QDir(dir.path() + "/log/systemlog").entryList(QDir::Files);
  ASSERT_EQ(saved.size(), 1);
  EXPECT_TRUE(saved[0].startsWith("WriteMultibleSetpointsResult "));
  EXPECT_TRUE(saved[0].endsWith(".csv"));
  EXPECT_EQ(dialog->LastResultFile, dir.path() + "/log/systemlog/" + saved[0]);
  QFile f(dialog->LastResultFile);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray text = f.readAll();
  // The lines are joined with CR LF and the last one is ended by it too, in Latin-1.
  EXPECT_EQ(text, (dialog->LastWriteResultList.join("\r\n") + "\r\n").toLatin1());
  EXPECT_EQ(text.count("_Write_Error"), 1);
  EXPECT_EQ(text.count(" success "), 1);
  // Beta alone is compared with its read value. Alpha was refused, so its read is skipped and does
  // not count as a read error.
  EXPECT_EQ(text.count("compare written values with read values"), 1);
  EXPECT_EQ(text.count("Read skipped since write went wrong"), 1);
  EXPECT_EQ(text.count("result : Write/Read success"), 1);
  EXPECT_TRUE(events.contains("Saved file " + dialog->LastResultFile));

  // A click on the result list shows the grid again.
  QTest::mouseClick(dialog->ResultList->viewport(), Qt::LeftButton, {},
                    dialog->ResultList->visualItemRect(refused).center());
  EXPECT_FALSE(dialog->ResultList->isVisible());
  EXPECT_TRUE(dialog->setpointgrid->isVisible());
}

TEST_F(LoadSetpointsTest, ARefusedCollectionCountsEveryCheckedSetpointAsAReadError) {
  // Any number other than the row count shows the rule: three mismatches are reported, but
  // ReadErrors becomes 2, the number of checked rows.
  mismatches = 3;
  ASSERT_TRUE(dialog->LoadForm(file(kTwo)));
  dialog->ButWriteSetpointsClick();
  EXPECT_EQ(dialog->ReadErrors, 2);
  EXPECT_TRUE(dialog->LastWriteResultList.contains(
      "Error reading device set/datapoint No compare of setpoints done"));
  EXPECT_TRUE(messages.texts().value(0).contains("Number of Read error 2"));
}

TEST_F(LoadSetpointsTest, ProductionModeWritesEverySetpointOnItsTimer) {
  // Set before loading, because LoadForm logs the mode and starts the production timer.
  dialog->SetProductionMode(true);
  ASSERT_TRUE(dialog->LoadForm(file(kTwo)));
  EXPECT_TRUE(events.contains("productionmode = true"));
  EXPECT_EQ(cell(0, 2) + cell(1, 2), "11");
  EXPECT_TRUE(dialog->Timerproduction->isActive());
  EXPECT_EQ(dialog->progresslabel->text(), "ProductionsMode");
  EXPECT_FALSE(dialog->ButWriteSetpoints->isVisibleTo(dialog.get()));
  // Shortens the wait to a millisecond; qWaitFor then runs the event loop until both values are
  // sent, for five seconds at most.
  dialog->Timerproduction->setInterval(1);
  dialog->Timerproduction->start();
  EXPECT_TRUE(QTest::qWaitFor([this] { return sent.size() == 2; }, 5000));
  // The timer has stopped after its tick, so the setpoints are not written over and over.
  EXPECT_FALSE(dialog->Timerproduction->isActive());
  EXPECT_TRUE(events.contains("Writing setpoint to device Status Productionmode True"));
}

TEST_F(LoadSetpointsTest, FilesUsersEdited) {
  const QString files = QStringLiteral(BRANNIC_SETPOINT_FILES "/");
  EXPECT_FALSE(dialog->LoadForm(files + "wrong_header.csv"));
  // Matches a whole log entry reading "Name", not a part of one.
  EXPECT_TRUE(events.contains("Name"));
  EXPECT_FALSE(dialog->LoadForm(files + "missing_lines.csv"));
  EXPECT_TRUE(messages.shown.empty());

  ASSERT_TRUE(dialog->LoadForm(files + "foreign_values.csv"));
  ASSERT_EQ(dialog->setpointgrid->rowCount(), 5);
  // Values that are no numbers are named in one message while loading; the grid shows nothing.
  ASSERT_EQ(messages.texts().size(), 1);
  EXPECT_EQ(messages.texts()[0].count("Error Data not valid Code= "), 3);
  EXPECT_TRUE(messages.texts()[0].contains("No value: Error no value: Error Data not valid"));
  EXPECT_EQ(cell(0, 1), "");
  EXPECT_EQ(cell(3, 1), "");
  messages.shown.clear();
  dialog->ButWriteSetpointsClick();
  // Only the row with a number and an address of the device is sent.
  EXPECT_EQ(sent, QStringList{"1@102/0"});
  // Five rows less the one that was sent: rows held back for a bad value or an unknown address
  // count as write errors as well.
  EXPECT_EQ(dialog->ErrorCount, 4);
  const QStringList& r = dialog->LastWriteResultList;
  EXPECT_TRUE(r[0].endsWith("Value  = 2x5 Responsstatus no value"));
  EXPECT_TRUE(r[2].endsWith("-> EEadr 777 Value  = 1 Responsstatus 0"));
  EXPECT_TRUE(r[4].contains("-> EEadr 9999"));
}

// A file saved from a logger that gave no values: one summary, not a box per setpoint.
TEST_F(LoadSetpointsTest, AFileOfMissingValuesGivesOneSummary) {
  QByteArray text = kHeader;
  // Addresses run from 10 to 509, so no two setpoints share one.
  for (int i = 0; i < 500; ++i)
    text += "Setpoint " + QByteArray::number(i) + ";                    ;Error no value;0;9;0;0;" +
            QByteArray::number(10 + i) + ";0; ; ; ; ; ;\r\n";
  ASSERT_TRUE(dialog->LoadForm(file(text)));
  ASSERT_EQ(dialog->setpointgrid->rowCount(), 500);
  ASSERT_EQ(messages.shown.size(), 1u);
  const QString summary = messages.texts()[0];
  // All 500 rows are bad. The summary names the first ten, Setpoint 0 to Setpoint 9, and counts
  // the other 490 in its last line.
  EXPECT_TRUE(summary.startsWith("500 of 500 setpoints have no valid value"))
      << summary.toStdString();
  EXPECT_TRUE(summary.contains("\nSetpoint 0: Error no value: Error Data not valid Code= 1"));
  EXPECT_TRUE(summary.contains("\nSetpoint 9: "));
  EXPECT_FALSE(summary.contains("Setpoint 10: "));
  EXPECT_TRUE(summary.endsWith("\n... and 490 more"));
}

TEST_F(LoadSetpointsTest, TheDemoFileLoads) {
  ASSERT_TRUE(dialog->LoadForm(QStringLiteral(BRANNIC_SAMPLE_DIR "/setpoint/demo.csv")));
  ASSERT_EQ(dialog->setpointgrid->rowCount(), 4);
  EXPECT_EQ(cell(0, 0), "Comfort temperature");
  EXPECT_EQ(cell(0, 1), "21.5");
  EXPECT_EQ(cell(1, 1), "1");
  EXPECT_EQ(cell(2, 1), "600");
  EXPECT_TRUE(messages.shown.empty());
}

}  // namespace
}  // namespace brannic
