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
#include "file_chooser.h"
#include "logger_world_window.h"
#include "recorder.h"
#include "ui/tarvodriver.h"

namespace brannic {
namespace {

using test::WorldPortal;

// The suite shares one logger, while each test gets its own window with shortened waits. A test
// picks a package through chooser_, clicks, and then compares boxes, log files, stored images and
// the logger's requests. Since the logger's state carries over, TearDown has to bring it back to
// normal.
class FirmwareEndToEnd : public test::LoggerWorldTest<FirmwareEndToEnd> {
 protected:
  static void SetUpTestSuite() {
    // The logger stores received files in this folder, where expectImages compares them with the
    // package.
    const std::string images = (suite().folder.path() + "/images").toStdString();
    startSuite({"--streams", "sink", "--firmware-images", images, "--restart-seconds", "0.5",
                "--new-versions", "13,4,1"},
               {"images"});
  }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(openWindow());
    window_->streamDelayEdit->setText("0");
    TarvoTiming shortened = TFirmwareUpdate::eventLoopTiming();
    // The original wait is copied out first, because the replacement must call it and not itself.
    // Waits are capped at 20 ms: 5000 becomes 20, while 10 stays 10.
    const auto wait = shortened.wait;
    shortened.wait = [wait](int ms) { wait(std::min(ms, 20)); };
    window_->Firmware->setTiming(shortened);
    window_->Firmware->plsfile = BRANNIC_SAMPLE_DIR "/profile/demo_English.pls";
    window_->Firmware->restartBoundMs = 60000;
  }

  // A file that cannot be read gives an empty array and no failure, so callers that compare two
  // files need another check that there was content.
  static QByteArray read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  void expectImages(const QString& package) {
    // The images are numbered in the order of the package's files: 417_hp.bin is file 1 and
    // 417_np.bin is file 2.
    EXPECT_EQ(read(folder_->path() + "/images/file1.bin"), read(package + "/417_hp.bin"));
    EXPECT_EQ(read(folder_->path() + "/images/file2.bin"), read(package + "/417_np.bin"));
    // Two unreadable files would compare equal as empty arrays; the fixed size shows that real
    // content was compared.
    EXPECT_EQ(read(package + "/417_hp.bin").size(), 5000);
  }
  // Removes the log folder as well, since the tests expect exactly one update log from the run
  // that follows.
  void clearImages() {
    QFile::remove(folder_->path() + "/images/file1.bin");
    QFile::remove(folder_->path() + "/images/file2.bin");
    QDir(folder_->path() + "/log/userlog").removeRecursively();
  }
  QStringList updateLogs() const {
    // Gives bare file names, so a caller that reads a log has to put the folder in front.
    return QDir(folder_->path() + "/log/userlog").entryList({"FW-Update_*"}, QDir::Files);
  }
  // A copy of a sample package in the suite's folder, its config.zqk replaced by `config`
  // (unless null).
  QString copyPackage(const QString& sample, const QString& name, const QByteArray& config) {
    const QString to = folder_->path() + "/packages/" + name;
    // The old copy has to go first, because QFile::copy does not overwrite and several cases use
    // the same package name.
    QDir(to).removeRecursively();
    QDir().mkpath(to);
    for (const QString& file : QDir(sample).entryList(QDir::Files))
      QFile::copy(sample + "/" + file, to + "/" + file);
    // Null and empty differ here: an empty but non-null array, as in the "empty" case, writes a
    // config.zqk of zero bytes, while a null one keeps the sample's file.
    if (!config.isNull()) {
      QFile f(to + "/config.zqk");
      f.open(QIODevice::WriteOnly | QIODevice::Truncate);
      f.write(config);
    }
    return to + "/config.zqk";
  }
  // The logger's requests from `from` on whose name is one of the firmware requests that
  // change something on the device.
  QStringList firmwareRequestsSince(int from) const {
    // The list's entries are the request name, a space and the body. Anchoring the name between
    // the line start and ".json " keeps reads and pings out.
    static const QRegularExpression names(
        "^(prepareUpdate|flashWrite|admincmd|FlashWriteNostream|FlashWriteNostreamV2)\\.json ");
    return world_->requests().mid(from).filter(names);
  }
  // Shortened waits that add up what the update asked to wait.
  void countWaits() {
    // Replaces the timing that SetUp installed, so it has to be called before the click whose
    // waits are to be counted.
    TarvoTiming shortened = TFirmwareUpdate::eventLoopTiming();
    const auto wait = shortened.wait;
    shortened.wait = [this, wait](int ms) {
      // Adds the time asked for before it is capped: a wait of 5000 ms counts as 5000 although it
      // lasts only 20.
      waitedMs_ += ms;
      wait(std::min(ms, 20));
    };
    window_->Firmware->setTiming(shortened);
  }

  // Leaves the logger accepting files and answering pings (after a restart it refuses them for
  // a while).
  void TearDown() override {
    // Done first and for every test, so that one which ends early on a failed assertion does not
    // leave the refusal on for the next.
    EXPECT_TRUE(world_->command("refuse-firmware 0"));
    // TearDown also runs when SetUp failed, and then there may be no window to ping through.
    if (!window_) return;
    bool back = false;
    // Up to 100 tries with 50 ms between them allow about five seconds, plus the time of the
    // pings, against the 0.5 second restart set for the suite.
    for (int i = 0; i < 100 && !back; ++i) {
      back = tarvo_->ping(window_->device);
      if (!back) QTest::qWait(50);
    }
    EXPECT_TRUE(back);
  }

  test::MessageRecorder boxes_;
  test::ScriptedFileChooser chooser_{test::ScriptedFileChooser::Saves::Cancelled};
  qint64 waitedMs_ = 0;
};

TEST_F(FirmwareEndToEnd, SamplePackageByStream) {
  clearImages();
  // The chooser's answer must be set before the click, as the update takes its package from it.
  chooser_.answer = BRANNIC_SAMPLE_DIR "/firmware/config.zqk";
  window_->BtnUpdateClick();
  EXPECT_EQ(boxes_.texts(), QStringList{"Download success Device is online again"})
      << window_->memoDebug->toPlainText().toStdString();
  expectImages(BRANNIC_SAMPLE_DIR "/firmware");
  const QStringList logs = updateLogs();
  ASSERT_EQ(logs.size(), 1);
  EXPECT_TRUE(logs[0].startsWith("FW-Update_OK_"));
  // Takes the suite's whole request list and expects one single restart in update mode, which
  // holds because this test is declared first; an earlier successful update would add another.
  const QStringList asked = world_->requests();
  EXPECT_TRUE(asked.filter(QRegularExpression("^admincmd.json .*\"cmd\":196650")).size() == 1)
      << asked.join('\n').toStdString();  // mask 3 x 65536 + 42
  EXPECT_TRUE(window_->memoDebug->toPlainText().contains("CRC test resultat: 0"));
}

TEST_F(FirmwareEndToEnd, APackageThatSendsNothingNeverRestartsTheLogger) {
  // A complete, valid entry, so that the cases built on it fail for their own reason and not for
  // this file's.
  const QByteArray hp = "Filename: 417_hp.bin\r\nCRC32: 646094491\r\nFilesize: 5000\r\n";
  QByteArray binary;
  // Gives the same bytes on each run: 7, 98, 189, 24 and so on. As 91 is odd, 256 steps pass
  // through every byte value, zero included.
  for (int i = 0; i < 700; ++i) binary.append(static_cast<char>((i * 91 + 7) & 0xFF));
  // The digits after "Number of files" select files one by one: 11 asks for both, and the second
  // entry breaks off within its CRC line, hence the message about file 2. With 00 nothing is
  // selected although a valid entry follows.
  const struct {
    const char* label;
    QByteArray config;
    const char* message;
  } cases[] = {
      {"empty", "", "No file to send: "},
      {"binary", binary, "No file to send: "},
      {"truncated", "Number of files: 11\r\n" + hp + "Filename: 417_np.bin\r\nCRC", "File 2 "},
      {"selection names no file", "Number of files: 00\r\n" + hp, "No file to send: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // All cases run in one test, so images, logs and boxes are cleared for each, and the request
    // position is taken anew.
    clearImages();
    boxes_.shown.clear();
    const int from = static_cast<int>(world_->requests().size());
    chooser_.answer = copyPackage(BRANNIC_SAMPLE_DIR "/firmware", "nothing", c.config);
    window_->BtnUpdateClick();
    const QStringList boxes = boxes_.texts();
    // One box gives the reason and a second one ends the update; the size is fatal because both
    // are indexed below.
    ASSERT_EQ(boxes.size(), 2) << boxes.join('|').toStdString();
    EXPECT_TRUE(boxes[0].startsWith(c.message)) << boxes[0].toStdString();
    EXPECT_EQ(boxes[1], "Error during update!");
    // The update must stop before any request that changes the device, a restart included.
    EXPECT_EQ(firmwareRequestsSince(from), QStringList());
    const QStringList logs = updateLogs();
    ASSERT_EQ(logs.size(), 1);
    EXPECT_TRUE(logs[0].startsWith("FW-Update_Error_"));
  }
}

TEST_F(FirmwareEndToEnd, ACrcMismatchFailsBeforeTheLoggerIsAskedForAnything) {
  clearImages();
  countWaits();
  QByteArray config = read(BRANNIC_SAMPLE_DIR "/firmware/config.zqk");
  // If the sample's checksum were another one, the replace below would change nothing and the
  // package would go through as valid.
  ASSERT_TRUE(config.contains("CRC32: 149220790"));
  config.replace("CRC32: 149220790", "CRC32: 149220791");
  const int from = static_cast<int>(world_->requests().size());
  chooser_.answer = copyPackage(BRANNIC_SAMPLE_DIR "/firmware", "badcrc", config);
  window_->BtnUpdateClick();
  EXPECT_EQ(boxes_.texts(),
            (QStringList{"File 2 (417_np.bin) does not match config.zqk: CRC-32 149220791 in "
                         "config.zqk, 149220790 in the file",
                         "Error during update!"}));
  EXPECT_EQ(firmwareRequestsSince(from), QStringList());
  // The waits are summed as asked, so zero means that no wait was requested at all, not merely a
  // short one.
  EXPECT_EQ(waitedMs_, 0);  // no transfer attempt, no restart, no wait for the logger
  const QStringList logs = updateLogs();
  ASSERT_EQ(logs.size(), 1);
  EXPECT_TRUE(logs[0].startsWith("FW-Update_Error_"));
}

TEST_F(FirmwareEndToEnd, ARefusedFileEndsTheUpdateBeforeTheNextFileAndTheRestart) {
  // RPC first: the stream transfer's retries restart the logger, which then refuses pings a while.
  for (const char* sample : {BRANNIC_SAMPLE_DIR "/firmware/rpc", BRANNIC_SAMPLE_DIR "/firmware"}) {
    SCOPED_TRACE(sample);
    clearImages();
    boxes_.shown.clear();
    // Has the logger refuse files until TearDown sends the opposite command.
    ASSERT_TRUE(world_->command("refuse-firmware 1"));
    const int from = static_cast<int>(world_->requests().size());
    chooser_.answer = QString(sample) + "/config.zqk";
    window_->BtnUpdateClick();
    ASSERT_FALSE(boxes_.texts().isEmpty());
    // Only the last box is fixed; what comes before it may depend on the way of transfer.
    EXPECT_EQ(boxes_.texts().back(), "Error during update!");
    const QStringList asked = firmwareRequestsSince(from);
    // The first file must have been offered, otherwise the absence of the second would prove
    // nothing. The \b keeps 1 from matching 10 or 12.
    EXPECT_TRUE(asked.filter(QRegularExpression("\"fileid\":1\\b")).size() > 0)
        << asked.join('\n').toStdString();
    EXPECT_TRUE(asked.filter(QRegularExpression("\"fileid\":2\\b")).isEmpty())
        << asked.join('\n').toStdString();
    // The stream transfer's own retries restart with command 42; never in update mode.
    EXPECT_TRUE(asked.filter(QRegularExpression("^admincmd.json .*\"cmd\":196650")).isEmpty());
    const QStringList logs = updateLogs();
    ASSERT_EQ(logs.size(), 1);
    EXPECT_TRUE(logs[0].startsWith("FW-Update_Error_"));
    EXPECT_FALSE(read(folder_->path() + "/log/userlog/" + logs[0]).contains("Update done!"));
  }
}

TEST_F(FirmwareEndToEnd, SamplePackageByRpcBlocks) {
  clearImages();
  chooser_.answer = BRANNIC_SAMPLE_DIR "/firmware/rpc/config.zqk";
  window_->BtnUpdateClick();
  EXPECT_EQ(boxes_.texts(), QStringList{"Download success Device is online again"})
      << window_->memoDebug->toPlainText().toStdString();
  // The images were cleared at the start, so a match can only come from this transfer.
  expectImages(BRANNIC_SAMPLE_DIR "/firmware/rpc");
  EXPECT_FALSE(window_->memoDebug->toPlainText().contains("ERROR->"));
}

TEST_F(FirmwareEndToEnd, ContinuousTestCyclesTheSamplePackages) {
  clearImages();
  window_->EnableContineousUpdate = true;
  chooser_.answer = BRANNIC_SAMPLE_DIR "/firmware/filecontdnltest.zqk";
  // The first click runs the first package and leaves the timer active for the next; the click
  // further down stops the test.
  window_->ButContUpdateClick();
  ASSERT_TRUE(window_->TimerContUpdate->isActive())
      << window_->memoDebug->toPlainText().toStdString();
  // Called directly, so the test need not wait for the timer's interval.
  window_->TimerContUpdateTimer();  // the second package: RPC blocks
  EXPECT_EQ(window_->CurrentUpdateSWFile(), BRANNIC_SAMPLE_DIR "/firmware/rpc/config.zqk");
  EXPECT_EQ(window_->statusPanels[0]->text(), "Ctest result Ok->: 2Bad->: 0");
  // The second package's files have replaced the first's in the image folder, so the comparison is
  // with the RPC package.
  expectImages(BRANNIC_SAMPLE_DIR "/firmware/rpc");
  window_->ButContUpdateClick();
  // The only box of the whole run: the individual updates of a continuous test do not stop for a
  // message.
  EXPECT_EQ(boxes_.texts(), QStringList{"Continious test Stop result saved in userlog folder"});
  const QStringList reports =
      QDir(folder_->path() + "/log/userlog").entryList({"Continious_test_log_*"}, QDir::Files);
  ASSERT_EQ(reports.size(), 1);
  EXPECT_TRUE(read(folder_->path() + "/log/userlog/" + reports[0])
                  .endsWith("Test results -> TestOk: 2 TestBad: 0\r\n"));
}

}  // namespace
}  // namespace brannic
