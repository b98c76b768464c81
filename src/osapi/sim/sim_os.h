// SimOs: an Os for tests. In-memory volume files with a settable free
// space, a virtual clock (Sleep advances it, so long waits take no real
// time), settable process times, an isolated environment, captured
// standard output, and a slot for simulated tape drives. It fails only as
// its state makes it (a missing file, a full disk, an empty drive); other
// failures come from a FaultOs over it.
#ifndef ORV_OSAPI_SIM_SIM_OS_H
#define ORV_OSAPI_SIM_SIM_OS_H

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "osapi/os.h"

namespace orv {

// The tape drives behind names that begin with \\.\ or //./ . Handles are
// the devices' own; SimOs tags them so that they never meet file handles.
class SimTapeDevices {
 public:
  virtual ~SimTapeDevices() = default;
  virtual OsHandle Open(const char* name, uint32_t access, uint32_t* error) = 0;
  virtual bool Read(OsHandle h, void* buf, uint32_t count, uint32_t* done,
                    uint32_t* error) = 0;
  virtual bool Write(OsHandle h, const void* buf, uint32_t count,
                     uint32_t* done, uint32_t* error) = 0;
  virtual bool Close(OsHandle h, uint32_t* error) = 0;
  virtual uint32_t GetTapeStatus(OsHandle h) = 0;
  virtual uint32_t GetTapeParameters(OsHandle h, uint32_t op, uint32_t* size,
                                     void* info) = 0;
  virtual uint32_t SetTapeParameters(OsHandle h, uint32_t op,
                                     const void* info) = 0;
  virtual uint32_t WriteTapemark(OsHandle h, uint32_t type, uint32_t count,
                                 bool immediate) = 0;
  virtual uint32_t PrepareTape(OsHandle h, uint32_t op, bool immediate) = 0;
};

class SimOs : public Os {
 public:
  enum class PathStyle { kWindows, kPosix };

  explicit SimOs(PathStyle style = PathStyle::kWindows);

  // --- setup and inspection -------------------------------------------
  void AddDirectory(const std::string& path) { dirs_.insert(path); }
  void SetFile(const std::string& name, const std::string& bytes) {
    files_[name] = bytes;
  }
  bool HasFile(const std::string& name) const { return files_.count(name); }
  // The file's bytes; empty when it does not exist.
  std::string File(const std::string& name) const;
  std::string* MutableFile(const std::string& name);
  void RemoveFile(const std::string& name) { files_.erase(name); }
  size_t open_handles() const { return open_.size(); }

  // Free space shared by every directory; writes use it up and a write
  // that finds none fails with ERR_DISK_FULL. Unlimited by default.
  void SetFreeSpace(uint64_t bytes) { free_ = bytes; }

  void SetCurrentDirectory(const std::string& dir) { cwd_ = dir; }
  void SetEnv(const std::string& name, const std::string& value) {
    env_[name] = value;
  }
  void UnsetEnv(const std::string& name) { env_.erase(name); }

  // Every WriteStdout call, in order.
  const std::vector<std::string>& stdout_writes() const { return out_; }
  void ClearStdout() { out_.clear(); }

  // Virtual clock. GetTickCount is tick_base + elapsed, wrapping at 2^32.
  uint64_t elapsed_ms() const { return elapsed_ms_; }
  void Advance(uint64_t ms) { elapsed_ms_ += ms; }
  void SetTickBase(uint32_t tick) { tick_base_ = tick; }
  uint32_t sleep_calls() const { return sleep_calls_; }
  // Called after every Sleep, with the clock already advanced.
  std::function<void()> on_sleep;
  // Called inside every ReadFile and WriteFile before it returns, so a
  // test can move the clock or the process times across a transfer.
  std::function<void()> on_io;

  // Process times in 100 ns units.
  uint64_t kernel_100ns = 0;
  uint64_t user_100ns = 0;

  void SetTapeDevices(SimTapeDevices* tapes) { tapes_ = tapes; }

  // Close rule: false (the default) keeps the Win32 one, where a failed
  // close leaves the handle open; true is the posix one.
  void SetFailedCloseReleases(bool releases) { close_releases_ = releases; }

  // FlushFileBuffers keeps the file's bytes as they are then: Durable is
  // what a power cut would leave of the file (empty when never synced).
  // FailSync makes every sync of the file fail with the code (0: succeed
  // again).
  std::string Durable(const std::string& name) const;
  void FailSync(const std::string& name, uint32_t code) {
    if (code) sync_fails_[name] = code; else sync_fails_.erase(name);
  }
  // Syncs asked for, of any file, failed ones included.
  uint32_t sync_calls() const { return sync_calls_; }
  // Every write-back started: the file, the offset and the length.
  struct Writeback {
    std::string name;
    uint64_t offset;
    uint64_t length;
  };
  const std::vector<Writeback>& writebacks() const { return writebacks_; }

  // --- Os --------------------------------------------------------------
  OsHandle OpenFile(const char* name, uint32_t access, uint32_t share,
                      uint32_t creation, uint32_t* error) override;
  bool ReadFile(OsHandle h, void* buf, uint32_t count, uint32_t* done,
                uint32_t* error) override;
  bool WriteFile(OsHandle h, const void* buf, uint32_t count, uint32_t* done,
                 uint32_t* error) override;
  bool CloseHandle(OsHandle h, uint32_t* error) override;
  bool FailedCloseReleases() override { return close_releases_; }
  bool FlushFileBuffers(OsHandle h, uint32_t* error) override;
  void StartWriteback(OsHandle h, uint64_t offset, uint64_t length) override;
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
  bool ErrorText(uint32_t code, char* buf, size_t size) override;
  void Sleep(uint32_t ms) override;
  uint32_t GetTickCount() override;
  bool GetProcessTimes(FileTime* creation, FileTime* exit, FileTime* kernel,
                       FileTime* user) override;
  bool IsAbsolutePath(const char* name) override;
  char PathSeparator() override;
  bool GetEnv(const char* name, char* buf, size_t size) override;
  void WriteStdout(const char* text, size_t len) override;

 private:
  struct OpenEntry {
    std::string name;
    uint64_t pos = 0;
    bool can_read = false;
    bool can_write = false;
  };
  // The open file of h, when it was opened for this kind of transfer; else
  // null with *error.
  OpenEntry* FileFor(OsHandle h, bool write, uint32_t* error);
  static constexpr OsHandle kTapeTag = OsHandle(1) << 24;
  bool IsTape(OsHandle h) const { return h >= kTapeTag; }

  PathStyle style_;
  std::map<std::string, std::string> files_;
  std::set<std::string> dirs_;
  std::map<OsHandle, OpenEntry> open_;
  OsHandle next_handle_ = 3;
  uint64_t free_ = UINT64_MAX;
  std::string cwd_;
  std::map<std::string, std::string> env_;
  std::vector<std::string> out_;
  uint64_t elapsed_ms_ = 0;
  uint32_t tick_base_ = 1000000;
  uint32_t sleep_calls_ = 0;
  SimTapeDevices* tapes_ = nullptr;
  bool close_releases_ = false;
  std::map<std::string, std::string> durable_;
  std::map<std::string, uint32_t> sync_fails_;
  uint32_t sync_calls_ = 0;
  std::vector<Writeback> writebacks_;
};

}  // namespace orv

#endif  // ORV_OSAPI_SIM_SIM_OS_H
