/*
 * Routes lock operations through the HostOs held in one atomic pointer, or the platform's when
 * that is null.
 */
#include "platform/host_os.h"

#include <atomic>

namespace orvhost {
namespace {

std::atomic<HostOs*> g_installed{nullptr};

}  // namespace

HostOs* CurrentHostOs() {
  HostOs* os = g_installed.load(std::memory_order_acquire);
  return os ? os : PlatformHostOs();
}

// Nested guards must end in reverse order, since each puts back the pointer it displaced.
ScopedHostOs::ScopedHostOs(HostOs* os)
    : previous_(g_installed.exchange(os, std::memory_order_acq_rel)) {}

ScopedHostOs::~ScopedHostOs() {
  g_installed.store(previous_, std::memory_order_release);
}

FileLock::~FileLock() { Release(); }

FileLock::Result FileLock::Take(const std::string& path, const std::string& note,
                                std::string* holder, std::string* why) {
  // A lock already held is let go first, even if the new take then fails.
  Release();
  long long handle = -1;
  const Result r = CurrentHostOs()->TakeLock(path, note, holder, why, &handle);
  if (r == kTaken) {
    path_ = path;
    fd_ = handle;
  }
  return r;
}

void FileLock::Release() {
  if (fd_ == -1) return;
  CurrentHostOs()->ReleaseLock(path_, fd_);
  fd_ = -1;
}

}  // namespace orvhost
