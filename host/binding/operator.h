// The host's side of the library's three callbacks: error texts from the
// catalogue, notices printed for the operator, and the cancel answer that
// Ctrl-C (or an internal abort) switches on (binding/cancel.h).
#ifndef ORVHOST_OPERATOR_H
#define ORVHOST_OPERATOR_H

#include "binding/orv_api.h"

namespace orvhost {

// Installs the handler of Ctrl-C, SIGTERM and SIGHUP, which make every
// later cancel poll answer "stop". Reads ORVHOST_INTERRUPT_AT_REQUEST: when
// set to N > 0, the Nth request for a volume (notice 9234) acts as a
// Ctrl-C pressed right then (a deterministic stand-in for the operator in
// tests).
void InstallInterrupts();

// Registers the three callbacks with the library.
void InstallCallbacks(const OrvApi& api);

// The stripe this thread drives; notices are labelled with it.
void SetThreadStripe(int stripe);

}  // namespace orvhost

#endif
