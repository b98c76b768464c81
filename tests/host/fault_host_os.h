// FaultHostOs: wraps any HostOs and fails calls from a plan: the kind of
// call, a suffix of the name it acts on, the Nth matching call (or every
// one from the Nth on), and the errno it fails with. Writes, reserves,
// syncs and closes of the files it creates fail through the same plan.
// Every call is counted by kind, so that a test can run a scenario once
// clean and then fail each call in turn.
//
// A failed call leaves errno set to the chosen value and *why as the
// system words it (ErrnoText), as a real failure would.
#ifndef ORVHOST_TESTS_FAULT_HOST_OS_H
#define ORVHOST_TESTS_FAULT_HOST_OS_H

#include <mutex>
#include <string>
#include <vector>

#include "platform/host_os.h"

namespace orvhost {

class FaultHostOs : public HostOsWrapper {
 public:
  enum class Op {
    kAny,         // matches every kind below
    kOpen,        // OpenSource, OpenRegular, CreateNewFile
    kRead,        // reads of an opened source or regular file
    kWrite,       // a created file's writes
    kSyncFile,    // SyncFile, a created file's Sync
    kSyncFolder,  // SyncFolder
    kClose,       // Close of a created or a regular file
    kList,        // ListFolder
    kStat,        // Stat, IsPrivateFolder
    kMkdir,       // CreatePrivateFolder
    kRename,      // RenameFile, RenameFolder
    kRemove,      // RemoveFile, RemoveFolder
    kLock,        // TakeLock (fails as kUnavailable)
    kTrace,       // SendStdoutTo, SendStdoutToNew
    kFreeSpace,   // FreeSpace
    kReserve,     // a created file's Reserve
  };
  static constexpr int kOpCount = 16;
  static const char* OpName(Op op);

  struct Fault {
    Op op = Op::kAny;
    std::string suffix;       // the name must end so; empty: any
    int nth = 1;              // the Nth matching call, from 1
    int error = 0;            // the errno it fails with
    bool persistent = false;  // every matching call from the Nth on
  };

  explicit FaultHostOs(HostOs* inner) : HostOsWrapper(inner) {}

  void Add(const Fault& f);
  void Clear();
  // Whether any fault of the plan has fired, and what the last one hit.
  bool fired() const;
  std::string last_hit() const;
  int calls(Op op) const;  // kAny: all calls
  // Every call since the last ResetCalls, as "KIND NAME".
  std::vector<std::string> log() const;
  void ResetCalls();

  // Counts the call; true (errno and *why set) when it is to fail.
  bool Fail(Op op, const std::string& name, std::string* why);

  std::unique_ptr<DataSource> OpenSource(const std::string& path,
                                         std::string* why) override;
  std::unique_ptr<DataSink> CreateNewFile(const std::string& path,
                                          std::string* why) override;
  std::unique_ptr<ReadOnlyFile> OpenRegular(const std::string& path, std::string* kind,
                                            std::string* why,
                                            std::string* system_error) override;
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

 private:
  struct Entry {
    Fault fault;
    int seen = 0;
    int fired = 0;
  };
  mutable std::mutex mu_;
  std::vector<Entry> plan_;
  int calls_[kOpCount] = {};
  std::string last_hit_;
  std::vector<std::string> log_;
};

}  // namespace orvhost

#endif
