// Making and freeing a stripe's handle: the defaults, the per-process
// settings read from the environment, the profile array.
#ifndef ORV_API_STRIPE_SETUP_H
#define ORV_API_STRIPE_SETUP_H

#include "handle/stripe_handle.h"

namespace orv {

// Sets the defaults and the ORVDBG / ORVIOPROF settings; zeroes blockbuf.
// Returns h.
StripeHandle* InitHandle(StripeHandle* h);
// Writes pending profile samples, frees the array, unlinks and frees h.
void ReleaseHandle(StripeHandle* h);

}  // namespace orv

#endif  // ORV_API_STRIPE_SETUP_H
