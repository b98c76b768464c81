/*
 * Passes errors, notices and the cancel poll to the host through three process-wide callback
 * slots. An error on a handle is copied, kept in last_report, rendered by the format callback into
 * the caller's ErrorInfo, and last stored as last_error. report_again and ReportOsError both go
 * through that same path. With no callback set, errors still update the handle, notices are
 * dropped and the cancel poll answers false.
 */
#include "report/report.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "osapi/os.h"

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

void report_error_to(ErrorInfo* err, int id, const char* a0, const char* a1) {
  ArgArray args(a0, a1);
  orv_format_fn fn = g_format.load(std::memory_order_acquire);
  if (fn && err) {
    fn(id, err->text, static_cast<int>(sizeof err->text), args.slot);
    // Never read past the record, whatever the callback left in it.
    err->length = static_cast<int32_t>(strnlen(err->text, sizeof err->text));
  }
}

void report_error(StripeHandle* h, int id, const char* a0, const char* a1) {
  // Kept first: an argument may be the kept text itself (report_again).
  const char* in[2] = {a0, a1};
  // Longer texts are cut to kReportArgSize - 1 bytes, for the kept report and the callback alike.
  char copy[2][kReportArgSize];
  for (int i = 0; i < 2; ++i) {
    if (in[i]) {
      std::snprintf(copy[i], sizeof copy[i], "%s", in[i]);
      in[i] = copy[i];
    }
  }
  h->last_report.id = id;
  for (int i = 0; i < 2; ++i) {
    // Tells a null argument from an empty text, since both are kept as "".
    h->last_report.has_arg[i] = in[i] != nullptr;
    std::memcpy(h->last_report.arg[i], in[i] ? in[i] : "",
                in[i] ? std::strlen(in[i]) + 1 : 1);
  }
  // Under a KeepReport errinfo is null, so no text is written, but last_report has already been
  // replaced.
  report_error_to(h->errinfo, id, in[0], in[1]);
  StoreLastError(h, id);
}

void report_again(StripeHandle* h) {
  const auto& r = h->last_report;
  report_error(h, r.id, r.has_arg[0] ? r.arg[0] : nullptr,
               r.has_arg[1] ? r.arg[1] : nullptr);
}

void report_info(int id, const char* a0, const char* a1) {
  ArgArray args(a0, a1);
  // Loaded once, so a slot cleared after the test cannot turn the call into a null one.
  orv_info_fn fn = g_info.load(std::memory_order_acquire);
  if (!fn) return;
  InfoRecord rec;
  std::memset(&rec, 0, sizeof rec);
  rec.word[1] = id;
  // The count is 2 even when an argument is null.
  fn(id, args.slot, 2, &rec);
}

bool CancelRequested() {
  orv_cancel_fn fn = g_cancel.load(std::memory_order_acquire);
  return fn && fn() != 0;
}

void ReportOsError(StripeHandle* h, int id, uint32_t code, const char* name) {
  // Code 0xFFFFFFFF is kept as -1, while the decimal fallback text reads 4294967295.
  h->os_error = static_cast<int32_t>(code);
  SysErrorText text(code);
  report_error(h, id, name ? name : h->devname, text.c_str());
}

SysErrorText::SysErrorText(uint32_t code) {
  if (!CurrentOs()->ErrorText(code, text_, sizeof text_))
    std::snprintf(text_, sizeof text_, "%u", static_cast<unsigned>(code));
}

// Returns the callback just set, not the previous one; null switches formatting off.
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
