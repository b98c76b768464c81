/*
 * Replaces the global allocation operators with malloc and free. Each of the four operator new
 * forms goes through Allocate, which bumps a process-wide atomic and a per-thread counter; frees
 * are not counted.
 */
#include "support/alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<uint64_t> g_count{0};
thread_local uint64_t t_count = 0;

void* Allocate(std::size_t n) {
  // Counted before malloc runs, so a failed request counts too.
  g_count.fetch_add(1, std::memory_order_relaxed);
  ++t_count;
  // malloc(0) may return null, which the throwing forms would report as bad_alloc.
  void* p = std::malloc(n ? n : 1);
  return p;
}
}  // namespace

namespace orvtest {
uint64_t AllocationCount() { return g_count.load(std::memory_order_relaxed); }
uint64_t ThreadAllocationCount() { return t_count; }
}  // namespace orvtest

void* operator new(std::size_t n) {
  void* p = Allocate(n);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n) {
  void* p = Allocate(n);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
