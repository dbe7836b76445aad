// The main window on program folders the tests build: texts and switches, creation, the
// start-up step with its command line and portal login loop (against the fake portal), the
// device test with the automatic profile (the library's exports scripted), profiles, the timers
// and closing. Dialogs are answered through the window's modal seam and the file chooser.
#include "ui/mainform.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <deque>
#include <memory>

#include "core/ini_file.h"
#include "core/program_folder.h"
#include "fake_library.h"
#include "file_chooser.h"
#include "portal/brannic_routes.h"
#include "portal/fake_portal.h"
#include "recorder.h"
#include "ui/categorypanel.h"
#include "ui/logondialog.h"
#include "ui/modbuspanel.h"
#include "ui/scope.h"
#include "ui/setupdialog.h"
#include "ui/splash.h"
#include "ui/tarvodriver.h"

// Readable failures.
void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace brannic {
namespace {

using tarvo::testing::BrannicPortalRoutes;
using tarvo::testing::FakePortal;

// A failed ASSERT leaves this function but not the calling test, which goes on with the file
// missing and the failure recorded.
void writeFile(const QString& path, const QByteArray& text) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(text);
}

// A file that cannot be opened reads as empty, so checks for contained text fail instead of
// crashing.
QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Gaps are deliberate. The headlines have Col0 and Col5 with nothing between, one test text has a
// name in place of M2, and the open-profile menu has no caption. TextsAndSwitches checks what
// becomes of each.
const QByteArray kLanguage =
    "[Splashscreen]\r\nVersionString=Version\r\n"
    "[HeadAppl]\r\nappl_title=Brannic test\r\nTabSetpoint=Set\r\nTabGraph=Chart\r\n"
    "CategoryPanelSetpoint=Setpoints here\r\nCategoryPanelEventlog=Events\r\n"
    "TrafficButtonOFF=Go\r\nTrafficButtonON=Halt\r\nFileMenu_Caption=Datei\r\n"
    "ComportMenu_Caption=Port\r\nComportMenu_Setup=Choose device\r\n"
    "DialogOpenProfileCaption=Pick a profile\r\nMessageStopLog=Stop the log?\r\n"
    "[Tarvodriver]\r\nButChangeID=Other device\r\nButFWupdate=Firmware\r\nButErrorlog=Errors\r\n"
    "[SetpointHeadlines]\r\nCol0=Name\r\nCol5=Group\r\n"
    "[TestfileComport]\r\nM1=first\r\nErroritemnumberdoesnotmatch=no answer\r\nM3=third\r\n"
    "M4=fourth\r\nM5=profile missing:\r\nM6=no profile for model\r\n";

// A profile with two drawn graph points, one not drawn, and the flash settings.
const QByteArray kProfile =
    "; test profile\r\n[TarvoDevice]\r\nQ0=0;4;120;3\r\nQ1=0;3;10;1\r\n"
    "[Device Main]\r\nEnable=1\r\nR1=1;3;10;1;Regs;\r\n"
    "[Regs]\r\nr1=Limit;x;0;100;0;0;10;6;0;;;;;;Main;\r\n"
    "[GraphPoints]\r\nzeta=Outside:[C];1;255;x;x;x;x;x;x;x;x;x;1\r\n"
    "alpha=Hidden;1;0;x;x;x;x;x;x;x;x;x;0\r\n"
    "beta=Inside;2;65280;x;x;x;x;x;x;x;x;x;1\r\n"
    "[VisibleGraph]\r\ngraph 0=1\r\ngraph 1=1\r\n"
    "[TarvoSection]\r\nEnabled=TRUE\r\nDF_HPM_SETPKTNUM=12\r\nDF_FDCountNum=x7\r\n"
    "ErrorLogOffset=64\r\n";

// Answers the modal dialogs in order; each answer is run on the dialog and gives its result.
using ModalAnswer = std::function<int(QDialog&)>;

// An answer of the logon dialog.
ModalAnswer login(const QString& user, const QString& password, bool offline = false) {
  // Captures by copy, since the answer runs later, when the arguments of login are gone. It sets
  // LoginPassword directly and so needs no helper programs. The cast holds because the modal seam
  // hands answers to the logon dialog alone.
  return [=](QDialog& d) {
    auto& l = static_cast<TTarvoLogOn&>(d);
    l.EditUser->setText(user);
    l.LoginPassword = password;
    l.offLineSessionCheckBox->setChecked(offline);
    return int(QDialog::Accepted);
  };
}

// Builds a program folder, a fake portal and a scripted library for each test. The windows are
// left to create(), so a test can first write the system file and profiles they read. Tests with a
// case table call create() once per case and get new windows on the same folder and portal.
class MainFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    setProgramFolder(dir_.path());
    // The portal comes before writeSystem, which puts its port into the system file.
    portal_ = std::make_unique<FakePortal>();
    routes_ = std::make_unique<BrannicPortalRoutes>(*portal_);
    routes_->addUser("demo", BrannicPortalRoutes::datalogUser("demo", "p2p", "secret"));
    auto barred = BrannicPortalRoutes::datalogUser("pw", "u", "s");
    // With this flag cleared the user has a valid password but is refused the datalogger, which
    // LoginLoop checks.
    barred.flags.reset(10);
    routes_->addUser("barred", barred);
    // The system file names this certificate as PortalCaFile, so the client can verify the fake
    // portal.
    writeFile(path("cfg/portal-ca.pem"), QByteArray::fromStdString(portal_->caPem()));
    writeFile(path("cfg/English.lng"), kLanguage);
    writeFile(path("tarvo_config/standalone.xml"), "<x/>");
    ASSERT_TRUE(
        QFile::copy(QStringLiteral(BRANNIC_SAMPLE_DIR "/cfg/logo.png"), path("cfg/logo.png")));
    writeSystem("[Port]\r\nPortScan=true\r\n[Profile]\r\nAutoloadProfile=true\r\n");
    // Answers pings and gives an empty object for other calls. The first silentPings pings get an
    // empty string, meaning no answer; with silentPings at 2 the third ping is the first to
    // receive pong. Both members are read at call time, so a test may change them after create().
    lib_.rpc = [this](const std::string& url) -> std::string {
      if (url.find("/ping.json") == std::string::npos) return "{}";
      ++pings;
      if (pings <= silentPings) return "";
      return pong;
    };
  }
  // The main window goes first because it was given pointers to the others, and the setup dialog
  // before the device window it refers to. The splash is unregistered before it is destroyed, so
  // no pointer to it stays behind.
  void TearDown() override {
    form.reset();
    setup.reset();
    logon.reset();
    device.reset();
    setSplashscreen(nullptr);
    splash_.reset();
    setProgramFolder(QString());
  }

  QString path(const QString& relative) const { return dir_.filePath(relative); }

  // The system file: the test's sections after the fixed ones (ModelProfile names a missing
  // profile for model 418).
  void writeSystem(const QByteArray& extra) {
    // The extra text comes last and should bring its own section headers; bare keys would fall
    // into [ModelProfile]. Windows made earlier are not updated, so tests call this before
    // create().
    writeFile(path("cfg/system_test.inn"),
              "[System]\r\nLanguageFile_Current=English.lng\r\n"
              "[CommInitTarvo]\r\nEnabled=TRUE\r\nDelayBetweenQuestions=1\r\nPauseTime=5\r\n"
              "[Brannic]\r\nPortalHost=127.0.0.1\r\nPortalPort=" +
                  QByteArray::number(portal_->port()) +
                  "\r\nPortalCaFile=cfg/portal-ca.pem\r\nPortalConnectTimeout=3000\r\n"
                  "PortalTotalTimeout=3000\r\n[ModelFamily]\r\n90417=417\r\n"
                  "[ModelProfile]\r\n417=model\r\n7_99=slave\r\n418=gone\r\n" +
                  extra);
  }

  // The windows as the entry makes them (the splash first, for the paths).
  void create(const QStringList& arguments = {}) {
    // The splash holds the file paths, which the windows created below it take from paths().
    splash_ = std::make_unique<TSplashscreen>();
    setSplashscreen(splash_.get());
    form = std::make_unique<TFormMain>();
    form->InitTimer()->stop();  // the tests run the start-up step themselves
    tarvo_.setTiming(lib_.timing());
    device = std::make_unique<TTarvoDevice>(tarvo_, paths().Systemfile, paths().Languagefile);
    logon = std::make_unique<TTarvoLogOn>();
    setup = std::make_unique<TSetupForm>(*device, paths().Languagefile);
    setup->Wrapper = &tarvo_;
    form->setTarvoDevice(device.get());
    form->setTarvoLogOn(logon.get());
    form->setSetupForm(setup.get());
    form->setArguments(arguments);
    // Takes the place of running a dialog modally and notes which one was asked for. The setup
    // dialog is cancelled every time. The logon dialog uses up one answer per showing and is
    // cancelled once the queue is empty, which is how the tests end a login loop.
    form->setShowModal([this](QDialog& dialog) {
      const bool isLogon = &dialog == logon.get();
      shown << (isLogon ? QStringLiteral("logon") : QStringLiteral("setup"));
      if (!isLogon || answers.empty()) return int(QDialog::Rejected);
      ModalAnswer answer = answers.front();
      answers.pop_front();
      return answer(dialog);
    });
  }
  // Refers into the current splash, so the reference must not be kept across another create().
  const TCurrentInifilesPath& paths() const { return splash_->FCurrentInifilesPath; }

  QTemporaryDir dir_;
  std::unique_ptr<FakePortal> portal_;
  std::unique_ptr<BrannicPortalRoutes> routes_;
  std::unique_ptr<TSplashscreen> splash_;
  test::FakeLibrary lib_;
  TUTarvo tarvo_{test::FakeLibrary::functions()};
  std::unique_ptr<TTarvoDevice> device;
  std::unique_ptr<TTarvoLogOn> logon;
  std::unique_ptr<TSetupForm> setup;
  std::unique_ptr<TFormMain> form;
  test::MessageRecorder messages;
  test::ScriptedFileChooser files{test::ScriptedFileChooser::Saves::Cancelled};
  std::deque<ModalAnswer> answers;
  QStringList shown;
  int pings = 0;
  int silentPings = 0;
  // Both numbers lead to the same profile: [ModelFamily] maps device number 90417 to 417, and the
  // model is 417 as well.
  std::string pong = R"({"response":{"Pong":2718281828,"Devicenumber":90417,"Model":417}})";
};

TEST_F(MainFormTest, TextsAndSwitches) {
  // The switches differ in what they accept. "True", "TRUE" and "true" turn port scan, autoload
  // and log auto-start on, while "yes" does not. The error log entry is shown unless the value is
  // FALSE, so "no" leaves it shown. DebugEnable takes 1 and treats an odd word as off.
  const struct {
    const char* name;
    QByteArray system;
    bool errorlogShown, portScan, autoload, logAutoStart, debugEnable;
  } cases[] = {
      {"missing keys", "", true, false, false, false, false},
      {"ErrorLogEnable FALSE", "[ErrorLog]\r\nErrorLogEnable=FALSE\r\n", false, false, false, false,
       false},
      {"ErrorLogEnable no", "[ErrorLog]\r\nErrorLogEnable=no\r\n", true, false, false, false,
       false},
      {"PortScan True",
       "[Port]\r\nPortScan=True\r\n[Profile]\r\nAutoloadProfile=TRUE\r\n"
       "[LogAutoStart]\r\nEnabled=true\r\n",
       true, true, true, true, false},
      {"PortScan yes", "[Port]\r\nPortScan=yes\r\n", true, false, false, false, false},
      {"DebugEnable 1", "[CommInitModbus]\r\nDebugEnable=1\r\n", true, false, false, false, true},
      {"DebugEnable odd", "[CommInitModbus]\r\nDebugEnable=maybe\r\n", true, false, false, false,
       false},
  };
  for (const auto& c : cases) {
    writeSystem(c.system);
    create();
    EXPECT_EQ(form->Errorlog1()->isVisible(), c.errorlogShown) << c.name;
    EXPECT_EQ(form->doPortScan(), c.portScan) << c.name;
    EXPECT_EQ(form->doAutoloadProfile(), c.autoload) << c.name;
    EXPECT_EQ(form->doLogAutoStart(), c.logAutoStart) << c.name;
    EXPECT_EQ(form->DebugEnable(), c.debugEnable) << c.name;
  }
  // From here on the windows of the last case are checked. The models keep the order of the file,
  // and the entry without a profile on disk is listed too.
  EXPECT_EQ(form->AutoloadModels(), (QStringList{"417=model", "7_99=slave", "418=gone"}));
  // The update step's settings without their section.
  EXPECT_EQ(form->UpdateTimer()->interval(), 1000);
  EXPECT_EQ(form->UpdateTimerCallBackEvents().XAxisJump, 1000u);
  EXPECT_EQ(form->UpdateTimerCallBackEvents().DatalogCount, 50000u);
  // Captions from the language file; a missing key leaves its caption empty.
  EXPECT_EQ(form->windowTitle(), "Brannic test");
  EXPECT_EQ(form->TheTab()->tabText(0), "Set");
  EXPECT_EQ(form->TheTab()->tabText(1), "Chart");
  EXPECT_EQ(form->CategoryPanelSetpoint()->caption(), "Setpoints here");
  EXPECT_EQ(form->CategoryPanelEventlog()->caption(), "Events");
  EXPECT_EQ(form->TrafficButton()->text(), "Go");
  EXPECT_EQ(form->DeviceID()->text(), "Other device");
  EXPECT_EQ(form->but_swupdate()->text(), "Firmware");
  EXPECT_EQ(form->but_errorlog()->text(), "Errors");
  EXPECT_EQ(form->FileMenu()->title(), "Datei");
  EXPECT_EQ(form->Setup1()->text(), "Choose device");
  EXPECT_TRUE(form->OpenProfile2()->text().isEmpty());
  // The list reaches up to the highest key found, Col5, and the missing columns between stay as
  // empty texts so that an index still equals its column number.
  EXPECT_EQ(form->SetpointHeadline(), (QStringList{"Name", "", "", "", "", "Group"}));
  // A text can be asked for by name, in any letter case, or by number, where 5 means M5. An absent
  // number gives an empty text.
  EXPECT_EQ(form->TestComportText(QStringLiteral("ERRORITEMNUMBERDOESNOTMATCH")), "no answer");
  EXPECT_EQ(form->TestComportText(5), "profile missing:");
  EXPECT_EQ(form->TestComportText(7), "");
}

TEST_F(MainFormTest, WideningGivesTheExtraWidthToStatusPanelOne) {
  create();
  form->show();
  form->resize(1100, 600);
  // Lets the layout settle at 1100 pixels before the widths are read; otherwise the comparison
  // would start from stale values.
  QApplication::processEvents();
  const int before[4] = {form->StatusPanel(0)->width(), form->StatusPanel(1)->width(),
                         form->StatusPanel(2)->width(), form->StatusPanel(3)->width()};
  form->resize(1500, 600);
  QApplication::processEvents();
  EXPECT_EQ(form->StatusPanel(0)->width(), before[0]);
  // 1500 less 1100 gives 400 pixels, all of which must land in this panel.
  EXPECT_EQ(form->StatusPanel(1)->width(), before[1] + 400);
  EXPECT_EQ(form->StatusPanel(2)->width(), before[2]);
  EXPECT_EQ(form->StatusPanel(3)->width(), before[3]);
}

TEST_F(MainFormTest, CreationMakesFoldersAndArmsTheTimers) {
  // A user file left from an earlier run, put there before the window exists, to show that
  // creation itself removes it.
  writeFile(path("tarvo_config/users/client.crt"), "c");
  create();
  for (const char* folder : {"Help", "log/userlog", "log/systemlog", "log/exported", "setpoint"})
    EXPECT_TRUE(QFileInfo(path(folder)).isDir()) << folder;
  EXPECT_FALSE(QFile::exists(path("tarvo_config/users/client.crt")));
  EXPECT_TRUE(form->KeepAliveTimer()->isActive());
  EXPECT_EQ(form->KeepAliveTimer()->interval(), 300000);
  // create() has stopped this timer, so its interval is checked and not whether it runs.
  EXPECT_EQ(form->InitTimer()->interval(), 200);
  EXPECT_FALSE(form->UpdateTimer()->isActive());
  EXPECT_EQ(form->TimerLogAutostart()->interval(), 5000);
  // This timer and the one for removing user files wait for their trigger: the end of the start-up
  // step and the closing of the setup dialog.
  EXPECT_FALSE(form->TimerLogAutostart()->isActive());
  EXPECT_EQ(form->TarvoDeleteUsers()->interval(), 30000);
  EXPECT_FALSE(form->TarvoDeleteUsers()->isActive());
  EXPECT_EQ(form->TheTab()->currentWidget(), form->TabGraph());
  EXPECT_FALSE(form->CategoryPanelEventlog()->collapsed());
  EXPECT_EQ(form->MemoEventLog()->parentWidget(), form->CategoryPanelEventlog()->body());
  ASSERT_NE(form->ModbusPanel(), nullptr);
  EXPECT_FALSE(form->ModbusPanel()->isVisible());
  EXPECT_EQ(form->ModbusPanel()->GlobalSysteminiPath, paths().Systemfile);
}

TEST_F(MainFormTest, SetupClosingsArmTheUserFileRemovalOnceEach) {
  create();
  QDir().mkpath(path("elsewhere"));
  writeFile(path("elsewhere/keep.key"), "k");
  for (int closing = 0; closing < 2; ++closing) {
    writeFile(path("tarvo_config/users/client.key"), "k");
    // The link has to be made in the first round. In the second it may still exist from the first,
    // and then link() fails without that being an error.
    ASSERT_TRUE(QFile::link(path("elsewhere/keep.key"), path("tarvo_config/users/link.key")) ||
                closing > 0);
    form->Setup1Click();
    EXPECT_EQ(shown.count("setup"), closing + 1);
    EXPECT_TRUE(form->TarvoDeleteUsers()->isActive()) << closing;
    EXPECT_TRUE(QFile::exists(path("tarvo_config/users/client.key")));  // 30 s later
    // Called directly in place of the 30 second wait. The second round shows that a later closing
    // arms the timer again after it has fired.
    form->TarvoDeleteUsersTimer();
    EXPECT_FALSE(form->TarvoDeleteUsers()->isActive());
    EXPECT_FALSE(QFile::exists(path("tarvo_config/users/client.key"))) << closing;
    // Links are not followed.
    EXPECT_TRUE(QFile::exists(path("elsewhere/keep.key")));
  }
}

TEST_F(MainFormTest, CommandLineInTheStartUp) {
  const QString bad =
      QStringLiteral("Some parameters were not parsed correctly. Closing the program.");
  // The first value has twelve digits, but its two hyphens make it 14 characters long, so it is
  // refused. Each parameter error gives its own message followed by the general one, and the
  // program closes before a dialog appears. A token skips the logon but not the choice of device,
  // as no -devid is given.
  const struct {
    const char* name;
    QStringList arguments;
    QStringList messages;
    bool closed;
    QStringList dialogs;
  } cases[] = {
      {"bad -devid",
       {"-devid", "123-456-789012"},
       {"The value for the -devid parameter must be exactly 12 digits.", bad},
       true,
       {}},
      {"blank -jwt",
       {"-jwt", " "},
       {"A value for the parameter -jwt was not supplied", bad},
       true,
       {}},
      // A token counts as logged in: no logon dialog, the device selection follows.
      {"token", {"-jwt", "abc"}, {}, false, {"setup"}},
      {"no arguments: logon cancelled", {}, {}, true, {"logon"}},
  };
  for (const auto& c : cases) {
    create(c.arguments);
    shown.clear();
    messages.shown.clear();
    // Runs the start-up step directly, since create() has stopped its timer.
    form->InitTimerTimer();
    EXPECT_EQ(messages.texts(), c.messages) << c.name;
    EXPECT_EQ(form->closed(), c.closed) << c.name;
    // Closing during start-up, for bad parameters or a cancelled logon, gives exit code 1;
    // otherwise the code stays 0.
    EXPECT_EQ(form->ExitCode(), c.closed ? 1 : 0) << c.name;
    EXPECT_EQ(shown, c.dialogs) << c.name;
  }
}

TEST_F(MainFormTest, DevidConnectsWhileParsingAndDebugOptionsAct) {
  // The two panel options differ in the case of their value: "TRUE" is not taken as on, "true" is.
  create({"-LoginUserPW", "demo;demo", "-debugShowEEPanel", "TRUE", "-debugShowFlashPanel", "true",
          "-debugContUpdate", "true", "-devid", "012345678901"});
  EXPECT_EQ(form->EvalSystemParameters(), 0);
  // No start-up step has run here, so the device ID can only have been set while the parameters
  // were parsed.
  EXPECT_TRUE(device->DeviceID().startsWith("012345678901"));  // init ran at once
  EXPECT_FALSE(form->ShowEEPanelRequested());
  EXPECT_TRUE(form->ShowFlashPanelRequested());
  EXPECT_TRUE(device->EnableContineousUpdate);
  EXPECT_FALSE(device->Enable_debugShowExtendedVersionInfo);
}

TEST_F(MainFormTest, LoginLoop) {
  const QString wrong = QStringLiteral("Username or password is incorrect.");
  const QString offlineError = QStringLiteral("An error occurred during prepare offline session.");
  // The result tells the endings apart. Cancelling the first dialog gives -1. A refused logon
  // shows the dialog again, and as the answers are used up by then, that one is cancelled and the
  // result is -3. A rejected -LoginUserPW does not end the program: its message appears and the
  // dialog asks next.
  const struct {
    const char* name;
    QStringList arguments;
    std::deque<ModalAnswer> answers;
    int result;
    QStringList dialogs;
    QStringList messages;
    bool local;
  } cases[] = {
      {"dialog cancelled", {}, {}, -1, {"logon"}, {}, false},
      {"wrong password, offline ticked",
       {},
       {login("demo", "nope", true)},
       -3,
       {"logon", "logon"},
       {wrong, offlineError},
       false},
      {"correct -LoginUserPW", {"-LoginUserPW", "demo;demo"}, {}, 0, {}, {}, false},
      {"rejected -LoginUserPW: the dialog asks",
       {"-LoginUserPW", "demo;nope"},
       {login("demo", "demo")},
       0,
       {"logon"},
       {wrong},
       false},
      {"permission flag clear",
       {},
       {login("barred", "pw")},
       -3,
       {"logon", "logon"},
       {"You are not authorized to use the datalogger."},
       false},
      {"offline session prepared", {}, {login("demo", "demo", true)}, 0, {"logon"}, {}, true},
  };
  for (const auto& c : cases) {
    create(c.arguments);
    answers = c.answers;
    shown.clear();
    messages.shown.clear();
    // The parameters come first, because PortalLogin tries the name and password of -LoginUserPW
    // before it shows a dialog.
    ASSERT_EQ(form->EvalSystemParameters(), 0) << c.name;
    EXPECT_EQ(form->PortalLogin(), c.result) << c.name;
    EXPECT_EQ(shown, c.dialogs) << c.name;
    EXPECT_EQ(messages.texts(), c.messages) << c.name;
    // Set by the offline box together with a successful logon; ticking it with a wrong password
    // leaves no local session.
    EXPECT_EQ(form->ApiClient().IsLocalSession(), c.local) << c.name;
    if (c.result == 0) {
      EXPECT_EQ(device->lblConnectedUser->text(), "User: demo") << c.name;
    }
  }
}

TEST_F(MainFormTest, DeviceTestAndAutomaticProfile) {
  // The name has three parts: "model" from the entry 417=model, the language from English.lng, and
  // the extension.
  writeFile(path("profile/model_English.pls"), kProfile);
  writeFile(path("profile/slave_English.pls"), kProfile);
  // The gateway case answers with model 5 and also with slave fields 7 and 99. These form the key
  // 7_99, which selects the slave profile, so they win over the plain model. The default pong is
  // copied into the table before the loop overwrites the member.
  const struct {
    const char* name;
    QByteArray system;
    int silentPings;
    std::string pong;
    QString profile;  // expected plsfile ("" none)
    QStringList messages;
    bool dialog;
  } cases[] = {
      {"answers only the third ping",
       "[Profile]\r\nAutoloadProfile=true\r\n",
       2,
       pong,
       "profile/model_English.pls",
       {},
       false},
      {"never answers",
       "[Profile]\r\nAutoloadProfile=true\r\n",
       100,
       pong,
       "",
       {"no answer"},
       false},
      {"gateway fields",
       "[Profile]\r\nAutoloadProfile=true\r\n",
       0,
       R"({"response":{"Pong":2718281828,"Devicenumber":1,"Model":5,)"
       R"("SlaveDevicenumber":7,"SlaveModel":99}})",
       "profile/slave_English.pls",
       {},
       false},
      {"profile file missing",
       "[Profile]\r\nAutoloadProfile=true\r\n",
       0,
       R"({"response":{"Pong":2718281828,"Devicenumber":90417,"Model":418}})",
       "",
       {"profile missing: " + path("profile/gone")},
       true},
      {"auto off, no profile", "", 0, pong, "", {"no profile for model 417"}, true},
  };
  for (const auto& c : cases) {
    // Has to precede create(), since the switches are read when the windows are made.
    writeSystem(c.system);
    create({"-jwt", "t", "-devid", "012345678901"});
    ASSERT_EQ(form->EvalSystemParameters(), 0);
    // Reset after the parameters are parsed, because -devid may already have talked to the library
    // by then.
    pings = 0;
    silentPings = c.silentPings;
    pong = c.pong;
    device->setInitialized(true);
    files.asked.clear();
    messages.shown.clear();
    form->TestProfileTarvo();
    EXPECT_EQ(paths().plsfile, c.profile.isEmpty() ? QString() : path(c.profile)) << c.name;
    EXPECT_EQ(form->ProfileLoaded(), !c.profile.isEmpty()) << c.name;
    // The test stops at the first answer and gives up after three tries: 2 silent pings make 3,
    // 100 silent pings also make 3, and none makes 1.
    EXPECT_EQ(pings, std::min(3, c.silentPings + 1)) << c.name;
    EXPECT_EQ(messages.texts(), c.messages) << c.name;
    // The file chooser is the fallback when the device answered but no profile could be loaded. A
    // device that stays silent gives a message and no chooser.
    EXPECT_EQ(files.asked.size(), c.dialog ? 1 : 0) << c.name;
    if (!c.profile.isEmpty()) {
      // Opened and reloaded: the question list and the device panel come from it.
      EXPECT_EQ(device->Questions, (QStringList{"0;4;120;3", "0;3;10;1"})) << c.name;
      EXPECT_EQ(form->ModbusPanel()->FMDeviceList.Count(), 1) << c.name;
      EXPECT_EQ(form->windowTitle(), path(c.profile)) << c.name;
    }
  }
  // The last case asked for a file: the entry holds the caption from the language file and the
  // folder the chooser starts in.
  EXPECT_EQ(files.asked.front(), "Pick a profile|" + path("profile"));
}

// The device window's show and close steps take the main window's switches: the profile's error
// log switch and whether the device may be changed (no -devid); they write to its event log.
TEST_F(MainFormTest, DeviceWindowShowAndCloseSteps) {
  // kProfile ends inside [TarvoSection], so the appended line becomes a key of that section.
  // Adding another section to the end of kProfile would move it.
  writeFile(path("profile/model_English.pls"), kProfile + "TarvoErrorlogEnable=true\r\n");
  const struct {
    const char* name;
    QStringList arguments;
    QString device;
    bool errorlogButton, changeButton;
  } cases[] = {
      {"-devid given, the profile enables the error log",
       {"-LoginUserPW", "demo;demo", "-devid", "012345678901"},
       "012345678901",
       true,
       false},
      {"device chosen in the dialog (cancelled), no profile",
       {"-LoginUserPW", "demo;demo"},
       "",
       false,
       true},
  };
  for (const auto& c : cases) {
    create(c.arguments);
    // The full start-up step is needed: with -devid it also finds and loads the profile that
    // enables the error log button.
    form->InitTimerTimer();
    ASSERT_FALSE(form->closed()) << c.name;
    // Compares the first twelve characters, as the ID may be followed by more text. With the setup
    // dialog cancelled it is empty.
    ASSERT_EQ(device->DeviceID().left(12), c.device) << c.name;
    // Empties the log so that the last line checked below comes from showing the window.
    form->MemoEventLog()->clear();
    form->Tarvodebug1()->trigger();
    ASSERT_TRUE(device->isVisible()) << c.name;
    EXPECT_EQ(form->MemoEventLog()->toPlainText().split('\n').last(), "Tarvo form active")
        << c.name;
    EXPECT_EQ(device->statusPanels[1]->text(), "Current DeviceID : " + device->DeviceID())
        << c.name;
    EXPECT_EQ(device->LblTarvo->text(), "ID : " + device->DeviceID()) << c.name;
    EXPECT_EQ(device->ButErorlog->isVisibleTo(device.get()), c.errorlogButton) << c.name;
    EXPECT_EQ(device->butChangeDeviceID->isVisibleTo(device.get()), c.changeButton) << c.name;
    EXPECT_EQ(form->DeviceID()->isVisibleTo(form.get()), c.changeButton) << c.name;
    device->close();
    EXPECT_EQ(form->MemoEventLog()->toPlainText().split('\n').last(), "Tarvo form closed")
        << c.name;
    // A plain hide is no closing.
    device->show();
    // If hiding were logged as closing, the last line would be "Tarvo form closed"; it must still
    // be the one from the show step.
    device->hide();
    EXPECT_EQ(form->MemoEventLog()->toPlainText().split('\n').last(), "Tarvo form active")
        << c.name;
  }
}

TEST_F(MainFormTest, ProfileNamesAndSettings) {
  create();
  // The name of the language file is added with its letter case kept and its extension dropped,
  // also when that is in capitals, is followed by more or is absent.
  const struct {
    const char* language;
    const char* expected;
  } cases[] = {{"english.lng", "base_english.pls"},
               {"Suomi.LNG", "base_Suomi.pls"},
               {"odd.lng.bak", "base_odd.pls"},
               {"plain", "base_plain.pls"}};
  // A copy, because paths() refers to the very field that the loop overwrites.
  const QString saved = paths().Languagefile;
  for (const auto& c : cases) {
    splash_->FCurrentInifilesPath.Languagefile = path("cfg/") + c.language;
    EXPECT_EQ(form->PadCurrentProfileExtension(path("profile/base")), path("profile/") + c.expected)
        << c.language;
  }
  splash_->FCurrentInifilesPath.Languagefile = saved;

  writeFile(path("profile/model_english.pls"), kProfile);
  form->OpenProfile(path("profile/model_english.pls"));
  form->ReadFlashPageSettings(path("profile/model_english.pls"));
  // "_Flash" is put before the extension, and the name is set whether or not the file exists.
  EXPECT_EQ(form->FlashPage().FlashLogProfile, path("profile/model_english_Flash.pls"));
  // The getter gives a path only once the file is there, which is why the same call succeeds after
  // the next line has written it.
  EXPECT_EQ(form->GetFlashLogProfilepath(), "");
  writeFile(path("profile/model_english_Flash.pls"), "[GraphPoints]\r\n");
  EXPECT_EQ(form->GetFlashLogProfilepath(), path("profile/model_english_Flash.pls"));
  EXPECT_EQ(form->GetFlashLogLogpath(), path("log/userlog/"));
  EXPECT_TRUE(form->FlashDatalog1()->isVisible());
  EXPECT_TRUE(form->FlashPage().doFlashPage);
  EXPECT_EQ(form->FlashPage().DF_HPM_SETPKTNUM, 12);
  EXPECT_EQ(form->FlashPage().DF_FDCountNum, 0);  // not a number
  EXPECT_EQ(form->FlashPage().ErrorLogOffset, 64);
  // The file order of the graph points is the channel order; the keys only name them.
  EXPECT_EQ(form->FindGraphNameList(), (QStringList{"Outside:[C]", "Hidden", "Inside"}));
  // Counts the points whose last field is 1: zeta and beta. The hidden alpha still appears in the
  // list of names above.
  EXPECT_EQ(form->GraphEnableCount(), 2);
  EXPECT_EQ(form->currentprofilefile(), path("profile/model_english.pls"));
  EXPECT_TRUE(
      form->MemoEventLog()->toPlainText().contains(path("profile/model_english.pls") + " opened"));

  // A value other than TRUE switches the page off, and its menu entry, shown by the profile
  // before, goes away again.
  writeFile(path("profile/off.pls"), "[TarvoSection]\r\nEnabled=yes\r\n");
  form->ReadFlashPageSettings(path("profile/off.pls"));
  EXPECT_FALSE(form->FlashDatalog1()->isVisible());

  // A cancelled profile dialog leaves no profile.
  files.answer.clear();
  // A profile was open until here, so this also shows that cancelling drops the old one instead of
  // keeping it.
  form->OpenFileProfile();
  EXPECT_FALSE(form->ProfileLoaded());
  EXPECT_TRUE(paths().plsfile.isEmpty());
}

TEST_F(MainFormTest, ClosingWritesLogsAndTheChartBackIntoTheProfile) {
  writeSystem("[CommInitModbus]\r\nDebugEnable=TRUE\r\n");
  writeFile(path("profile/model_English.pls"), kProfile);
  create();
  files.answer = path("profile/model_English.pls");
  form->OpenFileProfile();
  ASSERT_TRUE(form->ProfileLoaded());
  form->AddEvent(QStringLiteral("first event"));
  form->ModbusPanel()->MemoDebug->appendPlainText(QStringLiteral("debug line"));
  // Channel 1 ("Inside") hidden in the chart.
  ASSERT_GE(form->Graph()->channelCount(), 2);
  // The one change made in the chart. On closing it must turn "graph 1" from 1 to 0 and leave
  // "graph 0" alone.
  form->Graph()->channel(1)->setVisible(false);
  form->close();
  EXPECT_TRUE(form->closed());
  const QStringList logs =
      QDir(path("log/systemlog")).entryList(QStringList{"*.log"}, QDir::Files, QDir::Name);
  ASSERT_EQ(logs.size(), 2) << logs.join(' ').toStdString();
  EXPECT_TRUE(logs[0].endsWith("debug.log"));
  EXPECT_TRUE(logs[1].endsWith("eventlog.log"));
  // Cuts the known ending off the first name to get the time stamp. Both logs must carry the same
  // one, so that the files of one closing belong together.
  const QString stamp = logs[0].chopped(int(strlen("debug.log")));
  EXPECT_EQ(logs[1], stamp + "eventlog.log");
  for (const QChar ch : stamp) EXPECT_TRUE(ch.isDigit() || ch == '-') << stamp.toStdString();
  EXPECT_TRUE(readFile(path("log/systemlog/") + logs[0]).contains("debug line\r\n"));
  EXPECT_TRUE(readFile(path("log/systemlog/") + logs[1]).contains("first event\r\n"));

  // Read after the closing, so it sees what was written back.
  const IniFile profile(path("profile/model_English.pls"));
  EXPECT_EQ(profile.readString("VisibleGraph", "graph 0"), "1");
  EXPECT_EQ(profile.readString("VisibleGraph", "graph 1"), "0");
  // Drawn points are written under their keys with the name cut at ":["; others stay.
  EXPECT_EQ(profile.readString("GraphPoints", "zeta"), "Outside;1;255;x;x;x;x;x;x;x;x;x;1");
  EXPECT_EQ(profile.readString("GraphPoints", "alpha"), "Hidden;1;0;x;x;x;x;x;x;x;x;x;0");
  EXPECT_EQ(profile.readString("GraphPoints", "beta"), "Inside;2;65280;x;x;x;x;x;x;x;x;x;1");
  // Every other line stays as it was.
  EXPECT_TRUE(readFile(path("profile/model_English.pls")).startsWith("; test profile\r\n"));
  EXPECT_EQ(profile.readString("Regs", "r1"), "Limit;x;0;100;0;0;10;6;0;;;;;;Main;");
}

TEST_F(MainFormTest, StartUpProfileDialogAndLogAutostart) {
  // Logging starts by itself when port scan, autoload and log auto-start are all on. Without port
  // scan no device test picks a profile, so the file dialog opens instead and the auto-start timer
  // stays off.
  const struct {
    const char* name;
    QByteArray system;
    bool profileDialog, autostart;
  } cases[] = {
      {"all three on",
       "[Port]\r\nPortScan=true\r\n[Profile]\r\nAutoloadProfile=true\r\n"
       "[LogAutoStart]\r\nEnabled=true\r\n",
       false, true},
      {"no log auto-start", "[Port]\r\nPortScan=true\r\n[Profile]\r\nAutoloadProfile=true\r\n",
       false, false},
      {"no port scan", "[Profile]\r\nAutoloadProfile=true\r\n[LogAutoStart]\r\nEnabled=true\r\n",
       true, false},
  };
  for (const auto& c : cases) {
    writeSystem(c.system);
    // The token avoids the logon dialog, and the missing -devid leaves the device window without a
    // device.
    create({"-jwt", "t"});
    files.asked.clear();
    form->InitTimerTimer();
    EXPECT_FALSE(form->InitTimer()->isActive()) << c.name;
    EXPECT_EQ(files.asked.size(), c.profileDialog ? 1 : 0) << c.name;
    EXPECT_EQ(form->TimerLogAutostart()->isActive(), c.autostart) << c.name;
    EXPECT_TRUE(form->DeviceID()->isVisibleTo(form.get())) << c.name;  // no -devid
  }
  // The auto-start's tick switches it off and starts logging, which first connects the device
  // window (here not logged in: the start ends quietly) and then needs a profile.
  messages.shown.clear();
  form->TimerLogAutostartTimer();
  EXPECT_FALSE(form->TimerLogAutostart()->isActive());
  EXPECT_TRUE(messages.texts().isEmpty());
  // Without a device window there is no connection to attempt, so the start goes straight on to
  // the check for a profile.
  form->setTarvoDevice(nullptr);
  form->TimerLogAutostartTimer();
  EXPECT_EQ(messages.texts(), QStringList{"Profile NOT loaded..."});
}

// Logging without a profile says why none was chosen when the device window is switched off.
TEST_F(MainFormTest, ProfileNotLoadedNamesAMissingDeviceSection) {
  // Must match the text in writeSystem byte for byte, line ends included, as it is the search text
  // for the replacement below.
  const QByteArray section = "[CommInitTarvo]\r\nEnabled=TRUE\r\n";
  const struct {
    const char* name;
    QByteArray replacement;
    QString says;
  } cases[] = {
      {"no section", "", "has no section [CommInitTarvo]"},
      {"switched off", "[CommInitTarvo]\r\nEnabled=FALSE\r\n",
       "Enabled of section [CommInitTarvo]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeSystem(
        "[Port]\r\nPortScan=true\r\n[Profile]\r\nAutoloadProfile=true\r\n"
        "[LogAutoStart]\r\nEnabled=true\r\n");
    // Edits the file that writeSystem has just written, because that section is among its fixed
    // parts and cannot be changed through the extra text.
    QFile file(path("cfg/system_test.inn"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QByteArray system = file.readAll();
    file.close();
    // Without this check a change in writeSystem would turn the replacement into a no-op, and the
    // test would run with the section still in place.
    ASSERT_TRUE(system.contains(section));
    // In the first case the section's remaining keys stay in the file and fall to [System], the
    // section before it, so [CommInitTarvo] is truly absent.
    system.replace(section, c.replacement);
    writeFile(path("cfg/system_test.inn"), system);
    create({"-jwt", "t"});
    form->InitTimerTimer();
    messages.shown.clear();
    form->TimerLogAutostartTimer();
    ASSERT_EQ(messages.texts().size(), 1);
    const QString text = messages.texts()[0];
    EXPECT_TRUE(text.startsWith("Profile NOT loaded...\n")) << text.toStdString();
    EXPECT_TRUE(text.contains(c.says)) << text.toStdString();
    EXPECT_TRUE(text.contains(paths().Systemfile)) << text.toStdString();
  }
}

TEST_F(MainFormTest, KeepAliveTickCallsThePortalAndRearms) {
  create();
  // Logs in through the client directly; the logon dialog and the start-up step play no part here.
  ASSERT_EQ(form->ApiClient().Login("demo", "demo"), 0);
  // Counts the portal's recorded requests with exactly this target, so those of the login are left
  // out.
  const auto keepAlives = [this] {
    int n = 0;
    for (const auto& r : portal_->requests()) n += r.target == "/api/v1.2/keepAlive";
    return n;
  };
  form->KeepAliveTimerTimer();
  EXPECT_EQ(keepAlives(), 1);
  EXPECT_TRUE(form->KeepAliveTimer()->isActive());
  EXPECT_EQ(form->KeepAliveTimer()->interval(), 300000);
  // A failed keep-alive is not looked at.
  routes_->setKnobs({500});
  form->KeepAliveTimerTimer();
  // The timer must be running again after a failure too, or a single portal error would end the
  // keep-alive for the rest of the session.
  EXPECT_TRUE(form->KeepAliveTimer()->isActive());
  EXPECT_TRUE(messages.shown.empty());
}

TEST_F(MainFormTest, MenuAndButtonHandlers) {
  create();
  int updates = 0, errorlogs = 0;
  // Connected to the device window's own buttons, to show that the main window's buttons press
  // those and do not do the work themselves.
  QObject::connect(device->BtnUpdate, &QPushButton::clicked, [&] { ++updates; });
  QObject::connect(device->ButErorlog, &QPushButton::clicked, [&] { ++errorlogs; });
  EXPECT_EQ(form->Setup1()->shortcut(), QKeySequence(Qt::Key_F8));
  EXPECT_EQ(form->Tarvodebug1()->shortcut(), QKeySequence(Qt::Key_F11));
  EXPECT_EQ(form->Changelanguage1()->shortcut(), QKeySequence(Qt::Key_F12));
  EXPECT_EQ(form->OpenProfile2()->shortcut(), QKeySequence(Qt::Key_F2));
  form->Tarvodebug1()->trigger();
  EXPECT_TRUE(device->isVisible());
  // Hidden again so that the next check proves the update button shows the window by itself.
  device->hide();
  form->but_swupdate()->click();
  EXPECT_TRUE(device->isVisible());
  EXPECT_EQ(updates, 1);
  form->but_errorlog()->click();
  EXPECT_EQ(errorlogs, 1);
  form->DeviceID()->click();
  form->Setup1()->trigger();
  // One entry from the device button and one from the menu: both lead to the same dialog.
  EXPECT_EQ(shown, (QStringList{"setup", "setup"}));
  form->WindowSetpoint1()->trigger();
  EXPECT_EQ(form->TheTab()->currentWidget(), form->TabSetpoint());
  // The chart's controls go with its page; isVisibleTo gives the answer although the main window
  // is not shown.
  EXPECT_FALSE(form->GraphControlsPanel()->isVisibleTo(form.get()));
  form->WindowGraph1()->trigger();
  EXPECT_EQ(form->TheTab()->currentWidget(), form->TabGraph());
  EXPECT_TRUE(form->GraphControlsPanel()->isVisibleTo(form.get()));
  // Checked just before the close entry is triggered, so that none of the handlers above can have
  // closed the window unnoticed.
  EXPECT_FALSE(form->closed());
  form->Close1()->trigger();
  EXPECT_TRUE(form->closed());
}

TEST_F(MainFormTest, EscapeCloses) {
  create();
  QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  // The key event is handed to the handler directly, so the test depends neither on focus nor on a
  // shown window.
  form->FormKeyDown(&esc);
  EXPECT_TRUE(form->closed());
}

}  // namespace
}  // namespace brannic
