// A run's stop: the answer of every cancel poll, switched on by Ctrl-C
// (and SIGTERM, SIGHUP) or by the run itself when it gives up. Every
// member is a lock-free atomic, so that a signal handler may call
// NoteInterrupt and Request.
#ifndef ORVHOST_STOP_H
#define ORVHOST_STOP_H

#include <atomic>

namespace orvhost {

class Stop {
 public:
  // The operator interrupted the run (`name`: "Ctrl-C", "SIGTERM", ...; the
  // first one is kept). Every later poll answers "stop".
  void NoteInterrupt(const char* name);
  // The run gives up: every later poll answers "stop".
  void Request() { cancel_ = true; }
  bool Requested() const { return cancel_; }
  // Clears a stop an earlier job's own failure asked for, so that the next
  // job of the run goes; a stop from the operator stays.
  void ClearFailure();
  // True once the stop came from the operator, not from the run itself.
  bool Interrupted() const { return interrupted_; }
  // What interrupted the run ("Ctrl-C", "SIGTERM", ...).
  const char* InterruptName() const;

 private:
  std::atomic<bool> cancel_{false};
  std::atomic<bool> interrupted_{false};
  std::atomic<const char*> interrupt_name_{nullptr};
};

}  // namespace orvhost

#endif
