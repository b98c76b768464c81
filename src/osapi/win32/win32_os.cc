// The Windows backend: the real Win32 calls.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "osapi/names.h"
#include "osapi/os.h"

namespace orv {

namespace {

HANDLE H(OsHandle h) { return reinterpret_cast<HANDLE>(h); }

// The size the library passes with every tape parameter query is that of
// both Win32 records.
static_assert(sizeof(TAPE_GET_MEDIA_PARAMETERS) == kTapeParamsSize,
              "media record size");
static_assert(sizeof(TAPE_GET_DRIVE_PARAMETERS) == kTapeParamsSize,
              "drive record size");

// The size for a query into a record of `have` bytes: the caller's, but
// never more than the record holds.
DWORD QuerySize(uint32_t asked, size_t have) {
  return asked < have ? asked : static_cast<DWORD>(have);
}

FileTime FromFt(const FILETIME& ft) {
  return FileTime{ft.dwLowDateTime, ft.dwHighDateTime};
}

// 0 when an open disk file may be used as a volume file, else the code
// that refuses it.
DWORD CheckDiskFile(HANDLE h, bool reused) {
  if (::GetFileType(h) != FILE_TYPE_DISK) return ERROR_NOT_SUPPORTED;
  if (!reused) return 0;
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) return ::GetLastError();
  if (info.dwFileAttributes &
      (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
    return ERROR_ACCESS_DENIED;
  if (info.nNumberOfLinks != 1) return ERROR_ACCESS_DENIED;
  return 0;
}

// Opens a disk file. A read follows links, as the system does. A write
// creates the file new where it can and otherwise reuses it only when it
// is a plain file of one name: a reparse point (a symbolic link or a
// junction) is opened as itself, never followed, and refused, and so is a
// file with a second name, which the volume would overwrite as well. The
// file is emptied only after those checks. Only a disk file is a volume
// file: a reserved device name such as NUL is refused.
OsHandle OpenDiskFile(const char* name, uint32_t access, uint32_t share,
                      uint32_t creation, uint32_t* error) {
  bool wr = (access & OS_GENERIC_WRITE) != 0;
  // A volume is read once from start to end: the cache reads further ahead
  // for a sequential scan.
  DWORD attrs = FILE_ATTRIBUTE_NORMAL |
                (wr ? FILE_FLAG_OPEN_REPARSE_POINT : FILE_FLAG_SEQUENTIAL_SCAN);
  HANDLE h = INVALID_HANDLE_VALUE;
  bool reused = wr;
  if (creation == OS_CREATE_ALWAYS) {
    // A name that vanishes between the two opens is created after all.
    for (int tries = 0; tries < 8 && h == INVALID_HANDLE_VALUE; ++tries) {
      h = ::CreateFileA(name, access, share, nullptr, CREATE_NEW, attrs,
                        nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        reused = false;
      } else if (::GetLastError() == ERROR_FILE_EXISTS ||
                 ::GetLastError() == ERROR_ALREADY_EXISTS) {
        h = ::CreateFileA(name, access, share, nullptr, OPEN_EXISTING, attrs,
                          nullptr);
        if (h == INVALID_HANDLE_VALUE &&
            ::GetLastError() != ERROR_FILE_NOT_FOUND)
          break;
      } else {
        break;
      }
    }
  } else {
    h = ::CreateFileA(name, access, share, nullptr, creation, attrs, nullptr);
  }
  if (h == INVALID_HANDLE_VALUE) {
    *error = ::GetLastError();
    return kInvalidHandle;
  }
  DWORD code = CheckDiskFile(h, reused);
  if (code == 0 && reused && creation == OS_CREATE_ALWAYS) {
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    if (!::SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) ||
        !::SetEndOfFile(h))
      code = ::GetLastError();
  }
  if (code != 0) {
    ::CloseHandle(h);
    *error = code;
    return kInvalidHandle;
  }
  return reinterpret_cast<OsHandle>(h);
}

class Win32Os : public Os {
 public:
  OsHandle OpenFile(const char* name, uint32_t access, uint32_t share,
                      uint32_t creation, uint32_t* error) override {
    if (IsDeviceName(name)) {
      HANDLE h = ::CreateFileA(name, access, share, nullptr, creation,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h == INVALID_HANDLE_VALUE) {
        *error = ::GetLastError();
        return kInvalidHandle;
      }
      return reinterpret_cast<OsHandle>(h);
    }
    return OpenDiskFile(name, access, share, creation, error);
  }

  bool ReadFile(OsHandle h, void* buf, uint32_t count, uint32_t* done,
                uint32_t* error) override {
    DWORD n = 0;
    if (!::ReadFile(H(h), buf, count, &n, nullptr)) {
      *error = ::GetLastError();
      return false;
    }
    *done = n;
    return true;
  }

  bool WriteFile(OsHandle h, const void* buf, uint32_t count, uint32_t* done,
                 uint32_t* error) override {
    DWORD n = 0;
    if (!::WriteFile(H(h), buf, count, &n, nullptr)) {
      *error = ::GetLastError();
      return false;
    }
    *done = n;
    return true;
  }

  bool CloseHandle(OsHandle h, uint32_t* error) override {
    if (!::CloseHandle(H(h))) {
      *error = ::GetLastError();
      return false;
    }
    return true;
  }

  // A handle whose CloseHandle failed is still open.
  bool FailedCloseReleases() override { return false; }

  // Windows starts no write-back of a range on request: FlushFileBuffers
  // at the volume's close does it all.
  void StartWriteback(OsHandle, uint64_t, uint64_t) override {}
  bool FlushFileBuffers(OsHandle h, uint32_t* error) override {
    if (!::FlushFileBuffers(H(h))) {
      *error = ::GetLastError();
      return false;
    }
    return true;
  }

  bool GetFileSize(OsHandle h, uint64_t* size, uint32_t* error) override {
    LARGE_INTEGER li;
    if (!::GetFileSizeEx(H(h), &li)) {
      *error = ::GetLastError();
      return false;
    }
    *size = static_cast<uint64_t>(li.QuadPart);
    return true;
  }

  uint32_t FileAttributes(const char* name) override {
    return ::GetFileAttributesA(name);
  }

  bool DiskFreeSpace(const char* dir, uint64_t* free_to_caller,
                        uint32_t* error) override {
    ULARGE_INTEGER avail, total, free;
    if (::GetDiskFreeSpaceExA(dir, &avail, &total, &free) != 1) {
      *error = ::GetLastError();
      return false;
    }
    *free_to_caller = avail.QuadPart;
    return true;
  }

  uint32_t CurrentDirectory(uint32_t size, char* buf) override {
    return ::GetCurrentDirectoryA(size, buf);
  }

  uint32_t GetTapeStatus(OsHandle h) override { return ::GetTapeStatus(H(h)); }

  // One GetTapeParameters query into a zeroed record, never asking for more
  // than the record holds; *size takes the size the system reports.
  template <typename Record>
  static DWORD QueryTape(OsHandle h, DWORD op, uint32_t* size, Record* r) {
    std::memset(r, 0, sizeof *r);
    DWORD sz = QuerySize(*size, sizeof *r);
    DWORD rc = ::GetTapeParameters(H(h), op, &sz, r);
    *size = sz;
    return rc;
  }

  uint32_t GetTapeParameters(OsHandle h, uint32_t op, uint32_t* size,
                             void* info) override {
    if (op == OS_GET_TAPE_MEDIA_INFORMATION) {
      TAPE_GET_MEDIA_PARAMETERS m;
      DWORD rc = QueryTape(h, GET_TAPE_MEDIA_INFORMATION, size, &m);
      if (rc != NO_ERROR) return rc;
      TapeMediaParams* out = static_cast<TapeMediaParams*>(info);
      out->Capacity = m.Capacity.QuadPart;
      out->Remaining = m.Remaining.QuadPart;
      out->BlockSize = m.BlockSize;
      out->PartitionCount = m.PartitionCount;
      out->WriteProtected = m.WriteProtected;
      return NO_ERROR;
    }
    if (op != OS_GET_TAPE_DRIVE_INFORMATION) return ERROR_INVALID_PARAMETER;
    TAPE_GET_DRIVE_PARAMETERS d;
    DWORD rc = QueryTape(h, GET_TAPE_DRIVE_INFORMATION, size, &d);
    if (rc != NO_ERROR) return rc;
    TapeDriveParams* out = static_cast<TapeDriveParams*>(info);
    out->ECC = d.ECC;
    out->Compression = d.Compression;
    out->DataPadding = d.DataPadding;
    out->ReportSetmarks = d.ReportSetmarks;
    out->DefaultBlockSize = d.DefaultBlockSize;
    out->MaximumBlockSize = d.MaximumBlockSize;
    out->MinimumBlockSize = d.MinimumBlockSize;
    out->MaximumPartitionCount = d.MaximumPartitionCount;
    out->FeaturesLow = d.FeaturesLow;
    out->FeaturesHigh = d.FeaturesHigh;
    out->EOTWarningZoneSize = d.EOTWarningZoneSize;
    return NO_ERROR;
  }

  uint32_t SetTapeParameters(OsHandle h, uint32_t op,
                             const void* info) override {
    // Only the media record is ever passed; the drive record is larger.
    if (op != OS_SET_TAPE_MEDIA_INFORMATION) return ERROR_INVALID_PARAMETER;
    TAPE_SET_MEDIA_PARAMETERS m;
    m.BlockSize = static_cast<const TapeSetMediaParams*>(info)->BlockSize;
    return ::SetTapeParameters(H(h), op, &m);
  }

  uint32_t WriteTapemark(OsHandle h, uint32_t type, uint32_t count,
                         bool immediate) override {
    return ::WriteTapemark(H(h), type, count, immediate ? TRUE : FALSE);
  }

  uint32_t PrepareTape(OsHandle h, uint32_t op, bool immediate) override {
    return ::PrepareTape(H(h), op, immediate ? TRUE : FALSE);
  }

  bool ErrorText(uint32_t code, char* buf, size_t size) override {
    // From the system table, allocated by the call, inserts ignored (a
    // message with %1 would otherwise read arguments never passed), lines
    // at most 200 characters. The system's texts end in a line break,
    // which Windows turns into a space under a line width and wine passes
    // on; neither belongs inside a message or a trace line.
    char* text = nullptr;
    DWORD n = ::FormatMessageA(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER |
            FORMAT_MESSAGE_IGNORE_INSERTS | 0xC8,
        nullptr, code, 0x400, reinterpret_cast<char*>(&text), 0, nullptr);
    if (n == 0 || text == nullptr) return false;
    std::snprintf(buf, size, "%s", text);
    ::LocalFree(text);
    for (size_t len = std::strlen(buf);
         len > 0 && (buf[len - 1] == ' ' || buf[len - 1] == '\r' || buf[len - 1] == '\n');)
      buf[--len] = '\0';
    return true;
  }

  void Sleep(uint32_t ms) override { ::Sleep(ms); }

  uint32_t GetTickCount() override { return ::GetTickCount(); }

  bool GetProcessTimes(FileTime* creation, FileTime* exit, FileTime* kernel,
                       FileTime* user) override {
    FILETIME c, e, k, u;
    if (!::GetProcessTimes(::GetCurrentProcess(), &c, &e, &k, &u)) return false;
    *creation = FromFt(c);
    *exit = FromFt(e);
    *kernel = FromFt(k);
    *user = FromFt(u);
    return true;
  }

  bool IsAbsolutePath(const char* name) override {
    return name[0] == '\\' || (name[0] != '\0' && name[1] == ':');
  }

  char PathSeparator() override { return '\\'; }

  bool GetEnv(const char* name, char* buf, size_t size) override {
    char dummy[1];
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableA(name, size ? buf : dummy,
                                        size ? static_cast<DWORD>(size) : 1);
    if (n == 0) {
      // Defined but empty also gives 0; tell the two apart.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
      if (size) buf[0] = '\0';
      return true;
    }
    if (n >= size && size) {
      // Too small: take the value whole and cut it.
      char big[32768];
      DWORD m = ::GetEnvironmentVariableA(name, big, sizeof big);
      if (m == 0 || m >= sizeof big) {
        buf[0] = '\0';
      } else {
        std::snprintf(buf, size, "%s", big);
      }
    }
    return true;
  }

  void WriteStdout(const char* text, size_t len) override {
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
    while (len > 0) {
      DWORD n = 0;
      if (!::WriteFile(out, text, static_cast<DWORD>(len), &n, nullptr) ||
          n == 0)
        return;
      text += n;
      len -= n;
    }
  }
};

}  // namespace

Os* PlatformOs() {
  static Win32Os os;
  return &os;
}

}  // namespace orv
