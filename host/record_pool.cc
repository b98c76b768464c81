/*
 * Cuts one allocation into aligned buffers and circulates their addresses through a queue, so that
 * taking and giving back move only pointers.
 */
#include "record_pool.h"

namespace orvhost {

namespace {
constexpr size_t kAlign = 4096;
// Rounds up to a multiple of kAlign: 5000 becomes 8192, 4096 stays 4096.
size_t RoundUp(size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }
}  // namespace

RecordPool::RecordPool(size_t count, size_t size)
    : size_(size),
      // Left uninitialised: a buffer is always filled before it is used.
      storage_(new uint8_t[count * RoundUp(size) + kAlign]),
      free_(count) {
  uintptr_t base = reinterpret_cast<uintptr_t>(storage_.get());
  // The shift to the first aligned address is at most 4095 bytes, which the extra kAlign in
  // storage_ covers.
  uint8_t* p = storage_.get() + (RoundUp(base) - base);
  for (size_t i = 0; i < count; ++i) free_.Push(p + i * RoundUp(size));
}

uint8_t* RecordPool::Take() {
  uint8_t* buf = nullptr;
  return free_.Pop(&buf) ? buf : nullptr;
}

uint8_t* RecordPool::TryTake() {
  uint8_t* buf = nullptr;
  return free_.TryPop(&buf) ? buf : nullptr;
}

void RecordPool::Give(uint8_t* buf) { free_.Push(buf); }

}  // namespace orvhost
