// The transfer loops behind orv_read / orv_write and the volume switch.
#include <cstdio>

#include "diag/trace.h"
#include "labels/labels.h"
#include "media/media.h"
#include "report/report.h"
#include "volume/volume.h"

namespace orv {

namespace {

// With ORV_MSG_WRITE_FAILED: a record that no volume of the stripe's capacity
// can hold.
constexpr char kRecordTooLarge[] = "volume capacity too small for the record";

// A failed switch leaves the stripe without a usable volume: the handle
// refuses every later transfer with the same message.
int SwitchFailed(StripeHandle* h) {
  h->broken = true;
  return -1;
}

// A write that fails after part of its record reached the volume (the
// space left has moved since the record began there) leaves torn bytes
// that no later record may follow: the handle is broken as after a failed
// switch, and its close writes no trailer behind them.
int WriteFailed(StripeHandle* h, int64_t space_at_start) {
  if (h->spaceleft != space_at_start) h->broken = true;
  return -1;
}

// Notice ORV_MSG_VOLUME_WRITING / ORV_MSG_VOLUME_READING for a new tape of an
// attended drive without a stacker; nothing otherwise.
void NotifyNewVolume(StripeHandle* h) {
  if (h->media_kind != MEDIA_TAPE || h->attended == 0 || h->stacker != 0)
    return;
  char number[16];
  std::snprintf(number, sizeof number, "%d", h->tape_no);
  report_info(h->rw_mode == 1 ? ORV_MSG_VOLUME_WRITING : ORV_MSG_VOLUME_READING, number,
              h->devname);
}

// The next tape: 1 when it is open; 0 (reported ORV_MSG_NO_NEXT_VOLUME, or by
// the close or open). Asks the operator for it when attended without a stacker.
int ReopenTapeVolume(StripeHandle* h, int mode) {
  int r = CloseDevice(h, mode == 1 ? 1 : 0);
  ORV_TRACE(h, DBG_GEN, "Stripe %d CloseDevice returned %d\n", h->stripe, r);
  // Writing, a volume without its filemarks or its unload is not ended,
  // and the next one would land behind it on the same cartridge: the
  // switch fails (CloseDevice has reported why). Reading, the data read
  // are safe: a failed unload or close has been reported and the next
  // volume is asked for all the same, once the drive is closed.
  if (r < 0 && (mode == 1 || h->device != kInvalidHandle)) return 0;
  bool ask = false;
  if (mode == 1) {
    if (h->attended != 0 && h->nvols != 0) {
      ORV_TRACE(h, DBG_GEN,
                "Stripe %d WR attended ON %d vols left. ReOpen mode %d\n",
                h->stripe, h->nvols, h->rw_mode);
    } else if (h->attended != 0) {
      ORV_TRACE(h, DBG_GEN,
                "Stripe %d WR attended ON, no vols. ReOpen mode %d Req Vol\n",
                h->stripe, h->rw_mode);
      ask = true;
    } else if (h->nvols != 0) {
      ORV_TRACE(h, DBG_GEN,
                "Stripe %d WR attended OFF %d vols left. ReOpen mode %d\n",
                h->stripe, h->nvols, h->rw_mode);
    } else {
      ORV_TRACE(h, DBG_GEN, "Stripe %d WR attended OFF no vols gen err\n",
                h->stripe);
      report_error(h, ORV_MSG_NO_NEXT_VOLUME, h->devname);
      return 0;
    }
  } else if (h->attended != 0) {
    ORV_TRACE(h, DBG_GEN, "Stripe %d RD attended ON. ReOpen mode %d Req Vol\n",
              h->stripe, h->rw_mode);
    ask = true;
  } else {
    ORV_TRACE(h, DBG_GEN, "Stripe %d RD attended OFF no vols gen err\n",
              h->stripe);
    report_error(h, ORV_MSG_NO_NEXT_VOLUME, h->devname);
    return 0;
  }
  if (ask) {
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, "%d", h->tape_no);
    report_info(ORV_MSG_LOAD_VOLUME, wanted, h->devname);
  }
  r = OpenDevice(h, h->rw_mode);
  ORV_TRACE(h, DBG_GEN, "Stripe %d Reopen sts %d\n", h->stripe, r);
  return r >= 0 ? 1 : 0;
}

// The next volume file: 1 when it is open; 0 (reported by the close or
// open).
int ReopenDiskVolume(StripeHandle* h, int mode) {
  // A full volume file that does not sync or close may not hold what was
  // written (a network file system reports late write errors there).
  if ((mode == 1 ? CloseWrittenVolume(h) : CloseDevice(h, 0)) < 0) return 0;
  return OpenDevice(h, h->rw_mode) >= 0 ? 1 : 0;
}

// Ends the current volume (EOV trailer when writing) and opens the next: 1,
// io_status ST_OK; or 0 (reported ORV_MSG_NO_NEXT_VOLUME, or by the trailer
// write, the close or the open).
int SwitchMedia(StripeHandle* h, int mode) {
  ORV_TRACE(h, DBG_TAPE, "Stripe %d Switching Media (mode %d)\n", h->stripe,
            mode);
  // The volume serial holds four digits of volume number: a stripe cannot
  // go on past volume 9999. Writing, the full volume is left as it is.
  if (h->tape_no >= kMaxVolume) {
    report_error(h, ORV_MSG_NO_NEXT_VOLUME, h->devname);
    return 0;
  }
  if (mode == 1) {
    int r = WriteEovLabels(h);
    if (r != kTrailerLen) {
      ORV_TRACE(h, DBG_TAPE, "Stripe %d EOV Label count mismatch (%d of %d)\n",
                h->stripe, r, kTrailerLen);
      return 0;
    }
  }
  ++h->tape_no;
  int s = h->media_kind == MEDIA_TAPE ? ReopenTapeVolume(h, mode)
                                      : ReopenDiskVolume(h, mode);
  if (s == 1) h->io_status = ST_OK;
  return s;
}

}  // namespace

int ReadLoop(StripeHandle* h, void* buf, int length) {
  unsigned char* p = static_cast<unsigned char*>(buf);
  int got = 0;
  for (;;) {
    int n = ReadDevice(h, p + got, length - got);
    if (n < 0 || n > length - got) return -1;
    got += n;
    // The end of the volume: what was read before it is kept, and the rest
    // comes from the next volume.
    if (h->io_status == ST_EOV) {
      if (!SwitchMedia(h, 0)) return SwitchFailed(h);
      NotifyNewVolume(h);
      if (got == length && length > 0) return 0;
      continue;
    }
    if (got == length) return 0;
    // A cut-off volume file, a read past its end, or a short tape block.
    ReportOsError(h, ORV_MSG_READ_FAILED,
                    h->media_kind == MEDIA_DISK ? ERR_HANDLE_EOF
                                                : ERR_INVALID_BLOCK_LENGTH);
    return -1;
  }
}

int WriteLoop(StripeHandle* h, const void* buf, int length) {
  const unsigned char* p = static_cast<const unsigned char*>(buf);
  int left = length;
  // Where the record begins on the current volume.
  int64_t start = h->spaceleft;
  for (;;) {
    int n = WriteDevice(h, p, left, 0);
    if (n < 0 || n > left) return WriteFailed(h, start);
    // A write of 0 bytes that was refused for capacity has not taken its
    // tape block yet.
    bool refused = n == 0 && h->io_status == ST_FULL;
    if (n == left && !refused) return 0;
    if (n > 0) {
      // The OS wrote part of it: go on with the rest on the same volume.
      p += n;
      left -= n;
      continue;
    }
    switch (h->io_status) {
      case ST_FULL:
      case ST_EOT:
        // A write that does not fit an empty volume fits none: the
        // capacity is too small for the record, whatever the disk holds.
        if (h->spaceleft == h->vol_space_start) {
          report_error(h, ORV_MSG_WRITE_FAILED, h->devname, kRecordTooLarge);
          return WriteFailed(h, start);
        }
        if (!SwitchMedia(h, 1)) return SwitchFailed(h);
        NotifyNewVolume(h);
        start = h->spaceleft;
        break;
      case ST_DISKFULL:
        if (!WaitForRoom(h)) return WriteFailed(h, start);
        break;
      default:
        ReportOsError(h, ORV_MSG_WRITE_FAILED, ERR_IO_DEVICE);
        return WriteFailed(h, start);
    }
  }
}

}  // namespace orv
