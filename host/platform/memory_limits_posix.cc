// What a POSIX system says of the memory this process may have, and the
// memory of record pools.
#include <cstdint>
#include <cstdio>
#include <initializer_list>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/memory_limits.h"

namespace orvhost {

SystemMemory QuerySystemMemory() {
  SystemMemory m;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0)
    m.physical = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
  // The address space and the data segment (which counts the private
  // mappings that large allocations are made of) are both limits on the
  // pools; the smaller one binds.
  for (int which : {RLIMIT_AS, RLIMIT_DATA}) {
    struct rlimit r;
    if (getrlimit(which, &r) != 0 || r.rlim_cur == RLIM_INFINITY) continue;
    const uint64_t limit = static_cast<uint64_t>(r.rlim_cur);
    if (m.address_space == 0 || limit < m.address_space) m.address_space = limit;
  }
  return m;
}

// Under AddressSanitizer the pools come from the heap, whose red zones
// catch a write past a pool's end.
#if defined(__SANITIZE_ADDRESS__)
#define ORVHOST_POOLS_ON_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVHOST_POOLS_ON_HEAP 1
#endif
#endif

#ifdef ORVHOST_POOLS_ON_HEAP
void* AllocateRecordMemory(uint64_t bytes) { return HeapRecordMemory(bytes); }

void FreeRecordMemory(void* p, uint64_t) { FreeHeapRecordMemory(p); }

uint64_t RecordMemoryHugePage() { return 0; }
#else
namespace {

// The size of a transparent huge page, 0 where there are none.
uint64_t HugePageSize() {
#ifdef MADV_HUGEPAGE
  static const uint64_t size = [] {
    unsigned long long n = 0;
    if (std::FILE* f = std::fopen("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size", "re")) {
      if (std::fscanf(f, "%llu", &n) != 1) n = 0;
      std::fclose(f);
    }
    // A power of two, or it is no page size.
    return n != 0 && (n & (n - 1)) == 0 ? static_cast<uint64_t>(n) : 0;
  }();
  return size;
#else
  return 0;
#endif
}

}  // namespace

void* AllocateRecordMemory(uint64_t bytes) {
  const uint64_t huge = HugePageSize();
  // Mapped long by one huge page, then cut to a huge page's boundary.
  const uint64_t slack = bytes >= huge ? huge : 0;
  if (bytes == 0 || bytes > SIZE_MAX - slack) return nullptr;
  const size_t mapped = static_cast<size_t>(bytes + slack);
  void* m = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  if (slack == 0) return m;
  const uintptr_t at = reinterpret_cast<uintptr_t>(m);
  const uintptr_t start = (at + huge - 1) / huge * huge;
  const size_t head = start - at;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t used = static_cast<size_t>((bytes + page - 1) / page * page);
  if (head > 0) munmap(m, head);
  if (mapped - head > used) munmap(reinterpret_cast<void*>(start + used), mapped - head - used);
#ifdef MADV_HUGEPAGE
  // Advice only: without it the pool works as well on small pages.
  madvise(reinterpret_cast<void*>(start), used, MADV_HUGEPAGE);
#endif
  return reinterpret_cast<void*>(start);
}

void FreeRecordMemory(void* p, uint64_t bytes) {
  if (p) munmap(p, static_cast<size_t>(bytes));
}

uint64_t RecordMemoryHugePage() { return HugePageSize(); }
#endif

}  // namespace orvhost
