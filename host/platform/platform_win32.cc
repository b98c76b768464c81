// Win32 implementation of the platform services and of the host OS seam.
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace orvhost {
namespace {

// Set once an interrupt handler is installed. It is called on the thread Windows starts for a
// console event, not on the thread doing the work, so whatever it does must be fit to run beside
// the main work.
void (*g_on_interrupt)(const char*) = nullptr;
// Counts the console events accepted so far and is never reset. HandleConsoleCtrl writes it from
// the handler's thread, while HandleSource::Read and InterruptArrived poll it from the working
// side, so the count is raised with an interlocked call.
volatile LONG g_interrupts = 0;

// The first event raises the count, reports its name and returns TRUE, which keeps the process
// alive so that the run can wind down by itself. Returning FALSE passes the event on to the next
// handler, in the end the system's own.
BOOL WINAPI HandleConsoleCtrl(DWORD type) {
  const char* name = nullptr;
  switch (type) {
    case CTRL_C_EVENT: name = "Ctrl-C"; break;
    case CTRL_BREAK_EVENT: name = "Ctrl-Break"; break;
    case CTRL_CLOSE_EVENT: name = "the console closing"; break;
    // Other events, such as logoff and shutdown, are passed on before the count is touched, so
    // they do not make a running read stop.
    default: return FALSE;
  }
  // The second one falls through to the default handler, which ends the
  // process.
  if (InterlockedIncrement(&g_interrupts) > 1) return FALSE;
  // The count is already raised here, so a callback that makes the working side look at
  // InterruptArrived finds it true.
  if (g_on_interrupt) g_on_interrupt(name);
  // The system ends the process once this handler returns from a close
  // event: hold it, within the system's grace period, so that the run can
  // stop and remove its partial files first (its exit ends the process).
  if (type == CTRL_CLOSE_EVENT) ::Sleep(4500);
  return TRUE;
}

// Takes the code as an argument because FormatMessageA may change the thread's last error: callers
// fetch GetLastError first. The result is never empty, so callers can append it to a prefix
// without testing it.
std::string WinErrorText(DWORD code) {
  char* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the pointer
  // argument, hence the odd cast and the LocalFree below. IGNORE_INSERTS is needed because
  // messages containing %1 would otherwise ask for arguments that are not passed.
  DWORD n = ::FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string s = n && text ? std::string(text, n) : std::string();
  if (text) ::LocalFree(text);
  // System messages end in a full stop and a line break. Code 5 on an English system gives "Access
  // is denied." plus CR LF, which becomes "Access is denied" and so fits inside a longer sentence.
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' ||
                        s.back() == ' ' || s.back() == '.'))
    s.pop_back();
  if (s.empty()) s = "system error " + std::to_string(code);
  return s;
}

// Why a file orvhost reuses must not be used, "" when it may: a reparse
// point (a link or junction, opened as itself), a folder, anything that is
// no disk file, or a file with more than one name. (Who may use a file is
// said by its access list here; the owner-only rule is the folder's.)
std::string ReuseProblem(HANDLE h) {
  if (::GetFileType(h) != FILE_TYPE_DISK) return "is not a regular file";
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info))
    return "cannot be examined: " + WinErrorText(::GetLastError());
  // Tested before the folder bit because a junction carries both bits and should be reported as a
  // link.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return "is a reparse point (a link)";
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    return "is a directory, not a regular file";
  // A second name would mean that emptying this file also empties what another path shows. A count
  // of 2 yields "has 2 names (hard links)".
  if (info.nNumberOfLinks != 1)
    return "has " + std::to_string(info.nNumberOfLinks) + " names (hard links)";
  return std::string();
}

// What is at `path` before it is opened: a reparse point or a folder is
// refused by its attributes alone. "" when nothing is there or a file is.
std::string NameProblem(const std::string& path) {
  const DWORD attrs = ::GetFileAttributesA(path.c_str());
  // A failed query of whatever cause counts as no problem here; the open that follows in the
  // caller meets the same cause and reports it.
  if (attrs == INVALID_FILE_ATTRIBUTES) return std::string();
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return "is a reparse point (a link)";
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return "is a directory, not a regular file";
  return std::string();
}

// Compares volume serial number and file index, which identify a file whatever path leads to it,
// so different spellings, hard links and followed links all match. Any failure to open or query
// gives false, meaning "not shown to be the same".
bool SameFileAs(HANDLE h, const std::string& other) {
  // Asking for no access rights is enough to read the identity and does not clash with another
  // opener's share mode. FILE_FLAG_BACKUP_SEMANTICS is what lets a folder be opened too.
  HANDLE o = ::CreateFileA(other.c_str(), 0,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (o == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION a, b;
  // Both handles are still open during the comparison, so neither file index can be given to
  // another file in between.
  const bool same = ::GetFileInformationByHandle(h, &a) &&
                    ::GetFileInformationByHandle(o, &b) &&
                    a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                    a.nFileIndexHigh == b.nFileIndexHigh &&
                    a.nFileIndexLow == b.nFileIndexLow;
  ::CloseHandle(o);
  return same;
}

// GetConsoleMode succeeds on console handles alone, so a stream redirected to a file, a pipe or
// NUL counts as no terminal.
bool IsTerminalHandle(DWORD which) {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(which), &mode) != 0;
}

// Splits a 64-bit offset into the two halves the Win32 calls take: 0x100000005 gives Offset 5 and
// OffsetHigh 1. The files here are opened without FILE_FLAG_OVERLAPPED, so a call given this
// structure still finishes before it returns.
OVERLAPPED At(uint64_t offset) {
  OVERLAPPED o = {};
  o.Offset = static_cast<DWORD>(offset);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

// Reads a handle in sequence or, for disk files, at given offsets. An owned handle is closed by
// the destructor; standard input is wrapped unowned and stays open.
class HandleSource : public DataSource {
 public:
  HandleSource(HANDLE h, bool owned, bool regular = false)
      : h_(h), owned_(owned), regular_(regular) {}
  ~HandleSource() override {
    if (owned_) ::CloseHandle(h_);
  }
  // Returns the bytes read, 0 at end of input, or -1. One call may deliver fewer bytes than asked
  // for, as pipes and consoles often do, so callers must not take a short count as the end.
  long long Read(void* buf, size_t n) override {
    // Stops a long copy at its next read after an interrupt. errno is not set on this path, so
    // InterruptArrived is what tells it from a read error.
    if (g_interrupts > 0) return -1;
    DWORD got = 0;
    // ReadFile counts in 32 bits, so a larger size_t must be capped before the cast. Without the
    // cap a request for exactly 4 GiB would become 0 and look like end of input.
    DWORD want = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
    if (!::ReadFile(h_, buf, want, &got, nullptr)) {
      // A pipe whose writer has gone reads as end of input.
      DWORD e = ::GetLastError();
      if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return 0;
      errno = EIO;
      return -1;
    }
    return got;
  }
  // Offsets mean something on disk files but not on pipes or consoles, so OpenSource sets this
  // from the handle's file type and StdinSource leaves it false.
  bool CanReadAt() const override { return regular_; }
  long long ReadAt(void* buf, size_t n, uint64_t offset) override {
    HANDLE h = h_;
    // The lambda makes one capped read at one offset and ReadFully drives it over the range.
    // Unlike Read, this path does not look at the interrupt count.
    return ReadFully(
        [h](void* p, size_t count, uint64_t at) -> long long {
          DWORD part = 0;
          DWORD want = count > 0x40000000u ? 0x40000000u
                                           : static_cast<DWORD>(count);
          OVERLAPPED o = At(at);
          if (::ReadFile(h, p, want, &part, &o)) return part;
          // With an explicit offset, a read starting at or past the end fails with
          // ERROR_HANDLE_EOF instead of succeeding with 0 bytes, so it is turned into the usual 0.
          if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
          errno = EIO;
          return -1;
        },
        buf, n, offset);
  }

 private:
  HANDLE h_;
  bool owned_;
  bool regular_;
};

// Must run straight after the failing call, before anything else changes the last error. Both pipe
// errors mean the reader has gone and become EPIPE, both full-disk errors become ENOSPC, and the
// rest become EIO.
int WriteErrno() {
  DWORD e = ::GetLastError();
  return e == ERROR_BROKEN_PIPE || e == ERROR_NO_DATA ? EPIPE
         : e == ERROR_DISK_FULL || e == ERROR_HANDLE_DISK_FULL ? ENOSPC
                                                              : EIO;
}

// Writes a handle in sequence or at given offsets. After Close the handle is null, which makes a
// second Close, including the destructor's, a harmless success.
class HandleSink : public DataSink {
 public:
  HandleSink(HANDLE h, bool owned, bool positioned = false)
      : h_(h), owned_(owned), positioned_(positioned) {}
  ~HandleSink() override { Close(); }
  // Loops until everything is written: 2.5 GiB goes out as 1 GiB, 1 GiB and 0.5 GiB if each call
  // takes all it is given. On failure part of the data may already be out. A length of 0 succeeds
  // without a call.
  bool Write(const void* buf, size_t n) override {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
      DWORD put = 0;
      DWORD want = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
      // A successful write of 0 bytes is treated as a failure, since going round again without
      // progress could loop for ever.
      if (!::WriteFile(h_, p, want, &put, nullptr) || put == 0) {
        errno = WriteErrno();
        return false;
      }
      p += put;
      n -= put;
    }
    return true;
  }
  bool CanWriteAt() const override { return positioned_; }
  bool Sync() override {
    // Checked for null so that a sync after Close reports EBADF instead of handing a null handle
    // to the system.
    if (h_ != nullptr && ::FlushFileBuffers(h_)) return true;
    errno = h_ != nullptr ? WriteErrno() : EBADF;
    return false;
  }
  bool WriteAt(const void* buf, size_t n, uint64_t offset) override {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
      DWORD put = 0;
      DWORD want = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
      // Rebuilt on each pass because the offset moves on by what the previous pass wrote.
      OVERLAPPED o = At(offset);
      if (!::WriteFile(h_, p, want, &put, &o) || put == 0) {
        errno = WriteErrno();
        return false;
      }
      p += put;
      offset += put;
      n -= put;
    }
    return true;
  }
  // Reports whether closing an owned handle succeeded, so callers that care must call it
  // themselves: the destructor drops the result. An unowned handle is flushed and let go, but
  // stays open for its owner.
  bool Close() override {
    if (h_ == nullptr) return true;
    bool ok = true;
    if (owned_) {
      ok = ::CloseHandle(h_) != 0;
      if (!ok) errno = EIO;
    } else {
      ::FlushFileBuffers(h_);  // fails harmlessly on pipes and consoles
    }
    h_ = nullptr;
    return ok;
  }

 private:
  HANDLE h_;
  bool owned_;
  bool positioned_;
};

// The Win32 backend of the host OS seam.
class WinHostOs final : public HostOs {
 public:
  std::unique_ptr<DataSource> OpenSource(const std::string& path,
                                         std::string* why) override;
  std::unique_ptr<DataSink> CreateNewFile(const std::string& path,
                                          std::string* why) override;
  std::unique_ptr<ReadOnlyFile> OpenRegular(const std::string& path, std::string* kind,
                                            std::string* why,
                                            std::string* system_error) override;
  StaleFile RemoveStaleOutput(const std::string& path, std::string* why) override;
  // Holding a file is not done on this platform: -1 is returned for every path, and ReleaseHold
  // accordingly has nothing to undo.
  long long HoldFile(const std::string&) override { return -1; }
  void ReleaseHold(long long) override {}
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
  bool InterruptArrived() override { return g_interrupts > 0; }
  bool IsTerminal(int stream) override {
    // Stream numbers follow the C convention of 0, 1 and 2; any number other than 0 or 1 is taken
    // as standard error.
    return IsTerminalHandle(stream == 0   ? STD_INPUT_HANDLE
                            : stream == 1 ? STD_OUTPUT_HANDLE
                                          : STD_ERROR_HANDLE);
  }
};

// ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND: nothing there.
bool NotThere(DWORD e) {
  return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
}

// A disk file open for reading, with its size as measured at opening. It owns the handle; Close
// exists so that a failure can be reported, and the destructor closes what was not closed
// explicitly.
class DiskFile final : public ReadOnlyFile {
 public:
  DiskFile(HANDLE h, uint64_t size) : h_(h), size_(size) {}
  ~DiskFile() override {
    if (h_ != nullptr) ::CloseHandle(h_);
  }
  uint64_t size() const override { return size_; }
  long long ReadAt(void* buf, size_t n, uint64_t offset, std::string* why) override {
    HANDLE h = h_;
    // Keeps the Win32 code of a failed read beyond the lambda, since errno carries just EIO and
    // later calls may change the last error.
    DWORD failure = 0;
    long long got = ReadFully(
        [h, &failure](void* p, size_t count, uint64_t at) -> long long {
          OVERLAPPED o = {};
          o.Offset = static_cast<DWORD>(at);
          o.OffsetHigh = static_cast<DWORD>(at >> 32);
          DWORD want = count > 0x40000000u ? 0x40000000u : static_cast<DWORD>(count);
          DWORD part = 0;
          if (::ReadFile(h, p, want, &part, &o)) return part;
          if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
          failure = ::GetLastError();
          errno = EIO;
          return -1;
        },
        buf, n, offset);
    // A nonzero code means that ReadFile itself failed and has the more exact text; otherwise
    // errno is all there is to explain the failure.
    if (got < 0) *why = failure ? WinErrorText(failure) : ErrnoText(errno);
    return got;
  }
  bool Close(std::string* why) override {
    if (h_ == nullptr) return true;
    BOOL ok = ::CloseHandle(h_);
    // Cleared even when CloseHandle fails, so that the destructor does not try the same handle
    // again.
    h_ = nullptr;
    if (!ok) *why = WinErrorText(::GetLastError());
    return ok != 0;
  }

 private:
  HANDLE h_;
  uint64_t size_;
};

// The order decides when several bits are set: a junction is both a reparse point and a folder,
// and is reported as a link so that a walk over folders does not take it for a plain one.
FileStat::Type TypeOf(DWORD attrs) {
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return FileStat::kLink;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return FileStat::kFolder;
  if (attrs & FILE_ATTRIBUTE_DEVICE) return FileStat::kDevice;
  return FileStat::kRegular;
}

}  // namespace

// One instance serves the whole process, built at the first call. Callers borrow the pointer and
// must not delete it.
HostOs* PlatformHostOs() {
  static WinHostOs os;
  return &os;
}

// Returns null on failure. The error text is optional here, so a caller that just probes for a
// library may pass null.
void* LoadSharedLibrary(const std::string& path, std::string* error) {
  HMODULE lib = ::LoadLibraryA(path.c_str());
  if (!lib && error) *error = WinErrorText(::GetLastError());
  return reinterpret_cast<void*>(lib);
}

// Gives null when the library does not export the name. `lib` must come from LoadSharedLibrary, as
// it is cast straight back to a module handle.
void* FindSymbol(void* lib, const char* name) {
  return reinterpret_cast<void*>(
      ::GetProcAddress(static_cast<HMODULE>(lib), name));
}

std::string ExecutableDir() {
  char buf[MAX_PATH];
  DWORD n = ::GetModuleFileNameA(nullptr, buf, sizeof buf);
  // A path too long for the buffer is cut and reported with a length equal to the buffer's size,
  // so >= catches it. The current folder then stands in for a cut, wrong path.
  if (n == 0 || n >= sizeof buf) return ".";
  std::string path(buf, n);
  // Accepts both separators: "C:\tools\orvhost.exe" gives "C:\tools".
  size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? "." : path.substr(0, cut);
}

const char* LibraryFileName() { return "liborvbr.dll"; }

// Converts the UTF-16 path to the ANSI code page, the encoding that the A-suffixed calls in this
// file expect by default. Characters the code page lacks are replaced, so the result need not lead
// back to the same file.
std::string SystemName(const std::filesystem::path& path) {
  const std::wstring& wide = path.native();
  // Answered early because WideCharToMultiByte treats a length of 0 as an error.
  if (wide.empty()) return std::string();
  // The first call measures and the second fills. The length is passed explicitly, so no
  // terminator is counted and the string has exactly n bytes; a failed measurement gives an empty
  // string.
  const int n = ::WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    ::WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), &out[0], n,
                          nullptr, nullptr);
  return out;
}
char PathSeparator() { return '\\'; }

// Gives each missing standard stream the NUL device, so that later code can read or write it
// without checking. Streams that are already set are left alone. The NUL handles stay open for the
// life of the process.
void SecureStandardStreams() {
  const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (DWORD w : which) {
    HANDLE h = ::GetStdHandle(w);
    if (h != nullptr && h != INVALID_HANDLE_VALUE) continue;
    HANDLE null = ::CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (null != INVALID_HANDLE_VALUE) ::SetStdHandle(w, null);
  }
}

void WinHostOs::InstallInterruptHandler(void (*on_interrupt)(const char*)) {
  // Set before the handler is registered, so an event arriving at once already finds its callback.
  g_on_interrupt = on_interrupt;
  ::SetConsoleCtrlHandler(HandleConsoleCtrl, TRUE);
}

// Unowned, so destroying the source leaves standard input open for the process, and not readable
// at offsets even when it is redirected from a file.
std::unique_ptr<DataSource> WinHostOs::StdinSource() {
  return std::make_unique<HandleSource>(::GetStdHandle(STD_INPUT_HANDLE),
                                        false);
}

std::unique_ptr<DataSource> WinHostOs::OpenSource(const std::string& path,
                                                  std::string* why) {
  // Sharing reading alone makes the open fail while another program has the file open for writing,
  // and keeps new writers out as long as the source lives.
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *why = WinErrorText(::GetLastError());
    return nullptr;
  }
  return std::make_unique<HandleSource>(h, true,
                                        ::GetFileType(h) == FILE_TYPE_DISK);
}

std::unique_ptr<DataSink> WinHostOs::CreateNewFile(const std::string& path,
                                                   std::string* why) {
  // CREATE_NEW fails if the name exists, so nothing is overwritten, and the reparse flag keeps a
  // link at the name from being followed. Sharing nothing keeps others out while it is written;
  // RemoveStaleOutput relies on this to notice a file still in use.
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *why = WinErrorText(::GetLastError());
    return nullptr;
  }
  // Some names open a device instead of making a file, and writes at offsets, which this sink
  // promises, need a disk file.
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    ::CloseHandle(h);
    *why = "it is not a regular file";
    return nullptr;
  }
  return std::make_unique<HandleSink>(h, true, true);
}

// Hands the real standard output to the caller for data and points the process's standard output
// at standard error, so that trace text cannot mix with the data. A second call would get the
// standard error handle. Returns null when there is no standard output.
std::unique_ptr<DataSink> WinHostOs::TakeStdoutForData() {
  HANDLE data = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (data == nullptr || data == INVALID_HANDLE_VALUE) return nullptr;
  // The library looks the handle up for every trace line.
  ::SetStdHandle(STD_OUTPUT_HANDLE, ::GetStdHandle(STD_ERROR_HANDLE));
  return std::make_unique<HandleSink>(data, false);
}

namespace {

// Makes `h`, a file orvhost opened for the trace, the process's standard
// output, closing the one it replaces (so that its folder may be renamed).
void UseAsStdout(HANDLE h) {
  // The last file installed here. It starts null, so the standard output the process was started
  // with is never closed by this function.
  static HANDLE own = nullptr;
  ::SetStdHandle(STD_OUTPUT_HANDLE, h);
  // Closed after the switch, so standard output never names a closed handle.
  if (own) ::CloseHandle(own);
  own = h;
}

}  // namespace

// Reuses or creates a trace file and makes it standard output. `refused` tells two failures apart:
// true when the file is there but must not be used, false when the system failed to open or empty
// it. "-" means standard error.
bool WinHostOs::SendStdoutTo(const std::string& path, const std::vector<std::string>& keep,
                             std::string* why, bool* refused) {
  *refused = false;
  if (path == "-") {
    ::SetStdHandle(STD_OUTPUT_HANDLE, ::GetStdHandle(STD_ERROR_HANDLE));
    return true;
  }
  // A first look by name turns away links and folders early. The checks on the handle below are
  // the binding ones, because the name may change before the open.
  std::string problem = NameProblem(path);
  if (!problem.empty()) {
    *why = problem;
    *refused = true;
    return false;
  }
  // Opened as itself when it is a link, and not emptied until it has
  // passed the checks below.
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                           nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *why = WinErrorText(::GetLastError());
    return false;
  }
  problem = ReuseProblem(h);
  // Stops at the first match. Empty names are skipped as unset, and the comparison is by file
  // identity, so another spelling of a kept file's path is caught as well.
  for (size_t i = 0; problem.empty() && i < keep.size(); ++i)
    if (!keep[i].empty() && SameFileAs(h, keep[i]))
      problem = "is " + keep[i] + ", which this run uses";
  // A file starting with the four bytes VOL1 is kept from being emptied. A new or shorter file
  // gives fewer than 4 bytes and passes.
  if (problem.empty()) {
    char magic[4];
    DWORD got = 0;
    if (::ReadFile(h, magic, sizeof magic, &got, nullptr) && got == 4 &&
        std::memcmp(magic, "VOL1", 4) == 0)
      problem = "holds a volume";
  }
  if (!problem.empty()) {
    ::CloseHandle(h);
    *why = problem;
    *refused = true;
    return false;
  }
  // The check above moved the file position by up to 4 bytes. It must go back to 0, because
  // SetEndOfFile cuts the file at the current position.
  if (::SetFilePointer(h, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
      !::SetEndOfFile(h)) {
    *why = "cannot be emptied: " + WinErrorText(::GetLastError());
    ::CloseHandle(h);
    return false;
  }
  UseAsStdout(h);
  return true;
}

// The strict counterpart of SendStdoutTo: the file must not exist yet, so there is no old content
// to check. An empty path discards the output by way of NUL.
bool WinHostOs::SendStdoutToNew(const std::string& path, std::string* why) {
  HANDLE h = path.empty()
                 ? ::CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)
                 : ::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                 CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                 nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // Saved first because building the text may change the last error. An existing file is worded
    // through ErrnoText rather than with the system's message.
    const DWORD e = ::GetLastError();
    *why = e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS ? ErrnoText(EEXIST)
                                                                : WinErrorText(e);
    return false;
  }
  // NUL is no disk file, so the check applies only when a path was given.
  if (!path.empty() && ::GetFileType(h) != FILE_TYPE_DISK) {
    ::CloseHandle(h);
    *why = "it is not a regular file";
    return false;
  }
  UseAsStdout(h);
  return true;
}

// Checks that the name is a real folder and not a link to one; access lists are not examined here.
// An empty name means the current folder.
bool WinHostOs::IsPrivateFolder(const std::string& dir, std::string* why) {
  const DWORD attrs = ::GetFileAttributesA(dir.empty() ? "." : dir.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    *why = WinErrorText(::GetLastError());
    return false;
  }
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY) || (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    *why = "is a reparse point or not a folder";
    return false;
  }
  return true;
}

// Tries a fixed folder below LOCALAPPDATA first, then a fresh one in the temporary folder. Returns
// "" with the last reason in `why` when both fail. The fallback's name differs from run to run, so
// what is stored there is not found again by a later run.
std::string PrivateStateFolder(std::string* why) {
  char buf[MAX_PATH];
  DWORD n = ::GetEnvironmentVariableA("LOCALAPPDATA", buf, sizeof buf);
  std::string reason;
  // Both calls return 0 on failure and the size they need when the buffer is too small, so the
  // buffer is valid strictly between the two.
  if (n > 0 && n < sizeof buf) {
    const std::string dir = std::string(buf, n) + "\\orvhost";
    // An existing folder is the normal case after the first run, but it may also be a file or a
    // link of that name, hence the check that follows.
    if (!::CreateDirectoryA(dir.c_str(), nullptr) &&
        ::GetLastError() != ERROR_ALREADY_EXISTS)
      reason = dir + ": " + WinErrorText(::GetLastError());
    else if (IsPrivateFolder(dir, &reason))
      return dir;
    else
      reason = dir + " " + reason;
  }
  n = ::GetTempPathA(sizeof buf, buf);
  if (n > 0 && n < sizeof buf) {
    // A new folder, under a name made for this run.
    for (int i = 0; i < 16; ++i) {
      // GetTempPathA ends its result with a backslash, so none is added. Process 1234 at tick 5000
      // tries "orvhost-1234-5000"; adding i changes the name even when the tick count has not
      // moved between tries.
      const std::string dir = std::string(buf, n) + "orvhost-" +
                              std::to_string(::GetCurrentProcessId()) + "-" +
                              std::to_string(::GetTickCount() + static_cast<DWORD>(i));
      // Success means that this call made the folder, so one that was already there is never
      // adopted.
      if (::CreateDirectoryA(dir.c_str(), nullptr)) return dir;
      // A taken name is worth another try; any other error, such as a missing parent, would come
      // back each time.
      if (::GetLastError() != ERROR_ALREADY_EXISTS) {
        reason = dir + ": " + WinErrorText(::GetLastError());
        break;
      }
    }
  }
  *why = reason.empty() ? std::string("no folder of the user's own") : reason;
  return std::string();
}

bool WinHostOs::RenameFile(const std::string& from, const std::string& to,
                           bool replace, std::string* why) {
  // Write-through: the rename is on the disk when the call returns.
  if (::MoveFileExA(from.c_str(), to.c_str(),
                    MOVEFILE_WRITE_THROUGH |
                        (replace ? MOVEFILE_REPLACE_EXISTING : 0)))
    return true;
  *why = WinErrorText(::GetLastError());
  return false;
}

// Flushes a file through a new handle of its own, for data that was written and closed earlier.
// FlushFileBuffers needs write access, which is why a file that is merely synced is opened for
// writing.
bool WinHostOs::SyncFile(const std::string& path, std::string* why) {
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *why = WinErrorText(::GetLastError());
    return false;
  }
  const bool ok = ::FlushFileBuffers(h) != 0;
  if (!ok) *why = WinErrorText(::GetLastError());
  ::CloseHandle(h);
  return ok;
}

bool WinHostOs::SyncFolder(const std::string& path, std::string* why) {
  // A folder's names are written through by the rename that commits them;
  // here it is enough that the folder is there.
  const DWORD attrs = ::GetFileAttributesA(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    *why = WinErrorText(::GetLastError());
    return false;
  }
  return true;
}

bool WinHostOs::RenameFolder(const std::string& from, const std::string& to,
                             std::string* why) {
  // Without the replace flag an existing `to` makes the call fail. Without the copy flag a move to
  // another volume fails as well, so the folder is moved by name or not at all.
  if (::MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH))
    return true;
  *why = WinErrorText(::GetLastError());
  return false;
}

bool WinHostOs::CreatePrivateFolder(const std::string& path, std::string* why) {
  if (::CreateDirectoryA(path.c_str(), nullptr)) return true;
  *why = WinErrorText(::GetLastError());
  return false;
}

// Failure takes two forms: `kind` names what stands there when it is no regular file, and `why`
// says what kept a file from being opened. `system_error` is added when the cause is more than a
// missing name.
std::unique_ptr<ReadOnlyFile> WinHostOs::OpenRegular(const std::string& path,
                                                     std::string* kind, std::string* why,
                                                     std::string* system_error) {
  // A name in the device namespace (\\.\Tape0, \\.\pipe\x) is never
  // opened: opening a tape drive can move its tape.
  if (path.size() >= 4 && (path[0] == '\\' || path[0] == '/') &&
      (path[1] == '\\' || path[1] == '/') && path[2] == '.' &&
      (path[3] == '\\' || path[3] == '/')) {
    *kind = "a device";
    return nullptr;
  }
  DWORD attributes = ::GetFileAttributesA(path.c_str());
  // Caught by attributes because opening a folder without backup semantics fails with a plain
  // access error, which would hide the reason. If the query fails, the open below explains it.
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    *kind = "a directory";
    return nullptr;
  }
  // Writers are tolerated here, unlike in OpenSource, so the size taken below is a snapshot that
  // another program may outdate.
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    *why = "cannot be opened: " + WinErrorText(e);
    // A file that is not there is no failure of the system.
    if (!NotThere(e)) *system_error = WinErrorText(e);
    return nullptr;
  }
  LARGE_INTEGER size;
  if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileSizeEx(h, &size)) {
    *kind = "a device";
    ::CloseHandle(h);
    return nullptr;
  }
  return std::make_unique<DiskFile>(h, static_cast<uint64_t>(size.QuadPart));
}

// Whose the file is, the access list decides on Windows: a file this user
// may open for deletion is taken as the user's own.
StaleFile WinHostOs::RemoveStaleOutput(const std::string& path, std::string* why) {
  // The link itself is opened, never what it points to; no sharing, so
  // that a restore still writing the file (which shares nothing) is met.
  HANDLE h = ::CreateFileA(path.c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr,
                           OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                           nullptr);
  // Nothing there is kNone and leaves `why` untouched; kRefused always comes with a reason.
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = ::GetLastError();
    if (NotThere(e)) return StaleFile::kNone;
    *why = e == ERROR_SHARING_VIOLATION
               ? std::string("is in use by another program (a restore still running?)")
               : "cannot be opened: " + WinErrorText(e);
    return StaleFile::kRefused;
  }
  BY_HANDLE_FILE_INFORMATION info;
  bool ok = false;
  if (!::GetFileInformationByHandle(h, &info)) {
    *why = "cannot be examined: " + WinErrorText(::GetLastError());
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    *why = "is a link, not a file a restore leaves";
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    *why = "is a directory, not a file a restore leaves";
  } else if (::GetFileType(h) != FILE_TYPE_DISK) {
    *why = "is a device, not a file a restore leaves";
  } else {
    // Deleted through the handle checked, not by its name again.
    FILE_DISPOSITION_INFO gone = {};
    // Marks the file for deletion; it disappears when the handle is closed below. The DELETE right
    // asked for at the open is what permits this.
    gone.DeleteFile = TRUE;
    ok = ::SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone) != 0;
    if (!ok) *why = "cannot be removed: " + WinErrorText(::GetLastError());
  }
  ::CloseHandle(h);
  return ok ? StaleFile::kRemoved : StaleFile::kRefused;
}

bool WinHostOs::SameFile(const std::string& a, const std::string& b) {
  // This handle stays open while the second path is compared, which keeps the first file's
  // identity valid.
  HANDLE h = ::CreateFileA(a.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool same = SameFileAs(h, b);
  ::CloseHandle(h);
  return same;
}

bool WinHostOs::FreeSpace(const std::string& dir, uint64_t* bytes, std::string* why) {
  ULARGE_INTEGER caller;
  // The first figure is what this user may still write, which a disk quota can make smaller than
  // the free space of the volume.
  if (!::GetDiskFreeSpaceExA(dir.empty() ? "." : dir.c_str(), &caller, nullptr, nullptr)) {
    *why = WinErrorText(::GetLastError());
    return false;
  }
  *bytes = caller.QuadPart;
  return true;
}

bool WinHostOs::RemoveFile(const std::string& path, std::string* why) {
  if (::DeleteFileA(path.c_str())) return true;
  *why = WinErrorText(::GetLastError());
  return false;
}

bool WinHostOs::RemoveFolder(const std::string& path, std::string* why) {
  if (::RemoveDirectoryA(path.c_str())) return true;
  *why = WinErrorText(::GetLastError());
  return false;
}

// A missing path is a success that leaves `out` at its defaults, so callers must look at the type
// and not just at the result.
bool WinHostOs::Stat(const std::string& path, bool follow, FileStat* out,
                     std::string* why) {
  *out = FileStat();
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return true;
    *why = WinErrorText(e);
    return false;
  }
  DWORD attrs = data.dwFileAttributes;
  // Dropping the link bit lets TypeOf classify by the remaining attributes; without `follow` the
  // path is reported as a link.
  if (follow) attrs &= ~static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT);
  out->type = TypeOf(attrs);
  if (out->type == FileStat::kRegular)
    out->size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  // Ownership and link count are not queried on this path; the fixed values let shared code that
  // tests them go on.
  out->mine = true;
  out->links = 1;
  return true;
}

bool WinHostOs::ListFolder(const std::string& path, std::vector<FolderEntry>* out,
                           std::string* why) {
  // Cleared first, so old entries do not survive. After an error part way through, the entries
  // found until then remain, and the false result says the list is incomplete.
  out->clear();
  const std::string pattern = (path.empty() ? std::string(".") : path) + "\\*";
  WIN32_FIND_DATAA data;
  HANDLE h = ::FindFirstFileA(pattern.c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_FILE_NOT_FOUND) return true;  // no names at all
    *why = WinErrorText(e);
    return false;
  }
  do {
    const std::string name = data.cFileName;
    // Jumps to the loop's condition, which fetches the next entry, so the two dot names are
    // skipped without stalling.
    if (name == "." || name == "..") continue;
    FolderEntry entry;
    entry.name = name;
    entry.type = TypeOf(data.dwFileAttributes);
    out->push_back(std::move(entry));
  } while (::FindNextFileA(h, &data));
  // The loop also ends when FindNextFileA fails, so its code must be read before FindClose can
  // change it: ERROR_NO_MORE_FILES alone means that the list is complete.
  const DWORD e = ::GetLastError();
  ::FindClose(h);
  if (e != ERROR_NO_MORE_FILES) {
    *why = WinErrorText(e);
    return false;
  }
  return true;
}

// Two codes get wording about the file system because their usual texts speak of sockets. The
// guards allow for C libraries that do not define them.
std::string ErrnoText(int err) {
  switch (err) {
#ifdef ENOTCONN
    case ENOTCONN: return "the file system is no longer connected";
#endif
#ifdef ECONNABORTED
    case ECONNABORTED: return "the connection to the file system was aborted";
#endif
    default: return std::strerror(err);
  }
}

bool IsDeviceFile(const std::string&) { return false; }

// Returns kTaken with the open handle in `handle`, kBusy with the holder's note if it could be
// read, kRefused for a file that must not be used, or kUnavailable when the system fails. It does
// not wait; a caller that wants to must try again.
FileLock::Result WinHostOs::TakeLock(const std::string& path, const std::string& note,
                                     std::string* holder, std::string* why,
                                     long long* handle) {
  // A link or a folder at the name is refused before it is opened, since
  // the open below removes what it opened when it is closed.
  std::string problem = NameProblem(path);
  if (!problem.empty()) {
    *why = problem;
    return FileLock::kRefused;
  }
  // The share mode does the locking: the holder shares only reading (so
  // that others can read its note). The file goes when its holder closes
  // it, also when the holder is killed.
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                           FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE |
                               FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = ::GetLastError();
    if (e == ERROR_SHARING_VIOLATION) {
      holder->clear();
      // The reader has to share writing and deleting because the holder's handle already has both
      // rights; sharing less would make this open fail too. The holder may also have gone
      // meanwhile, which leaves the note empty and the answer still kBusy.
      HANDLE r = ::CreateFileA(path.c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (r != INVALID_HANDLE_VALUE) {
        // At most the first 200 bytes of the note are shown, and its length comes from the read,
        // not from a terminator.
        char text[200];
        DWORD got = 0;
        if (::ReadFile(r, text, sizeof text, &got, nullptr)) holder->assign(text, got);
        ::CloseHandle(r);
      }
      return FileLock::kBusy;
    }
    *why = WinErrorText(e);
    return FileLock::kUnavailable;
  }
  // Held: checked before anything is written to it.
  problem = ReuseProblem(h);
  if (!problem.empty()) {
    ::CloseHandle(h);
    *why = problem;
    return FileLock::kRefused;
  }
  ::SetFilePointer(h, 0, nullptr, FILE_BEGIN);
  ::SetEndOfFile(h);
  // The open handle is the lock; the note merely informs others. The outcome of this write
  // therefore does not change the result.
  DWORD put = 0;
  ::WriteFile(h, note.data(), static_cast<DWORD>(note.size()), &put, nullptr);
  *handle = reinterpret_cast<long long>(h);
  return FileLock::kTaken;
}

// Closing does both jobs: it ends the sharing limit and, through the delete-on-close flag, removes
// the file. The handle must come from a TakeLock that returned kTaken and be released once.
void WinHostOs::ReleaseLock(const std::string&, long long handle) {
  ::CloseHandle(reinterpret_cast<HANDLE>(handle));
}

int ProcessId() { return static_cast<int>(::GetCurrentProcessId()); }

// The argument must not be negative: -1 converts to INFINITE and would sleep for ever.
void SleepMilliseconds(int ms) { ::Sleep(static_cast<DWORD>(ms)); }

// Asks standard error, since standard output may be carrying data or a trace file. The fallback is
// used when that stream is not a console.
int TerminalWidth(int fallback) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info)) return fallback;
  // Both edges belong to the window, so Left 0 and Right 79 make 80 columns. The visible window is
  // measured, not the scroll buffer, which can be wider.
  const int width = info.srWindow.Right - info.srWindow.Left + 1;
  return width > 0 ? width : fallback;
}

// This platform has no text of its own to offer for any reason, so the answer is always empty.
std::string HostTextOfLibraryReason(const std::string&) { return std::string(); }

}  // namespace orvhost
