// Counts calls of the global operator new in the test program that uses it
// (linking this pulls in a counting replacement).
#ifndef ORV_TESTS_SUPPORT_ALLOC_COUNTER_H
#define ORV_TESTS_SUPPORT_ALLOC_COUNTER_H

#include <cstdint>

namespace orvtest {

uint64_t AllocationCount();
// The allocations made by the calling thread.
uint64_t ThreadAllocationCount();

// The allocations made during its lifetime.
class AllocationScope {
 public:
  AllocationScope() : start_(AllocationCount()) {}
  uint64_t count() const { return AllocationCount() - start_; }

 private:
  uint64_t start_;
};

}  // namespace orvtest

#endif
