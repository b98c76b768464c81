// Opening a tape drive: every way the loop of attempts ends, the block-size
// limits, the information dump, and one cancel on the real clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "media/media.h"
#include "support/tape_fixture.h"

namespace {

using orvtest::Err;
using orvtest::SysText;
using orvtest::kTape0;
using orvtest::Message;
using orvtest::Note;
using orvtest::TapeArchdev;
using orvtest::TapeTest;
using Op = orv::FaultOs::Op;

// OpenEnd refers to the fixture, and the fixture takes OpenEnd as its parameter type, so one of
// them has to be declared ahead.
class OpenEndTest;

// One way for OpenTapeDev to end. An attempt that finds no ready tape is followed by a wait of 10
// virtual seconds, so such attempts fall at 0, 10000 and 20000 ms. The opens include those that
// fail and the reopening of the drive to eject a protected tape.
struct OpenEnd {
  const char* name;
  int mode;
  int attended;
  std::function<void(OpenEndTest&)> setup;
  int result;
  std::vector<Message> messages;  // errors and notices, in order
  bool open_after;                // the drive is open afterwards
  int ejected;                    // cartridges unloaded
  uint64_t elapsed_ms;            // virtual time spent waiting
  int opens;                      // times the drive was opened
};

class OpenEndTest : public TapeTest,
                    public ::testing::WithParamInterface<OpenEnd> {
 public:
  // The setups of the table reach the fixture from outside.
  using TapeTest::AddCartridges;
  using TapeTest::carts;
  using TapeTest::drive;
  using TapeTest::faults;
  using TapeTest::host;
  using TapeTest::sim;
  // Cancels from this virtual time on. With 10000 the poll at the start of the second attempt sees
  // it, with 25000 a poll in the middle of the third wait. The expected texts, "interrup received"
  // and "interrupt received", tell the two places apart.
  void CancelFrom(uint64_t ms) {
    host.cancel = [this, ms] { return sim.elapsed_ms() >= ms; };
  }
};

// The second cartridge stays outside the drive; the row with an operator puts it in later.
void LoadWritable(OpenEndTest& t) {
  t.AddCartridges(2);
  t.drive.Load(t.carts[0]);
}

void LoadProtected(OpenEndTest& t) {
  LoadWritable(t);
  t.carts[0]->write_protected = true;
}

const std::string kProtectedText = "write protected. Cannot continue";

std::vector<OpenEnd> OpenEnds() {
  const std::string dev = kTape0;
  const std::string io = SysText(orv::ERR_IO_DEVICE);
  return {
      {"ReadyRead", 0, 1, LoadWritable, 0, {}, true, 0, 0, 1},
      {"ReadyWrite", 1, 1, LoadWritable, 0, {}, true, 0, 0, 1},
      {"ReadOfProtectedTapeIsNotExamined", 0, 0, LoadProtected, 0, {}, true, 0,
       0, 1},
      {"CancelAtFirstAttempt", 1, 1,
       [](OpenEndTest& t) {
         // The callback is asked before the drive is opened, hence 0 opens although a tape is
         // ready.
         LoadWritable(t);
         t.host.cancel = [] { return true; };
       },
       -1, {Err(6932, {dev, "interrup received"})}, false, 0, 0, 0},
      {"CancelAtSecondAttempt", 1, 1, [](OpenEndTest& t) { t.CancelFrom(10000); },
       -1, {Err(6932, {dev, "interrup received"})}, false, 0, 10000, 1},
      {"CancelDuringWait", 0, 1, [](OpenEndTest& t) { t.CancelFrom(25000); }, -1,
       {Err(6932, {dev, "interrupt received"})}, false, 0, 25000, 3},
      {"MediaChangedOnceCostsOneWait", 1, 1,
       [](OpenEndTest& t) {
         // Must precede the load, since it is the load that raises the change. The first attempt
         // meets it and waits; the second, at 10000 ms, finds the tape ready.
         t.drive.media_change_on_load = true;
         LoadWritable(t);
       },
       0, {}, true, 0, 10000, 2},
      {"StatusErrorCostsOneWait", 1, 1,
       [](OpenEndTest& t) {
         LoadWritable(t);
         t.faults.Add({Op::kTapeStatus, "Tape0", 1, orv::ERR_IO_DEVICE});
       },
       0, {}, true, 0, 10000, 2},
      {"TapeLoadedDuringWait", 0, 1,
       [](OpenEndTest& t) {
         // Attempts at 0 and 10000 ms find the drive empty, the tape arrives at 15000, and the
         // attempt at 20000 takes it.
         t.AddCartridges(1);
         t.drive.LoadAt(t.carts[0], 15000);
       },
       0, {}, true, 0, 20000, 3},
      {"ProtectedUnattendedEjectsAndFails", 1, 0, LoadProtected, -1,
       {Err(6932, {dev, kProtectedText})}, false, 1, 0, 2},
      {"ProtectedUnattendedCannotReopenToEject", 1, 0,
       [](OpenEndTest& t) {
         LoadProtected(t);
         // The second open of the drive is the one made to eject the tape. When it fails, the tape
         // stays in, and 6932 follows the 6920 for the failed reopen.
         t.faults.Add({Op::kCreate, "Tape0", 2, orv::ERR_IO_DEVICE});
       },
       -1, {Err(6920, {dev, io}), Err(6932, {dev, kProtectedText})}, false, 0,
       0, 2},
      {"ProtectedAttendedEjectsWaitsAndTakesTheNextTape", 1, 1,
       [](OpenEndTest& t) {
         LoadProtected(t);
         // The operator puts a writable tape in a minute into the wait.
         t.host.on_notice = [&t](const Message& m) {
           // The wait after an eject is 100 seconds, not 10: the tape put in at 60 seconds is
           // found at 100000 ms by the third open, after the first attempt and the reopen for the
           // eject.
           if (m.id == 6920) t.drive.LoadAt(t.carts[1], t.sim.elapsed_ms() + 60000);
         };
       },
       0, {Note(6920, {dev, "write protected"})}, true, 1, 100000, 3},
      {"ProtectedAttendedFailedReopenRetriesAtOnce", 1, 1,
       [](OpenEndTest& t) {
         // Four opens: the first finds the protected tape, the second, for the eject, fails, and
         // the third follows without a wait and finds the same tape. The fourth ejects it, and the
         // cancel is seen after the 100-second wait.
         LoadProtected(t);
         t.faults.Add({Op::kCreate, "Tape0", 2, orv::ERR_IO_DEVICE});
         t.CancelFrom(100000);
       },
       -1,
       {Note(6920, {dev, "write protected"}), Err(6920, {dev, io}),
        Note(6920, {dev, "write protected"}),
        Err(6932, {dev, "interrup received"})},
       false, 1, 100000, 4},
      {"DriveQueryFails", 0, 1,
       [](OpenEndTest& t) {
         LoadWritable(t);
         // The last field narrows the fault to drive queries, and true keeps it failing from the
         // first one on, so the query needed for the block size fails whether or not the dump has
         // asked before. The open then fails without another attempt and leaves the drive open.
         t.faults.Add({Op::kGetTapeParams, "Tape0", 1, orv::ERR_IO_DEVICE, true,
                       -1, orv::OS_GET_TAPE_DRIVE_INFORMATION});
       },
       -1, {Err(6926, {dev, io})}, true, 0, 0, 1},
      {"SettingBlockSizeFails", 0, 1,
       [](OpenEndTest& t) {
         LoadWritable(t);
         t.faults.Add({Op::kSetTapeParams, "Tape0", 1, orv::ERR_IO_DEVICE, true});
       },
       -1, {Err(6928, {dev, io})}, true, 0, 0, 1},
      {"MediaCheckAfterSettingFails", 0, 1,
       [](OpenEndTest& t) {
         LoadWritable(t);
         // The dump's query answers; the one after setting does not.
         t.faults.Add({Op::kGetTapeParams, "Tape0", 2, orv::ERR_IO_DEVICE, false,
                       -1, orv::OS_GET_TAPE_MEDIA_INFORMATION});
       },
       -1, {Err(6927, {dev, io})}, true, 0, 0, 1},
      {"WriteProtectQueryFails", 1, 1,
       [](OpenEndTest& t) {
         LoadWritable(t);
         // Media queries of a write-mode open come in this order: the dump, the check after
         // setting the block size, the look at write protection. The third fails here, which gives
         // two messages: 6927 for the query and a 6932 that carries just the drive's name.
         t.faults.Add({Op::kGetTapeParams, "Tape0", 3, orv::ERR_IO_DEVICE, false,
                       -1, orv::OS_GET_TAPE_MEDIA_INFORMATION});
       },
       -1, {Err(6927, {dev, io}), Err(6932, {dev})}, true, 0, 0, 1},
      {"DriveThatCannotBeOpenedIsRetried", 0, 1,
       [](OpenEndTest& t) {
         // No tape is needed, as the open does not get that far. It fails at 0 and at 10000 ms
         // with a message each time; the cancel is seen at 20000, before a third try.
         t.faults.Add({Op::kCreate, "Tape0", 1, orv::ERR_ACCESS_DENIED, true});
         t.CancelFrom(20000);
       },
       -1,
       {Err(6920, {dev, SysText(orv::ERR_ACCESS_DENIED)}),
        Err(6920, {dev, SysText(orv::ERR_ACCESS_DENIED)}),
        Err(6932, {dev, "interrup received"})},
       false, 0, 20000, 2},
      {"OtherModeRefusedAtOnce", 2, 1, LoadWritable, -1, {Err(6923)}, false, 0,
       0, 0},
  };
}

TEST_P(OpenEndTest, EndsAsTheTableSays) {
  const OpenEnd& c = GetParam();
  c.setup(*this);
  orv::StripeHandle* h = Handle(
      TapeArchdev("blocksize=4096;capacity=256;attended=" + std::to_string(c.attended)));
  host.messages.clear();  // the small-capacity notice of the string

  EXPECT_EQ(orv::OpenTapeDev(h, c.mode), c.result);
  EXPECT_EQ(host.messages, c.messages);
  // A notice is not an error, so last_error is compared just where the last message is one.
  if (!host.messages.empty() && !host.messages.back().notice) {
    EXPECT_EQ(h->last_error, host.messages.back().id);
  }
  EXPECT_EQ(h->device != orv::kInvalidHandle, c.open_after);
  EXPECT_EQ(drive.open_handles(), c.open_after ? 1 : 0);
  EXPECT_EQ(drive.ejected().size(), static_cast<size_t>(c.ejected));
  EXPECT_EQ(sim.elapsed_ms(), c.elapsed_ms);
  EXPECT_EQ(faults.calls(Op::kCreate), c.opens);
  if (c.result == 0) {
    EXPECT_EQ(drive.media_block, 4096u);
    ASSERT_NE(drive.loaded(), nullptr);
    EXPECT_FALSE(c.mode == 1 && drive.loaded()->write_protected);
  }
  // Each wait polls the cancel callback once per second and each attempt
  // once at its start: a 10-second wait never ends early unless cancelled.
  EXPECT_EQ(sim.sleep_calls(), c.elapsed_ms / 1000);
}

// The row names become part of the test names, where gtest accepts just letters, digits and
// underscores and wants no duplicates.
INSTANTIATE_TEST_SUITE_P(Ends, OpenEndTest, ::testing::ValuesIn(OpenEnds()),
                         [](const ::testing::TestParamInfo<OpenEnd>& i) {
                           return std::string(i.param.name);
                         });

using TapeDriveTest = TapeTest;

TEST_F(TapeDriveTest, BlockSizeLimits) {
  struct Case {
    int blocksize;
    uint32_t min, max;
    bool accepted;
  };
  // Two ranges apply at once: the library's own, 161 to 65540, and the one the drive reports.
  // 65541 fails although the drive would take 262144, and 511 fails on the drive's minimum of 512.
  // Read as unsigned, -1 would equal the drive's maximum in the last row, so the drive's range
  // alone cannot be relied on to refuse it.
  const std::vector<Case> cases = {
      {161, 1, 262144, true},      {160, 1, 262144, false},
      {65540, 1, 262144, true},    {65541, 1, 262144, false},
      {32768, 512, 32768, true},   {32769, 512, 32768, false},
      {512, 512, 32768, true},     {511, 512, 32768, false},
      {0, 0, 262144, false},       {-1, 1, 0xFFFFFFFFu, false},
  };
  AddCartridges(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocksize);
    drive.Eject();
    drive.Load(carts[0]);
    drive.ClearLog();
    drive.params.MinimumBlockSize = c.min;
    drive.params.MaximumBlockSize = c.max;
    orv::StripeHandle* h =
        Handle(TapeArchdev("capacity=256;blocksize=" + std::to_string(c.blocksize)));
    host.messages.clear();

    int r = orv::OpenTapeDev(h, 0);
    EXPECT_EQ(drive.open_handles(), 1);  // a refused size leaves it open
    if (c.accepted) {
      EXPECT_EQ(r, 0);
      EXPECT_TRUE(host.messages.empty());
      EXPECT_EQ(drive.Count("set " + std::to_string(c.blocksize)), 1);
      EXPECT_EQ(drive.media_block, static_cast<uint32_t>(c.blocksize));
    } else {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(host.messages, std::vector<Message>{Err(6925, {kTape0})});
      // The refusal comes before the drive is told anything: no log entry may begin with "set".
      for (const std::string& e : drive.log()) EXPECT_NE(e.rfind("set", 0), 0u) << e;
    }
    // Left open, this handle would still be counted in the next row's open_handles().
    orv::CloseDeviceHandle(h);
  }
}

TEST_F(TapeDriveTest, RefusedBlockSizeFailsOrvOpenBeforeAnyTransfer) {
  AddCartridges(1);
  drive.Load(carts[0]);
  orvtest::Request req({TapeArchdev("capacity=256;blocksize=100")});
  EXPECT_EQ(orv_open(0, req.get(), 1, &err, 0), nullptr);
  EXPECT_EQ(host.errors(), std::vector<Message>{Err(6925, {kTape0})});
  EXPECT_EQ(drive.Count("write"), 0);
  EXPECT_TRUE(carts[0]->records.empty());
}

TEST_F(TapeDriveTest, InformationDumpWritesFiveLines) {
  sim.SetEnv("ORVDBG", "32");  // DBG_TAPEINFO alone
  // Default, maximum and minimum block size differ, and so do the two feature words, so a mixed-up
  // field shows in the output.
  drive.params = orv::TapeDriveParams{1, 0, 1, 0, 32768, 262144, 512, 2,
                                      0x1c00, 0x10, 0};
  // Differs from the blocksize of 4096 in the string: the expected BlkSize 32768 shows that the
  // dump runs before the block size is set.
  drive.media_block = 32768;
  AddCartridges(1, 1000000);
  carts[0]->write_protected = true;
  drive.Load(carts[0]);
  orv::StripeHandle* h = Handle(TapeArchdev("capacity=256;blocksize=4096"));

  ASSERT_EQ(orv::OpenTapeDev(h, 0), 0);
  const std::vector<std::string> expected = {
      "Stripe 0 Tape Media Info for WinNT\n",
      "NativeCapacity 1000000 Remaining 1000000 BlkSize 32768 PartCount 1 "
      "WriteProt y\n",
      "Stripe 0 Tape Drive Info for WinNT\n",
      "ECC y Compression n Padding y RptSetMks n\n",
      "DefBS 32768 MaxBS 262144 MinBS 512 MaxPC 2 Fl 1c00 Fh 10\n",
  };
  EXPECT_EQ(trace(), expected);
}

TEST_F(TapeDriveTest, InformationQueriesByTraceMask) {
  struct Case {
    const char* dbg;
    int media, drive_queries;  // in a read-mode open
    size_t lines;
  };
  // The dump adds one media and one drive query to the pair that setting the block size needs. A
  // write-mode open would add another media query for the protection check.
  const std::vector<Case> cases = {
      {"0", 1, 1, 0},   // only what setting the block size needs
      {"1", 2, 2, 0},   // DBG_XFER: the dump queries, but writes nothing
      {"32", 2, 2, 5},  // DBG_TAPEINFO
  };
  AddCartridges(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dbg);
    sim.SetEnv("ORVDBG", c.dbg);
    sim.ClearStdout();
    orvtest::ForgetTraceRepeats();
    drive.Eject();
    drive.Load(carts[0]);
    drive.ClearLog();
    orv::StripeHandle* h = Handle(TapeArchdev("capacity=256;blocksize=4096"));
    ASSERT_EQ(orv::OpenTapeDev(h, 0), 0);
    EXPECT_EQ(drive.Count("media"), c.media);
    EXPECT_EQ(drive.Count("drive"), c.drive_queries);
    EXPECT_EQ(trace().size(), c.lines);
    orv::CloseDeviceHandle(h);
  }
}

TEST_F(TapeDriveTest, FailedDumpQueriesWriteAndReportNothing) {
  sim.SetEnv("ORVDBG", "32");
  AddCartridges(1);
  drive.Load(carts[0]);
  // Both faults hit the first query of their kind, which is the dump's, and do not repeat. The
  // later queries answer, so the open succeeds and os_error stays 0.
  faults.Add({Op::kGetTapeParams, "Tape0", 1, orv::ERR_IO_DEVICE, false, -1,
              orv::OS_GET_TAPE_MEDIA_INFORMATION});
  faults.Add({Op::kGetTapeParams, "Tape0", 1, orv::ERR_IO_DEVICE, false, -1,
              orv::OS_GET_TAPE_DRIVE_INFORMATION});
  orv::StripeHandle* h = Handle(TapeArchdev("capacity=256;blocksize=4096"));
  host.messages.clear();
  EXPECT_EQ(orv::OpenTapeDev(h, 1), 0);
  EXPECT_TRUE(trace().empty());
  EXPECT_TRUE(host.messages.empty());
  EXPECT_EQ(h->os_error, 0);
}

// Waits that take real time: everything else, the drives included, stays
// simulated.
class RealSleepOs : public orv::OsWrapper {
 public:
  using OsWrapper::OsWrapper;
  // The simulated clock does not see these sleeps, so the test below measures with steady_clock.
  void Sleep(uint32_t ms) override { orv::PlatformOs()->Sleep(ms); }
};

TEST(TapeRealClockTest, CancelEndsTheTenSecondWaitWithinASecond) {
  orv::SimOs sim;
  RealSleepOs os(&sim);
  orv::ScopedOs guard(&os);
  orvtest::ForgetTraceRepeats();
  orvtest::RecordingHost host;
  orv::SimTape tapes(sim);
  tapes.AddDrive("Tape0");  // and never a tape in it

  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  // Falls between two polls: the wait, which asks once a second, notices it after about 3 seconds.
  const auto cancel_after = std::chrono::milliseconds(2500);
  host.cancel = [&] { return Clock::now() - start >= cancel_after; };

  orvtest::Request req({TapeArchdev("capacity=256;blocksize=4096")});
  ErrorInfo err{};
  EXPECT_EQ(orv_open(0, req.get(), 1, &err, 0), nullptr);
  const auto took = Clock::now() - start;

  EXPECT_EQ(host.errors(),
            std::vector<Message>{Err(6932, {kTape0, "interrupt received"})});
  EXPECT_GE(took, cancel_after);
  // Polled once a second; the slack is for a loaded machine, far short of
  // the ten seconds the wait would otherwise take.
  EXPECT_LT(took, cancel_after + std::chrono::milliseconds(2500));
  orvtest::ForgetTraceRepeats();
}

}  // namespace
