// Archive device strings as orvhost reads them, the volume geometry they
// imply, and where on a set a stripe is.
#ifndef ORVHOST_DEVICES_H
#define ORVHOST_DEVICES_H

#include <cstdint>
#include <string>
#include <vector>

#include "orvbr.h"

namespace orvhost {

// The library's published facts (the independent volume reader keeps its
// own on purpose: it checks the library).
constexpr uint64_t kLibraryDefaultCapacity = ORV_DEFAULT_CAPACITY_BYTES;
constexpr uint32_t kDiskLabelBytes = ORV_DISK_LABEL_BYTES;
constexpr uint32_t kTrailerBytes = ORV_TRAILER_BYTES;
constexpr uint32_t kDefaultBlockSize = ORV_DEFAULT_BLOCKSIZE;

// What orvhost needs to know of one stripe's device.
struct Device {
  std::string archdev;   // the whole string handed to the library
  std::string devname;   // as written in the string
  std::string dir;       // disk: the folder named in messages
  bool tape = false;
  uint64_t capacity = kLibraryDefaultCapacity;  // bytes per volume
  uint32_t blocksize = kDefaultBlockSize;       // tape only
  long long capacity_kb = -1;  // as written; -1 when not given
};

// The library's capacity rule (orv_capacity_bytes) for a `capacity=` value
// in KB, any number: one above what a device string can give counts as
// the most it can.
uint64_t CapacityBytes(long long kb);
constexpr long long kMinCapacityKb = ORV_MIN_CAPACITY_KB;
constexpr long long kMaxCapacityKb = ORV_MAX_CAPACITY_KB;

// The folder named in messages about a devname's volume files: all before
// its last separator, "." when it has none.
std::string FolderOf(const std::string& devname);

// Reads the keys orvhost cares about (devname, capacity, blocksize; the
// last occurrence wins, letter case ignored) out of a device string.
Device DescribeDevice(const std::string& archdev);

// Follows the library's packing of writes onto volumes (orv_write), so
// that a record can be named by its volume: a write goes onto the current
// volume when it is at most the room left there (the capacity less the
// header labels and the writes before it, on tape in whole blocks), else
// whole onto the next one.
class VolumePlanner {
 public:
  VolumePlanner(uint64_t capacity, bool tape, uint32_t blocksize);
  // Places a write of n bytes; returns its volume number (from 1).
  int Place(uint32_t n);
  int volume() const { return volume_; }
  // Where the last placed write begins on its volume (disk: the file
  // offset).
  uint64_t offset() const { return offset_; }
  // Whether a write of n bytes fits on an empty volume at all.
  bool Fits(uint32_t n) const;
  // The volumes a stripe fills with a write of `first` bytes and then
  // `count` writes of n bytes, as Place would number them; UINT64_MAX
  // when n fits no volume.
  uint64_t VolumesFor(uint32_t first, uint32_t n, uint64_t count) const;

 private:
  uint64_t Cost(uint32_t n) const;
  long long Empty() const;  // room on a volume after its header labels
  long long capacity_;
  bool tape_;
  uint32_t blocksize_;
  long long left_;
  int volume_ = 1;
  uint64_t offset_ = 0;
};

// "stripe 2, volume 3" style location.
std::string Where(int stripe, int volume);

}  // namespace orvhost

#endif
