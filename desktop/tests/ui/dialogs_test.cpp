// The device selection dialog (through the function table and a scripted portal client) and
// the language dialog (its restart through a process-starter seam, and once for real).
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "core/ini_file.h"
#include "core/program_folder.h"
#include "fake_library.h"
#include "helper_scripts.h"
#include "recorder.h"
#include "ui/languageform.h"
#include "ui/setupdialog.h"
#include "ui/tarvodriver.h"

namespace brannic {
namespace {

// A portal client whose answers the test sets. It notes each device id it is asked for, which
// shows both whether the portal was reached and in what form the id was sent. Credentials are
// filled in even when deviceResult is a refusal, so the caller has to go by the result.
class ScriptedPortal : public TApiClient {
 public:
  int GetTarvoUserInfo(const QString& deviceID, TCredentials& credentials) override {
    askedFor << deviceID;
    credentials = TCredentials{"p2p", "secret"};
    return deviceResult;
  }
  int GetOfflineSessionCredentials(TCredentials& credentials) const override {
    credentials = TCredentials{"offline", "pw"};
    return 0;
  }
  bool IsLocalSession() const override { return local; }
  int deviceResult = 0;
  bool local = false;
  QStringList askedFor;
};

// Builds a device window and the selection dialog on it over the fake library, with a program
// folder of its own for each test. The message recorder is a member, so it is installed before
// SetUp creates the windows and outlives them.
class SetupDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setProgramFolder(dir.path());
    QDir(dir.path()).mkpath(QStringLiteral("tarvo_config"));
    QFile doc(dir.path() + "/tarvo_config/standalone.xml");
    ASSERT_TRUE(doc.open(QIODevice::WriteOnly));
    doc.write("<x/>");
    doc.close();
    systemFile = dir.path() + "/system_test.inn";
    QFile f(systemFile);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // This domain is what the dialog appends to a bare id: "123456789012" becomes
    // "123456789012.dev.example.test".
    f.write("[CommInitTarvo]\r\nEnabled=TRUE\r\nDomain=dev.example.test\r\n");
    f.close();
    tarvo.setTiming(lib.timing());
    portal.SetAccessToken("token");
    device = std::make_unique<TTarvoDevice>(tarvo, systemFile, QString());
    dialog = std::make_unique<TSetupForm>(*device, QString());
    dialog->ApiClient = &portal;
    dialog->Wrapper = &tarvo;
    // Counts the calls, so the tests can tell that a connection triggers exactly one and a refusal
    // none.
    dialog->TestProfileTarvo = [this] { ++tested; };
    dialog->FormInit();
    dialog->open();
  }
  // The dialog was built on a reference to the device window, so it goes first.
  void TearDown() override {
    dialog.reset();
    device.reset();
    setProgramFolder(QString());
  }

  QTemporaryDir dir;
  QString systemFile;
  test::FakeLibrary lib;
  test::MessageRecorder boxes;
  TUTarvo tarvo{test::FakeLibrary::functions()};
  ScriptedPortal portal;
  std::unique_ptr<TTarvoDevice> device;
  std::unique_ptr<TSetupForm> dialog;
  int tested = 0;
};

// The rows share one dialog and one device window, so the loop resets every record and setting
// before each. The second row shows that the domain is recognised whatever its case: the typed
// text stays as it is, no second domain is appended, and the portal is still asked for the bare
// "123456789012".
TEST_F(SetupDialogTest, OkConnectsOrReports) {
  const QString offline = QStringLiteral(
      "You cannot connect to the remote device \"123456789012.dev.example.test\" during an "
      "offline session.");
  const struct {
    const char* name;
    const char* typed;
    int portalResult;
    bool local;
    bool loggedIn;
    QString box;      // the box after Ok
    QString warning;  // "" for none
    bool connected;
  } cases[] = {
      {"bare id", "123456789012", 0, false, true, "123456789012.dev.example.test", "", true},
      {"domain in capitals", "123456789012.DEV.Example.TEST", 0, false, true,
       "123456789012.DEV.Example.TEST", "", true},
      {"offline session, not local", "123456789012", 0, true, true, "123456789012.dev.example.test",
       offline, false},
      {"portal refuses", "123456789012", -3, false, true, "123456789012.dev.example.test",
       "You do not have permission to access this device \"123456789012.dev.example.test\"", false},
      {"other failure", "123456789012", 0, false, false, "123456789012.dev.example.test",
       "An error occurred when initializing communication to the device.", false},
  };
  for (const auto& c : cases) {
    boxes.shown.clear();
    portal.askedFor.clear();
    portal.deviceResult = c.portalResult;
    portal.local = c.local;
    // A plain client that was never given an access token plays the user who is not logged in.
    TApiClient loggedOut;
    dialog->ApiClient = c.loggedIn ? static_cast<TApiClient*>(&portal) : &loggedOut;
    tested = 0;
    // Zero is QDialog::Rejected, so an Accepted left by the row before cannot pass for this row's
    // result.
    dialog->setResult(0);
    dialog->open();
    dialog->txtRemote->setText(QString::fromLatin1(c.typed));
    QTest::keyClick(dialog->txtRemote, Qt::Key_Return);  // Enter anywhere is Ok
    EXPECT_EQ(dialog->txtRemote->text(), c.box) << c.name;
    EXPECT_EQ(dialog->result() == QDialog::Accepted, c.connected) << c.name;
    EXPECT_EQ(dialog->isVisible(), !c.connected) << c.name;
    EXPECT_EQ(tested, c.connected ? 1 : 0) << c.name;
    if (c.warning.isEmpty()) {
      EXPECT_TRUE(boxes.shown.empty()) << c.name;
      EXPECT_EQ(device->DeviceID(), c.box) << c.name;
      EXPECT_EQ(portal.askedFor, QStringList{"123456789012"}) << c.name;
      EXPECT_EQ(device->LblTarvo->text(), QStringLiteral("ID : ") + c.box) << c.name;
    } else {
      // Must stop the test on a mismatch, because the next lines index the first box.
      ASSERT_EQ(boxes.shown.size(), 1u) << c.name;
      EXPECT_EQ(boxes.shown[0].first, MessageKind::Warning);
      EXPECT_EQ(boxes.shown[0].second, c.warning) << c.name;
    }
  }
}

// In a local session a device can be connected when the search has found it. The same id without a
// search gets the offline warning in the test above.
TEST_F(SetupDialogTest, LocalListPicksAndConnectsOffline) {
  lib.localDevices = {"123456789012abc", "210987654321"};
  portal.local = true;
  EXPECT_TRUE(dialog->ListBoxLocalDevices->isHidden());
  dialog->ButDeviceSearch->click();
  ASSERT_EQ(dialog->ListBoxLocalDevices->count(), 2);
  // The library's entry has three more characters; the list shows only the first 12, and
  // IsLocalDevice matches on that id even with a domain behind it.
  EXPECT_EQ(dialog->ListBoxLocalDevices->item(0)->text(), QStringLiteral("123456789012"));
  EXPECT_TRUE(dialog->IsLocalDevice(QStringLiteral("123456789012.dev.example.test")));
  EXPECT_FALSE(dialog->IsLocalDevice(QStringLiteral("999999999999")));
  const QRect where =
      dialog->ListBoxLocalDevices->visualItemRect(dialog->ListBoxLocalDevices->item(0));
  // An item view takes its mouse events on the viewport, and visualItemRect gives viewport
  // coordinates, so the click must go there and not to the list itself.
  QTest::mouseClick(dialog->ListBoxLocalDevices->viewport(), Qt::LeftButton, {}, where.center());
  EXPECT_EQ(dialog->txtRemote->text(), QStringLiteral("123456789012"));
  EXPECT_TRUE(dialog->ListBoxLocalDevices->isHidden());
  dialog->ButCommOk->click();
  EXPECT_TRUE(boxes.shown.empty()) << boxes.texts().join('|').toStdString();
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  EXPECT_TRUE(device->IsLocalDevice);
  // FormInit hides the list again but keeps its entries.
  dialog->FormInit();
  EXPECT_TRUE(dialog->ListBoxLocalDevices->isHidden());
  EXPECT_EQ(dialog->ListBoxLocalDevices->count(), 2);
  EXPECT_TRUE(dialog->txtRemote->text().isEmpty());
}

// Leaves a complete id in the box, so that an unwanted connection attempt would show in askedFor
// and in the counter.
TEST_F(SetupDialogTest, EscapeClosesWithoutConnecting) {
  dialog->txtRemote->setText(QStringLiteral("123456789012"));
  QTest::keyClick(dialog.get(), Qt::Key_Escape);
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(dialog->result(), QDialog::Rejected);
  EXPECT_TRUE(portal.askedFor.isEmpty());
  EXPECT_EQ(tested, 0);
}

// Ping takes the id as typed: unlike Ok it appends no domain, neither in the box nor in the
// message. Both failures, a refusal by the portal and a missing login, give their own text and
// leave the dialog open for another try.
TEST_F(SetupDialogTest, PingKeepsTheDialogOpen) {
  portal.deviceResult = -3;
  dialog->txtRemote->setText(QStringLiteral("123456789012"));
  dialog->butping->click();
  EXPECT_EQ(boxes.texts(),
            QStringList{"You do not have permission to access this device \"123456789012\""});
  EXPECT_EQ(dialog->txtRemote->text(), QStringLiteral("123456789012"));
  TApiClient loggedOut;
  dialog->ApiClient = &loggedOut;
  // Emptied so that the next comparison sees the second message alone.
  boxes.shown.clear();
  dialog->butping->click();
  EXPECT_EQ(boxes.texts(),
            QStringList{"An error occurred when trying to initialize the tarvo connection."});
  EXPECT_TRUE(dialog->isVisible());
}

// Gives each test a configuration folder with a system file and two language files. The restart is
// replaced by records, so no process is started unless a test builds the dialog itself.
class LanguageDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The slash at the end is needed, as file names are simply appended to this path.
    paths.configpath = dir.path() + "/cfg/";
    paths.Systemfile = paths.configpath + "system_t.inn";
    paths.Languagefile = paths.configpath + "English.lng";
    QDir().mkpath(paths.configpath);
    // The case differs from the file's name English.lng on purpose: the selection has to match
    // regardless of it. The Other key is there to show that saving keeps unrelated entries.
    write(paths.Systemfile, "[System]\r\nLanguageFile_Current=english.LNG\r\nOther=1\r\n");
    write(paths.Languagefile, "[Language]\r\nbutsave=Store\r\nrestart=Restarting\r\n");
    // An empty language file is still offered as a choice, which is why the tests expect two
    // items.
    write(paths.configpath + "Dansk.lng", "");
  }
  static void write(const QString& path, const QByteArray& text) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
  }
  // Call it after the test has written its files, since the dialog takes its list and selection
  // from them. Program and arguments are joined with bars, so an argument with a space or
  // semicolon, such as "a;b c", can be seen to stay in one piece.
  std::unique_ptr<Tlanguagedialog> make() {
    auto d = std::make_unique<Tlanguagedialog>(paths);
    d->StartProcess = [this](const QString& program, const QStringList& args) {
      started << program + "|" + args.join('|');
      return true;
    };
    d->Quit = [this] { ++quits; };
    d->RestartProgram = QStringLiteral("/opt/brannic/brannic");
    d->RestartArguments = {"-devid", "012345678901", "-LoginUserPW", "a;b c"};
    d->FormShow();
    return d;
  }
  QTemporaryDir dir;
  TCurrentInifilesPath paths;
  test::MessageRecorder boxes;
  QStringList started;
  int quits = 0;
};

// The row without language files must stay last: it deletes both, and nothing in the loop writes
// them again. It also leaves the system file as the row before wrote it.
TEST_F(LanguageDialogTest, GroupAndSelection) {
  const struct {
    const char* name;
    const char* current;  // nullptr: no language files at all
    int items;
    const char* selected;
  } cases[] = {
      {"other case", "english.LNG", 2, "English.lng"},
      {"no such file", "Suomi.lng", 2, ""},
      {"no language files", nullptr, 0, ""},
  };
  for (const auto& c : cases) {
    if (c.current) {
      write(paths.Systemfile, QByteArray("[System]\r\nLanguageFile_Current=") + c.current + "\r\n");
    } else {
      QFile::remove(paths.Languagefile);
      QFile::remove(paths.configpath + "Dansk.lng");
    }
    auto d = make();
    EXPECT_EQ(d->items.size(), c.items) << c.name;
    EXPECT_EQ(d->selectedLanguage(), QString::fromLatin1(c.selected)) << c.name;
    // With nothing selected, the button must neither start a process nor quit, and the system file
    // must stay the same byte for byte.
    if (c.selected[0] == 0) {
      const QByteArray before = [&] {
        QFile f(paths.Systemfile);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
      }();
      d->Button->click();
      EXPECT_TRUE(started.isEmpty()) << c.name;
      EXPECT_EQ(quits, 0) << c.name;
      QFile f(paths.Systemfile);
      f.open(QIODevice::ReadOnly);
      EXPECT_EQ(f.readAll(), before) << c.name;
    }
  }
}

TEST_F(LanguageDialogTest, SaveWritesTheChoiceAndRestartsWithTheSameArguments) {
  auto d = make();
  EXPECT_EQ(d->Button->text(), QStringLiteral("Store"));
  for (QRadioButton* item : d->items)
    if (item->text() == QLatin1String("Dansk.lng")) item->setChecked(true);
  d->Button->click();
  const IniFile system(paths.Systemfile);
  EXPECT_EQ(system.readString("System", "LanguageFile_Current"), QStringLiteral("Dansk.lng"));
  EXPECT_EQ(system.readString("System", "Other"), QStringLiteral("1"));
  EXPECT_EQ(boxes.texts(), QStringList{"Restarting"});
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(started, QStringList{"/opt/brannic/brannic|-devid|012345678901|-LoginUserPW|a;b c"});
}

// StartProcess is left as the dialog sets it up, so a real process starts and the arguments pass
// through the system; only Quit is replaced.
TEST_F(LanguageDialogTest, RealRestartReceivesTheArguments) {
  const QString record = dir.filePath(QStringLiteral("args"));
  // The script writes one argument per line to a temporary name and then renames it, so the record
  // is complete once it exists. The single arg() call fills all three %1 places, and the quoted
  // "$@" keeps "a;b c" as one argument.
  const QString program = test::writeScript(
      dir.path(), QStringLiteral("restarted"),
      QStringLiteral("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '%1.tmp'; mv '%1.tmp' '%1'")
          .arg(record));
  auto d = std::make_unique<Tlanguagedialog>(paths);
  d->Quit = [this] { ++quits; };
  d->RestartProgram = program;
  d->RestartArguments = {"-devid", "012345678901", "-LoginUserPW", "a;b c"};
  d->FormShow();
  // A choice is needed here, because the button does nothing without one.
  d->items.front()->setChecked(true);
  d->Button->click();
  // The script runs on its own time, so the test waits for its record, for 10 seconds at most.
  EXPECT_TRUE(QTest::qWaitFor([&] { return QFile::exists(record); }, 10000));
  QFile f(record);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), QByteArray("-devid\n012345678901\n-LoginUserPW\na;b c\n"));
}

}  // namespace
}  // namespace brannic
