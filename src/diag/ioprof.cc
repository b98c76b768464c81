#include "diag/ioprof.h"

#include <atomic>
#include <new>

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

// Bytes of profile arrays that live handles hold. Handles are made and
// freed on any thread; the count is the one thing they share here.
std::atomic<size_t> g_prof_bytes{0};

}  // namespace

void AllocIoProfile(StripeHandle* h) {
  h->prof = nullptr;
  h->prof_reserved = 0;
  if (h->ioprof <= 0) {
    h->ioprof = 0;
    return;
  }
  const size_t want = static_cast<size_t>(h->ioprof);
  size_t granted = 0;
  size_t held = g_prof_bytes.load();
  for (;;) {
    size_t left = held < kIoProfBudgetBytes ? kIoProfBudgetBytes - held : 0;
    granted = left / sizeof(iorates);
    if (granted > want) granted = want;
    if (granted == 0) break;
    if (g_prof_bytes.compare_exchange_weak(held,
                                           held + granted * sizeof(iorates)))
      break;
  }
  if (granted != 0) {
    h->prof = new (std::nothrow) iorates[granted];
    if (!h->prof) {
      g_prof_bytes -= granted * sizeof(iorates);
      granted = 0;
    }
  }
  if (granted < want) h->prof_trimmed = h->ioprof;
  h->ioprof = static_cast<int32_t>(granted);
  h->prof_reserved = static_cast<int32_t>(granted);
}

void FreeIoProfile(StripeHandle* h) {
  delete[] h->prof;
  h->prof = nullptr;
  g_prof_bytes -= static_cast<size_t>(h->prof_reserved) * sizeof(iorates);
  h->prof_reserved = 0;
}

size_t IoProfBytesHeld() { return g_prof_bytes.load(); }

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
