// The list of all live handles, in order of creation. Guarded by a mutex:
// hosts open and close stripes from several threads.
#ifndef ORV_API_HANDLE_LIST_H
#define ORV_API_HANDLE_LIST_H

#include "handle/stripe_handle.h"

namespace orv {

void HandleListAppend(StripeHandle* h);
// Unlinks h wherever it stands; a handle not on the list changes nothing.
void HandleListRemove(StripeHandle* h);
// The first handle, for tests that look at the list.
StripeHandle* HandleListFirst();

}  // namespace orv

#endif  // ORV_API_HANDLE_LIST_H
