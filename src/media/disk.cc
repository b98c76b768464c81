// Disk volume files (devname.N), the one place a device or volume file is
// opened and closed, the interruptible wait and the disk-full recovery.
#include <cstdio>
#include <cstring>

#include "diag/trace.h"
#include "labels/labels.h"
#include "media/media.h"
#include "report/report.h"

namespace orv {

namespace {

constexpr int kMaxFileName = 259;

// Seconds between two looks at a full disk.
constexpr unsigned kFreeSpaceWait = 10;

// The smallest volume file that holds header labels and a trailer.
constexpr int64_t kMinVolumeFile = kHeaderLen + kTrailerLen;

}  // namespace

int InterruptibleSleep(StripeHandle* h, unsigned seconds) {
  (void)h;
  for (unsigned i = 0; i < seconds; ++i) {
    if (CancelRequested()) return -1;
    CurrentOs()->Sleep(1000);
  }
  return 0;
}

int WaitOrStop(StripeHandle* h, unsigned seconds) {
  if (InterruptibleSleep(h, seconds) == 0) return 0;
  ORV_TRACE(h, DBG_INTR, "Stripe %d Device %s interrupt received during sleep\n",
            h->stripe, h->devname);
  report_error(h, ORV_MSG_STOPPED, h->devname, "interrupt received");
  return -1;
}

int OpenDeviceFile(StripeHandle* h, int mode) {
  char name[kMaxFileName + 16];
  if (h->media_kind == MEDIA_DISK)
    std::snprintf(name, sizeof name, "%s.%d", h->devname, h->tape_no);
  else
    std::snprintf(name, sizeof name, "%s", h->devname);

  if (mode != 0 && mode != 1) {
    report_error(h, ORV_MSG_BAD_MODE);
    return -1;
  }
  if (h->media_kind != MEDIA_TAPE && h->media_kind != MEDIA_DISK) {
    report_error(h, ORV_MSG_BAD_MEDIA_KIND, h->devname);
    return -1;
  }
  if (std::strlen(name) > static_cast<size_t>(kMaxFileName)) {
    ReportOsError(h, ORV_MSG_OPEN_FAILED, ERR_FILENAME_EXCED_RANGE, name);
    return -1;
  }

  uint32_t access, share, creation;
  if (h->media_kind == MEDIA_TAPE) {
    access = OS_GENERIC_READ | OS_GENERIC_WRITE;
    share = OS_FILE_SHARE_READ | OS_FILE_SHARE_WRITE;
    creation = OS_OPEN_EXISTING;
  } else if (mode == 0) {
    access = OS_GENERIC_READ;
    share = 0;
    creation = OS_OPEN_EXISTING;
  } else {
    access = OS_GENERIC_WRITE;
    share = 0;
    creation = OS_CREATE_ALWAYS;
  }
  uint32_t error = 0;
  h->device = CurrentOs()->OpenFile(name, access, share, creation, &error);
  if (h->device == kInvalidHandle) {
    ReportOsError(h, ORV_MSG_OPEN_FAILED, error, name);
    ORV_TRACE(h, DBG_GEN, "Stripe %d, Open %s failed. lasterr %d\n", h->stripe,
              name, h->os_error);
    return -1;
  }
  h->disk_written = 0;
  h->disk_writeback = 0;
  return 0;
}

int CloseDeviceHandle(StripeHandle* h) {
  if (h->device == kInvalidHandle) {
    ORV_TRACE(h, DBG_GEN, "Stripe %d close %s not open\n", h->stripe,
              h->devname);
    return 0;
  }
  Os* os = CurrentOs();
  bool repeated = false;
  int repeats = 0;
  uint32_t error = 0;
  while (!os->CloseHandle(h->device, &error)) {
    if (os->FailedCloseReleases()) {
      // The handle is gone whatever the close said: it is never closed
      // again, since its number may already be another file's. An
      // interrupted close is done; any other failure is still reported.
      h->device = kInvalidHandle;
      if (Interrupted(error)) break;
      h->os_error = static_cast<int32_t>(error);
      ORV_TRACE(h, DBG_GEN, "Stripe %d close failed lasterr %d\n", h->stripe,
                h->os_error);
      ReportOsError(h, ORV_MSG_CLOSE_FAILED, error);
      return -1;
    }
    if (Interrupted(error) && ++repeats <= kMaxRepeats) {
      repeated = true;
      continue;
    }
    if (error == ERR_INVALID_HANDLE && repeated) break;
    h->os_error = static_cast<int32_t>(error);
    ORV_TRACE(h, DBG_GEN, "Stripe %d close failed lasterr %d\n", h->stripe,
              h->os_error);
    ReportOsError(h, ORV_MSG_CLOSE_FAILED, error);
    return -1;
  }
  h->device = kInvalidHandle;
  ORV_TRACE(h, DBG_GEN, "Stripe %d close OK\n", h->stripe);
  return 0;
}

int SyncVolumeFile(StripeHandle* h) {
  if (h->device == kInvalidHandle) return 0;
  int repeats = 0;
  uint32_t error = 0;
  while (!CurrentOs()->FlushFileBuffers(h->device, &error)) {
    if (Interrupted(error) && ++repeats <= kMaxRepeats) continue;
    h->os_error = static_cast<int32_t>(error);
    ORV_TRACE(h, DBG_GEN, "Stripe %d sync failed lasterr %d\n", h->stripe,
              h->os_error);
    ReportOsError(h, ORV_MSG_CLOSE_FAILED, error);
    return -1;
  }
  return 0;
}

namespace {

// 1; or -1 when devname is an existing directory (reported
// ORV_MSG_IS_DIRECTORY).
int CheckNotDirectory(StripeHandle* h) {
  uint32_t attr = CurrentOs()->FileAttributes(h->devname);
  if (attr != OS_INVALID_FILE_ATTRIBUTES &&
      (attr & OS_FILE_ATTRIBUTE_DIRECTORY)) {
    report_error(h, ORV_MSG_IS_DIRECTORY, h->devname);
    return -1;
  }
  return 1;
}

}  // namespace

int QueryFreeSpace(StripeHandle* h, uint64_t* free_bytes) {
  Os* os = CurrentOs();
  char dir[kDevnameSize];
  std::snprintf(dir, sizeof dir, "%s", h->devname);
  char* cut = std::strrchr(dir, os->PathSeparator());
  if (cut) *cut = '\0';
  uint32_t error = 0;
  if (os->DiskFreeSpace(dir, free_bytes, &error)) return 0;
  ReportOsError(h, ORV_MSG_FREE_SPACE, error, dir);
  return -1;
}

namespace {

// 0: go on; -1: free space could not be measured (reported ORV_MSG_FREE_SPACE),
// or the host cancelled a wait. With wait, sleeps in 10 s steps until there is
// room.
int CheckFreeSpace(StripeHandle* h, bool wait) {
  // reqfreekb is taken in 64 bits; a negative value asks for nothing.
  uint64_t required =
      h->reqfreekb > 0 ? static_cast<uint64_t>(h->reqfreekb) * 1024u : 0;
  for (;;) {
    uint64_t free_bytes = 0;
    if (QueryFreeSpace(h, &free_bytes) != 0) {
      ReportOsError(h, ORV_MSG_FREE_SPACE, static_cast<uint32_t>(h->os_error));
      return -1;
    }
    if (free_bytes > required || !wait) return 0;
    // A cancel ends the wait: the caller gives up.
    if (InterruptibleSleep(h, kFreeSpaceWait) != 0) return -1;
  }
}

}  // namespace

int RecoverDiskFull(StripeHandle* h) {
  if (h->media_kind != MEDIA_DISK) {
    report_error(h, ORV_MSG_NOT_DISK, h->devname);
    return 0;
  }
  // The write found no room even where the free-space query finds enough
  // (a quota, a file-size limit, a write larger than the space left): every
  // retry waits first, so a disk that stays full is never hammered, and a
  // cancel ends the wait.
  if (InterruptibleSleep(h, kFreeSpaceWait) != 0) return 0;
  return CheckFreeSpace(h, true) == 0 ? 1 : 0;
}

bool WaitForRoom(StripeHandle* h) {
  if (RecoverDiskFull(h)) return true;
  report_error(h, ORV_MSG_DISK_FULL, h->devname);
  return false;
}

int OpenDiskDev(StripeHandle* h, int mode) {
  if (CancelRequested()) {
    ORV_TRACE(h, DBG_INTR, "Stripe %d Device %s Interrupt Seen\n", h->stripe,
              h->devname);
    report_error(h, ORV_MSG_STOPPED, h->devname, "interrup received");
    return -1;
  }
  ORV_TRACE(h, DBG_DISK, "Stripe %d, OpenDiskDev mode %d\n", h->stripe, mode);
  if (mode != 0) {
    if (CheckNotDirectory(h) < 0) return -1;
    if (CheckFreeSpace(h, false) < 0) return -1;
  }
  if (OpenDeviceFile(h, mode) < 0) return -1;
  if (mode == 0) {
    // Where the trailer begins, for the reads to find it (unknown for a
    // file too short to hold one).
    uint64_t size = 0;
    uint32_t error = 0;
    if (CurrentOs()->GetFileSize(h->device, &size, &error) &&
        size >= static_cast<uint64_t>(kMinVolumeFile))
      h->volume_read.disk_trailer = static_cast<int64_t>(size) - kTrailerLen;
  }
  return 0;
}

}  // namespace orv
