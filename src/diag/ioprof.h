// I/O profiling: time samples around each OS transfer, a summary line per
// batch of ioprof samples.
#ifndef ORV_DIAG_IOPROF_H
#define ORV_DIAG_IOPROF_H

#include <cstddef>
#include <cstdint>

#include "handle/stripe_handle.h"

namespace orv {

// The profile arrays of all live handles together never take more than
// this: each sample costs sizeof(iorates), and many stripes each asking for
// a large ORVIOPROF would otherwise take memory without bound.
constexpr size_t kIoProfBudgetBytes = size_t(64) << 20;

// Sets h's profile, which holds no array (a fresh handle's, or after
// FreeIoProfile), for the asked samples per summary. None (0 or less) is
// profiling off; more than kMaxIoProfSamples are refused (profiling off,
// refused keeps the count); otherwise the array gets what the process's
// budget has left: when less, samples becomes what fits (0, profiling off,
// when none do or the allocation fails) and trimmed keeps the count asked
// for.
void AllocIoProfile(StripeHandle* h, int32_t asked);
// Frees h's array, gives its memory back to the budget and empties the
// profile.
void FreeIoProfile(StripeHandle* h);
// Summarises the batch begun, if any, then frees as FreeIoProfile.
void EndIoProfile(StripeHandle* h);

// Fills the sample; false when it is not valid.
bool TakeTimeSample(bu_timeval* sample);
// Records end - start for count bytes; summarises when the batch is full.
void RecordIoSample(StripeHandle* h, const bu_timeval& start,
                    const bu_timeval& end, uint32_t count);
// Traces the batch's summary under DBG_PROF and starts a new batch.
void ReportIoProfile(StripeHandle* h);

}  // namespace orv

#endif  // ORV_DIAG_IOPROF_H
