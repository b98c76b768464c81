// The current run's stop and waits (binding/run_state.h), for the parts of
// a run that reach it by no argument. Without a current run nothing is
// stopped and a wait of the host's own looks once.
#ifndef ORVHOST_CANCEL_H
#define ORVHOST_CANCEL_H

#include <functional>
#include <string>

namespace orvhost {

// Makes every later cancel poll of the run answer "stop".
void RequestCancel();
bool CancelRequested();
// True once the stop came from the operator, not from an internal abort.
bool InterruptedByOperator();
// What interrupted the run ("Ctrl-C", "SIGTERM", ...).
const char* InterruptName();

// A wait of the host's own (Waits::Until).
bool WaitUntil(const std::string& what, const std::string& hint,
               const std::function<bool()>& ready);
// The message of a wait that outlasted its limit; empty when none did.
std::string WaitGiveUpText();

}  // namespace orvhost

#endif
