/*
 * Keeps one process-wide Os pointer, null meaning the platform backend; nested guards must end in
 * reverse order to restore it correctly.
 */
#include "osapi/os.h"

#include <atomic>

namespace orv {
namespace {
std::atomic<Os*> g_installed{nullptr};
}  // namespace

Os* CurrentOs() {
  Os* os = g_installed.load(std::memory_order_acquire);
  return os ? os : PlatformOs();
}

ScopedOs::ScopedOs(Os* os)
    : previous_(g_installed.exchange(os, std::memory_order_acq_rel)) {}

ScopedOs::~ScopedOs() {
  g_installed.store(previous_, std::memory_order_release);
}

}  // namespace orv
