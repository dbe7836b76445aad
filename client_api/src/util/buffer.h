// Bounded byte buffers: the codec base of every binary format of the library.
//
// A buffer is a window [begin, end) on a byte region with one position. Integers are
// big-endian (64-bit values as two 32-bit halves, high half first). Every operation checks the
// room it needs before it touches memory and returns false instead of going past the end; on
// false the position and the destination are unchanged, except for the three partial effects
// documented below (readString16, writeCString, writeString16). Nothing throws; only goBack and
// goTo log. The views (Buffer, IBuffer, OBuffer, HexBytes, HexDump) never allocate and never
// own their memory, which must outlive them. No buffer holds a lock: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace tarvo {

class Encodeable;

class Buffer {
 public:
  // An empty region.
  Buffer() = default;
  // The region [p, p + len) with the position at p.
  Buffer(std::uint8_t* p, std::size_t len) { Buffer::setBuffer(p, len); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Re-points the buffer at [p, p + len), position at p.
  virtual void setBuffer(std::uint8_t* p, std::size_t len);
  virtual ~Buffer() = default;
  // Moves the position back to begin.
  virtual void reset() { pos_ = begin_; }

  std::size_t size() const { return static_cast<std::size_t>(end_ - begin_); }
  // Bytes read or written so far.
  std::size_t used() const { return static_cast<std::size_t>(pos_ - begin_); }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }
  std::uint8_t* position() const { return pos_; }
  std::uint8_t* begin() const { return begin_; }

  // Moves the position back to p, which must lie in [begin, position]. Encoders save position()
  // before a composite item and go back to it when a part fails. False (and an error line)
  // when p is outside.
  bool goBack(const std::uint8_t* p);
  // Moves the position to any p in [begin, end]. False (and an error line) when p is outside.
  bool goTo(const std::uint8_t* p);

 protected:
  std::uint8_t* begin_ = nullptr;
  std::uint8_t* pos_ = nullptr;
  std::uint8_t* end_ = nullptr;
};

// Reads forward from its region. Every read advances the position by what it consumed.
class IBuffer : public Buffer {
 public:
  IBuffer() = default;
  IBuffer(const std::uint8_t* p, std::size_t len);
  explicit IBuffer(const std::vector<std::uint8_t>& bytes);
  // A reader over a temporary vector would dangle at once.
  explicit IBuffer(std::vector<std::uint8_t>&&) = delete;
  // The len bytes at offset in whole's region; empty when they do not lie inside it.
  IBuffer(const Buffer& whole, std::size_t offset, std::size_t len);
  // The next len bytes at parent's position; empty (at that position) when fewer remain.
  // The parent does not move.
  IBuffer(const Buffer& parent, std::size_t len);

  bool readU8(std::uint8_t& value);
  bool readU16(std::uint16_t& value);
  bool readU32(std::uint32_t& value);
  bool readU64(std::uint64_t& value);
  // Copies the next n bytes to destination.
  bool readBytes(void* destination, std::size_t n);
  // Appends the next n bytes to out (its old content stays in front).
  bool readVector(std::vector<std::uint8_t>& out, std::size_t n);
  // Replaces out by the next n bytes.
  bool readString(std::string& out, std::size_t n);
  // Replaces out by every remaining byte (possibly none); never fails.
  bool readRest(std::string& out);
  // Reads up to the next 0 byte and consumes that byte too; false, consuming nothing, when no
  // 0 byte remains.
  bool readCString(std::string& out);
  // A 16-bit length L, then L bytes. When the L bytes are missing the length stays consumed,
  // out is unchanged and the result is false.
  bool readString16(std::string& out);
  bool skip(std::size_t n);
  // The byte at begin + offset, without moving; false when offset >= size().
  bool peekAt(std::size_t offset, std::uint8_t& value) const;
};

// Writes forward into its region. Every write advances the position by what it wrote.
class OBuffer : public Buffer {
 public:
  OBuffer() = default;
  OBuffer(std::uint8_t* p, std::size_t len) : Buffer(p, len) {}

  bool writeU8(std::uint8_t value);
  bool writeU16(std::uint16_t value);
  bool writeU32(std::uint32_t value);
  bool writeU64(std::uint64_t value);
  bool writeBytes(const void* data, std::size_t n);
  // The bytes [first, last); false when last lies before first.
  bool writeRange(const std::uint8_t* first, const std::uint8_t* last);
  // An empty vector succeeds and writes nothing.
  bool writeVector(const std::vector<std::uint8_t>& bytes);
  // The bytes only: no length, no terminator.
  bool writeString(const std::string& text);
  // The bytes and a 0 byte. When only the 0 byte does not fit, the bytes stay written, the
  // position stays after them and the result is false.
  bool writeCString(const std::string& text);
  // A 16-bit length, then the bytes. When the bytes do not fit after the length, the length
  // stays written and the result is false. A text longer than 65535 bytes writes nothing and
  // fails (its length does not fit the field).
  bool writeString16(const std::string& text);
  // Lets the item encode itself here; its result.
  bool writeEncodeable(const Encodeable& item);
};

// Reads from its own copy of the bytes.
class IBufferOwner : public IBuffer {
 public:
  IBufferOwner(const std::uint8_t* p, std::size_t len);

 private:
  std::vector<std::uint8_t> storage_;
};

// Writes into its own zero-filled storage of a fixed length.
class OBufferOwner : public OBuffer {
 public:
  explicit OBufferOwner(std::size_t len);
  // An owner of `len` zero-filled bytes. Up to kInlineBytes (a datagram) the bytes share one
  // allocation with the owner and its reference count.
  static std::shared_ptr<OBufferOwner> make(std::size_t len);
  static constexpr std::size_t kInlineBytes = 2048;

  // A copy of the bytes written so far, [begin, position).
  std::vector<std::uint8_t> data() const;

 protected:
  // Over `len` bytes at `storage`, which the derived owner holds and has zero-filled.
  OBufferOwner(std::uint8_t* storage, std::size_t len) : OBuffer(storage, len) {}

 private:
  std::vector<std::uint8_t> storage_;
};

// A region over its own byte vector. Starts empty; its user fills storage() and then points
// the region at it with setBuffer.
class BufferOwner : public Buffer {
 public:
  BufferOwner() { Buffer::setBuffer(nullptr, 0); }
  std::vector<std::uint8_t>& storage() { return storage_; }
  const std::vector<std::uint8_t>& storage() const { return storage_; }

 private:
  std::vector<std::uint8_t> storage_;
};

// Prints bytes as two lower-case hex digits each, without separators ("0aff00"). Leaves the
// stream's base decimal and its fill character '0'.
class HexBytes {
 public:
  HexBytes(const void* data, std::size_t size)
      : data_(static_cast<const std::uint8_t*>(data)), size_(size) {}
  friend std::ostream& operator<<(std::ostream& out, const HexBytes& bytes);

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

// Prints bytes as a dump of 16 per line: offset, hex bytes in two groups of eight, and the
// printable characters ('.' for the others), each line ended by '\n'. `offset` is added to
// every printed line offset. Leaves the stream's base decimal and its fill character ' '.
class HexDump {
 public:
  HexDump(const void* data, std::size_t size, std::size_t offset = 0)
      : data_(static_cast<const std::uint8_t*>(data)), size_(size), offset_(offset) {}
  explicit HexDump(const std::vector<std::uint8_t>& bytes)
      : data_(bytes.data()), size_(bytes.size()), offset_(0) {}

  void print(std::ostream& out) const;
  friend std::ostream& operator<<(std::ostream& out, const HexDump& dump) {
    dump.print(out);
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_;
};

// Look-ups on the key-to-text map of a device information record (MicroInfo::entries()).
// Copies the text under key into out; false, with out unchanged, when the key is absent.
bool findStringByKey(const std::map<std::uint8_t, std::string>& entries, std::uint8_t key,
                     std::string& out);
bool containsKey(const std::map<std::uint8_t, std::string>& entries, std::uint8_t key);

}  // namespace tarvo
