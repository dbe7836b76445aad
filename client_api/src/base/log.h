// The log core: levels, modules, per-file log handles and log statements.
//
// Every source file binds one static handle to its module with TARVO_LOG_MODULE(NAME) and logs
// with TLOG(level) << ...; a disabled statement costs one pointer test and one AND and makes
// no record. Records are formatted on the calling thread (through a stream kept per thread,
// straight into the record's text) and written later by "LogThread" (see logoutput.h); a
// record takes no process-wide lock on its way. All functions here may be called from any
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tarvo {

// Level bits. The seven lowest are ordered severities; the rest are independent flags.
enum class LogLevel : std::uint32_t {
  none = 0,
  fatal = 0x1,
  error = 0x2,
  warn = 0x4,
  info = 0x8,
  debug = 0x10,
  trace = 0x20,
  log = 0x40,
  admin = 0x100,
  advrb = 0x200,
  aderr = 0x400,
  thrd = 0x800,
  state = 0x1000,
  queue = 0x2000,
  verb1 = 0x4000,
  verb2 = 0x8000,
  user1 = 0x10000,
  user2 = 0x20000,
  user3 = 0x40000,
  user4 = 0x80000,
  trffc = 0x100000,
  forcd = 0x200000,
  all = 0xFFFFFFFF,
};

constexpr std::uint32_t levelBits(LogLevel level) { return static_cast<std::uint32_t>(level); }

enum class LogModule : std::uint32_t {
  CONFIG,
  LOG,
  DEFAULT,
  MEMORY,
  STUN,
  UDT,
  ACL,
  APP_TEST,
  CRYPTO,
  FACADE,
  FRAMING,
  STREAM,
  TRANSCEIVE,
  PROTOCOL,
  PIGGYBACK,
  MICROPROTO,
  DISCOVERY,
  SFTP,
  AUTOMATA,
  AUTOMATLST,
  MESSAGE,
  TIMER,
  FALLBACK,
  GATEWAY,
  TUNNEL,
  INSTALLER,
  IEPLUGIN,
  BROWSER,
  CONNECTION,
  APP,
  PERF,
  API,
};
constexpr int kLogModuleCount = 32;

// One row of the module table: the module's name and its level mask.
struct LogModuleEntry {
  const char* name;
  std::atomic<std::uint32_t> mask;
};

class LogImpl;

namespace logdetail {
// The current log core (null before start-up and after logShutdown) and the module table.
// The table lives as long as the process so that a statement racing with logShutdown never
// reads freed memory; each new core resets it to the default masks.
extern std::atomic<LogImpl*> g_core;
extern LogModuleEntry g_modules[kLogModuleCount];
}  // namespace logdetail

// Binds a source file to a log module. One static instance per source file.
class LogHandle {
 public:
  LogHandle(const char* file, int line, LogModule module);
  ~LogHandle();
  LogHandle(const LogHandle&) = delete;
  LogHandle& operator=(const LogHandle&) = delete;

  // The module's entry in the current core, or null when there is no core.
  LogModuleEntry* module() const {
    return logdetail::g_core.load(std::memory_order_acquire) != nullptr
               ? &logdetail::g_modules[static_cast<int>(module_)]
               : nullptr;
  }
  LogModule moduleId() const { return module_; }
  const char* file() const { return file_; }

  // Whether a statement of this level would produce a record now.
  bool enabled(LogLevel level) const {
    const LogModuleEntry* entry = module();
    return entry != nullptr &&
           (entry->mask.load(std::memory_order_relaxed) & levelBits(level)) != 0;
  }

 private:
  LogModule module_;
  const char* file_;
  int line_;
};

using LogTime = std::chrono::system_clock::time_point;

// One record: level, local wall-clock time and text (header + message).
struct LogEntry {
  explicit LogEntry(LogLevel lvl) : level(lvl), time(std::chrono::system_clock::now()) {}
  LogLevel level;
  LogTime time;
  std::string text;
};

namespace logdetail {
class LineStream;
// Records are reused: "LogThread" hands written entries back and writers take them again, so
// that a record costs no allocation (and no free on another thread) while records keep coming.
// A new or reused entry of `level`, stamped now, with empty text.
std::shared_ptr<LogEntry> takeEntry(LogLevel level);
// Keeps the entries nobody else holds for reuse (up to a bound; one whose text grew large is
// freed) and empties `entries`.
void recycleEntries(std::vector<std::shared_ptr<LogEntry>>& entries);
}  // namespace logdetail

// A record under construction; submitted to the output stage when destroyed.
class LogLine {
 public:
  // A raw record of level `all` without header.
  LogLine();
  // A record with header; a null module entry gives an empty line that does nothing.
  LogLine(const char* file, int line, LogLevel level, LogModuleEntry* module);
  ~LogLine();
  LogLine(const LogLine&) = delete;
  LogLine& operator=(const LogLine&) = delete;

  // The record's text stream; only valid for a line that holds a record.
  std::ostream& stream();

  template <class T>
  LogLine& operator<<(const T& value) {
    if (out_ != nullptr) *out_ << value;
    return *this;
  }
  LogLine& operator<<(std::ostream& (*manip)(std::ostream&)) {
    if (out_ != nullptr) *out_ << manip;
    return *this;
  }
  LogLine& operator<<(std::ios_base& (*manip)(std::ios_base&)) {
    if (out_ != nullptr) *out_ << manip;
    return *this;
  }

 private:
  void open();

  std::shared_ptr<LogEntry> entry_;
  logdetail::LineStream* stream_ = nullptr;  // this thread's stream, or one of its own
  std::ostream* out_ = nullptr;
};

// Static name of a single level, "all" for all bits, "????" otherwise.
const char* logLevelName(std::uint32_t level);
inline const char* logLevelName(LogLevel level) { return logLevelName(levelBits(level)); }

// Applies one setting text such as "STREAM.debug", "*.info" or "FRAMING.-trace".
void logSetEnabled(bool enable, const std::string& setting, const char* file, int line);
void logEnable(const std::string& setting, const char* file, int line);

// Creates a fresh core (default masks, no adapters) when there is none.
void logStartup();
// Drops the core; its output stage stops "LogThread" and deletes the installed adapters.
void logShutdown();

class LogOutput;
// Installs an adapter that stays the caller's (it must be uninstalled before it goes; one still
// installed at logShutdown is deleted by the output stage).
bool logInstallAdapter(LogOutput* adapter, bool activate, const char* file, int line);
bool logUninstallAdapter(LogOutput* adapter, const char* file, int line);
// Hands an adapter to the log core; the result points at it while it is installed (the core
// deletes it at logShutdown). Null when there is no core: the adapter is then deleted.
LogOutput* logAdoptAdapter(std::unique_ptr<LogOutput> adapter, bool activate, const char* file,
                           int line);
// Uninstalls an adapter and hands it back; empty when it was not installed.
std::unique_ptr<LogOutput> logReleaseAdapter(LogOutput* adapter, const char* file, int line);
void logEnforceUnbuffered();
void logListAdapters(std::vector<std::pair<std::string, std::string>>& adapters);

}  // namespace tarvo

// In a unity build several source files share one unit, each with a handle of its own: the
// build names every file with TARVO_UNIT_ID, and the handle's name carries it.
#ifdef TARVO_UNIT_ID
#define TARVO_LOG_CAT_(a, b) a##b
#define TARVO_LOG_CAT(a, b) TARVO_LOG_CAT_(a, b)
#define tarvoLogHandle_ TARVO_LOG_CAT(tarvoLogHandle_, TARVO_UNIT_ID)
#endif

// Binds the current source file's log handle to `mod` (a LogModule name).
#define TARVO_LOG_MODULE(mod)                                                      \
  namespace {                                                                      \
  ::tarvo::LogHandle tarvoLogHandle_(__FILE__, __LINE__, ::tarvo::LogModule::mod); \
  }

// A log statement through a given handle: TARVO_LOG_WITH(handle, debug) << "text";
#define TARVO_LOG_WITH(handle, lvl)                                                         \
  for (::tarvo::LogModuleEntry* tarvoLogEntry_ = (handle).module();                         \
       tarvoLogEntry_ != nullptr && (tarvoLogEntry_->mask.load(std::memory_order_relaxed) & \
                                     ::tarvo::levelBits(::tarvo::LogLevel::lvl)) != 0;      \
       tarvoLogEntry_ = nullptr)                                                            \
  ::tarvo::LogLine(__FILE__, __LINE__, ::tarvo::LogLevel::lvl, tarvoLogEntry_)

// A log statement through the current source file's handle: TLOG(info) << "text";
#define TLOG(lvl) TARVO_LOG_WITH(tarvoLogHandle_, lvl)
#define TLOG_ENABLED(lvl) (tarvoLogHandle_.enabled(::tarvo::LogLevel::lvl))
