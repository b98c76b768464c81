// Waits made visible. The library waits (for disk space, for a tape, for
// the operator to put a volume in place) polling the cancel callback once
// a second; a notice that asks for something, or a cancel poll repeated
// within one library call, tells the host that a wait is going on. It then
// says on standard error what it waits for, once, with a reminder if the
// wait goes on for long, and ends the wait when it outlasts the limit.
#ifndef ORVHOST_WAITS_H
#define ORVHOST_WAITS_H

#include <functional>
#include <string>

#include "binding/devices.h"

namespace orvhost {

// The limit of every wait in seconds (negative: none), and the option that
// set it, for the message of a wait that outlasts it. With `warn` set the
// first wait says that nothing bounds it (no operator may be there).
void SetWaitLimit(int seconds, const std::string& option, bool warn);

// Marks a library call on this thread: what a wait during it would be for.
class LibraryCall {
 public:
  enum Kind { kOpen, kWrite, kRead, kClose };
  LibraryCall(Kind kind, const Device& dev);
  ~LibraryCall();
  LibraryCall(const LibraryCall&) = delete;
  LibraryCall& operator=(const LibraryCall&) = delete;
};

// A notice asked the operator for something (`what`, already shown);
// repeated with the same text, it is the same wait.
void WaitForOperator(const std::string& what);
// A notice said that what was asked for is there.
void WaitDone();

// Called at each cancel poll; true when the current wait has outlasted its
// limit: the run then gives up.
bool WaitPollSaysStop();

// A wait of the host's own: says `what` and `hint` (how to go on), then
// polls `ready` each second until it is true (true), or the run is
// cancelled or the wait outlasts its limit (false).
bool WaitUntil(const std::string& what, const std::string& hint,
               const std::function<bool()>& ready);

// The message of a wait that outlasted its limit; empty when none did.
std::string WaitGiveUpText();

}  // namespace orvhost

#endif
