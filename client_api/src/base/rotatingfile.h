// A text file that is appended to and moved aside under a numbered name ("x.txt.1", the most
// recent, to "x.txt.<count-1>", the oldest) once it has grown past a size limit.
// Not thread-safe: one owner uses it at a time.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace tarvo {

class RotatingFile {
 public:
  // Nothing is opened yet. A count below 2 is raised to 2 (the path and one older file).
  RotatingFile(const std::string& path, std::int32_t sizeLimit, std::int32_t fileCount);
  virtual ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // The stream to write the next record to: rotated first when the file has grown past the
  // limit, opened (append, created when missing) when closed. The stream is closed when the
  // file cannot be opened; the caller tests is_open().
  virtual std::ofstream& stream();
  // Closes the file and shifts the older files up by one, dropping the oldest. Rename
  // failures are ignored.
  void rotate();
  // The path for index 0, else the path + "." + index.
  std::string fileName(std::int32_t index) const;

  std::int32_t sizeLimit() const { return sizeLimit_; }
  std::int32_t fileCount() const { return fileCount_; }

 private:
  std::ofstream stream_;
  std::int32_t sizeLimit_;
  std::int32_t fileCount_;
  std::string path_;
};

}  // namespace tarvo
