// The per-stripe record: everything the library knows about one stripe.
#ifndef ORV_HANDLE_STRIPE_HANDLE_H
#define ORV_HANDLE_STRIPE_HANDLE_H

#include <cstdint>

#include "orvbr.h"
#include "osapi/os.h"

namespace orv {

// io_status: outcome of the last transfer or label exchange.
enum : uint8_t {
  ST_OK = 0,
  ST_FULL = 1,
  ST_EOT = 2,
  ST_EOV = 3,
  ST_DISKFULL = 4,
  ST_BADLABEL = 5,
  ST_OUTOFORDER = 6,
  ST_WRONGSTRIPE = 7,
};

// media_kind
enum : uint8_t { MEDIA_TAPE = 0, MEDIA_DISK = 1 };

// dbgflags: the trace masks, one bit per kind of trace line.
enum : uint32_t {
  DBG_XFER = 0x01,
  DBG_PROF = 0x02,
  DBG_INTR = 0x04,
  DBG_TAPE = 0x08,
  DBG_DISK = 0x10,
  DBG_TAPEINFO = 0x20,
  DBG_GEN = 0x40,
  DBG_IOERR = 0x80,
};
constexpr uint32_t kDefaultDbgFlags = 252;

constexpr int kBlockBufSize = 65540;
constexpr int kDevnameSize = 256;
constexpr int kReportArgSize = 512;
// The largest stripe and volume numbers the six-digit volume serial holds.
constexpr int kMaxStripe = ORV_MAX_STRIPE;
constexpr int kMaxVolume = ORV_MAX_VOLUME;
// More ORVIOPROF samples than this turn profiling off: the array would
// cost more memory than any summary is worth.
constexpr int32_t kMaxIoProfSamples = 1000000;

// A time sample. Not initialised by default construction.
class bu_timeval {
 public:
  int32_t wall;  // milliseconds, whole seconds
  FileTime creation;
  FileTime exit;
  FileTime kernel;
  FileTime user;

  // Member-wise difference; the FILETIMEs as 64-bit counts.
  bu_timeval operator-(const bu_timeval& b) const;
};

// One profiling sample; default construction zeroes it.
class iorates {
 public:
  uint64_t bytes = 0;
  bu_timeval times{};
};

struct StripeHandle;

// The I/O profile of a handle: the samples of the batch being filled and
// what the open traces about the count ORVIOPROF asked for. The profiling
// layer's alone: set by AllocIoProfile, emptied by FreeIoProfile.
struct IoProfile {
  // Samples per summary; 0: profiling off.
  int32_t samples;
  // The batch: samples entries, count of them filled.
  iorates* rates;
  uint32_t count;
  // Counted against the process's profile memory.
  int32_t reserved;
  // ORVIOPROF asked for more samples than are allowed.
  int32_t refused;
  // ORVIOPROF asked for more samples than the process's profile memory had
  // left (samples holds what was granted).
  int32_t trimmed;
};

// The handle list's part of a handle: its link, the token the host holds
// for it (never 0, never reused while the library is loaded), and whether
// an entry point is using it now. Set by HandleListAppend.
struct HandleListEntry {
  StripeHandle* next;
  uint32_t token;
  bool busy;
};

// The last error reported on a handle, with its arguments, so that a
// broken handle can report it again. Written by report_error.
struct LastReport {
  int32_t id;
  bool has_arg[2];
  char arg[2][kReportArgSize];
};

// Where a read stands in the open volume, the media layer's alone; reset
// for every volume by ResetVolumeRead.
struct VolumeRead {
  // The disk read position and where the volume file's trailer begins
  // (-1: unknown), so that a read starting at the trailer finds it whatever
  // its length and no trailer byte is ever handed out as data.
  int64_t disk_pos;
  int64_t disk_trailer;
  // Bytes read ahead at the trailer position of a file that turned out to
  // have no trailer there, served (from blockbuf) before the file's next
  // bytes.
  int32_t pend_off;
  int32_t pend_len;
  // Tape: a block read ahead to tell a trailer from data that looks like
  // one (peek_len -1: none held).
  int32_t peek_len;
  unsigned char peekbuf[kBlockBufSize];
};

struct StripeHandle {
  HandleListEntry list;
  OsHandle device;
  char devname[kDevnameSize];
  int32_t stripe;
  int32_t rw_mode;
  uint64_t capacity;
  int64_t spaceleft;
  int32_t stacker;
  int32_t nvols;
  uint8_t io_status;
  int32_t tape_no;
  int32_t label_stripe;
  ErrorInfo* errinfo;
  int32_t last_error;
  int32_t os_error;
  uint8_t media_kind;
  int32_t blocksize;
  int32_t reqfreekb;
  int32_t attended;
  uint32_t dbgflags;
  // spaceleft once the header labels of the current volume were written, so
  // that a data write that cannot fit even an empty volume is told from a
  // full one. Set by every OpenDevice for writing.
  int64_t vol_space_start;
  // The open disk volume file being written: the bytes written to it, and
  // how many of them its write-back has been started for. Reset by every
  // open of a volume file.
  int64_t disk_written;
  int64_t disk_writeback;
  // Set once a volume switch has failed: every later transfer fails with
  // the message kept in last_report, until the handle is closed.
  bool broken;
  // The profiling layer's samples of the handle's transfers.
  IoProfile profile;
  // The report layer's copy of the last error reported on the handle.
  LastReport last_report;
  // The media layer's read state of the open volume.
  VolumeRead volume_read;
  unsigned char blockbuf[kBlockBufSize];
};

// last_error is written on the thread of the call that reports and may be
// read by orv_get_last_error on any other.
inline void StoreLastError(StripeHandle* h, int32_t id) {
  __atomic_store_n(&h->last_error, id, __ATOMIC_RELEASE);
}
inline int32_t LoadLastError(const StripeHandle* h) {
  return __atomic_load_n(&h->last_error, __ATOMIC_ACQUIRE);
}

}  // namespace orv

#endif  // ORV_HANDLE_STRIPE_HANDLE_H
