// The command line walker: every argument visited, names in any case, a value that is an
// option name taken as that option too, the debug options only on "true".
#include "core/command_line.h"

#include <gtest/gtest.h>

#include "recorder.h"

namespace brannic {
namespace {

// What one walk left behind, copied out of the recorder and the callbacks so that a test can
// compare it after both are gone.
struct Walk {
  int result = 0;
  TCommandLineParameters p;
  QStringList actions;  // what the options did, in order
  QStringList messages;
};

// Runs the walker with callbacks that only write down what they were asked to do. They capture w
// by reference, which holds because they are called from WalkCommandLine while w is still in
// scope.
Walk walk(const QStringList& arguments) {
  // Has to exist before the walk starts, or the messages raised during it would not be collected.
  test::MessageRecorder recorder;
  Walk w;
  CommandLineActions a;
  // The value is appended untouched, so blanks stay visible: " abc " after -jwt is listed as
  // "token  abc " with two blanks in the middle.
  a.devid = [&](const QString& id) { w.actions << "init " + id; };
  a.jwt = [&](const QString& jwt) { w.actions << "token " + jwt; };
  a.showEEPanel = [&] { w.actions << QStringLiteral("ee panel"); };
  a.showFlashPanel = [&] { w.actions << QStringLiteral("flash panel"); };
  a.continuousUpdate = [&] { w.actions << QStringLiteral("continuous update"); };
  a.extendedVersionInfo = [&] { w.actions << QStringLiteral("extended versions"); };
  w.result = WalkCommandLine(arguments, w.p, a);
  w.messages = recorder.texts();
  return w;
}

TEST(CommandLine, Cases) {
  // Shared by the rows whose -devid value is refused. Letters are removed before the length is
  // checked but dashes are not: "AB012345678901" comes down to 12 characters and passes,
  // "123-456-789012" stays at 14 and fails.
  const QString twelve =
      QStringLiteral("The value for the -devid parameter must be exactly 12 digits.");
  const struct {
    const char* name;
    QStringList arguments;
    int result;
    QStringList actions;
    QStringList messages;
  } cases[] = {
      {"no arguments", {}, 0, {}, {}},
      {"twelve digits", {"-devid", "012345678901"}, 0, {"init 012345678901"}, {}},
      {"three groups keep their dashes", {"-devid", "123-456-789012"}, -1, {}, {twelve}},
      {"letters dropped", {"-devid", "AB012345678901"}, 0, {"init 012345678901"}, {}},
      {"name in capitals", {"-DEVID", "012345678901"}, 0, {"init 012345678901"}, {}},
      {"-devid last",
       {"-lang", "de", "-devid"},
       -1,
       {},
       {"A value for the parameter -devid was not supplied"}},
      {"-jwt blank", {"-jwt", "  "}, -1, {}, {"A value for the parameter -jwt was not supplied"}},
      {"-jwt last", {"-jwt"}, -1, {}, {"A value for the parameter -jwt was not supplied"}},
      {"-jwt kept untrimmed", {"-jwt", " abc "}, 0, {"token  abc "}, {}},
      {"debug value in capitals", {"-debugShowEEPanel", "TRUE"}, 0, {}, {}},
      {"debug value true", {"-debugShowEEPanel", "true"}, 0, {"ee panel"}, {}},
      {"every debug option",
       {"-debugshowflashpanel", "true", "-debugContUpdate", "true", "-debugShowExtendedVersionInfo",
        "true"},
       0,
       {"flash panel", "continuous update", "extended versions"},
       {}},
      {"-lang ignored", {"-lang", "de"}, 0, {}, {}},
      {"unknown arguments ignored", {"x", "-other", "1"}, 0, {}, {}},
      // "-devid" is the value of -LoginUserPW and then an option with its own value.
      {"value that is an option name",
       {"-LoginUserPW", "-devid", "012345678901"},
       0,
       {"init 012345678901"},
       {}},
      {"a bad value ends the walk", {"-devid", "1", "-jwt", "t"}, -1, {}, {twelve}},
  };
  // EXPECT rather than ASSERT, so one failing row does not hide the rows after it; the name tells
  // which row failed.
  for (const auto& c : cases) {
    const Walk w = walk(c.arguments);
    EXPECT_EQ(w.result, c.result) << c.name;
    EXPECT_EQ(w.actions, c.actions) << c.name;
    EXPECT_EQ(w.messages, c.messages) << c.name;
  }
}

// Storing a value and acting on it are separate: "yes" and "True" are kept as given although
// neither equals "true" and so neither opens a panel.
TEST(CommandLine, StoresTheRawValues) {
  const Walk w = walk({"-LoginUserPW", "demo;pw", "-debugShowEEPanel", "yes", "-lang", "de",
                       "-devid", "x012345678901", "-debugShowFlashPanel", "True"});
  EXPECT_EQ(w.result, 0);
  EXPECT_EQ(w.p.UserNamePW, "demo;pw");
  EXPECT_EQ(w.p.ShowEEPanel, "yes");
  EXPECT_EQ(w.p.ShowFlashPanel, "True");
  EXPECT_EQ(w.p.lang, "de");
  EXPECT_EQ(w.p.devid, "012345678901");  // as filtered
  EXPECT_TRUE(w.p.jwt.isEmpty());
  EXPECT_TRUE(w.actions.contains("init 012345678901"));
  EXPECT_FALSE(w.actions.contains("ee panel"));
  // An option given last without a value stores an empty text.
  const Walk last = walk({"-LoginUserPW", "a;b", "-LoginUserPW"});
  // The second -LoginUserPW replaces "a;b" with an empty text and the walk still succeeds, whereas
  // a missing value for -devid or -jwt ends it with -1.
  EXPECT_EQ(last.result, 0);
  EXPECT_TRUE(last.p.UserNamePW.isEmpty());
}

}  // namespace
}  // namespace brannic
