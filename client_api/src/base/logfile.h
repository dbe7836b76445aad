// The library's log file: a log adapter writing to a RotatingFile, and its set-up.
#pragma once

#include <cstdint>
#include <string>

#include "base/logoutput.h"
#include "base/rotatingfile.h"

namespace tarvo {

class LogOutputFile : public LogOutput {
 public:
  LogOutputFile(const std::string& name, const std::string& fullPath,
                const std::string& rotatingPath, std::int32_t sizeLimit, std::int32_t fileCount);

  // The full path of the file.
  std::string description() const override { return fullPath_; }
  // Time text, message and a line feed, flushed; "Could not open logfile." on the standard
  // error stream when the file cannot be opened (the next record tries again). A folder
  // deleted since is made again (owner-only) before the file is reopened.
  void output(LogLevel level, const LogTime& time, const std::string& timeText,
              const std::string& message) override;

  const RotatingFile& file() const { return file_; }

 private:
  std::string fullPath_;
  RotatingFile file_;
};

// Installs (activated) a log file adapter for `fileName` below `directory`: an absolute
// name is used as it is, any other becomes `directory` + "/logs/" + name + ".txt" (the last
// component escaped as a file name). Size limit `logfileMaxSize` x 1000 bytes, `logfileMaxCount`
// files. With `disableDiscUsage` nothing is made and the result is true. False when the
// folder cannot be made. `out` receives the adapter, which the log core owns.
bool setupLogFile(const std::string& directory, const std::string& fileName, LogOutputFile*& out);

}  // namespace tarvo
