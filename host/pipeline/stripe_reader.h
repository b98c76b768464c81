// Reads one stripe back through the library and checks every record of it
// on its own. What it finds goes into a queue, in stripe order, for the
// thread that puts the stream together: the header, then either every data
// record (in a buffer of the stripe's pool) or, when the stripe places its
// records itself, only what it tallied, then the end record; or a fault.
#ifndef ORVHOST_STRIPE_READER_H
#define ORVHOST_STRIPE_READER_H

#include <cstdint>
#include <string>

#include <condition_variable>
#include <mutex>

#include "pipeline/bounded_queue.h"
#include "binding/job.h"
#include "platform/platform.h"
#include "console/progress.h"
#include "pipeline/record_pool.h"
#include "format/stream_format.h"

namespace orvhost {

// What a stripe read, for the checks of the whole stream.
struct StripeTally {
  uint64_t records = 0;
  uint64_t bytes = 0;
  StreamDigest digest;    // version 2
  bool short_seen = false;  // a record shorter than the payload room
  uint64_t short_seq = 0;
};

struct StripeItem {
  enum Kind { kHeader, kData, kEnd, kFault } kind = kFault;
  StreamHeader header;              // kHeader
  DataRecord data;                  // kData
  uint8_t* record = nullptr;        // kData: the whole record, from the pool
  StreamEnd end;                    // kEnd
  StripeTally tally;                // kEnd
  uint64_t end_at = 0;              // kEnd on disk: where the end record ends
  std::string fault;                // kFault: the message, with its place
  int volume = 1;
};

using StripeQueue = BoundedQueue<StripeItem>;

// Holds the stripes' readers after their headers, until the headers have
// been compared: go or stop. The first decision stands.
class HeaderGate {
 public:
  void Open(bool go) {
    std::lock_guard<std::mutex> lock(mu_);
    if (decided_) return;
    decided_ = true;
    go_ = go;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return decided_; });
    return go_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool decided_ = false, go_ = false;
};

// A checked record on its way to its offset in the output file.
struct PlacedRecord {
  uint8_t* buf = nullptr;      // the whole record
  RecordPool* pool = nullptr;  // where the buffer goes back
  uint64_t offset = 0;
  uint32_t length = 0;
};
using PlacerQueue = BoundedQueue<PlacedRecord>;

// Writes the records that come through `in` at their offsets in `sink`,
// until `in` is closed; a failed write fails the job (and the rest are
// only given back).
void PlaceRecords(Job* job, PlacerQueue* in, DataSink* sink,
                  const std::string& sink_name, Progress* progress);

class KeyFile;

struct StripeReadPlan {
  RecordPool* pool = nullptr;  // the stripe's record buffers
  KeyFile* keys = nullptr;     // --key-file, for an encrypted set
  HeaderGate* gate = nullptr;
  // Whether the stripe places its records itself (a version 2 stream):
  // written by its own thread at their offsets in `sink` when that is
  // set, through `placers` when they are, nowhere (verify) when neither
  // is. Otherwise the data records go into the queue, for the stream in
  // order.
  bool place = false;
  PlacerQueue* placers = nullptr;
  DataSink* sink = nullptr;
  const std::string* sink_name = nullptr;  // with `sink`, for its messages
};

// Drives stripe `stripe` of `job` in read mode until its end record, a
// fault, or the queue is abandoned. Faults are also recorded in the job.
void ReadStripe(Job* job, int stripe, StripeQueue* out, Progress* progress,
                const StripeReadPlan& plan);

}  // namespace orvhost

#endif
