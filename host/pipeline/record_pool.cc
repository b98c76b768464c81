#include "pipeline/record_pool.h"

#include <algorithm>
#include <limits>
#include <new>

#include "console/progress.h"

namespace orvhost {

namespace {
constexpr uint64_t kAlign = 4096;
uint64_t RoundUp(uint64_t n) { return (n + kAlign - 1) / kAlign * kAlign; }
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// a * b, or kMax when it would not fit.
uint64_t Times(uint64_t a, uint64_t b) {
  return b != 0 && a > kMax / b ? kMax : a * b;
}
uint64_t Plus(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }

constexpr uint64_t kGiB = 1ull << 30;
}  // namespace

uint64_t PoolBytes(uint64_t count, uint64_t size) {
  return Plus(Times(count, RoundUp(std::min(size, kMax - kAlign))), kAlign);
}

RecordPool::RecordPool(size_t count, size_t size) : RecordPool(count) {
  Fill(size);
}

RecordPool::RecordPool(size_t count) : count_(count), free_(count) {}

void RecordPool::Fill(size_t size) {
  const uint64_t bytes = PoolBytes(count_, size);
  // A size that the address space cannot even number is no allocation to
  // attempt: it would wrap round to a small one.
  if (bytes > std::numeric_limits<size_t>::max()) throw std::bad_alloc();
  // Left uninitialised: a buffer is always filled before it is used. Where
  // a first touch is dear, every page is written once now, so that the
  // first records pay no page fault and the run's steady state starts with
  // its first record.
  storage_.p = static_cast<uint8_t*>(AllocateRecordMemory(bytes));
  if (!storage_.p) throw std::bad_alloc();
  storage_.bytes = bytes;
  if (kTouchRecordPagesFirst) {
    volatile uint8_t* page = storage_.p;
    for (uint64_t at = 0; at < bytes; at += kAlign) page[at] = 0;
  }
  size_ = size;
  const size_t step = static_cast<size_t>(RoundUp(size));
  uintptr_t base = reinterpret_cast<uintptr_t>(storage_.p);
  uint8_t* p = storage_.p + (RoundUp(base) - base);
  for (size_t i = 0; i < count_; ++i) free_.Push(p + i * step);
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

void RecordPool::Release() {
  free_.Close();
  storage_.Free();
}

void RecordPool::Memory::Free() {
  FreeRecordMemory(p, bytes);
  p = nullptr;
  bytes = 0;
}

uint64_t MemoryPlan::Total() const {
  return Plus(Times(stripes, Plus(PoolBytes(buffers_per_stripe, record_size),
                                  codec_bytes_per_stripe)),
              queue_bytes);
}

MemoryBudget BudgetFor(int pointer_bits, const SystemMemory& sys) {
  MemoryBudget b;
  if (pointer_bits < 64) {
    b.bytes = kGiB;
    b.bound = "the address space of a 32-bit orvhost allows";
  } else {
    // Beyond what the bounds of a stream ask for (64 stripes of 16 MiB
    // records): only a machine short of memory lowers it.
    b.bytes = 8 * kGiB;
    b.bound = "orvhost allows itself";
  }
  if (sys.address_space != 0 && sys.address_space / 2 < b.bytes) {
    b.bytes = sys.address_space / 2;
    b.bound = "half of the address space this process may have (" +
              HumanBytes(sys.address_space) + ") allows";
  }
  if (sys.physical != 0 && sys.physical / 2 < b.bytes) {
    b.bytes = sys.physical / 2;
    b.bound = "half of this machine's memory (" + HumanBytes(sys.physical) +
              ") allows";
  }
  return b;
}

MemoryBudget ThisProcessBudget() {
  return BudgetFor(static_cast<int>(sizeof(void*) * 8), QuerySystemMemory());
}

std::string RefusePlan(const MemoryPlan& plan, const MemoryBudget& budget) {
  const uint64_t total = plan.Total();
  if (total <= budget.bytes) return std::string();
  return "would need " + HumanBytes(total) + " of record buffers (" +
         std::to_string(plan.stripes) + (plan.stripes == 1 ? " stripe x " : " stripes x ") +
         std::to_string(plan.buffers_per_stripe) + " records of " +
         HumanBytes(plan.record_size) +
         (plan.codec_bytes_per_stripe
              ? ", and " + HumanBytes(plan.codec_bytes_per_stripe) +
                    " a stripe to compress or expand them"
              : std::string()) +
         "), more than the " +
         HumanBytes(budget.bytes) + " that " + budget.bound;
}

}  // namespace orvhost
