/*
 * Puts bookkeeping in front of an OS that does the real work. An ordinary call goes through Count,
 * which may throw, then through Use if it takes an open handle, and only then to OsWrapper. One
 * mutex guards all counters and the handle table, and it is released before the forwarded call, so
 * a blocking read or sleep does not hold up other threads.
 */
#include "support/counting_os.h"

#include <algorithm>

namespace orvtest {

// The counters are not reset: calls and sleep already noted count against the new limits.
void CountingOs::SetLimits(const Limits& l) {
  std::lock_guard<std::mutex> lock(mu_);
  limits_ = l;
}

// Only the running sum restarts. After sleeps of 100 and 200 ms, a poll and a sleep of 50 ms, the
// maximum is still 300.
void CountingOs::NoteCancelPoll() {
  std::lock_guard<std::mutex> lock(mu_);
  slept_since_poll_ = 0;
}

uint64_t CountingOs::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

uint64_t CountingOs::syncs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return syncs_;
}

uint64_t CountingOs::slept_ms() const {
  std::lock_guard<std::mutex> lock(mu_);
  return slept_;
}

uint64_t CountingOs::max_calls_between_sleeps() const {
  std::lock_guard<std::mutex> lock(mu_);
  // max_between_ is updated only by Sleep, so the run still going must be compared too: 5 calls, a
  // sleep and 8 calls give 8.
  return std::max(max_between_, since_sleep_);
}

uint64_t CountingOs::max_sleep_without_poll_ms() const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::max(max_without_poll_, slept_since_poll_);
}

std::string CountingOs::aborted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return aborted_;
}

std::vector<std::string> CountingOs::unclosed() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& o : open_)
    if (!o.second.close_asked) out.push_back(o.second.name);
  return out;
}

std::vector<std::string> CountingOs::handle_misuse() const {
  std::lock_guard<std::mutex> lock(mu_);
  return misuse_;
}

// The caller holds mu_; the throw releases it as the caller's lock_guard unwinds.
void CountingOs::AbortLocked(std::string why) {
  // Once aborted, every later call fails the same way, so that no path
  // can go on spinning after the first one was stopped.
  if (aborted_.empty()) aborted_ = why;
  throw Abort{aborted_};
}

// Must be called without mu_ held, as it takes the lock itself. With a limit of 3, the fourth call
// after a sleep is counted but throws before it reaches the inner OS.
void CountingOs::Count() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!aborted_.empty()) AbortLocked(aborted_);
  ++calls_;
  ++since_sleep_;
  if (limits_.calls_between_sleeps &&
      since_sleep_ > limits_.calls_between_sleeps)
    AbortLocked("more than " + std::to_string(limits_.calls_between_sleeps) +
                " OS calls without a sleep");
}

// Misuse is only recorded; the call still goes on to the inner OS, whose own answer the caller
// gets.
void CountingOs::Use(orv::OsHandle h, const char* call) {
  std::lock_guard<std::mutex> lock(mu_);
  if (h != orv::kInvalidHandle && open_.find(h) == open_.end())
    misuse_.push_back(std::string(call) + " on a handle that is not open");
}

orv::OsHandle CountingOs::OpenFile(const char* name, uint32_t access,
                                     uint32_t share, uint32_t creation,
                                     uint32_t* error) {
  Count();
  orv::OsHandle h = OsWrapper::OpenFile(name, access, share, creation, error);
  if (h != orv::kInvalidHandle) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = open_.find(h);
    // An entry still in the table means the earlier open has not been released. It is noted under
    // both names, then overwritten by the new open.
    if (it != open_.end())
      misuse_.push_back("handle of " + it->second.name + " handed out again for " +
                        name);
    open_[h] = Open{name, false};
  }
  return h;
}

bool CountingOs::ReadFile(orv::OsHandle h, void* buf, uint32_t count,
                          uint32_t* done, uint32_t* error) {
  Count();
  Use(h, "ReadFile");
  return OsWrapper::ReadFile(h, buf, count, done, error);
}

bool CountingOs::WriteFile(orv::OsHandle h, const void* buf, uint32_t count,
                           uint32_t* done, uint32_t* error) {
  Count();
  Use(h, "WriteFile");
  return OsWrapper::WriteFile(h, buf, count, done, error);
}

bool CountingOs::CloseHandle(orv::OsHandle h, uint32_t* error) {
  Count();
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = open_.find(h);
    if (it == open_.end())
      misuse_.push_back("CloseHandle of a handle that is not open");
    else
      it->second.close_asked = true;
  }
  bool ok = OsWrapper::CloseHandle(h, error);
  // When a failed close does not release the handle, its entry stays, and a retry or later use is
  // not noted as misuse.
  if (ok || FailedCloseReleases()) {
    std::lock_guard<std::mutex> lock(mu_);
    open_.erase(h);
  }
  return ok;
}

bool CountingOs::FlushFileBuffers(orv::OsHandle h, uint32_t* error) {
  Count();
  Use(h, "FlushFileBuffers");
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Reached only if Count did not throw, so an aborted flush is not counted as a sync.
    ++syncs_;
  }
  return OsWrapper::FlushFileBuffers(h, error);
}

bool CountingOs::GetFileSize(orv::OsHandle h, uint64_t* size, uint32_t* error) {
  Count();
  Use(h, "GetFileSize");
  return OsWrapper::GetFileSize(h, size, error);
}

uint32_t CountingOs::FileAttributes(const char* name) {
  Count();
  return OsWrapper::FileAttributes(name);
}

bool CountingOs::DiskFreeSpace(const char* dir, uint64_t* free_to_caller,
                                  uint32_t* error) {
  Count();
  return OsWrapper::DiskFreeSpace(dir, free_to_caller, error);
}

uint32_t CountingOs::CurrentDirectory(uint32_t size, char* buf) {
  Count();
  return OsWrapper::CurrentDirectory(size, buf);
}

uint32_t CountingOs::GetTapeStatus(orv::OsHandle h) {
  Count();
  Use(h, "GetTapeStatus");
  return OsWrapper::GetTapeStatus(h);
}

uint32_t CountingOs::GetTapeParameters(orv::OsHandle h, uint32_t op,
                                       uint32_t* size, void* info) {
  Count();
  Use(h, "GetTapeParameters");
  return OsWrapper::GetTapeParameters(h, op, size, info);
}

uint32_t CountingOs::SetTapeParameters(orv::OsHandle h, uint32_t op,
                                       const void* info) {
  Count();
  Use(h, "SetTapeParameters");
  return OsWrapper::SetTapeParameters(h, op, info);
}

uint32_t CountingOs::WriteTapemark(orv::OsHandle h, uint32_t type,
                                   uint32_t count, bool immediate) {
  Count();
  Use(h, "WriteTapemark");
  return OsWrapper::WriteTapemark(h, type, count, immediate);
}

uint32_t CountingOs::PrepareTape(orv::OsHandle h, uint32_t op, bool immediate) {
  Count();
  Use(h, "PrepareTape");
  return OsWrapper::PrepareTape(h, op, immediate);
}

// Does not go through Count, since a sleep ends a run of calls, so it checks for an earlier abort
// itself.
void CountingOs::Sleep(uint32_t ms) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!aborted_.empty()) AbortLocked(aborted_);
    // The finished run must be saved before since_sleep_ is zeroed.
    max_between_ = std::max(max_between_, since_sleep_);
    since_sleep_ = 0;
    slept_ += ms;
    slept_since_poll_ += ms;
    max_without_poll_ = std::max(max_without_poll_, slept_since_poll_);
    // Checked before the real sleep: with a limit of 1000 and sleeps of 400 ms, the third brings
    // the total to 1200 and throws without waiting.
    if (limits_.slept_ms && slept_ > limits_.slept_ms)
      AbortLocked("still waiting after " + std::to_string(slept_) + " ms");
  }
  OsWrapper::Sleep(ms);
}

}  // namespace orvtest
