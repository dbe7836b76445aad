// The glue between the engine and the rest of the library: levels, line length, the table.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "comm/streaming/utarvo_stream_glue.h"

namespace tarvo::test {
namespace {

// An engine level is a single bit. A value with several bits, such as 3, or with none maps to
// trace. Note that 64 gives user2 and 128 gives user1, not the other way round.
TEST(StreamGlue, EngineLevelsMapToLibraryLevels) {
  const std::pair<int, LogLevel> cases[] = {
      {1, LogLevel::fatal},   {2, LogLevel::error},   {4, LogLevel::warn},   {8, LogLevel::info},
      {16, LogLevel::debug},  {32, LogLevel::trace},  {64, LogLevel::user2}, {128, LogLevel::user1},
      {256, LogLevel::user3}, {512, LogLevel::state}, {3, LogLevel::trace},  {0, LogLevel::trace},
  };
  for (const auto& [engine, library] : cases) {
    EXPECT_EQ(utarvo_stream_log_level(engine), levelBits(library)) << engine;
  }
}

struct Captured {
  std::vector<std::pair<int, std::string>> lines;
};

TEST(StreamGlue, LinesAreCutToTheBufferAndDumpsFollowTheText) {
  Captured captured;
  utarvo_stream_glue_table table = utarvo_stream_default_glue();
  // The table hands this pointer back as the first argument of its functions, which is how the log
  // lambda, capturing nothing, reaches the captured lines.
  table.context = &captured;
  table.log_enabled = [](void*, int) { return true; };
  table.log = [](void* c, int level, const char*, int, const char* text) {
    static_cast<Captured*>(c)->lines.emplace_back(level, text);
  };
  // The installed table is shared by the whole process and this one is a local, so the previous
  // table has to be put back before the test returns.
  const utarvo_stream_glue_table* previous = utarvo_stream_set_glue(&table);
  const std::string longText(2000, 'x');
  utarvo_stream_log(UTARVO_LOG_INFO, __FILE__, __LINE__, "%s", longText.c_str());
  const std::uint8_t bytes[] = {0xAB, 0xCD};
  utarvo_stream_log_buffer(UTARVO_LOG_DUMP, __FILE__, __LINE__, bytes, 2, "Read from stream");
  utarvo_stream_log_fatal(__FILE__, __LINE__, "stop %d", 7);
  UTARVO_LOG(UTARVO_LOG_DEBUG, "value %u", 5u);
  utarvo_stream_set_glue(previous);

  ASSERT_EQ(captured.lines.size(), 4u);
  // 2000 characters are cut to 1023, which with the terminating zero fills 1024 bytes.
  EXPECT_EQ(captured.lines[0].second, std::string(1023, 'x'));
  EXPECT_EQ(captured.lines[1].first, UTARVO_LOG_DUMP);
  // rfind from position 0 finding 0 means that the line starts with this text; the hex dump
  // follows it.
  EXPECT_EQ(captured.lines[1].second.rfind("Read from stream\n", 0), 0u);
  EXPECT_NE(captured.lines[1].second.find("ab cd"), std::string::npos);
  EXPECT_EQ(captured.lines[2], (std::pair<int, std::string>{UTARVO_LOG_FATAL, "stop 7"}));
  EXPECT_EQ(captured.lines[3].second, "value 5");
}

TEST(StreamGlue, DisabledLevelsFormatNothing) {
  int evaluated = 0;
  // Would count an evaluation of the macro's argument. It stays at 0 because the level is tested
  // before the arguments are evaluated.
  auto count = [&] { return ++evaluated; };
  utarvo_stream_glue_table table = utarvo_stream_default_glue();
  table.log_enabled = [](void*, int) { return false; };
  table.log = [](void*, int, const char*, int, const char*) { ADD_FAILURE() << "written"; };
  const utarvo_stream_glue_table* previous = utarvo_stream_set_glue(&table);
  UTARVO_LOG(UTARVO_LOG_ERROR, "%d", count());
  utarvo_stream_set_glue(previous);
  EXPECT_EQ(evaluated, 0);
}

TEST(StreamGlue, DeadlinesOnTheTablesClock) {
  // Static, so that the clock lambda can read it without a capture.
  static std::uint64_t now = 5000;
  utarvo_stream_glue_table table = utarvo_stream_default_glue();
  table.now_ms = [](void*) { return now; };
  const utarvo_stream_glue_table* previous = utarvo_stream_set_glue(&table);
  std::uint64_t deadline = 0;
  // 5000 + 250 = 5250.
  utarvo_stream_stamp_set(deadline, 250);
  EXPECT_EQ(deadline, 5250u);
  EXPECT_FALSE(utarvo_stream_stamp_expired(deadline));
  now = 5250;
  // A deadline has expired as soon as the clock equals it, not only afterwards.
  EXPECT_TRUE(utarvo_stream_stamp_expired(deadline));
  // 6000 is later than 5250 and changes nothing; 100 is earlier and replaces it.
  utarvo_stream_stamp_take_earlier(deadline, 6000);
  EXPECT_EQ(deadline, 5250u);
  utarvo_stream_stamp_take_earlier(deadline, 100);
  EXPECT_EQ(deadline, 100u);
  // The difference is signed although the stamps are not: 100 - 5250 = -5150.
  EXPECT_EQ(utarvo_stream_stamp_diff(100, 5250), -5150);
  EXPECT_TRUE(utarvo_stream_stamp_before(1, 2));
  EXPECT_FALSE(utarvo_stream_stamp_before(2, 2));
  utarvo_stream_set_glue(previous);
  // The default clock is the monotonic one: it never goes back.
  const std::uint64_t a = utarvo_stream_now_ms();
  EXPECT_GE(utarvo_stream_now_ms(), a);
}

}  // namespace
}  // namespace tarvo::test
