/*
 * Checks that a chunk takes a write whole or refuses it, leaving its position and last bit as they
 * were. Text goes in through one call that copies, commits and marks the end; bytes written
 * directly at data() need advance() and then commit() before length() covers them. Some checks
 * read the captured log, so the fixture resets the log before each test and the looped test clears
 * the capture before each case.
 */
#include "util/data_chunk.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "base/log.h"
#include "support/log_capture.h"

namespace tarvo {
namespace {

class DataChunkTest : public test::FreshLogTest {
 protected:
  void SetUp() override { resetLog({"CONNECTION.user1"}); }
};

// A chunk of capacity 0 has a null data() and length 0, which gives an empty string here.
std::string contentOf(const DataChunk& chunk) {
  return std::string(reinterpret_cast<const char*>(chunk.data()), chunk.length());
}

std::string addressText(const void* p) {
  std::ostringstream text;
  text << p;
  return text.str();
}

TEST_F(DataChunkTest, AppendTextFillsCommitsAndMarksLast) {
  struct Case {
    std::uint32_t capacity;
    std::string text;
    bool fits;
  };
  // Empty text fits even a chunk without a buffer and still marks it last. "hello" needs 5 bytes:
  // capacity 5 is just enough, 4 is refused.
  const Case cases[] = {
      {0, "", true}, {5, "hello", true}, {8, "hello", true}, {4, "hello", false}, {0, "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity) + " text '" + c.text + "'");
    capture->clear();
    auto chunk = boost::make_shared<DataChunk>(c.capacity);
    EXPECT_EQ(chunk->capacity(), c.capacity);
    EXPECT_EQ(chunk->data() == nullptr, c.capacity == 0);
    EXPECT_EQ(chunk->appendText(c.text), c.fits);
    EXPECT_EQ(chunk->position(), 0u);
    EXPECT_EQ(chunk->lastBit(), c.fits);
    if (c.fits) {
      EXPECT_EQ(contentOf(*chunk), c.text);
      EXPECT_EQ(capture->count("Setting last bit: 1, this=" + addressText(chunk.get())), 1);
    } else {
      EXPECT_EQ(chunk->length(), 0u);
      EXPECT_EQ(capture->count("Setting last bit"), 0);
      EXPECT_EQ(capture->count("does not fit"), 1);
    }
  }
}

// The way a file is read into a chunk: direct write at data(), then advance, commit, last bit.
TEST_F(DataChunkTest, DirectWriteThenAdvanceCommitAndLastBit) {
  DataChunk chunk(8);
  std::memcpy(chunk.data(), "abcdefgh", 8);
  EXPECT_TRUE(chunk.advance(8));
  EXPECT_EQ(chunk.position(), 8u);
  EXPECT_EQ(chunk.length(), 0u);
  chunk.commit();
  chunk.setLastBit(true);
  EXPECT_EQ(contentOf(chunk), "abcdefgh");
  EXPECT_EQ(chunk.position(), 0u);
  EXPECT_TRUE(chunk.lastBit());
  chunk.setLastBit(false);
  // The earlier setLastBit(true) logs a 1, so just the clearing call matches.
  EXPECT_EQ(capture->count("Setting last bit: 0, this="), 1);
}

TEST_F(DataChunkTest, WriteThatDoesNotFitChangesNothing) {
  struct Case {
    const char* name;
    std::size_t first;
    std::size_t second;
  };
  // These counts defeat a careless bounds check: 1 plus the largest size_t wraps to 0, and 2^32 +
  // 1 cut to 32 bits is 1, both of which seem to fit in 8.
  const Case cases[] = {
      {"one past the end", 8, 1},
      {"in two steps", 5, 4},
      {"a count that would wrap", 1, std::numeric_limits<std::size_t>::max()},
      {"a count past 32 bits", 0, (std::size_t{1} << 32) + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataChunk chunk(8);
    ASSERT_TRUE(chunk.advance(c.first));
    EXPECT_FALSE(chunk.advance(c.second));
    EXPECT_EQ(chunk.position(), c.first);
    // None of the cases fits, so the source is never read past its 9 bytes.
    const std::string source(9, 'z');
    DataChunk other(8);
    ASSERT_TRUE(other.advance(c.first));
    EXPECT_FALSE(other.appendAndFinish(source.data(), c.second));
    EXPECT_EQ(other.position(), c.first);
    EXPECT_FALSE(other.lastBit());
  }
}

}  // namespace
}  // namespace tarvo
