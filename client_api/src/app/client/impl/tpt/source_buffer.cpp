#include "app/client/impl/tpt/source_buffer.h"

namespace TPT {

std::unique_ptr<SourceBuffer> SourceBuffer::fromFile(const std::string& fileName) {
  std::unique_ptr<SourceBuffer> buffer(new SourceBuffer);
  buffer->name_ = fileName;
  buffer->data_.reserve(kChunk);
  buffer->in_.open(fileName, std::ios::in | std::ios::binary);
  buffer->fileOpen_ = buffer->in_.is_open();
  return buffer;
}

std::unique_ptr<SourceBuffer> SourceBuffer::fromMemory(const std::string& bytes) {
  return fromMemory(bytes.data(), bytes.size());
}

std::unique_ptr<SourceBuffer> SourceBuffer::fromMemory(const char* bytes, std::size_t size) {
  std::unique_ptr<SourceBuffer> buffer(new SourceBuffer);
  buffer->name_ = "<memory>";
  buffer->data_.assign(bytes, bytes + size);
  return buffer;
}

bool SourceBuffer::loadChunk() {
  if (!fileOpen_) return false;
  const std::size_t before = data_.size();
  // The vector grows geometrically, so a large file is read in linear time; each read takes at
  // most one chunk.
  data_.resize(before + kChunk);
  in_.read(data_.data() + before, static_cast<std::streamsize>(kChunk));
  const std::size_t got = static_cast<std::size_t>(in_.gcount());
  data_.resize(before + got);
  if (got < kChunk) {
    in_.close();
    fileOpen_ = false;
  }
  return got > 0;
}

bool SourceBuffer::seek(std::size_t pos) {
  while (pos >= data_.size()) {
    if (!loadChunk()) return false;
  }
  pos_ = pos;
  noMoreData_ = false;
  return true;
}

}  // namespace TPT
