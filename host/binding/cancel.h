// The run's stop: the answer of every cancel poll, switched on by Ctrl-C
// (and SIGTERM, SIGHUP) or by the run itself when it gives up.
#ifndef ORVHOST_CANCEL_H
#define ORVHOST_CANCEL_H

namespace orvhost {

// The operator interrupted the run (`name`: "Ctrl-C", "SIGTERM", ...; the
// first one is kept). Makes every later cancel poll answer "stop". Safe in
// a signal handler.
void NoteInterrupt(const char* name);

// Makes every later cancel poll answer "stop". Safe in a signal handler.
void RequestCancel();
bool CancelRequested();
// Clears a stop an earlier job's own failure asked for, so that the next
// job in the same process runs; a stop from the operator stays.
void ClearFailureCancel();
// True once the stop came from Ctrl-C (or the test hook), not from an
// internal abort.
bool InterruptedByOperator();
// What interrupted the run ("Ctrl-C", "SIGTERM", ...).
const char* InterruptName();

}  // namespace orvhost

#endif
