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

// Message ids of the host's catalogue.
enum : int {
  MSG_BAD_ARCHDEV = 6918,
  MSG_OPEN_FAILED = 6920,  // also a notice
  MSG_CLOSE_FAILED = 6921,
  MSG_BAD_MEDIA_KIND = 6922,
  MSG_BAD_MODE = 6923,
  MSG_BAD_BLOCKSIZE = 6925,
  MSG_DRIVE_INFO = 6926,
  MSG_MEDIA_INFO = 6927,
  MSG_SET_BLOCKSIZE = 6928,
  MSG_FREE_SPACE = 6929,
  MSG_BAD_CLOSE_FLAG = 6930,
  MSG_FILEMARKS = 6931,
  MSG_STOPPED = 6932,
  MSG_WRITE_FAILED = 6934,
  MSG_READ_FAILED = 6935,
  MSG_NO_NEXT_VOLUME = 6936,
  MSG_DISK_FULL = 6937,
  MSG_NOT_DISK = 6938,
  MSG_STACKER_EMPTY = 6939,
  MSG_IS_DIRECTORY = 6944,
  MSG_LOAD_VOLUME = 9234,
  MSG_VOLUME_WRITING = 9235,
  MSG_VOLUME_READING = 9236,
  MSG_SMALL_CAPACITY = 9237,
};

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
