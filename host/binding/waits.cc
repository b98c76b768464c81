#include "binding/waits.h"

#include <type_traits>

#include "binding/thread_text.h"
#include "console/console.h"

namespace orvhost {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

// What the calling thread's current library call is about, and the wait
// it is in. Thread-local because the cancel callback, which reports the
// polls, carries nothing that tells which stripe (or call) it polls for;
// each stripe is driven by a thread of its own.
struct ThreadWait {
  bool in_call = false;
  LibraryCall::Kind kind = LibraryCall::kOpen;
  const Device* dev = nullptr;
  int polls = 0;
  Clock::Time first_poll{};

  bool waiting = false;
  bool for_operator = false;
  ThreadText what;
  Clock::Time since{};
  Clock::Time next_reminder{};
};

static_assert(std::is_trivially_destructible<ThreadWait>::value,
              "thread-local state must be trivially destructible");
thread_local ThreadWait t_wait;

std::string Duration(long secs) {
  if (secs < 120) return std::to_string(secs) + " s";
  return std::to_string(secs / 60) + " min";
}

}  // namespace

void Waits::SetLimit(int seconds, const std::string& option) {
  operator_limit_ = {seconds, option};
  other_limit_ = operator_limit_;
}

void Waits::SetNoOperator() {
  const std::string why = "standard input is not a terminal, so no operator is there";
  operator_limit_ = {0, why + "; --wait-timeout SECONDS waits for one"};
  other_limit_ = {kNoOperatorWait, why + "; --wait-timeout SECONDS sets the bound"};
  reminder_ = std::chrono::minutes(1);
}

void Waits::Begin(const std::string& what, const std::string& hint,
                  Clock::Time since, bool announce, bool for_operator) {
  t_wait.waiting = true;
  t_wait.for_operator = for_operator;
  t_wait.what.Set(what);
  t_wait.since = since;
  t_wait.next_reminder = since + reminder_;
  if (!announce) return;
  const int bound = (for_operator ? operator_limit_ : other_limit_).seconds;
  ConsoleWarning("waiting: " + what + ": " + hint +
              (bound > 0 ? " (for at most " + Duration(bound) + ")" : std::string()));
}

// The wait the repeated polls of a call stand for.
void Waits::BeginImplicit() {
  const Device& d = *t_wait.dev;
  std::string what, hint;
  const bool for_operator = d.tape;
  if (d.tape) {
    what = "tape drive " + d.devname + " is not ready (is a tape loaded?)";
    hint = "load a tape, or press Ctrl-C to give up";
  } else if (t_wait.kind == LibraryCall::kWrite) {
    what = "the disk holding " + d.dir + " is full";
    hint = "free space there, or press Ctrl-C to give up";
  } else {
    what = "the library is waiting on " + d.devname;
    hint = "press Ctrl-C to give up";
  }
  Begin(what, hint, t_wait.first_poll, true, for_operator);
}

// True when the wait has outlasted the limit; says so the first time.
bool Waits::Check() {
  if (!t_wait.waiting) return false;
  const Clock::Time now = clock_->Now();
  const long waited = static_cast<long>(duration_cast<seconds>(now - t_wait.since).count());
  const Limit& limit = t_wait.for_operator ? operator_limit_ : other_limit_;
  if (limit.seconds >= 0 && waited >= limit.seconds) {
    std::string text = "gave up waiting after " + Duration(waited) + " (" +
                       limit.option + "): " + t_wait.what.Get();
    bool first;
    {
      std::lock_guard<std::mutex> lock(mu_);
      first = give_up_.empty();
      if (first) give_up_ = text;
    }
    if (first) ConsoleLine(text);
    t_wait.waiting = false;
    return true;
  }
  if (now >= t_wait.next_reminder) {
    ConsoleWarning("still waiting after " + Duration(waited) + ": " + t_wait.what.Get());
    t_wait.next_reminder += reminder_;
  }
  return false;
}

void Waits::ForOperator(const std::string& what) {
  if (t_wait.waiting && t_wait.what.Is(what)) return;
  Begin(what, std::string(), clock_->Now(), false, true);
}

void Waits::Done() {
  t_wait.waiting = false;
  t_wait.polls = 0;
}

bool Waits::PollSaysStop() {
  if (!t_wait.waiting && t_wait.in_call) {
    if (t_wait.polls++ == 0) t_wait.first_poll = clock_->Now();
    // One poll opens a volume; a second within the same call is a wait.
    if (t_wait.polls >= 2) BeginImplicit();
  }
  return Check();
}

bool Waits::Until(const std::string& what, const std::string& hint,
                  const std::function<bool()>& ready) {
  const ThreadWait saved = t_wait;
  Begin(what, hint, clock_->Now(), true, true);
  bool ok = false;
  for (;;) {
    if (ready()) {
      ok = true;
      break;
    }
    if (stop_->Requested()) break;
    if (Check()) {
      stop_->Request();
      break;
    }
    // A second between looks, in slices, so that a stop ends it soon.
    for (int i = 0; i < 10 && !stop_->Requested(); ++i)
      clock_->Sleep(std::chrono::milliseconds(100));
  }
  t_wait = saved;
  return ok;
}

std::string Waits::GiveUpText() const {
  std::lock_guard<std::mutex> lock(mu_);
  return give_up_;
}

LibraryCall::LibraryCall(Kind kind, const Device& dev) {
  t_wait = ThreadWait();
  t_wait.in_call = true;
  t_wait.kind = kind;
  t_wait.dev = &dev;
}

LibraryCall::~LibraryCall() { t_wait = ThreadWait(); }

}  // namespace orvhost
