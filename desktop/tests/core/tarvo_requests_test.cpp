/*
 * Pins the exact JSON texts sent to a device, the rules for reading JSON that comes back, and the
 * ping built from both. The body and reader tests use a wrapper with an empty function table,
 * since they only turn text into values or back. The ping tests run a whole round trip: a scripted
 * reply passes through the fake library, its pong is compared with the number set beforehand, and
 * the identity in it may switch the interface document. The fake's call counts show how often the
 * library was reached.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/json_reader.h"
#include "core/program_folder.h"
#include "core/tarvo.h"
#include "fake_library.h"
#include "recorder.h"

namespace brannic {
namespace {

// Bodies are compared as whole strings, so key order, spacing and quoting are all fixed: some
// numbers travel as quoted text, others bare. A setpoint value keeps its low 16 bits, so -1
// becomes 65535 and 70000 becomes 70000 - 65536 = 4464. Payload bytes count as unsigned: 0xff is
// 255, not -1.
TEST(RequestBodies, ExactTexts) {
  TUTarvo tarvo{TarvoFunctions{}};
  // pingBody() puts this number in its text, so it must be fixed before the table below is built.
  tarvo.setPingNumber(1234567890);
  struct Case {
    QString built, expected;
  } cases[] = {
      {TUTarvo::ValueToJson("12", "1", "0"),
       R"({"request":{"address":"12","length":"1","obj":"0"}})"},
      {TUTarvo::FormatSaveSetpoint(2, 100, -1),
       R"({"request":{"list":[{"obj":"2","address":"100","value":"65535"}]}})"},
      {TUTarvo::FormatSaveSetpoint(0, 7, 70000),
       R"({"request":{"list":[{"obj":"0","address":"7","value":"4464"}]}})"},
      {TUTarvo::FormatRWData(4294967295u, 512),
       R"({"request":{"address":"4294967295","length":"512"}})"},
      {TUTarvo::GetCMD(-3), R"({"request":{"cmd":"-3"}})"},
      {TUTarvo::prepareUpdateData(1, 2048, 3735928559u),
       R"({"request":{"fileid":"1","filesize":"2048","crc32":"3735928559"}})"},
      {TUTarvo::prepareFlashWriteNostream(15, 0, QByteArray()),
       R"({"request":{"nostreamstate":15,"blocknumber":0,"list":[]}})"},
      {tarvo.V2prepareFlashWriteNostream(1, 4, 65535, QByteArray("\x00\x7f\xff", 3)),
       R"({"request":{"nostreamstate":1,"blocknumber":4,"blockCRC":65535,"list":[{"payload":0},{"payload":127},{"payload":255}]}})"},
      {TUTarvo::prepareSystemIdentify(3), R"({"request":{"SystemIdentify":3}})"},
      {tarvo.pingBody(), R"({"request":{"ping":"1234567890"}})"},
      {TUTarvo::accountBody("a\"b\\c"), R"({"request":{"usernumber":"1","user":"a\"b\\c"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.built, c.expected);
}

// The count stays at 1 after the second call: state 15 builds a body without reporting progress.
TEST(RequestBodies, V2FiresProgressUnlessStateIs15) {
  TUTarvo tarvo{TarvoFunctions{}};
  int fired = 0;
  tarvo.OnUpdateProgress = [&](TUTarvo&) { ++fired; };
  tarvo.V2prepareFlashWriteNostream(1, 0, 0, QByteArray("a"));
  EXPECT_EQ(fired, 1);
  tarvo.V2prepareFlashWriteNostream(15, 0, 0, QByteArray());
  EXPECT_EQ(fired, 1);
}

// What the one reader of outside JSON takes, with comments refused (device replies) and skipped
// (portal answers, setpoint write replies); everything but comments is the same for both.
TEST(JsonReader, WhatEachSettingAccepts) {
  // The object around the array adds one level: 199 brackets make 200 levels, the deepest text
  // accepted, and 200 brackets make 201, which is refused.
  const std::string deep199 = std::string(199, '[') + std::string(199, ']');
  const std::string deep200 = std::string(200, '[') + std::string(200, ']');
  struct Case {
    std::string text;
    bool refusing, skipping;
  } cases[] = {
      {R"({"a":1})", true, true},
      {" \r\n{\"a\":1}\r\n ", true, true},
      {"\xEF\xBB\xBF{\"a\":1}", true, true},  // a byte order mark is skipped
      {R"({"a":1,"a":2})", true, true},
      {R"({"a":[1,2,]})", true, true},  // a trailing comma is taken
      {R"({"a":1} trailing)", false, false},
      {R"({"a":1}{"b":2})", false, false},
      {R"({"a":1} // note)", false, true},
      {R"(/* note */ {"a":1})", false, true},
      {R"({"a": /* note */ 1})", false, true},
      // The parser lets a comment pass between a container's members even when refusing them.
      {R"({"a":1 /* note */})", true, true},
      {R"({"a":[1 /* note */]})", true, true},
      {R"({'a':1})", false, false},
      {R"({"a":NaN})", false, false},
      {R"({"a":1)", false, false},
      {"[1]", false, false},
      {"5", false, false},
      {"", false, false},
      {R"({"a":)" + deep199 + "}", true, true},  // 200 levels deep
      {R"({"a":)" + deep200 + "}", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const QByteArray text = QByteArray::fromStdString(c.text);
    Json::Value root;
    std::string error;
    EXPECT_EQ(readJsonObject(text, JsonComments::kRefuse, root, &error), c.refusing);
    // The error text must be filled exactly when reading fails, so the same flag serves for both
    // checks.
    EXPECT_EQ(error.empty(), c.refusing);
    // Without this, a message left by the refusing call could make an accepted text look failed in
    // the next check.
    error.clear();
    EXPECT_EQ(readJsonObject(text, JsonComments::kSkip, root, &error), c.skipping);
    EXPECT_EQ(error.empty(), c.skipping);
    if (c.skipping) EXPECT_TRUE(root.isObject());
  }
  Json::Value root;
  std::string error;
  EXPECT_FALSE(readJsonObject(QByteArray("[1]"), JsonComments::kSkip, root, &error));
  EXPECT_EQ(error, "the answer is no JSON object");
}

// Device replies take no comments: a commented reply is no reply.
TEST(ReplyReaders, ACommentMakesADeviceReplyUnreadable) {
  // The status in the first reply is 0, so getting 1 shows that the reply was rejected as a whole
  // and not read up to the comment.
  TUTarvo tarvo{TarvoFunctions{}};
  EXPECT_EQ(tarvo.getResponseStatus(R"({"response":{"status":0}} // ok)"), 1);
  EXPECT_TRUE(tarvo.JsonToValue(R"(/* x */ {"response":{"data":[]}})").startsWith("No JS"));
}

// Each array item gives its value followed by "; ", the last one too, and an item without a value
// gives just the separator. A response without a data array comes back unchanged, and an object
// without a response gives an empty text. Unreadable input is returned behind "No JS" and a line
// break; 1e400 counts as unreadable because it overflows a double.
TEST(ReplyReaders, JsonToValue) {
  TUTarvo tarvo{TarvoFunctions{}};
  struct Case {
    QString reply, expected;
  } cases[] = {
      {R"({"response":{"data":[{"value":12},{"value":7}]}})", "12; 7; "},
      {R"({"response":{"data":[{"value":"x"},{"other":1},{"value":2.5}]}})", "x; ; 2.5; "},
      {R"({"response":{}})", R"({"response":{}})"},
      {R"({"response":{"data":{"value":1}}})", R"({"response":{"data":{"value":1}}})"},
      {R"({"response":{"data":[{"value":1e400}]}})",
       "No JS\r\n"
       R"({"response":{"data":[{"value":1e400}]}})"},
      {R"({"response":{"data":[{"value":123456789012345678901234567890}]}})",
       "1.2345678901234568e+29; "},
      {R"({"other":1})", ""},
      {"not json", "No JS\r\nnot json"},
      {"", "No JS\r\n"},
      {"[1,2]", "No JS\r\n[1,2]"},
      {R"({"a":1} trailing)",
       "No JS\r\n"
       R"({"a":1} trailing)"},
      {R"({"response":{"data":[5]}})", "; "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.toStdString());
    EXPECT_EQ(tarvo.JsonToValue(c.reply), c.expected);
  }
  // The caller gets only the word "error"; the device's own text has to be fetched from
  // errormessage.
  EXPECT_EQ(
      tarvo.JsonToValue(R"({"error":{"event":3,"header":"h","body":"device busy","detail":"d"}})"),
      "error");
  EXPECT_EQ(tarvo.errormessage, "device busy");
}

// A missing or non-numeric status reads as 0, the same as success. Unreadable replies, error
// objects and numbers too large for an int give 1, while a small negative number passes through
// unchanged.
TEST(ReplyReaders, ResponseStatus) {
  TUTarvo tarvo{TarvoFunctions{}};
  struct Case {
    QString reply;
    int expected;
  } cases[] = {{R"({"response":{"status":3}})", 3},
               {R"({"response":{}})", 0},
               {R"({"response":{"status":"3"}})", 0},
               {R"({"response":{"status":99999999999999}})", 1},
               {R"({"response":{"status":-2}})", -2},
               {R"({"response":[1]})", 0},
               {"not json", 1},
               {"", 1},
               {R"({"error":{"body":"bad"}})", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.toStdString());
    EXPECT_EQ(tarvo.getResponseStatus(c.reply), c.expected);
  }
  EXPECT_EQ(tarvo.errormessage, "bad");
}

TEST(ReplyReaders, PingResponseStoresIdentity) {
  TUTarvo tarvo{TarvoFunctions{}};
  // This reply carries no slave number, and the old one must not survive it. varenummer behaves
  // differently: the last check shows it outliving replies that lack it.
  tarvo.SlaveDeviceNum = "old";
  EXPECT_EQ(
      tarvo.getpingResponse(
          R"({"response":{"Pong":99,"Devicenumber":90417,"Model":7,"Version HP":12,"Version NP":3,"Version HBDE":"x"}})"),
      99u);
  EXPECT_EQ(tarvo.varenummer, "90417");
  EXPECT_EQ(tarvo.model, "7");
  EXPECT_EQ(tarvo.versionHP, "12");
  EXPECT_EQ(tarvo.versionBT, "");  // not a number: not stored
  EXPECT_EQ(tarvo.SlaveDeviceNum, "");
  // 4294967297 is 2^32 + 1, so only the 1 remains. An unreadable reply also returns 1, so that
  // result alone does not prove a pong arrived.
  EXPECT_EQ(tarvo.getpingResponse(R"({"response":{"Pong":4294967297}})"), 1u);  // 32 bits
  EXPECT_EQ(tarvo.getpingResponse(R"({"response":{"Pong":"5"}})"), 0u);
  EXPECT_EQ(tarvo.getpingResponse("junk"), 1u);
  EXPECT_EQ(tarvo.getpingResponse(R"({"response":{"Pong":1e300}})"), 0u);
  EXPECT_EQ(tarvo.varenummer, "90417");  // kept when a reply lacks it
}

// Gives each ping test an opened session on the fake library, with both interface documents on
// disk.
class PingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    setProgramFolder(dir_.path());
    QDir(dir_.path()).mkpath("tarvo_config");
    for (const char* name : {"standalone.xml", "gateway.xml"}) {
      QFile f(dir_.path() + "/tarvo_config/" + name);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      // Each document contains its own name, so lastDocument tells directly which one was handed
      // over.
      f.write(name);
    }
    tarvo_.setTiming(lib_.timing());
    // A ping succeeds only if the pong equals this number, which is why the tests answer with 42
    // and use 41 for a mismatch.
    tarvo_.setPingNumber(42);
    tarvo_.setModelNumbers({"90141", "90142", "90143", "90144"}, "90517");
    // Init hands over the interface document, so the folder and files must exist by now. It also
    // accounts for the first interface call counted in the tests.
    ASSERT_EQ(tarvo_.Init("u", "p"), 0);
  }
  // The program folder is shared by the whole process and would otherwise still name a deleted
  // directory in the next test.
  void TearDown() override { setProgramFolder(QString()); }
  // item goes in without quotes, so the device number arrives as a JSON number.
  static std::string answer(int pong, const char* item) {
    return std::string(R"({"response":{"Pong":)") + std::to_string(pong) + R"(,"Devicenumber":)" +
           item + "}}";
  }

  // Members are destroyed in reverse order, so tarvo_ goes first, while the fake library and the
  // folder still exist.
  QTemporaryDir dir_;
  test::FakeLibrary lib_;
  test::MessageRecorder boxes_;
  TUTarvo tarvo_{test::FakeLibrary::functions()};
};

TEST_F(PingTest, UrlCarriesTheBodyUnencoded) {
  lib_.rpc = [](const std::string&) { return answer(42, "90417"); };
  EXPECT_TRUE(tarvo_.ping("012345678901.dev"));
  EXPECT_EQ(lib_.lastUrl, R"(tarvo://012345678901.dev/ping.json?json={"request":{"ping":"42"}})");
  EXPECT_EQ(lib_.invokeCalls, 1);
  EXPECT_EQ(lib_.freeCalls, 1);
}

// The identity is stored even though the ping fails, so a filled varenummer is no sign of success.
TEST_F(PingTest, WrongPongFailsButIdentityIsStored) {
  lib_.rpc = [](const std::string&) { return answer(41, "90417"); };
  EXPECT_FALSE(tarvo_.ping("012345678901"));
  EXPECT_EQ(tarvo_.varenummer, "90417");
}

TEST_F(PingTest, NoReplyFails) {
  lib_.rpcStatus = 13;
  EXPECT_FALSE(tarvo_.ping("012345678901"));
}

// One ping() makes two requests here: the first reveals a gateway model, then the document is
// switched and the ping is repeated.
TEST_F(PingTest, GatewaySwitchesDocumentAndPingsOnce) {
  lib_.rpc = [](const std::string&) { return answer(42, "90142"); };
  EXPECT_TRUE(tarvo_.ping("012345678901"));
  EXPECT_EQ(tarvo_.queriesFile(), "gateway.xml");
  EXPECT_EQ(lib_.lastDocument, "gateway.xml");
  EXPECT_EQ(lib_.invokeCalls, 2);
  EXPECT_TRUE(tarvo_.isGateway());
}

TEST_F(PingTest, AlternatingIdentitySwitchesOnlyOnce) {
  int n = 0;
  // Even calls answer with the gateway number and odd ones with a plain device, so a ping that
  // followed each change of identity would never settle.
  lib_.rpc = [&](const std::string&) { return answer(42, (n++ % 2) ? "90417" : "90142"); };
  EXPECT_TRUE(tarvo_.ping("012345678901"));
  EXPECT_EQ(lib_.invokeCalls, 2);
  EXPECT_EQ(lib_.interfaceCalls, 2);  // Init's, then the one switch
  EXPECT_TRUE(tarvo_.ping("012345678901"));
  // The second ping may also switch once, so it adds at most two requests to the first two.
  EXPECT_LE(lib_.invokeCalls, 4);
}

TEST_F(PingTest, SendQueryWithAnEmptyPartSendsNothing) {
  EXPECT_EQ(tarvo_.SendQuery("", "ping.json", "{}"), "");
  EXPECT_EQ(tarvo_.SendQuery("d", "", "{}"), "");
  EXPECT_EQ(tarvo_.SendQuery("d", "ping.json", ""), "");
  EXPECT_EQ(lib_.invokeCalls, 0);
}

TEST_F(PingTest, ZuntModelCheck) {
  lib_.rpc = [](const std::string&) { return answer(42, "90517"); };
  EXPECT_TRUE(tarvo_.ping("d"));
  EXPECT_TRUE(tarvo_.isZunt8());
  EXPECT_FALSE(tarvo_.isGateway());
}

}  // namespace
}  // namespace brannic
