// I/O profiling: every successful OS read and write of a profiled handle is
// timed on the simulator's clock and process times, and a summary line goes
// to the trace after each batch and when a handle with pending samples is
// released.
#include "diag/ioprof.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "api/stripe_setup.h"
#include "diag/trace.h"
#include "handle/handle_list.h"
#include "handle/stripe_handle.h"
#include "media/media.h"
#include "orvbr.h"
#include "osapi/fault/fault_os.h"
#include "osapi/sim/sim_os.h"
#include "osapi/sim/sim_tape.h"
#include "support/alloc_counter.h"
#include "support/fixtures.h"
#include "support/handles.h"
#include "support/recording_host.h"

namespace {

using orv::StripeHandle;
using Op = orv::FaultOs::Op;

// The summary line as the library must print it, built without printf so
// that the 64-bit conversion of the library is checked, not shared.
std::string Summary(int stripe, uint64_t bytes, int wall, int usr = 0,
                    int cpu = 0) {
  return "Stripe " + std::to_string(stripe) + " bytes " +
         std::to_string(bytes) + " wall " + std::to_string(wall) + " usr " +
         std::to_string(usr) + " cpu " + std::to_string(cpu) + " tps 1000\n";
}

// Over the simulator and its fault layer: counts the time queries, can let
// the clock run while a trace line is written, and can count trace lines
// without keeping them (keeping them allocates).
class ProfOs : public orv::OsWrapper {
 public:
  ProfOs(orv::Os* inner, orv::SimOs* sim) : OsWrapper(inner), sim_(sim) {}
  int time_queries = 0;
  const char* slow_line = nullptr;  // writing a line containing it...
  uint32_t slow_ms = 0;             // ...moves the clock this far
  bool keep_lines = true;
  int lines = 0;

  bool GetProcessTimes(orv::FileTime* c, orv::FileTime* e, orv::FileTime* k,
                       orv::FileTime* u) override {
    ++time_queries;
    return OsWrapper::GetProcessTimes(c, e, k, u);
  }
  uint32_t GetTickCount() override {
    ++time_queries;
    return OsWrapper::GetTickCount();
  }
  void WriteStdout(const char* text, size_t len) override {
    ++lines;
    if (slow_line && std::string_view(text, len).find(slow_line) !=
                         std::string_view::npos)
      sim_->Advance(slow_ms);
    if (keep_lines) OsWrapper::WriteStdout(text, len);
  }

  // Puts the tick count at `tick` now.
  void SetTick(uint32_t tick) {
    sim_->SetTickBase(tick - static_cast<uint32_t>(sim_->elapsed_ms()));
  }

 private:
  orv::SimOs* sim_;
};

class IoProfTest : public ::testing::Test {
 public:  // the case tables below reach the fixture through a pointer
  IoProfTest() : guard_(&os) {
    orvtest::ForgetTraceRepeats();
    // A drive taking blocks of any length, so that the cartridge shows the
    // blocks as written.
    drive.media_block = 0;
    drive.Load(&tape);
    os.SetTick(10000000);  // a whole second
  }
  ~IoProfTest() override {
    for (StripeHandle* h : handles_) orv::ReleaseHandle(h);
    orvtest::ForgetTraceRepeats();
  }

  // The trace, with folded repetitions written out again.
  std::vector<std::string> Lines() const {
    static const char kRepeat[] = "Previous message repeated ";
    std::vector<std::string> lines;
    for (const std::string& l : sim.stdout_writes()) {
      if (l.compare(0, sizeof kRepeat - 1, kRepeat) == 0 && !lines.empty()) {
        unsigned long n = std::strtoul(l.c_str() + sizeof kRepeat - 1, nullptr, 10);
        for (unsigned long i = 0; i < n; ++i) lines.push_back(lines.back());
      } else {
        lines.push_back(l);
      }
    }
    return lines;
  }
  // The summary lines of a stripe.
  std::vector<std::string> Summaries(int stripe) const {
    const std::string prefix = "Stripe " + std::to_string(stripe) + " bytes ";
    std::vector<std::string> s;
    for (const std::string& l : Lines())
      if (l.compare(0, prefix.size(), prefix) == 0) s.push_back(l);
    return s;
  }
  void ClearTrace() {
    sim.ClearStdout();
    orvtest::ForgetTraceRepeats();
  }

  // A handle made as orv_open makes it, from the environment given (null:
  // undefined), stripe 3, with room for any write.
  StripeHandle* Make(const char* ioprof, const char* orvdbg = "2") {
    if (ioprof)
      sim.SetEnv("ORVIOPROF", ioprof);
    else
      sim.UnsetEnv("ORVIOPROF");
    sim.SetEnv("ORVDBG", orvdbg);
    StripeHandle* h = orv::InitHandle(
        static_cast<StripeHandle*>(::operator new(sizeof(StripeHandle))));
    h->stripe = 3;
    h->errinfo = &err;
    std::strcpy(h->devname, "C:\\work\\p");
    h->capacity = uint64_t(1) << 30;
    h->spaceleft = int64_t(1) << 30;
    handles_.push_back(h);
    return h;
  }
  // Releases h now, as orv_close does.
  void Release(StripeHandle* h) {
    for (auto it = handles_.begin(); it != handles_.end(); ++it)
      if (*it == h) {
        handles_.erase(it);
        break;
      }
    orv::ReleaseHandle(h);
  }
  // Opens the disk file C:\work\p.1 on h: created for writing, or opened
  // for reading.
  void OpenDisk(StripeHandle* h, bool write) {
    h->media_kind = orv::MEDIA_DISK;
    uint32_t error = 0;
    h->device = os.OpenFile(
        "C:\\work\\p.1", write ? orv::OS_GENERIC_WRITE : orv::OS_GENERIC_READ,
        0, write ? orv::OS_CREATE_ALWAYS : orv::OS_OPEN_EXISTING, &error);
    ASSERT_NE(h->device, orv::kInvalidHandle) << error;
  }
  void OpenTape(StripeHandle* h, int blocksize) {
    h->media_kind = orv::MEDIA_TAPE;
    h->blocksize = blocksize;
    uint32_t error = 0;
    h->device = os.OpenFile("\\\\.\\Tape0",
                              orv::OS_GENERIC_READ | orv::OS_GENERIC_WRITE, 0,
                              orv::OS_OPEN_EXISTING, &error);
    ASSERT_NE(h->device, orv::kInvalidHandle) << error;
  }

  orv::SimOs sim;
  orv::FaultOs faults{&sim};
  ProfOs os{&faults, &sim};
  orv::SimTape tapes{sim};
  orv::SimTapeDrive& drive = tapes.AddDrive("Tape0");
  orv::SimCartridge& tape = tapes.AddCartridge("cart1");
  orvtest::RecordingHost host;
  ErrorInfo err{};
  std::vector<unsigned char> data = std::vector<unsigned char>(4096, 0x5A);

 private:
  orv::ScopedOs guard_;
  std::vector<StripeHandle*> handles_;
};

// The disk stripe C:\work\s0, driven through the entry points.
class IoProfStripeTest : public IoProfTest {
 protected:
  void* Open(int mode) {
    void* h = orv_open(0, req_.get(), mode, &err, 0);
    EXPECT_NE(h, nullptr) << err.text;
    return h;
  }

 private:
  orvtest::Request req_{{"devname=C:\\work\\s0;dbtype=KTXn"}};
};

TEST_F(IoProfStripeTest, OffTakesNoSampleAndWritesNoSummary) {
  for (const char* value : {static_cast<const char*>(nullptr), "0", "-3", "x"}) {
    SCOPED_TRACE(value ? value : "(undefined)");
    if (value)
      sim.SetEnv("ORVIOPROF", value);
    else
      sim.UnsetEnv("ORVIOPROF");
    sim.SetEnv("ORVDBG", "255");
    os.time_queries = 0;
    ClearTrace();

    void* w = Open(1);
    ASSERT_NE(w, nullptr);
    ASSERT_NE(orvtest::FindHandle(w), nullptr);
    EXPECT_EQ(orvtest::FindHandle(w)->profile.samples, 0);
    EXPECT_EQ(orvtest::FindHandle(w)->profile.rates, nullptr);
    ASSERT_EQ(orv_write(w, data.data(), 1000, &err, 0), 0);
    ASSERT_EQ(orv_close(w, 0, &err), 0);
    void* r = Open(0);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(orv_read(r, data.data(), 1000, &err, 0), 0);
    ASSERT_EQ(orv_close(r, 0, &err), 0);

    EXPECT_EQ(os.time_queries, 0);
    EXPECT_EQ(Summaries(0), std::vector<std::string>{});
  }
}

TEST_F(IoProfStripeTest, OneSummaryPerTransferWithItsBytes) {
  sim.SetEnv("ORVIOPROF", "1");
  sim.SetEnv("ORVDBG", "2");
  void* w = Open(1);  // VOL1, HDR1, HDR2
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(orv_write(w, data.data(), 1000, &err, 0), 0);
  ASSERT_EQ(orv_write(w, data.data(), 1, &err, 0), 0);
  ASSERT_EQ(orv_close(w, 0, &err), 0);  // EOF trailer
  EXPECT_EQ(Summaries(0),
            (std::vector<std::string>{Summary(0, 80, 0), Summary(0, 68, 0),
                                      Summary(0, 80, 0), Summary(0, 1000, 0),
                                      Summary(0, 1, 0), Summary(0, 160, 0)}));

  ClearTrace();
  void* r = Open(0);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(orv_read(r, data.data(), 1000, &err, 0), 0);
  ASSERT_EQ(orv_read(r, data.data(), 1, &err, 0), 0);
  ASSERT_EQ(orv_close(r, 0, &err), 0);
  EXPECT_EQ(Summaries(0),
            (std::vector<std::string>{Summary(0, 80, 0), Summary(0, 68, 0),
                                      Summary(0, 80, 0), Summary(0, 1000, 0),
                                      Summary(0, 1, 0)}));
}

TEST_F(IoProfStripeTest, BatchesOfAHundredAndTheRestAtRelease) {
  // orv_open writes 228 bytes of labels in three transfers, orv_close the
  // 160-byte trailer in one; every data write is 10 bytes.
  struct Case {
    int writes;
    std::vector<std::string> before_close, after_close;
  };
  const std::vector<Case> cases = {
      // 250 transfers: two batches during the stripe's life, the last 50
      // samples when the handle is released.
      {246,
       {Summary(0, 228 + 97 * 10, 0), Summary(0, 100 * 10, 0)},
       {Summary(0, 228 + 97 * 10, 0), Summary(0, 100 * 10, 0),
        Summary(0, 49 * 10 + 160, 0)}},
      // 200 transfers: the trailer ends the second batch and the release
      // finds nothing pending.
      {196,
       {Summary(0, 228 + 97 * 10, 0)},
       {Summary(0, 228 + 97 * 10, 0), Summary(0, 99 * 10 + 160, 0)}},
  };
  sim.SetEnv("ORVIOPROF", "100");
  sim.SetEnv("ORVDBG", "2");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writes);
    ClearTrace();
    void* w = Open(1);
    ASSERT_NE(w, nullptr);
    for (int i = 0; i < c.writes; ++i)
      ASSERT_EQ(orv_write(w, data.data(), 10, &err, 0), 0);
    EXPECT_EQ(Summaries(0), c.before_close);
    ASSERT_EQ(orv_close(w, 0, &err), 0);
    EXPECT_EQ(Summaries(0), c.after_close);
  }
}

// The arrays of all live handles share one process-wide budget: 64
// stripes asking for the largest profile each take no more than it, the
// first handles get what fits, the rest none, each told at its open, and
// the memory comes back when the handles are closed.
TEST_F(IoProfStripeTest, ProfilesOfAllLiveHandlesShareOneBudget) {
  constexpr size_t kSample = sizeof(orv::iorates);
  constexpr int kStripes = 64;
  std::vector<std::string> strings;
  for (int s = 0; s < kStripes; ++s)
    strings.push_back("devname=C:\\work\\s" + std::to_string(s) + ";dbtype=KTXn");
  orvtest::Request req(strings);
  sim.SetEnv("ORVIOPROF", "1000000");
  sim.SetEnv("ORVDBG", "64");
  ClearTrace();
  ASSERT_EQ(orvtest::ProfileBytesHeld(), 0u);

  std::vector<void*> handles;
  size_t total = 0;
  for (int s = 0; s < kStripes; ++s) {
    void* w = orv_open(s, req.get(), 1, &err, 0);
    ASSERT_NE(w, nullptr) << err.text;
    handles.push_back(w);
    const StripeHandle* h = orvtest::FindHandle(w);
    total += static_cast<size_t>(h->profile.samples) * kSample;
    EXPECT_EQ(h->profile.rates != nullptr, h->profile.samples > 0) << s;
  }
  EXPECT_LE(total, orv::kIoProfBudgetBytes);
  EXPECT_EQ(orvtest::ProfileBytesHeld(), total);
  const int32_t rest =
      static_cast<int32_t>((orv::kIoProfBudgetBytes - 1000000 * kSample) / kSample);
  EXPECT_EQ(orvtest::FindHandle(handles[0])->profile.samples, 1000000);
  EXPECT_EQ(orvtest::FindHandle(handles[1])->profile.samples, rest);
  std::vector<std::string> lines = Lines();
  auto traced = [&](const std::string& l) {
    return std::find(lines.begin(), lines.end(), l) != lines.end();
  };
  EXPECT_TRUE(traced("Stripe 1 ORVIOPROF 1000000 is more than the profile memory "
                     "left: " + std::to_string(rest) + " samples per summary\n"));
  for (int s = 2; s < kStripes; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(orvtest::FindHandle(handles[s])->profile.samples, 0);
    EXPECT_TRUE(traced("Stripe " + std::to_string(s) +
                       " ORVIOPROF 1000000 is more than the profile memory "
                       "left: profiling off\n"));
  }
  EXPECT_FALSE(traced("Stripe 0 ORVIOPROF 1000000 is more than the profile "
                      "memory left: profiling off\n"));

  for (void* w : handles) ASSERT_EQ(orv_close(w, 0, &err), 0);
  EXPECT_EQ(orvtest::ProfileBytesHeld(), 0u);
  void* again = orv_open(kStripes - 1, req.get(), 1, &err, 0);
  ASSERT_NE(again, nullptr) << err.text;
  EXPECT_EQ(orvtest::FindHandle(again)->profile.samples, 1000000);
  ASSERT_EQ(orv_close(again, 0, &err), 0);
}

// A handle given fewer samples than it asked for profiles in batches of
// what it was given.
TEST_F(IoProfStripeTest, AHandleGivenFewerSamplesSummarisesByWhatItHas) {
  constexpr size_t kSample = sizeof(orv::iorates);
  const size_t rest = (orv::kIoProfBudgetBytes - 1000000 * kSample) / kSample;
  // Two handles leave room for one sample.
  Make("1000000");
  Make(std::to_string(rest - 1).c_str());
  ASSERT_LT(orv::kIoProfBudgetBytes - orvtest::ProfileBytesHeld(), 2 * kSample);
  sim.SetEnv("ORVIOPROF", "100");
  sim.SetEnv("ORVDBG", "66");  // DBG_PROF and DBG_GEN
  ClearTrace();
  void* w = Open(1);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(orvtest::FindHandle(w)->profile.samples, 1);
  std::vector<std::string> lines = Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Stripe 0 ORVIOPROF 100 is more than the profile memory "
                      "left: 1 samples per summary\n"),
            lines.end());
  ASSERT_EQ(orv_write(w, data.data(), 10, &err, 0), 0);
  // The three label records, then the write: one summary each.
  EXPECT_EQ(Summaries(0), (std::vector<std::string>{
                              Summary(0, 80, 0), Summary(0, 68, 0),
                              Summary(0, 80, 0), Summary(0, 10, 0)}));
  ASSERT_EQ(orv_close(w, 0, &err), 0);
}

TEST_F(IoProfStripeTest, NoAllocationPerProfiledTransfer) {
  sim.SetEnv("ORVIOPROF", "1");
  sim.SetEnv("ORVDBG", "2");
  os.keep_lines = false;
  constexpr int kTransfers = 200;
  int results[kTransfers];

  void* w = Open(1);
  ASSERT_NE(w, nullptr);
  // Room for the whole volume file, so that the simulator's file does not
  // allocate as it grows.
  sim.MutableFile("C:\\work\\s0.1")->reserve(1 << 20);
  int lines_before = os.lines;
  {
    orvtest::AllocationScope scope;
    // Lengths 1..200: every summary differs from the one before and is
    // written, not folded.
    for (int i = 0; i < kTransfers; ++i)
      results[i] = orv_write(w, data.data(), i + 1, &err, 0);
    EXPECT_EQ(scope.count(), 0u);
  }
  EXPECT_EQ(os.lines - lines_before, kTransfers);
  for (int r : results) ASSERT_EQ(r, 0);
  ASSERT_EQ(orv_close(w, 0, &err), 0);

  void* r = Open(0);
  ASSERT_NE(r, nullptr);
  lines_before = os.lines;
  {
    orvtest::AllocationScope scope;
    for (int i = 0; i < kTransfers; ++i)
      results[i] = orv_read(r, data.data(), i + 1, &err, 0);
    EXPECT_EQ(scope.count(), 0u);
  }
  EXPECT_EQ(os.lines - lines_before, kTransfers);
  for (int res : results) ASSERT_EQ(res, 0);
  ASSERT_EQ(orv_close(r, 0, &err), 0);
}

TEST_F(IoProfTest, FailedTransfersAddNothing) {
  struct Case {
    const char* name;
    // Opens the device and arranges the failure; then the transfer.
    void (*setup)(IoProfTest*, StripeHandle*);
    int (*transfer)(IoProfTest*, StripeHandle*);
    int result;
  };
  auto write100 = [](IoProfTest* t, StripeHandle* h) {
    return orv::WriteDevice(h, t->data.data(), 100, 0);
  };
  auto read100 = [](IoProfTest* t, StripeHandle* h) {
    return orv::ReadDevice(h, t->data.data(), 100);
  };
  const std::vector<Case> cases = {
      {"write to a file opened for reading",
       [](IoProfTest* t, StripeHandle* h) {
         t->sim.SetFile("C:\\work\\p.1", std::string(500, 'd'));
         t->OpenDisk(h, false);
       },
       write100, -1},
      {"read from a file opened for writing",
       [](IoProfTest* t, StripeHandle* h) { t->OpenDisk(h, true); }, read100,
       -1},
      {"disk full",
       [](IoProfTest* t, StripeHandle* h) {
         t->OpenDisk(h, true);
         t->sim.SetFreeSpace(0);
       },
       write100, 0},
      {"read error",
       [](IoProfTest* t, StripeHandle* h) {
         t->sim.SetFile("C:\\work\\p.1", std::string(500, 'd'));
         t->OpenDisk(h, false);
         t->faults.Add({Op::kRead, "", 1, orv::ERR_IO_DEVICE});
       },
       read100, -1},
      {"tape write failing without an error code",
       [](IoProfTest* t, StripeHandle* h) {
         t->OpenTape(h, 512);
         t->faults.Add({Op::kWrite, "", 1, 0});
       },
       write100, -1},
      {"process times unreadable before the transfer",
       [](IoProfTest* t, StripeHandle* h) {
         t->OpenDisk(h, true);
         t->faults.Add({Op::kProcessTimes, "", 1, 0, true});
       },
       write100, 100},
      {"process times unreadable after the transfer",
       [](IoProfTest* t, StripeHandle* h) {
         t->OpenDisk(h, true);
         // The first query is the transfer's start.
         t->faults.Add({Op::kProcessTimes, "", 2, 0, true});
       },
       write100, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearTrace();
    sim.SetFreeSpace(UINT64_MAX);
    faults.Clear();
    sim.on_io = nullptr;
    StripeHandle* h = Make("4");
    c.setup(this, h);
    EXPECT_EQ(c.transfer(this, h), c.result);
    EXPECT_EQ(h->profile.count, 0u);
    EXPECT_EQ(h->profile.rates[0].bytes, 0u);
    Release(h);
    EXPECT_EQ(Summaries(3), std::vector<std::string>{});
  }
}

TEST_F(IoProfTest, InterruptedCallsAreNotSampledTheirRepeatIs) {
  StripeHandle* h = Make("4");
  OpenDisk(h, true);
  faults.Add({Op::kWrite, "", 1, orv::ERR_OPERATION_ABORTED});
  faults.Add({Op::kWrite, "", 2, orv::ERR_OPERATION_ABORTED});
  // Every call takes a second, the failed ones too.
  faults.on_fire = [this](const orv::FaultOs::Fault&) { sim.Advance(1000); };
  sim.on_io = [this] { sim.Advance(1000); };
  EXPECT_EQ(orv::WriteDevice(h, data.data(), 100, 0), 100);
  ASSERT_EQ(h->profile.count, 1u);
  EXPECT_EQ(h->profile.rates[0].bytes, 100u);
  EXPECT_EQ(h->profile.rates[0].times.wall, 1000);  // the successful call's second only
}

TEST_F(IoProfTest, SampleCountsTheBytesTheOsMoved) {
  // A disk write cut short by the free space, and a tape read of 100 bytes
  // that meets the end-of-volume record in a 512-byte block: the samples
  // hold 300 and 512, not the counts asked for or returned.
  StripeHandle* w = Make("1");
  OpenDisk(w, true);
  sim.SetFreeSpace(300);
  EXPECT_EQ(orv::WriteDevice(w, data.data(), 1000, 0), 300);

  std::string eov(512, ' ');
  eov.replace(0, 4, "EOV1");
  eov.replace(80, 4, "EOV2");
  tape.records = {{false, eov}};
  StripeHandle* r = Make("1");
  OpenTape(r, 512);
  EXPECT_EQ(orv::ReadDevice(r, data.data(), 100), 0);  // no data before it
  EXPECT_EQ(r->io_status, orv::ST_EOV);
  EXPECT_EQ(Summaries(3), (std::vector<std::string>{Summary(3, 300, 0),
                                                    Summary(3, 512, 0)}));
}

TEST_F(IoProfTest, TapeWriteOfThreeBlocksIsThreeSamples) {
  StripeHandle* h = Make("4");
  OpenTape(h, 1024);
  // The n-th block takes n seconds, so each sample is told apart.
  int n = 0;
  sim.on_io = [this, &n] { sim.Advance(1000u * static_cast<uint32_t>(++n)); };
  EXPECT_EQ(orv::WriteDevice(h, data.data(), 2 * 1024 + 100, 0), 2 * 1024 + 100);
  EXPECT_EQ(tape.blocks(), 3u);
  ASSERT_EQ(h->profile.count, 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(h->profile.rates[i].bytes, 1024u);
    EXPECT_EQ(h->profile.rates[i].times.wall, 1000 * (i + 1));
  }
  EXPECT_EQ(Summaries(3), std::vector<std::string>{});
  Release(h);
  EXPECT_EQ(Summaries(3), std::vector<std::string>{Summary(3, 3072, 6000)});
}

TEST_F(IoProfTest, BatchesResetWithoutDbgProf) {
  StripeHandle* h = Make("2", "252");  // the default mask: no DBG_PROF
  OpenDisk(h, true);
  sim.on_io = [this] { sim.Advance(1000); };
  for (int len : {10, 20, 30, 40, 50})
    ASSERT_EQ(orv::WriteDevice(h, data.data(), len, 0), len);
  EXPECT_EQ(sim.stdout_writes(), std::vector<std::string>{});
  ASSERT_EQ(h->profile.count, 1u);
  EXPECT_EQ(h->profile.rates[0].bytes, 50u);
  EXPECT_EQ(h->profile.rates[1].bytes, 0u);
  EXPECT_EQ(h->profile.rates[1].times.wall, 0);
  EXPECT_EQ(h->profile.rates[1].times.user.low, 0u);

  // The batch in progress holds the fifth write only.
  h->dbgflags |= orv::DBG_PROF;
  ASSERT_EQ(orv::WriteDevice(h, data.data(), 60, 0), 60);
  EXPECT_EQ(Summaries(3), std::vector<std::string>{Summary(3, 110, 2000)});
}

TEST_F(IoProfTest, WallCountsWholeSecondsAtAnyUptime) {
  struct Case {
    uint32_t start;  // tick count when the transfer begins
    uint32_t takes;  // milliseconds it takes
    int wall;
  };
  const std::vector<Case> cases = {
      {4999, 2, 1000},
      {5001, 998, 0},
      {5000, 999, 0},
      {2147483648u + 5000u, 1000, 1000},      // above 2^31
      // Across the wrap: the last second mark before it, 4,294,967,000, lies
      // 296 ms before 0.
      {4294967295u, 2, 296},
      {4294967295u, 1001, 1296},
      {4294967000u, 1296, 1296},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    ClearTrace();
    StripeHandle* h = Make("1");
    OpenDisk(h, true);
    os.SetTick(c.start);
    sim.on_io = [this, &c] { sim.Advance(c.takes); };
    ASSERT_EQ(orv::WriteDevice(h, data.data(), 100, 0), 100);
    EXPECT_EQ(Summaries(3), std::vector<std::string>{Summary(3, 100, c.wall)});
    Release(h);
  }
}

TEST_F(IoProfTest, UserAndKernelTimeInWholeSecondsPerSample) {
  struct Case {
    const char* name;
    uint64_t user, kernel;  // 100 ns units passing during each transfer
    uint64_t between;       // user time passing between transfers
    int transfers;
    int usr, cpu;
  };
  const std::vector<Case> cases = {
      {"just under a second", 9999999, 9999999, 0, 1, 0, 0},
      {"one and two and a half seconds", 10000000, 25000000, 0, 1, 1000, 2000},
      {"two samples of 0.6 s", 6000000, 6000000, 0, 2, 0, 0},
      {"three samples of 1.5 s", 15000000, 30000000, 0, 3, 3000, 9000},
      {"time between transfers", 0, 0, 50000000, 2, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearTrace();
    // The process has been running for a while; the low word is about to
    // carry into the high one.
    sim.user_100ns = 0xFFFFF000u;
    sim.kernel_100ns = (uint64_t(7) << 32) + 0xFFFFFF00u;
    StripeHandle* h = Make(std::to_string(c.transfers).c_str());
    OpenDisk(h, true);
    sim.on_io = [this, &c] {
      sim.user_100ns += c.user;
      sim.kernel_100ns += c.kernel;
    };
    for (int i = 0; i < c.transfers; ++i) {
      sim.user_100ns += c.between;
      ASSERT_EQ(orv::WriteDevice(h, data.data(), 100, 0), 100);
    }
    EXPECT_EQ(Summaries(3),
              std::vector<std::string>{
                  Summary(3, 100u * c.transfers, 0, c.usr, c.cpu)});
    Release(h);
  }
}

TEST_F(IoProfTest, WriteSampleCoversItsTraceLineReadSampleNot) {
  // With DBG_XFER on, writing the transfer's own trace line takes a second.
  os.slow_line = " OK ";
  os.slow_ms = 1000;
  StripeHandle* w = Make("1", "3");
  OpenDisk(w, true);
  ASSERT_EQ(orv::WriteDevice(w, data.data(), 100, 0), 100);
  StripeHandle* r = Make("1", "3");
  OpenDisk(r, false);
  ASSERT_EQ(orv::ReadDevice(r, data.data(), 100), 100);
  EXPECT_EQ(Summaries(3), (std::vector<std::string>{Summary(3, 100, 1000),
                                                    Summary(3, 100, 0)}));
}

TEST_F(IoProfTest, SummaryOfMoreThanFourGigabytes) {
  StripeHandle* h = Make("3");
  orv::bu_timeval t0{}, t1{};
  t1.wall = 2000;
  t1.user = orv::FileTime{20000000, 0};
  t1.kernel = orv::FileTime{30000000, 0};
  for (int i = 0; i < 3; ++i) orv::RecordIoSample(h, t0, t1, 0xFFFFFFFFu);
  EXPECT_EQ(Summaries(3), std::vector<std::string>{Summary(
                              3, 3 * uint64_t(0xFFFFFFFFu), 6000, 6000, 9000)});
  EXPECT_EQ(h->profile.count, 0u);
}

TEST(BuTimeval, DifferenceBorrowsAcrossWordsAndWrapsWall) {
  orv::bu_timeval a{}, b{};
  a.wall = 1000;
  b.wall = static_cast<int32_t>(4294967000u);
  a.creation = {5, 1};
  b.creation = {10, 0};
  a.exit = {0, 0};
  b.exit = {0, 0};
  a.kernel = {0, 2};
  b.kernel = {1, 0};
  a.user = {0x80000000u, 0};
  b.user = {0x7FFFFFFFu, 0};
  orv::bu_timeval d = a - b;
  EXPECT_EQ(d.wall, 1296);
  EXPECT_EQ(d.creation.low, 0xFFFFFFFBu);
  EXPECT_EQ(d.creation.high, 0u);
  EXPECT_EQ(d.exit.low, 0u);
  EXPECT_EQ(d.exit.high, 0u);
  EXPECT_EQ(d.kernel.low, 0xFFFFFFFFu);
  EXPECT_EQ(d.kernel.high, 1u);
  EXPECT_EQ(d.user.low, 1u);
  EXPECT_EQ(d.user.high, 0u);
}

}  // namespace
