// Stack dumps into the log.
#pragma once

#include <ostream>

namespace tarvo {

// Writes the calling thread's stack as one record of level forcd, attributed to `file` and
// `line`, titled `title` or "STACK DUMP". `maxFrames` < 0 means all. Always returns 0.
int logStackDump(int maxFrames, const char* file, int line, const char* title = nullptr,
                 const char* prefix = nullptr);

// Writes the frames of the calling thread's stack, innermost first, one per line.
void captureStackTrace(std::ostream& out, int framesToSkip, int maxFrames, const char* prefix);

}  // namespace tarvo
