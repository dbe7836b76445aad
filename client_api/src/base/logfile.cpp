#include "base/logfile.h"

#include <sys/stat.h>

#include <cstdint>
#include <iostream>
#include <limits>
#include <memory>

#include <boost/filesystem/path.hpp>

#include "base/configuration.h"
#include "base/environment_common.h"
#include "base/log.h"
#include "base/nameutil.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {

LogOutputFile::LogOutputFile(const std::string& name, const std::string& fullPath,
                             const std::string& rotatingPath, std::int32_t sizeLimit,
                             std::int32_t fileCount)
    : LogOutput(name), fullPath_(fullPath), file_(rotatingPath, sizeLimit, fileCount) {}

namespace {

// mkdir -p with owner-only folders, without a log line: this runs inside the log output, where
// a record about a failure would come straight back here.
void remakeFolder(const boost::filesystem::path& folder) {
  std::string prefix;
  for (const auto& part : folder) {
    const std::string name = part.string();
    if (name.empty() || name == "/") {
      prefix = "/";
      continue;
    }
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    prefix += name;
    ::mkdir(prefix.c_str(), 0700);
  }
}

}  // namespace

void LogOutputFile::output(LogLevel, const LogTime&, const std::string& timeText,
                           const std::string& message) {
  std::ofstream* stream = &file_.stream();
  if (!stream->is_open()) {
    // The folder may have been deleted while the program runs: make it again rather than
    // losing every later record.
    remakeFolder(boost::filesystem::path(file_.fileName(0)).parent_path());
    stream = &file_.stream();
  }
  std::ofstream& out = *stream;
  if (!out.is_open()) {
    std::cerr << "Could not open logfile." << std::endl;
    return;
  }
  out << timeText << message << '\n';
  out.flush();
}

namespace {

std::int32_t clampToInt32(std::uint64_t value) {
  const auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  return static_cast<std::int32_t>(value > max ? max : value);
}

}  // namespace

bool setupLogFile(const std::string& directory, const std::string& fileName, LogOutputFile*& out) {
  if (Configuration::disableDiscUsage()) return true;

  boost::filesystem::path path(escapeFileNameInPath(fileName));
  if (!path.is_absolute()) {
    path = boost::filesystem::path(directory) / "logs" / (path.string() + ".txt");
  }
  if (!CommonEnvironment::createDirectory(path.parent_path().string())) return false;

  // The limits are 32-bit; larger configured values mean "as large as can be".
  const std::int32_t sizeLimit =
      clampToInt32(static_cast<std::uint64_t>(Configuration::logfileMaxSize()) * 1000u);
  const std::int32_t fileCount = clampToInt32(Configuration::logfileMaxCount());
  // The log core owns the adapter from here on; without a core it is deleted again.
  out = static_cast<LogOutputFile*>(
      logAdoptAdapter(std::make_unique<LogOutputFile>(path.stem().string(), path.string(),
                                                      path.string(), sizeLimit, fileCount),
                      true, __FILE__, __LINE__));
  if (out == nullptr) return false;
  if (Configuration::logUnbuffered()) logEnforceUnbuffered();
  return true;
}

}  // namespace tarvo
