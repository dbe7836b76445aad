// The main window's part of the flash datalog and the error log: the device window's buttons
// reach the flash panel, the "ErrorLog" page is replaced, a read datalog is shown on the chart
// page with the flash profile.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "core/program_folder.h"
#include "core/tarvo.h"
#include "fake_library.h"
#include "fake_stream_source.h"
#include "recorder.h"
#include "ui/flashpanel.h"
#include "ui/mainform.h"
#include "ui/modbuspanel.h"
#include "ui/scope.h"
#include "ui/tarvodriver.h"

namespace brannic {
namespace {

class MainFormFlashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    setProgramFolder(dir_.path());
    QDir(dir_.path()).mkpath("log/userlog");
    tarvo_.setTiming(lib_.timing());
    lib_.rpc = [](const std::string&) { return std::string(R"({"response":{"status":0}})"); };
    form_ = std::make_unique<TFormMain>();
    form_->InitTimer()->stop();
    device_ = std::make_unique<TTarvoDevice>(tarvo_, QString(), QString());
    device_->device = "012345678901";
    form_->setTarvoDevice(device_.get());
    form_->AttachFlashPanel();
  }
  void TearDown() override {
    form_.reset();
    device_.reset();
    setProgramFolder(QString());
  }
  // Changes the window's flash page or error log settings as a profile or system file would.
  template <class Edit>
  void editFlashPage(Edit edit) {
    TFlashPage page = form_->FlashPage();
    edit(page);
    form_->setFlashPage(page);
  }
  template <class Edit>
  void editErrorLog(Edit edit) {
    TErrorLogSettings settings = form_->ErrorLog();
    edit(settings);
    form_->setErrorLog(settings);
  }

  QTemporaryDir dir_;
  test::FakeLibrary lib_;
  test::StreamSource source_;
  test::MessageRecorder boxes_;
  TUTarvo tarvo_{test::StreamSource::functions()};
  std::unique_ptr<TTarvoDevice> device_;
  std::unique_ptr<TFormMain> form_;
};

TEST_F(MainFormFlashTest, DeviceWindowButtonsReachThePanel) {
  ASSERT_NE(form_->FlashPanel(), nullptr);
  form_->AttachFlashPanel();  // once only
  EXPECT_EQ(device_->findChildren<QWidget*>("PanelFDDatalog").size(), 1);
  editFlashPage([](TFlashPage& p) { p.DF_FDCountNum = 1000; });
  source_.serve(QByteArray("\x00\x64\x01\x2C", 4));  // 100, 300
  device_->ButFlashDatalog->click();
  EXPECT_FALSE(form_->FlashPanel()->isHidden());
  EXPECT_EQ(form_->FlashPanel()->DayTracker->PositionU(), 300);
  EXPECT_NE(lib_.lastUrl.find("tarvo://012345678901/eepReadRaw.json"), std::string::npos);
  EXPECT_NE(lib_.lastUrl.find("\"1000\""), std::string::npos);

  // "Read Errorlog" through the tab bar's button: the table decoded onto the ErrorLog page.
  editFlashPage([](TFlashPage& p) { p.ErrorLogOffset = 512; });
  QByteArray table(400, '\0');
  table[0] = 0x6F;
  table[1] = 0x18;
  table[200] = 0x4A;
  table[201] = 0x4B;
  for (int round = 0; round < 2; ++round) {
    source_.serve(table);
    form_->but_errorlog()->click();
  }
  int pages = 0;
  for (int i = 0; i < form_->TheTab()->count(); ++i)
    if (form_->TheTab()->tabText(i) == "ErrorLog") ++pages;
  EXPECT_EQ(pages, 1);
  EXPECT_EQ(form_->TheTab()->tabText(form_->TheTab()->currentIndex()), "ErrorLog");
  const auto* memo = form_->TheTab()->currentWidget()->findChild<QPlainTextEdit*>();
  ASSERT_NE(memo, nullptr);
  EXPECT_TRUE(memo->toPlainText().contains("Number1 Time 12:20 Date 30/06 2024 Errornumber 37 ON"));
  // One file per read, named by the second it was made in: the two reads share one file unless a
  // busy machine put them in two seconds.
  const auto files = QDir(dir_.path() + "/log/userlog").entryList({"errorlog *.csv"}).size();
  EXPECT_GE(files, 1);
  EXPECT_LE(files, 2);
}

TEST_F(MainFormFlashTest, PanelOutlivingTheMainWindowCallsNothingOfIt) {
  TFlashDatalogPanel* panel = form_->FlashPanel();
  form_.reset();
  EXPECT_FALSE(panel->Settings);
  EXPECT_FALSE(panel->Log);
  device_->ButFlashDatalog->click();  // no longer wired
  panel->ButErorlogClick();           // reads with no settings, evaluates nothing
  SUCCEED();
}

TEST_F(MainFormFlashTest, ReadDatalogIsShownWithTheFlashProfile) {
  const QString profile = dir_.path() + "/profile/demo_English_Flash.pls";
  QDir(dir_.path()).mkpath("profile");
  QFile p(profile);
  ASSERT_TRUE(p.open(QIODevice::WriteOnly));
  p.write("[GraphPoints]\r\nP0=Flow;1;#c00000;3;0;1;0;;;;;;1\r\n");
  p.close();
  const QString file = dir_.path() + "/log/userlog/FDlog_x.csv";
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(
      "1;30-06-2024;12:20:00;215;\r\n2;30-06-2024;12:22:00;216;\r\n;[HeaderStart];[HeaderEnd]\r\n");
  f.close();
  form_->setProfileLoaded(true);
  form_->ShowFlashDatalog(file, profile);
  // The two lines are drawn on the flash profile's one channel, as a datalog opened from file.
  ASSERT_EQ(form_->Graph()->channelCount(), 1);
  EXPECT_EQ(form_->Graph()->channelPoints(0).size(), 2);
  EXPECT_TRUE(form_->Graph()->datalogFileOpen());
  EXPECT_EQ(form_->TheTab()->currentWidget(), form_->TabGraph());
  EXPECT_FALSE(form_->TheTab()->isTabVisible(form_->TheTab()->indexOf(form_->TabSetpoint())));
  EXPECT_FALSE(form_->WindowSetpoint1()->isEnabled());
  EXPECT_FALSE(form_->ProfileLoaded());
  EXPECT_EQ(form_->currentprofilefile(), profile);
}

// "Show Device Errorlog": logging restarts with the error log questions in the setpoint panel's
// cycle list, each numbered after the questions the list held; only with a loaded profile.
TEST_F(MainFormFlashTest, ErrorlogMenuLogsTheErrorlogQuestions) {
  TModbusPanel& panel = *form_->ModbusPanel();
  panel.CycleReadList = QStringList{"1;3;10;2;Regs;Main;0;", "1;4;20;1;Vals;Main;1;"};
  TMDevice& first = panel.FMDeviceList.Add();
  first.ResponsList = QStringList{"5;6;", "7;"};
  editErrorLog([](TErrorLogSettings& e) {
    e.Qestion = QStringList{"Q1=0;4;300;8;", "Q2=0;4;308;8;"};
  });
  const QStringList before = panel.CycleReadList;

  form_->setProfileLoaded(false);
  form_->Errorlog1()->trigger();
  EXPECT_EQ(panel.CycleReadList, before);
  EXPECT_FALSE(form_->DatalogOn());
  EXPECT_FALSE(form_->ErrorLog().ErrorLogActive);

  form_->setProfileLoaded(true);
  editErrorLog([](TErrorLogSettings& e) { e.ErrorLogCount = 4; });
  form_->Errorlog1()->trigger();
  EXPECT_EQ(panel.CycleReadList, (QStringList{"0;4;300;8;2;", "0;4;308;8;3;"}));
  EXPECT_TRUE(first.ResponsList.isEmpty());
  EXPECT_TRUE(form_->DatalogOn());
  EXPECT_EQ(boxes_.questions.size(), 1);  // started with the question about clearing
  EXPECT_TRUE(form_->ErrorLog().ErrorLogActive);
  EXPECT_EQ(form_->ErrorLog().ErrorLogCount, 0);

  // A decoded error log ends it.
  form_->EvalErrorlog(QString());
  EXPECT_FALSE(form_->ErrorLog().ErrorLogActive);
}

// "FlashDatalog" opens the device window with its flash datalog panel (read from the counters);
// closing the device window hides the panel again and both steps reach the event log.
TEST_F(MainFormFlashTest, FlashDatalogMenuAndClosingTheDeviceWindow) {
  editFlashPage([](TFlashPage& p) { p.DF_FDCountNum = 1000; });
  form_->FlashDatalog1()->setVisible(true);          // as a profile with the flash page shows it
  source_.serve(QByteArray("\x00\x64\x01\x2C", 4));  // 100, 300
  form_->FlashDatalog1()->trigger();
  EXPECT_TRUE(device_->isVisible());
  EXPECT_FALSE(form_->FlashPanel()->isHidden());
  EXPECT_EQ(form_->FlashPanel()->DayTracker->PositionU(), 300);
  // Again while open: the panel stays.
  form_->FlashDatalog1()->trigger();
  EXPECT_FALSE(form_->FlashPanel()->isHidden());

  device_->close();
  EXPECT_TRUE(form_->FlashPanel()->isHidden());
  const QStringList events = form_->MemoEventLog()->toPlainText().split('\n');
  EXPECT_TRUE(events.contains("Tarvo form active"));
  EXPECT_EQ(events.last(), "Tarvo form closed");
}

}  // namespace
}  // namespace brannic
