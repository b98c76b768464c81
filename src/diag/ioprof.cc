/*
 * Turns pairs of time samples into one trace line per batch. AllocIoProfile claims room for the
 * sample array from a byte budget shared by the process, RecordIoSample fills entries until the
 * batch is full, and ReportIoProfile sums, traces and clears them. EndIoProfile reports a
 * part-filled batch before FreeIoProfile gives back the array and its share of the budget.
 */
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
  // Dividing first drops the part second: a low word of 25000000 gives 2, hence 2000.
  return (t.low / 10000000u) * 1000u;
}

// Bytes of profile arrays that live handles hold. Handles are made and
// freed on any thread; the count is the one thing they share here.
std::atomic<size_t> g_prof_bytes{0};

}  // namespace

void AllocIoProfile(StripeHandle* h, int32_t asked) {
  IoProfile& p = h->profile;
  p = IoProfile{};
  if (asked > kMaxIoProfSamples) {
    p.refused = asked;
    return;
  }
  if (asked <= 0) return;
  const size_t want = static_cast<size_t>(asked);
  size_t granted = 0;
  size_t held = g_prof_bytes.load();
  // A failed exchange reloads held with the current count, so the grant is worked out afresh and
  // two threads cannot claim the same bytes. With room for 10 entries and 25 asked, 10 are granted
  // and trimmed becomes 25.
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
    p.rates = new (std::nothrow) iorates[granted];
    if (!p.rates) {
      // The bytes were claimed before the allocation, so a failure must return them or the budget
      // would stay smaller for the life of the process.
      g_prof_bytes -= granted * sizeof(iorates);
      granted = 0;
    }
  }
  if (granted < want) p.trimmed = asked;
  p.samples = static_cast<int32_t>(granted);
  p.reserved = static_cast<int32_t>(granted);
}

void FreeIoProfile(StripeHandle* h) {
  IoProfile& p = h->profile;
  delete[] p.rates;
  // Must come before the profile is emptied, as reserved holds the claim; on an emptied profile it
  // is 0 and the whole call changes nothing.
  g_prof_bytes -= static_cast<size_t>(p.reserved) * sizeof(iorates);
  p = IoProfile{};
}

void EndIoProfile(StripeHandle* h) {
  if (h->profile.samples != 0 && h->profile.count != 0) ReportIoProfile(h);
  FreeIoProfile(h);
}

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
  IoProfile& p = h->profile;
  // Needs profiling on, since with samples 0 there is no array. The index stays in range because
  // filling the last entry reports the batch, which sets count back to 0.
  iorates& e = p.rates[p.count];
  e.times = end - start;
  e.bytes += count;
  ++p.count;
  if (p.count == static_cast<uint32_t>(p.samples)) ReportIoProfile(h);
}

void ReportIoProfile(StripeHandle* h) {
  uint64_t bytes = 0;
  uint32_t wall = 0, usr = 0, cpu = 0;
  IoProfile& p = h->profile;
  for (uint32_t i = 0; i < p.count; ++i) {
    const iorates& e = p.rates[i];
    bytes += e.bytes;
    wall += static_cast<uint32_t>(e.times.wall);
    usr += WholeSecondsMs(e.times.user);
    cpu += WholeSecondsMs(e.times.kernel);
  }
  ORV_TRACE(h, DBG_PROF, "Stripe %d bytes %I64u wall %d usr %d cpu %d tps %d\n",
            h->stripe, bytes, static_cast<int>(wall), static_cast<int>(usr),
            static_cast<int>(cpu), 1000);
  for (uint32_t i = 0; i < p.count; ++i) p.rates[i] = iorates();
  p.count = 0;
}

}  // namespace orv
