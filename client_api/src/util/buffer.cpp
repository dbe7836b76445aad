/*
 * Moves one position through a region held as three pointers, keeping begin_ <= pos_ <= end_.
 * Lengths are compared with the room left, not first added to a pointer, so a huge length cannot
 * wrap around. Composite reads and writes are built from the simpler ones, and some check the
 * whole size first so that no half is consumed. The owners get their storage before the region is
 * used. The remaining code prints bytes as hex and looks up texts in a map.
 */
#include "util/buffer.h"

#include <cstring>
#include <functional>
#include <iomanip>

#include "base/log.h"
#include "util/encodeable.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {

namespace {

// Pointers of unrelated objects have no built-in order; std::less gives a total one.
bool notAfter(const std::uint8_t* a, const std::uint8_t* b) {
  // Equal pointers pass, which makes both limits in goBack and goTo inclusive.
  return !std::less<const std::uint8_t*>()(b, a);
}

void logBadPosition(const char* what, const std::uint8_t* p, const Buffer& buffer) {
  // The casts matter: a stream would print a std::uint8_t pointer as a zero-terminated string
  // instead of an address.
  TLOG(error) << what << " error: pos=" << static_cast<const void*>(p) << ", buffer=["
              << static_cast<const void*>(buffer.begin()) << '-'
              << static_cast<const void*>(buffer.position()) << '-'
              << static_cast<const void*>(buffer.begin() + buffer.size()) << ']';
}

}  // namespace

// ---- Buffer

void Buffer::setBuffer(std::uint8_t* p, std::size_t len) {
  // All three pointers change together, so the old position is lost. With length 0 they are equal,
  // and p may then be null.
  begin_ = p;
  pos_ = p;
  end_ = len == 0 ? p : p + len;
}

bool Buffer::goBack(const std::uint8_t* p) {
  if (notAfter(begin_, p) && notAfter(p, pos_)) {
    // Rebuilt from begin_, because p points to const bytes and pos_ does not.
    pos_ = begin_ + (p - begin_);
    return true;
  }
  logBadPosition("goBack()", p, *this);
  return false;
}

bool Buffer::goTo(const std::uint8_t* p) {
  // The upper limit is end_ rather than pos_, so this can also move forward; at end_ itself
  // nothing remains.
  if (notAfter(begin_, p) && notAfter(p, end_)) {
    pos_ = begin_ + (p - begin_);
    return true;
  }
  logBadPosition("goTo()", p, *this);
  return false;
}

// ---- IBuffer

// A reader never writes through its pointers; the base keeps one pointer type for both sides.
IBuffer::IBuffer(const std::uint8_t* p, std::size_t len) {
  Buffer::setBuffer(const_cast<std::uint8_t*>(p), len);
}

IBuffer::IBuffer(const std::vector<std::uint8_t>& bytes) : IBuffer(bytes.data(), bytes.size()) {}

IBuffer::IBuffer(const Buffer& whole, std::size_t offset, std::size_t len) {
  const std::size_t size = whole.size();
  // Written as a subtraction because offset + len could wrap around; the first test keeps size -
  // offset from doing so. An offset equal to size is refused even for length 0, which gives an
  // empty region at begin.
  if (offset >= size || len > size - offset) {
    Buffer::setBuffer(whole.begin(), 0);
    return;
  }
  Buffer::setBuffer(whole.begin() + offset, len);
}

IBuffer::IBuffer(const Buffer& parent, std::size_t len) {
  Buffer::setBuffer(parent.position(), len > parent.remaining() ? 0 : len);
}

bool IBuffer::readU8(std::uint8_t& value) {
  if (remaining() < 1) return false;
  value = *pos_++;
  return true;
}

bool IBuffer::readU16(std::uint16_t& value) {
  if (remaining() < 2) return false;
  // Bytes 0x12, 0x34 give 0x1234.
  value = static_cast<std::uint16_t>((pos_[0] << 8) | pos_[1]);
  pos_ += 2;
  return true;
}

bool IBuffer::readU32(std::uint32_t& value) {
  if (remaining() < 4) return false;
  // Each byte is widened before the shift; as a plain int, a high byte of 0x80 or more would be
  // shifted into the sign bit.
  value = (static_cast<std::uint32_t>(pos_[0]) << 24) |
          (static_cast<std::uint32_t>(pos_[1]) << 16) | (static_cast<std::uint32_t>(pos_[2]) << 8) |
          static_cast<std::uint32_t>(pos_[3]);
  pos_ += 4;
  return true;
}

bool IBuffer::readU64(std::uint64_t& value) {
  // Checking all 8 bytes here means neither readU32 below can fail, so their results are not
  // tested. Without it, 4 to 7 remaining bytes would lose their first half.
  if (remaining() < 8) return false;
  std::uint32_t high = 0;
  std::uint32_t low = 0;
  readU32(high);
  readU32(low);
  value = (static_cast<std::uint64_t>(high) << 32) | low;
  return true;
}

bool IBuffer::readBytes(void* destination, std::size_t n) {
  if (remaining() < n) return false;
  // An empty region may have a null position, and memcpy requires valid pointers even for zero
  // bytes.
  if (n == 0) return true;
  std::memcpy(destination, pos_, n);
  pos_ += n;
  return true;
}

bool IBuffer::readVector(std::vector<std::uint8_t>& out, std::size_t n) {
  if (remaining() < n) return false;
  out.insert(out.end(), pos_, pos_ + n);
  pos_ += n;
  return true;
}

bool IBuffer::readString(std::string& out, std::size_t n) {
  if (remaining() < n) return false;
  if (n == 0) {
    out.clear();
    return true;
  }
  out.assign(reinterpret_cast<const char*>(pos_), n);
  pos_ += n;
  return true;
}

// Asks for exactly what is left, so the length test in readString cannot fail.
bool IBuffer::readRest(std::string& out) { return readString(out, remaining()); }

bool IBuffer::readCString(std::string& out) {
  const std::size_t left = remaining();
  if (left == 0) return false;
  // The search is limited to the bytes left. For 'a', 'b', 0, 'c' it gives n = 2: out becomes "ab"
  // and the position moves by 3, to 'c'.
  const void* zero = std::memchr(pos_, 0, left);
  if (zero == nullptr) return false;
  const std::size_t n = static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - pos_);
  out.assign(reinterpret_cast<const char*>(pos_), n);
  pos_ += n + 1;
  return true;
}

bool IBuffer::readString16(std::string& out) {
  std::uint16_t length = 0;
  if (!readU16(length)) return false;
  return readString(out, length);
}

bool IBuffer::skip(std::size_t n) {
  if (remaining() < n) return false;
  pos_ += n;
  return true;
}

bool IBuffer::peekAt(std::size_t offset, std::uint8_t& value) const {
  // Counts from begin_, not from the position, so bytes already read can be looked at again.
  if (offset >= size()) return false;
  value = begin_[offset];
  return true;
}

// ---- OBuffer

bool OBuffer::writeU8(std::uint8_t value) {
  if (remaining() < 1) return false;
  *pos_++ = value;
  return true;
}

bool OBuffer::writeU16(std::uint16_t value) {
  if (remaining() < 2) return false;
  pos_[0] = static_cast<std::uint8_t>(value >> 8);
  pos_[1] = static_cast<std::uint8_t>(value & 0xFF);
  pos_ += 2;
  return true;
}

bool OBuffer::writeU32(std::uint32_t value) {
  if (remaining() < 4) return false;
  pos_[0] = static_cast<std::uint8_t>(value >> 24);
  pos_[1] = static_cast<std::uint8_t>(value >> 16);
  pos_[2] = static_cast<std::uint8_t>(value >> 8);
  pos_[3] = static_cast<std::uint8_t>(value);
  pos_ += 4;
  return true;
}

bool OBuffer::writeU64(std::uint64_t value) {
  // Room for both halves is checked at once, so the two writeU32 calls cannot fail and no lone
  // high half is left behind.
  if (remaining() < 8) return false;
  writeU32(static_cast<std::uint32_t>(value >> 32));
  writeU32(static_cast<std::uint32_t>(value));
  return true;
}

bool OBuffer::writeBytes(const void* data, std::size_t n) {
  if (remaining() < n) return false;
  if (n == 0) return true;
  std::memcpy(pos_, data, n);
  pos_ += n;
  return true;
}

bool OBuffer::writeRange(const std::uint8_t* first, const std::uint8_t* last) {
  // A negative distance cast to std::size_t would become a huge length. Equal pointers pass and
  // write nothing.
  if (!notAfter(first, last)) return false;
  return writeBytes(first, static_cast<std::size_t>(last - first));
}

bool OBuffer::writeVector(const std::vector<std::uint8_t>& bytes) {
  return writeBytes(bytes.data(), bytes.size());
}

bool OBuffer::writeString(const std::string& text) { return writeBytes(text.data(), text.size()); }

bool OBuffer::writeCString(const std::string& text) {
  if (!writeBytes(text.data(), text.size())) return false;
  return writeU8(0);
}

bool OBuffer::writeString16(const std::string& text) {
  // Tested before the cast below, which would turn 65536 into 0.
  if (text.size() > 0xFFFF) return false;
  if (!writeU16(static_cast<std::uint16_t>(text.size()))) return false;
  return writeBytes(text.data(), text.size());
}

// The position is not put back here when encode returns false; a caller that needs this saves it
// and uses goBack.
bool OBuffer::writeEncodeable(const Encodeable& item) { return item.encode(*this); }

// ---- Owners

IBufferOwner::IBufferOwner(const std::uint8_t* p, std::size_t len) {
  // The region points into storage_, so it can be set only after the copy, and storage_ must not
  // be resized later. With length 0, p is not touched.
  if (len > 0) storage_.assign(p, p + len);
  Buffer::setBuffer(storage_.data(), storage_.size());
}

OBufferOwner::OBufferOwner(std::size_t len) : storage_(len, 0) {
  Buffer::setBuffer(storage_.data(), storage_.size());
}

namespace {

// Bytes held inside the owner, so that one allocation makes both.
template <std::size_t N>
class InlineOBufferOwner final : public OBufferOwner {
 public:
  // len must not exceed N; make keeps to this. The base constructor runs before bytes_ is
  // initialized but only stores its address, so the zero fill waits for the body. The inherited
  // vector stays empty.
  explicit InlineOBufferOwner(std::size_t len) : OBufferOwner(bytes_, len) {
    std::memset(bytes_, 0, len);
  }

 private:
  std::uint8_t bytes_[N];
};

}  // namespace

std::shared_ptr<OBufferOwner> OBufferOwner::make(std::size_t len) {
  // Two inline sizes keep small buffers from taking the full 2048 bytes: 100 bytes use the
  // 256-byte owner, 1500 the larger one, and 3000 a separate vector.
  if (len <= 256) return std::make_shared<InlineOBufferOwner<256>>(len);
  if (len <= kInlineBytes) return std::make_shared<InlineOBufferOwner<kInlineBytes>>(len);
  return std::make_shared<OBufferOwner>(len);
}

std::vector<std::uint8_t> OBufferOwner::data() const {
  return std::vector<std::uint8_t>(begin_, pos_);
}

// ---- Printing

std::ostream& operator<<(std::ostream& out, const HexBytes& bytes) {
  out << std::hex;
  for (std::size_t i = 0; i < bytes.size_; ++i) {
    // setw applies to one output only, so it is repeated for each byte. The cast makes the stream
    // print a number; a std::uint8_t would come out as a character.
    out << std::setfill('0') << std::setw(2) << static_cast<unsigned>(bytes.data_[i]);
  }
  out << std::dec;
  return out;
}

void HexDump::print(std::ostream& out) const {
  if (size_ == 0) return;
  out << std::hex;
  for (std::size_t start = 0; start < size_; start += 16) {
    const std::size_t n = size_ - start < 16 ? size_ - start : 16;
    const std::uint8_t* line = data_ + start;
    // The width is a minimum: offset 0x10 prints as "0010", and a larger offset than 0xffff takes
    // more digits.
    out << std::setfill('0') << std::setw(4) << offset_ + start << ':';
    for (std::size_t i = 0; i < n; ++i) {
      if (i == 0 || i == 8) out << ' ';
      out << ' ' << std::setfill('0') << std::setw(2) << static_cast<unsigned>(line[i]);
    }
    // Pads the hex part to 51 characters so that the character column lines up.
    const int width = 49 - 3 * static_cast<int>(n) + (n <= 8 ? 1 : 0);
    // After the colon, 16 bytes take 50 characters and get width 49 - 48 = 1; 8 bytes take 25 and
    // get 49 - 24 + 1 = 26. Both reach 51. The extra 1 stands in for the gap before the ninth
    // byte, which a line of up to 8 bytes does not print.
    out << std::setfill(' ') << std::setw(width) << ' ';
    for (std::size_t i = 0; i < n; ++i) {
      if (i == 0 || i == 8) out << ' ';
      const std::uint8_t c = line[i];
      out << (c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '.');
    }
    out << '\n';
  }
  out << std::dec;
}

// ---- Device information look-ups

bool findStringByKey(const std::map<std::uint8_t, std::string>& entries, std::uint8_t key,
                     std::string& out) {
  const auto it = entries.find(key);
  if (it == entries.end()) return false;
  out = it->second;
  return true;
}

bool containsKey(const std::map<std::uint8_t, std::string>& entries, std::uint8_t key) {
  // True also for a key whose text is empty.
  return entries.find(key) != entries.end();
}

}  // namespace tarvo
