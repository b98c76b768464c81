// The time of a run as the host's waits see it. The waits (disk full, a
// volume missing, the limit of --wait-timeout, the reminder) read and
// sleep through a Clock, so that a test drives them with a clock of its
// own and never really sleeps.
#ifndef ORVHOST_CLOCK_H
#define ORVHOST_CLOCK_H

#include <chrono>

namespace orvhost {

class Clock {
 public:
  using Duration = std::chrono::milliseconds;
  // Time since some fixed point of this clock; never goes back.
  using Time = std::chrono::milliseconds;

  virtual ~Clock() = default;
  virtual Time Now() = 0;
  // Sleeps for `d` (at least; a real clock may sleep longer). Safe to call
  // from any thread.
  virtual void Sleep(Duration d) = 0;
};

// The system's monotonic clock and a real sleep; one for the process,
// never destroyed.
Clock* SystemClock();

}  // namespace orvhost

#endif
