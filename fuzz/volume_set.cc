/*
 * Expands fuzz input bytes into a VolumeSet and writes one back as such bytes. The decoder takes
 * the fixed set-up first, then scans the rest once, letting Builder gather plain bytes and runs
 * into a current piece until an escape or the end of input closes it. Damaged input is never
 * refused: a cut-off or unknown escape becomes data, and whatever exceeds the limits is dropped.
 */
#include "volume_set.h"

#include <cstring>

namespace orvfuzz {

namespace {

constexpr uint8_t kEsc0 = 0xFF, kEsc1 = 0xFE;

struct Builder {
  VolumeSet* set = nullptr;
  std::string current;
  // Bytes expanded so far over all volumes, repeated copies included. It never passes
  // kMaxExpanded, so the subtractions from that limit cannot wrap.
  size_t total = 0;

  // Creates the first volume on demand, so data ahead of any 'V' has a home. A leading 'V'
  // therefore opens the first volume, not a second one.
  Volume& Last() {
    if (set->volumes.empty()) set->volumes.emplace_back();
    return set->volumes.back();
  }
  bool Room(size_t n) const { return total + n <= kMaxExpanded; }
  void Append(const char* p, size_t n) {
    if (!Room(n)) n = kMaxExpanded - total;
    current.append(p, n);
    total += n;
  }
  void EndPiece() {
    if (current.empty()) return;
    Piece piece;
    piece.data.swap(current);
    Last().pieces.push_back(std::move(piece));
  }
};

}  // namespace

std::string Volume::Joined() const {
  std::string out;
  for (const Piece& p : pieces)
    if (!p.filemark) out += p.data;
  return out;
}

VolumeSet DecodeVolumeSet(const uint8_t* data, size_t size) {
  VolumeSet set;
  uint8_t head[kSetupSize] = {};
  std::memcpy(head, data, size < kSetupSize ? size : kSetupSize);
  set.setup.flags = head[0];
  set.setup.stripe = head[1] & 3;
  set.setup.blocksize = head[2] & 3;
  for (int i = 0; i < 6; ++i)
    set.setup.lengths[i] = static_cast<uint16_t>(head[4 + 2 * i] |
                                                 head[5 + 2 * i] << 8);
  // An input of 16 bytes or fewer has no volumes at all, not one empty volume.
  if (size <= kSetupSize) return set;

  Builder b;
  b.set = &set;
  const uint8_t* p = data + kSetupSize;
  const uint8_t* end = data + size;
  while (p < end) {
    if (end - p >= 3 && p[0] == kEsc0 && p[1] == kEsc1) {
      uint8_t op = p[2];
      if (op == 'V') {
        b.EndPiece();
        if (set.volumes.size() == kMaxVolumes) break;
        set.volumes.emplace_back();
        p += 3;
        continue;
      }
      if (op == 'B') {
        b.EndPiece();
        p += 3;
        continue;
      }
      if (op == 'M') {
        b.EndPiece();
        Piece mark;
        mark.filemark = true;
        b.Last().pieces.push_back(mark);
        p += 3;
        continue;
      }
      // A run joins the current piece without ending it, so plain bytes and runs can mix in one
      // block. FF FE 'R' 00 02 00 41 adds 512 bytes of 41.
      if (op == 'R' && end - p >= 7) {
        size_t n = size_t(p[3]) | size_t(p[4]) << 8 | size_t(p[5]) << 16;
        if (!b.Room(n)) n = kMaxExpanded - b.total;
        b.current.append(n, static_cast<char>(p[6]));
        b.total += n;
        p += 7;
        continue;
      }
      if (op == 'P' && end - p >= 5) {
        b.EndPiece();
        size_t n = size_t(p[3]) | size_t(p[4]) << 8;
        Volume& v = b.Last();
        if (!v.pieces.empty()) {
          // A copy, because push_back may move the vector's elements. Unlike a run, a repeated
          // piece that does not fit whole is left out rather than cut.
          Piece last = v.pieces.back();
          for (size_t i = 0; i < n && b.Room(last.data.size()); ++i) {
            v.pieces.push_back(last);
            b.total += last.data.size();
          }
        }
        p += 5;
        continue;
      }
    }
    b.Append(reinterpret_cast<const char*>(p), 1);
    ++p;
  }
  b.EndPiece();
  return set;
}

namespace {

void Put(std::string* out, const char* op) {
  out->push_back(static_cast<char>(kEsc0));
  out->push_back(static_cast<char>(kEsc1));
  out->append(op);
}

// Bytes of one piece: runs of 8 or more of a byte as 'R'.
void EncodeBytes(const std::string& s, std::string* out) {
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && s[j] == s[i] && j - i < 0xFFFFFF) ++j;
    // An 'R' escape takes 7 bytes, so 8 is the shortest run that gets smaller.
    if (j - i >= 8) {
      size_t n = j - i;
      Put(out, "R");
      out->push_back(static_cast<char>(n & 0xFF));
      out->push_back(static_cast<char>(n >> 8 & 0xFF));
      out->push_back(static_cast<char>(n >> 16 & 0xFF));
      out->push_back(s[i]);
    } else {
      out->append(s, i, j - i);
    }
    i = j;
  }
}

}  // namespace

std::string EncodeVolumeSet(const VolumeSet& set) {
  std::string out(kSetupSize, '\0');
  out[0] = static_cast<char>(set.setup.flags);
  out[1] = static_cast<char>(set.setup.stripe);
  out[2] = static_cast<char>(set.setup.blocksize);
  for (int i = 0; i < 6; ++i) {
    out[4 + 2 * i] = static_cast<char>(set.setup.lengths[i] & 0xFF);
    out[5 + 2 * i] = static_cast<char>(set.setup.lengths[i] >> 8);
  }
  for (size_t v = 0; v < set.volumes.size(); ++v) {
    if (v > 0) Put(&out, "V");
    const std::vector<Piece>& pieces = set.volumes[v].pieces;
    for (size_t i = 0; i < pieces.size();) {
      const Piece& p = pieces[i];
      if (p.filemark) {
        Put(&out, "M");
        ++i;
        continue;
      }
      EncodeBytes(p.data, &out);
      // Counts the equal data pieces that follow, up to what 16 bits hold. Three equal blocks
      // become the bytes once and 'P' with 2; 'P' also ends the piece, so 'B' is needed only
      // without repeats.
      size_t same = 0;
      while (i + 1 + same < pieces.size() && same < 0xFFFF &&
             !pieces[i + 1 + same].filemark &&
             pieces[i + 1 + same].data == p.data)
        ++same;
      if (same > 0) {
        Put(&out, "P");
        out.push_back(static_cast<char>(same & 0xFF));
        out.push_back(static_cast<char>(same >> 8));
      } else {
        Put(&out, "B");
      }
      i += 1 + same;
    }
  }
  return out;
}

}  // namespace orvfuzz
