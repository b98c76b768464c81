// The OS layer: the platform operations the library uses, in the shape of the
// Win32 calls they stand for and with Win32 error codes everywhere. The logic
// reaches the platform only through CurrentOs(); tests install their own.
//
// Threads: the host may run every stripe on a thread of its own, and each
// calls CurrentOs() with no lock of the library's held. So any operation
// may run at the same time as any other, from several threads, on
// different handles (and on no handle: the clock, the environment, the
// error texts, standard output); one handle is only ever used by one
// thread at a time. An Os that stripes on several threads use must make
// every operation safe under that rule (the platform backends keep no state
// of their own; FaultOs guards its plan with a mutex; SimOs is for tests on
// one thread). WriteStdout alone is serialised by its caller: the trace
// writes one line at a time under its own lock. The installed Os is changed
// only while no stripe is open (ScopedOs).
#ifndef ORV_OSAPI_OS_H
#define ORV_OSAPI_OS_H

#include <cstddef>
#include <cstdint>

namespace orv {

using OsHandle = intptr_t;
constexpr OsHandle kInvalidHandle = -1;

// Win32 error codes the logic acts on or that backends produce.
enum : uint32_t {
  ERR_SUCCESS = 0,
  ERR_INVALID_FUNCTION = 1,
  ERR_FILE_NOT_FOUND = 2,
  ERR_PATH_NOT_FOUND = 3,
  ERR_TOO_MANY_OPEN_FILES = 4,
  ERR_ACCESS_DENIED = 5,
  ERR_INVALID_HANDLE = 6,
  ERR_NOT_ENOUGH_MEMORY = 8,
  ERR_WRITE_PROTECT = 19,
  ERR_NOT_READY = 21,
  ERR_GEN_FAILURE = 31,
  ERR_SHARING_VIOLATION = 32,
  ERR_HANDLE_EOF = 38,
  ERR_NOT_SUPPORTED = 50,
  ERR_DEV_NOT_EXIST = 55,
  ERR_NETNAME_DELETED = 64,
  ERR_FILE_EXISTS = 80,
  ERR_INVALID_PARAMETER = 87,
  ERR_BUSY = 170,
  ERR_DISK_FULL = 112,
  ERR_FILENAME_EXCED_RANGE = 206,
  ERR_FILE_TOO_LARGE = 223,
  ERR_MORE_DATA = 234,
  ERR_OPERATION_ABORTED = 995,
  ERR_IO_INCOMPLETE = 996,
  ERR_END_OF_MEDIA = 1100,
  ERR_SETMARK_DETECTED = 1103,
  ERR_FILEMARK_DETECTED = 1101,
  ERR_NO_DATA_DETECTED = 1104,
  ERR_INVALID_BLOCK_LENGTH = 1106,
  ERR_NO_MEDIA_IN_DRIVE = 1112,
  ERR_IO_DEVICE = 1117,
  ERR_MEDIA_CHANGED = 1110,
  ERR_CONNECTION_ABORTED = 1236,
};

// CreateFileA access, share and creation values, file attributes.
enum : uint32_t {
  OS_GENERIC_READ = 0x80000000u,
  OS_GENERIC_WRITE = 0x40000000u,
  OS_FILE_SHARE_READ = 1,
  OS_FILE_SHARE_WRITE = 2,
  OS_CREATE_ALWAYS = 2,
  OS_OPEN_EXISTING = 3,
  OS_FILE_ATTRIBUTE_DIRECTORY = 0x10,
  OS_FILE_ATTRIBUTE_NORMAL = 0x80,
  OS_INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu,
};

// Tape requests: the parameter kinds of Get/SetTapeParameters, the
// tapemark types of WriteTapemark and the operations of PrepareTape.
enum : uint32_t {
  OS_GET_TAPE_MEDIA_INFORMATION = 0,
  OS_GET_TAPE_DRIVE_INFORMATION = 1,
  OS_SET_TAPE_MEDIA_INFORMATION = 0,
};
enum : uint32_t {
  OS_TAPE_SETMARKS = 0,
  OS_TAPE_FILEMARKS = 1,
  OS_TAPE_SHORT_FILEMARKS = 2,
  OS_TAPE_LONG_FILEMARKS = 3,
};
enum : uint32_t {
  OS_TAPE_LOAD = 0,
  OS_TAPE_UNLOAD = 1,
  OS_TAPE_TENSION = 2,
  OS_TAPE_LOCK = 3,
  OS_TAPE_UNLOCK = 4,
};
// TapeDriveParams::FeaturesLow bits.
enum : uint32_t {
  OS_TAPE_DRIVE_FIXED_BLOCK = 0x400,
  OS_TAPE_DRIVE_VARIABLE_BLOCK = 0x800,
  OS_TAPE_DRIVE_WRITE_PROTECT = 0x1000,
};

// Win32 FILETIME: a 64-bit count of 100 ns intervals, low word first.
struct FileTime {
  uint32_t low;
  uint32_t high;
};

// The members of TAPE_GET_MEDIA_PARAMETERS the library reads.
struct TapeMediaParams {
  int64_t Capacity;
  int64_t Remaining;
  uint32_t BlockSize;
  uint32_t PartitionCount;
  uint8_t WriteProtected;
};

// The members of TAPE_GET_DRIVE_PARAMETERS the library reads.
struct TapeDriveParams {
  uint8_t ECC;
  uint8_t Compression;
  uint8_t DataPadding;
  uint8_t ReportSetmarks;
  uint32_t DefaultBlockSize;
  uint32_t MaximumBlockSize;
  uint32_t MinimumBlockSize;
  uint32_t MaximumPartitionCount;
  uint32_t FeaturesLow;
  uint32_t FeaturesHigh;
  uint32_t EOTWarningZoneSize;
};

// TAPE_SET_MEDIA_PARAMETERS.
struct TapeSetMediaParams {
  uint32_t BlockSize;
};

// The size passed with every tape parameter query, as the Win32 records have.
constexpr uint32_t kTapeParamsSize = 32;

class Os {
 public:
  virtual ~Os() = default;

  // CreateFileA: an open handle, or kInvalidHandle with *error set.
  virtual OsHandle OpenFile(const char* name, uint32_t access,
                              uint32_t share, uint32_t creation,
                              uint32_t* error) = 0;
  // ReadFile / WriteFile, synchronous: true with *done, or false with *error.
  virtual bool ReadFile(OsHandle h, void* buf, uint32_t count,
                        uint32_t* done, uint32_t* error) = 0;
  virtual bool WriteFile(OsHandle h, const void* buf, uint32_t count,
                         uint32_t* done, uint32_t* error) = 0;
  // CloseHandle: true, or false with *error.
  virtual bool CloseHandle(OsHandle h, uint32_t* error) = 0;
  // Whether a CloseHandle that fails has released the handle all the same
  // (posix close()): then it must never be closed again, since the same
  // number may already belong to another file. False keeps the Win32 rule:
  // a failed close leaves the handle open.
  virtual bool FailedCloseReleases() = 0;
  // FlushFileBuffers: what was written to the file is on the media (posix
  // fdatasync). True, or false with *error.
  virtual bool FlushFileBuffers(OsHandle h, uint32_t* error) = 0;
  // Starts writing `length` bytes of an open file from `offset` to its
  // media and returns without waiting for them (Linux sync_file_range with
  // SYNC_FILE_RANGE_WRITE), so that the sync at the volume's close finds
  // most of them written. A hint: where the system has no such call, or the
  // file system takes none, nothing happens, and no failure is reported
  // (the sync reports what matters). It may wait while the device's queue
  // is full.
  virtual void StartWriteback(OsHandle h, uint64_t offset, uint64_t length) = 0;
  // GetFileSizeEx: the size of an open file.
  virtual bool GetFileSize(OsHandle h, uint64_t* size, uint32_t* error) = 0;
  // GetFileAttributesA: the attribute bits, or OS_INVALID_FILE_ATTRIBUTES.
  virtual uint32_t FileAttributes(const char* name) = 0;
  // GetDiskFreeSpaceExA: the bytes free for the calling user.
  virtual bool DiskFreeSpace(const char* dir, uint64_t* free_to_caller,
                                uint32_t* error) = 0;
  // GetCurrentDirectoryA: the length written (without NUL) when it fits,
  // else the size needed (with NUL); 0 on failure.
  virtual uint32_t CurrentDirectory(uint32_t size, char* buf) = 0;

  // GetTapeStatus: 0 when a tape is loaded and ready, else an error code.
  virtual uint32_t GetTapeStatus(OsHandle h) = 0;
  // GetTapeParameters: 0 and *info filled (a TapeMediaParams or a
  // TapeDriveParams, by op), else an error code. *size is in and out.
  virtual uint32_t GetTapeParameters(OsHandle h, uint32_t op, uint32_t* size,
                                     void* info) = 0;
  // SetTapeParameters with a TapeSetMediaParams: 0 or an error code.
  virtual uint32_t SetTapeParameters(OsHandle h, uint32_t op,
                                     const void* info) = 0;
  // WriteTapemark / PrepareTape: 0 or an error code.
  virtual uint32_t WriteTapemark(OsHandle h, uint32_t type, uint32_t count,
                                 bool immediate) = 0;
  virtual uint32_t PrepareTape(OsHandle h, uint32_t op, bool immediate) = 0;

  // The system's text for an OS error code, copied into buf (cut to fit).
  // False when the system has no text for it.
  virtual bool ErrorText(uint32_t code, char* buf, size_t size) = 0;

  virtual void Sleep(uint32_t ms) = 0;
  // Milliseconds since the system started, wrapping at 2^32.
  virtual uint32_t GetTickCount() = 0;
  virtual bool GetProcessTimes(FileTime* creation, FileTime* exit,
                               FileTime* kernel, FileTime* user) = 0;

  // Path conventions: whether a name is absolute, and the separator that
  // joins a directory and a name.
  virtual bool IsAbsolutePath(const char* name) = 0;
  virtual char PathSeparator() = 0;

  // True when the variable is defined; its value copied into buf, cut to
  // size - 1 characters and NUL-terminated.
  virtual bool GetEnv(const char* name, char* buf, size_t size) = 0;
  // Writes text to standard output in one write and flushes it.
  virtual void WriteStdout(const char* text, size_t len) = 0;
};

// Forwards every operation to an inner Os, so that a layer over it (a fault
// injector, a counter, a test double) overrides only what it changes.
class OsWrapper : public Os {
 public:
  explicit OsWrapper(Os* inner) : inner_(inner) {}
  Os* inner() const { return inner_; }

  OsHandle OpenFile(const char* name, uint32_t access, uint32_t share,
                      uint32_t creation, uint32_t* error) override {
    return inner_->OpenFile(name, access, share, creation, error);
  }
  bool ReadFile(OsHandle h, void* buf, uint32_t count, uint32_t* done,
                uint32_t* error) override {
    return inner_->ReadFile(h, buf, count, done, error);
  }
  bool WriteFile(OsHandle h, const void* buf, uint32_t count, uint32_t* done,
                 uint32_t* error) override {
    return inner_->WriteFile(h, buf, count, done, error);
  }
  bool CloseHandle(OsHandle h, uint32_t* error) override {
    return inner_->CloseHandle(h, error);
  }
  bool FailedCloseReleases() override { return inner_->FailedCloseReleases(); }
  bool FlushFileBuffers(OsHandle h, uint32_t* error) override {
    return inner_->FlushFileBuffers(h, error);
  }
  void StartWriteback(OsHandle h, uint64_t offset, uint64_t length) override {
    inner_->StartWriteback(h, offset, length);
  }
  bool GetFileSize(OsHandle h, uint64_t* size, uint32_t* error) override {
    return inner_->GetFileSize(h, size, error);
  }
  uint32_t FileAttributes(const char* name) override {
    return inner_->FileAttributes(name);
  }
  bool DiskFreeSpace(const char* dir, uint64_t* free_to_caller,
                        uint32_t* error) override {
    return inner_->DiskFreeSpace(dir, free_to_caller, error);
  }
  uint32_t CurrentDirectory(uint32_t size, char* buf) override {
    return inner_->CurrentDirectory(size, buf);
  }
  uint32_t GetTapeStatus(OsHandle h) override {
    return inner_->GetTapeStatus(h);
  }
  uint32_t GetTapeParameters(OsHandle h, uint32_t op, uint32_t* size,
                             void* info) override {
    return inner_->GetTapeParameters(h, op, size, info);
  }
  uint32_t SetTapeParameters(OsHandle h, uint32_t op,
                             const void* info) override {
    return inner_->SetTapeParameters(h, op, info);
  }
  uint32_t WriteTapemark(OsHandle h, uint32_t type, uint32_t count,
                         bool immediate) override {
    return inner_->WriteTapemark(h, type, count, immediate);
  }
  uint32_t PrepareTape(OsHandle h, uint32_t op, bool immediate) override {
    return inner_->PrepareTape(h, op, immediate);
  }
  bool ErrorText(uint32_t code, char* buf, size_t size) override {
    return inner_->ErrorText(code, buf, size);
  }
  void Sleep(uint32_t ms) override { inner_->Sleep(ms); }
  uint32_t GetTickCount() override { return inner_->GetTickCount(); }
  bool GetProcessTimes(FileTime* creation, FileTime* exit, FileTime* kernel,
                       FileTime* user) override {
    return inner_->GetProcessTimes(creation, exit, kernel, user);
  }
  bool IsAbsolutePath(const char* name) override {
    return inner_->IsAbsolutePath(name);
  }
  char PathSeparator() override { return inner_->PathSeparator(); }
  bool GetEnv(const char* name, char* buf, size_t size) override {
    return inner_->GetEnv(name, buf, size);
  }
  void WriteStdout(const char* text, size_t len) override {
    inner_->WriteStdout(text, len);
  }

 private:
  Os* inner_;
};

// The Os the library runs on: the platform's unless a test installed another.
Os* CurrentOs();
// The platform backend (posix or win32).
Os* PlatformOs();

// Installs an Os for the life of the guard, restoring the previous one after.
class ScopedOs {
 public:
  explicit ScopedOs(Os* os);
  ~ScopedOs();
  ScopedOs(const ScopedOs&) = delete;
  ScopedOs& operator=(const ScopedOs&) = delete;

 private:
  Os* previous_;
};

}  // namespace orv

#endif  // ORV_OSAPI_OS_H
