// The bytes of one template, read from a file or copied from memory. Every byte read stays held,
// so the lexer can move back to any earlier position (loops re-read their body this way).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace TPT {

class SourceBuffer {
 public:
  ~SourceBuffer() { closeFile(); }
  SourceBuffer(const SourceBuffer&) = delete;
  SourceBuffer& operator=(const SourceBuffer&) = delete;

  static constexpr std::size_t kChunk = 4096;

  // A buffer over a file, opened for binary reading (carriage returns reach the lexer). A file
  // that cannot be opened gives an empty buffer; nothing is reported here.
  static std::unique_ptr<SourceBuffer> fromFile(const std::string& fileName);
  // A buffer holding a copy of the given bytes; its name is "<memory>".
  static std::unique_ptr<SourceBuffer> fromMemory(const std::string& bytes);
  static std::unique_ptr<SourceBuffer> fromMemory(const char* bytes, std::size_t size);

  const std::string& name() const { return name_; }

  // True while bytes remain at the read position (loads the next chunk of a file when needed).
  bool more() { return pos_ < data_.size() || loadChunk(); }
  // The byte at the read position as 0..255, advancing; -1 at the end of the input.
  int getc() {
    if (pos_ >= data_.size() && !loadChunk()) {
      noMoreData_ = true;
      return -1;
    }
    return static_cast<unsigned char>(data_[pos_++]);
  }
  // Steps back one byte; false at position 0. Clears the end-of-data flag.
  bool unget() {
    if (pos_ == 0) return false;
    --pos_;
    noMoreData_ = false;
    return true;
  }
  std::size_t tell() const { return pos_; }
  // Moves the read position, loading chunks until it is held; false (nothing changed) when the
  // position lies at or beyond the end of the input. Clears the end-of-data flag on success.
  bool seek(std::size_t pos);
  // True once a read met the end of the input (cleared by unget and seek).
  bool noMoreData() const { return noMoreData_; }

  // Direct access for scanning runs of bytes: the bytes held so far. `loadChunk` appends the next
  // chunk of a file and says whether anything was added.
  const char* data() const { return data_.data(); }
  std::size_t held() const { return data_.size(); }
  bool loadChunk() { return fd_ >= 0 && readChunk(); }
  // Sets the read position inside the bytes held (pos <= held()).
  void setPos(std::size_t pos) { pos_ = pos; }

 private:
  SourceBuffer() = default;
  bool readChunk();
  void closeFile();

  std::string name_;
  std::vector<char> data_;
  std::size_t pos_ = 0;
  bool noMoreData_ = false;
  int fd_ = -1;  // the file while bytes remain to be read from it
};

}  // namespace TPT
