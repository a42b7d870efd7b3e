/*
 * Replaces the program's global new and delete so that each call of these operator new forms adds
 * one to a counter of the calling thread; the difference between two ThreadAllocations reads on
 * one thread is what it allocated in between.
 */
#include "alloc_count.h"

#include <cstdlib>
#include <new>

namespace keyferry::bench {
namespace {
thread_local uint64_t g_allocations = 0;
}  // namespace

uint64_t ThreadAllocations() { return g_allocations; }

void* countedAlloc(std::size_t n) {
  ++g_allocations;
  // malloc(0) may return null, which would be taken here for a failure.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void* countedAlignedAlloc(std::size_t n, std::align_val_t a) {
  ++g_allocations;
  const auto align = static_cast<std::size_t>(a);
  // Rounds the size up to a multiple of the alignment, as aligned_alloc requires: 100 bytes at 64
  // become 163 / 64 * 64 = 128.
  if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}

}  // namespace keyferry::bench

// Every form of the global operator new of this program counts; delete frees.
void* operator new(std::size_t n) { return keyferry::bench::countedAlloc(n); }
void* operator new[](std::size_t n) { return keyferry::bench::countedAlloc(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  return keyferry::bench::countedAlignedAlloc(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return keyferry::bench::countedAlignedAlloc(n, a);
}
// free takes memory from both malloc and aligned_alloc, so the delete forms need no distinction.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
