/*
 * Records a failed Boost check and then ends the process or throws, and offers a few text and file
 * helpers. Both boost hooks lead to assertionFailed, which builds the record, and g_assertionState
 * decides which thread reports it. That thread writes the crash log first, asks the configuration
 * what to do and then logs; threads failing later wait for it before they end or throw. The text
 * and file helpers share no state with this.
 */
#include "util/util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include <boost/assert.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "base/configuration.h"
#include "base/configuration_file.h"
#include "base/environment_common.h"
#include "base/log.h"
#include "base/logstack.h"

TARVO_LOG_MODULE(DEFAULT)

namespace {
// The assertion records belong to the log's own module.
::tarvo::LogHandle assertLogHandle_(__FILE__, __LINE__, ::tarvo::LogModule::LOG);
}  // namespace

namespace tarvo {

namespace {

enum AssertionState : int { kNoFailure = 0, kHandlingFirst = 1, kFirstHandled = 2 };
// Goes from kNoFailure to kHandlingFirst to kFirstHandled; it stays at kHandlingFirst when the
// first failure ends the process.
std::atomic<int> g_assertionState{kNoFailure};

std::string recordText(const char* expression, const char* function, const char* file, long line) {
  char tid[24];
  std::snprintf(tid, sizeof tid, "%lx", static_cast<unsigned long>(::gettid()));
  std::string text = "Application thrd {";
  text += tid;
  text += "} aborted as assertion '";
  // Appending a null char pointer to a std::string is undefined, so null arguments become empty
  // text.
  text += expression != nullptr ? expression : "";
  text += "' failed in ";
  text += file != nullptr ? file : "";
  text += ", line ";
  text += std::to_string(line);
  text += " (";
  text += function != nullptr ? function : "";
  text += ")";
  return text;
}

// One write of the whole line; every failure is ignored.
void appendCrashLog(const std::string& dataDir, const std::string& record) {
  try {
    const std::string line =
        boost::posix_time::to_iso_extended_string(boost::posix_time::microsec_clock::local_time()) +
        ": " + record + "\n";
    const std::string path = dataDir + "/tarvo-crash-log.txt";
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const ssize_t written = ::write(fd, line.data(), line.size());
    (void)written;
    ::close(fd);
  } catch (...) {
  }
}

// The key is settable by the file; before the file was read its default applies, so that the
// failure is still recorded instead of ending on the configuration check.
bool exitOnFailure() {
  const Configuration* configuration = Configuration::instance();
  const bool fileRead = configuration != nullptr && configuration->fileRead();
  return Configuration::exitOnBoostAssertFail(!fileRead);
}

[[noreturn]] void endProcess() {
  // _Exit need not flush buffered output, so it is done here.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // No destructors or exit handlers: other threads may still be using static objects.
  std::_Exit(1);
}

[[noreturn]] void assertionFailed(const char* expression, const char* function, const char* file,
                                  long line) {
  const std::string record = recordText(expression, function, file, line);
  int state = kNoFailure;
  // Just one thread can make this exchange; all others, and later failures of the same thread,
  // take the path at the end.
  if (g_assertionState.compare_exchange_strong(state, kHandlingFirst)) {
    std::string dataDir;
    // Without a data directory the failure is neither written nor logged, but the process still
    // ends or the check still throws.
    const bool haveDir =
        CommonEnvironment::instance()->getUserDataDir(dataDir, Configuration::dataDirName());
    if (haveDir) appendCrashLog(dataDir, record);
    const bool exit = exitOnFailure();
    if (exit) {
      if (haveDir) {
        TARVO_LOG_WITH(assertLogHandle_, fatal) << record;
        logStackDump(-1, __FILE__, __LINE__);
      }
      endProcess();
    }
    if (haveDir) TARVO_LOG_WITH(assertLogHandle_, error) << record;
    // Has to precede the throw, or threads waiting below would sit out their full time.
    g_assertionState.store(kFirstHandled);
    throw AssertionFailedException("Boost assertion failure: " + record);
  }
  // A later failure: the first one is recorded (or being recorded, then it may end the process
  // any moment); this one writes nothing but does not go on either.
  for (int i = 0; i < 500 && g_assertionState.load() == kHandlingFirst; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (exitOnFailure()) endProcess();
  throw AssertionFailedException("Boost assertion failure: " + record);
}

}  // namespace

void resetAssertionHandlerForTesting() { g_assertionState.store(kNoFailure); }

bool endsWith(const std::string& text, const std::string& suffix) {
  // The size test comes before the subtraction, which would wrap for a longer suffix.
  return !suffix.empty() && suffix.size() < text.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string trimChars(const std::string& text, const std::string& characters) {
  const std::size_t first = text.find_first_not_of(characters);
  if (first == std::string::npos) return std::string();
  const std::size_t last = text.find_last_not_of(characters);
  return text.substr(first, last - first + 1);
}

void splitString(const std::string& text, const std::string& separators,
                 std::vector<std::string>& tokens) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // "a,,b" split at "," gives "a" from 0, then skips both commas and gives "b" from 3.
    const std::size_t start = text.find_first_not_of(separators, pos);
    if (start == std::string::npos) return;
    std::size_t end = text.find_first_of(separators, start);
    if (end == std::string::npos) end = text.size();
    tokens.push_back(text.substr(start, end - start));
    pos = end;
  }
}

std::string quotedPath(const std::string& path) {
  std::string out = "\"";
  for (const char c : path) {
    // The path a"b&c comes out as "a&"b&&c".
    if (c == '"' || c == '&') out += '&';
    out += c;
  }
  out += '"';
  return out;
}

bool readFileToString(const std::string& path, std::string& content) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || S_ISDIR(status.st_mode)) return false;
  // Read into a local string first, so a failed read leaves the caller's content as it was.
  std::string read;
  if (!readFileContent(path, read)) return false;
  content.swap(read);
  return true;
}

}  // namespace tarvo

namespace boost {

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  tarvo::assertionFailed(expr, function, file, line);
}

// The message is left out, so the record has the same form as for a check without one.
void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file,
                          long line) {
  (void)msg;
  tarvo::assertionFailed(expr, function, file, line);
}

}  // namespace boost
