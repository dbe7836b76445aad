// The setpoint page on the offscreen platform: the tree, the grid's texts, editing through the
// input dialog, saving a device's setpoints and the load command.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "core/program_folder.h"
#include "core/vexhal.h"
#include "demo_install.h"
#include "file_chooser.h"
#include "recorder.h"
#include "ui/categorypanel.h"
#include "ui/finputdialog.h"
#include "ui/loadsetpointtodevice.h"
#include "ui/mainform.h"
#include "ui/modbuspanel.h"
#include "ui/setpoint_page.h"
#include "ui/splash.h"

namespace brannic {
namespace {

// A register row as the setpoint panel holds it (0 number ... 15 group, 16 key).
QStringList reg(const QString& name, const QString& min, const QString& max, int decimals,
                int column, const QString& unit, const QString& group,
                const QString& user1 = QString()) {
  // The joined call fills %1 to %3 in one step, and each later arg takes the lowest placeholder
  // still left, so the order of the calls decides which field a value lands in. reg("Flow", "0",
  // "800", 1, 3, "4", "Heat") gives "0;Flow;200;0;800;1;0;20;3;4;;;;;;Heat;K": decimals in field
  // 5, value column in 8, unit in 9, user1 in 10. Minimum and maximum are raw, so 800 with one
  // decimal means 80.0.
  return ReadDelimited(QStringLiteral("0;%1;200;%2;%3;%4;0;20;%5;%6;%7;;;;;%8;K")
                           .arg(name, min, max)
                           .arg(decimals)
                           .arg(column)
                           .arg(unit, user1, group));
}

// Builds a profile device with one read list and one 17-column grid per entry of tables. Both are
// appended in the same pass, so readLists[j] and tables[j] stay paired.
SetpointProfileDevice device(const QString& name, const QString& address,
                             const QList<QList<QStringList>>& tables) {
  SetpointProfileDevice d;
  d.name = name;
  for (int j = 0; j < tables.size(); ++j) {
    // The index j fills both places marked %2. For the Boiler at address 5 the lists become
    // "5;3;10;4;T0;Boiler;0;" and "5;3;10;4;T1;Boiler;1;".
    d.readLists << QStringLiteral("%1;3;10;4;T%2;%3;%2;").arg(address).arg(j).arg(name);
    StringGrid grid;
    // Columns 0 to 16 hold the fields made by reg(); the grid gets its size before the cells are
    // set.
    grid.setColumnCount(17);
    grid.setRowCount(static_cast<int>(tables[j].size()));
    for (int r = 0; r < tables[j].size(); ++r)
      for (int c = 0; c < tables[j][r].size(); ++c) grid.setCell(c, r, tables[j][r][c]);
    d.tables.push_back(grid);
  }
  return d;
}

// Fixture around a single page whose surroundings are replaced by callbacks: the logging state,
// the current line, the event log and the running of dialogs. Tests change logging, line or
// files.answer, act on the page, then read what was collected in events, shown and messages. The
// one device has two read lists with five setpoints, covering a scaled value, a bit field, a
// character code, a negative value and a row in group "0".
class SetpointPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    // The folder is set outside the fixture's own members, so TearDown has to reset it before the
    // next test.
    setProgramFolder(dir.path());
    page.Profile = {
        device("Boiler", "5",
               {{reg("Flow", "0", "800", 1, 3, "4", "Heat"),
                 reg("Bits", "0", "65535", 0, 4, "100", "Heat", "A,B"),
                 reg("Hidden", "0", "1", 0, 5, "0", "0")},
                {reg("Code", "0", "65535", 0, 5, "102", "Text"),
                 reg("Neg", "-100", "100", 0, 6, "1", "Heat")}}),
    };
    page.DataUnits = {"4=°C"};
    // The callbacks read the fixture's members at each call, so a test can switch logging or line
    // halfway and the page sees the new value.
    page.Logging = [this] { return logging; };
    page.CurrentLine = [this] { return line; };
    page.EventLog = [this](const QString& l) { events << l; };
    page.InputDialog = &input;
    // Notes the kind of dialog and returns 0 at once instead of running it modally, which would
    // block the test. The fields the page filled in can then be checked directly on the dialog.
    page.ExecDialog = [this](QDialog& d) {
      shown << (dynamic_cast<TInputDialog*>(&d)     ? "input"
                : dynamic_cast<TLoadSetpoints*>(&d) ? "load"
                                                    : "other");
      return 0;
    };
    // Comes after Profile is assigned, because the tree's devices and groups are taken from it.
    page.BuildSetpointTree();
  }
  void TearDown() override { setProgramFolder(QString()); }
  // Both indexes are positions in the tree, not addresses: group(0, 0) is the first "Heat" of
  // Boiler and group(0, 1) is "Text".
  QTreeWidgetItem* group(int device, int child) {
    return page.SetpointTreeView->topLevelItem(device)->child(child);
  }

  QTemporaryDir dir;
  test::MessageRecorder messages;
  test::ScriptedFileChooser files;
  // Declared before page and therefore destroyed after it, so the InputDialog pointer held by the
  // page stays valid for the page's lifetime.
  TInputDialog input;
  TSetpointPage page;
  bool logging = true;
  // A setpoint's column is the field index in this line: 3 is 215 (Flow), 4 is 5 (Bits), 5 is
  // 16706 (Code and Hidden) and 6 is -1 (Neg). The blanks before the values must not disturb the
  // reading.
  QString line = QStringLiteral("1;17.12.2026;10:00:00;215; 5; 16706; -1; ");
  QStringList events, shown;
};

TEST_F(SetpointPageTest, TreeOfDevicesAndGroups) {
  ASSERT_EQ(page.SetpointTreeView->topLevelItemCount(), 1);
  QTreeWidgetItem* root = page.SetpointTreeView->topLevelItem(0);
  EXPECT_EQ(root->text(0), "Boiler");
  // Per read list in first-seen order; "Heat" of both lists appears twice; "0" never.
  QStringList groups;
  for (int i = 0; i < root->childCount(); ++i) groups << root->child(i)->text(0);
  EXPECT_EQ(groups, (QStringList{"Heat", "Text", "Heat"}));
}

TEST_F(SetpointPageTest, GridShowsTheChosenGroup) {
  page.SetpointTreeViewClick(group(0, 0));
  EXPECT_EQ(page.CurrentModbusID, 5);
  // The click picks rows by group name across both read lists: Flow and Bits from the first, Neg
  // from the second.
  ASSERT_EQ(page.SetpointGrid->rowCount(), 3);
  auto row = [this](int r) {
    QStringList cells;
    for (int c = 0; c < 5; ++c) cells << page.SetpointGrid->item(r, c)->text();
    return cells;
  };
  // Raw 215 with one decimal reads 21.5, and the limits 0 and 800 are scaled the same way. Unit
  // "4" is looked up in DataUnits and gives °C.
  EXPECT_EQ(row(0), (QStringList{"Flow", "21.5", "°C", "0.0", "80.0"}));
  // The value 5 is expected as two groups of eight binary digits, while its limits stay decimal
  // and the unit cell is empty.
  EXPECT_EQ(row(1), (QStringList{"Bits", "00000000  00000101", "", "0", "65535"}));
  EXPECT_EQ(row(2), (QStringList{"Neg", "-1", "", "-100", "100"}));
  page.SetpointTreeViewClick(group(0, 1));
  ASSERT_EQ(page.SetpointGrid->rowCount(), 1);
  // 16706 is 0x4142, and the low byte comes first: 0x42 is B, 0x41 is A. The later 16961 is 0x4241
  // and so reads AB.
  EXPECT_EQ(page.SetpointGrid->item(0, 1)->text(), "BA");
  // A new line refreshes the values.
  page.ShowSetpointValues("2;d;t;1;2;16961;");
  EXPECT_EQ(page.SetpointGrid->item(0, 1)->text(), "AB");
}

TEST_F(SetpointPageTest, EditingOpensTheInputDialog) {
  page.SetpointTreeViewClick(group(0, 0));
  page.SetpointGrid->setCurrentCell(0, 0);
  QTest::keyClicks(page.SetpointGrid, "7");
  ASSERT_EQ(shown, QStringList{"input"});
  EXPECT_EQ(input.CurrentDatavalue, "7");
  // A typed digit replaces the old value and must not be selected, or the next key would overwrite
  // it. Any other opening shows the current value fully selected.
  EXPECT_FALSE(input.ValueSelectAll);
  EXPECT_EQ(input.CurrentModbusID, 5);
  EXPECT_EQ(GetListField(input.CurrentSetpointSpecific, 1), "Flow");
  // The raw maximum is 800; the dialog receives it already scaled by the one decimal.
  EXPECT_EQ(GetListField(input.CurrentSetpointSpecific, 4), "80.0");  // display form
  QTest::keyClicks(page.SetpointGrid, "x");
  EXPECT_EQ(input.CurrentDatavalue, "21.5");
  EXPECT_TRUE(input.ValueSelectAll);
  // A bit field starts with its value even when a digit was typed.
  page.SetpointGrid->setCurrentCell(1, 0);
  QTest::keyClicks(page.SetpointGrid, "1");
  EXPECT_EQ(input.CurrentDatavalue, "5");
  page.SetpointGridDblClick(2);
  EXPECT_EQ(input.CurrentDatavalue, "-1");
  EXPECT_TRUE(input.ValueSelectAll);
  // Four openings so far: the keys 7, x and 1, and one double click. The two blocked attempts
  // below must leave this count unchanged.
  EXPECT_EQ(shown.size(), 4);
  // Not logging, or no device address: silently nothing.
  logging = false;
  page.SetpointGridDblClick(0);
  logging = true;
  page.CurrentModbusID = -1;
  page.SetpointGridDblClick(0);
  EXPECT_EQ(shown.size(), 4);
  EXPECT_TRUE(messages.shown.empty());
}

TEST_F(SetpointPageTest, RightClickOnADeviceRemembersItForThePopup) {
  page.show();
  // The item's rectangle is needed for the press, so the tree has to be laid out on an exposed
  // window first.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
  QTreeWidget* tree = page.SetpointTreeView;
  const QPoint onRoot = tree->visualItemRect(tree->topLevelItem(0)).center();
  // visualItemRect gives viewport coordinates, so the press goes to the viewport rather than to
  // the tree widget.
  QTest::mousePress(tree->viewport(), Qt::RightButton, {}, onRoot);
  EXPECT_EQ(page.SelectedSetpointParent, "Boiler");
  // Closed first, so the left press arrives with no popup open; that press must clear the
  // remembered device.
  page.Setpointpopup->hide();
  QTest::mousePress(tree->viewport(), Qt::LeftButton, {}, onRoot);
  EXPECT_TRUE(page.SelectedSetpointParent.isEmpty());
}

TEST_F(SetpointPageTest, SavesTheSetpointsOfTwoFreshCycles) {
  int collections = 0;
  CollectOutcome outcome = CollectOutcome::Complete;
  // Captures outcome and collections by reference, so the test steers each later save by changing
  // outcome.
  page.Collect = [&](QStringList& strings, int& errors) {
    ++collections;
    // The strings carry values alone, without the three leading fields of a logger line, so column
    // 3 is field 0 here. The file must show 21.5 for Flow, which comes from the second string; the
    // first would give 0.0.
    strings = {"0; 0; 0; 0; ", "215; 5; 16706; -1; "};
    errors = outcome == CollectOutcome::Mismatches ? 3 : 0;
    return outcome;
  };
  page.ProfilePath = [] { return QStringLiteral("/p/boiler.pls"); };
  // The answer has no extension; the page adds .csv, as the checks on saved.csv show.
  files.answer = dir.filePath("saved");
  page.SetpointSaveSetpoints("Boiler");
  EXPECT_EQ(collections, 1);
  EXPECT_EQ(files.asked, QStringList{"Save|" + dir.path() + "/setpoint"});
  QStringList lines;
  ASSERT_TRUE(ReadTextLines(dir.filePath("saved.csv"), lines));
  // Four header lines, the last holding the titles, then one line for each of the five setpoints.
  ASSERT_EQ(lines.size(), 4 + 5);
  EXPECT_EQ(lines[1], "Device name : Boiler;");
  EXPECT_EQ(lines[2], "Profile : /p/boiler.pls;");
  EXPECT_EQ(GetListField(lines[4], 0), "Flow");
  EXPECT_EQ(GetListField(lines[4], 1), QString(10, ' ') + "21.5 °C" + QString(10, ' '));
  EXPECT_EQ(GetListField(lines[6], 0), "Hidden");  // every setpoint of the device, not a group
  EXPECT_EQ(GetListField(lines[6], 2), "16706");   // column 5: field 2
  EXPECT_TRUE(events.contains("Saved Setpointfile " + dir.filePath("saved.csv")));

  // Without removing the first file, the checks that a failed save writes nothing would find the
  // old one.
  QFile::remove(dir.filePath("saved.csv"));
  outcome = CollectOutcome::Mismatches;
  page.SetpointSaveSetpoints("Boiler");
  EXPECT_FALSE(QFile::exists(dir.filePath("saved.csv")));
  EXPECT_TRUE(messages.shown.empty());
  outcome = CollectOutcome::TimedOut;
  page.SetpointSaveSetpoints("Boiler");
  EXPECT_FALSE(QFile::exists(dir.filePath("saved.csv")));
  ASSERT_EQ(messages.texts().size(), 1);
  EXPECT_TRUE(messages.texts()[0].contains("time-out"));
  page.SetpointSaveSetpoints("Nobody");
  // Three saves for Boiler collected once each; the unknown device name ends before any
  // collection.
  EXPECT_EQ(collections, 3);
}

// Saving while the logger's value strings are too short: every setpoint reads "Error no
// value", named in one message.
TEST_F(SetpointPageTest, SavingMissingValuesGivesOneSummary) {
  page.Collect = [](QStringList& strings, int& errors) {
    strings = {"", ""};
    errors = 0;
    return CollectOutcome::Complete;
  };
  files.answer = dir.filePath("empty");
  page.SetpointSaveSetpoints("Boiler");
  QStringList lines;
  ASSERT_TRUE(ReadTextLines(dir.filePath("empty.csv"), lines));
  // The file is still written in full: missing values turn into error texts in their lines and do
  // not stop the save.
  ASSERT_EQ(lines.size(), 4 + 5);
  EXPECT_EQ(GetListField(lines[4], 2), "Error no value");
  ASSERT_EQ(messages.shown.size(), 1u);
  EXPECT_TRUE(messages.texts()[0].startsWith("5 of 5 setpoints have no valid value"))
      << messages.texts()[0].toStdString();
  EXPECT_EQ(messages.texts()[0].count("Error no value: Error Data not valid Code= 1"), 5);
}

TEST_F(SetpointPageTest, LoadCommand) {
  TLoadSetpoints load;
  page.LoadDialog = &load;
  files.answer.clear();
  page.Loadsetpointfromfile1Click();
  // The load sets this count even though no dialog opens, so the caller can tell that nothing was
  // loaded.
  EXPECT_EQ(load.ErrorCount, 9999);
  EXPECT_TRUE(shown.isEmpty());

  const QString good = dir.filePath("good.csv");
  // Same layout as a saved file: four header lines, then name, padded display text, raw value 215,
  // raw limits and decimals.
  WriteTextLines(good, {"Created at : 1;", "Device name : Boiler;", "Profile : p;",
                        kSetpointFileTitles, "Flow;  21.5  ;215;0;800;1;0;20;4; ; ; ; ; ;"});
  files.answer = good;
  page.Loadsetpointfromfile1Click();
  EXPECT_EQ(shown, QStringList{"load"});
  EXPECT_TRUE(events.contains("Load Setpointfile " + good));

  const QString bad = dir.filePath("bad.csv");
  WriteTextLines(bad, {"x"});
  files.answer = bad;
  page.Loadsetpointfromfile1Click();
  // Still the one opening from the good file; the rejected file gives a message instead of a
  // dialog.
  EXPECT_EQ(shown.size(), 1);
  EXPECT_EQ(messages.texts(), QStringList{"File not accepted"});
}

}  // namespace
}  // namespace brannic

namespace brannic {
namespace {

// The page inside the main window, over the demo installation's profile and language file.
TEST(MainWindowSetpoints, TheDemoProfileFillsTheTreeAndTheGrid) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // An ASSERT inside a helper ends just that helper, so this wrapper is what stops the test when
  // copying fails.
  ASSERT_NO_FATAL_FAILURE(test::copyDemoFolders(dir.path(), {"cfg", "profile"}));
  setProgramFolder(dir.path());
  test::MessageRecorder messages;
  {
    TFormMain w;
    w.InitTimer()->stop();
    test::openDemoProfile(w, dir.path());
    TSetpointPage& page = w.SetpointPage();
    EXPECT_TRUE(w.CategoryPanelSetpoint()->isAncestorOf(page.SetpointTreeView));
    EXPECT_TRUE(w.SetpointArea()->isAncestorOf(page.SetpointGrid));
    ASSERT_EQ(page.SetpointTreeView->topLevelItemCount(), 1);
    QTreeWidgetItem* root = page.SetpointTreeView->topLevelItem(0);
    EXPECT_EQ(root->text(0), "Device Logger");
    ASSERT_EQ(root->childCount(), 3);  // the groups of both read lists
    EXPECT_EQ(root->child(0)->text(0), "Heating");
    EXPECT_EQ(root->child(1)->text(0), "Operation");
    EXPECT_EQ(root->child(2)->text(0), "Values");
    page.SetpointTreeViewClick(root->child(0));
    EXPECT_EQ(page.CurrentModbusID, 1);
    ASSERT_EQ(page.SetpointGrid->rowCount(), 2);
    EXPECT_EQ(page.SetpointGrid->horizontalHeaderItem(0)->text(), "Setpoint");
    // Fields 8 to 11 carry 215, 180, 1 and 600. The Heating rows read 8 and 9, giving 21.5 and
    // 18.0 with one decimal.
    w.ShowSetpointValues("1;d;t;0;0;0;0;0;215;180;1;600; ");
    EXPECT_EQ(page.SetpointGrid->item(0, 0)->text(), "Comfort temperature");
    EXPECT_EQ(page.SetpointGrid->item(0, 1)->text(), "21.5");
    EXPECT_EQ(page.SetpointGrid->item(0, 2)->text(), "°C");
    EXPECT_EQ(page.SetpointGrid->item(1, 1)->text(), "18.0");
    QStringList map;
    // Pairs cell 7 with cell 8 of each profile row, in row order, and returns the number of pairs.
    // "10=8" is the row whose value stands in field 8 of the line above. The second call reuses
    // map and still yields four entries, so earlier contents are replaced.
    EXPECT_EQ(w.GetProfileListCellsNameValue("Device Logger", map, 7, 8), 4);
    EXPECT_EQ(map, (QStringList{"10=8", "12=10", "13=11", "11=9"}));
    EXPECT_EQ(w.GetProfileListCellsNameValue("Device Logger", map, 7, 2), 4);
    EXPECT_EQ(map, (QStringList{"10=10", "12=12", "13=13", "11=11"}));
  }
  setProgramFolder(QString());
}

// A normal session (the setpoint panel not in its test mode) loads a setpoint file into the
// load dialog with check boxes and writes nothing until the user presses "Write"; only the test
// mode writes every setpoint on the dialog's timer.
TEST(MainWindowSetpoints, ANormalSessionWritesNothingAfterLoadingAFile) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  ASSERT_NO_FATAL_FAILURE(test::copyDemoFolders(dir.path(), {"cfg", "profile", "setpoint"}));
  setProgramFolder(dir.path());
  test::MessageRecorder messages;
  test::ScriptedFileChooser files;
  {
    TFormMain w;
    w.InitTimer()->stop();
    test::openDemoProfile(w, dir.path());
    TLoadSetpoints load;
    w.setLoadSetpoints(&load);
    QStringList shown;
    w.setShowModal([&](QDialog& d) {
      shown << (&d == &load ? "load" : "other");
      return 0;
    });
    TSetpointPage& page = w.SetpointPage();
    // Set directly here; in use, a right click on the device in the tree stores this name.
    page.SelectedSetpointParent = "Device Logger";
    QStringList sent;
    // Records each write as value@address and answers with status 1, so no device is needed.
    load.SendValueHook = [&](int value, int address, int) {
      sent << QStringLiteral("%1@%2").arg(value).arg(address);
      return QStringLiteral(R"({"response":{"status":1}})");
    };
    load.CollectHook = [](QStringList&, int&) { return false; };
    load.Timerproduction->setInterval(1);  // the test mode's pause, shortened
    files.answer = dir.path() + "/setpoint/demo.csv";
    w.Loadsetpointfromfile1Click();
    EXPECT_EQ(shown, QStringList{"load"});
    EXPECT_EQ(load.setpointgrid->rowCount(), 4);
    // The first check looks at the timer itself; the wait that follows also catches a write
    // started by any other route. With a pause of 1 ms, 100 ms leaves ample room for one to show
    // up.
    EXPECT_FALSE(load.Timerproduction->isActive());
    QTest::qWait(100);  // a written setpoint would have been sent by now
    EXPECT_TRUE(sent.isEmpty()) << sent.join(' ').toStdString();

    // The panel's test mode is the production run: the same load writes every setpoint.
    TLoadSetpoints production;
    production.Timerproduction->setInterval(1);
    w.ModbusPanel()->doTest = true;
    w.setLoadSetpoints(&production);
    w.SetpointPage();
    // Both dialogs report into the same sent list. It was empty up to here, so the four entries
    // awaited below come from the production load, one for each row of the demo file.
    production.SendValueHook = load.SendValueHook;
    production.CollectHook = load.CollectHook;
    w.setShowModal([&](QDialog& d) {
      shown << (&d == &production ? "production" : "other");
      return 0;
    });
    w.Loadsetpointfromfile1Click();
    // Returns as soon as the fourth write is recorded; the 5000 ms is an upper limit, not a fixed
    // wait.
    EXPECT_TRUE(QTest::qWaitFor([&] { return sent.size() == 4; }, 5000))
        << sent.join(' ').toStdString();
  }
  setProgramFolder(QString());
}

}  // namespace
}  // namespace brannic
