#include "app/client/impl/tpt/source_buffer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "app/client/impl/tpt/template_files.h"

namespace TPT {

std::unique_ptr<SourceBuffer> SourceBuffer::fromFile(const std::string& fileName) {
  return fromFile(fileName, tarvo::FileState::of(fileName));
}

std::unique_ptr<SourceBuffer> SourceBuffer::fromFile(const std::string& fileName,
                                                     const tarvo::FileState& state) {
  std::unique_ptr<SourceBuffer> buffer(new SourceBuffer);
  buffer->name_ = fileName;
  // What cannot be looked up cannot be opened either.
  if (!state.exists) return buffer;
  if (auto kept = TemplateFiles::instance().find(fileName, state)) {
    buffer->shared_ = std::move(kept);
    buffer->bytes_ = buffer->shared_->data();
    buffer->size_ = buffer->shared_->size();
    return buffer;
  }
  // Read with the plain file interface: a page opens several templates (and tries include
  // folders), where a stream's set-up would cost more than the reading.
  buffer->fd_ = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (buffer->fd_ < 0) return buffer;
  if (state.settled && state.size > 0 &&
      static_cast<std::size_t>(state.size) <= TemplateFiles::kMaxFileBytes) {
    buffer->readWhole(state);
  } else {
    buffer->own_.reserve(kChunk);
  }
  return buffer;
}

std::unique_ptr<SourceBuffer> SourceBuffer::fromMemory(const std::string& bytes) {
  return fromMemory(bytes.data(), bytes.size());
}

std::unique_ptr<SourceBuffer> SourceBuffer::fromMemory(const char* bytes, std::size_t size) {
  std::unique_ptr<SourceBuffer> buffer(new SourceBuffer);
  buffer->name_ = "<memory>";
  buffer->own_.assign(bytes, bytes + size);
  buffer->showOwn();
  return buffer;
}

void SourceBuffer::readWhole(const tarvo::FileState& state) {
  // One byte more than the file holds tells a file that grew meanwhile.
  const std::size_t want = static_cast<std::size_t>(state.size) + 1;
  std::string bytes(want, '\0');
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd_, bytes.data() + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  if (got + 1 == want && tarvo::FileState::of(name_) == state) {
    closeFile();
    shared_ = std::make_shared<const std::string>(std::move(bytes));
    bytes_ = shared_->data();
    size_ = shared_->size();
    TemplateFiles::instance().keep(name_, state, shared_);
    return;
  }
  // Changed while it was read: held as read, the rest read from the file as usual.
  own_.assign(bytes.begin(), bytes.end());
  showOwn();
  if (got < want) closeFile();
}

bool SourceBuffer::readChunk() {
  const std::size_t before = own_.size();
  // The vector grows geometrically, so a large file is read in linear time; each read takes at
  // most one chunk.
  own_.resize(before + kChunk);
  std::size_t got = 0;
  while (got < kChunk) {
    const ssize_t n = ::read(fd_, own_.data() + before + got, kChunk - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  own_.resize(before + got);
  showOwn();
  if (got < kChunk) closeFile();
  return got > 0;
}

void SourceBuffer::closeFile() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

bool SourceBuffer::seek(std::size_t pos) {
  while (pos >= size_) {
    if (!loadChunk()) return false;
  }
  pos_ = pos;
  noMoreData_ = false;
  return true;
}

}  // namespace TPT
