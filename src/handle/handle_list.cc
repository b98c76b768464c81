/*
 * Maps numeric tokens to live handles on a linked list guarded by g_mutex. A handle is appended
 * busy, HandleListRelease makes it available, and Acquire then claims it for one call at a time.
 * Find and Unlink leave the locking to their callers, because a std::mutex must not be locked
 * again by the thread holding it.
 */
#include "handle/handle_list.h"

#include <cstdint>
#include <mutex>

namespace orv {

namespace {
std::mutex g_mutex;
StripeHandle* g_first = nullptr;
uint32_t g_next_token = 0;

// Under g_mutex.
StripeHandle* Find(void* token) {
  uintptr_t t = reinterpret_cast<uintptr_t>(token);
  // Without the upper bound, the cast below would cut a 64-bit value such as 0x100000001 down to
  // token 1.
  if (t == 0 || t > UINT32_MAX) return nullptr;
  for (StripeHandle* p = g_first; p; p = p->list.next)
    if (p->list.token == static_cast<uint32_t>(t)) return p;
  return nullptr;
}

// Under g_mutex.
void Unlink(StripeHandle* h) {
  for (StripeHandle** link = &g_first; *link; link = &(*link)->list.next) {
    if (*link == h) {
      *link = h->list.next;
      h->list.next = nullptr;
      return;
    }
  }
}

StripeHandle* Acquire(void* token, Lookup* why, bool take) {
  std::lock_guard<std::mutex> lock(g_mutex);
  StripeHandle* h = Find(token);
  if (!h) {
    *why = Lookup::kUnknown;
    return nullptr;
  }
  if (h->list.busy) {
    *why = Lookup::kBusy;
    return nullptr;
  }
  *why = Lookup::kOk;
  h->list.busy = true;
  // Unlinking under the same lock as the lookup makes a second take of this token find nothing.
  if (take) Unlink(h);
  return h;
}
}  // namespace

void HandleListAppend(StripeHandle* h) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Tokens count up and skip 0; one in use is never handed out twice.
  do {
    // The counter wraps from UINT32_MAX to 0, which is stepped over to 1.
    if (++g_next_token == 0) ++g_next_token;
  } while (Find(reinterpret_cast<void*>(static_cast<uintptr_t>(g_next_token))));
  h->list.token = g_next_token;
  h->list.busy = true;  // the opening call's until it hands the token out
  h->list.next = nullptr;
  StripeHandle** link = &g_first;
  while (*link) link = &(*link)->list.next;
  *link = h;
}

void HandleListRemove(StripeHandle* h) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Unlink(h);
}

void* HandleToken(const StripeHandle* h) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(h->list.token));
}

StripeHandle* HandleListAcquire(void* token, Lookup* why) {
  return Acquire(token, why, false);
}

StripeHandle* HandleListTake(void* token, Lookup* why) {
  return Acquire(token, why, true);
}

void HandleListRelease(StripeHandle* h) {
  std::lock_guard<std::mutex> lock(g_mutex);
  h->list.busy = false;
}

int32_t HandleListLastError(void* token) {
  std::lock_guard<std::mutex> lock(g_mutex);
  StripeHandle* h = Find(token);
  // Reads a busy handle too; the lock keeps it from being unlinked, and so from being freed,
  // meanwhile.
  return h ? LoadLastError(h) : -1;
}

}  // namespace orv
