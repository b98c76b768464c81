// A clock that moves only when told to or when slept on, for tests of the
// host's waits: a sleep moves it at once and then runs the test's hook,
// which may change the world the wait looks at (or stop the run).
#ifndef ORVHOST_TESTS_MANUAL_CLOCK_H
#define ORVHOST_TESTS_MANUAL_CLOCK_H

#include <functional>
#include <mutex>

#include "platform/clock.h"

namespace orvhost {

class ManualClock : public Clock {
 public:
  Time Now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  void Sleep(Duration d) override {
    Advance(d);
    if (on_sleep) on_sleep(Now());
  }
  void Advance(Duration d) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += d;
  }
  std::function<void(Time now)> on_sleep;

 private:
  std::mutex mu_;
  Time now_{1000000};  // well past zero, as a real clock would be
};

}  // namespace orvhost

#endif
