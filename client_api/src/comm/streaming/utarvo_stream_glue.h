// What the stream window engine calls outside its control block: log, clock, memory, sending a
// segment and the questions and notices for the block's owner.
//
// Each call dispatches to one process-wide table of functions. The default table uses the
// library log (module DEFAULT), the monotonic clock and the C heap, and has no owner to send
// through; the stream layer (and the tests' harness) installs its own. Install a table before
// streams run: the switch itself is atomic, but a table must outlive every call made through it.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "comm/streaming/utarvo_stream.h"

namespace tarvo {

// Engine log severities.
enum : int {
  UTARVO_LOG_FATAL = 1,
  UTARVO_LOG_ERROR = 2,
  UTARVO_LOG_WARN = 4,
  UTARVO_LOG_INFO = 8,
  UTARVO_LOG_DEBUG = 16,
  UTARVO_LOG_TRACE = 32,
  UTARVO_LOG_DUMP = 64,
};

struct utarvo_stream_glue_table {
  void* context = nullptr;
  std::uint64_t (*now_ms)(void* context) = nullptr;
  // Whether a line of the engine level would be written.
  bool (*log_enabled)(void* context, int level) = nullptr;
  // One formatted line (at most 1023 characters, plus a dump after a line break).
  void (*log)(void* context, int level, const char* file, int line, const char* text) = nullptr;
  void* (*malloc)(void* context, std::size_t size) = nullptr;
  void (*free)(void* context, void* block) = nullptr;
  // Sends one segment of the stream of `t`: type, sequence number, the options block (SYN and
  // SYN|ACK), data and selective acknowledgement pairs. The owner adds the other header fields.
  bool (*send_window)(void* context, tcb* t, std::uint8_t type, std::uint32_t seq,
                      const std::uint8_t* options, std::size_t optionsLength,
                      const std::uint8_t* data, std::size_t length,
                      const stream_sack_list& sack) = nullptr;
  // The stream opened: the owner allocates the slot arrays and the receive blocks.
  void (*opened)(void* context, tcb* t) = nullptr;
  bool (*is_reliable)(void* context, tcb* t) = nullptr;
  void (*notify)(void* context, tcb* t) = nullptr;
};

// The library's own table (see above).
const utarvo_stream_glue_table& utarvo_stream_default_glue();
// Installs `table` (null: the default one) and returns the one installed before.
const utarvo_stream_glue_table* utarvo_stream_set_glue(const utarvo_stream_glue_table* table);

// Engine level to library level: 1 fatal, 2 error, 4 warn, 8 info, 16 debug, 64 user2,
// 128 user1, 256 user3, 512 state, anything else trace.
std::uint32_t utarvo_stream_log_level(int level);

bool utarvo_stream_log_enabled(int level);
void utarvo_stream_log(int level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void utarvo_stream_log_buffer(int level, const char* file, int line, const void* data,
                              std::size_t length, const char* format, ...)
    __attribute__((format(printf, 6, 7)));
void utarvo_stream_log_fatal(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

std::uint64_t utarvo_stream_now_ms();
void utarvo_stream_stamp_set(std::uint64_t& deadline, std::uint64_t ms);
bool utarvo_stream_stamp_expired(std::uint64_t deadline);
bool utarvo_stream_stamp_before(std::uint64_t a, std::uint64_t b);
void utarvo_stream_stamp_take_earlier(std::uint64_t& deadline, std::uint64_t candidate);
std::int64_t utarvo_stream_stamp_diff(std::uint64_t a, std::uint64_t b);

void* utarvo_stream_malloc(std::size_t size);
void utarvo_stream_free(void* block);

bool utarvo_stream_send_window(tcb* t, std::uint8_t type, std::uint32_t seq,
                               const std::uint8_t* options, std::size_t optionsLength,
                               const std::uint8_t* data, std::size_t length,
                               const stream_sack_list& sack);
void utarvo_stream_opened(tcb* t);
bool utarvo_stream_is_reliable(tcb* t);
void utarvo_stream_notify(tcb* t);

}  // namespace tarvo

// Engine log statements: the arguments are only evaluated when the level is enabled.
#define UTARVO_LOG(level, ...)                                              \
  do {                                                                      \
    if (::tarvo::utarvo_stream_log_enabled(level))                          \
      ::tarvo::utarvo_stream_log((level), __FILE__, __LINE__, __VA_ARGS__); \
  } while (0)
#define UTARVO_LOG_BUFFER(level, data, length, ...)                                    \
  do {                                                                                 \
    if (::tarvo::utarvo_stream_log_enabled(level))                                     \
      ::tarvo::utarvo_stream_log_buffer((level), __FILE__, __LINE__, (data), (length), \
                                        __VA_ARGS__);                                  \
  } while (0)
