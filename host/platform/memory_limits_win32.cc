// What Windows says of the memory this process may have, and the memory
// of record pools.
#include <windows.h>

#include <cstdint>

#include "platform/memory_limits.h"

namespace orvhost {

SystemMemory QuerySystemMemory() {
  SystemMemory m;
  MEMORYSTATUSEX status;
  status.dwLength = sizeof status;
  if (GlobalMemoryStatusEx(&status)) {
    m.physical = status.ullTotalPhys;
    // The user-mode address space not yet reserved: 2 GiB in all for a
    // 32-bit program, 4 GiB when it is large-address aware on a 64-bit
    // Windows.
    m.address_space = status.ullAvailVirtual;
  }
  return m;
}

// Huge pages on Windows need a privilege that a backup should not ask
// for: the pools come from the heap.
void* AllocateRecordMemory(uint64_t bytes) { return HeapRecordMemory(bytes); }

void FreeRecordMemory(void* p, uint64_t) { FreeHeapRecordMemory(p); }

uint64_t RecordMemoryHugePage() { return 0; }

}  // namespace orvhost
