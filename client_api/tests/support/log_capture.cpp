/*
 * Stores each log line's text and level in two parallel vectors under one mutex, and answers
 * queries by copying or searching them. Lines come in through output() once the capture is
 * installed as an adapter. The fixture restarts the log core around a new capture for each test.
 */
#include "support/log_capture.h"

#include "base/log.h"

namespace tarvo::test {

LogCapture::LogCapture(bool install, const std::string& name)
    : LogOutput(name), installed_(install) {
  if (!install) return;
  logInstallAdapter(this, true, __FILE__, __LINE__);
  logEnforceUnbuffered();
}

LogCapture::~LogCapture() {
  if (installed_) logUninstallAdapter(this, __FILE__, __LINE__);
}

void LogCapture::output(LogLevel level, const LogTime&, const std::string&,
                        const std::string& message) {
  // One lock covers both pushes, so index i names the same line in both vectors.
  std::lock_guard<std::mutex> guard(mutex_);
  messages_.push_back(message);
  levels_.push_back(level);
}

std::vector<std::string> LogCapture::messages() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return messages_;
}

std::vector<LogLevel> LogCapture::levels() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return levels_;
}

int LogCapture::count(const std::string& text) const {
  std::lock_guard<std::mutex> guard(mutex_);
  int n = 0;
  for (const std::string& m : messages_) {
    if (m.find(text) != std::string::npos) ++n;
  }
  return n;
}

int LogCapture::count(LogLevel level, const std::string& text) const {
  std::lock_guard<std::mutex> guard(mutex_);
  int n = 0;
  for (std::size_t i = 0; i < messages_.size(); ++i) {
    if (levels_[i] == level && messages_[i].find(text) != std::string::npos) ++n;
  }
  return n;
}

int LogCapture::countAtOrAbove(LogLevel level) const {
  std::lock_guard<std::mutex> guard(mutex_);
  int n = 0;
  for (LogLevel l : levels_) {
    // A smaller levelBits value is a more severe level, so <= takes in `level` itself and the
    // graver ones.
    if (levelBits(l) <= levelBits(level)) ++n;
  }
  return n;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> guard(mutex_);
  messages_.clear();
  levels_.clear();
}

void FreshLogTest::resetLog(std::initializer_list<const char*> settings) {
  // The old capture goes first, as its destructor uninstalls it from the core that is about to
  // shut down.
  capture.reset();
  logShutdown();
  logStartup();
  capture = std::make_unique<LogCapture>();
  for (const char* setting : settings) logEnable(setting, __FILE__, __LINE__);
  // Drops lines logged while the settings were applied.
  capture->clear();
}

std::string messageText(const std::string& message) {
  const std::size_t bracket = message.find("] ");
  const std::size_t end = message.find("): ", bracket == std::string::npos ? 0 : bracket);
  if (end == std::string::npos) return message;
  // Text starts after "): " but not before column 64: a match at 40 gives 43, raised to 64, while
  // one at 70 gives 73. A message shorter than the start yields an empty string.
  const std::size_t start = end + 3 > 64 ? end + 3 : 64;
  return start <= message.size() ? message.substr(start) : std::string();
}

}  // namespace tarvo::test
