// Opening a tape drive: attempts every 10 seconds until a tape is ready,
// the media block size, write protection, and the information dump.
#include "diag/trace.h"
#include "media/media.h"
#include "report/report.h"

namespace orv {

namespace {

enum : int {
  TS_READY = 0,
  TS_NOTREADY = 1,
  TS_PROTECTED = 2,
  TS_WRITABLE = 3,
  TS_MEDIAERR = 4,
};

constexpr unsigned kNotReadyWait = 10;
constexpr unsigned kProtectedWait = 100;
constexpr uint32_t kMinTapeBlock = 161;

char YesNo(uint8_t b, bool upper) {
  return b ? (upper ? 'Y' : 'y') : (upper ? 'N' : 'n');
}

uint32_t GetMedia(StripeHandle* h, TapeMediaParams* m) {
  uint32_t size = kTapeParamsSize;
  return CurrentOs()->GetTapeParameters(h->device, OS_GET_TAPE_MEDIA_INFORMATION,
                                        &size, m);
}

uint32_t GetDrive(StripeHandle* h, TapeDriveParams* d) {
  uint32_t size = kTapeParamsSize;
  return CurrentOs()->GetTapeParameters(h->device, OS_GET_TAPE_DRIVE_INFORMATION,
                                        &size, d);
}

// TS_READY when the open drive holds a ready tape, else TS_NOTREADY;
// reports nothing.
int QueryTapeStatus(StripeHandle* h) {
  if (h->device == kInvalidHandle) return TS_NOTREADY;
  return CurrentOs()->GetTapeStatus(h->device) == 0 ? TS_READY : TS_NOTREADY;
}

// TS_PROTECTED or TS_WRITABLE; TS_MEDIAERR when the media cannot be
// queried (reported ORV_MSG_MEDIA_INFO).
int CheckWriteProtect(StripeHandle* h) {
  TapeMediaParams m{};
  uint32_t rc = GetMedia(h, &m);
  if (rc != 0) {
    ReportOsError(h, ORV_MSG_MEDIA_INFO, rc);
    return TS_MEDIAERR;
  }
  ORV_TRACE(h, DBG_TAPE, "Stripe %d Tape write protected? %c\n", h->stripe,
            YesNo(m.WriteProtected, true));
  return m.WriteProtected ? TS_PROTECTED : TS_WRITABLE;
}

// Sets the media block size to blocksize: 0; or -1 (reported
// ORV_MSG_BAD_BLOCKSIZE for a size the drive or the staging buffer cannot take,
// ORV_MSG_DRIVE_INFO, ORV_MSG_MEDIA_INFO or ORV_MSG_SET_BLOCKSIZE).
int SetTapeBlockSize(StripeHandle* h) {
  TapeDriveParams d{};
  uint32_t rc = GetDrive(h, &d);
  if (rc != 0) {
    ReportOsError(h, ORV_MSG_DRIVE_INFO, rc);
    return -1;
  }
  // Beyond the drive's own limits, a block must hold the 160-byte trailer
  // whole (or a restore could not find the end of a volume) and fit the
  // staging buffer.
  uint32_t bs = static_cast<uint32_t>(h->blocksize);
  if (bs < d.MinimumBlockSize || bs > d.MaximumBlockSize ||
      bs < kMinTapeBlock || bs > static_cast<uint32_t>(kBlockBufSize)) {
    report_error(h, ORV_MSG_BAD_BLOCKSIZE, h->devname);
    return -1;
  }
  TapeSetMediaParams set{bs};
  rc = CurrentOs()->SetTapeParameters(h->device, OS_SET_TAPE_MEDIA_INFORMATION,
                                      &set);
  if (rc != 0) {
    ReportOsError(h, ORV_MSG_SET_BLOCKSIZE, rc);
    return -1;
  }
  ORV_TRACE(h, DBG_TAPE, "Stripe %d NT blocksize set to %d\n", h->stripe,
            h->blocksize);
  TapeMediaParams m{};
  rc = GetMedia(h, &m);
  if (rc != 0) {
    ReportOsError(h, ORV_MSG_MEDIA_INFO, rc);
    return -1;
  }
  return 0;
}

// Traces the media and drive parameters under DBG_TAPEINFO.
void DumpTapeInfo(StripeHandle* h) {
  TapeMediaParams m{};
  if (GetMedia(h, &m) == 0) {
    ORV_TRACE(h, DBG_TAPEINFO, "Stripe %d Tape Media Info for WinNT\n",
              h->stripe);
    ORV_TRACE(h, DBG_TAPEINFO,
              "NativeCapacity %I64d Remaining %I64d BlkSize %d PartCount %d "
              "WriteProt %c\n",
              static_cast<int64_t>(m.Capacity), static_cast<int64_t>(m.Remaining),
              static_cast<int>(m.BlockSize), static_cast<int>(m.PartitionCount),
              YesNo(m.WriteProtected, false));
  }
  TapeDriveParams d{};
  if (GetDrive(h, &d) == 0) {
    ORV_TRACE(h, DBG_TAPEINFO, "Stripe %d Tape Drive Info for WinNT\n",
              h->stripe);
    ORV_TRACE(h, DBG_TAPEINFO, "ECC %c Compression %c Padding %c RptSetMks %c\n",
              YesNo(d.ECC, false), YesNo(d.Compression, false),
              YesNo(d.DataPadding, false), YesNo(d.ReportSetmarks, false));
    ORV_TRACE(h, DBG_TAPEINFO,
              "DefBS %I64d MaxBS %I64d MinBS %I64d MaxPC %I64d Fl %x Fh %x\n",
              static_cast<int64_t>(d.DefaultBlockSize),
              static_cast<int64_t>(d.MaximumBlockSize),
              static_cast<int64_t>(d.MinimumBlockSize),
              static_cast<int64_t>(d.MaximumPartitionCount),
              static_cast<unsigned>(d.FeaturesLow),
              static_cast<unsigned>(d.FeaturesHigh));
  }
}

}  // namespace

int OpenTapeDev(StripeHandle* h, int mode) {
  ORV_TRACE(h, DBG_TAPE, "Stripe %d OpenTapeDev mode %d\n", h->stripe, mode);
  // Any other mode could never open the drive: refuse it at once rather
  // than retrying until the host cancels.
  if (mode != 0 && mode != 1) {
    report_error(h, ORV_MSG_BAD_MODE);
    return -1;
  }
  for (;;) {
    if (CancelRequested()) {
      ORV_TRACE(h, DBG_INTR, "Stripe %d Device %s Interrupt Seen\n", h->stripe,
                h->devname);
      report_error(h, ORV_MSG_STOPPED, h->devname, "interrup received");
      return -1;
    }
    OpenDeviceFile(h, mode);
    int code = QueryTapeStatus(h);
    if (code == TS_READY) {
      if (h->dbgflags != 0) DumpTapeInfo(h);
      if (SetTapeBlockSize(h) != 0) return -1;
      if (mode != 1) return 0;
      code = CheckWriteProtect(h);
    }
    switch (code) {
      case TS_WRITABLE:
        return 0;
      case TS_MEDIAERR:
        report_error(h, ORV_MSG_STOPPED, h->devname);
        return -1;
      case TS_PROTECTED:
        CloseDeviceHandle(h);
        if (h->attended != 0) {
          ORV_TRACE(h, DBG_TAPE, "Stripe %d Device %s write protected. Retrying\n",
                    h->stripe, h->devname);
          report_info(ORV_MSG_OPEN_FAILED, h->devname, "write protected");
          if (OpenDeviceFile(h, 0) == 0) {
            UnloadTape(h);
            CloseDeviceHandle(h);
            InterruptibleSleep(h, kProtectedWait);
          }
          continue;
        }
        ORV_TRACE(h, DBG_TAPE,
                  "Stripe %d Device %s write protected. Cannot continue\n",
                  h->stripe, h->devname);
        if (OpenDeviceFile(h, 0) == 0) {
          UnloadTape(h);
          CloseDeviceHandle(h);
        }
        report_error(h, ORV_MSG_STOPPED, h->devname,
                     "write protected. Cannot continue");
        return -1;
      default:  // TS_NOTREADY
        CloseDeviceHandle(h);
        if (WaitOrStop(h, kNotReadyWait) != 0) return -1;
        continue;
    }
  }
}

}  // namespace orv
