// FaultOs: wraps any Os and injects faults from a plan, per call: the
// operation, the target (a part of the file or device name), the Nth
// matching call, the error code (0 included: a WriteFile failing with code
// 0 is how a drive says it has reached the end of the tape), once or from
// then on, and for reads and writes a partial byte count (the call succeeds
// with fewer bytes). A target applies to the handles opened after the plan
// was first given. It also counts every call by operation, so that a test
// can run a scenario once clean and then fail each call in turn.
//
// The plan, the counters and the names of the open handles are guarded by
// one mutex, so stripes on several threads may share one FaultOs; the
// inner Os is called outside it.
#ifndef ORV_OSAPI_FAULT_FAULT_OS_H
#define ORV_OSAPI_FAULT_FAULT_OS_H

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "osapi/os.h"

namespace orv {

class FaultOs : public OsWrapper {
 public:
  // Every operation that can fail. The calls without an error code fail
  // as they can: FileAttributes with OS_INVALID_FILE_ATTRIBUTES,
  // CurrentDirectory with 0, GetProcessTimes with false.
  enum class Op { kCreate, kRead, kWrite, kClose, kFreeSpace, kFileSize,
                  kAttributes, kTapeStatus, kGetTapeParams, kSetTapeParams,
                  kTapemark, kPrepareTape, kCurrentDirectory, kProcessTimes,
                  kSync };
  static constexpr int kOpCount = 15;
  static const char* OpName(Op op);

  struct Fault {
    Op op;
    std::string target;      // empty: any name
    int nth = 1;             // the Nth matching call (from 1)
    uint32_t error = 0;      // the code the call fails with
    bool persistent = false; // also every matching call after the Nth
    int partial = -1;        // reads/writes: succeed with at most this many
    // Tape requests: only calls with this request value match (the
    // parameter query's OS_GET_TAPE_..., PrepareTape's operation,
    // WriteTapemark's type); -1: any.
    int64_t request = -1;
  };

  explicit FaultOs(Os* inner) : OsWrapper(inner) {}

  void Add(const Fault& f);
  // Empties the plan; the call counters stay.
  void Clear();
  // How often the fault at this index of the plan fired.
  int fired(size_t index) const;
  // Calls of the operation made through this layer, faulted or not.
  int calls(Op op) const;
  void ResetCalls();
  // Called, outside the lock, whenever a fault fires, before the call
  // returns.
  std::function<void(const Fault&)> on_fire;

  OsHandle OpenFile(const char* name, uint32_t access, uint32_t share,
                      uint32_t creation, uint32_t* error) override;
  bool ReadFile(OsHandle h, void* buf, uint32_t count, uint32_t* done,
                uint32_t* error) override;
  bool WriteFile(OsHandle h, const void* buf, uint32_t count, uint32_t* done,
                 uint32_t* error) override;
  bool CloseHandle(OsHandle h, uint32_t* error) override;
  bool FlushFileBuffers(OsHandle h, uint32_t* error) override;
  bool GetFileSize(OsHandle h, uint64_t* size, uint32_t* error) override;
  uint32_t FileAttributes(const char* name) override;
  bool DiskFreeSpace(const char* dir, uint64_t* free_to_caller,
                        uint32_t* error) override;
  uint32_t CurrentDirectory(uint32_t size, char* buf) override;
  uint32_t GetTapeStatus(OsHandle h) override;
  uint32_t GetTapeParameters(OsHandle h, uint32_t op, uint32_t* size,
                             void* info) override;
  uint32_t SetTapeParameters(OsHandle h, uint32_t op,
                             const void* info) override;
  uint32_t WriteTapemark(OsHandle h, uint32_t type, uint32_t count,
                         bool immediate) override;
  uint32_t PrepareTape(OsHandle h, uint32_t op, bool immediate) override;
  bool GetProcessTimes(FileTime* creation, FileTime* exit, FileTime* kernel,
                       FileTime* user) override;

 private:
  struct Entry {
    Fault fault;
    int seen;
    int fired;
  };
  // Counts the call; true with a copy of the fault that fires for it.
  bool Match(Op op, const char* name, int64_t request, Fault* out);
  bool MatchHandle(Op op, OsHandle h, int64_t request, Fault* out);
  bool MatchLocked(Op op, const char* name, int64_t request, Fault* out);
  // A transfer's fault: false with *error, or true with *count cut to the
  // partial count.
  bool Transfer(Op op, OsHandle h, uint32_t* count, uint32_t* error,
                bool* skip);

  mutable std::mutex mu_;
  std::vector<Entry> plan_;
  std::map<OsHandle, std::string> names_;
  int calls_[kOpCount] = {};
};

}  // namespace orv

#endif  // ORV_OSAPI_FAULT_FAULT_OS_H
