// The setpoint page and the setpoint load dialog as drawn on a real X server (run under
// xvfb-run). The pictures are kept as test artefacts (BRANNIC_SCREENSHOT_DIR); the checks read
// the widgets and count the result list's colours in the picture.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFontMetrics>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

#include "core/program_folder.h"
#include "demo_install.h"
#include "recorder.h"
#include "ui/categorypanel.h"
#include "ui/loadsetpointtodevice.h"
#include "ui/mainform.h"
#include "ui/setpoint_page.h"
#include "ui/splash.h"

namespace brannic {
namespace {

QString outFolder(const QTemporaryDir& dir) {
  const QString out = qEnvironmentVariable("BRANNIC_SCREENSHOT_DIR", dir.path());
  QDir().mkpath(out);
  return out;
}

TEST(SetpointScreenshot, PageWithTreeAndGrid) {
  QTemporaryDir dir;
  test::MessageRecorder messages;
  TSetpointPage page;
  SetpointProfileDevice device;
  device.name = "Device1";
  device.readLists << "0;3;10;4;Setpoints;Device1;0;";
  const QStringList rows = {"0;Comfort temperature;10;50;300;1;0;10;8;1;;;;;;Heating;SP1",
                            "1;Night temperature;11;50;300;1;0;11;9;1;;;;;;Heating;SP2",
                            "2;Relay outputs;12;0;65535;0;0;12;10;100;R1,R2,R3;;;;;Heating;SP3",
                            "3;Interval;13;10;3600;0;0;13;11;4;;;;;;Pump;SP4"};
  StringGrid grid;
  grid.setColumnCount(17);
  grid.setRowCount(static_cast<int>(rows.size()));
  for (int r = 0; r < rows.size(); ++r) {
    const QStringList cells = ReadDelimited(rows[r]);
    for (int c = 0; c < cells.size(); ++c) grid.setCell(c, r, cells[c]);
  }
  device.tables.push_back(grid);
  page.Profile = {device};
  page.DataUnits = {"1=\u00B0C", "4=s"};
  page.BuildSetpointTree();
  page.resize(900, 300);
  page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
  page.SetpointTreeViewClick(page.SetpointTreeView->topLevelItem(0)->child(0));
  page.ShowSetpointValues("1;d;t;1;2;3;4;5;215;180;5;600; ");
  page.SetpointGrid->selectRow(1);
  QTest::qWait(50);
  const QImage shot = page.grab().toImage();
  EXPECT_TRUE(shot.save(outFolder(dir) + "/setpoint_page.png"));
  EXPECT_EQ(page.SetpointTreeView->topLevelItem(0)->childCount(), 2);
  ASSERT_EQ(page.SetpointGrid->rowCount(), 3);
  EXPECT_EQ(page.SetpointGrid->item(2, 1)->text(), "00000000  00000101");
  EXPECT_EQ(page.SetpointGrid->item(0, 2)->text(), "\u00B0C");
  EXPECT_GT(page.SetpointGrid->columnWidth(0), 2 * page.SetpointGrid->columnWidth(1));
  EXPECT_TRUE(messages.shown.empty());
}

// The main window as a user first meets the setpoint page: the window laid out at start-up while
// the page was hidden, then shown, the "Setpoint" tab opened and a group chosen. Every column
// has its share of the grid's width and every text of the group fits its cell.
TEST(SetpointScreenshot, MainWindowSetpointPageOnFirstView) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  ASSERT_NO_FATAL_FAILURE(test::copyDemoFolders(dir.path(), {"cfg", "profile"}));
  setProgramFolder(dir.path());
  test::MessageRecorder messages;
  {
    // The start-up's order: the window is shown, then the profile fills the setpoint page while
    // the chart page is in front, and the start-up step arranges the hidden page.
    TFormMain w;
    w.InitTimer()->stop();
    w.TheTab()->setCurrentWidget(w.TabGraph());  // the demo's chart page in front from the start
    w.resize(1000, 700);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    test::openDemoProfile(w, dir.path());
    ASSERT_EQ(w.TheTab()->currentWidget(), w.TabGraph());
    w.ArrangeSetpointPage();
    QTest::qWait(50);
    // The user opens the setpoint page and chooses a group.
    w.TheTab()->setCurrentWidget(w.TabSetpoint());
    TSetpointPage& page = w.SetpointPage();
    QTreeWidgetItem* heating = page.SetpointTreeView->topLevelItem(0)->child(0);
    ASSERT_NE(heating, nullptr);
    page.SetpointTreeViewClick(heating);
    w.ShowSetpointValues("1;d;t;0;0;0;0;0;215;180;1;600; ");
    QTest::qWait(50);
    const QImage shot = w.grab().toImage();
    EXPECT_TRUE(shot.save(outFolder(dir) + "/setpoint_main_window.png"));

    QTableWidget* grid = page.SetpointGrid;
    ASSERT_TRUE(grid->isVisible());
    ASSERT_EQ(grid->rowCount(), 2);
    const int share = (grid->viewport()->width() - 5) / 7;
    EXPECT_GT(share, 60);
    EXPECT_EQ(grid->columnWidth(0), 3 * share);
    for (int c = 1; c < 5; ++c) EXPECT_EQ(grid->columnWidth(c), share) << c;
    const QFontMetrics metrics(grid->font());
    for (int r = 0; r < grid->rowCount(); ++r)
      for (int c = 0; c < 5; ++c) {
        const QString text = grid->item(r, c)->text();
        EXPECT_LE(metrics.horizontalAdvance(text) + 8, grid->columnWidth(c))
            << "row " << r << " column " << c << ": " << text.toStdString();
      }
    EXPECT_EQ(grid->item(0, 0)->text(), "Comfort temperature");
    EXPECT_EQ(grid->item(0, 1)->text(), "21.5");
  }
  setProgramFolder(QString());
}

TEST(SetpointScreenshot, LoadDialogAfterAMixedRun) {
  QTemporaryDir dir;
  setProgramFolder(dir.path());
  test::MessageRecorder messages;
  const QString file = dir.filePath("s.csv");
  ASSERT_TRUE(WriteTextLines(
      file, {"Created at : 1;", "Device name : Device1;", "Profile : p;", kSetpointFileTitles,
             "Comfort temperature;  21.5 C  ;215;50;300;1;0;10;1; ; ; ; ; ;",
             "Night temperature;  18.0 C  ;180;50;300;1;0;11;1; ; ; ; ; ;",
             "Interval;  600 s  ;600;10;3600;0;0;13;4; ; ; ; ; ;"}));
  TLoadSetpoints load;
  load.SelectedSetpointParent = [] { return QStringLiteral("Device1"); };
  load.GetProfileListCellsNameValue = [](const QString&, QStringList& out, int, int value) {
    out =
        value == 2 ? QStringList{"10=10", "11=11", "13=13"} : QStringList{"10=8", "11=9", "13=11"};
    return static_cast<int>(out.size());
  };
  load.SendValueHook = [](int, int address, int) {
    return address == 11
               ? QStringLiteral(R"({"error":{"event":26,"header":"","body":"","detail":""}})")
               : QStringLiteral(R"({"response":{"status":1}})");
  };
  load.CollectHook = [](QStringList& strings, int& errors) {
    strings = {"215; 180; 600; ", "215; 180; 600; "};
    errors = 0;
    return true;
  };
  ASSERT_TRUE(load.LoadForm(file));
  load.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&load));
  load.ButWriteSetpointsClick();
  QTest::qWait(50);
  const QImage shot = load.grab().toImage();
  EXPECT_TRUE(shot.save(outFolder(dir) + "/setpoint_load_result.png"));
  EXPECT_TRUE(load.ResultList->isVisible());
  ASSERT_EQ(load.ResultList->topLevelItemCount(), 3);
  int green = 0, red = 0;
  for (int y = 0; y < shot.height(); y += 2)
    for (int x = 0; x < shot.width(); x += 2) {
      const QColor c = shot.pixelColor(x, y);
      if (c.green() > 150 && c.red() < 80 && c.blue() < 80) ++green;
      if (c.red() > 180 && c.green() < 60 && c.blue() < 60) ++red;
    }
  EXPECT_GT(green, 2 * red / 3);  // two green categories, one red
  EXPECT_GT(red, 100);
  setProgramFolder(QString());
}

}  // namespace
}  // namespace brannic
