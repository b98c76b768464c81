// Ending the work on a tape: two filemarks when asked, rewind and unload
// unless ORV_DO_NOT_OFFL is defined, and the close of the drive.
#include "api/report.h"
#include "diag/trace.h"
#include "media/media.h"

namespace orv {

namespace {

// The outcome of a filemark or unload request: os_error takes its code, a
// failure is reported with 6931, a success traced.
int TapeRequestDone(StripeHandle* h, uint32_t rc, const char* done_format) {
  h->os_error = static_cast<int32_t>(rc);
  if (rc != 0) {
    ReportOsError(h, MSG_FILEMARKS, rc);
    return -1;
  }
  ORV_TRACE(h, DBG_TAPE, done_format, h->stripe);
  return 0;
}

}  // namespace

int WriteFilemarks(StripeHandle* h) {
  return TapeRequestDone(
      h, CurrentOs()->WriteTapemark(h->device, OS_TAPE_FILEMARKS, 2, false),
      "Stripe %d Wrote 2 EOF marks\n");
}

int UnloadTape(StripeHandle* h) {
  return TapeRequestDone(
      h, CurrentOs()->PrepareTape(h->device, OS_TAPE_UNLOAD, false),
      "Stripe %d Did REWOFFL\n");
}

int CloseTapeDevice(StripeHandle* h, int write_filemarks) {
  ORV_TRACE(h, DBG_TAPE, "Stripe %d CloseTapeDevice WEOF? %c\n", h->stripe,
            write_filemarks ? 'Y' : 'N');
  // A drive that is not open gets no tape requests, so the message of the
  // failed open that closed it stays the one the host sees.
  if (h->device != kInvalidHandle) {
    if (write_filemarks && WriteFilemarks(h) != 0) return -1;
    char value[8];
    if (!CurrentOs()->GetEnv("ORV_DO_NOT_OFFL", value, sizeof value))
      UnloadTape(h);
  }
  return CloseDeviceHandle(h);
}

}  // namespace orv
