// The bytes of one template, read from a file or copied from memory. Every byte read stays held,
// so the lexer can move back to any earlier position (loops re-read their body this way).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/file_state.h"

namespace TPT {

class SourceBuffer {
 public:
  ~SourceBuffer() { closeFile(); }
  SourceBuffer(const SourceBuffer&) = delete;
  SourceBuffer& operator=(const SourceBuffer&) = delete;

  static constexpr std::size_t kChunk = 4096;

  // A buffer over a file, opened for binary reading (carriage returns reach the lexer). A file
  // that cannot be opened gives an empty buffer; nothing is reported here. The bytes of a file
  // read before are taken from TemplateFiles while the file is unchanged; a file read whole is
  // kept there.
  static std::unique_ptr<SourceBuffer> fromFile(const std::string& fileName);
  // The same with the file's state as just looked up.
  static std::unique_ptr<SourceBuffer> fromFile(const std::string& fileName,
                                                const tarvo::FileState& state);
  // A buffer holding a copy of the given bytes; its name is "<memory>".
  static std::unique_ptr<SourceBuffer> fromMemory(const std::string& bytes);
  static std::unique_ptr<SourceBuffer> fromMemory(const char* bytes, std::size_t size);

  const std::string& name() const { return name_; }

  // True while bytes remain at the read position (loads the next chunk of a file when needed).
  bool more() { return pos_ < size_ || loadChunk(); }
  // The byte at the read position as 0..255, advancing; -1 at the end of the input.
  int getc() {
    if (pos_ >= size_ && !loadChunk()) {
      noMoreData_ = true;
      return -1;
    }
    return static_cast<unsigned char>(bytes_[pos_++]);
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
  const char* data() const { return bytes_; }
  std::size_t held() const { return size_; }
  bool loadChunk() { return fd_ >= 0 && readChunk(); }
  // Sets the read position inside the bytes held (pos <= held()).
  void setPos(std::size_t pos) { pos_ = pos; }

 private:
  SourceBuffer() = default;
  bool readChunk();
  void closeFile();
  // Reads the whole file of `state` (settled, not too long) and keeps it in TemplateFiles when
  // it did not change meanwhile; otherwise holds what was read and reads on from the file.
  void readWhole(const tarvo::FileState& state);
  // The held bytes are those of own_.
  void showOwn() {
    bytes_ = own_.empty() ? "" : own_.data();
    size_ = own_.size();
  }

  std::string name_;
  std::vector<char> own_;                      // bytes read or copied by this buffer
  std::shared_ptr<const std::string> shared_;  // or bytes kept by TemplateFiles
  const char* bytes_ = "";                     // the bytes held (of own_ or shared_)
  std::size_t size_ = 0;
  std::size_t pos_ = 0;
  bool noMoreData_ = false;
  int fd_ = -1;  // the file while bytes remain to be read from it
};

}  // namespace TPT
