/*
 * Each function looks up the current run afresh and forwards to its stop or its waits, with a
 * harmless answer ready for when no run is current.
 */
#include "binding/cancel.h"

#include "binding/run_state.h"

namespace orvhost {

void RequestCancel() {
  if (RunState* run = CurrentRun()) run->stop().Request();
}

bool CancelRequested() {
  RunState* run = CurrentRun();
  return run && run->stop().Requested();
}

bool InterruptedByOperator() {
  RunState* run = CurrentRun();
  return run && run->stop().Interrupted();
}

const char* InterruptName() {
  RunState* run = CurrentRun();
  return run ? run->stop().InterruptName() : "Ctrl-C";
}

bool WaitUntil(const std::string& what, const std::string& hint,
               const std::function<bool()>& ready) {
  RunState* run = CurrentRun();
  // With no run there is no wait to hold, so ready() is called one time and its answer returned.
  return run ? run->waits().Until(what, hint, ready) : ready();
}

std::string WaitGiveUpText() {
  RunState* run = CurrentRun();
  return run ? run->waits().GiveUpText() : std::string();
}

}  // namespace orvhost
