// The transfer loops behind orv_read / orv_write and the switch from one
// volume to the next.
#ifndef ORV_VOLUME_VOLUME_H
#define ORV_VOLUME_VOLUME_H

#include "handle/stripe_handle.h"

namespace orv {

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
