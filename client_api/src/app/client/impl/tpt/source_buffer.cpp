#include "app/client/impl/tpt/source_buffer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace TPT {

std::unique_ptr<SourceBuffer> SourceBuffer::fromFile(const std::string& fileName) {
  std::unique_ptr<SourceBuffer> buffer(new SourceBuffer);
  buffer->name_ = fileName;
  buffer->data_.reserve(kChunk);
  // Read with the plain file interface: a page opens several templates (and tries include
  // folders), where a stream's set-up would cost more than the reading.
  buffer->fd_ = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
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

bool SourceBuffer::readChunk() {
  const std::size_t before = data_.size();
  // The vector grows geometrically, so a large file is read in linear time; each read takes at
  // most one chunk.
  data_.resize(before + kChunk);
  std::size_t got = 0;
  while (got < kChunk) {
    const ssize_t n = ::read(fd_, data_.data() + before + got, kChunk - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  data_.resize(before + got);
  if (got < kChunk) closeFile();
  return got > 0;
}

void SourceBuffer::closeFile() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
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
