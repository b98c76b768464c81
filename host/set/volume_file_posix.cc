// POSIX implementation of RegularFile and of the checks of files anyone
// may have put in place. A path that is no regular file is refused without
// being opened (opening a tape drive can move its tape); the open itself
// never blocks, and the descriptor that is read is checked again, so that
// nothing put in the file's place after the first check is ever read.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"
#include "set/volume_file.h"

namespace orvhost {

RegularFile::~RegularFile() { Close(); }

void RegularFile::Close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

bool RegularFile::Close(std::string* why) {
  if (handle_ < 0) return true;
  // The descriptor is released whatever close() returns; EINTR says only
  // that the close was interrupted, not that it failed.
  int rc = ::close(static_cast<int>(handle_));
  handle_ = -1;
  if (rc == 0 || errno == EINTR) return true;
  *why = ErrnoText(errno);
  return false;
}

namespace {

const char* KindOf(mode_t mode) {
  return S_ISFIFO(mode)                      ? "a FIFO"
         : S_ISCHR(mode) || S_ISBLK(mode)    ? "a device"
         : S_ISDIR(mode)                     ? "a directory"
         : S_ISSOCK(mode)                    ? "a socket"
         : S_ISLNK(mode)                     ? "a symbolic link"
                                             : "not a regular file";
}

bool Refuse(const struct stat& st, std::string* why) {
  if (S_ISREG(st.st_mode)) return false;
  *why = std::string("is ") + KindOf(st.st_mode) + ", not a volume file (not read)";
  return true;
}

}  // namespace

bool RegularFile::Open(const std::filesystem::path& path, std::string* why) {
  Close();
  error_.clear();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && Refuse(st, why)) return false;
  // O_NONBLOCK: opening a FIFO without a writer would wait for one.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    *why = "cannot be opened: " + ErrnoText(e);
    // A file that is not there is no failure of the system.
    if (e != ENOENT && e != ENOTDIR) error_ = ErrnoText(e);
    return false;
  }
  if (::fstat(fd, &st) != 0) {
    error_ = ErrnoText(errno);
    *why = "cannot be examined: " + error_;
    ::close(fd);
    return false;
  }
  if (Refuse(st, why)) {
    ::close(fd);
    return false;
  }
  handle_ = fd;
  size_ = static_cast<uint64_t>(st.st_size);
  return true;
}

bool RegularFile::ReadAt(uint64_t offset, size_t n, void* out) {
  if (handle_ < 0 || offset > size_ || n > size_ - offset) return false;
  const int fd = static_cast<int>(handle_);
  long long got = ReadFully(
      [fd](void* p, size_t count, uint64_t at) -> long long {
        return ::pread(fd, p, count, static_cast<off_t>(at));
      },
      out, n, offset);
  if (got < 0) error_ = ErrnoText(errno);
  return got == static_cast<long long>(n);
}

FileProbe ProbeFile(const std::filesystem::path& path) {
  FileProbe p;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      p.state = FileProbe::kMissing;
    } else {
      p.state = FileProbe::kError;
      p.reason = ErrnoText(errno);
    }
    return p;
  }
  if (!S_ISREG(st.st_mode)) {
    p.state = FileProbe::kSpecial;
    p.kind = KindOf(st.st_mode);
    return p;
  }
  p.state = FileProbe::kRegular;
  p.size = static_cast<uint64_t>(st.st_size);
  return p;
}

Leftover RemoveLeftover(const std::filesystem::path& path, std::string* why) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Leftover::kNone;
    *why = "cannot be examined: " + ErrnoText(errno);
    return Leftover::kRefused;
  }
  // What the name is decides before anything is opened: a FIFO or a
  // device is never opened, a link never followed.
  if (!S_ISREG(st.st_mode)) {
    *why = std::string("is ") + KindOf(st.st_mode) + ", not a file a restore leaves";
    return Leftover::kRefused;
  }
  int fd = ::open(path.c_str(),
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *why = errno == ELOOP ? std::string("is a symbolic link, not a file a restore leaves")
                          : "cannot be opened: " + ErrnoText(errno);
    return Leftover::kRefused;
  }
  // Judged again on the file opened: the name may have changed meanwhile.
  bool ok = false;
  if (::fstat(fd, &st) != 0) {
    *why = "cannot be examined: " + ErrnoText(errno);
  } else if (!S_ISREG(st.st_mode)) {
    *why = std::string("is ") + KindOf(st.st_mode) + ", not a file a restore leaves";
  } else if (st.st_uid != ::geteuid()) {
    *why = "belongs to another user (uid " + std::to_string(st.st_uid) +
           "), not to this one";
  } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *why = errno == EWOULDBLOCK
               ? std::string("is being written by another restore")
               : "cannot be locked: " + ErrnoText(errno);
  } else {
    ok = true;
  }
  if (ok && ::unlink(path.c_str()) != 0) {
    *why = "cannot be removed: " + ErrnoText(errno);
    ok = false;
  }
  ::close(fd);
  return ok ? Leftover::kRemoved : Leftover::kRefused;
}

OutputHold::~OutputHold() { Release(); }

void OutputHold::Take(const std::filesystem::path& path) {
  Release();
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;  // the hold only protects against a second restore
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return;
  }
  handle_ = fd;
}

void OutputHold::Release() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

}  // namespace orvhost
