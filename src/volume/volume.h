// Volumes as the entry points see them: opening a volume with its header
// labels and closing it, the label exchange, the transfer loops behind
// orv_read / orv_write and the switch from one volume to the next.
#ifndef ORV_VOLUME_VOLUME_H
#define ORV_VOLUME_VOLUME_H

#include "handle/stripe_handle.h"

namespace orv {

// Opens the volume tape_no in mode (0 read, 1 write): stacker countdown,
// the media open, and the header label exchange with its outcomes. An
// out-of-order volume is asked for again while attended. >= 0 or -1.
int OpenDevice(StripeHandle* h, int mode);
// Closes the current volume; on tape optionally writes two filemarks
// first. 0 or -1.
int CloseDevice(StripeHandle* h, int write_filemarks);

// Label exchange over ReadDevice / WriteDevice.
int WriteHeaderLabels(StripeHandle* h);
int ReadHeaderLabels(StripeHandle* h);
int WriteEofLabels(StripeHandle* h);
int WriteEovLabels(StripeHandle* h);

// Move the whole length, switching volumes as needed. 0 or -1.
int ReadLoop(StripeHandle* h, void* buf, int length);
int WriteLoop(StripeHandle* h, const void* buf, int length);
// 1: the next volume is open and io_status is ST_OK; 0: failure.
int SwitchMedia(StripeHandle* h, int mode);
int ReopenTapeVolume(StripeHandle* h, int mode);
int ReopenDiskVolume(StripeHandle* h, int mode);
void NotifyNewVolume(StripeHandle* h);

}  // namespace orv

#endif  // ORV_VOLUME_VOLUME_H
