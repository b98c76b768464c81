// What a POSIX system says of the memory this process may have.
#include <initializer_list>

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

}  // namespace orvhost
