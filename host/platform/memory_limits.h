// The memory the system lets this process have, which bounds the record
// pools of a run, and the memory those pools are made of.
#ifndef ORVHOST_MEMORY_LIMITS_H
#define ORVHOST_MEMORY_LIMITS_H

#include <cstddef>
#include <cstdint>
#include <new>

namespace orvhost {

// What the system says this process may have; 0 where it says nothing.
struct SystemMemory {
  uint64_t physical = 0;       // the machine's memory
  uint64_t address_space = 0;  // the address space still free to the process,
                               // or the limit set on it (ulimit -v, -d)
};
SystemMemory QuerySystemMemory();

// Whether a record pool writes each of its pages once when it is made.
// Under wine a page's first touch is a copy-on-write fault in the
// emulator, dearer still while the run's threads are running; on Linux the
// stripe threads' own first touches, in parallel, cost less than one
// thread touching every pool before they start.
#ifdef _WIN32
constexpr bool kTouchRecordPagesFirst = true;
#else
constexpr bool kTouchRecordPagesFirst = false;
#endif

// Memory for a record pool, `bytes` long and aligned to a page, or null
// when the system has none to give; FreeRecordMemory takes back exactly
// what one call made, with its length. Where the system has transparent
// huge pages (Linux), the memory starts at a huge page's boundary and is
// advised for them: a pool of several MiB then costs one page fault, and
// one page to free at the end, for every 2 MiB instead of 512 of each
// (freeing a backup's 4 pools of 4 MiB took 2.5-3 ms on small pages).
// Only whole huge pages inside the pool are ever used, so its resident
// size stays within `bytes`.
void* AllocateRecordMemory(uint64_t bytes);
void FreeRecordMemory(void* p, uint64_t bytes);
// The huge page that record memory of at least that size starts at the
// boundary of and is advised for; 0 where it is not (Windows, no
// transparent huge pages, or pools from the heap under AddressSanitizer).
uint64_t RecordMemoryHugePage();

// Record memory from the heap, where the system's own is not used.
inline void* HeapRecordMemory(uint64_t bytes) {
  if (bytes > SIZE_MAX) return nullptr;
  return new (std::nothrow) uint8_t[static_cast<size_t>(bytes)];
}
inline void FreeHeapRecordMemory(void* p) { delete[] static_cast<uint8_t*>(p); }

}  // namespace orvhost

#endif
