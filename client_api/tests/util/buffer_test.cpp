/*
 * Tests bounded big-endian reading and writing on byte buffers, the windows and owning buffers
 * built on them, and the hex printers. The main pattern runs an operation with exactly enough room
 * and again with one byte less, then compares the result, the position and the bytes. A failed
 * operation mostly changes nothing, but some string forms keep the part already done, and tests of
 * their own fix that. The position tests also read the captured log, since refused moves are
 * reported there.
 */
#include "util/buffer.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/log_capture.h"
#include "util/encodeable.h"

namespace tarvo {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes the characters without a terminator and keeps zero bytes inside the text.
Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Every read and write is tried at exactly the room left and at one byte more. The region
// starts with three bytes already passed, so a check against the size instead of the
// remaining room shows up.
constexpr std::size_t kPrefix = 3;

// `read` turns the destination into text whatever its type, so one comparison serves all the
// cases.
struct ReadCase {
  const char* name;
  std::size_t need;  // bytes the read consumes
  std::function<bool(IBuffer&, std::string& result)> read;
};

TEST(BufferRead, ExactRoomSucceedsAndOneByteShortChangesNothing) {
  const ReadCase cases[] = {
      {"readU8", 1,
       [](IBuffer& b, std::string& r) {
         // The start value is one the content does not produce, so an untouched destination can be
         // told from a written one. The other reads do the same.
         std::uint8_t v = 0xEE;
         const bool ok = b.readU8(v);
         r = std::to_string(v);
         return ok;
       }},
      {"readU16", 2,
       [](IBuffer& b, std::string& r) {
         std::uint16_t v = 0xEEEE;
         const bool ok = b.readU16(v);
         r = std::to_string(v);
         return ok;
       }},
      {"readU32", 4,
       [](IBuffer& b, std::string& r) {
         std::uint32_t v = 0xEEEEEEEE;
         const bool ok = b.readU32(v);
         r = std::to_string(v);
         return ok;
       }},
      {"readU64", 8,
       [](IBuffer& b, std::string& r) {
         std::uint64_t v = 0xEEEEEEEEEEEEEEEEull;
         const bool ok = b.readU64(v);
         r = std::to_string(v);
         return ok;
       }},
      {"readBytes", 5,
       [](IBuffer& b, std::string& r) {
         char v[5] = {'e', 'e', 'e', 'e', 'e'};
         const bool ok = b.readBytes(v, 5);
         r.assign(v, 5);
         return ok;
       }},
      {"readVector", 5,
       [](IBuffer& b, std::string& r) {
         // Starts non-empty because readVector appends: a failed read must leave just the "o".
         Bytes v = {'o'};
         const bool ok = b.readVector(v, 5);
         r.assign(v.begin(), v.end());
         return ok;
       }},
      {"readString", 5,
       [](IBuffer& b, std::string& r) {
         r = "old";
         return b.readString(r, 5);
       }},
      {"readCString", 5,
       [](IBuffer& b, std::string& r) {
         r = "old";
         return b.readCString(r);
       }},
      {"readString16", 5,
       [](IBuffer& b, std::string& r) {
         r = "old";
         return b.readString16(r);
       }},
      {"skip", 5, [](IBuffer& b, std::string&) { return b.skip(5); }},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Content that suits every read: a 16-bit length 3 for readString16, the 0 byte last for
    // readCString.
    Bytes content = {0, 3, 'a', 'b', 'c', 'd', 'e', 'f'};
    // Cuts the content to what this read consumes. readString16 needs 5 bytes: 2 for the length 3,
    // then "abc".
    content.resize(c.need);
    if (std::string(c.name) == "readCString") content = {'a', 'b', 'c', 'd', 0};
    Bytes region(kPrefix, 0x55);
    region.insert(region.end(), content.begin(), content.end());

    // The region has 3 + need bytes, so after the skip exactly `need` remain.
    IBuffer exact(region.data(), region.size());
    ASSERT_TRUE(exact.skip(kPrefix));
    std::string result;
    EXPECT_TRUE(c.read(exact, result));
    EXPECT_EQ(exact.remaining(), 0u);
    EXPECT_EQ(exact.used(), region.size());

    // Same content minus its last byte: the read must fail without moving or writing.
    IBuffer shortBuffer(region.data(), region.size() - 1);
    // Now need - 1 bytes remain, while the size is still at least `need` for the small reads: a
    // check against the size would wrongly pass.
    ASSERT_TRUE(shortBuffer.skip(kPrefix));
    std::string before;
    std::string after;
    // What the destination holds when the read is not done at all.
    IBuffer empty(region.data(), 0);
    // A buffer of size 0 lets no read succeed, so this records the start value, for example "238"
    // for the 0xEE of readU8.
    c.read(empty, before);
    EXPECT_FALSE(c.read(shortBuffer, after));
    // readString16 is left out because it may already have consumed its 2-byte length when the
    // text turns out too short.
    if (std::string(c.name) != "readString16") {
      EXPECT_EQ(shortBuffer.used(), kPrefix);
      EXPECT_EQ(after, before);
    }
  }
}

TEST(BufferRead, BigEndianValues) {
  const Bytes bytes = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x00, 0x00,
                       0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0xFF, 0xFE, 0x80};
  IBuffer in(bytes);
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::uint8_t u8 = 0;
  ASSERT_TRUE(in.readU16(u16));
  EXPECT_EQ(u16, 0x1234);
  ASSERT_TRUE(in.readU32(u32));
  EXPECT_EQ(u32, 0x56789ABCu);
  // The first two reads took 6 bytes; the skip passes DE F0, so the 64-bit value starts at offset
  // 8.
  in.skip(2);
  ASSERT_TRUE(in.readU64(u64));
  EXPECT_EQ(u64, (1ull << 32) + 2);
  ASSERT_TRUE(in.readU16(u16));
  EXPECT_EQ(u16, 0xFFFE);
  ASSERT_TRUE(in.readU8(u8));
  EXPECT_EQ(u8, 0x80);

  IBuffer again(bytes);
  ASSERT_TRUE(again.readU64(u64));
  EXPECT_EQ(u64, 0x123456789ABCDEF0ull);
}

TEST(BufferRead, String16WithShortBodyKeepsTheLengthConsumed) {
  const Bytes bytes = {0x00, 0x05, 'a', 'b'};
  IBuffer in(bytes);
  std::string text = "unchanged";
  EXPECT_FALSE(in.readString16(text));
  EXPECT_EQ(text, "unchanged");
  // The length 5 was read but only 2 bytes follow. The position stays after the length, so a
  // caller that wants to try again must go back itself.
  EXPECT_EQ(in.used(), 2u);
  std::uint8_t next = 0;
  ASSERT_TRUE(in.readU8(next));
  EXPECT_EQ(next, 'a');
}

TEST(BufferRead, OneByteLeftFailsForSixteenBitReads) {
  const Bytes bytes = {0x07};
  IBuffer in(bytes);
  std::uint16_t u16 = 9;
  std::string text = "keep";
  // Even the length field does not fit here, so readString16 fails without moving, unlike when
  // just its text is short.
  EXPECT_FALSE(in.readU16(u16));
  EXPECT_FALSE(in.readString16(text));
  EXPECT_EQ(u16, 9);
  EXPECT_EQ(text, "keep");
  EXPECT_EQ(in.remaining(), 1u);
}

TEST(BufferRead, CStringCases) {
  // `used` includes the terminator: "abc" takes 4 bytes and an empty text 1. Without a zero byte
  // in the rest, nothing is consumed and the old text stays.
  const struct {
    std::string bytes;
    bool ok;
    std::string text;
    std::size_t used;
  } cases[] = {
      {std::string("abc\0x", 5), true, "abc", 4},
      {"abc", false, "old", 0},
      {std::string("\0abc", 4), true, "", 1},
      {"", false, "old", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const Bytes bytes = bytesOf(c.bytes);
    IBuffer in(bytes);
    std::string text = "old";
    EXPECT_EQ(in.readCString(text), c.ok);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(in.used(), c.used);
  }
}

TEST(BufferRead, RestVectorAndStringSemantics) {
  const Bytes bytes = bytesOf("hello");
  IBuffer in(bytes);
  std::vector<std::uint8_t> vec = {'>'};
  ASSERT_TRUE(in.readVector(vec, 2));
  // readVector adds to what the vector holds, whereas readString and readRest replace the old
  // content.
  EXPECT_EQ(vec, bytesOf(">he"));
  std::string text = "previous content";
  ASSERT_TRUE(in.readString(text, 1));
  EXPECT_EQ(text, "l");
  ASSERT_TRUE(in.readRest(text));
  EXPECT_EQ(text, "lo");
  // With nothing left, readRest still succeeds and empties the text.
  ASSERT_TRUE(in.readRest(text));
  EXPECT_EQ(text, "");
  EXPECT_EQ(in.remaining(), 0u);
}

TEST(BufferRead, PeekAtLooksAtTheWholeRegionWithoutMoving) {
  const Bytes bytes = {1, 2, 3, 4};
  IBuffer in(bytes);
  in.skip(3);
  std::uint8_t value = 0;
  // The index counts from the start of the region, not from the position 3, so bytes already read
  // can be seen again.
  ASSERT_TRUE(in.peekAt(0, value));
  EXPECT_EQ(value, 1);
  ASSERT_TRUE(in.peekAt(3, value));
  EXPECT_EQ(value, 4);
  value = 77;
  EXPECT_FALSE(in.peekAt(4, value));
  EXPECT_EQ(value, 77);
  EXPECT_EQ(in.used(), 3u);
}

TEST(BufferWindow, ParentWindowTable) {
  const Bytes bytes = {10, 11, 12, 13, 14, 15};
  // A window that asks for more than the parent has left is empty, not shortened: after skipping 2
  // of 6 bytes, 4 fit but 5 give size 0.
  const struct {
    std::size_t skip;
    std::size_t len;
    std::size_t size;  // 0 = empty window
  } cases[] = {
      {2, 4, 4}, {2, 5, 0}, {2, 0, 0}, {6, 0, 0}, {6, 1, 0}, {0, 6, 6}, {0, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "skip " << c.skip << " len " << c.len);
    IBuffer parent(bytes);
    ASSERT_TRUE(parent.skip(c.skip));
    IBuffer window(parent, c.len);
    EXPECT_EQ(window.size(), c.size);
    // Even an empty window begins at the parent's position, and making a window does not move the
    // parent. A caller must skip the window's bytes itself.
    EXPECT_EQ(window.begin(), parent.position());
    EXPECT_EQ(parent.used(), c.skip);
    std::uint8_t first = 0;
    if (c.size > 0) {
      ASSERT_TRUE(window.readU8(first));
      EXPECT_EQ(first, bytes[c.skip]);
    } else {
      EXPECT_FALSE(window.readU8(first));
    }
  }
}

TEST(BufferWindow, OffsetWindowTable) {
  const Bytes bytes = {10, 11, 12, 13, 14, 15};
  IBuffer whole(bytes);
  whole.skip(5);  // the whole buffer's position plays no part
  // The last row would wrap if offset and length were added: 1 + SIZE_MAX is 0, which looks like a
  // fit. The length has to be compared with the bytes after the offset instead. An offset past the
  // end, such as 7, gives an empty window too.
  const struct {
    std::size_t offset;
    std::size_t len;
    std::size_t size;
  } cases[] = {
      {0, 6, 6}, {0, 7, 0}, {2, 4, 4}, {2, 5, 0}, {5, 1, 1}, {6, 0, 0}, {7, 0, 0}, {1, SIZE_MAX, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " len " << c.len);
    IBuffer window(whole, c.offset, c.len);
    EXPECT_EQ(window.size(), c.size);
    std::string content;
    window.readRest(content);
    if (c.size > 0) {
      EXPECT_EQ(content.front(), static_cast<char>(bytes[c.offset]));
    }
  }
}

// One write with the bytes it must leave; `need` is their number.
struct WriteCase {
  const char* name;
  std::size_t need;
  Bytes expected;
  std::function<bool(OBuffer&)> write;
};

TEST(BufferWrite, ExactRoomSucceedsAndOneByteShortWritesNothing) {
  // Static, so the lambda below can use it without a capture.
  static const std::uint8_t raw[] = {'r', 'a', 'n', 'g', 'e'};
  const WriteCase cases[] = {
      {"writeU8", 1, {0xAB}, [](OBuffer& b) { return b.writeU8(0xAB); }},
      {"writeU16", 2, {0x12, 0x34}, [](OBuffer& b) { return b.writeU16(0x1234); }},
      {"writeU32", 4, {0x12, 0x34, 0x56, 0x78}, [](OBuffer& b) { return b.writeU32(0x12345678); }},
      {"writeU64",
       8,
       {0, 0, 0, 1, 0, 0, 0, 2},
       [](OBuffer& b) { return b.writeU64((1ull << 32) + 2); }},
      {"writeBytes", 5, bytesOf("bytes"), [](OBuffer& b) { return b.writeBytes("bytes", 5); }},
      {"writeRange", 5, bytesOf("range"), [](OBuffer& b) { return b.writeRange(raw, raw + 5); }},
      {"writeVector",
       3,
       {7, 8, 9},
       [](OBuffer& b) {
         return b.writeVector({7, 8, 9});
       }},
      {"writeString", 4, bytesOf("text"), [](OBuffer& b) { return b.writeString("text"); }},
      {"writeCString", 4, {'a', 'b', 'c', 0}, [](OBuffer& b) { return b.writeCString("abc"); }},
      {"writeString16",
       5,
       {0, 3, 'x', 'y', 'z'},
       [](OBuffer& b) { return b.writeString16("xyz"); }},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled with 0xEE so that bytes a write did not touch can be recognised.
    Bytes region(kPrefix + c.need, 0xEE);
    OBuffer exact(region.data(), region.size());
    ASSERT_TRUE(exact.writeBytes("ppp", kPrefix));
    EXPECT_TRUE(c.write(exact));
    EXPECT_EQ(exact.remaining(), 0u);
    // The three prefix bytes are left out of the comparison, which covers what the write under
    // test put behind them.
    EXPECT_EQ(Bytes(region.begin() + kPrefix, region.end()), c.expected);

    // One byte short: nothing written, position unchanged. The string forms that keep a
    // part written are covered on their own below.
    if (std::string(c.name) == "writeCString" || std::string(c.name) == "writeString16") continue;
    Bytes shortRegion(kPrefix + c.need - 1, 0xEE);
    OBuffer shortBuffer(shortRegion.data(), shortRegion.size());
    ASSERT_TRUE(shortBuffer.writeBytes("ppp", kPrefix));
    EXPECT_FALSE(c.write(shortBuffer));
    EXPECT_EQ(shortBuffer.used(), kPrefix);
    EXPECT_EQ(Bytes(shortRegion.begin() + kPrefix, shortRegion.end()), Bytes(c.need - 1, 0xEE));
  }
}

TEST(BufferWrite, CStringWithoutRoomForTheTerminatorKeepsTheText) {
  Bytes region(3, 0xEE);
  OBuffer out(region.data(), region.size());
  // Text and terminator are written one after the other: the 3 characters fit and stay, then the
  // zero byte has no room. False therefore does not mean that nothing was written.
  EXPECT_FALSE(out.writeCString("abc"));
  EXPECT_EQ(out.used(), 3u);
  EXPECT_EQ(region, bytesOf("abc"));

  Bytes small(2, 0xEE);
  OBuffer tooSmall(small.data(), small.size());
  // Here the text itself does not fit, so neither part is written.
  EXPECT_FALSE(tooSmall.writeCString("abc"));
  EXPECT_EQ(tooSmall.used(), 0u);
  EXPECT_EQ(small, Bytes(2, 0xEE));
}

TEST(BufferWrite, String16PartialAndOversizedCases) {
  Bytes region(4, 0xEE);
  OBuffer out(region.data(), region.size());
  // The 2-byte length goes in first, then 5 characters meet 2 free bytes. The length stays in the
  // buffer without its text.
  EXPECT_FALSE(out.writeString16("12345"));
  EXPECT_EQ(out.used(), 2u);
  EXPECT_EQ(region, (Bytes{0x00, 0x05, 0xEE, 0xEE}));

  Bytes one(1, 0xEE);
  OBuffer noLength(one.data(), one.size());
  // Even an empty text needs the 2 bytes of its length.
  EXPECT_FALSE(noLength.writeString16(""));
  EXPECT_EQ(noLength.used(), 0u);

  // The longest text that the length field can hold, then one byte more: the longer one must
  // not wrap its length to 0 and write a wrong record.
  std::vector<std::uint8_t> big(70000, 0xEE);
  OBuffer wide(big.data(), big.size());
  EXPECT_TRUE(wide.writeString16(std::string(65535, 'x')));
  EXPECT_EQ(big[0], 0xFF);
  EXPECT_EQ(big[1], 0xFF);
  // 65535 characters and the 2-byte length.
  EXPECT_EQ(wide.used(), 65537u);
  wide.reset();
  // The marker is put back after the reset, so that a write by the refused call would show in the
  // checked bytes.
  std::fill(big.begin(), big.end(), 0xEE);
  // 65536 cut to 16 bits is 0. There is ample room in the buffer, so the refusal comes from the
  // length alone and must happen before the length is written.
  EXPECT_FALSE(wide.writeString16(std::string(65536, 'y')));
  EXPECT_EQ(wide.used(), 0u);
  EXPECT_EQ(big[0], 0xEE);
  EXPECT_EQ(big[2], 0xEE);
}

TEST(BufferWrite, EmptyItemsIntoAFullBufferSucceed) {
  std::uint8_t byte = 0;
  OBuffer out(&byte, 1);
  ASSERT_TRUE(out.writeU8(1));
  EXPECT_TRUE(out.writeVector({}));
  EXPECT_TRUE(out.writeString(""));
  EXPECT_TRUE(out.writeBytes(nullptr, 0));
  // An empty C string is not an empty item, as its terminator takes one byte.
  EXPECT_FALSE(out.writeCString(""));
  EXPECT_EQ(out.used(), 1u);

  // A buffer without a region behaves like a full one: empty writes succeed and a single byte
  // fails.
  OBuffer none;
  EXPECT_TRUE(none.writeVector({}));
  EXPECT_FALSE(none.writeU8(0));
}

TEST(BufferWrite, RangeBackwardsFails) {
  const std::uint8_t raw[] = {1, 2, 3};
  Bytes region(8, 0xEE);
  OBuffer out(region.data(), region.size());
  // The end lies before the start, so the length is negative; taken as an unsigned size it would
  // be huge. Equal pointers are a valid empty range.
  EXPECT_FALSE(out.writeRange(raw + 2, raw));
  EXPECT_EQ(out.used(), 0u);
  EXPECT_TRUE(out.writeRange(raw, raw));
  EXPECT_EQ(out.used(), 0u);
}

// A 6-byte value that is written whole or not at all.
class Pair : public Encodeable {
 public:
  bool encode(OBuffer& out) const override {
    // Remembered before the first write, because each write that succeeds moves the position.
    std::uint8_t* start = out.position();
    if (out.writeU16(0xCAFE) && out.writeU32(0xBEEF)) return true;
    // The first field may already be in; going back takes it out of the used part. With 5 bytes,
    // the 2-byte field fits and the 4-byte one finds 3 left, so the position returns to 0.
    out.goBack(start);
    return false;
  }
};

TEST(BufferWrite, EncodeableWritesItselfOrLeavesNothing) {
  Bytes region(6, 0);
  OBuffer out(region.data(), region.size());
  EXPECT_TRUE(out.writeEncodeable(Pair()));
  EXPECT_EQ(region, (Bytes{0xCA, 0xFE, 0, 0, 0xBE, 0xEF}));
  Bytes small(5, 0);
  OBuffer tooSmall(small.data(), small.size());
  EXPECT_FALSE(tooSmall.writeEncodeable(Pair()));
  EXPECT_EQ(tooSmall.used(), 0u);
}

// A mixed record written and read back through every form.
TEST(BufferRoundTrip, MixedRecord) {
  OBufferOwner out(64);
  ASSERT_TRUE(out.writeU8(0x42));
  ASSERT_TRUE(out.writeU16(0xFFFF));
  ASSERT_TRUE(out.writeU32(0x80000001));
  ASSERT_TRUE(out.writeU64(0xFEDCBA9876543210ull));
  ASSERT_TRUE(out.writeString16("name"));
  ASSERT_TRUE(out.writeCString("device"));
  ASSERT_TRUE(out.writeVector({1, 2, 3}));
  ASSERT_TRUE(out.writeString("tail"));
  // data() gives the written part, not the 64 bytes the owner was made for.
  const Bytes written = out.data();
  ASSERT_EQ(written.size(), out.used());
  // The string with a length takes 2 + 4 bytes and the C string 6 + 1, for a total of 35.
  ASSERT_EQ(written.size(), 1u + 2 + 4 + 8 + 6 + 7 + 3 + 4);

  IBufferOwner in(written.data(), written.size());
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::string name, device, tail;
  Bytes vec;
  // Reads must follow the order of the writes, since the record carries no field names or types.
  // && keeps that order and stops at the first failure.
  ASSERT_TRUE(in.readU8(u8) && in.readU16(u16) && in.readU32(u32) && in.readU64(u64));
  ASSERT_TRUE(in.readString16(name) && in.readCString(device) && in.readVector(vec, 3));
  // "tail" was written without a length or terminator, so it can only be read as the rest and has
  // to come last.
  ASSERT_TRUE(in.readRest(tail));
  EXPECT_EQ(u8, 0x42);
  EXPECT_EQ(u16, 0xFFFF);
  EXPECT_EQ(u32, 0x80000001u);
  EXPECT_EQ(u64, 0xFEDCBA9876543210ull);
  EXPECT_EQ(name, "name");
  EXPECT_EQ(device, "device");
  EXPECT_EQ(vec, (Bytes{1, 2, 3}));
  EXPECT_EQ(tail, "tail");
}

TEST(BufferOwners, CopyZeroFillAndLateRegion) {
  Bytes source = {1, 2, 3};
  IBufferOwner in(source.data(), source.size());
  // Changing the source afterwards shows that the owner holds a copy.
  source[0] = 99;
  std::uint8_t first = 0;
  ASSERT_TRUE(in.readU8(first));
  EXPECT_EQ(first, 1);

  OBufferOwner out(4);
  EXPECT_EQ(out.size(), 4u);
  EXPECT_TRUE(out.data().empty());
  ASSERT_TRUE(out.writeU8(5));
  EXPECT_EQ(out.data(), Bytes{5});
  // This window covers the whole region, not just the written byte, so the read also sees the
  // three zero bytes the owner started with.
  IBuffer reread(out, 0, out.size());
  std::uint32_t all = 1;
  ASSERT_TRUE(reread.readU32(all));
  EXPECT_EQ(all, 0x05000000u);

  BufferOwner owner;
  EXPECT_EQ(owner.size(), 0u);
  owner.storage().assign(10, 7);
  // Filling the storage alone does not make it the buffer's region. The region is set once the
  // storage has its final size, because growing could move the bytes.
  owner.setBuffer(owner.storage().data(), owner.storage().size());
  EXPECT_EQ(owner.size(), 10u);
  EXPECT_EQ(owner.remaining(), 10u);

  IBufferOwner empty(nullptr, 0);
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_FALSE(empty.readU8(first));
}

// Owners made for a length hold exactly that many zero bytes, whether the bytes sit inside the
// owner (up to a datagram) or on their own: the last byte can be written, one more cannot.
TEST(OBufferOwnerMake, HoldsExactlyTheLengthZeroFilled) {
  // Besides the ends of small sizes, the lengths sit on both sides of kInlineBytes, where the
  // place of the bytes changes.
  const std::size_t lengths[] = {
      0, 1, 255, 256, 257, OBufferOwner::kInlineBytes, OBufferOwner::kInlineBytes + 1};
  for (const std::size_t length : lengths) {
    SCOPED_TRACE(length);
    const std::shared_ptr<OBufferOwner> out = OBufferOwner::make(length);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), length);
    EXPECT_TRUE(
        std::all_of(out->begin(), out->begin() + length, [](std::uint8_t b) { return b == 0; }));
    const Bytes fill(length, 0xAB);
    EXPECT_TRUE(out->writeBytes(fill.data(), fill.size()));
    // Fails because the size is exactly the length asked for, even if the storage behind it is
    // larger.
    EXPECT_FALSE(out->writeU8(1));
    EXPECT_EQ(out->data(), fill);
  }
}

// Gives each test a fresh log capture and ten bytes to place a buffer in.
class BufferPosition : public test::FreshLogTest {
 protected:
  Bytes region = Bytes(10, 0);
};

TEST_F(BufferPosition, GoBackAndGoToBounds) {
  // The buffer covers the middle of the vector, so the pointers just outside it are valid ones.
  OBuffer out(region.data() + 1, 8);
  ASSERT_TRUE(out.writeU32(1));
  std::uint8_t* const begin = out.begin();
  std::uint8_t* const pos = out.position();
  std::uint8_t* const end = begin + out.size();

  // goBack accepts targets from the start up to and including the current position, so staying put
  // is a valid move and logs nothing.
  EXPECT_TRUE(out.goBack(pos));
  EXPECT_EQ(out.position(), pos);
  EXPECT_TRUE(capture->messages().empty());

  // One byte forward is still inside the buffer, yet goBack refuses it. A refused move leaves the
  // position alone and logs an error.
  EXPECT_FALSE(out.goBack(pos + 1));
  EXPECT_EQ(out.position(), pos);
  EXPECT_EQ(capture->count("goBack() error: pos="), 1);
  // The buffer starts at the second byte of the vector, so this points one byte before it.
  EXPECT_FALSE(out.goBack(region.data()));
  EXPECT_EQ(capture->count("goBack() error: pos="), 2);

  // The end itself is a valid target and means a full buffer; one byte further is refused.
  EXPECT_TRUE(out.goTo(end));
  EXPECT_EQ(out.remaining(), 0u);
  EXPECT_FALSE(out.goTo(end + 1));
  EXPECT_EQ(out.remaining(), 0u);
  EXPECT_EQ(capture->count("goTo() error: pos="), 1);
  // goTo moves in both directions within the buffer, here from offset 8 back to 2.
  EXPECT_TRUE(out.goTo(begin + 2));
  EXPECT_TRUE(out.goBack(begin));
  EXPECT_EQ(out.used(), 0u);

  // Pointers of another object are refused too.
  std::uint8_t other = 0;
  EXPECT_FALSE(out.goTo(&other));
  EXPECT_EQ(out.used(), 0u);
}

TEST_F(BufferPosition, ErrorLineNamesTheBounds) {
  OBuffer out(region.data(), region.size());
  // Nothing has been written, so the position is 0 and offset 5 lies ahead of it, which goBack
  // refuses.
  out.goBack(region.data() + 5);
  ASSERT_EQ(capture->messages().size(), 1u);
  const std::string text = test::messageText(capture->messages()[0]);
  std::ostringstream expected;
  // Converted to void pointers so the stream prints addresses; a byte pointer would be printed as
  // text.
  const void* b = region.data();
  const void* p = region.data() + 5;
  const void* e = region.data() + region.size();
  // The bounds are start, position and end; start and position are equal here, so the same address
  // appears twice.
  expected << "goBack() error: pos=" << p << ", buffer=[" << b << '-' << b << '-' << e << ']';
  EXPECT_EQ(text, expected.str());
  EXPECT_EQ(capture->levels()[0], LogLevel::error);
}

TEST(HexBytesPrint, BytesAndStreamState) {
  const std::uint8_t bytes[] = {0x0A, 0xFF, 0x00};
  std::ostringstream out;
  // Number base and fill behave differently after HexBytes: 255 is decimal again, but the fill
  // stays "0" and 7 in width 3 becomes "007".
  out << HexBytes(bytes, 3) << '|' << 255 << '|' << std::setw(3) << 7;
  EXPECT_EQ(out.str(), "0aff00|255|007");
  std::ostringstream none;
  none << HexBytes(bytes, 0);
  EXPECT_EQ(none.str(), "");
}

std::string dump(const Bytes& bytes, std::size_t offset = 0) {
  std::ostringstream out;
  out << HexDump(bytes.data(), bytes.size(), offset);
  return out.str();
}

// Bytes 0, 1, 2 and so on, which make a byte's value its offset; they wrap to 0 after 255.
Bytes counting(std::size_t n) {
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

TEST(HexDumpPrint, FullLineAndShortLine) {
  EXPECT_EQ(dump(counting(16)),
            "0000:  00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f  ........ ........\n");
  // The hex column is 51 characters wide. Three bytes use one blank and three times three
  // characters, 10 in all, so 41 blanks fill it up. The zero byte shows as a dot.
  EXPECT_EQ(dump({0x41, 0x42, 0x00}), "0000:  41 42 00" + std::string(41, ' ') + " AB.\n");
  EXPECT_EQ(dump({}), "");
}

TEST(HexDumpPrint, SeventeenBytesMakeTwoLines) {
  Bytes bytes = counting(17);
  bytes[16] = 'z';
  const std::string text = dump(bytes);
  // The second line starts at offset 16, hexadecimal 10. One byte uses 4 of the 51 characters,
  // which leaves 47 blanks.
  const std::string second = "0010:  7a" + std::string(47, ' ') + " z\n";
  ASSERT_GE(text.size(), second.size());
  EXPECT_EQ(text.substr(text.size() - second.size()), second);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST(HexDumpPrint, CharacterColumnLinesUpForEveryLength) {
  for (std::size_t n = 1; n <= 16; ++n) {
    SCOPED_TRACE(n);
    Bytes bytes(n, 'A');
    const std::string line = dump(bytes);
    // "0000:" + 51 + blank + n characters (+1 blank from the ninth) + '\n'
    EXPECT_EQ(line.size(), 5u + 51 + 1 + n + (n > 8 ? 1 : 0) + 1);
    // The text column starts at offset 56 whatever the number of bytes, so short last lines stay
    // aligned.
    EXPECT_EQ(line.substr(5 + 51, 2), " A");
  }
  // Nine bytes also use the gap after the eighth: 1 + 27 + 1 is 29, leaving 22 blanks. 0x7F is a
  // control character and shows as a dot.
  EXPECT_EQ(dump(Bytes(9, 0x7F)),
            "0000:  7f 7f 7f 7f 7f 7f 7f 7f  7f" + std::string(22, ' ') + " ........ .\n");
}

TEST(HexDumpPrint, OffsetIsAddedToEveryLine) {
  const std::string text = dump(counting(20), 0x1000);
  EXPECT_EQ(text.rfind("1000:", 0), 0u);
  EXPECT_NE(text.find("\n1010:"), std::string::npos);
  // The second line is at 0xFFF0 + 16 = 0x10000, so the offset grows to five digits and is not cut
  // to four.
  const std::string wide = dump(counting(32), 0xFFF0);
  EXPECT_EQ(wide.rfind("fff0:", 0), 0u);
  EXPECT_NE(wide.find("\n10000:  10 11"), std::string::npos);
}

TEST(HexDumpPrint, LeavesTheStreamDecimalWithBlankFill) {
  std::ostringstream out;
  // The temporary vector lives until the end of the statement, so its bytes still exist while the
  // dump is printed.
  out << HexDump(counting(2)) << 255 << std::setw(3) << 7;
  const std::string text = out.str();
  // Unlike HexBytes, the dump also leaves a blank fill: 7 in width 3 is two blanks and the digit.
  EXPECT_EQ(text.substr(text.size() - 6), "255  7");
  const Bytes vec = {'h', 'i'};
  std::ostringstream fromVector;
  fromVector << HexDump(vec);
  EXPECT_EQ(fromVector.str(), "0000:  68 69" + std::string(44, ' ') + " hi\n");
}

TEST(DeviceInfoLookup, FindAndContains) {
  const std::map<std::uint8_t, std::string> entries = {{1, "2.1"}, {6, "1"}};
  std::string value = "unchanged";
  EXPECT_TRUE(findStringByKey(entries, 1, value));
  EXPECT_EQ(value, "2.1");
  value = "unchanged";
  // A missing key leaves the caller's value alone, so a default set beforehand survives.
  EXPECT_FALSE(findStringByKey(entries, 5, value));
  EXPECT_EQ(value, "unchanged");
  EXPECT_TRUE(containsKey(entries, 6));
  EXPECT_FALSE(containsKey(entries, 2));
}

}  // namespace
}  // namespace tarvo
