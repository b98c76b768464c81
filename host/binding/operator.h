// The host's side of the library's three callbacks: error texts from the
// catalogue, notices printed for the operator, and the cancel answer of
// the current run (binding/run_state.h).
#ifndef ORVHOST_OPERATOR_H
#define ORVHOST_OPERATOR_H

#include "binding/orv_api.h"
#include "binding/run_state.h"

namespace orvhost {

// Installs the handler of Ctrl-C, SIGTERM and SIGHUP, which stop the
// current run: every later cancel poll answers "stop". Call once the run
// is current (ActiveRun).
void InstallInterrupts();

// Registers the three callbacks with the library.
void InstallCallbacks(const OrvApi& api);

// The stripe this thread drives; notices are labelled with it.
void SetThreadStripe(int stripe);

// The callbacks, for tests that drive them as the library would.
void ORV_CALL FormatCallback(int id, char* text, int size, char** args);
int ORV_CALL InfoCallback(int id, char** args, int two, InfoRecord* rec);
int ORV_CALL CancelCallback();

}  // namespace orvhost

#endif
