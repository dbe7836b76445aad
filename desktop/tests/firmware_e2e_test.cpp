// The sample update packages through the device window's "Update Firmware" and the real
// library against the simulated logger (the device world's logger role in a process of its
// own); the update's waits are shortened.
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include "core/program_folder.h"
#include "core/tarvo.h"
#include "logger_world_window.h"
#include "recorder.h"
#include "ui/tarvodriver.h"

namespace brannic {
namespace {

using test::WorldPortal;

// Registers itself as the program's file chooser for as long as it lives and answers each open
// request with the path in file. Saving and text input answer as if the user had cancelled.
class OneFile : public FileChooser {
 public:
  OneFile() { setFileChooser(this); }
  ~OneFile() override { setFileChooser(nullptr); }
  QString openFile(const QString&, const QString&, const QString&) override { return file; }
  QString saveFile(const QString&, const QString&, const QString&) override { return {}; }
  bool inputText(const QString&, const QString&, QString&) override { return false; }
  QString file;
};

// The suite starts one simulated logger that stores the received images in a folder below the
// suite folder, where the tests compare them with the package files. That folder is shared, so
// each test clears it first.
class FirmwareEndToEnd : public test::LoggerWorldTest<FirmwareEndToEnd> {
 protected:
  static void SetUpTestSuite() {
    const std::string images = (suite().folder.path() + "/images").toStdString();
    startSuite({"--streams", "sink", "--firmware-images", images, "--restart-seconds", "0.5",
                "--new-versions", "13,4,1"},
               {"images"});
  }
  void SetUp() override {
    // A fatal failure inside openWindow only leaves that function; this macro ends SetUp as well,
    // before window_ is used.
    ASSERT_NO_FATAL_FAILURE(openWindow());
    window_->streamDelayEdit->setText("0");
    TarvoTiming shortened = TFirmwareUpdate::eventLoopTiming();
    const auto wait = shortened.wait;
    // Calls the saved copy of the original wait, as calling shortened.wait here would recurse.
    // Waits are capped at 20 ms: 500 becomes 20, while 5 stays 5.
    shortened.wait = [wait](int ms) { wait(std::min(ms, 20)); };
    window_->Firmware->setTiming(shortened);
    window_->Firmware->plsfile = BRANNIC_SAMPLE_DIR "/profile/demo_English.pls";
    // Leaves ample time for the simulated restart, which is set to half a second.
    window_->Firmware->restartBoundMs = 60000;
  }

  // A file that cannot be opened reads as empty, the same as a file without content.
  static QByteArray read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  void expectImages(const QString& package) {
    EXPECT_EQ(read(folder_->path() + "/images/file1.bin"), read(package + "/417_hp.bin"));
    EXPECT_EQ(read(folder_->path() + "/images/file2.bin"), read(package + "/417_np.bin"));
    // Two missing files would both read as empty and compare equal, so the size shows that real
    // content was compared.
    EXPECT_EQ(read(package + "/417_hp.bin").size(), 5000);
  }
  // Removes the images and logs of earlier tests, which could otherwise satisfy the checks without
  // a new transfer.
  void clearImages() {
    QFile::remove(folder_->path() + "/images/file1.bin");
    QFile::remove(folder_->path() + "/images/file2.bin");
    QDir(folder_->path() + "/log/userlog").removeRecursively();
  }
  QStringList updateLogs() const {
    return QDir(folder_->path() + "/log/userlog").entryList({"FW-Update_*"}, QDir::Files);
  }

  test::MessageRecorder boxes_;
  OneFile chooser_;
};

TEST_F(FirmwareEndToEnd, SamplePackageByStream) {
  clearImages();
  chooser_.file = BRANNIC_SAMPLE_DIR "/firmware/config.zqk";
  window_->BtnUpdateClick();
  // The recorder holds every box shown, so this also rules out an extra error message. On failure
  // the debug memo is printed to show how far the update came.
  EXPECT_EQ(boxes_.texts(), QStringList{"Download success Device is online again"})
      << window_->memoDebug->toPlainText().toStdString();
  expectImages(BRANNIC_SAMPLE_DIR "/firmware");
  const QStringList logs = updateLogs();
  ASSERT_EQ(logs.size(), 1);
  EXPECT_TRUE(logs[0].startsWith("FW-Update_OK_"));
  const QStringList asked = world_->requests();
  EXPECT_TRUE(asked.filter(QRegularExpression("^admincmd.json .*\"cmd\":196650")).size() == 1)
      << asked.join('\n').toStdString();  // mask 3 x 65536 + 42
  EXPECT_TRUE(window_->memoDebug->toPlainText().contains("CRC test resultat: 0"));
}

TEST_F(FirmwareEndToEnd, SamplePackageByRpcBlocks) {
  clearImages();
  chooser_.file = BRANNIC_SAMPLE_DIR "/firmware/rpc/config.zqk";
  window_->BtnUpdateClick();
  EXPECT_EQ(boxes_.texts(), QStringList{"Download success Device is online again"})
      << window_->memoDebug->toPlainText().toStdString();
  expectImages(BRANNIC_SAMPLE_DIR "/firmware/rpc");
  EXPECT_FALSE(window_->memoDebug->toPlainText().contains("ERROR->"));
}

// The first click runs the first package before it returns and leaves the timer active. Calling
// the timer handler directly runs the second without waiting for the interval, and another click
// ends the test and writes the report.
TEST_F(FirmwareEndToEnd, ContinuousTestCyclesTheSamplePackages) {
  clearImages();
  window_->EnableContineousUpdate = true;
  chooser_.file = BRANNIC_SAMPLE_DIR "/firmware/filecontdnltest.zqk";
  window_->ButContUpdateClick();
  ASSERT_TRUE(window_->TimerContUpdate->isActive())
      << window_->memoDebug->toPlainText().toStdString();
  window_->TimerContUpdateTimer();  // the second package: RPC blocks
  EXPECT_EQ(window_->CurrentUpdateSWFile(), BRANNIC_SAMPLE_DIR "/firmware/rpc/config.zqk");
  // One success comes from the click and one from the timer call, so the count is 2.
  EXPECT_EQ(window_->statusPanels[0]->text(), "Ctest result Ok->: 2Bad->: 0");
  // Both packages use the same two image names, so the files now have to match the second one.
  expectImages(BRANNIC_SAMPLE_DIR "/firmware/rpc");
  // The same button stops the running test; the only box expected is the one for the stop, not one
  // per update.
  window_->ButContUpdateClick();
  EXPECT_EQ(boxes_.texts(), QStringList{"Continious test Stop result saved in userlog folder"});
  const QStringList reports =
      QDir(folder_->path() + "/log/userlog").entryList({"Continious_test_log_*"}, QDir::Files);
  ASSERT_EQ(reports.size(), 1);
  // The report has to end with the totals, which match the counts in the status panel.
  EXPECT_TRUE(read(folder_->path() + "/log/userlog/" + reports[0])
                  .endsWith("Test results -> TestOk: 2 TestBad: 0\r\n"));
}

}  // namespace
}  // namespace brannic
