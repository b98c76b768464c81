// Ending the work on a tape: two filemarks when asked, rewind and unload
// unless ORV_DO_NOT_OFFL is defined, and the close of the drive.
#include "diag/trace.h"
#include "media/media.h"
#include "report/report.h"

namespace orv {

namespace {

// The outcome of a filemark or unload request: os_error takes its code, a
// failure is reported with ORV_MSG_FILEMARKS, a success traced.
int TapeRequestDone(StripeHandle* h, uint32_t rc, const char* done_format) {
  h->os_error = static_cast<int32_t>(rc);
  if (rc != 0) {
    ReportOsError(h, ORV_MSG_FILEMARKS, rc);
    return -1;
  }
  ORV_TRACE(h, DBG_TAPE, done_format, h->stripe);
  return 0;
}

// Two filemarks: 0; or -1 (reported ORV_MSG_FILEMARKS). os_error takes the
// code.
int WriteFilemarks(StripeHandle* h) {
  return TapeRequestDone(
      h, CurrentOs()->WriteTapemark(h->device, OS_TAPE_FILEMARKS, 2, false),
      "Stripe %d Wrote 2 EOF marks\n");
}

}  // namespace

int UnloadTape(StripeHandle* h) {
  uint32_t rc = CurrentOs()->PrepareTape(h->device, OS_TAPE_UNLOAD, false);
  // A drive with no tape in it is as unloaded as it can be.
  if (rc == ERR_NO_MEDIA_IN_DRIVE) rc = 0;
  return TapeRequestDone(h, rc, "Stripe %d Did REWOFFL\n");
}

int CloseTapeDevice(StripeHandle* h, int write_filemarks) {
  ORV_TRACE(h, DBG_TAPE, "Stripe %d CloseTapeDevice WEOF? %c\n", h->stripe,
            write_filemarks ? 'Y' : 'N');
  // A drive that is not open gets no tape requests, so the message of the
  // failed open that closed it stays the one the host sees.
  // A filemark or unload that fails is reported and makes the close fail,
  // but the drive is closed all the same: no OS handle outlives it.
  int r = 0;
  if (h->device != kInvalidHandle) {
    if (write_filemarks && WriteFilemarks(h) != 0) r = -1;
    char value[8];
    if (r == 0 && !CurrentOs()->GetEnv("ORV_DO_NOT_OFFL", value, sizeof value) &&
        UnloadTape(h) != 0)
      r = -1;
  }
  if (r < 0) {
    // The message of the failed request stays the one the host sees.
    KeepReport keep(h);
    CloseDeviceHandle(h);
    return -1;
  }
  return CloseDeviceHandle(h);
}

}  // namespace orv
