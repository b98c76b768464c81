// Tape drives on Linux through the SCSI tape driver's non-rewinding
// devices. What the Win32 tape records hold and the st driver does not
// report (capacity, remaining space, drive features beyond block modes and
// write protection) is given as 0. Requests always complete before they
// return; the immediate flags are not passed on.
#include "osapi/posix/posix_tape.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <climits>

#include "osapi/names.h"
#include "osapi/posix/posix_os.h"

namespace orv {

namespace {

// The drive features the st driver gives: fixed and variable blocks,
// write protection.
constexpr uint32_t kFeaturesLow = OS_TAPE_DRIVE_FIXED_BLOCK |
                                  OS_TAPE_DRIVE_VARIABLE_BLOCK |
                                  OS_TAPE_DRIVE_WRITE_PROTECT;

// Makes the real system calls. It holds no state, so the single g_driver instance can serve each
// PosixOs that is made without a PosixTapeSys of its own.
class DriverTapeSys : public PosixTapeSys {
 public:
  int Open(const char* path, int flags) override {
    int fd;
    do {
      // O_NONBLOCK lets the open return even when no tape is ready. It is wanted for the open
      // alone and is cleared below, so that later reads and writes wait for the drive.
      fd = ::open(path, flags | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
  }
  int GetStatus(int fd, struct mtget* status) override {
    int r;
    // Safe to repeat after a signal, unlike Operate: a status query moves no tape and writes
    // nothing.
    do {
      r = ::ioctl(fd, MTIOCGET, status);
    } while (r < 0 && errno == EINTR);
    return r;
  }
  // Not repeated on EINTR: a repeated MTWEOF could write more marks.
  int Operate(int fd, const struct mtop* op) override {
    return ::ioctl(fd, MTIOCTOP, op);
  }
};

DriverTapeSys g_driver;

// The Win32 code for an errno of a tape request.
uint32_t TapeCode(int err) {
  // A tape gives some errno values another meaning than a disk: EACCES is a write-protected tape
  // here, not ERR_ACCESS_DENIED, and ENOSPC is the end of the tape, not ERR_DISK_FULL. The rest
  // goes through the common table.
  switch (err) {
    case EACCES: case EROFS: return ERR_WRITE_PROTECT;
    case ENOSPC: return ERR_END_OF_MEDIA;
    case ENOMEDIUM: return ERR_NO_MEDIA_IN_DRIVE;
    default: return Win32FromErrno(err);
  }
}

bool ToFd(OsHandle h, int* fd) {
  // Checked before the cast, since narrowing a larger value could yield the number of an unrelated
  // open descriptor.
  if (h < 0 || h > INT_MAX) return false;
  *fd = static_cast<int>(h);
  return true;
}

// MTIOCGET on the handle: 0, or the Win32 code of the failure.
uint32_t Status(PosixTapeSys* sys, OsHandle h, struct mtget* st) {
  int fd;
  if (!ToFd(h, &fd)) return ERR_INVALID_HANDLE;
  // Cleared first, so that a field GetStatus leaves unset reads as 0 and not as stack contents.
  memset(st, 0, sizeof *st);
  if (sys->GetStatus(fd, st) != 0) return TapeCode(errno);
  return 0;
}

// The shared path of the requests that change the drive: checks the handle and count, then issues
// one MTIOCTOP. Returns 0 or the Win32 code.
uint32_t Operate(PosixTapeSys* sys, OsHandle h, short op, uint32_t count) {
  int fd;
  if (!ToFd(h, &fd)) return ERR_INVALID_HANDLE;
  // mt_count is a signed int, so a larger count would turn negative, which reverses or spoils a
  // request.
  if (count > static_cast<uint32_t>(INT_MAX)) return ERR_INVALID_PARAMETER;
  struct mtop mt;
  memset(&mt, 0, sizeof mt);
  mt.mt_op = op;
  mt.mt_count = static_cast<int>(count);
  if (sys->Operate(fd, &mt) != 0) return TapeCode(errno);
  return 0;
}

// mt_dsreg packs the density code above a 24-bit block size. A register of 0x47010000 gives
// 0x010000, a block size of 65536; 0 means variable blocks.
uint32_t BlockSizeOf(const struct mtget& st) {
  return static_cast<uint32_t>((static_cast<unsigned long>(st.mt_dsreg) &
                                MT_ST_BLKSIZE_MASK) >>
                               MT_ST_BLKSIZE_SHIFT);
}

}  // namespace

// The pointer is kept but not owned: a PosixTapeSys passed in must outlive this object.
PosixOs::PosixOs(PosixTapeSys* tape) : tape_(tape ? tape : &g_driver) {}

bool TapeDevicePath(const char* name, char* path, size_t size) {
  // The drive's name follows a separator of the prefix's kind.
  if (!IsDeviceName(name) || name[3] != name[0]) return false;
  const char* p = name + 4;
  // Stops at the first mismatch, the terminator included, so a short name is not read past its
  // end.
  for (const char* t = "tape"; *t; ++t, ++p)
    if (AsciiLower(*p) != *t) return false;
  const char* digits = p;
  while (*p >= '0' && *p <= '9') ++p;
  if (p == digits || *p != '\0') return false;
  // The digits are copied as text, so leading zeros stay: Tape07 gives /dev/nst07. snprintf
  // returns the full length even when it truncates, which is how a path that does not fit is
  // noticed.
  int n = snprintf(path, size, "/dev/nst%s", digits);
  return n > 0 && static_cast<size_t>(n) < size;
}

OsHandle PosixOs::OpenTape(const char* name, uint32_t access,
                           uint32_t* error) {
  char path[64];
  if (!TapeDevicePath(name, path, sizeof path)) {
    *error = ERR_FILE_NOT_FOUND;
    return kInvalidHandle;
  }
  bool rd = access & OS_GENERIC_READ, wr = access & OS_GENERIC_WRITE;
  int flags = (rd && wr ? O_RDWR : wr ? O_WRONLY : O_RDONLY) | O_CLOEXEC;
  int fd = tape_->Open(path, flags);
  // An open failure uses the plain table, not TapeCode: EACCES here becomes ERR_ACCESS_DENIED
  // rather than ERR_WRITE_PROTECT.
  if (fd < 0) {
    *error = Win32FromErrno(errno);
    return kInvalidHandle;
  }
  return fd;
}

uint32_t PosixOs::GetTapeStatus(OsHandle h) {
  struct mtget st;
  uint32_t rc = Status(tape_, h, &st);
  if (rc != 0) return rc;
  // Tested before the online flag, so that an empty drive gets the more specific code even when it
  // is offline too.
  if (GMT_DR_OPEN(st.mt_gstat)) return ERR_NO_MEDIA_IN_DRIVE;
  if (!GMT_ONLINE(st.mt_gstat)) return ERR_NOT_READY;
  return 0;
}

uint32_t PosixOs::GetTapeParameters(OsHandle h, uint32_t op, uint32_t* size,
                                    void* info) {
  if (op != OS_GET_TAPE_MEDIA_INFORMATION && op != OS_GET_TAPE_DRIVE_INFORMATION)
    return ERR_INVALID_PARAMETER;
  // A short buffer is answered with the needed size before the drive is asked, and info stays
  // untouched. Both kinds of record share this one size.
  if (*size < kTapeParamsSize) {
    *size = kTapeParamsSize;
    return ERR_MORE_DATA;
  }
  struct mtget st;
  uint32_t rc = Status(tape_, h, &st);
  if (rc != 0) return rc;
  *size = kTapeParamsSize;
  if (op == OS_GET_TAPE_MEDIA_INFORMATION) {
    // Only the media record needs a tape; the drive record below is filled in without one.
    if (GMT_DR_OPEN(st.mt_gstat)) return ERR_NO_MEDIA_IN_DRIVE;
    TapeMediaParams* m = static_cast<TapeMediaParams*>(info);
    m->Capacity = 0;
    m->Remaining = 0;
    m->BlockSize = BlockSizeOf(st);
    m->PartitionCount = 1;
    m->WriteProtected = GMT_WR_PROT(st.mt_gstat) ? 1 : 0;
    return 0;
  }
  TapeDriveParams* d = static_cast<TapeDriveParams*>(info);
  d->ECC = 0;
  d->Compression = 0;
  d->DataPadding = 0;
  d->ReportSetmarks = 0;
  // The block size now in force stands in for the default, so it is 0 in variable mode.
  d->DefaultBlockSize = BlockSizeOf(st);
  d->MaximumBlockSize = kPosixTapeMaxBlock;
  d->MinimumBlockSize = kPosixTapeMinBlock;
  d->MaximumPartitionCount = 1;
  d->FeaturesLow = kFeaturesLow;
  d->FeaturesHigh = 0;
  d->EOTWarningZoneSize = 0;
  return 0;
}

uint32_t PosixOs::SetTapeParameters(OsHandle h, uint32_t op,
                                    const void* info) {
  if (op != OS_SET_TAPE_MEDIA_INFORMATION) return ERR_NOT_SUPPORTED;
  uint32_t bs = static_cast<const TapeSetMediaParams*>(info)->BlockSize;
  if (bs > kPosixTapeMaxBlock) return ERR_INVALID_PARAMETER;
  // The block size travels as the operation's count; 0 switches the drive to variable blocks.
  return Operate(tape_, h, MTSETBLK, bs);
}

uint32_t PosixOs::WriteTapemark(OsHandle h, uint32_t type, uint32_t count,
                                bool immediate) {
  (void)immediate;
  switch (type) {
    case OS_TAPE_SETMARKS:
      return Operate(tape_, h, MTWSM, count);
    // The three filemark types are not told apart: each becomes MTWEOF.
    case OS_TAPE_FILEMARKS: case OS_TAPE_SHORT_FILEMARKS: case OS_TAPE_LONG_FILEMARKS:
      return Operate(tape_, h, MTWEOF, count);
    default:
      return ERR_INVALID_PARAMETER;
  }
}

uint32_t PosixOs::PrepareTape(OsHandle h, uint32_t op, bool immediate) {
  (void)immediate;
  switch (op) {
    case OS_TAPE_LOAD: return Operate(tape_, h, MTLOAD, 1);
    case OS_TAPE_UNLOAD: return Operate(tape_, h, MTOFFL, 1);  // rewind, then unload
    case OS_TAPE_TENSION: return Operate(tape_, h, MTRETEN, 1);
    case OS_TAPE_LOCK: return Operate(tape_, h, MTLOCK, 1);
    case OS_TAPE_UNLOCK: return Operate(tape_, h, MTUNLOCK, 1);
    default: return ERR_NOT_SUPPORTED;
  }
}

}  // namespace orv
