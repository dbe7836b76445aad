#include "base/log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <ostream>
#include <streambuf>
#include <thread>

#include <boost/assert.hpp>

#include "base/logoutput.h"
#include "base/nameutil.h"

namespace tarvo {

namespace logdetail {

std::atomic<LogImpl*> g_core{nullptr};

LogModuleEntry g_modules[kLogModuleCount] = {
    {"CONFIG", 0x10F},     {"LOG", 0x10F},       {"DEFAULT", 0x107},   {"MEMORY", 0x107},
    {"STUN", 0x107},       {"UDT", 0x107},       {"ACL", 0x107},       {"APP_TEST", 0x107},
    {"CRYPTO", 0x107},     {"FACADE", 0x107},    {"FRAMING", 0x107},   {"STREAM", 0x107},
    {"TRANSCEIVE", 0x107}, {"PROTOCOL", 0x107},  {"PIGGYBACK", 0x107}, {"MICROPROTO", 0x107},
    {"DISCOVERY", 0x107},  {"SFTP", 0x107},      {"AUTOMATA", 0x107},  {"AUTOMATLST", 0x107},
    {"MESSAGE", 0x107},    {"TIMER", 0x107},     {"FALLBACK", 0x107},  {"GATEWAY", 0x107},
    {"TUNNEL", 0x107},     {"INSTALLER", 0x107}, {"IEPLUGIN", 0x107},  {"BROWSER", 0x107},
    {"CONNECTION", 0x107}, {"APP", 0x107},       {"PERF", 0x107},      {"API", 0x107},
};

}  // namespace logdetail

using logdetail::g_core;
using logdetail::g_modules;

namespace {

constexpr std::uint32_t kOrderedBits = 0x7F;
constexpr std::uint32_t kThrdBit = levelBits(LogLevel::thrd);

std::uint32_t defaultMask(int module) {
  return module == static_cast<int>(LogModule::CONFIG) || module == static_cast<int>(LogModule::LOG)
             ? 0x10F
             : 0x107;
}

struct LevelName {
  const char* name;
  std::uint32_t value;
  bool parsed;
};

const LevelName kLevelNames[] = {
    {"none", 0, false},         {"fatal", 0x1, true},      {"error", 0x2, true},
    {"warn", 0x4, true},        {"info", 0x8, true},       {"debug", 0x10, true},
    {"trace", 0x20, true},      {"log", 0x40, true},       {"admin", 0x100, true},
    {"advrb", 0x200, true},     {"aderr", 0x400, true},    {"thrd", 0x800, true},
    {"state", 0x1000, true},    {"queue", 0x2000, true},   {"verb1", 0x4000, true},
    {"verb2", 0x8000, true},    {"user1", 0x10000, true},  {"user2", 0x20000, true},
    {"user3", 0x40000, true},   {"user4", 0x80000, true},  {"trffc", 0x100000, true},
    {"forcd", 0x200000, false}, {"all", 0xFFFFFFFF, true},
};

bool parseLogLevel(const std::string& text, std::uint32_t& level) {
  if (text == "warning") {
    level = levelBits(LogLevel::warn);
    return true;
  }
  for (const LevelName& entry : kLevelNames) {
    if (entry.parsed && text == entry.name) {
      level = entry.value;
      return true;
    }
  }
  return false;
}

bool isOrderedLevel(std::uint32_t level) {
  return level != 0 && (level & ~kOrderedBits) == 0 && (level & (level - 1)) == 0;
}

pid_t currentThreadId() {
  static thread_local pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  return tid;
}

// The one per-process holder of the current core. It is made by the first handle and kept for
// the life of the process, so that a statement never reads a freed holder; the core itself is
// released when the last handle goes.
struct LogCoreHolder {
  std::shared_ptr<LogImpl> impl;
  std::mutex mutex;
  int handles = 0;
};

std::atomic<LogCoreHolder*> g_holder{nullptr};
std::mutex g_holderCreation;  // constant-initialised, usable during static initialisation

LogCoreHolder& holder() {
  LogCoreHolder* h = g_holder.load(std::memory_order_acquire);
  if (h != nullptr) return *h;
  std::lock_guard<std::mutex> guard(g_holderCreation);
  h = g_holder.load();
  if (h == nullptr) {
    h = new LogCoreHolder;
    g_holder.store(h, std::memory_order_release);
  }
  return *h;
}

std::shared_ptr<LogImpl> currentCore() {
  LogCoreHolder* h = g_holder.load(std::memory_order_acquire);
  if (h == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(h->mutex);
  return h->impl;
}

// Records being handed to a core right now, counted in two slots by epoch (all threads, and
// this thread's own). A record reads the core pointer only inside its window; a replaced core
// is released once the slot of the epoch it was current in has drained. Records that start
// after the swap count in the other slot, so a steady stream of records on other threads
// cannot hold a replacement back for ever.
std::atomic<unsigned> g_epoch{0};
std::atomic<int> g_submitting[2] = {{0}, {0}};
thread_local int tl_submitting[2] = {0, 0};
std::mutex g_replacing;  // one replacement at a time: each waits for the slot it retired

class SubmitWindow {
 public:
  SubmitWindow() {
    for (;;) {
      slot_ = g_epoch.load() & 1u;
      g_submitting[slot_].fetch_add(1);
      if ((g_epoch.load() & 1u) == slot_) break;
      // A replacement flipped the epoch meanwhile: count in the new slot instead.
      g_submitting[slot_].fetch_sub(1);
    }
    ++tl_submitting[slot_];
  }
  ~SubmitWindow() {
    --tl_submitting[slot_];
    g_submitting[slot_].fetch_sub(1);
  }
  SubmitWindow(const SubmitWindow&) = delete;
  SubmitWindow& operator=(const SubmitWindow&) = delete;

 private:
  unsigned slot_;
};

// Called after the core pointer changed: waits until no record of another thread can still
// hold the old one. A record of this thread (a replacement made from inside an adapter) does
// not count.
void waitForSubmitters() {
  std::lock_guard<std::mutex> guard(g_replacing);
  const unsigned old = g_epoch.fetch_add(1) & 1u;
  while (g_submitting[old].load() > tl_submitting[old]) std::this_thread::yield();
}

}  // namespace

namespace logdetail {

// Appends what the stream writes to the current record's text.
class LineStream : private std::streambuf, public std::ostream {
 public:
  LineStream() : std::ostream(static_cast<std::streambuf*>(this)) {}

  // Points the stream at `target` with default formatting.
  void attach(std::string* target) {
    target_ = target;
    setp(buffer_, buffer_ + sizeof buffer_);
    exceptions(std::ios_base::goodbit);
    clear();
    flags(std::ios_base::skipws | std::ios_base::dec);
    width(0);
    precision(6);
    fill(' ');
  }
  // Appends what is still buffered to the target and lets go of it.
  void detach() {
    flushBuffer();
    target_ = nullptr;
  }
  bool inUse() const { return target_ != nullptr; }

 private:
  using Traits = std::char_traits<char>;
  // Characters gather in `buffer_` (so that a number's digits are not appended one call each)
  // and go to the target when it is full and at the end of the record.
  void flushBuffer() {
    if (target_ != nullptr && pptr() != pbase()) {
      target_->append(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    }
    setp(buffer_, buffer_ + sizeof buffer_);
  }
  Traits::int_type overflow(Traits::int_type c) override {
    flushBuffer();
    if (target_ != nullptr && !Traits::eq_int_type(c, Traits::eof())) {
      target_->push_back(Traits::to_char_type(c));
    }
    return Traits::not_eof(c);
  }
  std::streamsize xsputn(const char* text, std::streamsize n) override {
    if (n <= epptr() - pptr()) {
      Traits::copy(pptr(), text, static_cast<std::size_t>(n));
      pbump(static_cast<int>(n));
      return n;
    }
    flushBuffer();
    if (target_ != nullptr) target_->append(text, static_cast<std::size_t>(n));
    return n;
  }
  int sync() override {
    flushBuffer();
    return 0;
  }

  std::string* target_ = nullptr;
  char buffer_[128];
};

}  // namespace logdetail

namespace {

// One stream per thread, made on first use and never destroyed (a record may be written from
// another thread-local object's destructor); it owns no memory of its own.
logdetail::LineStream& threadStream() {
  alignas(logdetail::LineStream) static thread_local unsigned char
      storage[sizeof(logdetail::LineStream)];
  static thread_local logdetail::LineStream* stream = nullptr;
  if (stream == nullptr) stream = new (storage) logdetail::LineStream();
  return *stream;
}

constexpr std::size_t kRecordReserve = 160;

// Reused entries: a process-wide pool that "LogThread" fills in batches, and a stock per writing
// thread refilled from it in batches, so that the pool's lock is taken once per batch.
constexpr std::size_t kPoolLimit = 1024;
constexpr std::size_t kStockBatch = 32;
constexpr std::size_t kReusedTextLimit = 1024;

struct EntryPool {
  std::mutex lock;
  std::vector<std::shared_ptr<LogEntry>> free;
};

// Kept for the life of the process: threads may still log while static objects go.
EntryPool& entryPool() {
  static EntryPool* const pool = new EntryPool;
  return *pool;
}

// 0: this thread has no stock yet, 1: it has one, 2: its stock is gone (the thread is ending).
thread_local int tl_stockState = 0;

struct EntryStock {
  EntryStock() { tl_stockState = 1; }
  ~EntryStock() {
    tl_stockState = 2;
    logdetail::recycleEntries(entries);
  }
  std::vector<std::shared_ptr<LogEntry>> entries;
};

}  // namespace

std::shared_ptr<LogEntry> logdetail::takeEntry(LogLevel level) {
  std::shared_ptr<LogEntry> entry;
  if (tl_stockState != 2) {
    static thread_local EntryStock stock;
    std::vector<std::shared_ptr<LogEntry>>& mine = stock.entries;
    if (mine.empty()) {
      EntryPool& pool = entryPool();
      std::lock_guard<std::mutex> guard(pool.lock);
      const std::size_t n = std::min(kStockBatch, pool.free.size());
      const auto first = pool.free.end() - static_cast<std::ptrdiff_t>(n);
      mine.assign(std::make_move_iterator(first), std::make_move_iterator(pool.free.end()));
      pool.free.erase(first, pool.free.end());
    }
    if (!mine.empty()) {
      entry = std::move(mine.back());
      mine.pop_back();
    }
  }
  if (!entry) return std::make_shared<LogEntry>(level);
  entry->level = level;
  entry->time = std::chrono::system_clock::now();
  entry->text.clear();
  return entry;
}

void logdetail::recycleEntries(std::vector<std::shared_ptr<LogEntry>>& entries) {
  {
    EntryPool& pool = entryPool();
    std::lock_guard<std::mutex> guard(pool.lock);
    for (std::shared_ptr<LogEntry>& entry : entries) {
      if (pool.free.size() >= kPoolLimit) break;
      if (entry && entry.use_count() == 1 && entry->text.capacity() <= kReusedTextLimit) {
        pool.free.push_back(std::move(entry));
      }
    }
  }
  // The rest are freed outside the pool's lock.
  entries.clear();
}

// The log core: the module masks (see logdetail::g_modules) and the output stage.
class LogImpl {
 public:
  LogImpl() : output_(new LogOutputImpl(true)) {
    for (int i = 0; i < kLogModuleCount; ++i) g_modules[i].mask.store(defaultMask(i));
  }
  LogImpl(const LogImpl&) = delete;
  LogImpl& operator=(const LogImpl&) = delete;

  LogOutputImpl& output() { return *output_; }

  bool enableLevel(LogModuleEntry* entry, std::uint32_t level, bool report, const char* file,
                   int line);
  bool disableLevel(LogModuleEntry* entry, std::uint32_t level, bool report, const char* file,
                    int line);
  void reportChange(const char* moduleName, std::uint32_t level, bool enabled, const char* file,
                    int line);

 private:
  bool storeMask(LogModuleEntry* entry, std::uint32_t old, std::uint32_t mask, std::uint32_t level,
                 bool enabled, bool report, const char* file, int line);

  std::mutex mutex_;
  std::unique_ptr<LogOutputImpl> output_;
};

namespace {

// Deletes a core. The last reference may be dropped on the core's own "LogThread" (a record of
// the thread raced with logShutdown); the stage cannot join its own thread, so the deletion
// then moves to a thread of its own.
void deleteLogImpl(LogImpl* impl) {
  if (impl->output().onOutputThread()) {
    std::thread([impl] { delete impl; }).detach();
    return;
  }
  delete impl;
}

std::shared_ptr<LogImpl> makeCore() { return std::shared_ptr<LogImpl>(new LogImpl, deleteLogImpl); }

// Replaces the holder's core; the old one is returned so that it dies outside the locks.
std::shared_ptr<LogImpl> replaceCore(std::shared_ptr<LogImpl> core) {
  LogCoreHolder& h = holder();
  {
    std::lock_guard<std::mutex> guard(h.mutex);
    g_core.store(core.get());
    h.impl.swap(core);
  }
  waitForSubmitters();
  return core;
}

// A line of the log core itself, on module LOG, at the caller's file and line.
void writeOwnLine(LogLevel level, const char* file, int line, const std::string& text) {
  LogModuleEntry* entry = &g_modules[static_cast<int>(LogModule::LOG)];
  if (g_core.load() == nullptr || (entry->mask.load() & levelBits(level)) == 0) return;
  LogLine(file, line, level, entry) << text;
}

}  // namespace

bool LogImpl::storeMask(LogModuleEntry* entry, std::uint32_t old, std::uint32_t mask,
                        std::uint32_t level, bool enabled, bool report, const char* file,
                        int line) {
  if (mask != old) {
    entry->mask.store(mask);
    if (report) reportChange(entry->name, level, enabled, file, line);
  }
  return (old & level) != 0;
}

bool LogImpl::enableLevel(LogModuleEntry* entry, std::uint32_t level, bool report, const char* file,
                          int line) {
  std::lock_guard<std::mutex> guard(mutex_);
  const std::uint32_t old = entry->mask.load();
  std::uint32_t mask = old;
  if (isOrderedLevel(level)) {
    // Enabling a severity sets the threshold: it and every more severe level.
    mask = (mask & ~kOrderedBits) | (level | (level - 1));
    if (level >= levelBits(LogLevel::trace)) mask |= kThrdBit;
  } else {
    mask |= level;
  }
  return storeMask(entry, old, mask, level, true, report, file, line);
}

bool LogImpl::disableLevel(LogModuleEntry* entry, std::uint32_t level, bool report,
                           const char* file, int line) {
  std::lock_guard<std::mutex> guard(mutex_);
  const std::uint32_t old = entry->mask.load();
  std::uint32_t mask = old;
  if (isOrderedLevel(level)) {
    // Disabling a severity leaves only the more severe ones.
    mask = (mask & ~kOrderedBits) | (level - 1);
  } else {
    mask &= ~level;
  }
  return storeMask(entry, old, mask, level, false, report, file, line);
}

void LogImpl::reportChange(const char* moduleName, std::uint32_t level, bool enabled,
                           const char* file, int line) {
  const std::string place =
      moduleName[0] == '*' ? std::string("all modules") : std::string("module ") + moduleName;
  std::string text;
  if (isOrderedLevel(level)) {
    text = "Log level in " + place + " set to: " + logLevelName(enabled ? level : level / 2);
  } else {
    text = "Log in " + place + (enabled ? " enabled for type: " : " disabled for type: ") +
           logLevelName(level);
  }
  writeOwnLine(LogLevel::info, file, line, text);
}

// ---- LogHandle ----

LogHandle::LogHandle(const char* file, int line, LogModule module)
    : module_(module), file_(file), line_(line) {
  LogCoreHolder& h = holder();
  bool create = false;
  {
    std::lock_guard<std::mutex> guard(h.mutex);
    ++h.handles;
    create = h.impl == nullptr && h.handles == 1;
  }
  if (create) replaceCore(makeCore());
}

LogHandle::~LogHandle() {
  LogCoreHolder& h = holder();
  std::shared_ptr<LogImpl> last;
  {
    std::lock_guard<std::mutex> guard(h.mutex);
    if (--h.handles > 0) return;
    g_core.store(nullptr);
    last.swap(h.impl);
  }
  waitForSubmitters();
  // `last` goes here, outside the holder's lock: the stage stops "LogThread".
}

// ---- LogLine ----

void LogLine::open() {
  entry_->text.reserve(kRecordReserve);
  logdetail::LineStream& own = threadStream();
  // A record built while another one of this thread is open (an operator<< that logs) gets a
  // stream of its own.
  stream_ = own.inUse() ? new logdetail::LineStream() : &own;
  stream_->attach(&entry_->text);
  out_ = stream_;
}

LogLine::LogLine() {
  if (g_core.load() == nullptr) return;
  entry_ = logdetail::takeEntry(LogLevel::all);
  open();
}

namespace {

// Writes `value` in `base` with at least `minDigits` digits at `out`; the end of what it wrote.
char* putNumber(char* out, std::uint32_t value, unsigned base, std::size_t minDigits) {
  static const char kDigits[] = "0123456789abcdef";
  char digits[16];
  std::size_t n = 0;
  do {
    digits[n++] = kDigits[value % base];
    value /= base;
  } while (value != 0);
  for (; n < minDigits; --minDigits) *out++ = '0';
  while (n > 0) *out++ = digits[--n];
  return out;
}

char* putText(char* out, const char* text, std::size_t length) {
  std::memcpy(out, text, length);
  return out + length;
}

}  // namespace

LogLine::LogLine(const char* file, int line, LogLevel level, LogModuleEntry* module) {
  if (module == nullptr) return;
  entry_ = logdetail::takeEntry(level);
  if (level == LogLevel::fatal) {
    if (std::shared_ptr<LogImpl> core = currentCore()) {
      core->output().installConsoleAdapter(true, file, line);
    }
  }

  // The header, padded to 64 characters: " {tid} [____MODULE,level] file(line): ". The fixed
  // parts are put together on the stack and appended a piece at a time.
  const char* base = fileBaseName(file);
  const std::size_t baseLength = std::strlen(base);
  const std::size_t nameLength = std::strlen(module->name);
  const char* levelName = logLevelName(level);
  const std::size_t levelLength = std::strlen(levelName);
  std::string& header = entry_->text;
  header.reserve(std::max(kRecordReserve, baseLength + nameLength + 96));
  char fixed[32];
  char* out = putText(fixed, " {", 2);
  out = putNumber(out, static_cast<std::uint32_t>(currentThreadId()), 16, 4);
  out = putText(out, "} [", 3);
  for (std::size_t i = nameLength; i < 10; ++i) *out++ = '_';
  header.append(fixed, static_cast<std::size_t>(out - fixed));
  header.append(module->name, nameLength);
  out = putText(fixed, ",", 1);
  out = putText(out, levelName, levelLength);
  for (std::size_t i = levelLength; i < 5; ++i) *out++ = '_';
  out = putText(out, "] ", 2);
  header.append(fixed, static_cast<std::size_t>(out - fixed));
  header.append(base, baseLength);
  out = putText(fixed, "(", 1);
  if (line < 0) {
    *out++ = '-';
    out = putNumber(out, static_cast<std::uint32_t>(-static_cast<std::int64_t>(line)), 10, 1);
  } else {
    out = putNumber(out, static_cast<std::uint32_t>(line), 10, 1);
  }
  out = putText(out, "): ", 3);
  header.append(fixed, static_cast<std::size_t>(out - fixed));
  if (header.size() < 64) header.append(64 - header.size(), ' ');
  open();
}

LogLine::~LogLine() {
  if (stream_ != nullptr) {
    stream_->detach();
    if (stream_ != &threadStream()) delete stream_;
  }
  if (!entry_) return;
  SubmitWindow window;
  LogImpl* core = g_core.load();
  if (core == nullptr) return;
  if (entry_->level == LogLevel::fatal) core->output().enforceUnbuffered();
  core->output().enqueue(std::move(entry_));
}

std::ostream& LogLine::stream() {
  BOOST_ASSERT(out_ != nullptr);
  return *out_;
}

// ---- free functions ----

const char* logLevelName(std::uint32_t level) {
  for (const LevelName& entry : kLevelNames) {
    if (entry.value == level) return entry.name;
  }
  return "????";
}

namespace {

void applyLogSetting(bool enable, const std::string& moduleText, const std::string& levelText,
                     const char* file, int line) {
  std::shared_ptr<LogImpl> core = currentCore();
  if (!core) return;
  std::uint32_t level = 0;
  const bool levelValid = parseLogLevel(toLowerCopy(levelText), level);
  const bool all = moduleText == "*";
  int first = -1;
  int last = -1;
  if (all) {
    first = static_cast<int>(LogModule::DEFAULT);
    last = kLogModuleCount - 1;
  } else {
    const std::string upper = toUpperCopy(moduleText);
    for (int i = 0; i < kLogModuleCount; ++i) {
      if (upper.compare(0, std::strlen(g_modules[i].name), g_modules[i].name) == 0) {
        first = last = i;
        break;
      }
    }
  }
  if (!levelValid || first < 0) {
    writeOwnLine(LogLevel::error, file, line,
                 "Log enable parameters invalid: " + moduleText + " " + levelText);
    return;
  }
  for (int i = first; i <= last; ++i) {
    if (enable) {
      core->enableLevel(&g_modules[i], level, !all, file, line);
    } else {
      core->disableLevel(&g_modules[i], level, !all, file, line);
    }
  }
  if (all) core->reportChange("*", level, enable, file, line);
}

}  // namespace

void logSetEnabled(bool enable, const std::string& setting, const char* file, int line) {
  static const char kSeparators[] = {'.', '/', '_', '-', '+', '|', '&'};
  std::size_t p = std::string::npos;
  for (char separator : kSeparators) {
    p = setting.find(separator);
    if (p != std::string::npos) break;
  }
  bool valid = p != std::string::npos && p + 1 < setting.size();
  bool negated = false;
  std::size_t levelStart = p + 1;
  if (valid && (setting[p + 1] == '!' || setting[p + 1] == '-' || setting[p + 1] == '~')) {
    negated = true;
    levelStart = p + 2;
    valid = levelStart < setting.size();
  }
  if (!valid) {
    writeOwnLine(LogLevel::error, file, line, "Log enable parameter invalid: " + setting);
    return;
  }
  applyLogSetting(negated ? !enable : enable, setting.substr(0, p), setting.substr(levelStart),
                  file, line);
}

void logEnable(const std::string& setting, const char* file, int line) {
  logSetEnabled(true, setting, file, line);
}

void logStartup() {
  if (currentCore()) return;
  replaceCore(makeCore());
}

void logShutdown() { replaceCore(nullptr); }

bool logInstallAdapter(LogOutput* adapter, bool activate, const char* file, int line) {
  std::shared_ptr<LogImpl> core = currentCore();
  return core && core->output().installAdapter(adapter, activate, file, line);
}

bool logUninstallAdapter(LogOutput* adapter, const char* file, int line) {
  std::shared_ptr<LogImpl> core = currentCore();
  return core && core->output().uninstallAdapter(adapter, file, line);
}

LogOutput* logAdoptAdapter(std::unique_ptr<LogOutput> adapter, bool activate, const char* file,
                           int line) {
  std::shared_ptr<LogImpl> core = currentCore();
  if (!core || !adapter) return nullptr;
  LogOutput* installed = adapter.get();
  if (!core->output().installAdapter(installed, activate, file, line)) return nullptr;
  adapter.release();  // the stage owns it now
  return installed;
}

std::unique_ptr<LogOutput> logReleaseAdapter(LogOutput* adapter, const char* file, int line) {
  if (adapter == nullptr || !logUninstallAdapter(adapter, file, line)) return nullptr;
  return std::unique_ptr<LogOutput>(adapter);
}

void logEnforceUnbuffered() {
  if (std::shared_ptr<LogImpl> core = currentCore()) core->output().enforceUnbuffered();
}

void logListAdapters(std::vector<std::pair<std::string, std::string>>& adapters) {
  adapters.clear();
  if (std::shared_ptr<LogImpl> core = currentCore()) core->output().listAdapters(adapters);
}

}  // namespace tarvo
