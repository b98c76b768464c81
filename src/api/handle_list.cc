/*
 * Keeps handles on one singly linked list in order of appending, with g_mutex held for each walk
 * or change; both edits work through a pointer to the link, so the head needs no special case.
 */
#include "api/handle_list.h"

#include <mutex>

namespace orv {

namespace {
std::mutex g_mutex;
StripeHandle* g_first = nullptr;
}  // namespace

void HandleListAppend(StripeHandle* h) {
  std::lock_guard<std::mutex> lock(g_mutex);
  h->next = nullptr;
  StripeHandle** link = &g_first;
  while (*link) link = &(*link)->next;
  *link = h;
}

void HandleListRemove(StripeHandle* h) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (StripeHandle** link = &g_first; *link; link = &(*link)->next) {
    if (*link == h) {
      *link = h->next;
      h->next = nullptr;
      return;
    }
  }
}

StripeHandle* HandleListFirst() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_first;
}

}  // namespace orv
