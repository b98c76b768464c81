// The record size a backup uses when it is not given one.
#ifndef ORVHOST_BINDING_RECORD_SIZE_H
#define ORVHOST_BINDING_RECORD_SIZE_H

#include <cstdint>

#include "binding/devices.h"

namespace orvhost {

// A volume holds whole records only: the room a record does not fill at a
// volume's end is lost on every volume. The default record is the largest
// power of two from `largest` down to `smallest` of which at least two fit
// on a volume of `d` and the room left over is at most an eighth of it;
// failing that, the largest that fits at all (0 when none does). Larger
// records cost less per byte, smaller ones fill volumes more closely.
uint32_t DefaultRecordFor(const Device& d, uint32_t largest, uint32_t smallest);

// The room on an empty volume of `d` after its header labels, and how
// many records of n bytes fit there.
uint64_t VolumeRoom(const Device& d);
uint64_t RecordsPerVolume(const Device& d, uint32_t n);

}  // namespace orvhost

#endif
