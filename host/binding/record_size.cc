#include "binding/record_size.h"

namespace orvhost {

uint64_t VolumeRoom(const Device& d) {
  const uint64_t labels = d.tape ? uint64_t{ORV_TAPE_LABEL_BLOCKS} *
                                       (d.blocksize ? d.blocksize : kDefaultBlockSize)
                                 : uint64_t{kDiskLabelBytes};
  return d.capacity > labels ? d.capacity - labels : 0;
}

uint64_t RecordsPerVolume(const Device& d, uint32_t n) {
  // The planner knows where each write falls: the most writes of n that
  // all land on the first volume.
  const VolumePlanner plan(d.capacity, d.tape, d.blocksize);
  if (n == 0 || !plan.Fits(n)) return 0;
  uint64_t lo = 1, hi = VolumeRoom(d) / n + 1;  // lo fit; hi do not
  while (hi - lo > 1) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (plan.VolumesFor(n, n, mid - 1) == 1)
      lo = mid;
    else
      hi = mid;
  }
  return lo;
}

uint32_t DefaultRecordFor(const Device& d, uint32_t largest, uint32_t smallest) {
  const uint64_t room = VolumeRoom(d);
  uint32_t fits = 0;
  for (uint32_t n = largest; n >= smallest && n > 0; n /= 2) {
    const uint64_t per = RecordsPerVolume(d, n);
    if (per == 0) continue;
    if (fits == 0) fits = n;
    if (per >= 2 && room - per * n <= room / 8) return n;
  }
  return fits;
}

}  // namespace orvhost
