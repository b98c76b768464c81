// Unit tests of how orvhost tells that the library is waiting (a cancel
// poll repeated within one library call, or a request for the operator),
// of the limit and the reminder of a wait, and of a stop during one; all
// timed by a manual clock, so that nothing really sleeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "binding/devices.h"
#include "binding/operator.h"
#include "binding/run_state.h"
#include "binding/waits.h"
#include "manual_clock.h"

namespace orvhost {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

Device Disk(const std::string& dir) {
  Device d;
  d.devname = dir + "/stripe0";
  d.dir = dir;
  return d;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class WaitsTest : public ::testing::Test {
 protected:
  ManualClock clock_;
  RunState run_{&clock_};
  ActiveRun active_{&run_};
};

TEST_F(WaitsTest, ARepeatedPollIsAWaitAndTheLimitEndsIt) {
  run_.waits().SetLimit(0, "--unattended");
  Device disk = Disk("/sets/full");
  {
    // An open polls once: no wait.
    LibraryCall call(LibraryCall::kOpen, disk);
    EXPECT_FALSE(run_.waits().PollSaysStop());
  }
  {
    LibraryCall call(LibraryCall::kWrite, disk);
    EXPECT_FALSE(run_.waits().PollSaysStop());
    EXPECT_TRUE(run_.waits().PollSaysStop());
  }
  EXPECT_EQ(run_.waits().GiveUpText(),
            "gave up waiting after 0 s (--unattended): the disk holding "
            "/sets/full is full");
  // Polls outside a library call, and a new call, start afresh.
  EXPECT_FALSE(run_.waits().PollSaysStop());
  LibraryCall call(LibraryCall::kRead, disk);
  EXPECT_FALSE(run_.waits().PollSaysStop());
}

TEST_F(WaitsTest, ARequestForTheOperatorIsAWaitFromItsFirstNotice) {
  run_.waits().SetLimit(1000, "--wait-timeout 1000");
  Device disk = Disk("/sets/x");
  LibraryCall call(LibraryCall::kRead, disk);
  run_.waits().ForOperator("volume 2 of /sets/x/stripe0 is needed");
  EXPECT_FALSE(run_.waits().PollSaysStop());
  run_.waits().SetLimit(0, "--wait-timeout 0");
  // The same request again is the same wait.
  run_.waits().ForOperator("volume 2 of /sets/x/stripe0 is needed");
  EXPECT_TRUE(run_.waits().PollSaysStop());
  run_.waits().Done();
  EXPECT_FALSE(run_.waits().PollSaysStop());  // one poll after the volume came: none
}

// The limit counts from the first poll of the wait, in the clock's time;
// the give-up text names the wait, how long it lasted and the option.
TEST_F(WaitsTest, TheLimitFiresWhenTheWaitHasLastedIt) {
  struct Case {
    LibraryCall::Kind kind;
    bool tape;
    int limit;
    const char* what;
    const char* duration;
  } cases[] = {
      {LibraryCall::kWrite, false, 3, "the disk holding /sets/a is full", "3 s"},
      {LibraryCall::kOpen, true, 5, "tape drive \\\\.\\Tape0 is not ready (is a tape loaded?)", "5 s"},
      {LibraryCall::kRead, false, 150, "the library is waiting on /sets/a/stripe0", "2 min"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManualClock clock;
    RunState run(&clock);
    ActiveRun active(&run);
    const std::string option = "--wait-timeout " + std::to_string(c.limit);
    run.waits().SetLimit(c.limit, option);
    Device dev = Disk("/sets/a");
    if (c.tape) {
      dev.tape = true;
      dev.devname = "\\\\.\\Tape0";
    }
    LibraryCall call(c.kind, dev);
    int polls = 0;
    while (!run.waits().PollSaysStop() && polls < 1000) {
      ++polls;
      clock.Advance(seconds(1));  // the library polls once a second
    }
    EXPECT_EQ(polls, c.limit);
    EXPECT_EQ(run.waits().GiveUpText(),
              std::string("gave up waiting after ") + c.duration + " (" + option + "): " + c.what);
  }
}

// Without a limit a wait goes on; it is said again each reminder interval.
TEST_F(WaitsTest, AWaitThatGoesOnIsSaidAgainEachInterval) {
  run_.waits().SetReminder(seconds(300));
  Device disk = Disk("/sets/r");
  testing::internal::CaptureStderr();
  {
    LibraryCall call(LibraryCall::kWrite, disk);
    for (int s = 0; s <= 900; ++s) {
      EXPECT_FALSE(run_.waits().PollSaysStop());
      clock_.Advance(seconds(1));
    }
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(err, "waiting: the disk holding /sets/r is full: free space there"), 1) << err;
  EXPECT_EQ(Count(err, "still waiting after "), 3) << err;
  EXPECT_EQ(Count(err, "still waiting after 5 min: the disk holding /sets/r is full"), 1) << err;
  EXPECT_EQ(Count(err, "still waiting after 10 min: "), 1) << err;
  EXPECT_EQ(Count(err, "still waiting after 15 min: "), 1) << err;
  EXPECT_EQ(run_.waits().GiveUpText(), "");
}

// A wait of the host's own ends when what it waits for comes, when the
// operator interrupts it, or when it outlasts the limit (which stops the
// run); only the last leaves a give-up text.
TEST_F(WaitsTest, AWaitOfTheHostsOwnEndsByReadinessInterruptOrLimit) {
  struct Case {
    const char* name;
    int limit;          // seconds, -1: none
    int ready_at;       // seconds into the wait, -1: never
    int interrupt_at;   // seconds into the wait, -1: never
    bool result;
    int ends_after;     // seconds of the clock's time the wait took
    bool gave_up;
  } cases[] = {
      {"ready", -1, 7, -1, true, 7, false},
      {"interrupted", -1, -1, 4, false, 4, false},
      {"limit", 3, -1, -1, false, 3, true},
      {"ready before the limit", 10, 2, -1, true, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    RunState run(&clock);
    ActiveRun active(&run);
    run.waits().SetLimit(c.limit, "--wait-timeout " + std::to_string(c.limit));
    const Clock::Time start = clock.Now();
    auto elapsed = [&] { return clock.Now() - start; };
    clock.on_sleep = [&](Clock::Time) {
      if (c.interrupt_at >= 0 && elapsed() >= seconds(c.interrupt_at))
        run.stop().NoteInterrupt("SIGTERM");
    };
    int looks = 0;
    testing::internal::CaptureStderr();
    const bool got = run.waits().Until("volume 3 of stripe 1 is missing", "put it in place", [&] {
      ++looks;
      return c.ready_at >= 0 && elapsed() >= seconds(c.ready_at);
    });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.result);
    EXPECT_EQ(Count(err, "waiting: volume 3 of stripe 1 is missing: put it in place"), 1) << err;
    // The wait ends within a slice of a second of its cause.
    EXPECT_GE(elapsed(), seconds(c.ends_after));
    EXPECT_LE(elapsed(), seconds(c.ends_after) + milliseconds(100));
    EXPECT_LE(looks, c.ends_after + 1);
    EXPECT_EQ(run.stop().Requested(), !c.result);
    EXPECT_EQ(run.stop().Interrupted(), c.interrupt_at >= 0);
    EXPECT_EQ(!run.waits().GiveUpText().empty(), c.gave_up) << run.waits().GiveUpText();
  }
}

// With no operator there, a wait for one (a volume, a tape) gives up at
// its first look, and a full disk is waited for up to the bound, said
// again each minute; the give-up names what was waited for.
TEST_F(WaitsTest, WithNoOperatorOnlyAFullDiskIsWaitedFor) {
  struct Case {
    const char* name;
    bool tape;
    bool request;  // a notice asks the operator, else repeated polls
    int polls;     // one a second, until the run gives up
    const char* what;
  } cases[] = {
      {"a volume asked for", false, true, 0, "volume 2 of /sets/n/stripe0 is needed"},
      {"a tape not ready", true, false, 1, "tape drive /dev/nst0 is not ready (is a tape loaded?)"},
      {"a full disk", false, false, Waits::kNoOperatorWait, "the disk holding /sets/n is full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    RunState run(&clock);
    ActiveRun active(&run);
    run.waits().SetNoOperator();
    Device dev = Disk("/sets/n");
    if (c.tape) {
      dev.tape = true;
      dev.devname = "/dev/nst0";
    }
    testing::internal::CaptureStderr();
    LibraryCall call(LibraryCall::kWrite, dev);
    if (c.request) run.waits().ForOperator(c.what);
    int polls = 0;
    while (!run.waits().PollSaysStop() && polls < 2000) {
      ++polls;
      clock.Advance(seconds(1));
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(polls, c.polls);
    const std::string gave_up = run.waits().GiveUpText();
    EXPECT_EQ(gave_up.find("gave up waiting after "), 0u) << gave_up;
    EXPECT_NE(gave_up.find("standard input is not a terminal"), std::string::npos) << gave_up;
    EXPECT_EQ(gave_up.substr(gave_up.size() - std::string(c.what).size()), c.what);
    const int reminders = c.polls >= 60 ? c.polls / 60 - 1 : 0;  // the last minute gives up
    EXPECT_EQ(Count(err, "still waiting after "), reminders) << err;
  }
  // A host's own wait is for the operator: it gives up at its first look.
  ManualClock clock;
  RunState run(&clock);
  ActiveRun active(&run);
  run.waits().SetNoOperator();
  testing::internal::CaptureStderr();
  int looks = 0;
  EXPECT_FALSE(run.waits().Until("volume 3 of stripe 1 is missing", "put it in place", [&] {
    ++looks;
    return false;
  }));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(looks, 1);
  EXPECT_TRUE(run.stop().Requested());
}

// The callbacks find the current run: a request for a volume is a wait of
// that run, an observer sees each notice, and a stop it makes is the
// answer of the next cancel poll.
TEST_F(WaitsTest, TheCallbacksServeTheCurrentRun) {
  run_.waits().SetLimit(60, "--wait-timeout 60");
  Device disk = Disk("/sets/c");
  SetThreadStripe(0);
  LibraryCall call(LibraryCall::kRead, disk);
  char vol[] = "2", name[] = "/sets/c/stripe0";
  char* args[16] = {vol, name};
  testing::internal::CaptureStderr();
  InfoCallback(ORV_MSG_LOAD_VOLUME, args, 2, nullptr);
  EXPECT_EQ(CancelCallback(), 0);
  clock_.Advance(seconds(61));
  {
    // Another run made current meanwhile does not see this one's wait.
    ManualClock other_clock;
    RunState other(&other_clock);
    ActiveRun active(&other);
    EXPECT_EQ(CancelCallback(), 0);
    EXPECT_FALSE(other.stop().Requested());
  }
  EXPECT_EQ(CancelCallback(), 1);  // the wait outlasted the limit
  EXPECT_NE(run_.waits().GiveUpText().find("--wait-timeout 60"), std::string::npos);

  ManualClock clock;
  RunState run(&clock);
  ActiveRun active(&run);
  int requests = 0;
  run.SetNoticeObserver([&](RunState* r, int id) {
    if (id == ORV_MSG_LOAD_VOLUME && ++requests == 2) r->stop().NoteInterrupt("Ctrl-C");
  });
  LibraryCall again(LibraryCall::kRead, disk);
  InfoCallback(ORV_MSG_LOAD_VOLUME, args, 2, nullptr);
  EXPECT_FALSE(run.stop().Requested());
  EXPECT_EQ(CancelCallback(), 0);
  InfoCallback(ORV_MSG_LOAD_VOLUME, args, 2, nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(run.stop().Interrupted());
  EXPECT_EQ(CancelCallback(), 1);
  EXPECT_STREQ(run.stop().InterruptName(), "Ctrl-C");
  EXPECT_EQ(run.waits().GiveUpText(), "");
  // The request is said once however often it comes.
  EXPECT_EQ(Count(err, "stripe 0: "), 1) << err;
  SetThreadStripe(-1);
}

}  // namespace
}  // namespace orvhost
