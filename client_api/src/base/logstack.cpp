/*
 * Turns the calling thread's stack into text and logs it as a single forced record. logStackDump
 * lets captureStackTrace fill a string buffer and hands the finished text to one LogLine, so
 * records of other threads do not fall between the frames.
 */
#include "base/logstack.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>

#ifdef TARVO_HAVE_LIBBACKTRACE
#define BOOST_STACKTRACE_USE_BACKTRACE
#endif
#include <boost/stacktrace.hpp>

#include "base/log.h"
#include "base/nameutil.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {

namespace {
constexpr int kFrameBuffer = 63;
}

void captureStackTrace(std::ostream& out, int framesToSkip, int maxFrames, const char* prefix) {
  const char* pre = prefix != nullptr ? prefix : "";
  // Clamped to 0..62, which leaves at least one of the 63 frames to ask for.
  const int skip =
      framesToSkip < 0 ? 0 : (framesToSkip > kFrameBuffer - 1 ? kFrameBuffer - 1 : framesToSkip);
  int count = maxFrames;
  // A negative maxFrames takes all that fits: with skip 2 and maxFrames -1, count becomes 63 - 2 =
  // 61.
  if (count < 0 || skip + count > kFrameBuffer) count = kFrameBuffer - skip;

  // The frame of this function itself is not counted among those to skip.
  const boost::stacktrace::stacktrace trace(static_cast<std::size_t>(skip) + 1,
                                            static_cast<std::size_t>(count));
  if (trace.empty()) {
    out << pre << "No stack trace - no frames found\n";
    return;
  }
  const std::size_t frames = trace.size();
  for (std::size_t i = 0; i < frames; ++i) {
    const boost::stacktrace::frame& frame = trace[i];
    const auto address = reinterpret_cast<std::uintptr_t>(frame.address());
    char number[32];
    // Numbers run down to 0 at the outermost captured frame, so of 5 frames the innermost is 4.
    // Only the low 32 bits of the address are printed.
    std::snprintf(number, sizeof number, "%2d: %08X", static_cast<int>(frames - i - 1),
                  static_cast<unsigned>(address & 0xFFFFFFFFu));
    out << pre << number;
    const std::string name = frame.name();
    if (!name.empty()) out << " " << name;
    Dl_info info{};
    if (dladdr(frame.address(), &info) != 0 && info.dli_fname != nullptr) {
      out << " (" << fileBaseName(info.dli_fname) << ")";
    }
    const std::string source = frame.source_file();
    if (!source.empty())
      out << " at " << fileBaseName(source.c_str()) << ":" << frame.source_line();
    out << "\n";
  }
}

int logStackDump(int maxFrames, const char* file, int line, const char* title, const char* prefix) {
  std::ostringstream buffer;
  const std::string rule(73, '=');
  buffer << rule << "\n";
  captureStackTrace(buffer, 2, maxFrames, prefix);
  // Each line of the trace ends in a line feed, so the closing rule starts on its own line.
  buffer << rule;
  // Forced: written whatever the module's mask says.
  LogLine(file, line, LogLevel::forcd, tarvoLogHandle_.module())
      << (title != nullptr ? title : "STACK DUMP") << "\n"
      << buffer.str();
  return 0;
}

}  // namespace tarvo
