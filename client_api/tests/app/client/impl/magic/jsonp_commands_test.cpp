// The JSONP readers and writers: their exact answer texts, escaping, the settings they change
// and the log lines they write.
#include "app/client/impl/magic/commands/jsonp_commands.h"

#include <boost/make_shared.hpp>

#include "app/client/impl/magic/history/magic_history.h"
#include "magic_fixture.h"
#include "support/topic_recorder.h"
#include "support/wait.h"
#include "util/topic/tarvo_topic_service.h"

namespace tarvo::test {
namespace {

class JsonpTest : public MagicTest {
 protected:
  std::string historyFile() const { return dataDir() + "/data/history.txt"; }
  void expectJson(const Answer& a, const std::string& body) {
    EXPECT_EQ(a.result, handled);
    EXPECT_EQ(a.mimeType, "application/javascript");
    EXPECT_EQ(a.body, body);
  }
};

TEST_F(JsonpTest, ReadersAnswerTheExactText) {
  // Two hosts, oldest first, with the callback in front.
  write(historyFile(), "alpha\nbeta\n");
  expectJson(fetch("tarvo://self/history_read_jsonp?callback=cb"),
             "cb({ \"hosts\": [\"alpha\", \"beta\"] })");
  // Empty history: "[" directly followed by "]"; no callback gives none.
  std::filesystem::remove(historyFile());
  expectJson(fetch("tarvo://self/history_read_jsonp"), "({ \"hosts\": [] })");
  // A quote and a backslash stay inside the string.
  write(historyFile(), "a\"b\\c\n");
  expectJson(fetch("tarvo://self/history_read_jsonp?callback=f"),
             "f({ \"hosts\": [\"a\\\"b\\\\c\"] })");

  // The language of language.txt.
  write(dataDir() + "/language.txt", "de");
  expectJson(fetch("tarvo://self/read_user_settings_jsonp?callback=cb"),
             "cb({ \"language\": \"de\" })");

  // No home page: an empty string.
  expectJson(fetch("tarvo://self/read_homepage_jsonp?callback=cb"), "cb({ \"homepage\": \"\" })");

  // A callback that is not a plain name is dropped by the context.
  expectJson(fetch("tarvo://self/read_homepage_jsonp?callback=alert(1)%3B"),
             "({ \"homepage\": \"\" })");
}

TEST_F(JsonpTest, ActiveUserOnlyWhenLoggedIn) {
  Answer out = fetch("tarvo://self/read_active_user_jsonp?callback=cb");
  EXPECT_EQ(out.result, failed);
  EXPECT_TRUE(out.body.empty());

  session_ = std::make_shared<WebUiSession>(true, "ann\"@example.org");
  expectJson(fetch("tarvo://self/read_active_user_jsonp?callback=cb"),
             "cb({ \"email\": \"ann\\\"@example.org\" })");
}

TEST_F(JsonpTest, SetLanguageWritesNotifiesAndDeletes) {
  auto recorder = boost::make_shared<TopicRecorder>();
  TarvoTopicService::instance()->addListener(SetLangJsonCommand::kLangChangedTopic, recorder);
  const std::string file = dataDir() + "/language.txt";

  // Without "lang": an empty file, notified with an empty text.
  expectJson(fetch("tarvo://self/set_lang_jsonp?callback=cb"), "cb({})");
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(read(file), "");
  expectJson(fetch("tarvo://self/set_lang_jsonp?lang=fr"), "({})");
  EXPECT_EQ(read(file), "fr");
  EXPECT_TRUE(waitUntil([&] { return recorder->data().size() >= 2; }));
  EXPECT_EQ(recorder->data(), (std::vector<std::string>{"", "fr"}));

  // "system" deletes the file and publishes nothing.
  expectJson(fetch("tarvo://self/set_lang_jsonp?lang=system"), "({})");
  EXPECT_FALSE(std::filesystem::exists(file));
  TarvoTopicService::instance()->removeListener(SetLangJsonCommand::kLangChangedTopic, recorder);
  EXPECT_EQ(recorder->data().size(), 2u);
}

TEST_F(JsonpTest, InstallSkinAcknowledgesOnly) {
  const auto before = std::filesystem::exists(dataDir() + "/skins/blue");
  expectJson(
      fetch("tarvo://self/install_skin?url=http%3A%2F%2F127.0.0.1%3A1%2Fblue.zip&callback=c"),
      "c({ \"status\": 0 })");
  EXPECT_EQ(std::filesystem::exists(dataDir() + "/skins/blue"), before);
  EXPECT_FALSE(std::filesystem::exists(dataDir() + "/skins/blue"));
  // Without "url": the missing-parameter page.
  const Answer missing = fetch("tarvo://self/install_skin");
  EXPECT_EQ(missing.result, handled);
  EXPECT_NE(missing.body.find("url"), std::string::npos);
  EXPECT_EQ(missing.mimeType, "text/html");
}

TEST_F(JsonpTest, LogLevelsAndEscaping) {
  struct Row {
    const char* level;
    LogLevel expected;
    bool logs;
  };
  const Row rows[] = {{"trace", LogLevel::trace, true},
                      {"info", LogLevel::info, true},
                      {"Warn", LogLevel::warn, false},
                      {"error", LogLevel::error, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.level);
    const std::string marker = std::string("mark-") + row.level;
    // The string holds an encoded LF; it must not start a line of its own.
    expectJson(fetch(std::string("tarvo://self/log_jsonp?level=") + row.level +
                     "&string=" + marker + "%250AERROR%2520forged&callback=cb"),
               "cb({})");
    const std::string expectedLine = "SELF_LOG: " + marker + "\\nERROR forged";
    EXPECT_EQ(logged(row.expected, expectedLine), row.logs);
    EXPECT_EQ(loggedAnywhere("SELF_LOG: " + marker), row.logs);
    for (const std::string& m : capture->messages()) {
      EXPECT_EQ(m.find("\nERROR forged"), std::string::npos) << m;
    }
  }
  const Answer missing = fetch("tarvo://self/log_jsonp?level=info");
  EXPECT_NE(missing.body.find("string"), std::string::npos);
}

TEST(JsonpText, EscapesAsJsonStrings) {
  EXPECT_EQ(jsonStringContent(std::string("a\"\\\n\t\x01\x7f\xc3\xa9", 9)),
            "a\\\"\\\\\\n\\t\\u0001\\u007f\xc3\xa9");
  EXPECT_EQ(escapeLogText("x\r\ny\\n"), "x\\r\\ny\\\\n");
  EXPECT_EQ(jsonpArray({}), "[]");
}

}  // namespace
}  // namespace tarvo::test
