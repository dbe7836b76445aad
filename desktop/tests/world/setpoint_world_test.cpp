// Setpoints end to end: the real library (loaded as the program loads it) against the simulated
// logger in a world process of its own. Writes through the setpoint page and the input dialog,
// saving the demo's setpoints to a setpoint file, loading it back with the setpoint load dialog,
// refused and unanswered writes, a logger that stops answering during the wait.
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "core/ini_file.h"
#include "core/modbus_devices.h"
#include "core/program_folder.h"
#include "core/setpoint_file.h"
#include "core/tarvo.h"
#include "file_chooser.h"
#include "logger_world_window.h"
#include "recorder.h"
#include "ui/finputdialog.h"
#include "ui/loadsetpointtodevice.h"
#include "ui/setpoint_collect.h"
#include "ui/setpoint_page.h"
#include "ui/tarvodriver.h"

namespace brannic {
namespace {

using test::WorldPortal;

// The demo profile's setpoint device as the setpoint panel reads it (object 0, addresses 10 to
// 13, asked by the demo's third question, so at datalog columns 8 to 11).
SetpointProfile demoProfile() {
  // Both paths are set before the structures are built, because InitQuestionStringlistStructures
  // takes no arguments and FMDeviceList is read straight after it.
  TModbusProfile panel;
  panel.SetMpanelWorkingpath(QStringLiteral(BRANNIC_SAMPLE_DIR));
  panel.SetMpanelPLSpath(QStringLiteral(BRANNIC_SAMPLE_DIR "/profile/demo_English.pls"));
  panel.InitQuestionStringlistStructures();
  return SetpointProfileOf(panel.FMDeviceList);
}

// Wires the page and its two dialogs to the logger window through hooks, the way the tests need
// them. The page keeps pointers to `input_` and `load_`; it is declared after them, so it is
// destroyed first.
class SetpointWorldTest : public test::LoggerWorldTest<SetpointWorldTest> {
 protected:
  static void SetUpTestSuite() { startSuite({}, {"setpoint"}); }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(openWindow());
    // The last field is the number of values asked for. A datalog line starts with three fields of
    // its own, then come 3 and 2 values, so the third question's four values begin at column 3 + 3
    // + 2 = 8.
    window_->setQuestions({"0;4;120;3", "0;4;123;2", "0;3;10;4"});

    page_.Profile = demoProfile();
    const IniFile language(QStringLiteral(BRANNIC_SAMPLE_DIR "/cfg/English.lng"));
    page_.DataUnits = language.readSectionValues(QStringLiteral("DataUnits"));
    page_.UserUnits = language.readSectionValues(QStringLiteral("UserUnits"));
    page_.Logging = [this] { return logging_; };
    page_.EventLog = [this](const QString& line) { events_ << line; };
    // `timeoutMs_` is read when the hook is called, not when it is set, so a test can still
    // shorten the wait after SetUp.
    page_.Collect = [this](QStringList& strings, int& errors) {
      return CollectTwoCycles(
          *window_, [this] { window_->startLog(); }, [this] { window_->stopLog(); }, timeoutMs_,
          strings, errors);
    };
    page_.InputDialog = &input_;
    page_.LoadDialog = &load_;
    // The hooks from here on are partly copies of ones assigned above (EventLog, SendValue). A
    // copy taken before its source is set would be an empty function, so keep this order.
    input_.EventLog = page_.EventLog;
    input_.DeviceReady = [this] { return window_->isInitialized(); };
    input_.SendValue = [this](int v, int a, int o) { return window_->SendValue(v, a, o); };
    load_.EventLogHook = page_.EventLog;
    load_.StopLogHook = [this] { window_->stopLog(); };
    load_.SendValueHook = input_.SendValue;
    load_.SelectedSetpointParent = [] { return QStringLiteral("Device Logger"); };
    load_.GetProfileListCellsNameValue = [this](const QString& d, QStringList& out, int n, int v) {
      return GetProfileListCellsNameValue(page_.Profile, d, out, n, v);
    };
    // The load dialog wants a plain yes or no: only a time-out counts as no, and any other outcome
    // goes on with `strings` and `errors` as filled in.
    load_.CollectHook = [this](QStringList& strings, int& errors) {
      return page_.Collect(strings, errors) != CollectOutcome::TimedOut;
    };
  }
  // Runs even when an ASSERT leaves a test early, so a log started by Collect does not run on into
  // the next test.
  void TearDown() override { window_->stopLog(); }

  // The logger's setpoint register through a single read.
  QString registerValue(int address) {
    return window_->GetDataList(window_->ReadValue(3, address, 0)).section(';', 0, 0);
  }
  // The value goes before the address in SendValue, the reverse of this helper's own parameters. A
  // failed ASSERT here leaves only the helper; the calling test carries on.
  void setRegister(int address, int value) {
    ASSERT_TRUE(ReadWriteOutcome(window_->SendValue(value, address, 0)).success);
  }

  test::MessageRecorder boxes_;
  test::ScriptedFileChooser files_;
  TInputDialog input_;
  TLoadSetpoints load_;
  TSetpointPage page_;
  QStringList events_;
  bool logging_ = true;
  int timeoutMs_ = 60000;
};

TEST_F(SetpointWorldTest, WriteThroughThePageAndTheInputDialog) {
  page_.BuildSetpointTree();
  page_.SetpointTreeViewClick(page_.SetpointTreeView->topLevelItem(0)->child(0));
  ASSERT_EQ(page_.SetpointGrid->rowCount(), 2);
  ASSERT_EQ(page_.SetpointGrid->item(0, 0)->text(), "Comfort temperature");
  // Column 8 holds 215 for register 10, which the grid shows with one decimal as 21.5.
  page_.ShowSetpointValues("1;d;t;0;0;0;0;0;215;180;1;600; ");
  EXPECT_EQ(page_.SetpointGrid->item(0, 1)->text(), "21.5");
  // Stands in for running the dialog modally, which would block the test: shows it, types the
  // value and presses Return. The comma is deliberate input, and "22,5" must reach the register as
  // 225.
  page_.ExecDialog = [this](QDialog& d) {
    d.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&d));
    input_.EValue->setText("22,5");
    QTest::keyClick(input_.EValue, Qt::Key_Return);
    return 0;
  };
  page_.SetpointGridDblClick(0);
  // A dialog that is still open means the value was not accepted; the recorded message boxes then
  // say why.
  EXPECT_FALSE(input_.isVisible()) << boxes_.texts().join('\n').toStdString();
  EXPECT_EQ(registerValue(10), "225");
  // Puts back the value that the save test expects to find in register 10.
  setRegister(10, 215);
}

TEST_F(SetpointWorldTest, SaveChangeAndLoadBack) {
  const QString file = folder_->path() + "/setpoint/demo.csv";
  // The chosen name has no extension, while the file is looked for as demo.csv, so this also
  // checks that saving adds it.
  files_.answer = folder_->path() + "/setpoint/demo";
  page_.SetpointSaveSetpoints("Device Logger");
  ASSERT_TRUE(QFile::exists(file)) << boxes_.texts().join('\n').toStdString();
  QStringList lines;
  ASSERT_TRUE(ReadTextLines(file, lines));
  // Four heading lines (creation, device, profile, column titles) and one line for each of the
  // four setpoints, so the setpoints start at index 4.
  ASSERT_EQ(lines.size(), 8);
  EXPECT_EQ(GetListField(lines[4], 2), "215");
  // The display text is padded with ten spaces on both sides; the checks below trim it, this one
  // pins the padding.
  EXPECT_EQ(GetListField(lines[4], 1), QString(10, ' ') + "21.5 °C" + QString(10, ' '));
  // Rows in the register table's order (sorted by name): Operating mode, Pump run-on, Reduced
  // temperature.
  EXPECT_EQ(GetListField(lines[5], 1).trimmed(), "On");  // an enumeration (user units)
  EXPECT_EQ(GetListField(lines[6], 1).trimmed(), "600 s");
  EXPECT_EQ(GetListField(lines[7], 2), "180");
  // Keeps a copy of the saved file when the variable names a target. QFile::copy does not
  // overwrite, so an existing target stays as it was.
  if (!qEnvironmentVariableIsEmpty("BRANNIC_SAMPLE_OUT"))
    QFile::copy(file, qEnvironmentVariable("BRANNIC_SAMPLE_OUT"));

  // Moves two registers off their saved values, so that finding 180 and 600 again proves the load
  // wrote them and did not merely leave them alone.
  setRegister(11, 170);
  setRegister(13, 900);
  ASSERT_TRUE(load_.LoadForm(file));
  load_.ButWriteSetpointsClick();
  EXPECT_EQ(load_.ErrorCount, 0);
  EXPECT_EQ(load_.ReadErrors, 0) << load_.LastWriteResultList.join('\n').toStdString();
  EXPECT_EQ(registerValue(11), "180");
  EXPECT_EQ(registerValue(13), "600");
  // All four setpoints are written and read back, including the two whose registers already held
  // the saved value.
  EXPECT_EQ(load_.LastWriteResultList.filter("result : Write/Read success").size(), 4);
  EXPECT_TRUE(QFile::exists(load_.LastResultFile));
}

TEST_F(SetpointWorldTest, RefusedAndUnansweredWritesAreFailures) {
  // Three ways for a write to fail: an error answer, no answer and a status of 0. Address 10 has
  // no such rule, so its write shows that a good row still gets through among bad ones.
  ASSERT_TRUE(world_->command("refuse-write 0 11 error"));
  ASSERT_TRUE(world_->command("refuse-write 0 12 silence"));
  ASSERT_TRUE(world_->command("refuse-write 0 13 status:0"));
  const QString file = folder_->path() + "/setpoint/refused.csv";
  ASSERT_TRUE(WriteTextLines(
      file, {"Created at : 1;", "Device name : Device Logger;", "Profile : p;", kSetpointFileTitles,
             "Comfort temperature; 21.6 °C ;216;50;300;1;0;10;1; ; ; ; ; ;",
             "Reduced temperature; 18.1 °C ;181;50;300;1;0;11;1; ; ; ; ; ;",
             "Operating mode; Auto ;2;0;2;0;0;12;7; ; ; ; ; ;",
             "Pump run-on; 700 s ;700;0;3600;0;0;13;4; ; ; ; ; ;"}));
  ASSERT_TRUE(load_.LoadForm(file));
  load_.ButWriteSetpointsClick();
  EXPECT_EQ(load_.ErrorCount, 3) << load_.LastWriteResultList.join('\n').toStdString();
  const QStringList& r = load_.LastWriteResultList;
  // Results come in the order of the file's rows, so index 0 is address 10 and index 3 is address
  // 13.
  EXPECT_TRUE(r[0].contains(" success Madr : 10"));
  EXPECT_TRUE(r[1].contains(" _Write_Error Madr : 11"));
  EXPECT_TRUE(r[1].contains("Responsstatus error"));
  EXPECT_TRUE(r[2].contains(" _Write_Error Madr : 12"));
  EXPECT_TRUE(r[3].contains(" _Write_Error Madr : 13"));
  EXPECT_TRUE(r[3].endsWith("Responsstatus 0"));
  // One line for each failed write: reading back is tried only after a write that succeeded.
  EXPECT_EQ(r.filter("Read skipped since write went wrong").size(), 3);
  EXPECT_EQ(registerValue(10), "216");
  EXPECT_EQ(registerValue(13), "600");  // not stored
  setRegister(10, 215);
}

TEST_F(SetpointWorldTest, ALoggerSilentDuringTheWaitSavesNoFile) {
  // Cuts the limit from 60000 to 1500 ms, so the wait for the logger runs out quickly.
  timeoutMs_ = 1500;
  ASSERT_TRUE(world_->command("silence-reads 8000"));
  files_.answer = folder_->path() + "/setpoint/silent";
  page_.SetpointSaveSetpoints("Device Logger");
  EXPECT_FALSE(QFile::exists(folder_->path() + "/setpoint/silent.csv"));
  ASSERT_EQ(boxes_.texts().size(), 1);
  EXPECT_TRUE(boxes_.texts()[0].contains("time-out"));
  // Checked before TearDown stops the log, so it shows that the collecting itself stopped it after
  // the time-out.
  EXPECT_FALSE(window_->logging());
}

}  // namespace
}  // namespace brannic
