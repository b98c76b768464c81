// The state of one run of orvhost: its clock, its stop, its waits, the
// notices said once, and the progress display that volume notices update.
// The command makes one and hands it to the job; every part of the run
// that is not a library callback reaches it through the job or as an
// argument.
#ifndef ORVHOST_RUN_STATE_H
#define ORVHOST_RUN_STATE_H

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "binding/stop.h"
#include "binding/waits.h"
#include "platform/clock.h"

namespace orvhost {

class Progress;

class RunState {
 public:
  explicit RunState(Clock* clock = SystemClock())
      : clock_(clock), waits_(clock, &stop_) {}
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;

  Clock* clock() const { return clock_; }
  Stop& stop() { return stop_; }
  Waits& waits() { return waits_; }

  // The display of the backup or restore going on (null: none).
  void SetProgress(Progress* p) { progress_ = p; }
  Progress* progress() const { return progress_; }

  // True the first time `text` is said in this run, false after.
  bool FirstTime(const std::string& text);

  // Called with every notice's id after orvhost has dealt with it; test
  // builds observe the run through it. Set before the stripes start.
  using NoticeObserver = std::function<void(RunState* run, int id)>;
  void SetNoticeObserver(NoticeObserver fn) { observer_ = std::move(fn); }
  void Observe(int id) {
    if (observer_) observer_(this, id);
  }

 private:
  Clock* clock_;
  Stop stop_;
  Waits waits_;
  std::atomic<Progress*> progress_{nullptr};
  std::mutex mu_;
  std::set<std::string> said_;  // guarded by mu_
  NoticeObserver observer_;
};

// The library's callbacks and the signal handler carry no context: the
// library's C interface gives its callbacks no pointer of the host's, and
// a signal handler gets only the signal. They find the run through this
// one pointer, which an ActiveRun sets for its lifetime. Read with an
// atomic load, so a signal handler may read it.
RunState* CurrentRun();

// Makes `run` the current run from construction to destruction (then the
// one before it is current again). Made by the command for the whole run,
// before the first library call and before signals are handled.
class ActiveRun {
 public:
  explicit ActiveRun(RunState* run);
  ~ActiveRun();
  ActiveRun(const ActiveRun&) = delete;
  ActiveRun& operator=(const ActiveRun&) = delete;

 private:
  RunState* previous_;
};

// Adds the hooks of a test build to a run. orvhost links the version that
// adds none (binding/run_hooks_none.cc); a test executable links its own.
void AddRunHooks(RunState* run);

}  // namespace orvhost

#endif
