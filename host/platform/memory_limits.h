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

}  // namespace orvhost

#endif
