#include "binding/cancel.h"

#include <atomic>

namespace orvhost {
namespace {

std::atomic<bool> g_cancel{false};
std::atomic<bool> g_interrupted{false};
std::atomic<const char*> g_interrupt_name{nullptr};

}  // namespace

void NoteInterrupt(const char* name) {
  const char* none = nullptr;
  g_interrupt_name.compare_exchange_strong(none, name);
  g_interrupted = true;
  g_cancel = true;
}

void RequestCancel() { g_cancel = true; }
bool CancelRequested() { return g_cancel; }
void ClearFailureCancel() {
  g_cancel = false;
  // An interrupt that came meanwhile is not lost.
  if (g_interrupted) g_cancel = true;
}
bool InterruptedByOperator() { return g_interrupted; }
const char* InterruptName() {
  const char* n = g_interrupt_name;
  return n ? n : "Ctrl-C";
}

}  // namespace orvhost
