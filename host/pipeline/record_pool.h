// A fixed set of record buffers, made once for a run. A buffer goes from
// the pool to whoever fills it, through a stripe's queue, and back; the
// pool bounds the memory of the run, and the records cost no allocation
// and no clearing.
//
// What a run's pools will take is planned before any of it is taken: the
// stripes and the record size come from the options of a backup or from
// the stream headers of a set anyone may have written, and a plan beyond
// what this process can give is refused with the figures, not met with an
// allocation failure half-way through the run.
#ifndef ORVHOST_RECORD_POOL_H
#define ORVHOST_RECORD_POOL_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "pipeline/bounded_queue.h"
#include "platform/memory_limits.h"

namespace orvhost {

class RecordPool {
 public:
  // `count` buffers of `size` bytes each, aligned to 4 KiB. Throws
  // std::bad_alloc when they cannot be had.
  RecordPool(size_t count, size_t size);
  // Room for `count` buffers, made later by Fill() (a reader's record size
  // is known only once its header is read). Until then Take() blocks and
  // Close() works as on a filled pool.
  explicit RecordPool(size_t count);
  RecordPool(const RecordPool&) = delete;
  RecordPool& operator=(const RecordPool&) = delete;

  // Makes the buffers of a pool made with a count only, once. Throws
  // std::bad_alloc when they cannot be had.
  void Fill(size_t size);

  // A free buffer; blocks while there is none. Null once closed.
  uint8_t* Take();
  // A free buffer, or null when none is free now.
  uint8_t* TryTake();
  // Returns a buffer taken from this pool.
  void Give(uint8_t* buf);
  // Wakes and refuses every taker: the run is stopping.
  void Close() { free_.Close(); }
  // Closes the pool and frees its buffers now, on the calling thread: for
  // the pool's only user once it is done, every buffer back. Freeing
  // touched memory costs about a microsecond a page, so the stripes free
  // their own as each ends rather than the run freeing all of them
  // one after another at its end.
  void Release();

  size_t buffer_size() const { return size_; }

 private:
  // The pool's memory, from AllocateRecordMemory.
  struct Memory {
    uint8_t* p = nullptr;
    uint64_t bytes = 0;
    Memory() = default;
    Memory(const Memory&) = delete;
    Memory& operator=(const Memory&) = delete;
    ~Memory() { Free(); }
    void Free();
  };

  size_t count_;
  size_t size_ = 0;
  Memory storage_;
  BoundedQueue<uint8_t*> free_;
};

// The bytes a RecordPool of `count` buffers of `size` bytes allocates.
uint64_t PoolBytes(uint64_t count, uint64_t size);

// The record memory of a run: one pool per stripe, and the slots of the
// queues that carry the pools' buffers (a stripe's queue, the reorder
// window of a restore in order, the placers' queue), which hold only
// pointers into the pools and the records' bookkeeping.
struct MemoryPlan {
  uint64_t stripes = 0;
  uint64_t buffers_per_stripe = 0;
  uint64_t record_size = 0;
  uint64_t queue_bytes = 0;
  // Each stripe's record compressor or expander: its scratch buffer and
  // zstd contexts.
  uint64_t codec_bytes_per_stripe = 0;
  uint64_t Total() const;
};

// The most a run's record memory may take in this process, and what sets
// that bound, for the refusal.
struct MemoryBudget {
  uint64_t bytes = 0;
  std::string bound;  // "the address space of a 32-bit orvhost" and the like
};

// The budget for a process whose pointers have `pointer_bits` bits, on a
// system that reports `sys`. A 32-bit process has at most 1 GiB for its
// records (its whole address space is 2 to 4 GiB, shared with the
// program, the library, the threads' stacks and the heap's own waste); a
// 64-bit one a fixed, generous cap. Either gets at most half of the
// machine's memory and half of the address space the system leaves it.
MemoryBudget BudgetFor(int pointer_bits, const SystemMemory& sys);
// This process's budget.
MemoryBudget ThisProcessBudget();

// Empty when `plan` fits in `budget`. Otherwise the reason it is refused,
// to follow what asked for the plan ("--stripes 32 with --record N"):
// "would need 2.0 GiB of record buffers (32 stripes x 4 records of 16.0
// MiB), more than the 1.0 GiB that ... allows".
std::string RefusePlan(const MemoryPlan& plan, const MemoryBudget& budget);

}  // namespace orvhost

#endif
