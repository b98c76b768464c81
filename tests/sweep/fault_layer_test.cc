// The fault layer and the counting Os the sweep stands on: which call a
// plan fails and how, and what the counting Os tells.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "osapi/fault/fault_os.h"
#include "osapi/sim/sim_os.h"
#include "osapi/sim/sim_tape.h"
#include "support/counting_os.h"

namespace {

using Op = orv::FaultOs::Op;
using orvtest::CountingOs;

// Puts a FaultOs on top of a SimOs. Tests send calls through faults to meet the planned failures,
// and go to sim directly to look at the result or to get round the plans. Both files start with
// 1000 bytes of one letter, so an overwritten stretch of 'x' shows how far the writes got.
class FaultLayerTest : public ::testing::Test {
 protected:
  FaultLayerTest() {
    sim.SetFile("C:\\a.1", std::string(1000, 'a'));
    sim.SetFile("C:\\b.1", std::string(1000, 'b'));
  }
  orv::OsHandle Open(const char* name, uint32_t* error = nullptr) {
    // The layer gets a local to write to, so callers that do not care about the code can leave
    // error null.
    uint32_t e = 0;
    orv::OsHandle h = faults.OpenFile(name, orv::OS_GENERIC_READ | orv::OS_GENERIC_WRITE,
                                        0, orv::OS_OPEN_EXISTING, &e);
    if (error) *error = e;
    return h;
  }
  // "n" for n bytes written, "!code" for a failure.
  std::string Write(orv::OsHandle h, uint32_t count) {
    std::string data(count, 'x');
    uint32_t done = 0, error = 0;
    if (!faults.WriteFile(h, data.data(), count, &done, &error))
      return "!" + std::to_string(error);
    return std::to_string(done);
  }

  // faults keeps a pointer to sim, so sim has to be declared first: it is then built before the
  // layer and destroyed after it.
  orv::SimOs sim;
  orv::FaultOs faults{&sim};
};

TEST_F(FaultLayerTest, NthCallOnceOrFromThenOnOnTheTargetOnly) {
  // A plan gives the operation, a part of the file name, which matching call to fail, and the
  // code. The true in the next plan makes it fail every matching call from that one on, not just
  // the one.
  faults.Add({Op::kWrite, "b.1", 2, orv::ERR_IO_DEVICE});
  faults.Add({Op::kWrite, "b.1", 4, orv::ERR_DISK_FULL, true});
  // A code of 0 is a failure too: the end of a tape, to the library.
  faults.Add({Op::kWrite, "a.1", 3, 0});
  orv::OsHandle a = Open("C:\\a.1");
  orv::OsHandle b = Open("C:\\b.1");
  std::vector<std::string> got;
  // Each plan counts only the writes to its own file, failed ones included. File a gives 10, 10,
  // !0, 10, 10, 10 and file b gives 10, !1117, 10, !112, !112, !112; got holds the two
  // interleaved, a first.
  for (int i = 0; i < 6; ++i) {
    got.push_back(Write(a, 10));
    got.push_back(Write(b, 10));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"10", "10", "10", "!1117", "!0", "10",
                                           "10", "!112", "10", "!112", "10", "!112"}));
  EXPECT_EQ(faults.fired(0), 1);
  // Writes 4, 5 and 6 to b.1 fire the lasting plan.
  EXPECT_EQ(faults.fired(1), 3);
  EXPECT_EQ(faults.fired(2), 1);
  // The layer's own count covers both files and the five writes that failed.
  EXPECT_EQ(faults.calls(Op::kWrite), 12);
  EXPECT_EQ(faults.calls(Op::kCreate), 2);
  // The failed writes never reached the file.
  EXPECT_EQ(sim.File("C:\\b.1").substr(0, 40), std::string(20, 'x') + std::string(20, 'b'));
}

TEST_F(FaultLayerTest, PartialTransfersMoveOnlyThatMany) {
  // The last number is how many bytes to move. The call then succeeds with that short count, and
  // the code 0 plays no part. An empty name matches any file.
  faults.Add({Op::kWrite, "", 1, 0, false, 3});
  faults.Add({Op::kWrite, "", 2, 0, false, 0});
  faults.Add({Op::kRead, "", 1, 0, false, 4});
  orv::OsHandle h = Open("C:\\a.1");
  EXPECT_EQ(Write(h, 10), "3");
  EXPECT_EQ(Write(h, 10), "0");
  EXPECT_EQ(sim.File("C:\\a.1").substr(0, 4), "xxxa");

  // A drive is not even asked for a transfer of nothing: it would take an
  // empty block.
  orv::SimTape tapes(sim);
  orv::SimTapeDrive& drive = tapes.AddDrive("Tape0");
  orv::SimCartridge& cart = tapes.AddCartridge("c");
  drive.media_block = 0;
  drive.Load(&cart);
  // Its call number counts writes to Tape0 alone, so the first write to the drive is hit although
  // two disk writes came before.
  faults.Add({Op::kWrite, "Tape0", 1, 0, false, 0});
  orv::OsHandle t = Open("\\\\.\\Tape0");
  EXPECT_EQ(Write(t, 512), "0");
  EXPECT_EQ(Write(t, 512), "512");
  // Two writes were made but one record exists: the write of nothing left no block behind.
  EXPECT_EQ(cart.records.size(), 1u);

  char buf[16] = {};
  uint32_t done = 0, error = 0;
  orv::OsHandle r = Open("C:\\b.1");
  ASSERT_TRUE(faults.ReadFile(r, buf, sizeof buf, &done, &error));
  // The caller asked for 16 bytes and got the planned 4.
  EXPECT_EQ(std::string(buf, done), "bbbb");
  ASSERT_TRUE(faults.ReadFile(r, buf, 2, &done, &error));
  EXPECT_EQ(std::string(buf, done), "bb");  // it goes on where the short one stopped
}

TEST_F(FaultLayerTest, EveryOperationCanFail) {
  orv::SimTape tapes(sim);
  orv::SimTapeDrive& drive = tapes.AddDrive("Tape0");
  orv::SimCartridge& cart = tapes.AddCartridge("c");
  drive.Load(&cart);
  // Plans are added in the order of the Op values, so plan number op belongs to operation op; the
  // loop at the end relies on that when it asks for fired(op).
  for (int op = 0; op < orv::FaultOs::kOpCount; ++op)
    faults.Add({static_cast<Op>(op), "", 1, orv::ERR_IO_DEVICE, true});
  // The handles are opened past the fault layer, whose own opens fail now.
  uint32_t error = 0;
  orv::OsHandle f = sim.OpenFile("C:\\a.1", orv::OS_GENERIC_READ, 0, orv::OS_OPEN_EXISTING, &error);
  orv::OsHandle t = sim.OpenFile("\\\\.\\Tape0", orv::OS_GENERIC_READ | orv::OS_GENERIC_WRITE,
                                   0, orv::OS_OPEN_EXISTING, &error);
  ASSERT_NE(t, orv::kInvalidHandle);

  EXPECT_EQ(Open("C:\\a.1", &error), orv::kInvalidHandle);
  EXPECT_EQ(error, orv::ERR_IO_DEVICE);
  char buf[8];
  uint32_t done = 0;
  // error is cleared before the calls that report through it; otherwise the code left by the
  // previous failure would satisfy the check.
  error = 0;
  EXPECT_FALSE(faults.ReadFile(f, buf, 8, &done, &error));
  EXPECT_EQ(error, orv::ERR_IO_DEVICE);
  EXPECT_EQ(Write(t, 8), "!1117");
  uint64_t n = 0;
  error = 0;
  EXPECT_FALSE(faults.GetFileSize(f, &n, &error));
  EXPECT_EQ(error, orv::ERR_IO_DEVICE);
  // This call and CurrentDirectory have no error argument, so the injected failure shows only as
  // their failure value. The tape calls below return the code itself.
  EXPECT_EQ(faults.FileAttributes("C:\\a.1"), orv::OS_INVALID_FILE_ATTRIBUTES);
  error = 0;
  EXPECT_FALSE(faults.DiskFreeSpace("C:\\", &n, &error));
  EXPECT_EQ(error, orv::ERR_IO_DEVICE);
  EXPECT_EQ(faults.CurrentDirectory(sizeof buf, buf), 0u);
  EXPECT_EQ(faults.GetTapeStatus(t), orv::ERR_IO_DEVICE);
  orv::TapeDriveParams d{};
  uint32_t size = sizeof d;
  EXPECT_EQ(faults.GetTapeParameters(t, orv::OS_GET_TAPE_DRIVE_INFORMATION, &size, &d),
            orv::ERR_IO_DEVICE);
  orv::TapeSetMediaParams p{4096};
  EXPECT_EQ(faults.SetTapeParameters(t, orv::OS_SET_TAPE_MEDIA_INFORMATION, &p),
            orv::ERR_IO_DEVICE);
  EXPECT_EQ(faults.WriteTapemark(t, orv::OS_TAPE_FILEMARKS, 2, false), orv::ERR_IO_DEVICE);
  EXPECT_EQ(faults.PrepareTape(t, orv::OS_TAPE_UNLOAD, false), orv::ERR_IO_DEVICE);
  orv::FileTime a, b, c, e;
  EXPECT_FALSE(faults.GetProcessTimes(&a, &b, &c, &e));
  error = 0;
  EXPECT_FALSE(faults.FlushFileBuffers(f, &error));
  EXPECT_EQ(error, orv::ERR_IO_DEVICE);
  // A failed close leaves the handle open.
  error = 0;
  EXPECT_FALSE(faults.CloseHandle(f, &error));
  EXPECT_EQ(error, orv::ERR_IO_DEVICE);
  EXPECT_EQ(sim.open_handles(), 1u);
  // Each operation was called through the layer exactly once above. A newly added Op makes this
  // loop fail until it gets a call of its own here.
  for (int op = 0; op < orv::FaultOs::kOpCount; ++op) {
    SCOPED_TRACE(orv::FaultOs::OpName(static_cast<Op>(op)));
    EXPECT_EQ(faults.fired(static_cast<size_t>(op)), 1);
  }
  // Nothing of it reached the drive.
  EXPECT_TRUE(drive.log().size() == 1 && drive.log()[0] == "open");
}

TEST_F(FaultLayerTest, TapeRequestsTellTheirKinds) {
  orv::SimTape tapes(sim);
  orv::SimTapeDrive& drive = tapes.AddDrive("Tape0");
  orv::SimCartridge& cart = tapes.AddCartridge("c");
  drive.Load(&cart);
  // The last field narrows the plan to one kind of request; the -1 before it means a plain
  // failure, not a partial transfer.
  faults.Add({Op::kGetTapeParams, "Tape0", 1, orv::ERR_IO_DEVICE, true, -1,
              orv::OS_GET_TAPE_MEDIA_INFORMATION});
  // The drive is opened under its forward-slash name here, and the target "Tape0" has to match
  // that spelling as well.
  orv::OsHandle t = Open("//./Tape0");
  ASSERT_NE(t, orv::kInvalidHandle);
  orv::TapeDriveParams d{};
  orv::TapeMediaParams m{};
  uint32_t size = orv::kTapeParamsSize;
  // The plan is for the first matching call and all after it, yet this request passes, as does the
  // one after the failure: a request of another kind neither counts nor fails.
  EXPECT_EQ(faults.GetTapeParameters(t, orv::OS_GET_TAPE_DRIVE_INFORMATION, &size, &d), 0u);
  EXPECT_EQ(faults.GetTapeParameters(t, orv::OS_GET_TAPE_MEDIA_INFORMATION, &size, &m),
            orv::ERR_IO_DEVICE);
  EXPECT_EQ(faults.GetTapeParameters(t, orv::OS_GET_TAPE_DRIVE_INFORMATION, &size, &d), 0u);
  EXPECT_EQ(faults.fired(0), 1);
}

// Files that take any write, safe from any thread.
class SinkOs : public orv::OsWrapper {
 public:
  // There is no Os underneath to forward to, so the overrides here have to cover whatever the test
  // calls through the fault layer.
  SinkOs() : OsWrapper(nullptr) {}
  orv::OsHandle OpenFile(const char*, uint32_t, uint32_t, uint32_t,
                           uint32_t*) override {
    // The atomic increment gives every open a handle of its own, even when several threads open at
    // once.
    return next_.fetch_add(1);
  }
  bool WriteFile(orv::OsHandle, const void*, uint32_t count, uint32_t* done,
                 uint32_t*) override {
    *done = count;
    return true;
  }
  bool CloseHandle(orv::OsHandle, uint32_t*) override { return true; }
  bool FailedCloseReleases() override { return false; }

 private:
  std::atomic<orv::OsHandle> next_{3};
};

// Stripes on several threads share one fault layer: every call is counted,
// and the Nth write to each thread's file fails exactly once, while handles
// are opened and closed all the time on the other threads.
TEST(FaultLayerThreadsTest, SharedByStripes) {
  constexpr int kThreads = 8, kFiles = 20, kWrites = 50;
  SinkOs sink;
  orv::FaultOs shared(&sink);
  std::vector<std::string> names;
  for (int i = 0; i < kThreads; ++i) {
    // The closing dot ends the stripe number, so "stripe1." could not match a file of a stripe 10.
    // The target covers all 20 files of its stripe.
    names.push_back("stripe" + std::to_string(i) + ".");
    shared.Add({Op::kWrite, names.back(), 7, orv::ERR_IO_DEVICE, false});
  }
  // Sized before the threads start and never resized: each thread touches only its own element,
  // and the main thread reads them after the joins.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int f = 0; f < kFiles; ++f) {
        uint32_t error = 0;
        std::string name = names[static_cast<size_t>(i)] + std::to_string(f + 1);
        orv::OsHandle h = shared.OpenFile(name.c_str(), orv::OS_GENERIC_WRITE, 0,
                                            orv::OS_CREATE_ALWAYS, &error);
        for (int w = 0; w < kWrites; ++w) {
          uint32_t done = 0;
          if (!shared.WriteFile(h, "x", 1, &done, &error))
            ++failures[static_cast<size_t>(i)];
        }
        shared.CloseHandle(h, &error);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // 8 * 20 * 50 = 8000 writes, the injected failures among them.
  EXPECT_EQ(shared.calls(Op::kWrite), kThreads * kFiles * kWrites);
  EXPECT_EQ(shared.calls(Op::kClose), kThreads * kFiles);
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    // A stripe makes 1000 writes over 20 files. The count runs on across those files, so only the
    // seventh write of the first file fails; counting anew for each handle would give 20 failures.
    EXPECT_EQ(failures[static_cast<size_t>(i)], 1);
    EXPECT_EQ(shared.fired(static_cast<size_t>(i)), 1);
  }
}

TEST(CountingOsTest, TellsHandlesLeftOpenAndClosesOfOthers) {
  orv::SimOs sim;
  sim.SetFile("C:\\a", "a");
  CountingOs watch(&sim);
  uint32_t error = 0;
  orv::OsHandle a = watch.OpenFile("C:\\a", orv::OS_GENERIC_READ, 0, orv::OS_OPEN_EXISTING, &error);
  orv::OsHandle b = watch.OpenFile("C:\\b", orv::OS_GENERIC_WRITE, 0, orv::OS_CREATE_ALWAYS, &error);
  ASSERT_NE(a, orv::kInvalidHandle);
  ASSERT_NE(b, orv::kInvalidHandle);
  EXPECT_EQ(watch.unclosed(), (std::vector<std::string>{"C:\\a", "C:\\b"}));
  EXPECT_TRUE(watch.CloseHandle(a, &error));
  EXPECT_FALSE(watch.CloseHandle(a, &error));
  char buf[4];
  uint32_t done = 0;
  EXPECT_FALSE(watch.ReadFile(a, buf, sizeof buf, &done, &error));
  EXPECT_FALSE(watch.ReadFile(orv::kInvalidHandle, buf, sizeof buf, &done, &error));
  EXPECT_EQ(watch.unclosed(), std::vector<std::string>{"C:\\b"});
  // The two bad reads leave a single entry, while the call count below includes every call, misuse
  // too.
  EXPECT_EQ(watch.handle_misuse(),
            (std::vector<std::string>{"CloseHandle of a handle that is not open",
                                      "ReadFile on a handle that is not open"}));
  EXPECT_EQ(watch.calls(), 6u);
}

// A failed close under each rule: Win32 keeps the handle open for a second
// close; posix has released it, so the fault layer closes it below and the
// counting Os calls a second close misuse.
TEST(CountingOsTest, FailedCloseUnderEachRule) {
  for (bool releases : {false, true}) {
    SCOPED_TRACE(releases ? "posix" : "win32");
    orv::SimOs sim;
    sim.SetFailedCloseReleases(releases);
    orv::FaultOs faults(&sim);
    faults.Add({Op::kClose, "", 1, orv::ERR_IO_DEVICE});
    // The counting Os has to sit above the fault layer to see the injected close failure as the
    // library would.
    CountingOs watch(&faults);
    uint32_t error = 0;
    orv::OsHandle h =
        watch.OpenFile("C:\a", orv::OS_GENERIC_WRITE, 0, orv::OS_CREATE_ALWAYS, &error);
    ASSERT_NE(h, orv::kInvalidHandle);
    EXPECT_FALSE(watch.CloseHandle(h, &error));
    EXPECT_EQ(error, orv::ERR_IO_DEVICE);
    EXPECT_EQ(sim.open_handles(), releases ? 0u : 1u);
    // A close that was tried takes the handle off this list even if it failed, under both rules.
    EXPECT_TRUE(watch.unclosed().empty());
    // The plan fails one close only, so under the Win32 rule this second one reaches the simulator
    // and succeeds.
    EXPECT_EQ(watch.CloseHandle(h, &error), !releases);
    EXPECT_EQ(watch.handle_misuse(),
              releases ? std::vector<std::string>{"CloseHandle of a handle that is not open"}
                       : std::vector<std::string>{});
  }
}

// What a sync keeps is what a power cut leaves; a file can be made to fail
// its syncs.
TEST(SimOsSyncTest, DurableBytesAreThoseOfTheLastSync) {
  orv::SimOs sim;
  uint32_t error = 0, done = 0;
  orv::OsHandle h = sim.OpenFile("C:\v.1", orv::OS_GENERIC_WRITE, 0, orv::OS_CREATE_ALWAYS, &error);
  ASSERT_TRUE(sim.WriteFile(h, "abc", 3, &done, &error));
  EXPECT_EQ(sim.Durable("C:\v.1"), "");
  ASSERT_TRUE(sim.FlushFileBuffers(h, &error));
  ASSERT_TRUE(sim.WriteFile(h, "de", 2, &done, &error));
  EXPECT_EQ(sim.Durable("C:\v.1"), "abc");
  // From here the simulator itself refuses to sync this file; a code of 0 further down lifts that
  // again.
  sim.FailSync("C:\v.1", orv::ERR_IO_DEVICE);
  EXPECT_FALSE(sim.FlushFileBuffers(h, &error));
  EXPECT_EQ(error, orv::ERR_IO_DEVICE);
  EXPECT_EQ(sim.Durable("C:\v.1"), "abc");
  sim.FailSync("C:\v.1", 0);
  ASSERT_TRUE(sim.FlushFileBuffers(h, &error));
  // The failed sync lost nothing: "de" was still pending and becomes durable with the next good
  // one.
  EXPECT_EQ(sim.Durable("C:\v.1"), "abcde");
  // The failed sync is counted as well.
  EXPECT_EQ(sim.sync_calls(), 3u);
}

TEST(CountingOsTest, LimitsStopASpinAndAnEndlessWait) {
  orv::SimOs sim;
  CountingOs watch(&sim);
  // At most 10 calls without a sleep, and at most 5000 ms of sleep.
  watch.SetLimits({10, 5000});
  uint64_t free_bytes = 0;
  uint32_t error = 0;
  int calls = 0;
  try {
    // Only the Abort exception ends this loop. The eleventh call throws before ++calls, which
    // leaves calls at 10.
    for (;;) {
      watch.DiskFreeSpace("C:\\", &free_bytes, &error);
      ++calls;
    }
  } catch (const CountingOs::Abort& a) {
    EXPECT_EQ(a.why, "more than 10 OS calls without a sleep");
  }
  EXPECT_EQ(calls, 10);
  EXPECT_FALSE(watch.aborted().empty());

  CountingOs waits(&sim);
  waits.SetLimits({0, 5000});
  int slept = 0;
  try {
    for (;;) {
      // Polls before sleeps 1, 3 and 5, so the longest stretch without a poll is two sleeps, 2000
      // ms.
      if (slept % 2 == 0) waits.NoteCancelPoll();
      waits.Sleep(1000);
      ++slept;
    }
  } catch (const CountingOs::Abort& a) {
    EXPECT_EQ(a.why, "still waiting after 6000 ms");
  }
  // Five sleeps make exactly 5000 ms, which is still allowed; the sixth would make 6000 and throws
  // before it is counted.
  EXPECT_EQ(slept, 5);
  EXPECT_EQ(waits.max_sleep_without_poll_ms(), 2000u);
}

}  // namespace
