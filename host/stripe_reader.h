// Reads one stripe back through the library and checks every record of it
// on its own; what it finds goes into a queue, in stripe order, for the
// thread that reassembles the stream.
#ifndef ORVHOST_STRIPE_READER_H
#define ORVHOST_STRIPE_READER_H

#include <cstdint>
#include <string>
#include <vector>

#include "bounded_queue.h"
#include "job.h"
#include "progress.h"
#include "stream_format.h"

namespace orvhost {

struct StripeItem {
  enum Kind { kHeader, kData, kEnd, kFault } kind = kFault;
  StreamHeader header;              // kHeader
  DataRecord data;                  // kData
  std::vector<uint8_t> record;      // kData: the whole record
  StreamEnd end;                    // kEnd
  std::string fault;                // kFault: the message, with its place
  int volume = 1;
};

using StripeQueue = BoundedQueue<StripeItem>;

// Drives stripe `stripe` of `job` in read mode until its end record, a
// fault, or the queue is abandoned. Faults are also recorded in the job.
void ReadStripe(Job* job, int stripe, StripeQueue* out, Progress* progress);

}  // namespace orvhost

#endif
