// What Windows says of the memory this process may have.
#include <windows.h>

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

}  // namespace orvhost
