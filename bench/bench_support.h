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

#include "throwaway_configuration.h"

namespace benchsupport {

inline std::atomic<std::uint64_t> allocations{0};

// Global operator new calls so far.
inline std::uint64_t allocationCount() { return allocations.load(std::memory_order_relaxed); }

// Reads the default configuration once per process (code that reads keys needs it).
inline void readConfiguration() { tarvo::testing::readThrowawayConfiguration(); }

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
