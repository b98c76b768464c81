// The Linux backend: real files and, for names \\.\TapeN and //./TapeN,
// the non-rewinding SCSI tape device /dev/nstN. Results and codes are
// Win32-shaped; errno never leaves this directory.
#ifndef ORV_OSAPI_POSIX_POSIX_OS_H
#define ORV_OSAPI_POSIX_POSIX_OS_H

#include "osapi/os.h"

namespace orv {

// The Win32 code for an errno value; ERR_GEN_FAILURE for one the table
// does not hold.
uint32_t Win32FromErrno(int err);
// The errno a Win32 code stands for (the first the table gives it); 0 when
// there is none.
int ErrnoFromWin32(uint32_t code);

class PosixTapeSys;

class PosixOs : public Os {
 public:
  // Tape requests go to tape, the st driver's calls when it is null.
  explicit PosixOs(PosixTapeSys* tape = nullptr);

  OsHandle OpenFile(const char* name, uint32_t access, uint32_t share,
                      uint32_t creation, uint32_t* error) override;
  bool ReadFile(OsHandle h, void* buf, uint32_t count, uint32_t* done,
                uint32_t* error) override;
  bool WriteFile(OsHandle h, const void* buf, uint32_t count, uint32_t* done,
                 uint32_t* error) override;
  bool CloseHandle(OsHandle h, uint32_t* error) override;
  bool FailedCloseReleases() override;
  bool FlushFileBuffers(OsHandle h, uint32_t* error) override;
  void StartWriteback(OsHandle h, uint64_t offset, uint64_t length) override;
  bool GetFileSize(OsHandle h, uint64_t* size, uint32_t* error) override;
  uint32_t FileAttributes(const char* name) override;
  bool DiskFreeSpace(const char* dir, uint64_t* free_to_caller,
                        uint32_t* error) override;
  uint32_t CurrentDirectory(uint32_t size, char* buf) override;
  // Tape operations: posix_tape.cc.
  uint32_t GetTapeStatus(OsHandle h) override;
  uint32_t GetTapeParameters(OsHandle h, uint32_t op, uint32_t* size,
                             void* info) override;
  uint32_t SetTapeParameters(OsHandle h, uint32_t op,
                             const void* info) override;
  uint32_t WriteTapemark(OsHandle h, uint32_t type, uint32_t count,
                         bool immediate) override;
  uint32_t PrepareTape(OsHandle h, uint32_t op, bool immediate) override;
  bool ErrorText(uint32_t code, char* buf, size_t size) override;
  void Sleep(uint32_t ms) override;
  uint32_t GetTickCount() override;
  bool GetProcessTimes(FileTime* creation, FileTime* exit, FileTime* kernel,
                       FileTime* user) override;
  bool IsAbsolutePath(const char* name) override;
  char PathSeparator() override;
  bool GetEnv(const char* name, char* buf, size_t size) override;
  void WriteStdout(const char* text, size_t len) override;

 protected:
  // Opens a tape name as its /dev/nstN device (posix_tape.cc).
  OsHandle OpenTape(const char* name, uint32_t access, uint32_t* error);

 private:
  PosixTapeSys* tape_;
};

}  // namespace orv

#endif  // ORV_OSAPI_POSIX_POSIX_OS_H
