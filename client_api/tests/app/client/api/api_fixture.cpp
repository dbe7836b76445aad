/*
 * Sets up a fresh log core for each API test and collects its messages for later questions. The
 * core owns the CoreOwnedCapture adapter, while the adapter and the test share one CapturedLines,
 * so the lines outlive tarvoShutdown. Output may come from another thread than the test's, so the
 * writer and the query methods take the same mutex. startLog can be called again in a test and
 * begins with new, empty lines.
 */
#include "api_fixture.h"

#include <dirent.h>

#include <fstream>

#include "base/configuration.h"
#include "base/environment_common.h"
#include "support/log_capture.h"
#include "tarvo_client_api.h"

namespace tarvo::test {

namespace {

class CoreOwnedCapture : public LogOutput {
 public:
  explicit CoreOwnedCapture(std::shared_ptr<CapturedLines> lines)
      : LogOutput("api-test-capture"), lines_(std::move(lines)) {}
  void output(LogLevel level, const LogTime&, const std::string&,
              const std::string& message) override {
    const std::lock_guard<std::mutex> guard(lines_->mutex);
    // Both vectors grow under one lock, so index i names the same message in each; the count by
    // level relies on this.
    lines_->messages.push_back(messageText(message));
    lines_->levels.push_back(level);
  }

 private:
  std::shared_ptr<CapturedLines> lines_;
};

}  // namespace

int CapturedLines::exactly(const std::string& text) {
  const std::lock_guard<std::mutex> guard(mutex);
  int n = 0;
  for (const std::string& m : messages) n += m == text ? 1 : 0;
  return n;
}

int CapturedLines::containing(const std::string& text) {
  const std::lock_guard<std::mutex> guard(mutex);
  int n = 0;
  for (const std::string& m : messages) n += m.find(text) != std::string::npos ? 1 : 0;
  return n;
}

int CapturedLines::containing(LogLevel level, const std::string& text) {
  const std::lock_guard<std::mutex> guard(mutex);
  int n = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    n += levels[i] == level && messages[i].find(text) != std::string::npos ? 1 : 0;
  }
  return n;
}

std::size_t CapturedLines::size() {
  const std::lock_guard<std::mutex> guard(mutex);
  return messages.size();
}

std::string CapturedLines::text() {
  const std::lock_guard<std::mutex> guard(mutex);
  std::string all;
  for (const std::string& m : messages) all += m + "\n";
  return all;
}

void CapturedLines::clear() {
  const std::lock_guard<std::mutex> guard(mutex);
  messages.clear();
  levels.clear();
}

void ApiTest::SetUp() {
  ASSERT_EQ(tarvoShutdown(), TARVO_OK);  // no singleton, no log core, no IO service
  Configuration::resetForTesting();      // nothing read by an earlier test (its log setting)
  startLog();
}

void ApiTest::TearDown() {
  tarvoShutdown();
  // The override sits in a shared object and would otherwise reach the next test.
  CommonEnvironment::instance()->setHomeDirOverride(std::string());
}

void ApiTest::startLog(std::initializer_list<const char*> settings) {
  logShutdown();
  logStartup();
  lines_ = std::make_shared<CapturedLines>();
  logAdoptAdapter(std::make_unique<CoreOwnedCapture>(lines_), true, __FILE__, __LINE__);
  logEnforceUnbuffered();
  for (const char* setting : settings) logEnable(setting, __FILE__, __LINE__);
}

void ApiTest::writeConfiguration(const std::vector<std::string>& lines) {
  ASSERT_TRUE(CommonEnvironment::createDirectory(home_.dataDir()));
  // The stream is flushed and closed on return, so the lines are in the file before the caller
  // goes on.
  std::ofstream out(home_.dataFile("tarvo_config.ini"));
  for (const std::string& line : lines) out << line << "\n";
}

int processThreadCount() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  // The directory has one numeric entry per thread; the names with a leading dot are "." and ".."
  // and are not counted.
  int count = 0;
  while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.' ? 1 : 0;
  closedir(dir);
  return count;
}

}  // namespace tarvo::test
