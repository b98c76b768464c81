// Win32 implementation of RegularFile: only a disk file is read; a pipe,
// a console or another device opened by its name is refused.
#include <windows.h>

#include "platform/platform.h"
#include "set/volume_file.h"

namespace orvhost {
namespace {

std::string SystemReason(DWORD code) {
  char buf[512];
  DWORD n = ::FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, buf, sizeof buf, nullptr);
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r' ||
                   buf[n - 1] == ' ' || buf[n - 1] == '.'))
    --n;
  if (n == 0) return "system error " + std::to_string(code);
  return std::string(buf, n);
}

// ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND: nothing there.
bool NotThere(DWORD e) {
  return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
}

}  // namespace

RegularFile::~RegularFile() { Close(); }

void RegularFile::Close() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

bool RegularFile::Close(std::string* why) {
  if (handle_ == -1) return true;
  BOOL ok = ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
  if (!ok) *why = SystemReason(::GetLastError());
  return ok != 0;
}

bool RegularFile::Open(const std::filesystem::path& path, std::string* why) {
  Close();
  error_.clear();
  // A name in the device namespace (\\.\Tape0, \\.\pipe\x) is never opened:
  // opening a tape drive can move its tape.
  const std::wstring& name = path.native();
  if (name.size() >= 4 && (name[0] == L'\\' || name[0] == L'/') &&
      (name[1] == L'\\' || name[1] == L'/') && name[2] == L'.' &&
      (name[3] == L'\\' || name[3] == L'/')) {
    *why = "is a device, not a volume file (not read)";
    return false;
  }
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    *why = "is a directory, not a volume file (not read)";
    return false;
  }
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    *why = "cannot be opened: " + SystemReason(e);
    // A file that is not there is no failure of the system.
    if (!NotThere(e)) error_ = SystemReason(e);
    return false;
  }
  LARGE_INTEGER size;
  if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileSizeEx(h, &size)) {
    *why = "is a device, not a volume file (not read)";
    ::CloseHandle(h);
    return false;
  }
  handle_ = reinterpret_cast<intptr_t>(h);
  size_ = static_cast<uint64_t>(size.QuadPart);
  return true;
}

bool RegularFile::ReadAt(uint64_t offset, size_t n, void* out) {
  if (handle_ == -1 || offset > size_ || n > size_ - offset) return false;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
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
      out, n, offset);
  if (got < 0) error_ = failure ? SystemReason(failure) : ErrnoText(errno);
  return got == static_cast<long long>(n);
}

FileProbe ProbeFile(const std::filesystem::path& path) {
  FileProbe p;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    DWORD e = ::GetLastError();
    if (NotThere(e)) {
      p.state = FileProbe::kMissing;
    } else {
      p.state = FileProbe::kError;
      p.reason = SystemReason(e);
    }
    return p;
  }
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    p.state = FileProbe::kSpecial;
    p.kind = "a directory";
    return p;
  }
  p.state = FileProbe::kRegular;
  p.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return p;
}

// Whose the file is, the access list decides on Windows: a file this user
// may open for deletion is taken as the user's own.
Leftover RemoveLeftover(const std::filesystem::path& path, std::string* why) {
  // The link itself is opened, never what it points to; no sharing, so
  // that a restore still writing the file (which shares nothing) is met.
  HANDLE h = ::CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES, 0,
                           nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = ::GetLastError();
    if (NotThere(e)) return Leftover::kNone;
    *why = e == ERROR_SHARING_VIOLATION
               ? std::string("is in use by another program (a restore still running?)")
               : "cannot be opened: " + SystemReason(e);
    return Leftover::kRefused;
  }
  BY_HANDLE_FILE_INFORMATION info;
  bool ok = false;
  if (!::GetFileInformationByHandle(h, &info)) {
    *why = "cannot be examined: " + SystemReason(::GetLastError());
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    *why = "is a link, not a file a restore leaves";
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    *why = "is a directory, not a file a restore leaves";
  } else if (::GetFileType(h) != FILE_TYPE_DISK) {
    *why = "is a device, not a file a restore leaves";
  } else {
    // Deleted through the handle checked, not by its name again.
    FILE_DISPOSITION_INFO gone = {};
    gone.DeleteFile = TRUE;
    ok = ::SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone) != 0;
    if (!ok) *why = "cannot be removed: " + SystemReason(::GetLastError());
  }
  ::CloseHandle(h);
  return ok ? Leftover::kRemoved : Leftover::kRefused;
}

OutputHold::~OutputHold() { Release(); }
void OutputHold::Take(const std::filesystem::path&) {}
void OutputHold::Release() { handle_ = -1; }

}  // namespace orvhost
