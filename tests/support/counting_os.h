// CountingOs: watches what the library asks of the OS, over any Os. It
// counts the calls that reach files, tapes and the file system, the time
// slept and the cancel polls between sleeps, and keeps every OS handle from
// its open to its close, so that a test can tell a spin, a wait that never
// asks the host, a handle left open and a close of a handle that is not
// open. Limits turn a spin or an endless wait into an Abort thrown from the
// OS call (the entry points turn it into a failure), so the test ends.
// Safe to share between threads.
#ifndef ORV_TESTS_SUPPORT_COUNTING_OS_H
#define ORV_TESTS_SUPPORT_COUNTING_OS_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "osapi/os.h"

namespace orvtest {

class CountingOs : public orv::OsWrapper {
 public:
  struct Abort {
    std::string why;
  };
  // 0: no limit.
  struct Limits {
    uint64_t calls_between_sleeps = 0;  // calls while the clock stands still
    uint64_t slept_ms = 0;              // all the time slept
  };

  explicit CountingOs(orv::Os* inner) : OsWrapper(inner) {}

  void SetLimits(const Limits& l);
  // The host's cancel callback was asked.
  void NoteCancelPoll();

  uint64_t calls() const;
  // FlushFileBuffers calls, failed ones included.
  uint64_t syncs() const;
  uint64_t slept_ms() const;
  // The most calls made between two sleeps, and the most time slept
  // without a cancel poll in between.
  uint64_t max_calls_between_sleeps() const;
  uint64_t max_sleep_without_poll_ms() const;
  // Why the last limit was hit; empty when none was.
  std::string aborted() const;
  // Names of the handles opened and never asked to close.
  std::vector<std::string> unclosed() const;
  // Closes of handles that were not open, other calls on them (the invalid
  // handle value aside), and handles handed out twice.
  std::vector<std::string> handle_misuse() const;

  orv::OsHandle OpenFile(const char* name, uint32_t access, uint32_t share,
                           uint32_t creation, uint32_t* error) override;
  bool ReadFile(orv::OsHandle h, void* buf, uint32_t count, uint32_t* done,
                uint32_t* error) override;
  bool WriteFile(orv::OsHandle h, const void* buf, uint32_t count,
                 uint32_t* done, uint32_t* error) override;
  bool CloseHandle(orv::OsHandle h, uint32_t* error) override;
  bool FlushFileBuffers(orv::OsHandle h, uint32_t* error) override;
  bool GetFileSize(orv::OsHandle h, uint64_t* size, uint32_t* error) override;
  uint32_t FileAttributes(const char* name) override;
  bool DiskFreeSpace(const char* dir, uint64_t* free_to_caller,
                        uint32_t* error) override;
  uint32_t CurrentDirectory(uint32_t size, char* buf) override;
  uint32_t GetTapeStatus(orv::OsHandle h) override;
  uint32_t GetTapeParameters(orv::OsHandle h, uint32_t op, uint32_t* size,
                             void* info) override;
  uint32_t SetTapeParameters(orv::OsHandle h, uint32_t op,
                             const void* info) override;
  uint32_t WriteTapemark(orv::OsHandle h, uint32_t type, uint32_t count,
                         bool immediate) override;
  uint32_t PrepareTape(orv::OsHandle h, uint32_t op, bool immediate) override;
  void Sleep(uint32_t ms) override;

 private:
  struct Open {
    std::string name;
    bool close_asked = false;
  };
  // Counts one call; throws Abort past the limit.
  void Count();
  // Notes a call on a handle that is not open.
  void Use(orv::OsHandle h, const char* call);
  [[noreturn]] void AbortLocked(std::string why);

  mutable std::mutex mu_;
  Limits limits_;
  uint64_t calls_ = 0;
  uint64_t syncs_ = 0;
  uint64_t since_sleep_ = 0;
  uint64_t max_between_ = 0;
  uint64_t slept_ = 0;
  uint64_t slept_since_poll_ = 0;
  uint64_t max_without_poll_ = 0;
  std::string aborted_;
  std::map<orv::OsHandle, Open> open_;
  std::vector<std::string> misuse_;
};

}  // namespace orvtest

#endif  // ORV_TESTS_SUPPORT_COUNTING_OS_H
