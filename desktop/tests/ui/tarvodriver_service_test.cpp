// The device window's service buttons and the continuous update test, offscreen, against the
// scripted logger; input boxes and file dialogs answer through the chooser seam.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "core/firmware_package.h"
#include "core/program_folder.h"
#include "file_chooser.h"
#include "recorder.h"
#include "scripted_logger.h"
#include "ui/tarvodriver.h"

// Lets failed checks print QString as text. It has to sit in the global namespace, where QString
// lives, because GoogleTest finds it by argument-dependent lookup.
inline void PrintTo(const QString& text, std::ostream* os) { *os << text.toStdString(); }

namespace brannic {
namespace {

using test::ScriptedLogger;

// Runs the window against the scripted logger without calling init(): the device id is assigned
// directly. Requests collect in logger_, message boxes in messages_, and chooser_ hands out the
// prepared dialog answers.
class DeviceServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    setProgramFolder(dir_.path());
    tarvo_ = std::make_unique<TUTarvo>(logger_.functions);
    tarvo_->setTiming(logger_.lib.timing());
    window_ = std::make_unique<TTarvoDevice>(*tarvo_, QString(), QString());
    window_->device = "012345678901";
    // The firmware updater has a timing of its own, so setting it on tarvo_ alone would not cover
    // updates.
    window_->Firmware->setTiming(logger_.lib.timing());
    window_->Firmware->plsfile = dir_.path() + "/demo.pls";
    write("demo.pls", "[TarvoSection]\r\nDF_HPM_SETPKTNUM=200\r\n");
  }
  void TearDown() override {
    window_.reset();
    setProgramFolder(QString());
  }
  // Creates missing folders first, so names may contain a path. A failed ASSERT in here leaves
  // only this helper, not the test that called it.
  void write(const QString& name, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(dir_.path() + '/' + name).absolutePath());
    QFile f(dir_.path() + '/' + name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
  }
  // A one-file package in `folder`; its path.
  QString package(const QString& folder, int size) {
    // The CRC and size in config.zqk are taken from the same bytes that are written as the image,
    // so the package is consistent for any size. It names no target software versions, which is
    // why an update from it asks for a manual check.
    const QByteArray image(size, 'x');
    write(folder + "/417_hp.bin", image);
    write(folder + "/config.zqk", "Number of files: 1\r\nFilename: 417_hp.bin\r\nCRC32: " +
                                      QByteArray::number(Crc32(image)) +
                                      "\r\nFilesize: " + QByteArray::number(size) + "\r\n");
    return dir_.path() + '/' + folder + "/config.zqk";
  }

  QTemporaryDir dir_;
  ScriptedLogger logger_;
  test::MessageRecorder messages_;
  // Prepared texts and file answers are used up in order; once none is left, the dialog counts as
  // cancelled.
  test::ScriptedFileChooser chooser_{test::ScriptedFileChooser::Saves::Cancelled};
  std::unique_ptr<TUTarvo> tarvo_;
  // Holds a reference to *tarvo_, so it is declared last and reset first.
  std::unique_ptr<TTarvoDevice> window_;
};

// One button, three outcomes: a plain device, a gateway with its slave, and no answer. The message
// box separates lines with a carriage return, the debug memo with a line feed.
TEST_F(DeviceServiceTest, PingShowsTheIdentity) {
  QTest::mouseClick(window_->btnPing, Qt::LeftButton);
  EXPECT_EQ(messages_.texts(),
            QStringList{"DeviceID: 012345678901\rModel: 417\rVarenummer: 90417\rHP SW version: "
                        "12\rNP SW version: 3\rBT SW version: 1"});
  EXPECT_EQ(window_->memoDebug->toPlainText(), "DeviceID: 012345678901\nPing Response: OK");

  // The recorder keeps adding up, so it is emptied before each further outcome.
  messages_.shown.clear();
  logger_.gateway = true;
  window_->btnPingClick();
  EXPECT_EQ(messages_.texts(),
            QStringList{"Gateway DeviceID: 012345678901\rGateway Model: 417\rGateway Number: "
                        "90417\rGateway Version: 7\rSlave Number: 90417\rSlaveModel: 417"});

  messages_.shown.clear();
  // One failed ping is enough for the message.
  logger_.pingFailures = 1;
  window_->btnPingClick();
  EXPECT_EQ(messages_.texts(), QStringList{"Device is not available"});
}

// The setup command may replace the device id. It runs while the window is hidden, and the next
// request must already go to the new id.
TEST_F(DeviceServiceTest, ChangeDeviceIdRunsTheSetupWhileHidden) {
  window_->show();
  bool hiddenMeanwhile = false;
  window_->RunSetupCommand = [&] {
    hiddenMeanwhile = !window_->isVisible();
    window_->device = "999999999999";
  };
  QTest::mouseClick(window_->butChangeDeviceID, Qt::LeftButton);
  EXPECT_TRUE(hiddenMeanwhile);
  EXPECT_TRUE(window_->isVisible());
  window_->btnPingClick();
  // rfind with position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(logger_.lib.lastUrl.rfind("tarvo://999999999999/ping.json?json=", 0), 0u);
}

TEST_F(DeviceServiceTest, OptionalButtonsFollowTheCommandLineOptions) {
  window_->show();
  EXPECT_FALSE(window_->ButContUpdate->isVisible());
  EXPECT_FALSE(window_->ExtendedSystemVersion->isVisible());
  // Hidden and shown again because the options take effect on showing.
  window_->hide();
  window_->EnableContineousUpdate = true;
  window_->Enable_debugShowExtendedVersionInfo = true;
  window_->show();
  EXPECT_TRUE(window_->ButContUpdate->isVisible());
  EXPECT_TRUE(window_->ExtendedSystemVersion->isVisible());
}

// The account goes out as an extra field of a ping request, along with user number 1.
TEST_F(DeviceServiceTest, AccountRequest) {
  chooser_.texts = {"acct-7"};
  window_->btnUserAccountClick();
  ASSERT_EQ(chooser_.prompts.size(), 1);
  EXPECT_TRUE(chooser_.prompts[0].startsWith("User Account|Enter User Account: e.g. "));
  const auto pings = logger_.named("ping.json");
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0].body["usernumber"].asString(), "1");
  EXPECT_EQ(pings[0].body["user"].asString(), "acct-7");
  // Cancelled or empty: nothing is sent.
  window_->btnUserAccountClick();
  chooser_.texts = {""};
  window_->btnUserAccountClick();
  EXPECT_EQ(logger_.named("ping.json").size(), 1u);
}

// A successful write prepares the logger with the length, sends the bytes through one stream and
// closes it. If the prepare request is refused, no stream may be opened.
TEST_F(DeviceServiceTest, StreamTest) {
  window_->BtnWriteFlashClick();
  EXPECT_EQ(window_->LblJson->text(), "Write Success");
  // The escapes are octal, so \10 and \11 are 8 and 9 and the data is the ten bytes 0 to 9. The
  // explicit length is needed because the first byte is zero and would end a C string.
  EXPECT_EQ(logger_.streamBytes, QByteArray("\0\1\2\3\4\5\6\7\10\11", 10));
  const auto prepare = logger_.named("flashWrite.json");
  ASSERT_EQ(prepare.size(), 1u);
  EXPECT_EQ(prepare[0].body["length"].asString(), "10");
  EXPECT_EQ(logger_.lib.closeCalls, 1);

  logger_.statuses["flashWrite.json"] = {1};
  window_->BtnWriteFlashClick();
  EXPECT_EQ(window_->LblJson->text(), "Unable to change to correct Stream Mode");
  // Still the one stream from the first click.
  EXPECT_EQ(logger_.streamsOpened, 1);
}

// Each button sends exactly one request, in the order of the clicks.
TEST_F(DeviceServiceTest, ResetTestAndSystemVersions) {
  window_->Button1Click();
  window_->ExtendedSystemVersionClick();
  ASSERT_EQ(logger_.requests.size(), 2u);
  const Json::Value& reset = logger_.requests[0].body;
  EXPECT_EQ(logger_.requests[0].name, "FlashWriteNostream.json");
  EXPECT_EQ(reset["nostreamstate"].asInt(), 15);
  EXPECT_EQ(reset["blocknumber"].asInt(), 0);
  EXPECT_EQ(reset["list"].size(), 0u);
  EXPECT_TRUE(window_->memoDebug->toPlainText().contains("ST reset send "));
  EXPECT_EQ(logger_.requests[1].name, "SystemIdentify.json");
  EXPECT_EQ(logger_.requests[1].body["SystemIdentify"].asInt(), 24);
}

// Saving needs both a device id and a key, so the button stays disabled after the first entry and
// goes back to disabled when the key is emptied.
TEST_F(DeviceServiceTest, FactoryPanel) {
  // isVisibleTo() asks whether the panel would show if the window did; isVisible() would stay
  // false, as this window is never shown.
  EXPECT_FALSE(window_->PanelDevice->isVisibleTo(window_.get()));
  window_->ButAccountClick();
  EXPECT_TRUE(window_->PanelDevice->isVisibleTo(window_.get()));
  chooser_.texts = {"123456789012", "00112233445566778899aabbccddeeff"};
  window_->btnDeviceIDClick();
  EXPECT_FALSE(window_->btnSaveInfo->isEnabled());
  window_->btnCryptoKeyClick();
  EXPECT_TRUE(window_->btnSaveInfo->isEnabled());
  EXPECT_EQ(window_->lblDeviceID->text(), "123456789012");
  EXPECT_FALSE(window_->lblCryptoKey->text().contains("0011"));  // the key is never shown
  window_->btnSaveInfoClick();
  // The record starts with the id as 12 characters, followed by the key as raw bytes: 32 hex
  // digits make 16 bytes, at offsets 12 to 27.
  ASSERT_EQ(window_->factoryRecord.size(), 80);
  EXPECT_EQ(window_->factoryRecord.left(12), "123456789012");
  EXPECT_EQ(window_->factoryRecord.mid(12, 16).toHex(), "00112233445566778899aabbccddeeff");
  EXPECT_TRUE(logger_.requests.empty());  // nothing is sent
  chooser_.texts = {""};
  window_->btnCryptoKeyClick();
  EXPECT_FALSE(window_->btnSaveInfo->isEnabled());
}

// While an update runs, the update and ping buttons are disabled and the question cycle rests;
// both come back afterwards.
TEST_F(DeviceServiceTest, UpdateButtonAndItsGuard) {
  chooser_.answers = {{package("pkg1", 300)}};
  bool disabledDuringUpdate = true;
  // The init-capture copies the current handler before the assignment replaces it, so inner is the
  // previous one and the call does not recurse. The second wrapper below chains onto this one in
  // the same way.
  logger_.lib.rpc = [&, inner = logger_.lib.rpc](const std::string& url) {
    if (url.find("prepareUpdate.json") != std::string::npos)
      disabledDuringUpdate = disabledDuringUpdate && !window_->BtnUpdate->isEnabled() &&
                             !window_->btnPing->isEnabled();
    return inner(url);
  };
  // Marks the window as connected by hand, since this fixture makes no connection, so that a
  // running cycle can be tested.
  window_->setInitialized(true);
  window_->startLog();
  bool cyclePaused = true;
  logger_.lib.rpc = [&, inner = logger_.lib.rpc](const std::string& url) {
    // Accumulates over all requests: a single one sent with either timer running makes it false
    // for good.
    cyclePaused =
        cyclePaused && !window_->timerQuery->isActive() && !window_->timerLogger->isActive();
    return inner(url);
  };
  window_->BtnUpdateClick();
  EXPECT_TRUE(cyclePaused);
  EXPECT_TRUE(window_->timerLogger->isActive());  // the cycle goes on afterwards
  window_->stopLog();
  EXPECT_EQ(chooser_.filters, QStringList{"Software Config File (config.zqk)"});
  EXPECT_EQ(messages_.texts(),
            (QStringList{"Some target software versions were missing, please verify manually "
                         "after update",
                         "Download success Device is online again"}));
  EXPECT_TRUE(disabledDuringUpdate);
  EXPECT_TRUE(window_->BtnUpdate->isEnabled());
  messages_.shown.clear();
  // The only prepared file was used by the first update, so this dialog is cancelled and the click
  // ends in two messages.
  window_->BtnUpdateClick();  // cancelled
  EXPECT_EQ(messages_.texts(), (QStringList{"Unable to open file", "Error during update!"}));
}

// The click that starts the test runs the first update itself, and each timer tick runs the next
// package, returning to the first after the last. Three ticks thus give four updates: p1, p2, p1,
// p2.
TEST_F(DeviceServiceTest, ContinuousTestCyclesThePackageList) {
  window_->EnableContineousUpdate = true;
  const QString p1 = package("pkg1", 300), p2 = package("pkg2", 500);
  write("list/filecontdnltest.zqk", ("1=" + p1 + "\r\n2=" + p2 + "\r\n").toLatin1());
  chooser_.answers = {{dir_.path() + "/list/filecontdnltest.zqk"}};
  QStringList used;
  logger_.lib.rpc = [&, inner = logger_.lib.rpc](const std::string& url) {
    if (url.find("prepareUpdate.json") != std::string::npos) used << window_->CurrentUpdateSWFile();
    return inner(url);
  };
  window_->ButContUpdateClick();
  EXPECT_EQ(chooser_.filters, QStringList{"Software Config File (*.zqk)"});
  EXPECT_EQ(window_->ButContUpdate->text(), "Continuous RPC-Update started");
  EXPECT_EQ(window_->TimerContUpdate->interval(), 60000);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(window_->TimerContUpdate->isActive());
    // Called directly instead of waiting out the 60000 ms interval. The check above makes sure
    // that the timer was left running for the next round.
    window_->TimerContUpdateTimer();
  }
  EXPECT_EQ(used, (QStringList{p1, p2, p1, p2}));
  EXPECT_EQ(window_->statusPanels[0]->text(), "Ctest result Ok->: 4Bad->: 0");

  // Stopped while the timer is pending: no further update, and the report.
  ASSERT_TRUE(window_->TimerContUpdate->isActive());
  // The same button stops the test, writes the report and changes its caption back.
  window_->ButContUpdateClick();
  EXPECT_FALSE(window_->TimerContUpdate->isActive());
  EXPECT_EQ(messages_.texts(), QStringList{"Continious test Stop result saved in userlog folder"});
  EXPECT_EQ(window_->ButContUpdate->text(), "Continuous RPC-Update stopped");
  EXPECT_EQ(used.size(), 4);
  const QStringList reports =
      QDir(dir_.path() + "/log/userlog").entryList({"Continious_test_log_*"}, QDir::Files);
  ASSERT_EQ(reports.size(), 1);
  EXPECT_TRUE(reports[0].endsWith("_012345678901.txt"));
  QFile f(dir_.path() + "/log/userlog/" + reports[0]);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray text = f.readAll();
  EXPECT_TRUE(text.endsWith("Continuous test report\r\nTest results -> TestOk: 4 TestBad: 0\r\n"));
  EXPECT_EQ(text.count("Config File: "), 3);  // the logs of the three timer-driven updates
}

// A failed update raises the Bad count, shows no message box and leaves the timer running. The
// next one succeeds, so Ok goes to 1 while Bad stays at 1.
TEST_F(DeviceServiceTest, ContinuousTestCountsFailuresAndGoesOn) {
  const QString p1 = package("pkg1", 300);
  // A package config is chosen here instead of a list, so each round uses that same package.
  chooser_.answers = {{p1}};
  logger_.crcValues = std::deque<std::string>(20, "1");  // file 1 bad in every pass
  window_->ButContUpdateClick();
  EXPECT_EQ(window_->statusPanels[0]->text(), "Ctest result Ok->: 0Bad->: 1");
  ASSERT_TRUE(window_->TimerContUpdate->isActive());
  window_->TimerContUpdateTimer();
  EXPECT_EQ(window_->statusPanels[0]->text(), "Ctest result Ok->: 1Bad->: 1");
  EXPECT_TRUE(messages_.texts().isEmpty());
  window_->ButContUpdateClick();
}

}  // namespace
}  // namespace brannic
