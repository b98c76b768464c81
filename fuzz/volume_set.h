// The restore target's input: how a restore is set up, the lengths it
// reads with, and the volumes it reads, in a form that mutates well and
// stays small for volumes of the real minimum size.
//
//   bytes 0-15   the set-up (Setup below); missing bytes are zero
//   the rest     volumes, each a list of pieces, written with escapes:
//     FF FE 'V'            the next volume begins
//     FF FE 'B'            the current piece ends (a tape block ends)
//     FF FE 'M'            a filemark (a piece of its own; none on disk)
//     FF FE 'R' n0 n1 n2 b n (24 bits, little-endian) copies of byte b
//     FF FE 'P' n0 n1      the last piece n more times
//   Any other FF FE pair is taken as it is. A disk volume file is its
//   pieces end to end; a tape cartridge holds them as blocks.
#ifndef ORV_FUZZ_VOLUME_SET_H
#define ORV_FUZZ_VOLUME_SET_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvfuzz {

struct Piece {
  bool filemark = false;
  std::string data;
};

struct Volume {
  std::vector<Piece> pieces;
  std::string Joined() const;  // the data pieces end to end
};

struct Setup {
  enum : uint8_t {
    kTape = 1,        // cartridges in a drive, else disk volume files
    kAttended = 2,    // attended=1 in the archive device string
    kOperator = 4,    // tape: an operator loads the volume asked for,
                      // else the cartridges are a stacker's magazine
    kCloseAbort = 8,  // orv_close with flag -1, else 0
  };
  uint8_t flags = 0;
  uint8_t stripe = 0;     // 0..3
  uint8_t blocksize = 0;  // index into kBlockSizes
  uint8_t unused = 0;
  uint16_t lengths[6] = {};  // read lengths, used in turn
};

constexpr int kBlockSizes[4] = {512, 1024, 4096, 65536};
constexpr size_t kSetupSize = 16;
// Volumes beyond this and bytes beyond this in all are dropped.
constexpr size_t kMaxVolumes = 8;
constexpr size_t kMaxExpanded = size_t(1) << 20;

struct VolumeSet {
  Setup setup;
  std::vector<Volume> volumes;
};

VolumeSet DecodeVolumeSet(const uint8_t* data, size_t size);

// The inverse, for making seeds: runs of one byte and repeated pieces are
// written compactly.
std::string EncodeVolumeSet(const VolumeSet& set);

}  // namespace orvfuzz

#endif
