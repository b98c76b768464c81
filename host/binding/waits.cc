#include "binding/waits.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "console/console.h"
#include "binding/cancel.h"
#include "platform/platform.h"

namespace orvhost {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> g_limit{-1};
std::string g_option;
bool g_warn = false;
std::atomic<bool> g_warned{false};
std::mutex g_mu;
std::string g_give_up;  // guarded by g_mu

// What this thread's current library call is about.
struct Call {
  bool active = false;
  LibraryCall::Kind kind = LibraryCall::kOpen;
  const Device* dev = nullptr;
  int polls = 0;
  Clock::time_point first_poll;
};

struct Wait {
  bool active = false;
  std::string what;
  Clock::time_point since;
  Clock::time_point next_reminder;
};

thread_local Call t_call;
thread_local Wait t_wait;

Clock::duration ReminderInterval() {
  // Not advertised: tests shorten the interval.
  static const long secs = [] {
    const char* v = std::getenv("ORVHOST_WAIT_REMINDER_SECONDS");
    long n = v ? std::atol(v) : 0;
    return n > 0 ? n : 300L;
  }();
  return std::chrono::seconds(secs);
}

long SecondsSince(Clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t)
          .count());
}

std::string Duration(long secs) {
  if (secs < 120) return std::to_string(secs) + " s";
  return std::to_string(secs / 60) + " min";
}

void Begin(const std::string& what, const std::string& hint,
           Clock::time_point since, bool announce) {
  t_wait.active = true;
  t_wait.what = what;
  t_wait.since = since;
  t_wait.next_reminder = since + ReminderInterval();
  if (announce) ConsoleLine("waiting: " + what + ": " + hint);
  if (g_warn && !g_warned.exchange(true))
    ConsoleLine("nothing limits this wait: standard input is not a terminal "
                "and neither --unattended nor --wait-timeout was given");
}

// The wait the repeated polls of a call stand for.
void BeginImplicit() {
  const Device& d = *t_call.dev;
  std::string what, hint;
  if (d.tape) {
    what = "tape drive " + d.devname + " is not ready (is a tape loaded?)";
    hint = "load a tape, or press Ctrl-C to give up";
  } else if (t_call.kind == LibraryCall::kWrite) {
    what = "the disk holding " + d.dir + " is full";
    hint = "free space there, or press Ctrl-C to give up";
  } else {
    what = "the library is waiting on " + d.devname;
    hint = "press Ctrl-C to give up";
  }
  Begin(what, hint, t_call.first_poll, true);
}

// True when the wait has outlasted the limit; says so the first time.
bool CheckWait() {
  if (!t_wait.active) return false;
  long waited = SecondsSince(t_wait.since);
  int limit = g_limit;
  if (limit >= 0 && waited >= limit) {
    std::string text = "gave up waiting after " + Duration(waited) + " (" +
                       g_option + "): " + t_wait.what;
    bool first;
    {
      std::lock_guard<std::mutex> lock(g_mu);
      first = g_give_up.empty();
      if (first) g_give_up = text;
    }
    if (first) ConsoleLine(text);
    t_wait.active = false;
    return true;
  }
  if (Clock::now() >= t_wait.next_reminder) {
    ConsoleLine("still waiting after " + Duration(waited) + ": " +
                t_wait.what);
    t_wait.next_reminder += ReminderInterval();
  }
  return false;
}

}  // namespace

void SetWaitLimit(int seconds, const std::string& option, bool warn) {
  g_limit = seconds;
  g_option = option;
  g_warn = warn;
}

LibraryCall::LibraryCall(Kind kind, const Device& dev) {
  t_call = Call();
  t_call.active = true;
  t_call.kind = kind;
  t_call.dev = &dev;
  t_wait.active = false;
}

LibraryCall::~LibraryCall() {
  t_call = Call();
  t_wait.active = false;
}

void WaitForOperator(const std::string& what) {
  if (t_wait.active && t_wait.what == what) return;
  Begin(what, std::string(), Clock::now(), false);
}

void WaitDone() {
  t_wait.active = false;
  t_call.polls = 0;
}

bool WaitPollSaysStop() {
  if (!t_wait.active && t_call.active) {
    if (t_call.polls++ == 0) t_call.first_poll = Clock::now();
    // One poll opens a volume; a second within the same call is a wait.
    if (t_call.polls >= 2) BeginImplicit();
  }
  return CheckWait();
}

bool WaitUntil(const std::string& what, const std::string& hint,
               const std::function<bool()>& ready) {
  Wait saved = t_wait;
  Begin(what, hint, Clock::now(), true);
  bool ok = false;
  for (;;) {
    if (ready()) {
      ok = true;
      break;
    }
    if (CancelRequested()) break;
    if (CheckWait()) {
      RequestCancel();
      break;
    }
    for (int i = 0; i < 10 && !CancelRequested(); ++i) SleepMilliseconds(100);
  }
  t_wait = saved;
  return ok;
}

std::string WaitGiveUpText() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_give_up;
}

}  // namespace orvhost
