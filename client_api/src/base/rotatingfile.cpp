#include "base/rotatingfile.h"

#include <stdio.h>
#include <sys/stat.h>

namespace tarvo {

RotatingFile::RotatingFile(const std::string& path, std::int32_t sizeLimit, std::int32_t fileCount)
    : sizeLimit_(sizeLimit), fileCount_(fileCount < 2 ? 2 : fileCount), path_(path) {}

RotatingFile::~RotatingFile() { stream_.close(); }

std::string RotatingFile::fileName(std::int32_t index) const {
  return index == 0 ? path_ : path_ + "." + std::to_string(index);
}

std::ofstream& RotatingFile::stream() {
  // A write that failed (a full disk) leaves the stream failed; start over with a fresh open
  // instead of dropping every later record.
  if (stream_.is_open() && !stream_.good()) {
    stream_.close();
  }
  // An append-mode stream tells the file size once a record has been written; a freshly
  // opened file is therefore never rotated before its first record.
  const std::streamoff position = stream_.is_open() ? std::streamoff(stream_.tellp()) : -1;
  if (position > sizeLimit_) rotate();
  if (!stream_.is_open()) {
    stream_.clear();
    stream_.open(path_, std::ios::out | std::ios::app);
  }
  return stream_;
}

void RotatingFile::rotate() {
  stream_.close();
  for (std::int32_t i = fileCount_ - 1; i >= 1; --i) {
    const std::string from = fileName(i - 1);
    struct stat status {};
    if (::lstat(from.c_str(), &status) != 0) continue;
    ::rename(from.c_str(), fileName(i).c_str());
  }
}

}  // namespace tarvo
