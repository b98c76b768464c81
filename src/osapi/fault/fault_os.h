// FaultOs: wraps any Os and injects faults from a plan, per call: the
// operation, the target (a part of the file or device name), the Nth
// matching call, the error code, once or from then on, and for reads and
// writes a partial byte count (the call succeeds with fewer bytes). A
// target applies to the handles opened after the plan was first given.
#ifndef ORV_OSAPI_FAULT_FAULT_OS_H
#define ORV_OSAPI_FAULT_FAULT_OS_H

#include <map>
#include <string>
#include <vector>

#include "osapi/os.h"

namespace orv {

class FaultOs : public Os {
 public:
  enum class Op { kCreate, kRead, kWrite, kClose, kFreeSpace, kFileSize,
                  kAttributes, kTapeStatus, kGetTapeParams, kSetTapeParams,
                  kTapemark, kPrepareTape };

  struct Fault {
    Op op;
    std::string target;      // empty: any name
    int nth = 1;             // the Nth matching call (from 1)
    uint32_t error = 0;      // the code the call fails with
    bool persistent = false; // also every matching call after the Nth
    int partial = -1;        // reads/writes: succeed with at most this many
  };

  explicit FaultOs(Os* inner) : inner_(inner) {}

  void Add(const Fault& f) { plan_.push_back(Entry{f, 0, 0}); }
  void Clear() { plan_.clear(); }
  // How often a fault of the plan fired.
  int fired(size_t index) const { return plan_.at(index).fired; }

  OsHandle CreateFile(const char* name, uint32_t access, uint32_t share,
                      uint32_t creation, uint32_t* error) override;
  bool ReadFile(OsHandle h, void* buf, uint32_t count, uint32_t* done,
                uint32_t* error) override;
  bool WriteFile(OsHandle h, const void* buf, uint32_t count, uint32_t* done,
                 uint32_t* error) override;
  bool CloseHandle(OsHandle h, uint32_t* error) override;
  bool GetFileSize(OsHandle h, uint64_t* size, uint32_t* error) override;
  uint32_t GetFileAttributes(const char* name) override;
  bool GetDiskFreeSpace(const char* dir, uint64_t* free_to_caller,
                        uint32_t* error) override;
  uint32_t GetCurrentDirectory(uint32_t size, char* buf) override {
    return inner_->GetCurrentDirectory(size, buf);
  }
  uint32_t GetTapeStatus(OsHandle h) override;
  uint32_t GetTapeParameters(OsHandle h, uint32_t op, uint32_t* size,
                             void* info) override;
  uint32_t SetTapeParameters(OsHandle h, uint32_t op,
                             const void* info) override;
  uint32_t WriteTapemark(OsHandle h, uint32_t type, uint32_t count,
                         bool immediate) override;
  uint32_t PrepareTape(OsHandle h, uint32_t op, bool immediate) override;
  bool ErrorText(uint32_t code, char* buf, size_t size) override {
    return inner_->ErrorText(code, buf, size);
  }
  void Sleep(uint32_t ms) override { inner_->Sleep(ms); }
  uint32_t GetTickCount() override { return inner_->GetTickCount(); }
  bool GetProcessTimes(FileTime* c, FileTime* e, FileTime* k,
                       FileTime* u) override {
    return inner_->GetProcessTimes(c, e, k, u);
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
  struct Entry {
    Fault fault;
    int seen;
    int fired;
  };
  // The fault that fires for this call, or null.
  const Fault* Match(Op op, const char* name);
  const char* NameOf(OsHandle h) const;

  Os* inner_;
  std::vector<Entry> plan_;
  std::map<OsHandle, std::string> names_;
};

}  // namespace orv

#endif  // ORV_OSAPI_FAULT_FAULT_OS_H
