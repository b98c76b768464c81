// POSIX implementation of RegularFile. A path that is no regular file is
// refused without being opened (opening a tape drive can move its tape);
// the open itself never blocks, and the descriptor that is read is checked
// again, so that nothing put in the file's place after the first check is
// ever read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "volume_file.h"

namespace orvhost {

RegularFile::~RegularFile() { Close(); }

void RegularFile::Close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

namespace {

bool Refuse(const struct stat& st, std::string* why) {
  if (S_ISREG(st.st_mode)) return false;
  const char* kind = S_ISFIFO(st.st_mode)                         ? "a FIFO"
                     : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                     : S_ISDIR(st.st_mode)                        ? "a directory"
                     : S_ISSOCK(st.st_mode)                       ? "a socket"
                                                  : "not a regular file";
  *why = std::string("is ") + kind + ", not a volume file (not read)";
  return true;
}

}  // namespace

bool RegularFile::Open(const std::filesystem::path& path, std::string* why) {
  Close();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && Refuse(st, why)) return false;
  // O_NONBLOCK: opening a FIFO without a writer would wait for one.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *why = std::string("cannot be opened: ") + std::strerror(errno);
    return false;
  }
  if (::fstat(fd, &st) != 0) {
    *why = std::string("cannot be examined: ") + std::strerror(errno);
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
  char* p = static_cast<char*>(out);
  while (n > 0) {
    ssize_t got = ::pread(static_cast<int>(handle_), p, n,
                          static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

}  // namespace orvhost
