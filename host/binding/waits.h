// Waits made visible. The library waits (for disk space, for a tape, for
// the operator to put a volume in place) polling the cancel callback once
// a second; a notice that asks for something, or a cancel poll repeated
// within one library call, tells the host that a wait is going on. It then
// says on standard error what it waits for, once, with a reminder if the
// wait goes on for long, and ends the wait when it outlasts the limit.
#ifndef ORVHOST_WAITS_H
#define ORVHOST_WAITS_H

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "binding/devices.h"
#include "binding/stop.h"
#include "platform/clock.h"

namespace orvhost {

// The waits of one run, timed by `clock`; a wait of the host's own ends
// when `stop` is requested, and one that outlasts the limit requests it.
// Safe to use from every stripe's thread: what a wait is for is the
// calling thread's (LibraryCall), the limit and the first give-up are the
// run's.
class Waits {
 public:
  Waits(Clock* clock, Stop* stop) : clock_(clock), stop_(stop) {}
  Waits(const Waits&) = delete;
  Waits& operator=(const Waits&) = delete;

  // The limit of every wait in seconds (negative: none), and the option
  // that set it, for the message of a wait that outlasts it. With `warn`
  // set the first wait says that nothing bounds it (no operator may be
  // there). Set before the stripes start.
  void SetLimit(int seconds, const std::string& option, bool warn);
  // How often a wait that goes on is said again (default five minutes).
  void SetReminder(Clock::Duration every) { reminder_ = every; }

  // A notice asked the operator for something (`what`, already shown);
  // repeated with the same text, it is the same wait.
  void ForOperator(const std::string& what);
  // A notice said that what was asked for is there.
  void Done();

  // Called at each cancel poll; true when the current wait has outlasted
  // its limit: the run then gives up.
  bool PollSaysStop();

  // A wait of the host's own: says `what` and `hint` (how to go on), then
  // polls `ready` each second until it is true (true), or the run is
  // stopped or the wait outlasts its limit (false; the run is then
  // stopped).
  bool Until(const std::string& what, const std::string& hint,
             const std::function<bool()>& ready);

  // The message of a wait that outlasted its limit; empty when none did.
  std::string GiveUpText() const;

 private:
  void Begin(const std::string& what, const std::string& hint,
             Clock::Time since, bool announce);
  void BeginImplicit();
  bool Check();

  Clock* clock_;
  Stop* stop_;
  int limit_ = -1;
  std::string option_;
  bool warn_ = false;
  std::atomic<bool> warned_{false};
  Clock::Duration reminder_ = std::chrono::minutes(5);
  mutable std::mutex mu_;
  std::string give_up_;  // guarded by mu_
};

// Marks a library call on this thread: what a wait during it would be for.
class LibraryCall {
 public:
  enum Kind { kOpen, kWrite, kRead, kClose };
  LibraryCall(Kind kind, const Device& dev);
  ~LibraryCall();
  LibraryCall(const LibraryCall&) = delete;
  LibraryCall& operator=(const LibraryCall&) = delete;
};

}  // namespace orvhost

#endif
