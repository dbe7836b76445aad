/*
 * Routes the stream engine's calls for log, clock, memory and its owner through one process-wide
 * table of function pointers. Each public wrapper loads the current table and calls the matching
 * entry with that table's context. Log calls first format their text into a fixed buffer, and a
 * data dump is appended after it. Until another table is installed, the built-in one serves, whose
 * owner entries do nothing or return false.
 */
#include "comm/streaming/utarvo_stream_glue.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "base/log.h"
#include "util/buffer.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {
namespace {

// Counts the terminating zero, so 1023 characters of text fit; vsnprintf cuts longer lines, while
// a dump is added outside this limit.
constexpr std::size_t kLineBuffer = 1024;

std::uint64_t defaultNow(void*) {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool defaultLogEnabled(void*, int level) {
  return tarvoLogHandle_.enabled(static_cast<LogLevel>(utarvo_stream_log_level(level)));
}

void defaultLog(void*, int level, const char* file, int line, const char* text) {
  LogModuleEntry* entry = tarvoLogHandle_.module();
  if (entry == nullptr) return;
  const std::uint32_t bits = utarvo_stream_log_level(level);
  // The mask is tested again here because utarvo_stream_log_fatal and direct calls of
  // utarvo_stream_log arrive without asking log_enabled first.
  if ((entry->mask.load(std::memory_order_relaxed) & bits) == 0) return;
  LogLine(file, line, static_cast<LogLevel>(bits), entry) << text;
}

void* defaultMalloc(void*, std::size_t size) { return std::malloc(size); }
void defaultFree(void*, void* block) { std::free(block); }
bool defaultSend(void*, tcb*, std::uint8_t, std::uint32_t, const std::uint8_t*, std::size_t,
                 const std::uint8_t*, std::size_t, const stream_sack_list&) {
  return false;
}
void defaultOpened(void*, tcb*) {}
bool defaultReliable(void*, tcb*) { return false; }
void defaultNotify(void*, tcb*) {}

// The context stays null, which is fine because the default functions ignore it. A new table entry
// needs a line here too: the wrappers call entries without a null check.
const utarvo_stream_glue_table kDefault = [] {
  utarvo_stream_glue_table table;
  table.now_ms = defaultNow;
  table.log_enabled = defaultLogEnabled;
  table.log = defaultLog;
  table.malloc = defaultMalloc;
  table.free = defaultFree;
  table.send_window = defaultSend;
  table.opened = defaultOpened;
  table.is_reliable = defaultReliable;
  table.notify = defaultNotify;
  return table;
}();

std::atomic<const utarvo_stream_glue_table*> g_table{&kDefault};

// The acquire load pairs with the exchange in utarvo_stream_set_glue, so a caller sees the table's
// contents as written before it was installed. Callers keep the reference for the whole call, so
// function and context come from the same table even if a switch happens in between.
const utarvo_stream_glue_table& glue() { return *g_table.load(std::memory_order_acquire); }

void vlog(int level, const char* file, int line, const void* dump, std::size_t dumpLength,
          const char* format, va_list args) {
  const utarvo_stream_glue_table& table = glue();
  char text[kLineBuffer];
  std::vsnprintf(text, sizeof text, format, args);
  // A null dump means a plain line, not an empty dump.
  if (dump == nullptr) {
    table.log(table.context, level, file, line, text);
    return;
  }
  std::ostringstream out;
  out << text << '\n' << HexDump(dump, dumpLength);
  table.log(table.context, level, file, line, out.str().c_str());
}

}  // namespace

const utarvo_stream_glue_table& utarvo_stream_default_glue() { return kDefault; }

const utarvo_stream_glue_table* utarvo_stream_set_glue(const utarvo_stream_glue_table* table) {
  const utarvo_stream_glue_table* previous =
      g_table.exchange(table != nullptr ? table : &kDefault, std::memory_order_acq_rel);
  return previous;
}

// Matches whole values, not bit masks: 3 gives trace, not fatal plus error. UTARVO_LOG_TRACE (32)
// has no case and reaches trace through the default.
std::uint32_t utarvo_stream_log_level(int level) {
  switch (level) {
    case 1:
      return levelBits(LogLevel::fatal);
    case 2:
      return levelBits(LogLevel::error);
    case 4:
      return levelBits(LogLevel::warn);
    case 8:
      return levelBits(LogLevel::info);
    case 16:
      return levelBits(LogLevel::debug);
    case 64:
      return levelBits(LogLevel::user2);
    case 128:
      return levelBits(LogLevel::user1);
    case 256:
      return levelBits(LogLevel::user3);
    case 512:
      return levelBits(LogLevel::state);
    default:
      return levelBits(LogLevel::trace);
  }
}

bool utarvo_stream_log_enabled(int level) {
  const utarvo_stream_glue_table& table = glue();
  return table.log_enabled(table.context, level);
}

void utarvo_stream_log(int level, const char* file, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlog(level, file, line, nullptr, 0, format, args);
  va_end(args);
}

void utarvo_stream_log_buffer(int level, const char* file, int line, const void* data,
                              std::size_t length, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Stands in for null data so that vlog still takes its dump branch, with length 0.
  static const std::uint8_t kNothing = 0;
  vlog(level, file, line, data != nullptr ? data : &kNothing, data != nullptr ? length : 0, format,
       args);
  va_end(args);
}

void utarvo_stream_log_fatal(const char* file, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlog(UTARVO_LOG_FATAL, file, line, nullptr, 0, format, args);
  va_end(args);
}

std::uint64_t utarvo_stream_now_ms() {
  const utarvo_stream_glue_table& table = glue();
  return table.now_ms(table.context);
}

void utarvo_stream_stamp_set(std::uint64_t& deadline, std::uint64_t ms) {
  deadline = utarvo_stream_now_ms() + ms;
}
// The deadline itself counts as expired: set at 5000 with 200 ms, it is 5200 and expires at 5200,
// not 5201.
bool utarvo_stream_stamp_expired(std::uint64_t deadline) {
  return utarvo_stream_now_ms() >= deadline;
}
bool utarvo_stream_stamp_before(std::uint64_t a, std::uint64_t b) { return a < b; }
void utarvo_stream_stamp_take_earlier(std::uint64_t& deadline, std::uint64_t candidate) {
  if (candidate < deadline) deadline = candidate;
}
std::int64_t utarvo_stream_stamp_diff(std::uint64_t a, std::uint64_t b) {
  // The unsigned difference wraps and the cast restores the sign: a = 100, b = 250 gives -150.
  return static_cast<std::int64_t>(a - b);
}

// A block must go back through utarvo_stream_free while the same table is installed, or another
// table's free receives it.
void* utarvo_stream_malloc(std::size_t size) {
  const utarvo_stream_glue_table& table = glue();
  return table.malloc(table.context, size);
}
void utarvo_stream_free(void* block) {
  const utarvo_stream_glue_table& table = glue();
  table.free(table.context, block);
}

bool utarvo_stream_send_window(tcb* t, std::uint8_t type, std::uint32_t seq,
                               const std::uint8_t* options, std::size_t optionsLength,
                               const std::uint8_t* data, std::size_t length,
                               const stream_sack_list& sack) {
  const utarvo_stream_glue_table& table = glue();
  return table.send_window(table.context, t, type, seq, options, optionsLength, data, length, sack);
}
void utarvo_stream_opened(tcb* t) {
  const utarvo_stream_glue_table& table = glue();
  table.opened(table.context, t);
}
bool utarvo_stream_is_reliable(tcb* t) {
  const utarvo_stream_glue_table& table = glue();
  return table.is_reliable(table.context, t);
}
void utarvo_stream_notify(tcb* t) {
  const utarvo_stream_glue_table& table = glue();
  table.notify(table.context, t);
}

}  // namespace tarvo
