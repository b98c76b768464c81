// Media access: tape drive control, disk volume files, the one open and
// close of a device or volume file, and block transfer with capacity
// accounting.
#ifndef ORV_MEDIA_MEDIA_H
#define ORV_MEDIA_MEDIA_H

#include <cstdint>

#include "handle/stripe_handle.h"

namespace orv {

// Every function here reports its own failures: "reported ORV_MSG_X" names the
// message the host is given through report_error.

// --- tape drive control ------------------------------------------------
// Opens the drive and waits (cancellable) until a usable tape is loaded: 0, the
// drive open; or -1 (reported ORV_MSG_BAD_MODE, ORV_MSG_BAD_BLOCKSIZE,
// ORV_MSG_DRIVE_INFO, ORV_MSG_MEDIA_INFO, ORV_MSG_SET_BLOCKSIZE or
// ORV_MSG_STOPPED).
int OpenTapeDev(StripeHandle* h, int mode);
// Filemarks (optional), unload unless ORV_DO_NOT_OFFL, close: 0; or -1
// (reported ORV_MSG_FILEMARKS or ORV_MSG_CLOSE_FAILED), the drive closed all
// the same.
int CloseTapeDevice(StripeHandle* h, int write_filemarks);
// Rewind and unload; an empty drive counts as unloaded: 0; or -1
// (reported ORV_MSG_FILEMARKS). os_error takes the code.
int UnloadTape(StripeHandle* h);

// --- disk volume files -------------------------------------------------
// Opens the volume file devname.tape_no (free space and directory checks when
// writing): 0; or -1 (reported ORV_MSG_STOPPED, ORV_MSG_IS_DIRECTORY,
// ORV_MSG_FREE_SPACE, ORV_MSG_OPEN_FAILED, ORV_MSG_BAD_MEDIA_KIND,
// ORV_MSG_BAD_MODE).
int OpenDiskDev(StripeHandle* h, int mode);
// The one place a device or volume file is opened: 0; or -1 (reported
// ORV_MSG_BAD_MODE, ORV_MSG_BAD_MEDIA_KIND or ORV_MSG_OPEN_FAILED).
int OpenDeviceFile(StripeHandle* h, int mode);
// Closes `device`, repeating interrupted closes: 0 (also when nothing is open);
// or -1 (reported ORV_MSG_CLOSE_FAILED). Where the OS releases a handle whose
// close failed (posix), `device` is invalid after every close, failed or not;
// otherwise a failed close leaves it open.
int CloseDeviceHandle(StripeHandle* h);
// Makes what was written to the open volume file durable (fdatasync,
// FlushFileBuffers): 0 (also when nothing is open); or -1 (reported
// ORV_MSG_CLOSE_FAILED with the system's text). The file stays open.
int SyncVolumeFile(StripeHandle* h);
// The bytes free in devname's directory into *free_bytes: 0; or -1
// (reported ORV_MSG_FREE_SPACE).
int QueryFreeSpace(StripeHandle* h, uint64_t* free_bytes);
// Sleeps `seconds` one second at a time, polling the cancel callback
// before each: 0; or -1 on cancel. Reports nothing.
int InterruptibleSleep(StripeHandle* h, unsigned seconds);
// InterruptibleSleep for a wait the host may end: 0; or -1 on cancel,
// traced under DBG_INTR and reported ORV_MSG_STOPPED.
int WaitOrStop(StripeHandle* h, unsigned seconds);
// After a write found no room: 1 when there is room again; 0 to give up
// (reported ORV_MSG_NOT_DISK off disk, ORV_MSG_FREE_SPACE when space cannot be
// measured; a cancel reports nothing).
int RecoverDiskFull(StripeHandle* h);
// RecoverDiskFull for a write that then goes on: true when there is room
// again; false when it gave up, reported ORV_MSG_DISK_FULL.
bool WaitForRoom(StripeHandle* h);

// An interrupted OS call (995, 996) is made again at once, but one that is
// never let through fails with its code after kMaxRepeats tries rather
// than spin.
inline bool Interrupted(uint32_t code) {
  return code == ERR_OPERATION_ABORTED || code == ERR_IO_INCOMPLETE;
}
constexpr int kMaxRepeats = 100;

// --- block transfer ----------------------------------------------------
// A volume was just opened: no read position, trailer, pending or
// read-ahead bytes of an earlier one are carried over.
void ResetVolumeRead(StripeHandle* h);
// Reads length bytes: length; at the end-of-volume record, ST_EOV and the
// count of the bytes delivered before it (0 when the read starts there);
// a shorter count (a short tape block, the end of a file); or -1
// (reported ORV_MSG_READ_FAILED).
int ReadDevice(StripeHandle* h, void* buf, int length);
// Writes length bytes (a label skips the capacity check): length; 0 with
// ST_FULL or ST_DISKFULL; a partial count (disk); or -1 with ST_EOT for a
// short tape write (reported ORV_MSG_WRITE_FAILED).
int WriteDevice(StripeHandle* h, const void* buf, int length, int is_label);

}  // namespace orv

#endif  // ORV_MEDIA_MEDIA_H
