/*
 * Exercises the Tarvo device window without hardware or a portal: a fake library answers its
 * requests and a scripted client supplies its credentials. Cycle tests connect, set a list of
 * question strings and start the log; the window's timers then send the questions while the test
 * spins the event loop. Each URL lands in a shared request list, and the values sent back follow
 * from the address asked for, so both request order and result string can be predicted. Other
 * tests call the handlers directly. The window is built after the system file is written and
 * destroyed before the program folder is cleared.
 */
#include "ui/tarvodriver.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <map>

#include "core/ini_file.h"
#include "core/program_folder.h"
#include "fake_library.h"
#include "recorder.h"
#include "ui/cycletable.h"

namespace brannic {
namespace {

// A portal client that answers from fields, without a portal.
class ScriptedPortal : public TApiClient {
 public:
  // The credentials are filled in even when deviceResult reports a failure, so a test can script
  // the status and the user name independently of each other.
  int GetTarvoUserInfo(const QString& deviceID, TCredentials& credentials) override {
    askedFor = deviceID;
    credentials = device;
    return deviceResult;
  }
  int GetOfflineSessionCredentials(TCredentials& credentials) const override {
    credentials = offline;
    return 0;
  }
  bool IsLocalSession() const override { return local; }

  TCredentials device{"p2p", "secret"};
  TCredentials offline{"offline", "pw"};
  int deviceResult = 0;
  bool local = false;
  QString askedFor;
};

// Holds the window together with everything it talks to. Tests adjust the portal, errorFor or
// shortFor first and then reach the window through window() or connected().
class DeviceWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    setProgramFolder(dir_.path());
    QDir(dir_.path()).mkpath("cfg");
    QDir(dir_.path()).mkpath("tarvo_config");
    QFile doc(dir_.path() + "/tarvo_config/standalone.xml");
    ASSERT_TRUE(doc.open(QIODevice::WriteOnly));
    doc.write("<x/>");
    doc.close();
    systemFile_ = dir_.path() + "/cfg/system_test.inn";
    writeSystemFile("devices.example.test");
    tarvo_.setTiming(lib_.timing());
    portal_.SetAccessToken("token");
    // Answers every read with as many values as asked (the value is the address).
    lib_.rpc = [this](const std::string& url) -> std::string {
      // Recorded before any branch, so requests that get an error or a short answer count as well.
      requests.push_back(url);
      // Matched as a substring of the URL. Patterns carry the closing quote of the number, so
      // address 120 does not also match 1200.
      if (errorFor && url.find(errorFor) != std::string::npos)
        return R"({"error":{"event":1,"header":"h","body":"device error","detail":"d"}})";
      const auto at = url.find("\"address\":\"");
      const auto len = url.find("\"length\":\"");
      if (at == std::string::npos || len == std::string::npos) return "{}";
      // The offset 11 is the length of the search text "address":" with its quotes, as 10 is for
      // "length":" below. stoi stops at the quote after the digits.
      const int address = std::stoi(url.substr(at + 11));
      int count = std::stoi(url.substr(len + 10));
      // One value fewer than asked, with otherwise well-formed JSON: a length of 6 is answered
      // with five values.
      if (shortFor && url.find(shortFor) != std::string::npos) --count;
      std::string data;
      // Address 120 with length 2 gives {"value":120},{"value":121}; the comma goes before every
      // entry but the first.
      for (int i = 0; i < count; ++i)
        data += (i ? "," : "") + std::string("{\"value\":") + std::to_string(address + i) + "}";
      return R"({"response":{"data":[)" + data + "]}}";
    };
  }
  void TearDown() override {
    // The window goes first, while the program folder is still set and the temporary directory
    // still exists.
    window_.reset();
    setProgramFolder(QString());
  }
  void writeSystemFile(const QString& domain) {
    QFile f(systemFile_);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(QStringLiteral("[CommInitTarvo]\r\nDelayBetweenQuestions=1\r\nPauseTime=5\r\n"
                           "Enabled=TRUE\r\nDomain=%1\r\n")
                .arg(domain)
                .toLatin1());
  }
  // Built on first use, so a test can prepare the fixture beforehand. After window_.reset() the
  // next call makes a fresh window, and references taken earlier are no longer valid.
  TTarvoDevice& window() {
    if (!window_) window_ = std::make_unique<TTarvoDevice>(tarvo_, systemFile_, QString());
    return *window_;
  }
  // Returns a window that is ready for startLog(). Both checks are needed because init() can
  // return 0 and still leave the window uninitialized. They are EXPECTs since the fatal ASSERT
  // macros only work in functions returning void.
  TTarvoDevice& connected(const QStringList& questions) {
    EXPECT_EQ(window().init("012345678901", &portal_), 0);
    EXPECT_TRUE(window().isInitialized());
    window().setQuestions(questions);
    return window();
  }

  QTemporaryDir dir_;
  QString systemFile_;
  test::FakeLibrary lib_;
  test::MessageRecorder boxes_;
  TUTarvo tarvo_{test::FakeLibrary::functions()};
  ScriptedPortal portal_;
  // Declared after tarvo_ and portal_, which it uses, so it would also be destroyed before them.
  std::unique_ptr<TTarvoDevice> window_;
  std::vector<std::string> requests;
  // A null pointer switches the behaviour off; otherwise it points at a string literal that the
  // URL is searched for.
  const char* errorFor = nullptr;
  const char* shortFor = nullptr;
};

// The domain from the system file is joined to a bare id with a dot. An id that already ends in
// it, whatever the letter case, stays as typed. The portal is asked for the bare number in both
// cases, while the full name is what gets saved under Device.
TEST_F(DeviceWindowTest, DomainIsAppendedUnlessPresent) {
  struct Case {
    QString id, expected;
  } cases[] = {{"012345678901", "012345678901.devices.example.test"},
               {"012345678901.DEVICES.Example.test", "012345678901.DEVICES.Example.test"}};
  for (const auto& c : cases) {
    window_.reset();
    EXPECT_EQ(window().init(c.id, &portal_), 0);
    EXPECT_EQ(window().DeviceID(), c.expected);
    EXPECT_EQ(portal_.askedFor, "012345678901");
    EXPECT_EQ(IniFile(systemFile_).readString("CommInitTarvo", "Device"), c.expected);
  }
}

TEST_F(DeviceWindowTest, ConnectionOutcomes) {
  {
    // This client was never given an access token, unlike portal_, which gets one in SetUp.
    TApiClient loggedOut;
    EXPECT_EQ(window().init("012345678901", &loggedOut), -2);
    EXPECT_FALSE(window().isInitialized());
  }
  // A local session is refused with 1030 until the window is marked as a local device.
  portal_.local = true;
  EXPECT_EQ(window().init("012345678901", &portal_), 1030);
  window().IsLocalDevice = true;
  EXPECT_EQ(window().init("012345678901", &portal_), 0);
  EXPECT_TRUE(window().isInitialized());

  window_.reset();
  portal_.local = false;
  // A portal failure and an empty user name both end in -3; only the reason in brackets on the
  // label tells them apart.
  portal_.deviceResult = -3;
  EXPECT_EQ(window().init("012345678901", &portal_), -3);
  EXPECT_EQ(window().LblTarvo->text(), "Not authorized to device \"012345678901\" (status not ok)");
  portal_.deviceResult = 0;
  portal_.device.Username.clear();
  EXPECT_EQ(window().init("012345678901", &portal_), -3);
  EXPECT_TRUE(window().LblTarvo->text().endsWith("(creds.Username not ok)"));

  window_.reset();
  portal_.device.Username = "p2p";
  // With this startup status init() still returns 0, so only isInitialized() and the label show
  // that there is no connection.
  lib_.startup.statuses = {2};
  EXPECT_EQ(window().init("012345678901", &portal_), 0);
  EXPECT_FALSE(window().isInitialized());
  EXPECT_EQ(window().LblTarvo->text(), "NOT CONNECTED TO BASESTATION!");
}

// A question reads object;kind;address;count, where kind 4 goes to the datapoint call and kind 3
// to the setpoint call. "0;4;120;2" therefore yields 120 and 121, and each value is followed by ";
// " in the result string.
TEST_F(DeviceWindowTest, CompleteCycleFiresOnceWithValuesInQuestionOrder) {
  TTarvoDevice& w = connected({"0;4;120;2", "1;3;7;1", "0;4;300;3"});
  QStringList cycles;
  int updates = 0;
  w.OnCycleDone = [&] { cycles << w.TarvoResultstring; };
  w.MainUpdateStep = [&] { ++updates; };
  w.startLog();
  // Waits for at least one cycle, as more may finish before the condition is polled again; the
  // checks below hold for any number.
  ASSERT_TRUE(QTest::qWaitFor([&] { return cycles.size() >= 1; }, 10000));
  w.stopLog();
  EXPECT_EQ(cycles.front(), "120; 121; 7; 300; 301; 302; ");
  EXPECT_EQ(updates, cycles.size());
  ASSERT_GE(requests.size(), 3u);
  EXPECT_NE(requests[0].find("/datapointReadValue.json?json="), std::string::npos);
  EXPECT_NE(requests[1].find("/setpointReadValue.json?json="), std::string::npos);
  EXPECT_NE(requests[1].find(R"("obj":"1")"), std::string::npos);
}

// An answer with too few values abandons the cycle, so OnCycleDone is not called and no partial
// result gets out.
TEST_F(DeviceWindowTest, ShortAnswerRestartsAtTheFirstQuestion) {
  shortFor = "\"address\":\"120\"";
  TTarvoDevice& w = connected({"0;4;10;1", "0;4;120;6"});
  int cycles = 0;
  w.OnCycleDone = [&] { ++cycles; };
  w.startLog();
  // Two questions per round make six requests three rounds; the even indices are then question 0.
  ASSERT_TRUE(QTest::qWaitFor([&] { return requests.size() >= 6; }, 10000));
  w.stopLog();
  EXPECT_EQ(cycles, 0);
  // Question 0, question 1 (five values for six), then question 0 again.
  EXPECT_NE(requests[2].find("\"address\":\"10\""), std::string::npos);
  EXPECT_NE(requests[4].find("\"address\":\"10\""), std::string::npos);
}

TEST_F(DeviceWindowTest, ErrorReplyTurnsTheLedRedAndRestartsWithoutPause) {
  errorFor = "\"address\":\"120\"";
  TTarvoDevice& w = connected({"0;4;10;1", "0;4;120;1"});
  w.startLog();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.LblTarvo->text().endsWith("-> Error Com"); }, 10000));
  EXPECT_EQ(w.LblTarvo->text(), "ID : 012345678901.devices.example.test -> Error Com");
  EXPECT_EQ(w.LedTarvo->TrueColor(), QColor(Qt::red));
  // The failed question was number 1, so zero here means that the list starts over instead of
  // repeating it.
  EXPECT_EQ(w.queryCounter, 0);
  EXPECT_TRUE(w.timerQuery->isActive());  // the next question follows without the pause
  EXPECT_FALSE(w.timerLogger->isActive());
  w.stopLog();
}

TEST_F(DeviceWindowTest, EmptyQuestionListOnlyPauses) {
  TTarvoDevice& w = connected({});
  int cycles = 0;
  w.OnCycleDone = [&] { ++cycles; };
  w.startLog();
  int pauses = 0;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        // Runs once per poll of the condition, so this counts polls that find the pause text.
        if (w.LblTarvo->text().endsWith("-> Pause Data")) ++pauses;
        return pauses >= 3;
      },
      10000));
  w.stopLog();
  EXPECT_EQ(cycles, 0);
  EXPECT_TRUE(requests.empty());
}

// A single read asks for length 1 of object 0 whatever the third argument is. The kind selects the
// call as in the question strings, and a kind such as 5 gives an empty string.
TEST_F(DeviceWindowTest, SingleReadAndWrite) {
  TTarvoDevice& w = connected({});
  w.ReadValue(3, 100, 12);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(
      requests[0].find(
          R"(/setpointReadValue.json?json={"request":{"address":"100","length":"1","obj":"0"}})"),
      std::string::npos);
  EXPECT_EQ(w.ReadValue(5, 1, 1), "");
  // Values travel as unsigned 16-bit numbers: -1 becomes 65536 - 1 = 65535. The last argument is
  // sent as the object.
  w.SendValue(-1, 100, 2);
  EXPECT_NE(
      lib_.lastUrl.find(
          R"(setpointWriteValue.json?json={"request":{"list":[{"obj":"2","address":"100","value":"65535"}]}})"),
      std::string::npos);
}

// Feeds finished results straight into the end of a cycle, so neither a connection nor the event
// loop is needed. The first part ends with two results of equal length kept and the count at 3.
TEST_F(DeviceWindowTest, ConsistencyCheck) {
  TTarvoDevice& w = window();
  auto run = [&](const QString& result) {
    w.TarvoResultstring = result;
    w.Questions.clear();
    w.queryCounter = 0;
    w.timerQueryTimer();  // an empty question: the cycle ends with this result
  };
  run("1; ");  // not kept
  run("1; 2; ");
  run("3; 4; ");
  EXPECT_EQ(w.SetDatapointListCount, 3);
  EXPECT_EQ(w.SetDatapointList, (QStringList{"1; 2; ", "3; 4; "}));

  window_.reset();
  TTarvoDevice& m = window();
  m.TarvoResultstring = "x";
  int rounds = 0;
  // Neighbouring results differ in their number of values, so the check keeps failing until the
  // window gives up, with the error count at 4 and the count set to 3. The limit of 20 rounds
  // keeps a regression from looping forever.
  while (m.SetDatapointListCount != 3 && rounds < 20) {
    for (const char* r : {"a; ", "a; b; ", "a; b; c; "}) {
      m.TarvoResultstring = r;
      m.Questions.clear();
      m.timerQueryTimer();
    }
    ++rounds;
  }
  EXPECT_EQ(m.SetDatapointListCount, 3);
  EXPECT_EQ(m.Error_SetDatapointListCount, 4);
}

// Waiting for an answer pumps events, so timers and buttons can call back into the window in the
// middle of a request. Those calls must return without sending anything: two pumps, yet one
// invoke.
TEST_F(DeviceWindowTest, EventsDuringTheRequestPumpStartNoSecondRequest) {
  TTarvoDevice& w = connected({"0;4;10;1"});
  int pumps = 0;
  // A copy, so that the other timing hooks stay those of the fake library. It is installed after
  // connecting, which keeps any earlier pumps out of the count.
  TarvoTiming timing = lib_.timing();
  timing.pumpEvents = [&] {
    ++pumps;
    w.timerQueryTimer();   // a question tick delivered during the pump
    w.timerLoggerTimer();  // a pause tick
    w.btnPing->click();    // a button click
  };
  tarvo_.setTiming(timing);
  w.ReadValue(4, 10, 0);
  EXPECT_EQ(pumps, 2);
  EXPECT_EQ(lib_.invokeCalls, 1);
}

// Keys, comment lines and other sections are left out, and file order is kept. A missing file
// empties the list rather than leaving the previous questions in place.
TEST_F(DeviceWindowTest, QuestionListIsTheValuesOfTheProfileSection) {
  QFile profile(dir_.path() + "/profile.pls");
  ASSERT_TRUE(profile.open(QIODevice::WriteOnly));
  profile.write("[Other]\r\nX=1\r\n[tarvodevice]\r\n; note\r\nQ0=0;4;120;3\r\nQ1=0;3;10;4\r\n");
  profile.close();
  window().SetTarvoQuestion(dir_.path() + "/profile.pls");
  EXPECT_EQ(window().Questions, (QStringList{"0;4;120;3", "0;3;10;4"}));
  window().SetTarvoQuestion(dir_.path() + "/missing.pls");
  EXPECT_TRUE(window().Questions.isEmpty());
}

// Each showing writes the device into status panel 1 and the status line, tells the main window's
// event log, and shows the error log and change-device buttons as the main window's switches
// say (off without a main window); closing tells the event log and hides the flash datalog
// panel, a plain hide tells nothing.
TEST_F(DeviceWindowTest, ShowAndCloseSteps) {
  TTarvoDevice& w = connected({});
  QStringList events;
  // A child of the window, so it is deleted along with it.
  auto* flash = new QWidget(&w);
  w.PanelFDDatalog = flash;
  const struct {
    const char* name;
    bool hooks, errorlog, change;
  } cases[] = {{"no main window", false, false, false},
               {"error log on, device fixed", true, true, false},
               {"error log off, device may change", true, false, true}};
  for (const auto& c : cases) {
    w.AddEvent = nullptr;
    w.ErrorlogEnabled = nullptr;
    w.ChangeDeviceAllowed = nullptr;
    if (c.hooks) {
      w.AddEvent = [&](const QString& line) { events << line; };
      w.ErrorlogEnabled = [&] { return c.errorlog; };
      w.ChangeDeviceAllowed = [&] { return c.change; };
    }
    events.clear();
    // Cleared so that the text checked below must come from this showing.
    w.LblTarvo->clear();
    w.show();
    EXPECT_EQ(w.statusPanels[1]->text(), "Current DeviceID : 012345678901.devices.example.test")
        << c.name;
    EXPECT_EQ(w.LblTarvo->text(), "ID : 012345678901.devices.example.test") << c.name;
    EXPECT_EQ(w.ButErorlog->isVisible(), c.errorlog) << c.name;
    EXPECT_EQ(w.butChangeDeviceID->isVisible(), c.change) << c.name;
    flash->show();
    w.hide();
    // isHidden() looks at the panel's own flag. isVisible() would be false here in any case,
    // because the parent window is hidden.
    EXPECT_FALSE(flash->isHidden()) << c.name;
    w.show();
    w.close();
    EXPECT_TRUE(flash->isHidden()) << c.name;
    EXPECT_EQ(events,
              c.hooks ? QStringList({"Tarvo form active", "Tarvo form active", "Tarvo form closed"})
                      : QStringList())
        << c.name;
  }
}

// The timer button switches the pause between cycles on and off.
TEST_F(DeviceWindowTest, TimerButtonTogglesThePause) {
  // The first click starts with the pause timer, not with a question, and the second stops both
  // timers. The test does not enter the event loop in between, so no request goes out.
  TTarvoDevice& w = connected({"0;4;120;1"});
  EXPECT_FALSE(w.timerLogger->isActive());
  w.btnTimerStartStop->click();
  EXPECT_TRUE(w.timerLogger->isActive());
  w.btnTimerStartStop->click();
  EXPECT_FALSE(w.timerLogger->isActive());
  EXPECT_FALSE(w.timerQuery->isActive());
  EXPECT_TRUE(requests.empty());
}

// The newest cycle is in row 0, so after 105 cycles row 99 holds number 105 - 99 = 6 and cycles 1
// to 5 are gone, while cycles() still counts them. The "; " at the end of a result adds no extra
// column.
TEST_F(DeviceWindowTest, CycleTableKeepsTheNewestHundredCycles) {
  TCycleTable table;
  for (int i = 1; i <= 105; ++i) table.addCycle(QStringLiteral("%1; 7; ").arg(i));
  EXPECT_EQ(table.cycles(), 105);
  ASSERT_EQ(table.rowCount(), TCycleTable::kMaxRows);
  EXPECT_EQ(table.columnCount(), 3);  // time and the two values
  EXPECT_EQ(table.item(0, 1)->text(), "105");
  EXPECT_EQ(table.item(0, 2)->text(), "7");
  EXPECT_EQ(table.item(99, 1)->text(), "6");
}

}  // namespace
}  // namespace brannic
