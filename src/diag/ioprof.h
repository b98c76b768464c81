// I/O profiling: time samples around each OS transfer, a summary line per
// batch of ioprof samples.
#ifndef ORV_DIAG_IOPROF_H
#define ORV_DIAG_IOPROF_H

#include <cstdint>

#include "handle/stripe_handle.h"

namespace orv {

// Fills the sample; false when it is not valid.
bool TakeTimeSample(bu_timeval* sample);
// Records end - start for count bytes; summarises when the batch is full.
void RecordIoSample(StripeHandle* h, const bu_timeval& start,
                    const bu_timeval& end, uint32_t count);
// Traces the batch's summary under DBG_PROF and starts a new batch.
void ReportIoProfile(StripeHandle* h);

}  // namespace orv

#endif  // ORV_DIAG_IOPROF_H
