// A restore over the simulator from volumes made of the input, read with
// the input's lengths until a read fails. Whatever the volumes hold:
//  - no crash, no overrun of the caller's buffer (it is exactly as long
//    as the read), no wait without end (every wait polls the cancel);
//  - a read that succeeds delivers bytes that are on the volumes, in
//    order: on disk exactly the data bytes of the volume files in turn,
//    on tape blocks' leading bytes, each block after the last one used;
//  - every failure comes with a message;
//  - no OS handle outlives orv_close.
#include <cstring>
#include <string>
#include <vector>

#include "orvbr.h"
#include "sim_env.h"
#include "targets.h"
#include "volume_set.h"

namespace orvfuzz {

namespace {

constexpr size_t kHeaderBytes = 228;  // VOL1, HDR1, HDR2 on disk
constexpr size_t kTrailerBytes = 160;
constexpr int kMaxReads = 2048;

enum class Tail { kNone, kEov, kEof };

// A disk volume file as the reads see it: where its data ends and what
// follows the data.
struct DiskVolume {
  std::string bytes;
  size_t data_end = 0;
  Tail tail = Tail::kNone;
};

DiskVolume Describe(std::string bytes) {
  DiskVolume v;
  v.bytes = std::move(bytes);
  v.data_end = v.bytes.size();
  if (v.bytes.size() >= kHeaderBytes + kTrailerBytes) {
    size_t t = v.bytes.size() - kTrailerBytes;
    const char* p = v.bytes.data() + t;
    if (std::memcmp(p, "EOV1", 4) == 0 && std::memcmp(p + 80, "EOV2", 4) == 0)
      v.tail = Tail::kEov;
    else if (std::memcmp(p, "EOF1", 4) == 0 && std::memcmp(p + 80, "EOF2", 4) == 0)
      v.tail = Tail::kEof;
    if (v.tail != Tail::kNone) v.data_end = t;
  }
  return v;
}

// The position of a disk restore: volume index and offset in its file.
struct DiskCursor {
  size_t vol = 0;
  size_t off = kHeaderBytes;
};

// Whether buf is the next n data bytes from *c, continuing across EOV
// trailers onto the next volume; moves *c past them when it is.
bool MatchDisk(const std::vector<DiskVolume>& vols, DiskCursor* c,
               const unsigned char* buf, size_t n) {
  DiskCursor at = *c;
  for (;;) {
    if (at.vol >= vols.size()) return n == 0;
    const DiskVolume& v = vols[at.vol];
    if (at.off > v.data_end) return false;
    size_t k = std::min(n, v.data_end - at.off);
    if (k > 0 && std::memcmp(buf, v.bytes.data() + at.off, k) != 0) return false;
    at.off += k;
    buf += k;
    n -= k;
    if (n == 0) break;
    if (v.tail != Tail::kEov) return false;
    at.vol += 1;
    at.off = kHeaderBytes;
  }
  *c = at;
  return true;
}

// Whether buf is made of leading bytes of tape blocks at or after *next,
// one block for each blocksize bytes; moves *next past them.
bool MatchTape(const std::vector<const std::string*>& blocks, size_t* next,
               const unsigned char* buf, size_t n, size_t blocksize) {
  size_t at = *next;
  for (size_t done = 0; done < n; done += blocksize) {
    size_t piece = std::min(blocksize, n - done);
    while (at < blocks.size() &&
           (blocks[at]->size() < piece ||
            std::memcmp(blocks[at]->data(), buf + done, piece) != 0))
      ++at;
    if (at == blocks.size()) return false;
    ++at;
  }
  *next = at;
  return true;
}

void ClearError(ErrorInfo* err) {
  err->length = 0;
  err->text[0] = '\0';
}

}  // namespace

int FuzzRestore(const uint8_t* data, size_t size) {
  VolumeSet set = DecodeVolumeSet(data, size);
  const Setup& s = set.setup;
  const bool tape = s.flags & Setup::kTape;
  const int blocksize = kBlockSizes[s.blocksize];

  SimEnv env;
  std::vector<DiskVolume> disk;
  std::vector<const std::string*> blocks;
  std::string archdev;
  if (tape) {
    for (size_t i = 0; i < set.volumes.size(); ++i) {
      orv::SimCartridge& c = env.tapes.AddCartridge("vol" + std::to_string(i + 1));
      for (const Piece& p : set.volumes[i].pieces)
        c.records.push_back({p.filemark, p.data});
      for (const orv::SimCartridge::Record& r : c.records)
        if (!r.filemark) blocks.push_back(&r.data);
      env.carts.push_back(&c);
    }
    archdev = std::string("devname=") + kTapeName + ";dbtype=KTXn;blocksize=" +
              std::to_string(blocksize);
    if (s.flags & Setup::kOperator) {
      env.operator_serves = true;
      if (!env.carts.empty()) env.drive.Load(env.carts[0]);
    } else {
      env.drive.SetStacker(env.carts);
      if (!env.carts.empty())
        archdev += ";stacker=" + std::to_string(env.carts.size());
    }
  } else {
    std::string base = std::string(kFolder) + "\\set";
    for (size_t i = 0; i < set.volumes.size(); ++i) {
      std::string bytes = set.volumes[i].Joined();
      env.sim.SetFile(base + "." + std::to_string(i + 1), bytes);
      disk.push_back(Describe(std::move(bytes)));
    }
    archdev = "devname=" + base + ";dbtype=KTXn";
  }
  if (s.flags & Setup::kAttended) archdev += ";attended=1";

  std::vector<const char*> table(s.stripe + 1u, archdev.c_str());
  BackupRequest req{};
  req.archdev = table.data();
  ErrorInfo err{};
  void* h = orv_open(s.stripe, &req, 0, &err, 0);
  if (!h) {
    Check(err.length > 0, "a refused open reports a message");
  } else {
    DiskCursor cursor;
    size_t next_block = 0;
    for (int i = 0; i < kMaxReads; ++i) {
      size_t len = s.lengths[i % 6];
      // Exactly as long as the read, so that a byte beyond it is caught,
      // and filled with a pattern that a read must overwrite.
      std::vector<unsigned char> buf(len);
      for (size_t j = 0; j < len; ++j)
        buf[j] = static_cast<unsigned char>(j * 131 + static_cast<size_t>(i) * 7 + 0x5A);
      ClearError(&err);
      int r = orv_read(h, buf.data(), static_cast<int>(len), &err, 0);
      if (r != 0) {
        Check(r == -1, "orv_read returns 0 or -1");
        Check(err.length > 0, "a failed read reports a message");
        break;
      }
      if (tape)
        Check(MatchTape(blocks, &next_block, buf.data(), len,
                        static_cast<size_t>(blocksize)),
              "a tape read delivers blocks' bytes, in order");
      else
        Check(MatchDisk(disk, &cursor, buf.data(), len),
              "a disk read delivers the volumes' data bytes, in order");
    }
    ClearError(&err);
    int r = orv_close(h, s.flags & Setup::kCloseAbort ? -1 : 0, &err);
    Check(r == 0 || r == -1, "orv_close returns 0 or -1");
    if (r != 0) Check(err.length > 0, "a failed close reports a message");
  }
  Check(env.sim.open_handles() == 0, "no file handle outlives the restore");
  Check(env.drive.open_handles() == 0, "no drive handle outlives the restore");
  return 0;
}

}  // namespace orvfuzz
