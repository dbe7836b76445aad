// The start-up: configuration check, old system logs, the version line and the order in which
// the windows are created, on program folders the tests build.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/program_folder.h"
#include "core/purge_files.h"
#include "recorder.h"
#include "ui/brannic_entry.h"
#include "ui/splash.h"
#include "ui/windows.h"

namespace brannic {
namespace {

// Creates missing parent folders and replaces old content. The file is closed when f goes out of
// scope, so the text is written before the caller goes on. A failed ASSERT leaves this helper, not
// the calling test.
void writeFile(const QString& path, const QByteArray& text) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(text);
}

// Sets access and modification time to the same whole second. utimensat also accepts a folder,
// which PurgeTest uses to age one.
void setTime(const QString& path, const QDateTime& when) {
  const timespec times[2] = {{when.toSecsSinceEpoch(), 0}, {when.toSecsSinceEpoch(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

// Counts back in local calendar dates, not in 24-hour steps, so a file's date and hour do not
// depend on the time of day at which the test runs.
QDateTime daysAgo(int days, int hour) {
  return QDateTime(QDate::currentDate().addDays(-days), QTime(hour, 0));
}

class ProgramFolder : public ::testing::Test {
 public:
  // BrokenConfigurationStopsTheStart also calls this by hand to rebuild the folder, so it must
  // work more than once on one fixture.
  void SetUp() override {
    setProgramFolder(dir.path());
    writeFile(path("cfg/system_test.inn"),
              "[System]\r\nLanguageFile_Current=English.lng\r\n[Brannic]\r\n"
              "SplashPausePercent=0\r\n");
    writeFile(path("cfg/English.lng"),
              "[Splashscreen]\r\nVersionString=Version\r\nMessageLogFileDeleted=logs done\r\n"
              "MessageMainAppDone=main done\r\nMessageApplicationReady=ready\r\n"
              "MessageFileStructureMissing=structure missing\r\n");
    // QFile::copy does not overwrite, so a logo left by an earlier call has to go first.
    QFile::remove(path("cfg/logo.png"));
    ASSERT_TRUE(
        QFile::copy(QStringLiteral(BRANNIC_SAMPLE_DIR "/cfg/logo.png"), path("cfg/logo.png")));
  }
  // The program folder setting outlives the fixture, while the temporary folder is deleted with
  // it, so the setting must not keep pointing there.
  void TearDown() override { setProgramFolder(QString()); }
  QString path(const char* relative) const { return dir.filePath(QString::fromLatin1(relative)); }

  // Runs the entry; `loop` false runs the real event loop (which must end by itself).
  int run(bool loop = true) {
    EntryHooks hooks;
    hooks.created = [this](const QString& name) {
      created << name;
      // The splash text changes during the start, so it is captured at the moment TSetupForm is
      // reported.
      if (name == QLatin1String("TSetupForm")) infoAtSetup = Splashscreen()->infostring->text();
    };
    if (loop) hooks.loop = [] { return 0; };
    BrannicWindows windows;
    const int result = RunBrannic(*qApp, windows, hooks);
    // windows is local and destroyed on return, so the visibility is read here. main can be null
    // when the start stopped early.
    mainShown = windows.main && windows.main->isVisible();
    return result;
  }

  QTemporaryDir dir;
  test::MessageRecorder messages;
  QStringList created;
  QString infoAtSetup;
  bool mainShown = false;
};

TEST_F(ProgramFolder, NormalStartCreatesTheWindowsInOrder) {
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(created, (QStringList{"TFormMain", "TInputDialog", "TTarvoDevice", "TTarvoLogOn",
                                  "Tlanguagedialog", "TLoadSetpoints", "TSetupForm"}));
  // This is the MessageMainAppDone text: the splash still shows it when TSetupForm is reported,
  // not yet "ready".
  EXPECT_EQ(infoAtSetup, QStringLiteral("main done"));
  EXPECT_TRUE(messages.shown.empty()) << messages.texts().join('|').toStdString();
  EXPECT_TRUE(mainShown);
}

// Each case damages one thing and must end with a non-zero result and no visible main window. A
// missing language file or logo still lets windows be created; a second system file or a missing
// cfg folder stops the start before the first one.
TEST_F(ProgramFolder, BrokenConfigurationStopsTheStart) {
  // Texts beginning with "Error: " stand for the logo's error box; "" is the structure message
  // of a missing language file.
  const QString incorrect =
      QStringLiteral("Error incorrect systemfile or languagefile application will close");
  const struct {
    const char* name;
    std::function<void(ProgramFolder&)> spoil;
    QStringList messages;
    bool windowsCreated;
  } cases[] = {
      {"two system files",
       [](ProgramFolder& f) { writeFile(f.path("cfg/system_b.inn"), "[System]\r\n"); },
       {incorrect, ""},
       false},
      {"no cfg folder",
       [](ProgramFolder& f) { QDir(f.path("cfg")).removeRecursively(); },
       {incorrect, "Error: ", ""},
       false},
      {"language file missing",
       [](ProgramFolder& f) { QFile::remove(f.path("cfg/English.lng")); },
       {incorrect},
       true},
      {"logo missing",
       [](ProgramFolder& f) { QFile::remove(f.path("cfg/logo.png")); },
       {"Error: "},
       true},
  };
  for (const auto& c : cases) {
    // The previous case damaged the folder, so it is rebuilt from nothing at the same path. SetUp
    // does not reset the recorded lists, which is why they are cleared separately below.
    QDir(dir.path()).removeRecursively();
    QDir().mkpath(dir.path());
    SetUp();
    c.spoil(*this);
    created.clear();
    messages.shown.clear();
    // The real event loop runs here, so a start that did not end it would hang the test rather
    // than fail an expectation.
    EXPECT_NE(run(/*loop=*/false), 0) << c.name;
    EXPECT_FALSE(mainShown) << c.name;
    EXPECT_EQ(!created.isEmpty(), c.windowsCreated) << c.name;
    QStringList texts = messages.texts();
    // Cutting the logo error to its prefix lets the table fix the number and order of the boxes
    // without the reason text. The failure output still prints the full texts.
    for (QString& t : texts)
      if (t.startsWith(QStringLiteral("Error: "))) t = QStringLiteral("Error: ");
    EXPECT_EQ(texts, c.messages) << c.name << ": " << messages.texts().join('|').toStdString();
  }
}

TEST_F(ProgramFolder, OddLanguageAndSystemFilesGiveEmptyTexts) {
  QByteArray binary;
  // 37 is odd, so each run of 256 bytes holds every byte value once, including zero, CR and LF.
  for (int i = 0; i < 4096; ++i) binary.append(static_cast<char>((i * 37 + 11) & 0xFF));
  // A real section header followed by a key name without '=': the next byte is (100 * 37 + 11) &
  // 0xFF = 0x7F, so VersionString still has no value.
  binary.insert(100, "\r\n[Splashscreen]\r\nVersionString");
  const struct {
    const char* name;
    QByteArray language;
  } cases[] = {{"empty", ""}, {"binary", binary}, {"no section", "[Other]\r\nA=1\r\n"}};
  for (const auto& c : cases) {
    writeFile(path("cfg/English.lng"), c.language);
    messages.shown.clear();
    TSplashscreen splash;
    EXPECT_TRUE(messages.shown.empty()) << c.name;
    EXPECT_TRUE(splash.MessagesText.MessageFileStructureMissing.isEmpty()) << c.name;
    EXPECT_TRUE(splash.MessagesText.MessageMainAppDone.isEmpty()) << c.name;
    // The version line is word, space, numbers, so an empty word leaves the space in front.
    EXPECT_TRUE(splash.ver_lab->text().startsWith(QLatin1Char(' '))) << c.name;
    // An unusable language file alone does not stop the start, in contrast to the system file
    // below.
    EXPECT_FALSE(splash.TerminateRequested) << c.name;
  }
  // A binary system file names no language file: the start stops with the English message.
  writeFile(path("cfg/system_test.inn"), binary);
  messages.shown.clear();
  TSplashscreen splash;
  EXPECT_TRUE(splash.TerminateRequested);
  EXPECT_EQ(messages.texts().value(0),
            QStringLiteral("Error incorrect systemfile or languagefile application will close"));
}

TEST(VersionLine, PartsInOrder) {
  EXPECT_EQ(VersionLine(QStringLiteral("Version"), 2, 3, 4, 56),
            QStringLiteral("Version 2.3.4 Build: 56"));
}

// Adds a system log folder whose entries lie on both sides of the 30-day limit.
class PurgeTest : public ProgramFolder {
 protected:
  void SetUp() override {
    ProgramFolder::SetUp();
    // The two 30-day files differ in hour to test the edge of a day, and c30midnight has no
    // extension to test the masks.
    const struct {
      const char* name;
      int days, hour;
    } files[] = {{"log/systemlog/a29.txt", 29, 10},
                 {"log/systemlog/b30.txt", 30, 10},
                 {"log/systemlog/c30midnight", 30, 0},
                 {"log/systemlog/today.txt", 0, 0}};
    for (const auto& f : files) {
      writeFile(path(f.name), "x");
      setTime(path(f.name), daysAgo(f.days, f.hour));
    }
    QDir().mkpath(path("log/systemlog/old"));
    // At 90 days the folder is older than any file here, so it would be counted if age alone
    // decided.
    setTime(path("log/systemlog/old"), daysAgo(90, 10));
  }
  QStringList left() const {
    return QDir(path("log/systemlog"))
        .entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
  }
  QString mask() const { return path("log/systemlog/*.*"); }
};

TEST_F(PurgeTest, CountsCalendarDaysAndNeverFolders) {
  // b30.txt and c30midnight count, so "*.*" also matches a name without a dot.
  EXPECT_EQ(SearchPurgeFiles(mask(), 30, false), 2);
  // One day more leaves one file. By age that can only be the older of the two, c30midnight, which
  // lies exactly on the day's edge.
  EXPECT_EQ(SearchPurgeFiles(mask(), 31, false), 1);
  // c30midnight does not match "*.txt", which leaves b30.txt.
  EXPECT_EQ(SearchPurgeFiles(path("log/systemlog/*.txt"), 30, false), 1);
  EXPECT_EQ(SearchPurgeFiles(path("log/absent/*.*"), 30, false), 0);
}

TEST_F(PurgeTest, AnswerNoKeepsEverythingYesDeletesTheOldOnes) {
  const QStringList all = left();
  messages.confirmAnswer = false;
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(messages.questions,
            QStringList{QStringLiteral("Systemlog contain 2 old files > 30 days. Delete files?")});
  EXPECT_EQ(left(), all);
  messages.confirmAnswer = true;
  // The refused first run left the files in place, so the same fixture can be started again with
  // the other answer.
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(left(), (QStringList{"a29.txt", "old", "today.txt"}));
}

TEST_F(PurgeTest, AFailedDeletionIsCountedOrRaised) {
  // Replaces the real deletion: b30.txt is reported as failed and stays, other paths are really
  // unlinked.
  auto refuseB = [](const QByteArray& p) {
    return p.endsWith("b30.txt") ? false : ::unlink(p.constData()) == 0;
  };
  // The result counts the files found old enough, not those removed: c30midnight goes, b30.txt
  // stays, and the answer is 2.
  EXPECT_EQ(PurgeFiles(mask(), 30, false, refuseB), 2);
  EXPECT_EQ(left(), (QStringList{"a29.txt", "b30.txt", "old", "today.txt"}));
  try {
    // b30.txt is the one old file left from the call above, so with the flag set its failure must
    // raise.
    PurgeFiles(mask(), 30, true, refuseB);
    ADD_FAILURE() << "no error raised";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(QString::fromLocal8Bit(e.what()).startsWith(
        QStringLiteral("PurgFiles() Failed on file\r\n") + path("log/systemlog/b30.txt")));
  }
}

}  // namespace
}  // namespace brannic
