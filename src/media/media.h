// Media access: tape drive control, disk volume files, the one open and
// close of a device or volume file, and block transfer with capacity
// accounting.
#ifndef ORV_MEDIA_MEDIA_H
#define ORV_MEDIA_MEDIA_H

#include <cstdint>

#include "handle/stripe_handle.h"

namespace orv {

// --- tape drive control ------------------------------------------------
enum : int {
  TS_READY = 0,
  TS_NOTREADY = 1,
  TS_PROTECTED = 2,
  TS_WRITABLE = 3,
  TS_MEDIAERR = 4,
};

// Opens the drive and waits (cancellable) until a usable tape is loaded.
int OpenTapeDev(StripeHandle* h, int mode);
int QueryTapeStatus(StripeHandle* h);
int CheckWriteProtect(StripeHandle* h);
int SetTapeBlockSize(StripeHandle* h);
void DumpTapeInfo(StripeHandle* h);
// Filemarks (optional), unload unless ORV_DO_NOT_OFFL, close. 0 or -1.
int CloseTapeDevice(StripeHandle* h, int write_filemarks);
int WriteFilemarks(StripeHandle* h);
int UnloadTape(StripeHandle* h);

// --- disk volume files -------------------------------------------------
int OpenDiskDev(StripeHandle* h, int mode);
// The one place a device or volume file is opened. 0 or -1 (reported).
int OpenDeviceFile(StripeHandle* h, int mode);
// Closes `device`, repeating interrupted closes. 0 or -1 (reported).
int CloseDeviceHandle(StripeHandle* h);
// 1, or -1 when devname is an existing directory (reported 6944).
int CheckNotDirectory(StripeHandle* h);
// 0: go on; -1: free space could not be measured (reported). With wait,
// sleeps in 10 s steps until there is room or the host cancels (-1).
int CheckFreeSpace(StripeHandle* h, bool wait);
int QueryFreeSpace(StripeHandle* h, uint64_t* free_bytes);
// Sleeps `seconds` one second at a time, polling the cancel callback
// before each. 0, or -1 on cancel.
int InterruptibleSleep(StripeHandle* h, unsigned seconds);
// InterruptibleSleep for a wait the host may end: 0; or -1 on cancel,
// traced under DBG_INTR and reported 6932.
int WaitOrStop(StripeHandle* h, unsigned seconds);
// 1: there is room again; 0: give up.
int RecoverDiskFull(StripeHandle* h);

// --- block transfer ----------------------------------------------------
// Reads length bytes: length; at the end-of-volume record, ST_EOV and the
// count of the bytes delivered before it (0 when the read starts there);
// a shorter count (a short tape block, the end of a file); or -1
// (reported 6935).
int ReadDevice(StripeHandle* h, void* buf, int length);
// Writes length bytes: length; 0 with ST_FULL or ST_DISKFULL; a partial
// count (disk); or -1 (reported 6934).
int WriteDevice(StripeHandle* h, const void* buf, int length, int is_label);
void DeductSpace(StripeHandle* h, int count);

}  // namespace orv

#endif  // ORV_MEDIA_MEDIA_H
