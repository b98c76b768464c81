#include "osapi/posix/posix_os.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include "osapi/names.h"

namespace orv {

namespace {

// errno values and the Win32 codes they become. Read by errno, the first
// entry of a value gives its code (any other value is ERR_GEN_FAILURE);
// read by code, the first entry of a code gives the errno it stands for.
struct ErrnoCode {
  int err;
  uint32_t code;
};
const ErrnoCode kErrnoCodes[] = {
    {0, ERR_SUCCESS},
    {ENOENT, ERR_FILE_NOT_FOUND},
    {ENOTDIR, ERR_PATH_NOT_FOUND},
    {EACCES, ERR_ACCESS_DENIED},
    {EPERM, ERR_ACCESS_DENIED},
    {EISDIR, ERR_ACCESS_DENIED},
    {EBADF, ERR_INVALID_HANDLE},
    {ENOMEM, ERR_NOT_ENOUGH_MEMORY},
    {EEXIST, ERR_FILE_EXISTS},
    {ENOSPC, ERR_DISK_FULL},
    {EDQUOT, ERR_DISK_FULL},
    {EFBIG, ERR_FILE_TOO_LARGE},  // the file-size limit
    {EINTR, ERR_OPERATION_ABORTED},
    {ENAMETOOLONG, ERR_FILENAME_EXCED_RANGE},
    {EROFS, ERR_WRITE_PROTECT},
    {EIO, ERR_IO_DEVICE},
    {EINVAL, ERR_INVALID_PARAMETER},
    {ENOMEDIUM, ERR_NO_MEDIA_IN_DRIVE},
    {ENXIO, ERR_NOT_READY},
    {ENODEV, ERR_NOT_READY},
    {EBUSY, ERR_NOT_READY},
    {ENOTSUP, ERR_NOT_SUPPORTED},
    {ENOSYS, ERR_NOT_SUPPORTED},
    {ENOTTY, ERR_NOT_SUPPORTED},
    {EMFILE, ERR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERR_TOO_MANY_OPEN_FILES},
    // A network or FUSE file system that went away under an open file.
    {ESTALE, ERR_NETNAME_DELETED},
    {ENOTCONN, ERR_DEV_NOT_EXIST},
    {EBADFD, ERR_DEV_NOT_EXIST},  // GlusterFS, once a brick is gone
    {ECONNABORTED, ERR_CONNECTION_ABORTED},
};

// errno as a Win32 code.
uint32_t TakeErrno() { return Win32FromErrno(errno); }

FileTime FromTimeval(const struct timeval& tv) {
  uint64_t t = static_cast<uint64_t>(tv.tv_sec) * 10000000u +
               static_cast<uint64_t>(tv.tv_usec) * 10u;
  return FileTime{static_cast<uint32_t>(t), static_cast<uint32_t>(t >> 32)};
}

// The texts Windows gives for the codes this backend and the library use,
// so that a failure reads the same on both platforms.
const char* WindowsText(uint32_t code) {
  switch (code) {
    case ERR_SUCCESS: return "The operation completed successfully.";
    case ERR_INVALID_FUNCTION: return "Incorrect function.";
    case ERR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
    case ERR_ACCESS_DENIED: return "Access is denied.";
    case ERR_INVALID_HANDLE: return "The handle is invalid.";
    case ERR_NOT_ENOUGH_MEMORY:
      return "Not enough memory resources are available to process this "
             "command.";
    case ERR_WRITE_PROTECT: return "The media is write protected.";
    case ERR_NOT_READY: return "The device is not ready.";
    case ERR_SHARING_VIOLATION:
      return "The process cannot access the file because it is being used "
             "by another process.";
    case ERR_HANDLE_EOF: return "Reached the end of the file.";
    case ERR_NOT_SUPPORTED: return "The request is not supported.";
    case ERR_DEV_NOT_EXIST:
      return "The specified network resource or device is no longer "
             "available.";
    case ERR_NETNAME_DELETED:
      return "The specified network name is no longer available.";
    case ERR_CONNECTION_ABORTED:
      return "The network connection was aborted by the local system.";
    case ERR_FILE_EXISTS: return "The file exists.";
    case ERR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERR_DISK_FULL: return "There is not enough space on the disk.";
    case ERR_FILENAME_EXCED_RANGE: return "The filename or extension is too long.";
    case ERR_FILE_TOO_LARGE:
      return "The file size exceeds the limit allowed and cannot be saved.";
    case ERR_MORE_DATA: return "More data is available.";
    case ERR_GEN_FAILURE:
      return "A device attached to the system is not functioning.";
    case ERR_OPERATION_ABORTED:
      return "The I/O operation has been aborted because of either a thread "
             "exit or an application request.";
    case ERR_IO_INCOMPLETE: return "Overlapped I/O event is not in a signaled state.";
    case ERR_END_OF_MEDIA: return "The physical end of the tape has been reached.";
    case ERR_FILEMARK_DETECTED: return "A tape access reached a filemark.";
    case ERR_NO_DATA_DETECTED: return "No more data is on the tape.";
    case ERR_INVALID_BLOCK_LENGTH:
      return "When accessing a new tape of a multivolume partition, the "
             "current block size is incorrect.";
    case ERR_MEDIA_CHANGED: return "The media in the drive may have changed.";
    case ERR_NO_MEDIA_IN_DRIVE: return "No media in drive.";
    case ERR_IO_DEVICE:
      return "The request could not be performed because of an I/O device "
             "error.";
    default: return nullptr;
  }
}

// Closes a descriptor being given up after a failure. Not repeated on
// EINTR: the descriptor is released all the same.
void CloseQuietly(int fd) {
  int saved = errno;
  ::close(fd);
  errno = saved;
}

// Whether a lock failure means the file system keeps no locks at all
// (nothing else can hold one there either).
bool NoLocksHere(int err) {
  return err == ENOLCK || err == EOPNOTSUPP || err == ENOTSUP;
}

// Takes the lock that stands for the share mode: none takes an exclusive
// lock, any sharing a shared one, so that a second opener meets the
// first as it would on Windows. flock locks belong to the open file, so
// two opens in one process conflict as well. 0, or the Win32 code.
uint32_t LockForShare(int fd, bool read_only, uint32_t share) {
  int op = (share == 0 ? LOCK_EX : LOCK_SH) | LOCK_NB;
  int r;
  do {
    r = ::flock(fd, op);
  } while (r != 0 && errno == EINTR);
  // NFS emulates flock with byte-range locks and grants an exclusive one
  // only to a writer: a reader then keeps writers out with a shared lock.
  if (r != 0 && errno == EBADF && read_only && (op & LOCK_EX)) {
    do {
      r = ::flock(fd, LOCK_SH | LOCK_NB);
    } while (r != 0 && errno == EINTR);
  }
  if (r == 0 || NoLocksHere(errno)) return 0;
  if (errno == EWOULDBLOCK) return ERR_SHARING_VIOLATION;
  return TakeErrno();
}

// A disk file just opened: only a regular file is a volume file (a
// directory is refused as Windows refuses it, anything else as not
// supported). A file opened for writing that this open did not create is
// reused only when it is the running user's and has no other name: a file
// another user planted stays theirs and would let them read the volume, and
// a second name would make the volume overwrite whatever file it also
// names. The file is then taken out of non-blocking mode, locked for its
// share mode and, for CREATE_ALWAYS, emptied once the lock is held: never
// by path, and only after every check.
uint32_t PrepareDiskFile(int fd, bool read_only, bool reused, uint32_t share,
                         uint32_t creation) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return TakeErrno();
  if (S_ISDIR(st.st_mode)) return ERR_ACCESS_DENIED;
  if (!S_ISREG(st.st_mode)) return ERR_NOT_SUPPORTED;
  if (reused && (st.st_uid != ::geteuid() || st.st_nlink != 1))
    return ERR_ACCESS_DENIED;
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0)
    return TakeErrno();
  uint32_t code = LockForShare(fd, read_only, share);
  if (code != 0) return code;
  // A volume is read once from start to end: a wider read-ahead keeps the
  // disk ahead of the reader. Only a hint, whatever it returns.
  if (read_only) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (creation == OS_CREATE_ALWAYS) {
    int r;
    do {
      r = ::ftruncate(fd, 0);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return TakeErrno();
  }
  return 0;
}

int OpenRetrying(const char* name, int flags) {
  int fd;
  do {
    fd = ::open(name, flags, 0600);  // volume files are the owner's alone
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The code for an open of name that failed with err. A FIFO without a
// reader or a socket refuses a non-blocking open; a link met where links
// are not followed is refused.
uint32_t OpenFailure(const char* name, int err, bool follow) {
  struct stat st;
  if (err == ENXIO &&
      (follow ? ::stat(name, &st) : ::lstat(name, &st)) == 0 &&
      !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return ERR_NOT_SUPPORTED;
  if (err == ELOOP && !follow) return ERR_ACCESS_DENIED;
  return Win32FromErrno(err);
}

}  // namespace

uint32_t Win32FromErrno(int err) {
  for (const ErrnoCode& e : kErrnoCodes)
    if (e.err == err) return e.code;
  return ERR_GEN_FAILURE;
}

int ErrnoFromWin32(uint32_t code) {
  for (const ErrnoCode& e : kErrnoCodes)
    if (e.code == code) return e.err;
  return 0;
}

OsHandle PosixOs::OpenFile(const char* name, uint32_t access,
                             uint32_t share, uint32_t creation,
                             uint32_t* error) {
  if (IsDeviceName(name)) return OpenTape(name, access, error);
  bool rd = access & OS_GENERIC_READ, wr = access & OS_GENERIC_WRITE;
  if (creation != OS_CREATE_ALWAYS && creation != OS_OPEN_EXISTING) {
    *error = ERR_INVALID_PARAMETER;
    return kInvalidHandle;
  }
  // Never O_TRUNC: a file is emptied only once it is known to be ours and
  // the lock is held. O_NONBLOCK keeps a FIFO from blocking the open;
  // O_NOCTTY keeps a terminal from becoming the controlling one. A read
  // follows links (a set may be handed over through one); a write never
  // does on the last component, and creates the file new where it can.
  int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  flags |= rd && wr ? O_RDWR : wr ? O_WRONLY : O_RDONLY;
  if (wr) flags |= O_NOFOLLOW;
  int fd = -1;
  bool reused = wr;
  if (creation == OS_CREATE_ALWAYS) {
    // A name that vanishes between the two opens is created after all; one
    // that keeps coming and going is a fight not worth winning.
    for (int tries = 0; tries < 8 && fd < 0; ++tries) {
      fd = OpenRetrying(name, flags | O_CREAT | O_EXCL);
      if (fd >= 0) {
        reused = false;
      } else if (errno == EEXIST) {
        fd = OpenRetrying(name, flags);
        if (fd < 0 && errno != ENOENT) break;
      } else {
        break;
      }
    }
  } else {
    fd = OpenRetrying(name, flags);
  }
  if (fd < 0) {
    *error = OpenFailure(name, errno, !wr);
    return kInvalidHandle;
  }
  uint32_t code = PrepareDiskFile(fd, rd && !wr, reused, share, creation);
  if (code != 0) {
    CloseQuietly(fd);
    *error = code;
    return kInvalidHandle;
  }
  return fd;
}

bool PosixOs::ReadFile(OsHandle h, void* buf, uint32_t count, uint32_t* done,
                       uint32_t* error) {
  ssize_t n = ::read(static_cast<int>(h), buf, count);
  if (n < 0) {
    *error = TakeErrno();
    return false;
  }
  // The tape driver reads a filemark as 0 bytes; Windows reports it as an
  // error of its own. A file's 0 is its end and stays a success.
  struct stat st;
  if (n == 0 && count > 0 && fstat(static_cast<int>(h), &st) == 0 &&
      S_ISCHR(st.st_mode)) {
    *error = ERR_FILEMARK_DETECTED;
    return false;
  }
  *done = static_cast<uint32_t>(n);
  return true;
}

bool PosixOs::WriteFile(OsHandle h, const void* buf, uint32_t count,
                        uint32_t* done, uint32_t* error) {
  ssize_t n = ::write(static_cast<int>(h), buf, count);
  if (n < 0) {
    *error = TakeErrno();
    return false;
  }
  *done = static_cast<uint32_t>(n);
  return true;
}

bool PosixOs::CloseHandle(OsHandle h, uint32_t* error) {
  // Linux releases the descriptor whatever close reports, EINTR included;
  // a second close could hit a descriptor another thread has opened since.
  // An interrupted close is done; any other error is still the caller's to
  // report. The share-mode lock is dropped first: a network file system
  // (GlusterFS, NFS) may release a lock only some time after the close,
  // and the next run would meet the set as in use; an unlock is done when
  // it returns. A descriptor without a lock is left as it is.
  ::flock(static_cast<int>(h), LOCK_UN);
  if (::close(static_cast<int>(h)) != 0 && errno != EINTR) {
    *error = TakeErrno();
    return false;
  }
  return true;
}

bool PosixOs::FailedCloseReleases() { return true; }

bool PosixOs::FlushFileBuffers(OsHandle h, uint32_t* error) {
  int r;
  do {
    r = ::fdatasync(static_cast<int>(h));
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    *error = TakeErrno();
    return false;
  }
  return true;
}

void PosixOs::StartWriteback(OsHandle h, uint64_t offset, uint64_t length) {
#ifdef __linux__
  // Refusals (a file system without write-back, a pipe) change nothing.
  (void)::sync_file_range(static_cast<int>(h), static_cast<off_t>(offset),
                          static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
#else
  (void)h;
  (void)offset;
  (void)length;
#endif
}

bool PosixOs::GetFileSize(OsHandle h, uint64_t* size, uint32_t* error) {
  struct stat st;
  if (fstat(static_cast<int>(h), &st) != 0) {
    *error = TakeErrno();
    return false;
  }
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

uint32_t PosixOs::FileAttributes(const char* name) {
  struct stat st;
  if (stat(name, &st) != 0) return OS_INVALID_FILE_ATTRIBUTES;
  return S_ISDIR(st.st_mode) ? OS_FILE_ATTRIBUTE_DIRECTORY
                             : OS_FILE_ATTRIBUTE_NORMAL;
}

bool PosixOs::DiskFreeSpace(const char* dir, uint64_t* free_to_caller,
                               uint32_t* error) {
  // A volume file directly under the root leaves an empty directory part.
  struct statvfs vfs;
  if (statvfs(dir[0] ? dir : "/", &vfs) != 0) {
    *error = TakeErrno();
    return false;
  }
  *free_to_caller = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  return true;
}

uint32_t PosixOs::CurrentDirectory(uint32_t size, char* buf) {
  if (size > 0 && getcwd(buf, size) != nullptr)
    return static_cast<uint32_t>(strlen(buf));
  if (errno != ERANGE && size > 0) return 0;
  char* whole = getcwd(nullptr, 0);
  if (!whole) return 0;
  uint32_t need = static_cast<uint32_t>(strlen(whole) + 1);
  free(whole);
  return need;
}

bool PosixOs::ErrorText(uint32_t code, char* buf, size_t size) {
  if (size == 0) return false;
  if (const char* text = WindowsText(code)) {
    snprintf(buf, size, "%s", text);
    return true;
  }
  // Any other code takes the text of the errno it stands for.
  int e = ErrnoFromWin32(code);
  if (e == 0) return false;
  // The GNU strerror_r returns its text rather than filling buf.
  char tmp[256];
  const char* text = strerror_r(e, tmp, sizeof tmp);
  snprintf(buf, size, "%s", text);
  return true;
}

void PosixOs::Sleep(uint32_t ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

uint32_t PosixOs::GetTickCount() {
  struct timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u +
                static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

bool PosixOs::GetProcessTimes(FileTime* creation, FileTime* exit,
                              FileTime* kernel, FileTime* user) {
  struct rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) != 0) return false;
  *creation = FileTime{0, 0};
  *exit = FileTime{0, 0};
  *kernel = FromTimeval(ru.ru_stime);
  *user = FromTimeval(ru.ru_utime);
  return true;
}

bool PosixOs::IsAbsolutePath(const char* name) { return name[0] == '/'; }

char PosixOs::PathSeparator() { return '/'; }

bool PosixOs::GetEnv(const char* name, char* buf, size_t size) {
  const char* v = getenv(name);
  if (!v) return false;
  if (size > 0) snprintf(buf, size, "%s", v);
  return true;
}

void PosixOs::WriteStdout(const char* text, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(STDOUT_FILENO, text, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text += n;
    len -= static_cast<size_t>(n);
  }
}

Os* PlatformOs() {
  static PosixOs os;
  return &os;
}

}  // namespace orv
