// The memory the system lets this process have, which bounds the record
// pools of a run.
#ifndef ORVHOST_MEMORY_LIMITS_H
#define ORVHOST_MEMORY_LIMITS_H

#include <cstdint>

namespace orvhost {

// What the system says this process may have; 0 where it says nothing.
struct SystemMemory {
  uint64_t physical = 0;       // the machine's memory
  uint64_t address_space = 0;  // the address space still free to the process,
                               // or the limit set on it (ulimit -v, -d)
};
SystemMemory QuerySystemMemory();

}  // namespace orvhost

#endif
