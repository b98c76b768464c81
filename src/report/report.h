// Reporting to the host: errors through the format callback into the
// caller's ErrorInfo, notices through the info callback, the cancel poll,
// and the report of an OS error with the system's text for it.
#ifndef ORV_REPORT_REPORT_H
#define ORV_REPORT_REPORT_H

#include <cstdint>

#include "handle/stripe_handle.h"
#include "orvbr.h"

namespace orv {

constexpr int kArgSlots = 16;

// The caller's ErrorInfo receives the text of message id; last_error := id;
// the report is kept in last_report. Arguments are NUL-terminated texts.
void report_error(StripeHandle* h, int id, const char* a0 = nullptr,
                  const char* a1 = nullptr);
// The same into an ErrorInfo alone, for a call that has no handle to
// report on (err may be null: then nothing is written).
void report_error_to(ErrorInfo* err, int id, const char* a0 = nullptr,
                     const char* a1 = nullptr);
// Reports the handle's last_report again (a broken handle's message).
void report_again(StripeHandle* h);
// For its lifetime, reports on h reach neither the caller's ErrorInfo nor
// last_error: what the host was told stays what it sees (a close after a
// failure that was already reported).
class KeepReport {
 public:
  explicit KeepReport(StripeHandle* h)
      : h_(h), errinfo_(h->errinfo), last_(LoadLastError(h)) {
    h->errinfo = nullptr;
  }
  ~KeepReport() {
    h_->errinfo = errinfo_;
    StoreLastError(h_, last_);
  }
  KeepReport(const KeepReport&) = delete;
  KeepReport& operator=(const KeepReport&) = delete;

 private:
  StripeHandle* h_;
  ErrorInfo* errinfo_;
  int32_t last_;
};
// Hands notice id to the host's info callback; changes nothing else.
void report_info(int id, const char* a0 = nullptr, const char* a1 = nullptr);
// True when the host's cancel callback asks to abandon the operation.
bool CancelRequested();

// os_error := code, and message id reported with name (devname when null)
// and the system's text for the code.
void ReportOsError(StripeHandle* h, int id, uint32_t code,
                   const char* name = nullptr);

// The system's text for an OS error code, held for one report; the
// decimal code where the system has none.
class SysErrorText {
 public:
  explicit SysErrorText(uint32_t code);
  const char* c_str() const { return text_; }

 private:
  char text_[512];
};

// The callback slots, process-wide.
orv_format_fn SetFormatCallback(orv_format_fn fn);
orv_info_fn SetInfoCallback(orv_info_fn fn);
orv_cancel_fn SetCancelCallback(orv_cancel_fn fn);

}  // namespace orv

#endif  // ORV_REPORT_REPORT_H
