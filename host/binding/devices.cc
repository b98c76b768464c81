/*
 * Reads a stripe's device string into a Device and predicts which volume each write will land on.
 * DescribeDevice fills in capacity, block size and tape flag, the same three values a
 * VolumePlanner is built from. Place then keeps a running balance of free room, so it must be
 * called once per write, in writing order, while VolumesFor works out a count from an empty first
 * volume and leaves that balance alone.
 */
#include "binding/devices.h"

#include <cctype>
#include <cstdlib>

#include "binding/catalogue.h"
#include "platform/platform.h"

namespace orvhost {
namespace {

// Only the key is lowered, so want must be given in lower case.
bool KeyIs(const std::string& key, const char* want) {
  size_t n = 0;
  for (; want[n]; ++n) {
    if (n >= key.size() ||
        std::tolower(static_cast<unsigned char>(key[n])) != want[n])
      return false;
  }
  // Rejects a key that merely begins with want.
  return n == key.size();
}

}  // namespace

uint64_t CapacityBytes(long long kb) {
  // Both clamps come before the cast, so that the value fits int32_t; negative numbers count as
  // the minimum.
  if (kb < ORV_MIN_CAPACITY_KB) kb = ORV_MIN_CAPACITY_KB;
  if (kb > kMaxCapacityKb) kb = kMaxCapacityKb;
  return orv_capacity_bytes(static_cast<int32_t>(kb));
}

std::string FolderOf(const std::string& devname) {
  const size_t cut = devname.find_last_of("/\\");
  return cut == std::string::npos ? std::string(".") : devname.substr(0, cut);
}

Device DescribeDevice(const std::string& archdev) {
  Device d;
  d.archdev = archdev;
  size_t pos = 0;
  while (pos < archdev.size()) {
    size_t eq = archdev.find('=', pos);
    if (eq == std::string::npos) break;
    size_t end = archdev.find(';', eq + 1);
    // The last pair needs no semicolon; pos then moves past the end and the loop finishes.
    if (end == std::string::npos) end = archdev.size();
    std::string key = archdev.substr(pos, eq - pos);
    std::string value = archdev.substr(eq + 1, end - eq - 1);
    if (KeyIs(key, "devname")) d.devname = value;
    if (KeyIs(key, "capacity")) {
      d.capacity_kb = std::strtoll(value.c_str(), nullptr, 10);  // saturates
      d.capacity = CapacityBytes(d.capacity_kb);
    }
    if (KeyIs(key, "blocksize")) d.blocksize = static_cast<uint32_t>(std::atol(value.c_str()));
    pos = end + 1;
  }
  // Worked out after the loop because a later devname replaces an earlier one.
  d.tape = IsTapeName(d.devname);
  d.dir = FolderOf(d.devname);
  return d;
}

// The capacity comes from a stream header that anyone may have written:
// it is held below 2^62 bytes, so that no sum here can overflow (a write
// costs at most 2^32 + a block).
VolumePlanner::VolumePlanner(uint64_t capacity, bool tape, uint32_t blocksize)
    : capacity_(static_cast<long long>(
          capacity < (1ull << 62) ? capacity : (1ull << 62))),
      tape_(tape),
      blocksize_(blocksize ? blocksize : kDefaultBlockSize) {
  left_ = Empty();
}

uint64_t VolumePlanner::Cost(uint32_t n) const {
  if (!tape_) return n;
  // Rounds up to whole blocks: with 1024-byte blocks, 1025 bytes cost 2048. An empty write still
  // costs one block.
  uint64_t blocks = (uint64_t{n} + blocksize_ - 1) / blocksize_;
  return (blocks ? blocks : 1) * blocksize_;
}

long long VolumePlanner::Empty() const {
  const uint64_t labels =
      tape_ ? uint64_t{ORV_TAPE_LABEL_BLOCKS} * blocksize_ : uint64_t{ORV_DISK_LABEL_BYTES};
  // Signed on purpose: a capacity smaller than the labels gives a negative room, which makes Fits
  // false instead of wrapping to a huge number.
  return capacity_ - static_cast<long long>(labels);
}

bool VolumePlanner::Fits(uint32_t n) const {
  return static_cast<long long>(n) <= Empty();
}

uint64_t VolumePlanner::VolumesFor(uint32_t first, uint32_t n, uint64_t count) const {
  const long long cost = static_cast<long long>(Cost(n));
  const long long size = static_cast<long long>(n);
  // How many writes of n go onto a volume with `left` bytes free: each one
  // that starts with n bytes left, however far its blocks then reach.
  auto fit = [&](long long left) -> uint64_t {
    // With 100 bytes left, writes of 30 costing 40 give (100 - 30) / 40 + 1 = 2: the second starts
    // with 60 left, a third would find only 20.
    return left >= size ? static_cast<uint64_t>((left - size) / cost) + 1 : 0;
  };
  const uint64_t on_first = fit(Empty() - static_cast<long long>(Cost(first)));
  if (count <= on_first) return 1;
  const uint64_t per = fit(Empty());
  // Also keeps the division below from dividing by zero.
  if (per == 0) return UINT64_MAX;
  // Rounds up the volumes after the first: 10 writes, 2 on the first and 3 on each later one, give
  // 1 + (8 + 2) / 3 = 4.
  return 1 + (count - on_first + per - 1) / per;
}

int VolumePlanner::Place(uint32_t n) {
  // Compares n, not its cost, so a tape write may take left_ below zero with its last block; the
  // next write that fits an empty volume then moves on. One that fits no volume stays put, since
  // moving would not help.
  if (left_ < static_cast<long long>(n) && Fits(n)) {
    ++volume_;
    left_ = Empty();
  }
  offset_ = static_cast<uint64_t>(capacity_ - left_);
  left_ -= static_cast<long long>(Cost(n));
  return volume_;
}

std::string Where(int stripe, int volume) {
  return "stripe " + std::to_string(stripe) + ", volume " +
         std::to_string(volume);
}

}  // namespace orvhost
