// Shared pieces of the benchmarks. Each benchmark executable is one source file; include this
// header there once: it replaces the global allocation functions so that a benchmark can count
// the allocations of the code it measures.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "base/configuration.h"
#include "base/log.h"

namespace benchsupport {

inline std::atomic<std::uint64_t> allocations{0};

// Global operator new calls so far.
inline std::uint64_t allocationCount() { return allocations.load(std::memory_order_relaxed); }

// Reads a default configuration from a throw-away data directory, once per process: code that
// reads configuration keys needs it. The log is shut down so that its output does not disturb.
inline void readConfiguration() {
  static const bool done = [] {
    tarvo::logShutdown();
    std::string pattern = "/tmp/tarvo-bench-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) abort();
    const std::string dir = name.data();
    const bool ok = tarvo::Configuration::read(dir, true, std::string());
    std::remove((dir + "/tarvo_config.ini").c_str());
    std::remove(dir.c_str());
    return ok;
  }();
  if (!done) abort();
}

}  // namespace benchsupport

// The replacements pair malloc with free; GCC cannot see that new and delete here match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  benchsupport::allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
