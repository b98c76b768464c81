/*
 * Backs the process-wide clock with the standard steady clock and a real thread sleep.
 */
#include "platform/clock.h"

#include <thread>

namespace orvhost {
namespace {

class SteadyClock : public Clock {
 public:
  Time Now() override {
    return std::chrono::duration_cast<Time>(
        std::chrono::steady_clock::now().time_since_epoch());
  }
  void Sleep(Duration d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

Clock* SystemClock() {
  // Never deleted, so code running during static destruction can still use it.
  static SteadyClock* clock = new SteadyClock;
  return clock;
}

}  // namespace orvhost
