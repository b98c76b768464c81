/*
 * Exercises opening disk volumes, the sleep that a cancel can end, and the wait for space on a
 * full disk, all against a simulated system. A test prepares directories, files, free space or
 * faults, makes the call, and then compares the return value, the messages the host received, the
 * trace and the simulated clock. Messages, poll counts and elapsed time add up within a test, so
 * later phases clear the first two or measure from a starting point.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/media.h"
#include "support/fixtures.h"
#include "support/handles.h"

namespace {

using orvtest::Err;
using orvtest::Message;
using orvtest::SimTest;
using orvtest::TestHandle;
using Messages = std::vector<Message>;
using Op = orv::FaultOs::Op;

class DiskTest : public SimTest {
 protected:
  DiskTest() { sim.AddDirectory("C:\\dumps"); }
};

// Finds out which directory is measured by making the free-space query fail for the expected one
// alone. The name is cut at its last backslash, so "D:\db" is measured as "D:".
TEST_F(DiskTest, VolumeFileNameAndFreeSpaceDirectory) {
  struct Case {
    const char* devname;
    const char* dir;
  };
  for (const Case& c : std::vector<Case>{{"C:\\o\\db", "C:\\o"},
                                         {"D:\\db", "D:"},
                                         {"\\\\srv\\share\\x\\db", "\\\\srv\\share\\x"}}) {
    SCOPED_TRACE(c.devname);
    host.messages.clear();
    faults.Add({Op::kFreeSpace, c.dir, 1, orv::ERR_PATH_NOT_FOUND, true});
    TestHandle h(std::string("devname=") + c.devname + ";dbtype=KTXn", 0, &err);
    EXPECT_EQ(orv::OpenDiskDev(h.get(), 1), -1);
    std::string text = "The system cannot find the path specified.";
    // The failure is reported twice, first for the directory measured and then for the device, and
    // the open stops before creating the volume file.
    EXPECT_EQ(host.errors(), (Messages{Err(6929, {c.dir, text}),
                                       Err(6929, {c.devname, text})}));
    EXPECT_EQ(h->os_error, 3);
    EXPECT_FALSE(sim.HasFile(std::string(c.devname) + ".1"));
  }
  // Without any separator the name itself is measured.
  faults.Add({Op::kFreeSpace, "plain", 1, orv::ERR_ACCESS_DENIED, true});
  orv::StripeHandle* raw = nullptr;
  TestHandle h("devname=D:\\x;dbtype=KTXn", 0, &err);
  raw = h.get();
  // The handle is created with an ordinary name and changed afterwards, so that the query itself
  // meets a name without a backslash.
  std::snprintf(raw->devname, sizeof raw->devname, "plain");
  uint64_t free_bytes = 0;
  EXPECT_EQ(orv::QueryFreeSpace(raw, &free_bytes), -1);

  TestHandle third("devname=C:\\dumps\\db;dbtype=KTXn", 0, &err);
  // The volume file's suffix comes from tape_no, so 3 makes "db.3".
  third->tape_no = 3;
  ASSERT_EQ(orv::OpenDiskDev(third.get(), 1), 0);
  EXPECT_TRUE(sim.HasFile("C:\\dumps\\db.3"));
}

// Opening for writing stops at a directory that has the device's own name. Opening for reading
// does not, and goes on to look for "db.1", which fails as a missing file.
TEST_F(DiskTest, DirectoryNameRefusedForWritingOnly) {
  sim.AddDirectory("C:\\dumps\\db");
  TestHandle h("devname=C:\\dumps\\db;dbtype=KTXn", 0, &err);
  EXPECT_EQ(orv::OpenDiskDev(h.get(), 1), -1);
  EXPECT_EQ(host.errors(), (Messages{Err(6944, {"C:\\dumps\\db"})}));
  EXPECT_FALSE(sim.HasFile("C:\\dumps\\db.1"));

  host.messages.clear();
  EXPECT_EQ(orv::OpenDiskDev(h.get(), 0), -1);
  EXPECT_EQ(host.errors(),
            (Messages{Err(6920, {"C:\\dumps\\db.1",
                                 "The system cannot find the file specified."})}));
  EXPECT_EQ(h->device, orv::kInvalidHandle);
  EXPECT_EQ(trace().back(), "Stripe 0, Open C:\\dumps\\db.1 failed. lasterr 2\n");
}

// With only 100 bytes free the open still succeeds without a message, and a volume file left from
// before is emptied.
TEST_F(DiskTest, WriteOpenCreatesOrEmptiesEvenWhenSpaceIsShort) {
  sim.SetFile("C:\\dumps\\db.1", "old contents");
  sim.SetFreeSpace(100);
  TestHandle h("devname=C:\\dumps\\db;dbtype=KTXn", 0, &err);
  ASSERT_EQ(orv::OpenDiskDev(h.get(), 1), 0);
  EXPECT_TRUE(host.messages.empty());
  EXPECT_EQ(sim.File("C:\\dumps\\db.1"), "");
  EXPECT_NE(h->device, orv::kInvalidHandle);
}

TEST_F(DiskTest, CancelAtTheStartOpensNothing) {
  host.cancel = [] { return true; };
  TestHandle h("devname=C:\\dumps\\db;dbtype=KTXn", 0, &err);
  EXPECT_EQ(orv::OpenDiskDev(h.get(), 1), -1);
  EXPECT_EQ(host.errors(), (Messages{Err(6932, {"C:\\dumps\\db", "interrup received"})}));
  EXPECT_FALSE(sim.HasFile("C:\\dumps\\db.1"));
  EXPECT_EQ(trace().back(), "Stripe 0 Device C:\\dumps\\db Interrupt Seen\n");
}

// An unknown mode and an unknown media kind are each refused with a message of their own, and the
// handle keeps no open device.
TEST_F(DiskTest, OpenDeviceFileRefusals) {
  TestHandle h("devname=C:\\dumps\\db;dbtype=KTXn", 0, &err);
  EXPECT_EQ(orv::OpenDeviceFile(h.get(), 2), -1);
  h->media_kind = 5;
  EXPECT_EQ(orv::OpenDeviceFile(h.get(), 1), -1);
  EXPECT_EQ(host.errors(), (Messages{Err(6923), Err(6922, {"C:\\dumps\\db"})}));
  EXPECT_EQ(h->device, orv::kInvalidHandle);

  // A name that does not fit 259 characters opens nothing.
  host.messages.clear();
  h->media_kind = orv::MEDIA_DISK;
  std::string base = "C:\\" + std::string(252, 'n');  // 255 characters
  std::snprintf(h->devname, sizeof h->devname, "%s", base.c_str());
  // The suffix ".1000" brings the 255 characters to 260, one too many; ".100" below gives 259,
  // which still opens.
  h->tape_no = 1000;
  EXPECT_EQ(orv::OpenDeviceFile(h.get(), 1), -1);
  EXPECT_EQ(host.errors(), (Messages{Err(6920, {base + ".1000",
                                                "The filename or extension is too long."})}));
  h->tape_no = 100;  // exactly 259 characters
  EXPECT_EQ(orv::OpenDeviceFile(h.get(), 1), 0);
}

TEST_F(DiskTest, InterruptibleSleepPollsOncePerSecond) {
  TestHandle h("devname=C:\\dumps\\db;dbtype=KTXn", 0, &err);
  EXPECT_EQ(orv::InterruptibleSleep(h.get(), 0), 0);
  EXPECT_EQ(host.cancel_polls, 0);
  EXPECT_EQ(orv::InterruptibleSleep(h.get(), 3), 0);
  EXPECT_EQ(host.cancel_polls, 3);
  EXPECT_EQ(sim.elapsed_ms(), 3000u);

  host.cancel_polls = 0;
  // Each second polls before it sleeps, so a cancel at the third poll comes after two more
  // seconds: 3000 + 2000 ms on the clock.
  host.cancel = [this] { return host.cancel_polls == 3; };
  EXPECT_EQ(orv::InterruptibleSleep(h.get(), 10), -1);
  EXPECT_EQ(sim.elapsed_ms(), 5000u);
}

// The free space must exceed the requirement, not just reach it: 8 KB is 8192 bytes, and the wait
// ends only at 8193. The last case needs 4194304 * 1024 = 2^32 bytes, which would wrap to 0 in 32
// bits and end the wait at once.
TEST_F(DiskTest, RecoverDiskFullWaitsForMoreThanTheRequiredSpace) {
  struct Case {
    const char* reqfreekb;
    uint64_t too_little, enough;
  };
  const std::vector<Case> cases = {
      {"8", 8192, 8193},
      {"-4", 0, 1},  // a negative requirement asks for nothing
      {"4194304", 4294967296ull, 4294967297ull},  // taken in 64 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reqfreekb);
    TestHandle h(std::string("devname=C:\\dumps\\db;dbtype=KTXn;reqfreekb=") + c.reqfreekb,
                 0, &err);
    sim.SetFreeSpace(c.too_little);
    // The simulated clock runs on from case to case, so each wait is measured from its own start.
    uint64_t start = sim.elapsed_ms();
    int sleeps = 0;
    sim.on_sleep = [&] {
      if (++sleeps == 25) sim.SetFreeSpace(c.enough);
    };
    EXPECT_EQ(orv::RecoverDiskFull(h.get()), 1);
    // Measured every 10 seconds: the 25th second frees space, found at 30.
    EXPECT_EQ(sim.elapsed_ms() - start, 30000u);
    // The hook refers to this iteration's locals, so it must be removed before they go out of
    // scope.
    sim.on_sleep = nullptr;
  }
  EXPECT_TRUE(host.messages.empty());
}

// A tape device is refused at once with a message, while a cancelled wait returns the same 0
// silently.
TEST_F(DiskTest, RecoverDiskFullGivesUp) {
  TestHandle tape("devname=\\\\.\\Tape0;dbtype=KTXn", 0, &err);
  EXPECT_EQ(orv::RecoverDiskFull(tape.get()), 0);
  EXPECT_EQ(host.errors(), (Messages{Err(6938, {"\\\\.\\Tape0"})}));

  // A cancel during the wait ends it.
  host.messages.clear();
  TestHandle h("devname=C:\\dumps\\db;dbtype=KTXn", 0, &err);
  sim.SetFreeSpace(0);
  // The 15th poll comes after 14 sleeps: the first ten-second interval passes in full, and the
  // second is cut short after four seconds.
  host.cancel = [this] { return host.cancel_polls == 15; };
  EXPECT_EQ(orv::RecoverDiskFull(h.get()), 0);
  EXPECT_EQ(sim.elapsed_ms(), 14000u);
  EXPECT_TRUE(host.messages.empty());
}

}  // namespace
