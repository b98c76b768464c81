// Waits made visible. The library waits (for disk space, for a tape, for
// the operator to put a volume in place) polling the cancel callback once
// a second; a notice that asks for something, or a cancel poll repeated
// within one library call, tells the host that a wait is going on. It then
// says on standard error what it waits for, once, with a reminder if the
// wait goes on for long, and ends the wait when it outlasts the limit.
#ifndef ORVHOST_WAITS_H
#define ORVHOST_WAITS_H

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
  // How long a wait that needs no operator lasts when none may be there.
  static constexpr int kNoOperatorWait = 600;

  Waits(Clock* clock, Stop* stop) : clock_(clock), stop_(stop) {}
  Waits(const Waits&) = delete;
  Waits& operator=(const Waits&) = delete;

  // The limit of every wait in seconds (negative: none), and the option
  // that set it, for the message of a wait that outlasts it. Set before
  // the stripes start.
  void SetLimit(int seconds, const std::string& option);
  // No operator may be there (standard input is not a terminal, and no
  // limit was given): a wait that needs one (a volume, a tape) gives up at
  // once, and any other (a full disk) after kNoOperatorWait, said again
  // each minute.
  void SetNoOperator();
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

  // A wait of the host's own, for the operator: says `what` and `hint`
  // (how to go on), then
  // polls `ready` each second until it is true (true), or the run is
  // stopped or the wait outlasts its limit (false; the run is then
  // stopped).
  bool Until(const std::string& what, const std::string& hint,
             const std::function<bool()>& ready);

  // The message of a wait that outlasted its limit; empty when none did.
  std::string GiveUpText() const;

 private:
  // The limit of a wait, for the operator or not, and what set it.
  struct Limit {
    int seconds = -1;  // negative: none
    std::string option;
  };

  void Begin(const std::string& what, const std::string& hint,
             Clock::Time since, bool announce, bool for_operator);
  void BeginImplicit();
  bool Check();

  Clock* clock_;
  Stop* stop_;
  Limit operator_limit_;
  Limit other_limit_;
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
