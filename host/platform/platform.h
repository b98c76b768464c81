// The operating-system services orvhost needs beyond standard C++:
// loading the library, signals, the standard streams as raw byte channels,
// terminal detection, new files, renames and lock files. The file, folder,
// stream, signal and terminal calls forward to CurrentHostOs() (host_os.h),
// so that a test can stand in for the system; the rest is the platform's
// own file (platform_posix.cc, platform_win32.cc).
#ifndef ORVHOST_PLATFORM_H
#define ORVHOST_PLATFORM_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/host_os.h"

namespace orvhost {

// Loads a shared library by path; null with *error filled on failure.
void* LoadSharedLibrary(const std::string& path, std::string* error);
void* FindSymbol(void* lib, const char* name);

// The directory holding the running executable (no trailing separator).
std::string ExecutableDir();
// File name of the library in this platform's spelling.
const char* LibraryFileName();
// The path separator the library expects in device names.
char PathSeparator();

// `dir` and a name in it joined by the platform's separator (none added
// after one `dir` already ends in; the name alone when `dir` is empty).
std::string JoinPath(const std::string& dir, const std::string& name);
// The absolute, normalised spelling of a folder, without a trailing
// separator; `dir` as given when the working folder cannot be had.
std::string AbsoluteDir(const std::string& dir);
// The folder part of a path ("" when it has none), as the system splits it.
std::string ParentOf(const std::string& path);
// The last name of a path ("" when it ends in a separator).
std::string LeafOf(const std::string& path);
// Whether `name` ends in `tail` ("x.trace" in ".trace").
bool EndsWith(const std::string& name, const std::string& tail);
// A path in the spelling the seam's calls take: as it is on POSIX, in the
// ANSI code page on Windows (where a path listed by std::filesystem is
// wide, and path::string() would give UTF-8).
std::string SystemName(const std::filesystem::path& path);

// Makes the process safe to run with closed standard descriptors: any of
// 0, 1 and 2 that is closed is opened on the null device (so that no file
// the run opens can take its number), and a write to a closed pipe fails
// with an error instead of ending the process.
void SecureStandardStreams();

// Calls on_interrupt(name) (which must only set flags) on Ctrl-C, and on
// SIGTERM and SIGHUP (a closed console window on Windows); name is the
// signal's name. A second signal ends the process the usual way.
void InstallInterruptHandler(void (*on_interrupt)(const char* name));
// True once an interrupt has arrived; blocking reads of standard input
// give up then.
bool InterruptArrived();

bool StdinIsTerminal();
bool StdoutIsTerminal();
bool StderrIsTerminal();
// The width in columns of the terminal on standard error (ioctl
// TIOCGWINSZ; on Windows its console's window); `fallback` when it is
// none or the system does not say.
int TerminalWidth(int fallback);

// Standard input as a binary data source.
std::unique_ptr<DataSource> StdinSource();
// A file opened for reading (positioned reads when it is a regular file);
// null with the reason in *why.
std::unique_ptr<DataSource> OpenFileSource(const std::string& path,
                                           std::string* why);
// A new file, created owner-only (never through a link, never blocking,
// checked to be a regular file once open), with positioned writes; fails
// (null, *why) when the name exists.
std::unique_ptr<DataSink> CreateNewFile(const std::string& path,
                                        std::string* why);
// Takes standard output for data: the original stream becomes the returned
// binary sink and the process's standard output is pointed at standard
// error until the trace is sent elsewhere. Call before loading the library.
std::unique_ptr<DataSink> TakeStdoutForData();

// The rule for a name that orvhost reuses from one run to the next (the
// lock, the trace): an existing file is used only when it is a regular
// file of the running user with one link, reached through no symbolic link
// (on Windows: no reparse point); a new one is created owner-only.

// Points the process's standard output, where the library writes its
// trace, at `path` (or, for "-", at standard error). The file is opened
// under the reuse rule, without emptying it and without ever blocking (a
// FIFO is refused); then, on the opened file, it is refused when it is one
// of `keep` (under any name) or holds a volume; only then is it emptied.
// False with the reason in *why, worded to follow the file's name; *refused
// tells a file there that the rule refuses from one that cannot be made (a
// read-only folder, a missing folder).
bool SendStdoutTo(const std::string& path, const std::vector<std::string>& keep,
                  std::string* why, bool* refused);

// Points the process's standard output at a new file made at `path`
// under the rule of CreateNewFile (owner-only, never an existing name,
// never through a link), or at the null device for "". False with the
// reason in *why; EEXIST's text when the name is taken.
bool SendStdoutToNew(const std::string& path, std::string* why);

// Whether `dir` is a folder where no one but the running user can put or
// swap a file: a real folder (not a link) of that user, which neither its
// group nor others may write. On Windows: a real folder, no reparse point.
// False with the reason in *why.
bool IsPrivateFolder(const std::string& dir, std::string* why);

// The running user's own folder for files orvhost keeps outside a set:
// $XDG_STATE_HOME/orvhost, or ~/.local/state/orvhost (%LOCALAPPDATA%\orvhost
// on Windows), made 0700 where missing and checked to be private; when
// there is none, a new private folder made with mkdtemp in the temporary
// folder. Empty with the reason in *why when none can be had.
std::string PrivateStateFolder(std::string* why);

// Renames a file; with `replace` false it fails when `to` exists, even if
// it appears meanwhile.
bool RenameFile(const std::string& from, const std::string& to, bool replace,
              std::string* why);

// Durability of a set's files and folders. SyncFile makes the data of the
// regular file at `path` durable, SyncFolder the names in a folder (posix:
// fsync of the file, or of the folder opened as one; Windows:
// FlushFileBuffers on the file; a folder's names there are made durable by
// the write-through rename). False with the system's reason in *why.
bool SyncFile(const std::string& path, std::string* why);
bool SyncFolder(const std::string& path, std::string* why);
// Renames a folder in one step, failing when `to` exists; on Windows with
// MOVEFILE_WRITE_THROUGH, so that the rename is on the disk when it
// returns. False with *why.
bool RenameFolder(const std::string& from, const std::string& to,
                  std::string* why);
// Creates a folder that only its owner may use (0700). False with *why,
// also when the name exists.
bool CreatePrivateFolder(const std::string& path, std::string* why);
// Whether `path` is a real folder (not a link or another kind of file)
// that belongs to the running user.
bool IsOwnFolder(const std::string& path);

// The system's text for the last failed C library call (errno).
std::string LastErrorText();
// The system's text for errno value `err`; the errors of a network or
// quota-limited file system (a stale handle, a lost connection, a quota)
// are named for what they are.
std::string ErrnoText(int err);
// The system's own text for a reason the library gives in its Windows
// words ("Access is denied.", or a bare code such as "170"), for
// orvhost's messages: on POSIX the strerror text of the matching errno,
// with the code kept after a bare one; "" where there is no match, and
// always on Windows, whose texts these are.
std::string HostTextOfLibraryReason(const std::string& reason);


// How many times in a row a read interrupted before it moved a byte
// (EINTR) is repeated before it counts as failed, as the library does.
constexpr int kInterruptedReadTries = 100;

// Reads n bytes from `offset` through read_at(buf, count, offset), which
// returns the count, 0 at the end of the file, or -1 with errno set. A
// short count is continued; an interrupted call is repeated, up to
// kInterruptedReadTries times in a row and never once stop() is true (an
// interrupt has come). Returns the bytes read, fewer than n only where the
// file ends, or -1 with errno set (EINTR when the tries ran out or the run
// is stopping).
template <typename ReadAtFn>
long long ReadFully(ReadAtFn&& read_at, void* buf, size_t n, uint64_t offset,
                    bool (*stop)() = InterruptArrived) {
  char* p = static_cast<char*>(buf);
  size_t got = 0;
  int interrupted = 0;
  while (got < n) {
    if (stop()) {
      errno = EINTR;
      return -1;
    }
    long long r = read_at(p + got, n - got, offset + got);
    if (r < 0) {
      if (errno == EINTR && ++interrupted < kInterruptedReadTries) continue;
      return -1;
    }
    if (r == 0) break;
    if (static_cast<unsigned long long>(r) > n - got) {  // no read does that
      errno = EIO;
      return -1;
    }
    interrupted = 0;
    got += static_cast<size_t>(r);
  }
  return static_cast<long long>(got);
}

// True when the path names a character or block device.
bool IsDeviceFile(const std::string& path);

int ProcessId();

// The UTC time `seconds` after 1970 in ISO 8601: "2026-12-25T01:35:06Z",
// or with `compact` "20261225T013506Z" (for file names).
std::string UtcTimeText(uint64_t seconds, bool compact);
// Seconds since 1970, UTC.
uint64_t UtcNowSeconds();

void SleepMilliseconds(int ms);

}  // namespace orvhost

#endif
