// What a written stripe's success promises: every volume file synced before
// its close reports success, a close that fails when the sync, the close
// or the EOF trailer fails, a handle that refuses to go on behind a torn
// record, a failed close never closed again where the OS has released the
// handle, and disk reads that go on after a short count.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orvbr.h"
#include "osapi/fault/fault_os.h"
#include "support/counting_os.h"
#include "support/fixtures.h"

namespace {

using orvtest::CountingOs;
using orvtest::Err;
using orvtest::Message;
using orvtest::RecordingHost;
using orvtest::Request;
using orvtest::SimTest;
using orvtest::SysText;
using orvtest::TempDir;
using Messages = std::vector<Message>;
using Fault = orv::FaultOs::Fault;
using Op = orv::FaultOs::Op;

const char kDev[] = "C:\\work\\s";
// 256 KB volumes: one record of this size fills one.
const int kBig = 150000;

std::string Data(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919 + seed * 104729) >> 3);
  return s;
}

std::string Vol(int n) { return std::string(kDev) + "." + std::to_string(n); }

class DurableCloseTest : public SimTest {
 protected:
  DurableCloseTest() : guard_(&watch) {}
  void* Open(int mode) {
    req_.reset(new Request({std::string("devname=") + kDev + ";dbtype=KTXn;capacity=256"}));
    return orv_open(0, req_->get(), mode, &err, 0);
  }
  int Write(void* h, const std::string& r) {
    return orv_write(h, r.data(), static_cast<int>(r.size()), &err, 0);
  }
  // The handle misuse and handles left open the watch saw.
  void ExpectEveryHandleClosedOnce() {
    EXPECT_EQ(watch.handle_misuse(), std::vector<std::string>{});
    EXPECT_EQ(watch.unclosed(), std::vector<std::string>{});
  }

  // Over the fixture's fault layer; a wait that nobody ends is cut short.
  CountingOs watch{&faults};
  std::unique_ptr<Request> req_;

 private:
  orv::ScopedOs guard_;
};

TEST_F(DurableCloseTest, EveryWrittenVolumeIsSyncedAtItsSwitchOrClose) {
  const std::vector<std::string> records = {Data(kBig, 1), Data(kBig, 2), Data(kBig, 3)};
  void* h = Open(1);
  ASSERT_NE(h, nullptr);
  for (const std::string& r : records) ASSERT_EQ(Write(h, r), 0) << err.text;
  ASSERT_EQ(orv_close(h, 0, &err), 0) << err.text;
  // What a power cut right after the close would leave is what was written,
  // trailers included; each volume was synced once.
  for (int v = 1; v <= 3; ++v) {
    SCOPED_TRACE(v);
    EXPECT_FALSE(sim.File(Vol(v)).empty());
    EXPECT_EQ(sim.Durable(Vol(v)), sim.File(Vol(v)));
  }
  EXPECT_EQ(sim.sync_calls(), 3u);
  // Reading syncs nothing.
  h = Open(0);
  ASSERT_NE(h, nullptr);
  for (const std::string& r : records) {
    std::string back(r.size(), '?');
    ASSERT_EQ(orv_read(h, &back[0], static_cast<int>(back.size()), &err, 0), 0) << err.text;
    EXPECT_EQ(back, r);
  }
  EXPECT_EQ(orv_close(h, 0, &err), 0);
  EXPECT_EQ(sim.sync_calls(), 3u);
  ExpectEveryHandleClosedOnce();
}

// The file system is asked to start writing each volume as it fills, in
// contiguous pieces from its first byte, so that the sync at its switch or
// close waits for little; reading asks nothing of the kind.
TEST_F(DurableCloseTest, WriteBackOfEachVolumeStartsWhileItIsWritten) {
  const int kRecord = 1 << 20;
  const int kRecords = 30;  // two volumes of 20 MB
  req_.reset(new Request({std::string("devname=") + kDev + ";dbtype=KTXn;capacity=20480"}));
  void* h = orv_open(0, req_->get(), 1, &err, 0);
  ASSERT_NE(h, nullptr) << err.text;
  for (int i = 0; i < kRecords; ++i)
    ASSERT_EQ(Write(h, Data(kRecord, static_cast<unsigned>(i))), 0) << err.text;
  ASSERT_EQ(orv_close(h, 0, &err), 0) << err.text;
  for (int v = 1; v <= 2; ++v) {
    SCOPED_TRACE(v);
    const uint64_t size = sim.File(Vol(v)).size();
    uint64_t next = 0;
    for (const auto& w : sim.writebacks()) {
      if (w.name != Vol(v)) continue;
      EXPECT_EQ(w.offset, next);
      EXPECT_GE(w.length, 4u << 20);
      next = w.offset + w.length;
    }
    // Started for all but the last few MB; never past what was written.
    EXPECT_LE(next, size);
    EXPECT_LT(size - next, (4u << 20) + static_cast<uint64_t>(kRecord) + 4096);
  }
  EXPECT_FALSE(sim.HasFile(Vol(3)));
  const size_t started = sim.writebacks().size();
  h = Open(0);
  ASSERT_NE(h, nullptr);
  std::string back(kRecord, '?');
  for (int i = 0; i < kRecords; ++i) {
    ASSERT_EQ(orv_read(h, &back[0], kRecord, &err, 0), 0) << err.text;
    ASSERT_EQ(back, Data(kRecord, static_cast<unsigned>(i)));
  }
  EXPECT_EQ(orv_close(h, 0, &err), 0);
  EXPECT_EQ(sim.writebacks().size(), started);
  ExpectEveryHandleClosedOnce();
}

TEST_F(DurableCloseTest, AFailedSyncIsAFailedClose) {
  struct Case {
    const char* what;
    uint32_t code;
    bool at_switch;  // the second record makes a switch
    bool fails;
  };
  for (const Case& c : std::vector<Case>{
           {"I/O error at orv_close", orv::ERR_IO_DEVICE, false, true},
           {"disk full at orv_close", orv::ERR_DISK_FULL, false, true},
           {"I/O error at the switch", orv::ERR_IO_DEVICE, true, true},
           {"interrupted once, then done", orv::ERR_OPERATION_ABORTED, true, false}}) {
    SCOPED_TRACE(c.what);
    faults.Clear();
    host.messages.clear();
    faults.Add(Fault{Op::kSync, "", 1, c.code, false, -1});
    void* h = Open(1);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(Write(h, Data(kBig, 1)), 0);
    const Message synced = Err(6921, {kDev, SysText(c.code)});
    if (c.at_switch) {
      if (c.fails) {
        // The switch fails as its other failures do: nothing opens after
        // the volume, and the handle refuses every later transfer.
        EXPECT_EQ(Write(h, Data(kBig, 2)), -1);
        EXPECT_EQ(host.errors(), Messages{synced});
        EXPECT_FALSE(sim.HasFile(Vol(2)));
        EXPECT_EQ(Write(h, "x"), -1);
        EXPECT_EQ(host.errors(), Messages(2, synced));
      } else {
        EXPECT_EQ(Write(h, Data(kBig, 2)), 0);
      }
    }
    EXPECT_EQ(orv_close(h, 0, &err), c.fails ? -1 : 0);
    if (c.fails) {
      EXPECT_EQ(host.errors(), Messages(c.at_switch ? 3 : 1, synced));
      EXPECT_EQ(err.text, RecordingHost::Formatted(synced.id, synced.args));
    } else {
      EXPECT_TRUE(host.errors().empty());
      EXPECT_EQ(sim.Durable(Vol(2)), sim.File(Vol(2)));
    }
    EXPECT_EQ(sim.open_handles(), 0u);
  }
  ExpectEveryHandleClosedOnce();
}

TEST_F(DurableCloseTest, ATrailerThatCannotBeWrittenFailsTheClose) {
  // Writes: VOL1, HDR1, HDR2, the record, then the EOF trailer.
  struct Case {
    const char* what;
    Fault fault;
    Message reported;
  };
  for (const Case& c : std::vector<Case>{
           {"I/O error", Fault{Op::kWrite, "", 5, orv::ERR_IO_DEVICE, false, -1},
            Err(6934, {kDev, SysText(orv::ERR_IO_DEVICE)})},
           {"the disk stays full", Fault{Op::kWrite, "", 5, orv::ERR_DISK_FULL, true, -1},
            Err(6937, {kDev})}}) {
    SCOPED_TRACE(c.what);
    faults.Clear();
    host.messages.clear();
    faults.Add(c.fault);
    void* h = Open(1);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(Write(h, Data(1000, 1)), 0);
    host.cancel = [] { return true; };  // ends the wait for room
    EXPECT_EQ(orv_close(h, 0, &err), -1);
    EXPECT_EQ(host.errors(), Messages{c.reported});
    EXPECT_EQ(err.text, RecordingHost::Formatted(c.reported.id, c.reported.args));
    EXPECT_EQ(sim.open_handles(), 0u);
    host.cancel = nullptr;
  }
  ExpectEveryHandleClosedOnce();
}

// A failed close under each OS rule: where the OS has released the handle
// (posix) it is never closed again, an interrupted close is done, and the
// failure is still reported; the Win32 rule repeats an interrupted close
// and leaves a failed one open.
TEST_F(DurableCloseTest, FailedClosesByTheOsRule) {
  struct Case {
    const char* what;
    bool posix;
    bool at_switch;  // the close of the full volume fails, else orv_close's
    uint32_t code;
    int result;      // of orv_close
    int closes;      // CloseHandle calls in all
    size_t left_open;
  };
  for (const Case& c : std::vector<Case>{
           {"posix, I/O error at orv_close", true, false, orv::ERR_IO_DEVICE, -1, 1, 0},
           {"posix, interrupted at orv_close", true, false, orv::ERR_OPERATION_ABORTED, 0, 1, 0},
           {"posix, invalid handle at orv_close", true, false, orv::ERR_INVALID_HANDLE, -1, 1, 0},
           {"posix, I/O error at the switch", true, true, orv::ERR_IO_DEVICE, -1, 1, 0},
           {"win32, I/O error at orv_close", false, false, orv::ERR_IO_DEVICE, -1, 1, 1},
           {"win32, interrupted at orv_close", false, false, orv::ERR_OPERATION_ABORTED, 0, 2, 0},
           {"win32, I/O error at the switch", false, true, orv::ERR_IO_DEVICE, -1, 2, 0}}) {
    SCOPED_TRACE(c.what);
    orv::SimOs os;
    os.SetFailedCloseReleases(c.posix);
    orv::FaultOs fo(&os);
    CountingOs counted(&fo);
    orv::ScopedOs guard(&counted);
    host.messages.clear();
    void* h = Open(1);
    ASSERT_NE(h, nullptr);
    fo.Add(Fault{Op::kClose, "", 1, c.code, false, -1});
    ASSERT_EQ(Write(h, Data(kBig, 1)), 0);
    const Message closing = Err(6921, {kDev, SysText(c.code)});
    if (c.at_switch) {
      EXPECT_EQ(Write(h, Data(kBig, 2)), -1);
      EXPECT_EQ(host.errors(), Messages{closing});
    }
    EXPECT_EQ(orv_close(h, 0, &err), c.result);
    if (c.result != 0) {
      EXPECT_EQ(host.errors(), Messages(c.at_switch ? 2 : 1, closing));
    } else {
      EXPECT_TRUE(host.errors().empty());
    }
    EXPECT_EQ(fo.calls(Op::kClose), c.closes);
    EXPECT_EQ(counted.handle_misuse(), std::vector<std::string>{});
    EXPECT_EQ(os.open_handles(), c.left_open);
  }
}

// A record torn by a write that gave up with part of it on the volume: on
// the simulator and on the platform's real files.
class TornRecordTest : public ::testing::TestWithParam<bool> {
 protected:
  bool real() const { return GetParam(); }
  std::string Dev() const { return real() ? dir_.Join("s") : kDev; }
  // The text the library passes with a code, from the Os it runs on.
  std::string Text(uint32_t code) const {
    if (!real()) return SysText(code);
    char text[512];
    return orv::PlatformOs()->ErrorText(code, text, sizeof text) ? text
                                                                  : std::to_string(code);
  }

  TempDir dir_;
  orv::SimOs sim_;
  orv::FaultOs faults_{real() ? orv::PlatformOs() : &sim_};
  CountingOs watch_{&faults_};
  orv::ScopedOs guard_{&watch_};
  RecordingHost host_;
  ErrorInfo err_{};
};

TEST_P(TornRecordTest, NoLaterWriteAndACloseThatReturnsAtOnce) {
  struct Case {
    const char* what;
    Fault then;  // after the first 7000 bytes of the record went through
    bool disk_full;
  };
  const std::vector<Case> cases = {
      {"a disk-full wait cancelled", Fault{Op::kWrite, "", 2, orv::ERR_DISK_FULL, true, -1},
       true},
      {"an I/O error", Fault{Op::kWrite, "", 2, orv::ERR_IO_DEVICE, false, -1}, false}};
  // No sleep at all: the cancelled wait ends before its first second, and
  // any later wait is a fault (on real files it would really sleep).
  watch_.SetLimits({0, 1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    faults_.Clear();
    faults_.ResetCalls();
    host_.messages.clear();
    Request req({"devname=" + Dev() + ";dbtype=KTXn;capacity=256"});
    void* h = orv_open(0, req.get(), 1, &err_, 0);
    ASSERT_NE(h, nullptr) << err_.text;
    const std::vector<std::string> records = {Data(5000, 1), Data(20000, 2), Data(3000, 3)};
    ASSERT_EQ(orv_write(h, records[0].data(), 5000, &err_, 0), 0);
    // The second record's first write goes through in part.
    faults_.Add(Fault{Op::kWrite, "", 1, 0, false, 7000});
    faults_.Add(c.then);
    host_.cancel = [] { return true; };
    EXPECT_EQ(orv_write(h, records[1].data(), 20000, &err_, 0), -1);
    const Message gave_up = c.disk_full ? Err(6937, {Dev()})
                                        : Err(6934, {Dev(), Text(orv::ERR_IO_DEVICE)});
    EXPECT_EQ(host_.errors(), Messages{gave_up});
    // From here on the host no longer cancels: a close that waited for
    // room would wait for ever.
    host_.cancel = nullptr;
    const uint64_t slept = watch_.slept_ms();
    const int writes = faults_.calls(Op::kWrite);
    EXPECT_EQ(orv_write(h, records[2].data(), 3000, &err_, 0), -1);
    EXPECT_EQ(orv_close(h, 0, &err_), -1);
    EXPECT_EQ(host_.errors(), (Messages{gave_up, gave_up, gave_up}));
    EXPECT_EQ(err_.text, RecordingHost::Formatted(gave_up.id, gave_up.args));
    EXPECT_EQ(watch_.slept_ms(), slept);
    EXPECT_EQ(faults_.calls(Op::kWrite), writes);  // no trailer behind the tear
    EXPECT_EQ(watch_.aborted(), "");
    EXPECT_EQ(watch_.handle_misuse(), std::vector<std::string>{});
    EXPECT_EQ(watch_.unclosed(), std::vector<std::string>{});

    // Read back: the record before the tear, then no good data at all.
    faults_.Clear();
    host_.messages.clear();
    h = orv_open(0, req.get(), 0, &err_, 0);
    ASSERT_NE(h, nullptr) << err_.text;
    std::string back(5000, '?');
    EXPECT_EQ(orv_read(h, &back[0], 5000, &err_, 0), 0);
    EXPECT_EQ(back, records[0]);
    for (size_t i = 1; i < records.size(); ++i) {
      back.assign(records[i].size(), '?');
      EXPECT_EQ(orv_read(h, &back[0], static_cast<int>(back.size()), &err_, 0), -1) << i;
    }
    const Message end = Err(6935, {Dev(), Text(orv::ERR_HANDLE_EOF)});
    EXPECT_EQ(host_.errors(), Messages(records.size() - 1, end));
    EXPECT_EQ(orv_close(h, 0, &err_), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, TornRecordTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? std::string("RealFiles") : std::string("Simulator");
                         });

// Hands out fewer bytes than asked on every read, in a cycle of odd counts,
// as network and FUSE file systems may.
class ShortReadsOs : public orv::OsWrapper {
 public:
  using OsWrapper::OsWrapper;
  bool ReadFile(orv::OsHandle h, void* buf, uint32_t count, uint32_t* done,
                uint32_t* error) override {
    static const uint32_t kCounts[] = {1, 7, 79, 13, 4096, 3};
    uint32_t most = kCounts[next_++ % (sizeof kCounts / sizeof kCounts[0])];
    return OsWrapper::ReadFile(h, buf, count < most ? count : most, done, error);
  }

 private:
  size_t next_ = 0;
};

TEST_F(DurableCloseTest, ShortReadsInLabelsAndDataAreContinued) {
  const std::vector<std::string> records = {Data(kBig, 1), Data(1, 2), Data(0, 3),
                                            Data(kBig, 4), Data(8191, 5)};
  void* h = Open(1);
  ASSERT_NE(h, nullptr);
  for (const std::string& r : records) ASSERT_EQ(Write(h, r), 0) << err.text;
  ASSERT_EQ(orv_close(h, 0, &err), 0) << err.text;
  ASSERT_TRUE(sim.HasFile(Vol(2)));

  ShortReadsOs hostile(&faults);
  orv::ScopedOs guard(&hostile);
  h = Open(0);
  ASSERT_NE(h, nullptr) << err.text;
  for (size_t i = 0; i < records.size(); ++i) {
    std::string back(records[i].size(), '?');
    ASSERT_EQ(orv_read(h, &back[0], static_cast<int>(back.size()), &err, 0), 0)
        << "record " << i << ": " << err.text;
    EXPECT_EQ(back, records[i]) << "record " << i;
  }
  // The end of the stripe is still its end.
  char more[16];
  EXPECT_EQ(orv_read(h, more, sizeof more, &err, 0), -1);
  EXPECT_EQ(host.errors(), Messages{Err(6935, {kDev, SysText(orv::ERR_HANDLE_EOF)})});
  EXPECT_EQ(orv_close(h, 0, &err), 0);
}

}  // namespace
