/*
 * Tests how volume files are opened, label-checked and closed by calling the device functions
 * directly on a handle, over a simulated disk and clock. A test lays down volume files or queues
 * faults, builds a TestHandle, calls OpenDevice with mode 0 to read labels or mode 1 to write
 * them, and compares the return value, the handle's fields, the host's messages and the trace.
 * Tests that move to another volume set tape_no themselves. Where calls must fail, a FaultOs over
 * the simulator is put in place before the handle is built, and the host's notice and cancel hooks
 * play the operator.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "labels/labels.h"
#include "media/media.h"
#include "osapi/fault/fault_os.h"
#include "support/fixtures.h"
#include "support/handles.h"
#include "support/volumes.h"
#include "volume/volume.h"

namespace {

using orvtest::Err;
using orvtest::Header;
using orvtest::Message;
using orvtest::Note;
using orvtest::SimTest;
using orvtest::SysText;
using orvtest::TestHandle;
using orvtest::Trailer;
using orvtest::VolumeFile;
using Messages = std::vector<Message>;
using Lines = std::vector<std::string>;
using Fault = orv::FaultOs::Fault;
using Op = orv::FaultOs::Op;

const char kDev[] = "C:\\work\\db";

class DeviceTest : public SimTest {
 protected:
  // Set in the constructor, so the variable is in place before a test body builds its handle; the
  // trace comparisons depend on it.
  DeviceTest() { sim.SetEnv("ORVDBG", "64"); }  // DBG_GEN only
  // The extra text is appended as it stands, so it must bring its own leading semicolon, as
  // ";stacker=2" does.
  std::string Archdev(const std::string& extra = "") {
    return std::string("devname=") + kDev + ";dbtype=KTXn" + extra;
  }
  // The file number and the labelled volume number are separate so that they can disagree:
  // Volume(2, 0, 3) puts a label for volume 3 of stripe 0 into C:\work\db.2.
  void Volume(int n, int stripe, int vol, Trailer t = Trailer::kEov) {
    sim.SetFile(std::string(kDev) + "." + std::to_string(n),
                VolumeFile(stripe, vol, "data", t));
  }
};

// With stacker=2 the count in nvols goes from 2 to 1 to 0 over two opens for writing, and a close
// gives nothing back. The third open finds none left and fails with 6939 before it creates a file
// for volume 3.
TEST_F(DeviceTest, StackerCountdown) {
  TestHandle h(Archdev(";stacker=2"), 0, &err);
  sim.ClearStdout();
  EXPECT_EQ(orv::OpenDevice(h.get(), 1), 80);  // the HDR2 write's count
  EXPECT_EQ(h->nvols, 1);
  EXPECT_EQ(orv::CloseDevice(h.get(), 0), 0);
  h->tape_no = 2;
  EXPECT_GE(orv::OpenDevice(h.get(), 1), 0);
  EXPECT_EQ(orv::CloseDevice(h.get(), 0), 0);
  h->tape_no = 3;
  EXPECT_EQ(orv::OpenDevice(h.get(), 1), -1);
  EXPECT_EQ(host.errors(), (Messages{Err(6939, {kDev})}));
  EXPECT_FALSE(sim.HasFile(std::string(kDev) + ".3"));
  EXPECT_EQ(trace(), (Lines{"Stripe 0 OpenDevice mode 1\n",
                            "Stripe 0 decrementing nvols 1 of 2 left\n",
                            "Stripe 0 close OK\n",
                            "Stripe 0 OpenDevice mode 1\n",
                            "Stripe 0 decrementing nvols 0 of 2 left\n",
                            "Stripe 0 close OK\n",
                            "Stripe 0 OpenDevice mode 1\n",
                            "Stripe 0 no vols left. Gen Err\n"}));
}

// The file for volume 2 is labelled volume 3, so each look yields the same error and two notices.
// The cancel is installed during the second 9234 notice, which gives exactly two rounds before
// 6932. The refused volume must not stay open.
TEST_F(DeviceTest, OutOfOrderAttendedAsksAgainUntilCancelled) {
  Volume(2, 0, 3);
  TestHandle h(Archdev(), 0, &err);
  h->tape_no = 2;
  int rounds = 0;
  host.on_notice = [&](const Message& m) {
    if (m.id == 9234 && ++rounds == 2) host.cancel = [] { return true; };
  };
  EXPECT_EQ(orv::OpenDevice(h.get(), 0), -1);
  const Message bad = Err(6920, {kDev, "bad restore sequence"});
  const Message out = Note(6920, {kDev, "Tapes out of order"});
  const Message ask = Note(9234, {"2", kDev});
  // The wait between two looks at the volume is where the cancel lands.
  EXPECT_EQ(host.messages, (Messages{bad, out, ask, bad, out, ask,
                                     Err(6932, {kDev, "interrupt received"})}));
  EXPECT_EQ(h->device, orv::kInvalidHandle);
  EXPECT_EQ(sim.open_handles(), 0u);
}

// The notice hook swaps in the right volume while OpenDevice is still running, so the same call
// looks again and succeeds. The two notices belong to the single failed round, and last_error
// keeps 6920 although the open returns 0.
TEST_F(DeviceTest, OutOfOrderAttendedGoesOnWhenTheRightVolumeArrives) {
  Volume(2, 0, 3);
  TestHandle h(Archdev(), 0, &err);
  h->tape_no = 2;
  host.on_notice = [&](const Message& m) {
    if (m.id == 9234) Volume(2, 0, 2);
  };
  sim.ClearStdout();
  EXPECT_EQ(orv::OpenDevice(h.get(), 0), 0);
  EXPECT_EQ(h->last_error, 6920);
  EXPECT_EQ(host.notices().size(), 2u);
  EXPECT_EQ(trace(), (Lines{"Stripe 0 OpenDevice mode 0\n",
                            "Expecting tape #2, found tape #3\n",
                            "Stripe 0 tapes out of order\n",
                            "Stripe 0 close OK\n"}));
}

// With attended=0 nobody is asked: the first mismatch yields the error alone, without notices, and
// the device is already closed when the call returns.
TEST_F(DeviceTest, OutOfOrderUnattendedFailsAfterTheClose) {
  Volume(1, 0, 2);
  TestHandle h(Archdev(";attended=0"), 0, &err);
  EXPECT_EQ(orv::OpenDevice(h.get(), 0), -1);
  EXPECT_EQ(host.messages, (Messages{Err(6920, {kDev, "bad restore sequence"})}));
  EXPECT_EQ(h->device, orv::kInvalidHandle);
}

TEST_F(DeviceTest, StripeChecks) {
  struct Case {
    const char* what;
    int handle_stripe;
    std::vector<int> label_stripes;  // volumes 1, 2, ...
    Message last;                    // the message of the last open
    std::string trace;               // its label trace, if any
  };
  // A handle for stripe 0 accepts only stripe 0 labels, on later volumes too. A handle for another
  // stripe takes the stripe of the first volume it opens and holds to it: handle 3 accepts 5, then
  // refuses 4.
  const std::vector<Case> cases = {
      {"stripe 0 meets stripe 1", 0, {1},
       Err(6920, {kDev, "bad label on first stripe"}),
       "Stripe 0 wrong stripe tapes (should contain Stripe 0's tapes)\n"},
      {"stripe 0 then stripe 4", 0, {0, 4},
       Err(6920, {kDev, "bad label on first stripe"}),
       "Stripe 0 wrong stripe tapes (should contain Stripe 0's tapes)\n"},
      {"stripe 3 holds to 5", 3, {5, 4},
       Err(6920, {kDev, "bad restore sequence"}),
       "Expecting stripe 5, found stripe 4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host.messages.clear();
    for (size_t i = 0; i < c.label_stripes.size(); ++i)
      Volume(static_cast<int>(i) + 1, c.label_stripes[i], static_cast<int>(i) + 1);
    TestHandle h(Archdev(";attended=0"), c.handle_stripe, &err);
    // All volumes but the last must open, and without a message, since the list compared below
    // holds only the final refusal.
    for (size_t i = 0; i + 1 < c.label_stripes.size(); ++i) {
      ASSERT_EQ(orv::OpenDevice(h.get(), 0), 0);
      EXPECT_EQ(h->label_stripe, c.label_stripes[0]);
      orv::CloseDevice(h.get(), 0);
      ++h->tape_no;
    }
    sim.ClearStdout();
    // The first two cases expect the same trace line, so what the trace remembers of repeats must
    // not carry over from one case to the next.
    orvtest::ForgetTraceRepeats();
    EXPECT_EQ(orv::OpenDevice(h.get(), 0), -1);
    EXPECT_EQ(host.messages, (Messages{c.last}));
    EXPECT_NE(std::find(trace().begin(), trace().end(), c.trace), trace().end());
  }
}

TEST_F(DeviceTest, DamagedHeaderLabels) {
  std::string good = VolumeFile(0, 1, "", Trailer::kNone);
  struct Case {
    const char* what;
    std::string file;
  };
  // The header labels take 228 bytes, with HDR1 at 80 and HDR2 at 148, so the 200-byte file ends
  // 52 bytes into HDR2. Each case fails at once, without asking for another volume, though the
  // handle is attended.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"200 bytes", good.substr(0, 200)},
      {"VOL1 only", good.substr(0, 80)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host.messages.clear();
    sim.SetFile(std::string(kDev) + ".1", c.file);
    TestHandle h(Archdev(), 0, &err);
    EXPECT_EQ(orv::OpenDevice(h.get(), 0), -1);
    EXPECT_EQ(h->io_status, orv::ST_BADLABEL);
    EXPECT_EQ(host.messages, (Messages{Err(6920, {kDev, "bad label"})}));
    EXPECT_EQ(trace().back(), "Stripe 0 hdr1/2 labels smashed\n");
  }
  // Labels are told by their serial and lengths alone.
  std::string odd = good;
  // Only the VOL1 and HDR1 tags are overwritten; the stripe and volume digits that follow the
  // first tag stay intact.
  odd.replace(0, 4, "XXXX");
  odd.replace(80, 4, "YYYY");
  sim.SetFile(std::string(kDev) + ".1", odd);
  TestHandle h(Archdev(), 0, &err);
  EXPECT_EQ(orv::OpenDevice(h.get(), 0), 0);
}

// A failed read is kept apart from damaged labels: io_status stays ST_OK rather than ST_BADLABEL,
// and the closing 6920 carries the device name without a "bad label" reason.
TEST_F(DeviceTest, ReadFailureInTheOsIsReplacedByTheOpenMessage) {
  Volume(1, 0, 1);
  orv::FaultOs faults(&sim);
  // Declared after faults and before the handle, so the handle is destroyed first, then the guard,
  // and the wrapper last.
  orv::ScopedOs guard(&faults);
  faults.Add(Fault{Op::kRead, "", 1, orv::ERR_IO_DEVICE, false, -1});
  TestHandle h(Archdev(), 0, &err);
  EXPECT_EQ(orv::OpenDevice(h.get(), 0), -1);
  EXPECT_EQ(h->io_status, orv::ST_OK);
  ASSERT_EQ(host.errors().size(), 2u);
  EXPECT_EQ(host.errors()[0].id, 6935);
  EXPECT_EQ(host.errors()[1], Err(6920, {kDev}));
  EXPECT_EQ(trace().back(), "Stripe 0 Unknown err status reading HDR labels\n");
}

TEST_F(DeviceTest, HeaderWritesGoOnAfterPartsAndFullDisksAndFailOnErrors) {
  orv::FaultOs faults(&sim);
  orv::ScopedOs guard(&faults);
  struct Case {
    const char* what;
    Fault fault;
    bool opens;
    uint64_t waited_ms;
  };
  // The label writes are counted as VOL1, HDR1, HDR2. A partial write is continued without a wait,
  // a full disk costs one wait of 10,000 ms before the retry, and an I/O error ends the open.
  for (const Case& c : std::vector<Case>{
           {"HDR1 written in part", Fault{Op::kWrite, "", 2, 0, false, 30}, true, 0},
           {"VOL1 once on a full disk", Fault{Op::kWrite, "", 1, orv::ERR_DISK_FULL, false, -1},
            true, 10000},
           {"HDR2 fails", Fault{Op::kWrite, "", 3, orv::ERR_IO_DEVICE, false, -1}, false, 0}}) {
    SCOPED_TRACE(c.what);
    host.messages.clear();
    faults.Clear();
    faults.Add(c.fault);
    // The simulated clock runs on from case to case, so the wait is measured as a difference.
    uint64_t start = sim.elapsed_ms();
    TestHandle h(Archdev(), 0, &err);
    int r = orv::OpenDevice(h.get(), 1);
    EXPECT_EQ(r >= 0, c.opens) << r;
    EXPECT_EQ(sim.elapsed_ms() - start, c.waited_ms);
    if (c.opens) {
      EXPECT_TRUE(host.errors().empty());
      // The room left for data must come out the same however many calls the labels took.
      EXPECT_EQ(h->spaceleft, h->vol_space_start);
      orv::CloseDevice(h.get(), 0);
      // The file must hold the labels exactly once: the 30 bytes already written of HDR1 are not
      // repeated, and this close adds no trailer.
      EXPECT_EQ(sim.File(std::string(kDev) + ".1"), Header(0, 1));
    } else {
      EXPECT_EQ(h->io_status, orv::ST_BADLABEL);
      ASSERT_FALSE(host.errors().empty());
      EXPECT_EQ(host.errors().back(), Err(6920, {kDev, "bad label"}));
      EXPECT_EQ(trace().back(), "Stripe 0 Could not write HDR labels\n");
      orv::CloseDevice(h.get(), 0);
    }
  }
}

// A header label write that the system refuses (a stale handle on a
// network share, an I/O error) is reported with the system's reason
// first; the label outcome that follows replaces it in the record, which
// still holds that reason when the host formats the outcome.
TEST_F(DeviceTest, HeaderWriteRefusedByTheOsReportsTheReasonBeforeTheLabelOutcome) {
  orv::FaultOs faults(&sim);
  orv::ScopedOs guard(&faults);
  struct Case {
    const char* what;
    int nth;  // 1 VOL1, 2 HDR1, 3 HDR2
    uint32_t code;
  };
  for (const Case& c : std::vector<Case>{{"VOL1 stale", 1, orv::ERR_NETNAME_DELETED},
                                         {"HDR1 stale", 2, orv::ERR_NETNAME_DELETED},
                                         {"HDR2 I/O error", 3, orv::ERR_IO_DEVICE}}) {
    SCOPED_TRACE(c.what);
    host.messages.clear();
    faults.Clear();
    faults.Add(Fault{Op::kWrite, "", c.nth, c.code, false, -1});
    TestHandle h(Archdev(), 0, &err);
    EXPECT_EQ(orv::OpenDevice(h.get(), 1), -1);
    EXPECT_EQ(h->io_status, orv::ST_BADLABEL);
    // The system's code stays on the handle even after 6920 has replaced the message.
    EXPECT_EQ(h->os_error, static_cast<int32_t>(c.code));
    const Message reason = Err(6934, {kDev, SysText(c.code)});
    ASSERT_EQ(host.errors(), (Messages{reason, Err(6920, {kDev, "bad label"})}));
    EXPECT_EQ(host.errors()[1].before,
              orvtest::RecordingHost::Formatted(6934, reason.args));
    EXPECT_EQ(h->last_error, 6920);
    orv::CloseDevice(h.get(), 0);
  }
}

// The fault repeats, so only the cancel can end the open, after 60,000 simulated milliseconds. At
// least 60 polls means about one a second during the waits. The outcome is 6937 alone, with no
// "bad label" message after it.
TEST_F(DeviceTest, HeaderWriteOnADiskThatStaysFullEndsOnCancelWith6937) {
  orv::FaultOs faults(&sim);
  orv::ScopedOs guard(&faults);
  faults.Add(Fault{Op::kWrite, "", 1, orv::ERR_DISK_FULL, true, -1});
  host.cancel = [this] { return sim.elapsed_ms() >= 60000; };
  TestHandle h(Archdev(), 0, &err);
  EXPECT_EQ(orv::OpenDevice(h.get(), 1), -1);
  EXPECT_EQ(h->io_status, orv::ST_DISKFULL);
  EXPECT_EQ(host.errors(), (Messages{Err(6937, {kDev})}));
  EXPECT_GE(host.cancel_polls, 60);
  orv::CloseDevice(h.get(), 0);
}

TEST_F(DeviceTest, CloseRetryClasses) {
  orv::FaultOs faults(&sim);
  orv::ScopedOs guard(&faults);
  TestHandle h(Archdev(), 0, &err);

  sim.ClearStdout();
  EXPECT_EQ(orv::CloseDeviceHandle(h.get()), 0);  // nothing open: no OS call
  EXPECT_EQ(trace(), (Lines{"Stripe 0 close C:\\work\\db not open\n"}));

  ASSERT_EQ(orv::OpenDiskDev(h.get(), 1), 0);
  // An interrupted close is tried again, and an invalid handle on that retry counts as closed: the
  // call returns 0, reports nothing and resets device.
  faults.Add(Fault{Op::kClose, "", 1, orv::ERR_OPERATION_ABORTED, false, -1});
  faults.Add(Fault{Op::kClose, "", 2, orv::ERR_INVALID_HANDLE, false, -1});
  EXPECT_EQ(orv::CloseDeviceHandle(h.get()), 0);
  EXPECT_EQ(h->device, orv::kInvalidHandle);
  EXPECT_TRUE(host.messages.empty());

  faults.Clear();
  ASSERT_EQ(orv::OpenDiskDev(h.get(), 1), 0);
  orv::OsHandle open = h->device;
  // The same code on the first try is a real failure: 6921 is reported and device keeps its value.
  faults.Add(Fault{Op::kClose, "", 1, orv::ERR_INVALID_HANDLE, false, -1});
  EXPECT_EQ(orv::CloseDeviceHandle(h.get()), -1);
  EXPECT_EQ(host.errors(), (Messages{Err(6921, {kDev, "The handle is invalid."})}));
  EXPECT_EQ(h->device, open);
  EXPECT_EQ(h->os_error, 6);
  EXPECT_EQ(trace().back(), "Stripe 0 close failed lasterr 6\n");
}

}  // namespace
