// Win32 implementation of RegularFile: only a disk file is read; a pipe,
// a console or another device opened by its name is refused.
#include <windows.h>

#include "volume_file.h"

namespace orvhost {
namespace {

// Trims the line end, spaces and full stop that system messages carry, so the text can close a
// longer phrase; a code without text gives its number instead.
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

}  // namespace

RegularFile::~RegularFile() { Close(); }

void RegularFile::Close() {
  // The value -1 marks "nothing open", so a second Close does nothing and both Open and the
  // destructor may call it freely.
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

bool RegularFile::Open(const std::filesystem::path& path, std::string* why) {
  Close();
  // A name in the device namespace (\\.\Tape0, \\.\pipe\x) is never opened:
  // opening a tape drive can move its tape.
  const std::wstring& name = path.native();
  if (name.size() >= 4 && (name[0] == L'\\' || name[0] == L'/') &&
      (name[1] == L'\\' || name[1] == L'/') && name[2] == L'.' &&
      (name[3] == L'\\' || name[3] == L'/')) {
    *why = "is a device, not a volume file (not read)";
    return false;
  }
  // A failed query is not an error here: CreateFileW below then fails or succeeds itself and
  // supplies the exact reason.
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
    *why = "cannot be opened: " + SystemReason(::GetLastError());
    return false;
  }
  LARGE_INTEGER size;
  // Device names without the prefix tested above, such as CON, can still open, so the type is
  // checked on the handle itself.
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
  // Subtracting instead of adding offset and n avoids overflow: with size_ 100 and offset 90, an n
  // of 20 exceeds the 10 left and is refused.
  if (handle_ == -1 || offset > size_ || n > size_ - offset) return false;
  char* p = static_cast<char*>(out);
  while (n > 0) {
    OVERLAPPED at = {};
    // The position travels with each read in two halves, so no seek is needed; offset 0x100000000
    // gives Offset 0 and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    // ReadFile takes a 32-bit count, so a larger n is read in pieces of at most 1 GiB.
    DWORD want = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
    DWORD got = 0;
    if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), p, want, &got, &at) ||
        got == 0)
      return false;
    p += got;
    n -= got;
    offset += got;
  }
  return true;
}

}  // namespace orvhost
