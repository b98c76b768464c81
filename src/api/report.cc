#include "api/report.h"

#include <atomic>
#include <cstring>

namespace orv {

namespace {
std::atomic<orv_format_fn> g_format{nullptr};
std::atomic<orv_info_fn> g_info{nullptr};
std::atomic<orv_cancel_fn> g_cancel{nullptr};

// A 16-slot argument array; slots after the message's own are null.
struct ArgArray {
  char* slot[kArgSlots] = {};
  ArgArray(const char* a0, const char* a1) {
    // The host receives char*; the texts are never written through it.
    slot[0] = const_cast<char*>(a0);
    slot[1] = const_cast<char*>(a1);
  }
};
}  // namespace

void report_error(StripeHandle* h, int id, const char* a0, const char* a1) {
  ArgArray args(a0, a1);
  orv_format_fn fn = g_format.load(std::memory_order_acquire);
  ErrorInfo* err = h->errinfo;
  if (fn && err) {
    fn(id, err->text, static_cast<int>(sizeof err->text), args.slot);
    // Never read past the record, whatever the callback left in it.
    err->length = static_cast<int32_t>(strnlen(err->text, sizeof err->text));
  }
  h->last_error = id;
}

void report_info(int id, const char* a0, const char* a1) {
  ArgArray args(a0, a1);
  orv_info_fn fn = g_info.load(std::memory_order_acquire);
  if (!fn) return;
  InfoRecord rec;
  std::memset(&rec, 0, sizeof rec);
  rec.word[1] = id;
  fn(id, args.slot, 2, &rec);
}

bool CancelRequested() {
  orv_cancel_fn fn = g_cancel.load(std::memory_order_acquire);
  return fn && fn() != 0;
}

orv_format_fn SetFormatCallback(orv_format_fn fn) {
  g_format.store(fn, std::memory_order_release);
  return fn;
}
orv_info_fn SetInfoCallback(orv_info_fn fn) {
  g_info.store(fn, std::memory_order_release);
  return fn;
}
orv_cancel_fn SetCancelCallback(orv_cancel_fn fn) {
  g_cancel.store(fn, std::memory_order_release);
  return fn;
}

}  // namespace orv
