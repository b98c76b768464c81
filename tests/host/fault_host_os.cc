/*
 * Puts a fault plan between the host's code and a real HostOs. Each override asks Fail first and
 * reaches the wrapped system only when no planned fault strikes, so a call that is made to fail
 * changes nothing on disk. Files opened or created here come back wrapped in FaultSink,
 * FaultSource or FaultFile, which put their own reads, writes and the like to the same Fail under
 * the path they were opened with. One mutex guards the plan, the counts and the log for both
 * layers. The wrappers hold a plain pointer to the FaultHostOs, so it must outlive them.
 */
#include "fault_host_os.h"

#include <cerrno>

#include "platform/platform.h"

namespace orvhost {
namespace {

// A created file whose writes, sync and close go through the plan.
class FaultSink : public DataSink {
 public:
  FaultSink(std::unique_ptr<DataSink> inner, std::string path, FaultHostOs* os)
      : inner_(std::move(inner)), path_(std::move(path)), os_(os) {}
  bool Write(const void* buf, size_t n) override {
    // Write and WriteAt both count as kWrite, so nth runs over the two together. A planned failure
    // passes none of the buffer on, not even a part.
    return !Failed(FaultHostOs::Op::kWrite) && inner_->Write(buf, n);
  }
  bool CanWriteAt() const override { return inner_->CanWriteAt(); }
  bool WriteAt(const void* buf, size_t n, uint64_t offset) override {
    return !Failed(FaultHostOs::Op::kWrite) && inner_->WriteAt(buf, n, offset);
  }
  Medium medium() const override { return inner_->medium(); }
  bool Reserve(uint64_t size) override {
    return !Failed(FaultHostOs::Op::kReserve) && inner_->Reserve(size);
  }
  bool Sync() override { return !Failed(FaultHostOs::Op::kSyncFile) && inner_->Sync(); }
  bool Close() override {
    // A second Close reports success without being counted, even when the first one failed, so a
    // file adds at most one close to the counts.
    if (closed_) return true;
    closed_ = true;
    // A close that fails still releases the file, as close() does.
    const bool failed = Failed(FaultHostOs::Op::kClose);
    // The real close may change errno, so the value set by Fail is kept here and put back below.
    // When both closes fail, the caller sees the planned errno.
    const int e = errno;
    const bool ok = inner_->Close();
    if (failed) errno = e;
    return !failed && ok;
  }

 private:
  // Drops the worded reason, as the sink's methods have no parameter to return it in; the errno
  // that Fail leaves carries the cause.
  bool Failed(FaultHostOs::Op op) {
    std::string why;
    return os_->Fail(op, path_, &why);
  }
  std::unique_ptr<DataSink> inner_;
  std::string path_;
  FaultHostOs* os_;
  bool closed_ = false;
};

// Read and ReadAt share the kRead count with the reads of FaultFile, so an nth without a suffix
// runs over all of them.
class FaultSource : public DataSource {
 public:
  FaultSource(std::unique_ptr<DataSource> inner, std::string path, FaultHostOs* os)
      : inner_(std::move(inner)), path_(std::move(path)), os_(os) {}
  long long Read(void* buf, size_t n) override {
    return Failed() ? -1 : inner_->Read(buf, n);
  }
  bool CanReadAt() const override { return inner_->CanReadAt(); }
  long long ReadAt(void* buf, size_t n, uint64_t offset) override {
    return Failed() ? -1 : inner_->ReadAt(buf, n, offset);
  }

 private:
  bool Failed() {
    std::string why;
    return os_->Fail(FaultHostOs::Op::kRead, path_, &why);
  }
  std::unique_ptr<DataSource> inner_;
  std::string path_;
  FaultHostOs* os_;
};

// Its methods hand the reason back through why, unlike those of FaultSink, and no flag guards
// Close, so each call of it is counted.
class FaultFile : public ReadOnlyFile {
 public:
  FaultFile(std::unique_ptr<ReadOnlyFile> inner, std::string path, FaultHostOs* os)
      : inner_(std::move(inner)), path_(std::move(path)), os_(os) {}
  uint64_t size() const override { return inner_->size(); }
  long long ReadAt(void* buf, size_t n, uint64_t offset, std::string* why) override {
    if (os_->Fail(FaultHostOs::Op::kRead, path_, why)) return -1;
    return inner_->ReadAt(buf, n, offset, why);
  }
  bool Close(std::string* why) override {
    // Released either way, as a failed close() releases the descriptor.
    std::string fault;
    const bool failed = os_->Fail(FaultHostOs::Op::kClose, path_, &fault);
    // The real close may write its own reason to why; the planned one replaces it afterwards and
    // so wins when both fail.
    const bool ok = inner_->Close(why);
    if (failed) *why = fault;
    return ok && !failed;
  }

 private:
  std::unique_ptr<ReadOnlyFile> inner_;
  std::string path_;
  FaultHostOs* os_;
};

}  // namespace

// The names stand in the order of Op, whose value is the index: kRead is 2 and gives "read". A
// list that is too short would still compile, but leave null pointers at its end for Fail to build
// a string from.
const char* FaultHostOs::OpName(Op op) {
  static const char* const kNames[kOpCount] = {
      "any",   "open", "read",  "write",  "sync-file", "sync-folder", "close",
      "list",  "stat", "mkdir", "rename", "remove",    "lock",        "trace",
      "free-space", "reserve"};
  return kNames[static_cast<int>(op)];
}

// Entries are tried in the order they were added. Each counts its own matches from zero, so calls
// made before Add do not count toward nth.
void FaultHostOs::Add(const Fault& f) {
  std::lock_guard<std::mutex> hold(mu_);
  Entry e;
  e.fault = f;
  plan_.push_back(e);
}

// Which faults fired is forgotten with the plan, so fired() turns false, while last_hit_, the
// counts and the log stay.
void FaultHostOs::Clear() {
  std::lock_guard<std::mutex> hold(mu_);
  plan_.clear();
}

bool FaultHostOs::fired() const {
  std::lock_guard<std::mutex> hold(mu_);
  for (const Entry& e : plan_)
    if (e.fired > 0) return true;
  return false;
}

std::string FaultHostOs::last_hit() const {
  std::lock_guard<std::mutex> hold(mu_);
  return last_hit_;
}

int FaultHostOs::calls(Op op) const {
  std::lock_guard<std::mutex> hold(mu_);
  if (op != Op::kAny) return calls_[static_cast<int>(op)];
  int all = 0;
  for (int n : calls_) all += n;
  return all;
}

std::vector<std::string> FaultHostOs::log() const {
  std::lock_guard<std::mutex> hold(mu_);
  return log_;
}

// The plan keeps its progress: a fault with nth 3 that has seen two matches still fires on the
// next one after a reset.
void FaultHostOs::ResetCalls() {
  std::lock_guard<std::mutex> hold(mu_);
  for (int& n : calls_) n = 0;
  log_.clear();
}

bool FaultHostOs::Fail(Op op, const std::string& name, std::string* why) {
  int error = 0;
  {
    std::lock_guard<std::mutex> hold(mu_);
    ++calls_[static_cast<int>(op)];
    log_.push_back(std::string(OpName(op)) + " " + name);
    // The first entry that fires ends the search. Entries before it have counted this call as
    // seen, those after it have not, so the order of Add matters when faults overlap.
    for (Entry& e : plan_) {
      const Fault& f = e.fault;
      if ((f.op != Op::kAny && f.op != op) || !EndsWith(name, f.suffix)) continue;
      ++e.seen;
      // With nth 2, the first three matches pass, fail and pass; with persistent set, the third
      // and all later ones fail too.
      if (e.seen == f.nth || (f.persistent && e.seen > f.nth)) {
        ++e.fired;
        error = f.error;
        last_hit_ = std::string(OpName(op)) + " " + name;
        break;
      }
    }
  }
  // No fault fired, or the one that did carries error 0. The latter counts as fired and sets
  // last_hit_, yet the call goes through.
  if (error == 0) return false;
  *why = ErrnoText(error);
  // Set after the text is built, because building it could itself change errno.
  errno = error;
  return true;
}

std::unique_ptr<DataSource> FaultHostOs::OpenSource(const std::string& path,
                                                    std::string* why) {
  if (Fail(Op::kOpen, path, why)) return nullptr;
  std::unique_ptr<DataSource> inner = HostOsWrapper::OpenSource(path, why);
  if (!inner) return nullptr;
  return std::make_unique<FaultSource>(std::move(inner), path, this);
}

std::unique_ptr<DataSink> FaultHostOs::CreateNewFile(const std::string& path,
                                                     std::string* why) {
  if (Fail(Op::kOpen, path, why)) return nullptr;
  std::unique_ptr<DataSink> inner = HostOsWrapper::CreateNewFile(path, why);
  if (!inner) return nullptr;
  return std::make_unique<FaultSink>(std::move(inner), path, this);
}

std::unique_ptr<ReadOnlyFile> FaultHostOs::OpenRegular(const std::string& path,
                                                       std::string* kind, std::string* why,
                                                       std::string* system_error) {
  if (Fail(Op::kOpen, path, why)) {
    // The plain system text is copied out before why gets its prefix, so that system_error can
    // carry it without one.
    const std::string reason = *why;
    *why = "cannot be opened: " + reason;
    *system_error = reason;
    return nullptr;
  }
  std::unique_ptr<ReadOnlyFile> inner =
      HostOsWrapper::OpenRegular(path, kind, why, system_error);
  if (!inner) return nullptr;
  return std::make_unique<FaultFile>(std::move(inner), path, this);
}

// refused is cleared before the plan is asked, since a planned failure never reaches the wrapped
// call; it then reads as an error and not as a refusal.
bool FaultHostOs::SendStdoutTo(const std::string& path, const std::vector<std::string>& keep,
                               std::string* why, bool* refused) {
  *refused = false;
  return !Fail(Op::kTrace, path, why) && HostOsWrapper::SendStdoutTo(path, keep, why, refused);
}

bool FaultHostOs::SendStdoutToNew(const std::string& path, std::string* why) {
  return !Fail(Op::kTrace, path, why) && HostOsWrapper::SendStdoutToNew(path, why);
}

// Shares its kind with FaultSink::Sync, so nth counts syncs by path and syncs of created files
// together.
bool FaultHostOs::SyncFile(const std::string& path, std::string* why) {
  return !Fail(Op::kSyncFile, path, why) && HostOsWrapper::SyncFile(path, why);
}

bool FaultHostOs::SyncFolder(const std::string& path, std::string* why) {
  return !Fail(Op::kSyncFolder, path, why) && HostOsWrapper::SyncFolder(path, why);
}

bool FaultHostOs::ListFolder(const std::string& path, std::vector<FolderEntry>* out,
                             std::string* why) {
  return !Fail(Op::kList, path, why) && HostOsWrapper::ListFolder(path, out, why);
}

bool FaultHostOs::Stat(const std::string& path, bool follow, FileStat* out,
                       std::string* why) {
  return !Fail(Op::kStat, path, why) && HostOsWrapper::Stat(path, follow, out, why);
}

// Counts as kStat, so a fault aimed at the nth Stat of a folder has to allow for these checks as
// well.
bool FaultHostOs::IsPrivateFolder(const std::string& dir, std::string* why) {
  return !Fail(Op::kStat, dir, why) && HostOsWrapper::IsPrivateFolder(dir, why);
}

bool FaultHostOs::FreeSpace(const std::string& dir, uint64_t* bytes, std::string* why) {
  return !Fail(Op::kFreeSpace, dir, why) && HostOsWrapper::FreeSpace(dir, bytes, why);
}

bool FaultHostOs::CreatePrivateFolder(const std::string& path, std::string* why) {
  return !Fail(Op::kMkdir, path, why) && HostOsWrapper::CreatePrivateFolder(path, why);
}

// The plan sees only the old name; a suffix that fits just the new one does not match.
bool FaultHostOs::RenameFile(const std::string& from, const std::string& to, bool replace,
                             std::string* why) {
  return !Fail(Op::kRename, from, why) && HostOsWrapper::RenameFile(from, to, replace, why);
}

bool FaultHostOs::RenameFolder(const std::string& from, const std::string& to,
                               std::string* why) {
  return !Fail(Op::kRename, from, why) && HostOsWrapper::RenameFolder(from, to, why);
}

bool FaultHostOs::RemoveFile(const std::string& path, std::string* why) {
  return !Fail(Op::kRemove, path, why) && HostOsWrapper::RemoveFile(path, why);
}

bool FaultHostOs::RemoveFolder(const std::string& path, std::string* why) {
  return !Fail(Op::kRemove, path, why) && HostOsWrapper::RemoveFolder(path, why);
}

FileLock::Result FaultHostOs::TakeLock(const std::string& path, const std::string& note,
                                       std::string* holder, std::string* why,
                                       long long* handle) {
  // A planned fault gives kUnavailable, not kBusy, and leaves holder and handle as the caller
  // passed them.
  if (Fail(Op::kLock, path, why)) return FileLock::kUnavailable;
  return HostOsWrapper::TakeLock(path, note, holder, why, handle);
}

}  // namespace orvhost
