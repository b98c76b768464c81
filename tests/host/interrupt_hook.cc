// The run hooks of orvhost_hooked, a test build of orvhost. With
// ORVHOST_INTERRUPT_AT_REQUEST=N (N > 0) the Nth request for a volume acts
// as a Ctrl-C pressed right then: a stand-in for the operator that comes
// at the same point of every run, where a real signal's timing does not
// (under the emulator above all).
#include <atomic>
#include <cstdlib>
#include <memory>

#include "binding/run_state.h"

namespace orvhost {

void AddRunHooks(RunState* run) {
  const char* v = std::getenv("ORVHOST_INTERRUPT_AT_REQUEST");
  const long at = v ? std::atol(v) : 0;
  if (at <= 0) return;
  auto requests = std::make_shared<std::atomic<long>>(0);
  run->SetNoticeObserver([at, requests](RunState* r, int id) {
    if (id == ORV_MSG_LOAD_VOLUME && ++*requests == at) r->stop().NoteInterrupt("Ctrl-C");
  });
}

}  // namespace orvhost
