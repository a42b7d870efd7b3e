// Counts the heap allocations of the calling thread: the micro-benchmarks
// replace the global operator new of their program with one that counts,
// and report allocations per operation beside the time.
#pragma once

#include <cstdint>

namespace keyferry::bench {

// Allocations made by this thread so far.
uint64_t ThreadAllocations();

}  // namespace keyferry::bench
