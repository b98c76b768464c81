// The host OS seam: every file, folder, lock, signal and terminal
// operation orvhost makes goes through the HostOs that CurrentHostOs()
// returns. The platform's (posix or Win32) is installed unless a test put
// another in place with ScopedHostOs; a layer over it derives from
// HostOsWrapper and overrides only what it changes (a fault injector, a
// counter).
//
// Every operation that can fail returns false (or null, or kUnavailable)
// with the system's reason in *why, worded to follow the name it acted
// on ("cannot create X: " + *why reads right), and leaves errno as the
// system left it. Nothing throws.
//
// Threads: a run's threads read its input and write its output at once
// (ReadAt, WriteAt) and ask for the interrupt flag and the terminal from
// any thread, so every operation may run on several threads at once on
// different names; one DataSource, DataSink or ReadOnlyFile is used by one
// thread at a time except for ReadAt/WriteAt, which several may call
// together. The platform backends keep no state but the interrupt handler
// and its flag; FaultHostOs guards its plan with a mutex. The installed
// HostOs is replaced only while no run is going (ScopedHostOs).
#ifndef ORVHOST_PLATFORM_HOST_OS_H
#define ORVHOST_PLATFORM_HOST_OS_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvhost {

// A byte source (input data) or sink (restored data).
class DataSource {
 public:
  virtual ~DataSource() = default;
  // Reads up to n bytes; returns the count, 0 at end of input, -1 on error.
  virtual long long Read(void* buf, size_t n) = 0;
  // A regular file can also be read at given offsets, by several threads
  // at once: ReadAt reads n bytes from `offset`, fewer only where the file
  // ends; -1 on error.
  virtual bool CanReadAt() const { return false; }
  virtual long long ReadAt(void* /*buf*/, size_t /*n*/, uint64_t /*offset*/) {
    return -1;
  }
};

class DataSink {
 public:
  virtual ~DataSink() = default;
  // Writes all n bytes; false with errno set on error.
  virtual bool Write(const void* buf, size_t n) = 0;
  // A new regular file can also be written at given offsets, by several
  // threads at once: WriteAt writes all n bytes at `offset`; false on error.
  virtual bool CanWriteAt() const { return false; }
  virtual bool WriteAt(const void* /*buf*/, size_t /*n*/, uint64_t /*offset*/) {
    return false;
  }
  // What the file system under a positioned sink is, for how a restore
  // writes it: on memory (tmpfs) with small pages, writers of one file
  // contend on its lock and its page allocation, so one writer thread is
  // fastest; with huge pages and on disk file systems that keep extents
  // (ext4, XFS), the stripes' own threads write faster, and reserving the
  // file's room first pays.
  enum class Medium { kUnknown, kMemory, kHugePageMemory, kExtentDisk };
  virtual Medium medium() const { return Medium::kUnknown; }
  // Allocates room for the first `size` bytes without changing the file's
  // size (posix_fallocate's keep-size mode), so that a full disk is told
  // before any write and the writes find their blocks; false with errno
  // set (EOPNOTSUPP where the system has no such call).
  virtual bool Reserve(uint64_t /*size*/) {
    errno = EOPNOTSUPP;
    return false;
  }
  // Makes what was written durable on the media (fsync, FlushFileBuffers);
  // false with errno set on error, and for a sink that is no file.
  virtual bool Sync() {
    errno = EINVAL;
    return false;
  }
  // Flushes and closes; false with errno set on error.
  virtual bool Close() = 0;
};

// A regular file open for reading at offsets, by several threads at once.
class ReadOnlyFile {
 public:
  virtual ~ReadOnlyFile() = default;
  // The size when it was opened.
  virtual uint64_t size() const = 0;
  // Reads n bytes from `offset`, fewer only where the file ends (short
  // reads continued, interrupted ones repeated as ReadFully does); -1 with
  // the system's reason in *why.
  virtual long long ReadAt(void* buf, size_t n, uint64_t offset, std::string* why) = 0;
  // Closes the file (released even when it fails); false with *why.
  virtual bool Close(std::string* why) = 0;
};

// What became of an earlier run's file that the next one replaces.
enum class StaleFile { kNone, kRemoved, kRefused };

// What the system says of a name.
struct FileStat {
  enum Type { kMissing, kRegular, kFolder, kLink, kFifo, kDevice, kSocket, kOther };
  Type type = kMissing;
  uint64_t size = 0;   // kRegular
  bool mine = false;   // owned by the running user (always on Windows)
  uint64_t links = 0;  // names the file has (1 on Windows)
  uint64_t device = 0;  // the file system it is on (0 on Windows)
};

// One name in a folder, with its type as the name itself has it (a link
// is kLink, never what it points to). "." and ".." are not listed.
struct FolderEntry {
  std::string name;
  FileStat::Type type = FileStat::kOther;
};

// A lock held through a lock file, by one holder at a time.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  enum Result { kTaken, kBusy, kUnavailable, kRefused };
  // The lock file follows the reuse rule (platform.h). kBusy: another
  // process holds the lock, *holder says who when it can be told (as the
  // file has it: escape it before printing). kUnavailable: the lock file
  // cannot be made (a read-only folder), *why says so. kRefused: what is
  // at `path` breaks the rule (a link, a FIFO, another user's file, a hard
  // link), *why says what it is; nothing was written to it. `note` is
  // written into the lock file, only once the lock is held, for others to
  // read. Through CurrentHostOs().
  Result Take(const std::string& path, const std::string& note,
              std::string* holder, std::string* why);
  // Releases the lock and removes the file.
  void Release();

 private:
  std::string path_;
  long long fd_ = -1;  // a descriptor, or a Windows handle
};

class HostOs {
 public:
  virtual ~HostOs() = default;

  // Files. OpenSource opens a file for reading (positioned reads when it
  // is a regular file); a folder is refused. CreateNewFile creates a new
  // file owner-only (never through a link, never blocking, checked to be a
  // regular file once open) with positioned writes, and fails when the
  // name exists. Null with *why.
  virtual std::unique_ptr<DataSource> OpenSource(const std::string& path,
                                                 std::string* why) = 0;
  virtual std::unique_ptr<DataSink> CreateNewFile(const std::string& path,
                                                  std::string* why) = 0;

  // Opens `path` for reading only when it is a regular file, never
  // blocking and never opening what is no file (opening a tape drive can
  // move its tape): what is there is judged by its name first and again on
  // the opened file. Null when it is no regular file, with *kind saying
  // what it is ("a FIFO", "a device", "a directory", "a socket", "a
  // symbolic link", "not a regular file"); or null with *why ("cannot be
  // opened: " or "cannot be examined: " and the reason), and the bare
  // reason in *system_error as well when the system failed (not for a
  // name that is not there).
  virtual std::unique_ptr<ReadOnlyFile> OpenRegular(const std::string& path,
                                                    std::string* kind, std::string* why,
                                                    std::string* system_error) = 0;
  // Removes `path`, an earlier run's partial output, only when it is a
  // regular file (judged on the opened file: not a link, a FIFO or a
  // device) of the running user that no running restore holds (posix: its
  // flock; Windows: its share mode). kRefused with what is there in *why,
  // worded to follow the name; kNone when nothing is there.
  virtual StaleFile RemoveStaleOutput(const std::string& path, std::string* why) = 0;
  // Holds `path` (a restore's new partial output) against RemoveStaleOutput
  // from other runs until ReleaseHold; -1 when it cannot (the hold only
  // guards against a second restore; on Windows the output's own exclusive
  // open does this, and nothing is held).
  virtual long long HoldFile(const std::string& path) = 0;
  virtual void ReleaseHold(long long hold) = 0;

  // The standard streams: standard input as a source; TakeStdoutForData
  // makes the original standard output the returned sink and points the
  // process's standard output at standard error (null when it cannot);
  // SendStdoutTo points standard output, where the library writes its
  // trace, at `path` under the rule of platform.h's SendStdoutTo;
  // SendStdoutToNew at a new file, as platform.h's says.
  virtual std::unique_ptr<DataSource> StdinSource() = 0;
  virtual std::unique_ptr<DataSink> TakeStdoutForData() = 0;
  virtual bool SendStdoutTo(const std::string& path,
                            const std::vector<std::string>& keep,
                            std::string* why, bool* refused) = 0;
  virtual bool SendStdoutToNew(const std::string& path, std::string* why) = 0;

  // Durability. SyncFile makes the data of the regular file at `path`
  // durable, SyncFolder the names in a folder (posix: fsync of the file,
  // or of the folder opened as one, a folder that cannot be synced by the
  // file system counting as synced; Windows: FlushFileBuffers on the file,
  // and a folder's names are made durable by the write-through renames).
  virtual bool SyncFile(const std::string& path, std::string* why) = 0;
  virtual bool SyncFolder(const std::string& path, std::string* why) = 0;

  // Folders and names. ListFolder fills *out with the names in `path`, in
  // no given order. Stat tells what `path` is, through a final link only
  // when `follow`; a name that is not there (nor a folder on its way) is
  // true with kMissing, and false is an error of the system.
  virtual bool ListFolder(const std::string& path, std::vector<FolderEntry>* out,
                          std::string* why) = 0;
  virtual bool Stat(const std::string& path, bool follow, FileStat* out,
                    std::string* why) = 0;
  // Whether `dir` is a folder where no one but the running user can put or
  // swap a file: a real folder (not a link) of that user, which neither
  // its group nor others may write (Windows: a real folder, no reparse
  // point). False with *why.
  virtual bool IsPrivateFolder(const std::string& dir, std::string* why) = 0;
  // Whether two names reach the same file (links followed); false also
  // when either cannot be examined.
  virtual bool SameFile(const std::string& a, const std::string& b) = 0;
  // The bytes free for the running user on the file system of `dir`.
  virtual bool FreeSpace(const std::string& dir, uint64_t* bytes, std::string* why) = 0;
  // Creates a folder that only its owner may use (0700); fails when the
  // name exists.
  virtual bool CreatePrivateFolder(const std::string& path, std::string* why) = 0;
  // Renames a file; with `replace` false it fails when `to` exists, even if
  // it appears meanwhile (Windows: written through).
  virtual bool RenameFile(const std::string& from, const std::string& to,
                          bool replace, std::string* why) = 0;
  // Renames a folder in one step, failing when `to` exists (Windows:
  // written through, so that the rename is on the disk when it returns).
  virtual bool RenameFolder(const std::string& from, const std::string& to,
                            std::string* why) = 0;
  // Removes a name that is no folder (a link itself, never what it points
  // to), and an empty folder.
  virtual bool RemoveFile(const std::string& path, std::string* why) = 0;
  virtual bool RemoveFolder(const std::string& path, std::string* why) = 0;

  // The lock of FileLock::Take: *handle is the descriptor or handle held
  // when kTaken; ReleaseLock lets it go and removes the file while the
  // name is still the file held.
  virtual FileLock::Result TakeLock(const std::string& path, const std::string& note,
                                    std::string* holder, std::string* why,
                                    long long* handle) = 0;
  virtual void ReleaseLock(const std::string& path, long long handle) = 0;

  // Signals: on_interrupt(name) (which must only set flags) runs on
  // Ctrl-C, SIGTERM and SIGHUP (a closed console window on Windows); a
  // second signal ends the process the usual way. InterruptArrived is
  // true once one has come.
  virtual void InstallInterruptHandler(void (*on_interrupt)(const char* name)) = 0;
  virtual bool InterruptArrived() = 0;
  // Whether standard input (0), output (1) or error (2) is a terminal.
  virtual bool IsTerminal(int stream) = 0;
};

// Forwards every operation to an inner HostOs.
class HostOsWrapper : public HostOs {
 public:
  explicit HostOsWrapper(HostOs* inner) : inner_(inner) {}
  HostOs* inner() const { return inner_; }

  std::unique_ptr<DataSource> OpenSource(const std::string& path,
                                         std::string* why) override {
    return inner_->OpenSource(path, why);
  }
  std::unique_ptr<DataSink> CreateNewFile(const std::string& path,
                                          std::string* why) override {
    return inner_->CreateNewFile(path, why);
  }
  std::unique_ptr<ReadOnlyFile> OpenRegular(const std::string& path, std::string* kind,
                                            std::string* why,
                                            std::string* system_error) override {
    return inner_->OpenRegular(path, kind, why, system_error);
  }
  StaleFile RemoveStaleOutput(const std::string& path, std::string* why) override {
    return inner_->RemoveStaleOutput(path, why);
  }
  long long HoldFile(const std::string& path) override { return inner_->HoldFile(path); }
  void ReleaseHold(long long hold) override { inner_->ReleaseHold(hold); }
  std::unique_ptr<DataSource> StdinSource() override { return inner_->StdinSource(); }
  std::unique_ptr<DataSink> TakeStdoutForData() override {
    return inner_->TakeStdoutForData();
  }
  bool SendStdoutTo(const std::string& path, const std::vector<std::string>& keep,
                    std::string* why, bool* refused) override {
    return inner_->SendStdoutTo(path, keep, why, refused);
  }
  bool SendStdoutToNew(const std::string& path, std::string* why) override {
    return inner_->SendStdoutToNew(path, why);
  }
  bool SyncFile(const std::string& path, std::string* why) override {
    return inner_->SyncFile(path, why);
  }
  bool SyncFolder(const std::string& path, std::string* why) override {
    return inner_->SyncFolder(path, why);
  }
  bool ListFolder(const std::string& path, std::vector<FolderEntry>* out,
                  std::string* why) override {
    return inner_->ListFolder(path, out, why);
  }
  bool Stat(const std::string& path, bool follow, FileStat* out,
            std::string* why) override {
    return inner_->Stat(path, follow, out, why);
  }
  bool IsPrivateFolder(const std::string& dir, std::string* why) override {
    return inner_->IsPrivateFolder(dir, why);
  }
  bool SameFile(const std::string& a, const std::string& b) override {
    return inner_->SameFile(a, b);
  }
  bool FreeSpace(const std::string& dir, uint64_t* bytes, std::string* why) override {
    return inner_->FreeSpace(dir, bytes, why);
  }
  bool CreatePrivateFolder(const std::string& path, std::string* why) override {
    return inner_->CreatePrivateFolder(path, why);
  }
  bool RenameFile(const std::string& from, const std::string& to, bool replace,
                  std::string* why) override {
    return inner_->RenameFile(from, to, replace, why);
  }
  bool RenameFolder(const std::string& from, const std::string& to,
                    std::string* why) override {
    return inner_->RenameFolder(from, to, why);
  }
  bool RemoveFile(const std::string& path, std::string* why) override {
    return inner_->RemoveFile(path, why);
  }
  bool RemoveFolder(const std::string& path, std::string* why) override {
    return inner_->RemoveFolder(path, why);
  }
  FileLock::Result TakeLock(const std::string& path, const std::string& note,
                            std::string* holder, std::string* why,
                            long long* handle) override {
    return inner_->TakeLock(path, note, holder, why, handle);
  }
  void ReleaseLock(const std::string& path, long long handle) override {
    inner_->ReleaseLock(path, handle);
  }
  void InstallInterruptHandler(void (*on_interrupt)(const char*)) override {
    inner_->InstallInterruptHandler(on_interrupt);
  }
  bool InterruptArrived() override { return inner_->InterruptArrived(); }
  bool IsTerminal(int stream) override { return inner_->IsTerminal(stream); }

 private:
  HostOs* inner_;
};

// The HostOs orvhost runs on: the platform's unless a test installed another.
HostOs* CurrentHostOs();
// The platform's own (posix or Win32).
HostOs* PlatformHostOs();

// Installs a HostOs for the life of the guard, restoring the previous one.
class ScopedHostOs {
 public:
  explicit ScopedHostOs(HostOs* os);
  ~ScopedHostOs();
  ScopedHostOs(const ScopedHostOs&) = delete;
  ScopedHostOs& operator=(const ScopedHostOs&) = delete;

 private:
  HostOs* previous_;
};

}  // namespace orvhost

#endif
