// Volumes as the entry points see them: opening a volume with its header
// labels and closing it, the label exchange, the transfer loops behind
// orv_read / orv_write and the switch from one volume to the next.
#ifndef ORV_VOLUME_VOLUME_H
#define ORV_VOLUME_VOLUME_H

#include "handle/stripe_handle.h"

namespace orv {

// Opens the volume tape_no in mode (0 read, 1 write): stacker countdown, the
// media open, and the header label exchange with its outcomes; an out-of-order
// volume is asked for again while attended. >= 0; or -1 (reported
// ORV_MSG_STACKER_EMPTY, ORV_MSG_OPEN_FAILED, ORV_MSG_DISK_FULL,
// ORV_MSG_STOPPED, or by the media open).
int OpenDevice(StripeHandle* h, int mode);
// Closes the current volume, on tape optionally after two filemarks: 0;
// or -1 (reported by the close).
int CloseDevice(StripeHandle* h, int write_filemarks);
// Closes a volume this handle has written, without filemarks: a disk volume
// file is synced first, so that a success means its bytes are on the media. 0;
// or -1 (reported ORV_MSG_CLOSE_FAILED: the sync or the close failed; the file
// is closed either way).
int CloseWrittenVolume(StripeHandle* h);

// Label exchange over ReadDevice / WriteDevice.
// VOL1, HDR1, HDR2: >= 0; or -1 with ST_BADLABEL (the write's report), or
// ST_DISKFULL when the disk stayed full (reported ORV_MSG_DISK_FULL).
int WriteHeaderLabels(StripeHandle* h);
// Reads and checks the header labels: 0, label_stripe set; or -1 after a failed
// read (reported ORV_MSG_READ_FAILED), or with ST_BADLABEL, ST_OUTOFORDER or
// ST_WRONGSTRIPE (not reported: OpenDevice reports them).
int ReadHeaderLabels(StripeHandle* h);
// The EOF trailer: 160; or -1 with ST_BADLABEL, ST_FULL or ST_EOT (the
// write's report, or ORV_MSG_DISK_FULL when the disk stayed full).
int WriteEofLabels(StripeHandle* h);
// The EOV trailer: 160; or -1 as WriteEofLabels.
int WriteEovLabels(StripeHandle* h);

// Move the whole length, switching volumes as needed: 0; or -1 (reported
// ORV_MSG_WRITE_FAILED / ORV_MSG_READ_FAILED, ORV_MSG_DISK_FULL, or the failed
// switch's message; a failed switch leaves the handle broken).
int ReadLoop(StripeHandle* h, void* buf, int length);
int WriteLoop(StripeHandle* h, const void* buf, int length);

}  // namespace orv

#endif  // ORV_VOLUME_VOLUME_H
