// The list of all live handles, in order of creation. Guarded by a mutex:
// hosts open and close stripes from several threads.
//
// The host never holds a StripeHandle's address: it holds a token that the
// list maps to the handle, so a handle the host no longer has (closed
// twice, stale, never opened) is refused instead of used after it is freed,
// and a token is not reused for a later handle at the same address.
#ifndef ORV_HANDLE_HANDLE_LIST_H
#define ORV_HANDLE_HANDLE_LIST_H

#include "handle/stripe_handle.h"

namespace orv {

// Gives h a fresh token and appends it, busy for the opening call.
void HandleListAppend(StripeHandle* h);
// Unlinks h wherever it stands; a handle not on the list changes nothing.
void HandleListRemove(StripeHandle* h);

// The token the host holds for h.
void* HandleToken(const StripeHandle* h);

enum class Lookup { kOk, kUnknown, kBusy };

// The handle of a token, marked busy for the calling entry point: null with
// *why kUnknown when the list holds no such handle, kBusy when another call
// is using it. Every successful acquire is paired with HandleListRelease.
StripeHandle* HandleListAcquire(void* token, Lookup* why);
void HandleListRelease(StripeHandle* h);
// As HandleListAcquire, and unlinks the handle: it is then the caller's
// alone (a close).
StripeHandle* HandleListTake(void* token, Lookup* why);
// The last_error of the handle of a token; -1 when the list holds none.
int32_t HandleListLastError(void* token);

}  // namespace orv

#endif  // ORV_HANDLE_HANDLE_LIST_H
