/*
 * Puts each faultable operation past the plan before it reaches the inner Os: the call is counted,
 * matched, and then failed, shortened or forwarded. Calls that carry a name go through Match;
 * calls on a handle go through MatchHandle, which finds the name OpenFile stored for it. Both end
 * in MatchLocked under the mutex, and reads and writes add Transfer for partial counts. A fault
 * with a target therefore needs a plan in place before the handle is opened.
 */
#include "osapi/fault/fault_os.h"

#include <cstring>

namespace orv {

// The table follows the order of Op, so a new operation needs its name at the same position and a
// larger kOpCount; kSync, value 14, takes the last one.
const char* FaultOs::OpName(Op op) {
  static const char* const kNames[kOpCount] = {
      "OpenFile",        "ReadFile",          "WriteFile",
      "CloseHandle",       "DiskFreeSpace",  "GetFileSize",
      "FileAttributes", "GetTapeStatus",     "GetTapeParameters",
      "SetTapeParameters", "WriteTapemark",     "PrepareTape",
      "CurrentDirectory", "GetProcessTimes",   "FlushFileBuffers"};
  int i = static_cast<int>(op);
  return i >= 0 && i < kOpCount ? kNames[i] : "?";
}

void FaultOs::Add(const Fault& f) {
  std::lock_guard<std::mutex> lock(mu_);
  // The entry starts with nothing seen, so its nth counts from here and not from the calls made
  // earlier.
  plan_.push_back(Entry{f, 0, 0});
}

void FaultOs::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  // The fired counts go with the entries, while the names of open handles stay for a later plan.
  plan_.clear();
}

int FaultOs::fired(size_t index) const {
  std::lock_guard<std::mutex> lock(mu_);
  // An index outside the plan, as any is after Clear, throws std::out_of_range.
  return plan_.at(index).fired;
}

int FaultOs::calls(Op op) const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_[static_cast<int>(op)];
}

void FaultOs::ResetCalls() {
  std::lock_guard<std::mutex> lock(mu_);
  for (int& c : calls_) c = 0;
}

// Every entry counts the calls it matches; the first one due fires.
bool FaultOs::MatchLocked(Op op, const char* name, int64_t request,
                          Fault* out) {
  // Counted before the plan is searched, so calls() also grows while the plan is empty.
  ++calls_[static_cast<int>(op)];
  Entry* due = nullptr;
  for (Entry& e : plan_) {
    if (e.fault.op != op) continue;
    if (e.fault.request >= 0 && e.fault.request != request) continue;
    // A handle without a stored name arrives as "", which contains no target, so only entries with
    // an empty target can match it.
    if (!e.fault.target.empty() &&
        std::strstr(name, e.fault.target.c_str()) == nullptr)
      continue;
    // Counted even when an earlier entry is already due: of two one-time entries with nth 1 on the
    // same call, the first fires and the second has used up its turn.
    ++e.seen;
    // With nth 3, a persistent entry fires on matching calls 3, 4, 5 and on; a plain one on call 3
    // alone.
    bool fires = e.seen == e.fault.nth ||
                 (e.fault.persistent && e.seen > e.fault.nth);
    if (fires && !due) due = &e;
  }
  if (!due) return false;
  ++due->fired;
  *out = due->fault;
  return true;
}

bool FaultOs::Match(Op op, const char* name, int64_t request, Fault* out) {
  bool fires;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fires = MatchLocked(op, name, request, out);
  }
  // The lock is released by now, so the callback may call Add, Clear or fired without deadlock; it
  // gets the caller's copy, which outlives a cleared plan.
  if (fires && on_fire) on_fire(*out);
  return fires;
}

bool FaultOs::MatchHandle(Op op, OsHandle h, int64_t request, Fault* out) {
  bool fires;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = names_.find(h);
    fires = MatchLocked(op, it == names_.end() ? "" : it->second.c_str(),
                        request, out);
  }
  if (fires && on_fire) on_fire(*out);
  return fires;
}

bool FaultOs::Transfer(Op op, OsHandle h, uint32_t* count, uint32_t* error,
                       bool* skip) {
  *skip = false;
  Fault f;
  // Transfers pass -1 as the request, so an entry with a request of 0 or more never matches them.
  if (!MatchHandle(op, h, -1, &f)) return true;
  if (f.partial < 0) {
    *error = f.error;
    return false;
  }
  // A partial of 512 cuts a count of 65536 to 512 but leaves a count of 100 as it is.
  if (static_cast<uint32_t>(f.partial) < *count) {
    *count = static_cast<uint32_t>(f.partial);
    // Nothing moves at all: the device is not asked (a tape would take an
    // empty block).
    *skip = *count == 0;
  }
  return true;
}

OsHandle FaultOs::OpenFile(const char* name, uint32_t access, uint32_t share,
                             uint32_t creation, uint32_t* error) {
  Fault f;
  if (Match(Op::kCreate, name, -1, &f)) {
    *error = f.error;
    return kInvalidHandle;
  }
  OsHandle h = OsWrapper::OpenFile(name, access, share, creation, error);
  if (h != kInvalidHandle) {
    std::lock_guard<std::mutex> lock(mu_);
    // Names are kept only while there is a plan, so that a plain
    // pass-through allocates nothing.
    if (!plan_.empty()) names_[h] = name;
  }
  return h;
}

bool FaultOs::ReadFile(OsHandle h, void* buf, uint32_t count, uint32_t* done,
                       uint32_t* error) {
  bool skip;
  // Transfer shortens the local count, and the inner read is then asked for that many bytes.
  if (!Transfer(Op::kRead, h, &count, error, &skip)) return false;
  if (skip) {
    *done = 0;
    return true;
  }
  return OsWrapper::ReadFile(h, buf, count, done, error);
}

bool FaultOs::WriteFile(OsHandle h, const void* buf, uint32_t count,
                        uint32_t* done, uint32_t* error) {
  bool skip;
  if (!Transfer(Op::kWrite, h, &count, error, &skip)) return false;
  if (skip) {
    *done = 0;
    return true;
  }
  return OsWrapper::WriteFile(h, buf, count, done, error);
}

// A failed close leaves the handle open under the Win32 rule; under the
// posix one the inner handle is closed all the same, as close() releases a
// descriptor whatever it reports.
bool FaultOs::CloseHandle(OsHandle h, uint32_t* error) {
  Fault f;
  bool faulted = MatchHandle(Op::kClose, h, -1, &f);
  // The inner handle stays open and keeps its name, so a second close can still match a target.
  if (faulted && !FailedCloseReleases()) {
    *error = f.error;
    return false;
  }
  // The name goes before the handle does: once closed, the same value may
  // come back from another thread's open.
  std::string name;
  bool named = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = names_.find(h);
    if (it != names_.end()) {
      name.swap(it->second);
      names_.erase(it);
      named = true;
    }
  }
  bool ok = OsWrapper::CloseHandle(h, error);
  if (faulted) {
    *error = f.error;
    return false;
  }
  // The handle is still open, so its name returns for later faults to match.
  if (!ok && named && !FailedCloseReleases()) {
    std::lock_guard<std::mutex> lock(mu_);
    names_.emplace(h, std::move(name));
  }
  return ok;
}

bool FaultOs::FlushFileBuffers(OsHandle h, uint32_t* error) {
  Fault f;
  if (MatchHandle(Op::kSync, h, -1, &f)) {
    *error = f.error;
    return false;
  }
  return OsWrapper::FlushFileBuffers(h, error);
}

bool FaultOs::GetFileSize(OsHandle h, uint64_t* size, uint32_t* error) {
  Fault f;
  if (MatchHandle(Op::kFileSize, h, -1, &f)) {
    *error = f.error;
    return false;
  }
  return OsWrapper::GetFileSize(h, size, error);
}

uint32_t FaultOs::FileAttributes(const char* name) {
  Fault f;
  if (Match(Op::kAttributes, name, -1, &f)) return OS_INVALID_FILE_ATTRIBUTES;
  return OsWrapper::FileAttributes(name);
}

bool FaultOs::DiskFreeSpace(const char* dir, uint64_t* free_to_caller,
                               uint32_t* error) {
  Fault f;
  if (Match(Op::kFreeSpace, dir, -1, &f)) {
    *error = f.error;
    return false;
  }
  return OsWrapper::DiskFreeSpace(dir, free_to_caller, error);
}

uint32_t FaultOs::CurrentDirectory(uint32_t size, char* buf) {
  Fault f;
  if (Match(Op::kCurrentDirectory, "", -1, &f)) return 0;
  return OsWrapper::CurrentDirectory(size, buf);
}

uint32_t FaultOs::GetTapeStatus(OsHandle h) {
  Fault f;
  // The result is itself the code, so a planned error of 0 reads as a ready drive.
  if (MatchHandle(Op::kTapeStatus, h, -1, &f)) return f.error;
  return OsWrapper::GetTapeStatus(h);
}

uint32_t FaultOs::GetTapeParameters(OsHandle h, uint32_t op, uint32_t* size,
                                    void* info) {
  Fault f;
  // The query kind serves as the request: an entry with request 1 fails the drive query and lets
  // the media query, 0, through.
  if (MatchHandle(Op::kGetTapeParams, h, op, &f)) return f.error;
  return OsWrapper::GetTapeParameters(h, op, size, info);
}

uint32_t FaultOs::SetTapeParameters(OsHandle h, uint32_t op, const void* info) {
  Fault f;
  if (MatchHandle(Op::kSetTapeParams, h, op, &f)) return f.error;
  return OsWrapper::SetTapeParameters(h, op, info);
}

uint32_t FaultOs::WriteTapemark(OsHandle h, uint32_t type, uint32_t count,
                                bool immediate) {
  Fault f;
  if (MatchHandle(Op::kTapemark, h, type, &f)) return f.error;
  return OsWrapper::WriteTapemark(h, type, count, immediate);
}

uint32_t FaultOs::PrepareTape(OsHandle h, uint32_t op, bool immediate) {
  Fault f;
  if (MatchHandle(Op::kPrepareTape, h, op, &f)) return f.error;
  return OsWrapper::PrepareTape(h, op, immediate);
}

bool FaultOs::GetProcessTimes(FileTime* creation, FileTime* exit,
                              FileTime* kernel, FileTime* user) {
  Fault f;
  if (Match(Op::kProcessTimes, "", -1, &f)) return false;
  return OsWrapper::GetProcessTimes(creation, exit, kernel, user);
}

}  // namespace orv
