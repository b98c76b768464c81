// Ending the work on a tape: filemarks, rewind and unload (unless
// ORV_DO_NOT_OFFL), the close of the drive, and their failures.
#include <gtest/gtest.h>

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
using orvtest::TapeArchdev;
using orvtest::TapeTest;
using Op = orv::FaultOs::Op;

// A test starts with a cartridge loaded, the drive closed and the tape trace switched on. It opens
// the drive itself, or leaves it closed.
class TapeCloseTest : public TapeTest {
 protected:
  TapeCloseTest() {
    sim.SetEnv("ORVDBG", "8");  // DBG_TAPE
    AddCartridges(1);
    drive.Load(carts[0]);
  }
  // A handle with the drive open in write mode and the log cleared.
  orv::StripeHandle* OpenForWriting() {
    orv::StripeHandle* h = Handle(TapeArchdev("capacity=256;blocksize=4096"));
    EXPECT_EQ(orv::OpenTapeDev(h, 1), 0);
    // What the open asked of the drive, traced or reported is dropped here, so that the
    // comparisons after the close see the close alone. Later cases expect the same trace lines
    // again, so the memory of repeats goes too.
    drive.ClearLog();
    sim.ClearStdout();
    orvtest::ForgetTraceRepeats();
    host.messages.clear();
    return h;
  }
};

TEST_F(TapeCloseTest, FilemarksAndUnloadByFlagAndEnvironment) {
  struct Case {
    int write_filemarks;
    const char* no_offl;  // null: ORV_DO_NOT_OFFL not defined
    std::vector<std::string> requests;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {1, nullptr, {"filemarks 2", "unload", "close"},
       {"Stripe 0 CloseTapeDevice WEOF? Y\n", "Stripe 0 Wrote 2 EOF marks\n",
        "Stripe 0 Did REWOFFL\n"}},
      {0, nullptr, {"unload", "close"},
       {"Stripe 0 CloseTapeDevice WEOF? N\n", "Stripe 0 Did REWOFFL\n"}},
      // Defined counts, whatever the value, even an empty one.
      {1, "", {"filemarks 2", "close"},
       {"Stripe 0 CloseTapeDevice WEOF? Y\n", "Stripe 0 Wrote 2 EOF marks\n"}},
      {0, "0", {"close"}, {"Stripe 0 CloseTapeDevice WEOF? N\n"}},
      // Read at every close: undefining it again unloads again.
      {0, nullptr, {"unload", "close"},
       {"Stripe 0 CloseTapeDevice WEOF? N\n", "Stripe 0 Did REWOFFL\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.write_filemarks) + " " +
                 (c.no_offl ? c.no_offl : "(undefined)"));
    // Marks left by an earlier row would count in this one: the second row expects 0 filemarks
    // right after the first wrote 2.
    drive.Eject();
    carts[0]->records.clear();
    drive.Load(carts[0]);
    orv::StripeHandle* h = OpenForWriting();
    // Set after the open: a value picked up at open time would make the third row unload.
    if (c.no_offl)
      sim.SetEnv("ORV_DO_NOT_OFFL", c.no_offl);
    else
      sim.UnsetEnv("ORV_DO_NOT_OFFL");

    EXPECT_EQ(orv::CloseTapeDevice(h, c.write_filemarks), 0);
    EXPECT_EQ(drive.log(), c.requests);
    EXPECT_EQ(trace(), c.lines);
    EXPECT_TRUE(host.messages.empty());
    EXPECT_EQ(h->device, orv::kInvalidHandle);
    EXPECT_EQ(drive.open_handles(), 0);
    EXPECT_EQ(carts[0]->filemarks(), c.write_filemarks ? 2u : 0u);
    // Unloading rewinds and ejects; without it the tape stays where it is.
    EXPECT_EQ(drive.loaded() == nullptr, c.no_offl == nullptr);
    if (drive.loaded()) {
      // No rewind has happened: after two filemarks the position is behind them, and on a tape
      // that got nothing it is still 0.
      EXPECT_EQ(drive.position(), carts[0]->records.size());
    }
  }
}

// Whichever step fails, the close returns -1, reports 6931 once and still releases the drive.
// After failed filemarks the unload is skipped, so the tape stays in.
TEST_F(TapeCloseTest, FailedRequests) {
  struct Case {
    const char* name;
    int write_filemarks;
    std::function<void()> fault;
    int result;
    uint32_t code;                      // in os_error and the message
    std::vector<std::string> requests;  // what reached the drive
    // A request stopped by the fault layer does not get as far as the drive's log, so those rows
    // expect just "close". The protected tape is refused by the drive itself: the request is
    // logged and no fault fires, hence 0.
    int refused;                        // requests the fault layer failed
    bool open_after;
  };
  const std::vector<Case> cases = {
      {"filemarks fail: no unload, the drive is closed all the same", 1,
       [this] { faults.Add({Op::kTapemark, "", 1, orv::ERR_IO_DEVICE, true}); },
       -1, orv::ERR_IO_DEVICE, {"close"}, 1, false},
      {"filemarks on a protected tape", 1,
       [this] { carts[0]->write_protected = true; }, -1,
       orv::ERR_WRITE_PROTECT, {"filemarks 2", "close"}, 0, false},
      {"unload fails: the close fails, and the drive is closed", 0,
       [this] { faults.Add({Op::kPrepareTape, "", 1, orv::ERR_IO_DEVICE, true}); },
       -1, orv::ERR_IO_DEVICE, {"close"}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    faults.Clear();
    // Has to come before OpenForWriting, because a write-mode open refuses a protected tape.
    carts[0]->write_protected = false;
    if (!drive.loaded()) drive.Load(carts[0]);
    orv::StripeHandle* h = OpenForWriting();
    // Armed after the open, so that the open meets neither the fault nor the protection.
    c.fault();

    EXPECT_EQ(orv::CloseTapeDevice(h, c.write_filemarks), c.result);
    EXPECT_EQ(drive.log(), c.requests);
    if (c.refused) {
      EXPECT_EQ(faults.fired(0), c.refused);
    }
    EXPECT_EQ(host.messages,
              std::vector<Message>{Err(6931, {kTape0, SysText(c.code)})});
    EXPECT_EQ(h->last_error, 6931);
    EXPECT_EQ(h->os_error, static_cast<int32_t>(c.code));
    EXPECT_EQ(h->device != orv::kInvalidHandle, c.open_after);
    EXPECT_EQ(drive.open_handles(), c.open_after ? 1 : 0);
    if (c.open_after) orv::CloseDeviceHandle(h);
  }
}

// The tape is taken out between open and close, without the library being told. The unload is
// still requested, and the close counts as a success, as no tape is left to unload.
TEST_F(TapeCloseTest, UnloadOfAnEmptyDriveIsDone) {
  orv::StripeHandle* h = OpenForWriting();
  drive.Eject();
  EXPECT_EQ(orv::CloseTapeDevice(h, 0), 0);
  EXPECT_EQ(drive.log(), (std::vector<std::string>{"unload", "close"}));
  EXPECT_TRUE(host.messages.empty());
  EXPECT_EQ(drive.open_handles(), 0);
}

TEST_F(TapeCloseTest, ClosedDriveGetsNoTapeRequests) {
  orv::StripeHandle* h = Handle(TapeArchdev("capacity=256;blocksize=4096"));
  // Stands for the error of a failed open. A close without an open drive must not overwrite it,
  // and despite the filemark flag it sends nothing, not even "close".
  h->last_error = 6932;
  EXPECT_EQ(orv::CloseTapeDevice(h, 1), 0);
  EXPECT_TRUE(drive.log().empty());
  EXPECT_TRUE(host.errors().empty());
  EXPECT_EQ(h->last_error, 6932);
}

// Unattended, the open ejects the protected tape and gives up. The single unload and the single
// error show that the cleanup after the failure neither unloads again nor adds a 6931.
TEST_F(TapeCloseTest, FailedOpenKeepsItsMessage) {
  carts[0]->write_protected = true;
  orvtest::Request req({TapeArchdev("capacity=256;blocksize=4096;attended=0")});
  EXPECT_EQ(orv_open(0, req.get(), 1, &err, 0), nullptr);
  const Message last = Err(6932, {kTape0, "write protected. Cannot continue"});
  EXPECT_EQ(host.errors(), std::vector<Message>{last});
  EXPECT_EQ(std::string(err.text), orvtest::RecordingHost::Formatted(last.id, last.args));
  EXPECT_EQ(drive.Count("unload"), 1);  // the eject of the protected tape
  EXPECT_EQ(drive.open_handles(), 0);
}

TEST_F(TapeCloseTest, OrvCloseEndsTheLastVolumeWithoutFilemarks) {
  struct Case {
    int mode;
    bool no_offl;
  };
  // The rows build on each other: the read in the third gets back what the second wrote, as the
  // tape is not emptied in between. A write row starts at the beginning of the tape and replaces
  // the old records, so the count below stays 6.
  for (const Case& c : {Case{1, false}, Case{1, true}, Case{0, false}}) {
    SCOPED_TRACE(std::to_string(c.mode) + (c.no_offl ? " no offline" : ""));
    if (c.no_offl)
      sim.SetEnv("ORV_DO_NOT_OFFL", "1");
    else
      sim.UnsetEnv("ORV_DO_NOT_OFFL");
    if (drive.loaded()) drive.Eject();
    drive.Load(carts[0]);
    drive.ClearLog();
    orvtest::Request req({TapeArchdev("capacity=256;blocksize=4096")});
    void* h = orv_open(0, req.get(), c.mode, &err, 0);
    ASSERT_NE(h, nullptr);
    // One full block of 4096 bytes and 904 bytes in a second one.
    const std::string data(5000, 'd');
    if (c.mode == 1) {
      ASSERT_EQ(orv_write(h, data.data(), static_cast<int>(data.size()), &err, 0), 0);
    } else {
      std::string back(5000, '\0');
      ASSERT_EQ(orv_read(h, &back[0], static_cast<int>(back.size()), &err, 0), 0);
      EXPECT_EQ(back, data);
    }
    drive.ClearLog();
    EXPECT_EQ(orv_close(h, 0, &err), 0);

    std::vector<std::string> requests;
    if (c.mode == 1) requests.push_back("write");  // the EOF record
    if (!c.no_offl) requests.push_back("unload");
    requests.push_back("close");
    EXPECT_EQ(drive.log(), requests);
    EXPECT_EQ(drive.loaded() != nullptr, c.no_offl);
    // VOL1, HDR1, HDR2, two data blocks, the EOF record; no filemarks.
    const orv::SimCartridge& t = *carts[0];
    ASSERT_EQ(t.records.size(), 6u);
    EXPECT_EQ(t.filemarks(), 0u);
    EXPECT_EQ(t.block(5).substr(0, 4), "EOF1");
    EXPECT_EQ(t.block(5).substr(80, 4), "EOF2");
    EXPECT_TRUE(host.errors().empty());
  }
}

}  // namespace
