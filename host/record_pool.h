// A fixed set of record buffers, made once for a run. A buffer goes from
// the pool to whoever fills it, through a stripe's queue, and back; the
// pool bounds the memory of the run, and the records cost no allocation
// and no clearing.
#ifndef ORVHOST_RECORD_POOL_H
#define ORVHOST_RECORD_POOL_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "bounded_queue.h"

namespace orvhost {

class RecordPool {
 public:
  // `count` buffers of `size` bytes each, aligned to 4 KiB.
  RecordPool(size_t count, size_t size);
  RecordPool(const RecordPool&) = delete;
  RecordPool& operator=(const RecordPool&) = delete;

  // A free buffer; blocks while there is none. Null once closed.
  uint8_t* Take();
  // A free buffer, or null when none is free now.
  uint8_t* TryTake();
  // Returns a buffer taken from this pool.
  void Give(uint8_t* buf);
  // Wakes and refuses every taker: the run is stopping.
  void Close() { free_.Close(); }

  size_t buffer_size() const { return size_; }

 private:
  size_t size_;
  std::unique_ptr<uint8_t[]> storage_;
  BoundedQueue<uint8_t*> free_;
};

}  // namespace orvhost

#endif
