// The host's side of the library's three callbacks: error texts from the
// catalogue, notices printed for the operator, and the cancel answer that
// Ctrl-C (or an internal abort) switches on.
#ifndef ORVHOST_OPERATOR_H
#define ORVHOST_OPERATOR_H

#include "orv_api.h"

namespace orvhost {

// Registers the three callbacks with the library and installs the Ctrl-C
// handler. Reads ORVHOST_INTERRUPT_AT_REQUEST: when set to N > 0, the
// Nth request for a volume (notice 9234) acts as a Ctrl-C pressed right
// then (a deterministic stand-in for the operator in tests).
void InstallCallbacks(const OrvApi& api);

// The stripe this thread drives; notices are labelled with it.
void SetThreadStripe(int stripe);

// Makes every later cancel poll answer "stop". Safe in a signal handler.
void RequestCancel();
bool CancelRequested();
// True once the stop came from Ctrl-C (or the test hook), not from an
// internal abort.
bool InterruptedByOperator();

}  // namespace orvhost

#endif
