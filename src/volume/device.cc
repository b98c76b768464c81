// Opening a volume (stacker countdown, media open, header label exchange and
// its outcomes) and closing it.
#include <cstdio>

#include "diag/trace.h"
#include "media/media.h"
#include "report/report.h"
#include "volume/volume.h"

namespace orv {

namespace {

// Seconds between two looks at a volume found out of order.
constexpr unsigned kOutOfOrderWait = 5;

int MediaOpen(StripeHandle* h, int mode) {
  if (h->media_kind == MEDIA_TAPE) return OpenTapeDev(h, mode);
  if (h->media_kind == MEDIA_DISK) return OpenDiskDev(h, mode);
  ORV_TRACE(h, DBG_GEN, "Stripe %d Unknown mediatype in OpenDevice() %d\n",
            h->stripe, static_cast<int>(h->media_kind));
  return -1;
}

// The header labels of a volume just opened for writing: >= 0, or -1 (reported:
// ORV_MSG_DISK_FULL for a disk that stayed full, else ORV_MSG_OPEN_FAILED).
int WriteHeaderOutcome(StripeHandle* h) {
  int r = WriteHeaderLabels(h);
  if (r >= 0) {
    h->vol_space_start = h->spaceleft;
    return r;
  }
  if (h->io_status == ST_DISKFULL) return -1;  // reported: ORV_MSG_DISK_FULL
  if (h->io_status == ST_BADLABEL) {
    ORV_TRACE(h, DBG_GEN, "Stripe %d Could not write HDR labels\n", h->stripe);
    report_error(h, ORV_MSG_OPEN_FAILED, h->devname, "bad label");
  } else {
    ORV_TRACE(h, DBG_GEN, "Stripe %d Unknown err status writing HDR labels\n",
              h->stripe);
    report_error(h, ORV_MSG_OPEN_FAILED, h->devname);
  }
  return -1;
}

enum ReadOutcome { kAccepted, kRefused, kLookAgain };

// The header labels of a volume just opened for reading. kAccepted; kLookAgain
// when the volume is out of order, the stripe is attended and the operator has
// had time to put the right one in place (closed, the notices sent); else
// kRefused (reported ORV_MSG_OPEN_FAILED or ORV_MSG_STOPPED).
ReadOutcome ReadHeaderOutcome(StripeHandle* h) {
  if (ReadHeaderLabels(h) >= 0) return kAccepted;
  switch (h->io_status) {
    case ST_BADLABEL:
      ORV_TRACE(h, DBG_GEN, "Stripe %d hdr1/2 labels smashed\n", h->stripe);
      report_error(h, ORV_MSG_OPEN_FAILED, h->devname, "bad label");
      return kRefused;
    case ST_OUTOFORDER: {
      ORV_TRACE(h, DBG_GEN, "Stripe %d tapes out of order\n", h->stripe);
      report_error(h, ORV_MSG_OPEN_FAILED, h->devname, "bad restore sequence");
      CloseDevice(h, 0);
      if (h->attended == 0) return kRefused;
      report_info(ORV_MSG_OPEN_FAILED, h->devname, "Tapes out of order");
      char wanted[16];
      std::snprintf(wanted, sizeof wanted, "%d", h->tape_no);
      report_info(ORV_MSG_LOAD_VOLUME, wanted, h->devname);
      // Time for the operator to put the right volume in place before it
      // is looked at again; a cancel ends the wait.
      return WaitOrStop(h, kOutOfOrderWait) == 0 ? kLookAgain : kRefused;
    }
    case ST_WRONGSTRIPE:
      ORV_TRACE(h, DBG_GEN,
                "Stripe %d wrong stripe tapes (should contain Stripe 0's "
                "tapes)\n",
                h->stripe);
      report_error(h, ORV_MSG_OPEN_FAILED, h->devname, "bad label on first stripe");
      return kRefused;
    default:
      ORV_TRACE(h, DBG_GEN, "Stripe %d Unknown err status reading HDR labels\n",
                h->stripe);
      report_error(h, ORV_MSG_OPEN_FAILED, h->devname);
      return kRefused;
  }
}

}  // namespace

int OpenDevice(StripeHandle* h, int mode) {
  ORV_TRACE(h, DBG_GEN, "Stripe %d OpenDevice mode %d\n", h->stripe, mode);
  h->spaceleft = static_cast<int64_t>(h->capacity);
  h->rw_mode = mode;
  if (h->stacker != 0) {
    if (h->nvols == 0) {
      ORV_TRACE(h, DBG_GEN, "Stripe %d no vols left. Gen Err\n", h->stripe);
      report_error(h, ORV_MSG_STACKER_EMPTY, h->devname);
      return -1;
    }
    --h->nvols;
    ORV_TRACE(h, DBG_GEN, "Stripe %d decrementing nvols %d of %d left\n",
              h->stripe, h->nvols, h->stacker);
  }

  for (;;) {
    ResetVolumeRead(h);
    int r = MediaOpen(h, mode);
    if (r < 0) return r;
    if (mode == 1) return WriteHeaderOutcome(h);
    if (mode != 0) {
      ORV_TRACE(h, DBG_GEN, "Stripe %d Unknown R/W mode in OpenDevice() %d\n",
                h->stripe, mode);
      return -1;
    }
    switch (ReadHeaderOutcome(h)) {
      case kAccepted: return 0;
      case kRefused: return -1;
      case kLookAgain: continue;
    }
  }
}

int CloseWrittenVolume(StripeHandle* h) {
  if (h->media_kind == MEDIA_DISK && SyncVolumeFile(h) != 0) {
    // The sync's message is the one the host sees; the file is closed all
    // the same.
    KeepReport keep(h);
    CloseDeviceHandle(h);
    return -1;
  }
  return CloseDevice(h, 0);
}

int CloseDevice(StripeHandle* h, int write_filemarks) {
  if (h->media_kind == MEDIA_TAPE) return CloseTapeDevice(h, write_filemarks);
  if (h->media_kind == MEDIA_DISK) return CloseDeviceHandle(h);
  ORV_TRACE(h, DBG_GEN, "Stripe %d Unknown mediatype in CloseDevice()\n",
            h->stripe);
  return -1;
}

}  // namespace orv
