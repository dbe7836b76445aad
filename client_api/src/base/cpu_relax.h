// A short pause for a thread that polls memory another core is about to change.
#pragma once

#include <thread>

namespace tarvo {

// Tells the processor this thread is spinning (about a hundred cycles on x86); elsewhere it
// yields.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace tarvo
