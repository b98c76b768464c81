#include "diag/ioprof.h"

#include "diag/trace.h"
#include "osapi/os.h"

namespace orv {

namespace {

uint64_t Ticks(const FileTime& t) {
  return (static_cast<uint64_t>(t.high) << 32) | t.low;
}

FileTime Diff(const FileTime& a, const FileTime& b) {
  uint64_t d = Ticks(a) - Ticks(b);
  return FileTime{static_cast<uint32_t>(d), static_cast<uint32_t>(d >> 32)};
}

// Whole seconds of a FILETIME's low word, in milliseconds.
uint32_t WholeSecondsMs(const FileTime& t) {
  return (t.low / 10000000u) * 1000u;
}

}  // namespace

bu_timeval bu_timeval::operator-(const bu_timeval& b) const {
  bu_timeval r;
  // The tick count wraps at 2^32: the difference is taken modulo 2^32.
  r.wall = static_cast<int32_t>(static_cast<uint32_t>(wall) -
                                static_cast<uint32_t>(b.wall));
  r.creation = Diff(creation, b.creation);
  r.exit = Diff(exit, b.exit);
  r.kernel = Diff(kernel, b.kernel);
  r.user = Diff(user, b.user);
  return r;
}

bool TakeTimeSample(bu_timeval* sample) {
  Os* os = CurrentOs();
  if (!os->GetProcessTimes(&sample->creation, &sample->exit, &sample->kernel,
                           &sample->user))
    return false;
  // Whole seconds of the unsigned tick count; valid at any uptime.
  uint32_t tick = os->GetTickCount();
  sample->wall = static_cast<int32_t>((tick / 1000u) * 1000u);
  return true;
}

void RecordIoSample(StripeHandle* h, const bu_timeval& start,
                    const bu_timeval& end, uint32_t count) {
  iorates& e = h->prof[h->prof_count];
  e.times = end - start;
  e.bytes += count;
  ++h->prof_count;
  if (h->prof_count == static_cast<uint32_t>(h->ioprof)) ReportIoProfile(h);
}

void ReportIoProfile(StripeHandle* h) {
  uint64_t bytes = 0;
  uint32_t wall = 0, usr = 0, cpu = 0;
  for (uint32_t i = 0; i < h->prof_count; ++i) {
    const iorates& e = h->prof[i];
    bytes += e.bytes;
    wall += static_cast<uint32_t>(e.times.wall);
    usr += WholeSecondsMs(e.times.user);
    cpu += WholeSecondsMs(e.times.kernel);
  }
  ORV_TRACE(h, DBG_PROF, "Stripe %d bytes %I64u wall %d usr %d cpu %d tps %d\n",
            h->stripe, bytes, static_cast<int>(wall), static_cast<int>(usr),
            static_cast<int>(cpu), 1000);
  for (uint32_t i = 0; i < h->prof_count; ++i) h->prof[i] = iorates();
  h->prof_count = 0;
}

}  // namespace orv
