// POSIX implementation of the platform services and of the host OS seam.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/platform.h"

namespace orvhost {
namespace {

// Reaches the operating system for the host program: it reads and writes through descriptors,
// opens, locks, syncs and renames files, and redirects the standard streams. PlatformHostOs hands
// out the single backend object, whose openers examine a file and then pass its descriptor to a
// small source, sink or read-only wrapper that does the transfers. Checks that matter are made on
// the open descriptor, so that a name swapped after a look at the path cannot change what was
// judged. Failures return false, null, -1 or a result code, mostly with text that ErrnoText makes
// from errno. One interrupt flag, set by the signal handler, ends the retry loops of the source,
// the sinks and SyncFd. SecureStandardStreams belongs before any other open, because moving
// standard output relies on descriptors 0 to 2 being taken.
void (*g_on_interrupt)(const char*) = nullptr;
// Set by HandleSignal and not cleared again, so once an interrupt has arrived every later Read of
// an FdSource fails at once with EINTR. Atomic because the handler may run on any thread at any
// moment.
std::atomic<bool> g_interrupted{false};

// Runs in signal context, so the callback may do only what is async-signal-safe. The flag is set
// before the callback, which can therefore already rely on InterruptArrived. Any signal other than
// SIGTERM and SIGHUP is named "Ctrl-C", which fits because SIGINT is the only other one installed.
void HandleSignal(int sig) {
  g_interrupted = true;
  const char* name = sig == SIGTERM ? "SIGTERM" : sig == SIGHUP ? "SIGHUP"
                                                                : "Ctrl-C";
  if (g_on_interrupt) g_on_interrupt(name);
}

// fsync, repeated when interrupted as a read is; 0 or -1 with errno.
int SyncFd(int fd) {
  // tries starts at 1 and counts the fsync under way, so at most kInterruptedReadTries calls are
  // made. On giving up, errno still holds the reason of the last one.
  for (int tries = 1;; ++tries) {
    if (::fsync(fd) == 0) return 0;
    // A real error ends the loop at once. EINTR ends it only when the user asked to stop or the
    // tries are used up.
    if (errno != EINTR || g_interrupted || tries >= kInterruptedReadTries)
      return -1;
  }
}

// Reads a descriptor in sequence and, for a regular file, at any offset too. The descriptor is
// closed on destruction only when owned, which lets standard input be wrapped without being
// closed.
class FdSource : public DataSource {
 public:
  FdSource(int fd, bool owned, bool regular = false)
      : fd_(fd), owned_(owned), regular_(regular) {}
  ~FdSource() override {
    if (owned_) ::close(fd_);
  }
  long long Read(void* buf, size_t n) override {
    // Counts only reads that were interrupted. Idle poll slices are not counted, so a slow pipe
    // may stay silent for as long as it likes.
    for (int interrupted = 0;;) {
      // Wait in short slices, so that an interrupt ends a read from a
      // pipe or terminal that brings nothing.
      if (g_interrupted) {
        // poll may have just timed out and left errno unrelated, so the reason is set here for the
        // caller.
        errno = EINTR;
        return -1;
      }
      // Each slice lasts at most 200 ms, which bounds how long an interrupt delivered to another
      // thread can go unnoticed.
      struct pollfd p = {fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, 200);
      // Both a timeout and an interrupted poll go back to the flag test above. Any other poll
      // failure falls through to read(), which then reports the error itself.
      if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
      ssize_t r = ::read(fd_, buf, n);
      // Zero is the end of the data. A short count is passed on as it is, so the caller must be
      // ready for fewer than n bytes.
      if (r >= 0) return r;
      // Interrupted after poll said there was data: bounded, as every read.
      if (errno == EINTR && ++interrupted >= kInterruptedReadTries) return -1;
      // EAGAIN means that data announced by poll was gone when it was read, as can happen on a
      // shared or non-blocking descriptor; the loop then waits again.
      if (errno != EINTR && errno != EAGAIN) return -1;
    }
  }
  // False for pipes and terminals, and for files whose fstat failed. Callers must ask before using
  // ReadAt, since pread fails on what cannot seek.
  bool CanReadAt() const override { return regular_; }
  // pread leaves the descriptor's own position alone, so calls to this do not disturb the sequence
  // that Read follows.
  long long ReadAt(void* buf, size_t n, uint64_t offset) override {
    const int fd = fd_;
    return ReadFully(
        [fd](void* p, size_t count, uint64_t at) -> long long {
          return ::pread(fd, p, count, static_cast<off_t>(at));
        },
        buf, n, offset);
  }

 private:
  int fd_;
  bool owned_;
  bool regular_;
};

// Whether the tmpfs mounted from device `dev` gives its files huge pages:
// its mount options say huge=always or within_size, or the system forces
// them on every tmpfs.
bool TmpfsHasHugePages(dev_t dev) {
  // The kernel lists all the choices in this file and puts the active one in brackets, so the word
  // with its brackets is what must match. If the file cannot be read, the loop ends at once and
  // the mount options decide.
  std::ifstream forced("/sys/kernel/mm/transparent_hugepage/shmem_enabled");
  std::string word;
  while (forced >> word)
    if (word == "[force]") return true;
  // The third field of a mountinfo line is major:minor, so a device with major 0 and minor 42 is
  // looked up as "0:42".
  const std::string id = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string mount_id, parent, devno;
    fields >> mount_id >> parent >> devno;
    if (devno != id) continue;
    // The first mount of this device decides. The whole line is searched because the options of
    // the tmpfs come after a variable number of other fields.
    return line.find("huge=always") != std::string::npos ||
           line.find("huge=within_size") != std::string::npos;
  }
  return false;
}

// Classifies the file system under an open descriptor by its type number. Any failure or unlisted
// type gives kUnknown, so a caller must treat that answer as "no hint" and not as an error.
DataSink::Medium MediumOf(int fd) {
  constexpr long kTmpfs = 0x01021994, kExt4 = 0xEF53, kXfs = 0x58465342;
  struct statfs fs;
  struct stat st;
  if (::fstatfs(fd, &fs) != 0 || ::fstat(fd, &st) != 0) return DataSink::Medium::kUnknown;
  const long type = static_cast<long>(fs.f_type);
  // A tmpfs needs a second look, at st_dev, because its type number is the same with and without
  // huge pages.
  if (type == kTmpfs)
    return TmpfsHasHugePages(st.st_dev) ? DataSink::Medium::kHugePageMemory
                                        : DataSink::Medium::kMemory;
  if (type == kExt4 || type == kXfs) return DataSink::Medium::kExtentDisk;
  return DataSink::Medium::kUnknown;
}

// Writes to a descriptor it owns, in sequence or, when positioned, at given offsets. Close may be
// called early to learn its result; otherwise the destructor closes and the result is lost.
class FdSink : public DataSink {
 public:
  // The medium is probed once, here, and only for a positioned sink. Members are initialised in
  // declaration order, but medium_ uses the parameters and so does not depend on that.
  explicit FdSink(int fd, bool positioned = false)
      : fd_(fd), positioned_(positioned),
        medium_(positioned ? MediumOf(fd) : Medium::kUnknown) {}
  ~FdSink() override { Close(); }
  bool Write(const void* buf, size_t n) override {
    const char* p = static_cast<const char*>(buf);
    // write() may take less than it was given, so the loop goes on with the rest: of 10 bytes with
    // 4 taken, p moves by 4 and n becomes 6. With n of 0 nothing is called and the result is true.
    // After a failure, part of the data may already be written.
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        // An interrupted write is repeated unless the user asked to stop; then it fails with errno
        // still EINTR.
        if (errno == EINTR && !g_interrupted) continue;
        return false;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  bool CanWriteAt() const override { return positioned_; }
  Medium medium() const override { return medium_; }
  // Allocates blocks from offset 0 up to size. FALLOC_FL_KEEP_SIZE leaves the visible length as it
  // was, so a run that stops early does not leave a file that looks fully written.
  bool Reserve(uint64_t size) override {
    if (fd_ < 0) {
      // After Close there is no descriptor and no system call to set errno, so it is set by hand;
      // Sync does the same.
      errno = EBADF;
      return false;
    }
    int rc;
    do {
      rc = ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR && !g_interrupted);
    return rc == 0;
  }
  bool Sync() override {
    if (fd_ < 0) {
      errno = EBADF;
      return false;
    }
    return SyncFd(fd_) == 0;
  }
  // Works as Write does, but moves the offset along with the pointer. The descriptor's position is
  // neither used nor changed, so writes at separate offsets do not depend on one another's order.
  bool WriteAt(const void* buf, size_t n, uint64_t offset) override {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
      ssize_t w = ::pwrite(fd_, p, n, static_cast<off_t>(offset));
      if (w < 0) {
        if (errno == EINTR && !g_interrupted) continue;
        return false;
      }
      p += w;
      offset += static_cast<uint64_t>(w);
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  // May be called more than once: the first call reports the result and later ones return true.
  // The destructor relies on this.
  bool Close() override {
    if (fd_ < 0) return true;
    int rc = ::close(fd_);
    // Forgotten even when close() failed, because Linux has released the number by then and a
    // second close could hit a file opened since. EINTR counts as success for the same reason.
    fd_ = -1;
    return rc == 0 || errno == EINTR;
  }

 private:
  int fd_;
  bool positioned_;
  Medium medium_;
};

// Gives the start of the note in a lock file, at most 255 bytes, without its line end. An empty,
// unreadable or still unwritten note gives "", so callers cannot tell these cases apart.
std::string ReadNote(int fd) {
  char buf[256];
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return std::string();
  std::string s(buf, static_cast<size_t>(n));
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The openers use O_NONBLOCK so that open() itself cannot hang. This takes it off again so that
// later transfers wait as usual. If the flags cannot be read, they are left as they are.
void ClearNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// Why a file orvhost reuses must not be used, "" when it may: anything but
// a regular file of the running user with one link.
std::string ReuseProblem(const struct stat& st) {
  // A link can be seen here only when the data came from lstat; fstat describes the opened file
  // itself.
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (S_ISFIFO(st.st_mode)) return "is a FIFO, not a regular file";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "is a device, not a regular file";
  if (S_ISDIR(st.st_mode)) return "is a directory, not a regular file";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_uid != ::geteuid())
    return "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  // With a second name, emptying or writing the file would also change what is seen under that
  // other name.
  if (st.st_nlink != 1)
    return "has " + std::to_string(st.st_nlink) + " names (hard links)";
  return std::string();
}

// Opens `path` (access O_RDWR or O_RDONLY) under the reuse rule: created
// new and owner-only, or an existing file that passes ReuseProblem, judged
// by name before it is opened (a device or FIFO is never opened) and again
// on the descriptor. Never follows a link, never blocks, never empties the
// file. -1 with *why (and *refused when the rule refused what is there).
int OpenReused(const std::string& path, int access, std::string* why, bool* refused) {
  *refused = false;
  // O_NOFOLLOW refuses a link as the last part of the path, O_NONBLOCK keeps a FIFO swapped in
  // late from blocking the open, O_NOCTTY keeps a terminal from becoming the controlling one, and
  // O_CLOEXEC keeps the descriptor out of programs started later.
  const int flags = access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // A file that vanishes between two steps starts a new round. The limit of 8 keeps another
  // process that creates and removes it over and over from holding this one here for ever.
  for (int round = 0; round < 8; ++round) {
    // O_EXCL makes creation and the test for an existing name one step. If it succeeds, the file
    // is new and mode 0600, less whatever the umask removes.
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno == EEXIST) {
      struct stat named;
      if (::lstat(path.c_str(), &named) != 0) {
        if (errno == ENOENT) continue;  // removed meanwhile: make it anew
        *why = "cannot be examined: " + ErrnoText(errno);
        return -1;
      }
      std::string problem = ReuseProblem(named);
      if (!problem.empty()) {
        *why = problem;
        *refused = true;
        return -1;
      }
      // Opened without O_CREAT, so a file removed since lstat gives ENOENT and a new round, not a
      // file made outside the exclusive path.
      fd = ::open(path.c_str(), flags);
      if (fd < 0 && errno == ENOENT) continue;
    }
    if (fd < 0) {
      // Building the text may change errno, so it is kept and put back.
      const int e = errno;
      *why = e == ELOOP ? std::string("is a symbolic link") : ErrnoText(e);
      *refused = e == ELOOP;
      errno = e;  // the caller tells a read-only folder by it
      return -1;
    }
    struct stat st;
    // The same rule again, now on what was really opened, since the name may have been replaced
    // after lstat. A failed fstat is also reported as a refusal.
    std::string problem = ::fstat(fd, &st) == 0 ? ReuseProblem(st)
                                                : "cannot be examined: " + ErrnoText(errno);
    if (!problem.empty()) {
      ::close(fd);
      *why = problem;
      *refused = true;
      return -1;
    }
    ClearNonBlocking(fd);
    return fd;
  }
  *why = "keeps changing";
  return -1;
}

// The posix backend of the host OS seam.
class PosixHostOs final : public HostOs {
 public:
  std::unique_ptr<DataSource> OpenSource(const std::string& path,
                                         std::string* why) override;
  std::unique_ptr<DataSink> CreateNewFile(const std::string& path,
                                          std::string* why) override;
  std::unique_ptr<ReadOnlyFile> OpenRegular(const std::string& path, std::string* kind,
                                            std::string* why,
                                            std::string* system_error) override;
  StaleFile RemoveStaleOutput(const std::string& path, std::string* why) override;
  long long HoldFile(const std::string& path) override;
  void ReleaseHold(long long hold) override;
  std::unique_ptr<DataSource> StdinSource() override;
  std::unique_ptr<DataSink> TakeStdoutForData() override;
  bool SendStdoutTo(const std::string& path, const std::vector<std::string>& keep,
                    std::string* why, bool* refused) override;
  bool SendStdoutToNew(const std::string& path, std::string* why) override;
  bool SyncFile(const std::string& path, std::string* why) override;
  bool SyncFolder(const std::string& path, std::string* why) override;
  bool ListFolder(const std::string& path, std::vector<FolderEntry>* out,
                  std::string* why) override;
  bool Stat(const std::string& path, bool follow, FileStat* out,
            std::string* why) override;
  bool IsPrivateFolder(const std::string& dir, std::string* why) override;
  bool SameFile(const std::string& a, const std::string& b) override;
  bool FreeSpace(const std::string& dir, uint64_t* bytes, std::string* why) override;
  bool CreatePrivateFolder(const std::string& path, std::string* why) override;
  bool RenameFile(const std::string& from, const std::string& to, bool replace,
                  std::string* why) override;
  bool RenameFolder(const std::string& from, const std::string& to,
                    std::string* why) override;
  bool RemoveFile(const std::string& path, std::string* why) override;
  bool RemoveFolder(const std::string& path, std::string* why) override;
  FileLock::Result TakeLock(const std::string& path, const std::string& note,
                            std::string* holder, std::string* why,
                            long long* handle) override;
  void ReleaseLock(const std::string& path, long long handle) override;
  void InstallInterruptHandler(void (*on_interrupt)(const char*)) override;
  bool InterruptArrived() override { return g_interrupted; }
  bool IsTerminal(int stream) override { return ::isatty(stream) == 1; }
};

// What a mode that is no regular file's says the file is.
const char* KindOf(mode_t mode) {
  return S_ISFIFO(mode)                      ? "a FIFO"
         : S_ISCHR(mode) || S_ISBLK(mode)    ? "a device"
         : S_ISDIR(mode)                     ? "a directory"
         : S_ISSOCK(mode)                    ? "a socket"
         : S_ISLNK(mode)                     ? "a symbolic link"
                                             : "not a regular file";
}

// Owns the descriptor of a regular file and reads it by offset. Close lets the caller learn of an
// error; the destructor closes silently if that was not done.
class FdFile final : public ReadOnlyFile {
 public:
  FdFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~FdFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  // The size at the time of opening; it does not follow a file that grows or shrinks later.
  uint64_t size() const override { return size_; }
  long long ReadAt(void* buf, size_t n, uint64_t offset, std::string* why) override {
    const int fd = fd_;
    long long got = ReadFully(
        [fd](void* p, size_t count, uint64_t at) -> long long {
          return ::pread(fd, p, count, static_cast<off_t>(at));
        },
        buf, n, offset);
    if (got < 0) *why = ErrnoText(errno);
    return got;
  }
  bool Close(std::string* why) override {
    if (fd_ < 0) return true;
    // The descriptor is released whatever close() returns; EINTR says only
    // that the close was interrupted, not that it failed.
    int rc = ::close(fd_);
    // Cleared before the result is judged, so that the destructor does not close the number a
    // second time. Assigning it leaves errno as close() set it.
    fd_ = -1;
    if (rc == 0 || errno == EINTR) return true;
    *why = ErrnoText(errno);
    return false;
  }

 private:
  int fd_;
  uint64_t size_;
};

FileStat::Type TypeOf(mode_t mode) {
  if (S_ISREG(mode)) return FileStat::kRegular;
  if (S_ISDIR(mode)) return FileStat::kFolder;
  if (S_ISLNK(mode)) return FileStat::kLink;
  if (S_ISFIFO(mode)) return FileStat::kFifo;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return FileStat::kDevice;
  if (S_ISSOCK(mode)) return FileStat::kSocket;
  return FileStat::kOther;
}

}  // namespace

// Built on the first call and kept for the life of the process. The caller must not delete the
// pointer.
HostOs* PlatformHostOs() {
  static PosixHostOs os;
  return &os;
}

void* LoadSharedLibrary(const std::string& path, std::string* error) {
  // RTLD_NOW resolves the library's functions here, so a missing one fails the load and not some
  // later call. RTLD_LOCAL keeps its symbols from being used to resolve those of libraries loaded
  // afterwards.
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib && error) {
    // dlerror gives its text once and then forgets it, so it is read a single time and kept.
    const char* e = ::dlerror();
    *error = e ? e : "unknown error";
  }
  return lib;
}

void* FindSymbol(void* lib, const char* name) { return ::dlsym(lib, name); }

// Follows the kernel's link to the running program and cuts off the last part: "/opt/app/bin/tool"
// gives "/opt/app/bin". When the link cannot be read the answer is ".", the current folder.
std::string ExecutableDir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  // readlink writes no terminating zero, so the length must come from n.
  std::string path(buf, static_cast<size_t>(n));
  size_t cut = path.rfind('/');
  return cut == std::string::npos ? "." : path.substr(0, cut);
}

const char* LibraryFileName() { return "liborvbr.so"; }

std::string SystemName(const std::filesystem::path& path) { return path.string(); }
char PathSeparator() { return '/'; }

// Opens /dev/null on each standard descriptor that was closed at start. Otherwise the next file
// opened would get that number, and messages meant for the terminal would be written into it.
// SIGPIPE is ignored so that writing to a closed pipe fails with EPIPE and does not end the
// process.
void SecureStandardStreams() {
  // Going upwards matters: when fd is reached, all the lower numbers are in use, so open() returns
  // fd itself and no dup2 is needed.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is the closed one.
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
}

void PosixHostOs::InstallInterruptHandler(void (*on_interrupt)(const char*)) {
  // Stored before any handler is installed, so that a signal arriving at once finds it.
  g_on_interrupt = on_interrupt;
  struct sigaction sa = {};
  sa.sa_handler = HandleSignal;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART is left out on purpose of the retry loops: a waiting system call must return EINTR
  // for them to see the flag. The reset counts per signal number, so after Ctrl-C a first SIGTERM
  // still reaches the handler.
  sa.sa_flags = SA_RESETHAND;  // the second signal ends the process
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  // A hangup ignored at start (nohup) stays ignored: the run outlives the
  // terminal it was started from.
  struct sigaction hup = {};
  if (::sigaction(SIGHUP, nullptr, &hup) == 0 && hup.sa_handler == SIG_IGN) return;
  ::sigaction(SIGHUP, &sa, nullptr);
}

std::unique_ptr<DataSource> PosixHostOs::StdinSource() {
  return std::make_unique<FdSource>(STDIN_FILENO, false);
}

// Accepts anything readable except a folder, so pipes and devices work as sources too. Opening is
// blocking: a FIFO waits here for its writer.
std::unique_ptr<DataSource> PosixHostOs::OpenSource(const std::string& path,
                                                    std::string* why) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = ErrnoText(errno);
    return nullptr;
  }
  struct stat st;
  // Stays false when fstat fails, so the source is then read in sequence only. A folder must be
  // turned away here because open() for reading succeeds on one.
  bool regular = false;
  if (::fstat(fd, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      ::close(fd);
      *why = ErrnoText(EISDIR);
      return nullptr;
    }
    regular = S_ISREG(st.st_mode);
  }
  return std::make_unique<FdSource>(fd, true, regular);
}

// Makes a file that must not exist yet; an existing name, even a dangling link, fails with EEXIST.
// The sink returned is positioned, so it supports WriteAt and knows its medium.
std::unique_ptr<DataSink> PosixHostOs::CreateNewFile(const std::string& path,
                                                     std::string* why) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW |
                                    O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                  0600);
  if (fd < 0) {
    *why = ErrnoText(errno);
    return nullptr;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    *why = ErrnoText(errno);
    ::close(fd);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = "it is not a regular file";
    ::close(fd);
    return nullptr;
  }
  ClearNonBlocking(fd);
  return std::make_unique<FdSink>(fd, true);
}

// Keeps the real standard output for data alone. After this, anything printed to descriptor 1 goes
// to standard error and cannot mix with the data. The sink is sequential, as the output may be a
// pipe.
std::unique_ptr<DataSink> PosixHostOs::TakeStdoutForData() {
  // The copy must be made before dup2 overwrites descriptor 1. The 3 asks for a number above the
  // standard streams.
  int data = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (data < 0) return nullptr;
  // If this fails, descriptor 1 is unchanged and only the copy is closed.
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    ::close(data);
    return nullptr;
  }
  return std::make_unique<FdSink>(data);
}

namespace {

// Makes fd the process's standard output and closes it. False with the
// system's reason.
bool MoveToStdout(int fd, std::string* why) {
  // fd must not be STDOUT_FILENO itself: dup2 would then do nothing and the close below would take
  // standard output away. The copy made by dup2 has no close-on-exec flag, so child programs
  // inherit it as usual.
  bool ok = ::dup2(fd, STDOUT_FILENO) >= 0;
  if (!ok) *why = ErrnoText(errno);
  ::close(fd);
  return ok;
}

}  // namespace

bool PosixHostOs::SendStdoutTo(const std::string& path,
                               const std::vector<std::string>& keep, std::string* why,
                               bool* refused) {
  *refused = false;
  // "-" joins standard output to standard error, and no file is opened.
  if (path == "-") {
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) >= 0) return true;
    *why = ErrnoText(errno);
    return false;
  }
  // Read access is needed as well, for the look at the first bytes below.
  int fd = OpenReused(path, O_RDWR, why, refused);
  if (fd < 0) return false;
  // Judged on the file opened, so that no name swapped in after a look at
  // the path can make the trace empty a file of the run.
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    *why = "cannot be examined: " + ErrnoText(errno);
    ::close(fd);
    return false;
  }
  // Files are compared by device and inode, so another spelling, a link or a second name of a kept
  // file is recognised. Empty entries and paths that do not exist are skipped.
  for (const std::string& k : keep) {
    struct stat ks;
    if (!k.empty() && ::stat(k.c_str(), &ks) == 0 && ks.st_dev == st.st_dev &&
        ks.st_ino == st.st_ino) {
      *why = "is " + k + ", which this run uses";
      *refused = true;
      ::close(fd);
      return false;
    }
  }
  char magic[4];
  // A file shorter than four bytes passes, which includes the one OpenReused has just created.
  if (::pread(fd, magic, sizeof magic, 0) == 4 && std::memcmp(magic, "VOL1", 4) == 0) {
    *why = "holds a volume";
    *refused = true;
    ::close(fd);
    return false;
  }
  // Comes after every check, because it is the first step that destroys anything: a refused file
  // keeps its content.
  if (::ftruncate(fd, 0) != 0) {
    *why = "cannot be emptied: " + ErrnoText(errno);
    ::close(fd);
    return false;
  }
  return MoveToStdout(fd, why);
}

// Like SendStdoutTo for a file that must not exist yet, so nothing has to be emptied. An empty
// path discards the output.
bool PosixHostOs::SendStdoutToNew(const std::string& path, std::string* why) {
  const int fd = path.empty()
                     ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                     : ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW |
                                                O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                              0600);
  if (fd < 0) {
    *why = ErrnoText(errno);
    return false;
  }
  struct stat st;
  // /dev/null is a device and would fail this test, so it is made only for a named file.
  if (!path.empty() && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    *why = "it is not a regular file";
    ::close(fd);
    return false;
  }
  return MoveToStdout(fd, why);
}

// True when the folder belongs to the running user and neither group nor others may write in it.
// Read access does not matter: 0755 passes, 0775 does not. An empty name means the current folder.
bool PosixHostOs::IsPrivateFolder(const std::string& dir, std::string* why) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *why = errno == ELOOP || errno == ENOTDIR
               ? std::string("is a symbolic link or not a folder")
               : ErrnoText(errno);
    return false;
  }
  struct stat st;
  const bool got = ::fstat(fd, &st) == 0;
  // Kept now because close() may change errno before the text is made.
  const int e = errno;
  ::close(fd);
  if (!got) {
    *why = ErrnoText(e);
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    *why = "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    return false;
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    *why = "others may write in it";
    return false;
  }
  return true;
}

namespace {

// Makes `dir` and the folders leading to it, each 0700 where it is made;
// then checks that `dir` itself is private.
bool MakePrivatePath(const std::string& dir, std::string* why) {
  // Starts at 1 so that the leading slash is not taken for an empty name. For "/a/b" the cuts fall
  // at 2 and 4, which makes "/a" and then "/a/b".
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at < dir.size() && dir[at] != '/') continue;
    const std::string part = dir.substr(0, at);
    // A part that exists is accepted and its mode left alone. That is why dir itself is still
    // checked at the end; the folders above it are not.
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      *why = part + ": " + ErrnoText(errno);
      return false;
    }
  }
  std::string reason;
  if (IsPrivateFolder(dir, &reason)) return true;
  *why = dir + " " + reason;
  return false;
}

}  // namespace

// Tries the user's state folder first and a fresh temporary one after that. Returns "" with *why
// only when both fail. The temporary folder is a new one at each call, so nothing kept there is
// found by a later run.
std::string PrivateStateFolder(std::string* why) {
  std::string base;
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  // Only absolute values count. A relative one would make the place depend on the current folder.
  if (state && state[0] == '/')
    base = state;
  else if (home && home[0] == '/')
    base = std::string(home) + "/.local/state";
  std::string reason;
  // A failure here is not final: reason is kept, and appears in *why only if the temporary folder
  // fails too.
  if (!base.empty()) {
    const std::string dir = base + "/orvhost";
    if (MakePrivatePath(dir, &reason)) return dir;
  }
  // No home of our own: a new folder that only this user may use, under
  // a name no one can foresee.
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") +
                        "/orvhost-XXXXXX";
  // mkdtemp replaces the six X characters in place and creates the folder with mode 0700, so
  // pattern then holds the real name.
  if (::mkdtemp(&pattern[0]) != nullptr) return pattern;
  *why = (reason.empty() ? std::string() : reason + "; ") + pattern + ": " +
         ErrnoText(errno);
  return std::string();
}

bool PosixHostOs::RenameFile(const std::string& from, const std::string& to,
                             bool replace, std::string* why) {
  // rename() swaps the name in one step, so a reader of the target sees either the old file or the
  // new one.
  if (replace) {
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    *why = ErrnoText(errno);
    return false;
  }
  // The kernel tests for the target and renames in one step. A separate test beforehand would
  // leave a gap in which another process could create the name.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                  RENAME_NOREPLACE) == 0)
    return true;
  // These three errors say that the flag is not supported here. Any other, such as EEXIST, is the
  // real answer and must not lead to the second method.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    *why = ErrnoText(errno);
    return false;
  }
  // A file system without the flag: a hard link fails the same way when
  // the name exists.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return true;
  }
  *why = ErrnoText(errno);
  return false;
}

namespace {

// Syncs what the path names through a descriptor of its own; fsync also covers data written
// through others. O_NOFOLLOW makes a link as the last part of the path an error.
bool SyncPath(const std::string& path, int flags, std::string* why) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *why = ErrnoText(errno);
    return false;
  }
  int rc;
  // Repeats on EINTR without a limit and without looking at g_interrupted, unlike SyncFd, so an
  // interrupt does not end it.
  do rc = ::fsync(fd);
  while (rc != 0 && errno == EINTR);
  const int e = errno;
  ::close(fd);
  if (rc == 0) return true;
  *why = ErrnoText(e);
  return false;
}

}  // namespace

bool PosixHostOs::SyncFile(const std::string& path, std::string* why) {
  // O_NONBLOCK keeps the open from waiting if the name turns out to be a FIFO.
  return SyncPath(path, O_RDONLY | O_NONBLOCK, why);
}

// Moves a folder to a name that must be free, even of an empty folder, which a plain rename()
// would replace without a word.
bool PosixHostOs::RenameFolder(const std::string& from, const std::string& to,
                               std::string* why) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                  RENAME_NOREPLACE) == 0)
    return true;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    *why = ErrnoText(errno);
    return false;
  }
  // Without the flag: rename() replaces only an empty folder, and a name
  // that holds anything makes it fail; an empty one in the way is refused
  // here first.
  struct stat st;
  // lstat, so that a dangling link in the way counts as a name in use.
  if (::lstat(to.c_str(), &st) == 0) {
    *why = ErrnoText(EEXIST);
    return false;
  }
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  *why = ErrnoText(errno);
  return false;
}

// Makes one level only: the parent must exist, and a name already in use fails with EEXIST.
bool PosixHostOs::CreatePrivateFolder(const std::string& path, std::string* why) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  *why = ErrnoText(errno);
  return false;
}

// Null comes with one of two answers: *kind alone when the name is no regular file, or *why when
// it could not be opened or examined. *system_error is added for failures other than a missing
// file.
std::unique_ptr<ReadOnlyFile> PosixHostOs::OpenRegular(const std::string& path,
                                                       std::string* kind, std::string* why,
                                                       std::string* system_error) {
  struct stat st;
  // Looks before opening, since merely opening a device can have effects. A failed stat is left
  // for open() to report.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    *kind = KindOf(st.st_mode);
    return nullptr;
  }
  // O_NONBLOCK: opening a FIFO without a writer would wait for one.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    *why = "cannot be opened: " + ErrnoText(e);
    // A file that is not there is no failure of the system.
    if (e != ENOENT && e != ENOTDIR) *system_error = ErrnoText(e);
    return nullptr;
  }
  // Repeated on the descriptor, as the name may have changed since stat. The size handed to FdFile
  // comes from this call and so belongs to the file opened.
  if (::fstat(fd, &st) != 0) {
    *system_error = ErrnoText(errno);
    *why = "cannot be examined: " + *system_error;
    ::close(fd);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    *kind = KindOf(st.st_mode);
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<FdFile>(fd, static_cast<uint64_t>(st.st_size));
}

// Clears away an output left by an earlier run. kNone means the name was free, kRemoved that it is
// free now, and kRefused that the file still stands, with the reason in *why.
StaleFile PosixHostOs::RemoveStaleOutput(const std::string& path, std::string* why) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return StaleFile::kNone;
    *why = "cannot be examined: " + ErrnoText(errno);
    return StaleFile::kRefused;
  }
  // What the name is decides before anything is opened: a FIFO or a
  // device is never opened, a link never followed.
  if (!S_ISREG(st.st_mode)) {
    *why = std::string("is ") + KindOf(st.st_mode) + ", not a file a restore leaves";
    return StaleFile::kRefused;
  }
  int fd = ::open(path.c_str(),
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *why = errno == ELOOP ? std::string("is a symbolic link, not a file a restore leaves")
                          : "cannot be opened: " + ErrnoText(errno);
    return StaleFile::kRefused;
  }
  // Judged again on the file opened: the name may have changed meanwhile.
  bool ok = false;
  // Each test runs only if those before it passed, and the lock comes last, so a file of the wrong
  // type or owner is not locked. A writer that took HoldFile's lock on the file makes flock fail
  // with EWOULDBLOCK.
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
  // Done while the lock is still held, so that no other process using these locks can claim the
  // file between the test and the removal. Closing the descriptor afterwards gives the lock up.
  if (ok && ::unlink(path.c_str()) != 0) {
    *why = "cannot be removed: " + ErrnoText(errno);
    ok = false;
  }
  ::close(fd);
  return ok ? StaleFile::kRemoved : StaleFile::kRefused;
}

// Locks a file for as long as the returned handle stays open, which is what RemoveStaleOutput
// notices. -1 means no hold was taken; ReleaseHold accepts it.
long long PosixHostOs::HoldFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  // LOCK_NB makes a file locked elsewhere fail at once and not wait.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void PosixHostOs::ReleaseHold(long long hold) {
  if (hold >= 0) ::close(static_cast<int>(hold));
}

// Follows links and compares device and inode, since inode numbers repeat across file systems.
// False when either path cannot be examined, so false does not prove two different files.
bool PosixHostOs::SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Counts the blocks open to ordinary users, without those reserved for root. Both factors are
// widened before multiplying: 2,000,000 blocks of 4096 bytes are 8,192,000,000, more than 32 bits
// hold.
bool PosixHostOs::FreeSpace(const std::string& dir, uint64_t* bytes, std::string* why) {
  struct statvfs st;
  if (::statvfs(dir.empty() ? "." : dir.c_str(), &st) != 0) {
    *why = ErrnoText(errno);
    return false;
  }
  *bytes = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
  return true;
}

bool PosixHostOs::RemoveFile(const std::string& path, std::string* why) {
  if (::unlink(path.c_str()) == 0) return true;
  *why = ErrnoText(errno);
  return false;
}

// rmdir takes only an empty folder, so nothing inside can be lost by this call.
bool PosixHostOs::RemoveFolder(const std::string& path, std::string* why) {
  if (::rmdir(path.c_str()) == 0) return true;
  *why = ErrnoText(errno);
  return false;
}

// With follow false a link is described itself, not its target. False is kept for real failures.
bool PosixHostOs::Stat(const std::string& path, bool follow, FileStat* out,
                       std::string* why) {
  *out = FileStat();
  struct stat st;
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    // A missing file is an answer, not a failure: the result is true and *out keeps its default
    // values, by which the caller must recognise it.
    if (errno == ENOENT || errno == ENOTDIR) return true;
    *why = ErrnoText(errno);
    return false;
  }
  out->type = TypeOf(st.st_mode);
  // For folders, links and devices st_size does not give the length of file content, so 0 is
  // reported.
  out->size = out->type == FileStat::kRegular ? static_cast<uint64_t>(st.st_size) : 0;
  out->mine = st.st_uid == ::geteuid();
  out->links = static_cast<uint64_t>(st.st_nlink);
  out->device = static_cast<uint64_t>(st.st_dev);
  return true;
}

// Fills *out in the order the file system gives, without "." and "..". When reading fails part
// way, the entries found so far stay in *out although the result is false.
bool PosixHostOs::ListFolder(const std::string& path, std::vector<FolderEntry>* out,
                             std::string* why) {
  out->clear();
  int fd = ::open(path.empty() ? "." : path.c_str(),
                  O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // From here the stream owns fd, and closedir closes it. Only when fdopendir fails must fd be
  // closed directly.
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!d) {
    *why = ErrnoText(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  for (;;) {
    // readdir returns null both at the end and on an error, and sets errno only for the error. It
    // must be cleared before each call, because the fstatat below may have left a value.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) break;
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    FolderEntry entry;
    entry.name = name;
    // The type from the folder's own record where it has one, else from
    // the name itself (never through a link).
    struct stat st;
    if (e->d_type != DT_UNKNOWN)
      entry.type = TypeOf(DTTOIF(e->d_type));
    else if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
      entry.type = TypeOf(st.st_mode);
    else if (errno == ENOENT)
      continue;  // removed since it was listed
    // An entry whose type could not be found for a reason other than removal is still listed, with
    // the default type.
    out->push_back(std::move(entry));
  }
  // Saved before closedir can change it; 0 here means the end was reached normally.
  const int e = errno;
  ::closedir(d);
  if (e != 0) {
    *why = ErrnoText(e);
    return false;
  }
  return true;
}

std::string ErrnoText(int err) {
  // Errors typical of network file systems and quotas get plainer words than strerror has for
  // them; all the rest use the system's text.
  switch (err) {
    case ESTALE: return "a stale file handle: the network file system lost the file";
    case ENOTCONN: return "the file system is no longer connected";
    case ECONNABORTED: return "the connection to the file system was aborted";
    case EDQUOT: return "the disk quota is exceeded";
    default: return std::strerror(err);
  }
}

// Makes names created, renamed or removed in the folder durable; syncing a file does not by itself
// do that for its name.
bool PosixHostOs::SyncFolder(const std::string& dir, std::string* why) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(),
                  O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *why = ErrnoText(errno);
    return false;
  }
  // Uses the bounded retry of SyncFd, so an interrupt can end it. The errno saved afterwards has
  // meaning only when rc is not 0.
  int rc = SyncFd(fd);
  // A file system that cannot sync a folder (EINVAL) keeps its names by
  // other means; there is nothing more to ask of it.
  const int e = errno;
  ::close(fd);
  if (rc == 0 || e == EINVAL) return true;
  *why = ErrnoText(e);
  return false;
}

// Follows links, so a link to a device counts as one. A path that cannot be examined gives false.
bool IsDeviceFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 &&
         (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode));
}

FileLock::Result PosixHostOs::TakeLock(const std::string& path, const std::string& note,
                                       std::string* holder, std::string* why,
                                       long long* handle) {
  // The holder removes the file when it ends, so the file locked must
  // still be the one of that name; a few rounds settle a race with that.
  for (int round = 0; round < 8; ++round) {
    bool refused = false;
    // Creates the lock file when it is missing. A file refused by the reuse rule is final and is
    // not tried again for reading alone.
    int fd = OpenReused(path, O_RDWR, why, &refused);
    // On read-only media a lock file already there still takes a lock.
    if (fd < 0 && !refused && (errno == EROFS || errno == EACCES))
      fd = OpenReused(path, O_RDONLY, why, &refused);
    if (fd < 0) return refused ? FileLock::kRefused : FileLock::kUnavailable;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // Kept before ReadNote and close() can change it. The note is read without the lock, so
      // *holder may be empty when the holder has not written it yet.
      int e = errno;
      *holder = ReadNote(fd);
      ::close(fd);
      if (e == EWOULDBLOCK) return FileLock::kBusy;
      *why = ErrnoText(e);
      return FileLock::kUnavailable;
    }
    // Held: the file locked must still be the one of that name, and still
    // one that the rule lets this run use.
    struct stat held, named;
    // If the old holder removed the file after it was opened here, this lock is on a file without
    // that name, and another run could lock a new one beside it. Such a lock is dropped and a new
    // round begun.
    if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0 ||
        held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
      ::close(fd);
      continue;
    }
    // Owner and link count may have changed since OpenReused looked, so the data read under the
    // lock is judged again.
    std::string problem = ReuseProblem(held);
    if (!problem.empty()) {
      ::close(fd);
      *why = problem;
      return FileLock::kRefused;
    }
    // Only now, held, does the note replace one that a killed run left.
    if (::ftruncate(fd, 0) == 0) {
      // Reached only if the file could be emptied. With the read-only descriptor of the second try
      // that fails, and the lock is taken all the same, without a note.
      ssize_t w = ::pwrite(fd, note.data(), note.size(), 0);
      (void)w;  // the note only helps a second run's message
    }
    *handle = fd;
    // The descriptor stays open on purpose: it is the lock, and the caller must give it back to
    // ReleaseLock.
    return FileLock::kTaken;
  }
  *why = "its lock file keeps changing";
  return FileLock::kUnavailable;
}

void PosixHostOs::ReleaseLock(const std::string& path, long long handle) {
  // Removed only while the name is still the file held.
  struct stat held, named;
  // The name is removed before the descriptor is closed, so the lock still holds at that moment. A
  // run that had already opened the old file then gets its lock, finds the name gone and goes
  // round again in TakeLock.
  const int fd = static_cast<int>(handle);
  if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
      held.st_dev == named.st_dev && held.st_ino == named.st_ino)
    ::unlink(path.c_str());
  ::close(fd);
}

int ProcessId() { return static_cast<int>(::getpid()); }

void SleepMilliseconds(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Asks standard error, since standard output may be redirected to a file or carry data. The
// fallback serves when it is no terminal or reports a width of 0.
int TerminalWidth(int fallback) {
  struct winsize ws;
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return fallback;
  return ws.ws_col;
}

// Turns a reason given in Windows terms into this system's own words. Returns "" for a reason not
// in the table, which leaves the caller to choose what to show.
std::string HostTextOfLibraryReason(const std::string& reason) {
  // The library's Windows texts and codes, and the errno of each.
  struct Match {
    unsigned code;
    const char* text;
    int err;
  };
  static const Match kMatches[] = {
      {2, "The system cannot find the file specified.", ENOENT},
      {3, "The system cannot find the path specified.", ENOENT},
      {5, "Access is denied.", EACCES},
      {6, "The handle is invalid.", EBADF},
      {8, "Not enough memory resources are available to process this command.", ENOMEM},
      {19, "The media is write protected.", EROFS},
      {32, "The process cannot access the file because it is being used by another process.",
       EBUSY},
      {80, "The file exists.", EEXIST},
      {87, "The parameter is incorrect.", EINVAL},
      {50, "The request is not supported.", ENOTSUP},
      {112, "There is not enough space on the disk.", ENOSPC},
      {170, "The requested resource is in use.", EBUSY},
      {206, "The filename or extension is too long.", ENAMETOOLONG},
      {223, "The file size exceeds the limit allowed and cannot be saved.", EFBIG},
  };
  // True when the reason is digits alone, that is a code and not a text. An empty reason is
  // excluded because find_first_not_of finds nothing in it either.
  const bool bare = !reason.empty() && reason.find_first_not_of("0123456789") == std::string::npos;
  for (const Match& m : kMatches) {
    // The match is exact in both forms. "5" finds the entry with code 5 and gives the text of
    // EACCES followed by " (system error 5)"; "Access is denied." gives that text alone; "05"
    // matches nothing.
    if (bare ? reason == std::to_string(m.code) : reason == m.text)
      return ErrnoText(m.err) + (bare ? " (system error " + reason + ")" : std::string());
  }
  return std::string();
}

}  // namespace orvhost
