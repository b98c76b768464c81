// Block transfer: the only paths by which bytes reach or leave a volume.
// Tape moves whole blocks of blocksize bytes through blockbuf where the
// caller's length differs; disk moves the bytes as they are.
#include <cstdio>
#include <cstring>

#include "diag/ioprof.h"
#include "diag/trace.h"
#include "labels/labels.h"
#include "media/media.h"
#include "report/report.h"

namespace orv {

namespace {

void DeductSpace(StripeHandle* h, int count) { h->spaceleft -= count; }

bool IsEovRecord(const void* buf) {
  const char* p = static_cast<const char*>(buf);
  return std::memcmp(p, "EOV1", kLabelIdLen) == 0 &&
         std::memcmp(p + kTrailer2At, "EOV2", kLabelIdLen) == 0;
}

bool IsEofRecord(const void* buf) {
  const char* p = static_cast<const char*>(buf);
  return std::memcmp(p, "EOF1", kLabelIdLen) == 0 &&
         std::memcmp(p + kTrailer2At, "EOF2", kLabelIdLen) == 0;
}

// One WriteFile. Returns the bytes written (0 when the end of the tape is
// assumed), or false with *error.
bool RawWrite(StripeHandle* h, const void* buf, int count, int* written,
              uint32_t* error) {
  bu_timeval start, end;
  bool sampled = h->profile.samples != 0 && TakeTimeSample(&start);
  uint32_t done = 0;
  if (CurrentOs()->WriteFile(h->device, buf, static_cast<uint32_t>(count),
                             &done, error)) {
    ORV_TRACE(h, DBG_XFER, "Stripe %d WriteFile OK wrote %d of %d\n",
              h->stripe, static_cast<int>(done), count);
    if (sampled && TakeTimeSample(&end)) RecordIoSample(h, start, end, done);
    *written = static_cast<int>(done);
    return true;
  }
  ORV_TRACE(h, DBG_IOERR, "Stripe %d WriteFile of %d failed. lasterr %d\n",
            h->stripe, count, static_cast<int>(*error));
  if (*error != 0) return false;
  ORV_TRACE(h, DBG_IOERR, "Stripe %d assumed EOT\n", h->stripe);
  *written = 0;
  return true;
}

// One ReadFile. True with *got, or false with *error.
bool RawRead(StripeHandle* h, void* buf, int count, int* got, uint32_t* error) {
  bu_timeval start, end;
  bool sampled = h->profile.samples != 0 && TakeTimeSample(&start);
  uint32_t done = 0;
  if (!CurrentOs()->ReadFile(h->device, buf, static_cast<uint32_t>(count),
                             &done, error)) {
    ORV_TRACE(h, DBG_IOERR, "Stripe %d ReadFile of %d failed LastErr %d\n",
              h->stripe, count, static_cast<int>(*error));
    return false;
  }
  if (sampled && TakeTimeSample(&end)) RecordIoSample(h, start, end, done);
  ORV_TRACE(h, DBG_XFER, "Stripe %d ReadFile OK (%d of %d) bytes\n", h->stripe,
            static_cast<int>(done), count);
  *got = static_cast<int>(done);
  return true;
}

void AtEov(StripeHandle* h) {
  h->io_status = ST_EOV;
  ORV_TRACE(h, DBG_IOERR, "Stripe %d at EOV\n", h->stripe);
}

// Repeats interrupted writes; 0 for no space; -1 after reporting
// ORV_MSG_WRITE_FAILED.
int RetryWrite(StripeHandle* h, const void* buf, int count) {
  int written = 0;
  uint32_t error = 0;
  int repeats = 0;
  while (!RawWrite(h, buf, count, &written, &error)) {
    if (Interrupted(error) && ++repeats <= kMaxRepeats) continue;
    if (error == ERR_DISK_FULL) return 0;
    ReportOsError(h, ORV_MSG_WRITE_FAILED, error);
    return -1;
  }
  return written;
}

// Repeats interrupted reads. True with *got; false with *error for a
// failure the caller classifies.
bool ReadOnce(StripeHandle* h, void* buf, int count, int* got,
              uint32_t* error) {
  int repeats = 0;
  while (!RawRead(h, buf, count, got, error))
    if (!Interrupted(*error) || ++repeats > kMaxRepeats) return false;
  return true;
}

// Repeats interrupted reads; -1 after reporting ORV_MSG_READ_FAILED.
int RetryRead(StripeHandle* h, void* buf, int count) {
  int got = 0;
  uint32_t error = 0;
  if (ReadOnce(h, buf, count, &got, &error)) return got;
  ReportOsError(h, ORV_MSG_READ_FAILED, error);
  return -1;
}

// Disk reads: a file may hand out fewer bytes than asked before its end
// (network and FUSE file systems do); only a read of 0 bytes is the end.
// The bytes read, fewer than count only at the end of the file; or -1
// (reported ORV_MSG_READ_FAILED).
int ReadFull(StripeHandle* h, unsigned char* buf, int count) {
  int got = 0;
  while (got < count) {
    int r = RetryRead(h, buf + got, count - got);
    if (r < 0) return r;
    if (r == 0) break;
    got += r;
  }
  return got;
}

int TapeWrite(StripeHandle* h, const unsigned char* buf, int length) {
  const int B = h->blocksize;
  int pos = 0;
  // Every write is at least one block; whole blocks go straight from the
  // caller's buffer, a short tail through blockbuf.
  do {
    int piece = length - pos < B ? length - pos : B;
    const unsigned char* src = buf + pos;
    if (piece < B) {
      if (piece > 0) std::memcpy(h->blockbuf, src, static_cast<size_t>(piece));
      src = h->blockbuf;
    }
    int r = RetryWrite(h, src, B);
    if (r < 0) return r;
    if (r < B) {
      h->io_status = ST_EOT;
      ORV_TRACE(h, DBG_IOERR,
                "Stripe %d assumed EOT due to short write  (%d of %d) capacity "
                "%I64d spaceleft %I64d\n",
                h->stripe, r, B, static_cast<int64_t>(h->capacity),
                static_cast<int64_t>(h->spaceleft));
      report_error(h, ORV_MSG_WRITE_FAILED, h->devname, "Reached EOT when size set");
      return -1;
    }
    DeductSpace(h, r);
    pos += piece;
  } while (pos < length);
  return length;
}

// Bytes written to a disk volume file before their write-back is started:
// the file system then writes them while the next are made, and the sync
// at the volume's close waits only for the last few (without it, a volume
// went to the disk only at that sync, with the stripe stopped).
constexpr int64_t kWritebackBytes = 4 << 20;

int DiskWrite(StripeHandle* h, const void* buf, int length) {
  int r = RetryWrite(h, buf, length);
  if (r > 0) {
    DeductSpace(h, r);
    h->disk_written += r;
    if (h->disk_written - h->disk_writeback >= kWritebackBytes) {
      CurrentOs()->StartWriteback(
          h->device, static_cast<uint64_t>(h->disk_writeback),
          static_cast<uint64_t>(h->disk_written - h->disk_writeback));
      h->disk_writeback = h->disk_written;
    }
    return r;
  }
  h->io_status = ST_DISKFULL;
  return r;
}

// The read errors that say a tape holds no further block here.
bool NoBlockHere(uint32_t code) {
  return code == ERR_FILEMARK_DETECTED || code == ERR_NO_DATA_DETECTED ||
         code == ERR_END_OF_MEDIA || code == ERR_SETMARK_DETECTED;
}

// The next tape block, into dst (one whole block of room): the block read
// ahead when one is held, else one from the drive. Its count, or -1
// (reported).
int NextTapeBlock(StripeHandle* h, unsigned char* dst) {
  if (h->volume_read.peek_len >= 0) {
    int n = h->volume_read.peek_len;
    h->volume_read.peek_len = -1;
    std::memcpy(dst, h->volume_read.peekbuf, static_cast<size_t>(n));
    return n;
  }
  return RetryRead(h, dst, h->blocksize);
}

enum BlockKind { kDataBlock, kEovBlock, kEofBlock };

// Host data may hold a trailer's image anywhere, so on tape a block is a
// trailer only when it is whole, begins with the trailer's identifiers and
// is the last block before a filemark or the end of the recorded data: the
// close of a volume always leaves it so. Otherwise the block read ahead to
// tell is kept and served next. -1: the read ahead failed (reported).
int ClassifyTapeBlock(StripeHandle* h, const unsigned char* block, int n) {
  bool eov = IsEovRecord(block), eof = IsEofRecord(block);
  if (n != h->blocksize || (!eov && !eof)) return kDataBlock;
  int got = 0;
  uint32_t error = 0;
  if (ReadOnce(h, h->volume_read.peekbuf, h->blocksize, &got, &error)) {
    if (got > 0) {
      h->volume_read.peek_len = got;
      return kDataBlock;
    }
  } else if (!NoBlockHere(error)) {
    ReportOsError(h, ORV_MSG_READ_FAILED, error);
    return -1;
  }
  return eov ? kEovBlock : kEofBlock;
}

// Tape reads: whole blocks, straight into the caller's buffer where a whole
// block is wanted, else through blockbuf; every read takes at least one
// block and drops what its last block holds beyond the bytes asked for.
// Returns the bytes delivered: the length; fewer at the end of the volume
// (ST_EOV) or after a short block; or -1 (reported).
int TapeRead(StripeHandle* h, unsigned char* buf, int length) {
  const int B = h->blocksize;
  int got = 0;
  do {
    int want = length - got;
    unsigned char* dst = want >= B ? buf + got : h->blockbuf;
    int n = NextTapeBlock(h, dst);
    if (n < 0) return -1;
    switch (ClassifyTapeBlock(h, dst, n)) {
      case kEovBlock:
        AtEov(h);
        return got;
      case kEofBlock:
        // The stripe's last trailer where data was asked for: the read is
        // past the end of the stripe.
        ReportOsError(h, ORV_MSG_READ_FAILED, ERR_HANDLE_EOF);
        return -1;
      case kDataBlock:
        break;
      default:
        return -1;
    }
    int take = n < want ? n : want;
    if (dst == h->blockbuf && take > 0)
      std::memcpy(buf + got, h->blockbuf, static_cast<size_t>(take));
    got += take;
    if (n < B) return got;  // a short block ends the read
  } while (got < length);
  return got;
}

// Serves bytes read ahead at the trailer position.
int TakePending(StripeHandle* h, unsigned char* buf, int length) {
  int take = length < h->volume_read.pend_len ? length : h->volume_read.pend_len;
  if (take > 0) {
    std::memcpy(buf, h->blockbuf + h->volume_read.pend_off, static_cast<size_t>(take));
    h->volume_read.pend_off += take;
    h->volume_read.pend_len -= take;
  }
  return take;
}

// Disk reads. Where the volume file's trailer position is known, the end of
// the volume is recognised there, and only there, whatever the length of
// the read; no read hands out trailer bytes as data. A read that reaches
// an EOV trailer returns what it read before it with ST_EOV; one that
// reaches the EOF trailer returns short, or fails when it starts there.
// A file too short to hold labels and a trailer is taken by content.
int DiskRead(StripeHandle* h, unsigned char* buf, int length) {
  if (h->volume_read.disk_trailer < 0) {
    int r = ReadFull(h, buf, length);
    if (r >= kTrailerIdsLen && IsEovRecord(buf)) {
      AtEov(h);
      return 0;
    }
    if (r >= kTrailerIdsLen && IsEofRecord(buf)) {
      ReportOsError(h, ORV_MSG_READ_FAILED, ERR_HANDLE_EOF);
      return -1;
    }
    return r;
  }
  int got = TakePending(h, buf, length);
  while (got < length) {
    if (h->volume_read.disk_pos == h->volume_read.disk_trailer) {
      int r = ReadFull(h, h->blockbuf, kTrailerLen);
      if (r < 0) return r;
      h->volume_read.disk_pos += r;
      if (r == kTrailerLen && IsEovRecord(h->blockbuf)) {
        AtEov(h);
        return got;
      }
      if (r == kTrailerLen && IsEofRecord(h->blockbuf)) {
        if (got > 0) return got;  // the read runs into the end: short
        ReportOsError(h, ORV_MSG_READ_FAILED, ERR_HANDLE_EOF);
        return -1;
      }
      // No trailer where one belongs (its write failed at close): the
      // bytes are data and are handed out in order.
      h->volume_read.pend_off = 0;
      h->volume_read.pend_len = r;
      int took = TakePending(h, buf + got, length - got);
      got += took;
      if (took == 0) break;  // end of the file
      continue;
    }
    int64_t want = length - got;
    if (h->volume_read.disk_pos < h->volume_read.disk_trailer && h->volume_read.disk_pos + want > h->volume_read.disk_trailer)
      want = h->volume_read.disk_trailer - h->volume_read.disk_pos;
    int r = ReadFull(h, buf + got, static_cast<int>(want));
    if (r < 0) return r;
    h->volume_read.disk_pos += r;
    got += r;
    if (r < want) break;  // end of the file
  }
  return got;
}

}  // namespace

void ResetVolumeRead(StripeHandle* h) {
  VolumeRead& r = h->volume_read;
  r.disk_pos = 0;
  r.disk_trailer = -1;
  r.pend_off = 0;
  r.pend_len = 0;
  r.peek_len = -1;
}

int WriteDevice(StripeHandle* h, const void* buf, int length, int is_label) {
  if (!is_label) {
    if (h->spaceleft >= 0 && h->spaceleft <= 1048576)
      ORV_TRACE(h, DBG_XFER,
                "Stripe %d capacity check, total %I64d left %I64d, tobewritten "
                "%d\n",
                h->stripe, static_cast<int64_t>(h->capacity),
                static_cast<int64_t>(h->spaceleft), length);
    if (h->spaceleft < length) {
      h->io_status = ST_FULL;
      return 0;
    }
  }
  if (h->media_kind == MEDIA_TAPE)
    return TapeWrite(h, static_cast<const unsigned char*>(buf), length);
  return DiskWrite(h, buf, length);
}

int ReadDevice(StripeHandle* h, void* buf, int length) {
  if (h->media_kind == MEDIA_TAPE)
    return TapeRead(h, static_cast<unsigned char*>(buf), length);
  return DiskRead(h, static_cast<unsigned char*>(buf), length);
}

}  // namespace orv
