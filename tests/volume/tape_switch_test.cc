// Tape backups and restores over several cartridges, for every way of
// getting the next volume, and the ends of a tape volume switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "handle/handle_list.h"
#include "labels/labels.h"
#include "orvbr.h"
#include "osapi/fault/fault_os.h"
#include "support/tape_fixture.h"
#include "support/handles.h"

namespace {

using orvtest::Err;
using orvtest::kTape0;
using orvtest::Message;
using orvtest::Note;
using orvtest::Request;
using orvtest::TapeArchdev;
using orvtest::TapeTest;
using Messages = std::vector<Message>;

constexpr int kBlock = 4096;

// Records of awkward lengths (a zero-length one, one byte, a block and a
// byte short of two) with distinct bytes; 70 of them take three volumes
// of 256 KB in 4 KB blocks.
std::vector<std::string> Records(size_t n) {
  static const int kLengths[] = {10000, 4096, 1, 0, 20000, 7, 8191};
  std::vector<std::string> out;
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    std::string r(static_cast<size_t>(kLengths[i % 7]), '\0');
    for (char& c : r) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 23);
    }
    out.push_back(r);
  }
  return out;
}

class TapeSwitchTest : public TapeTest {
 protected:
  void* Open(int mode, const std::string& extra) {
    req_.reset(new Request(
        {TapeArchdev("capacity=256;blocksize=" + std::to_string(kBlock) + ";" + extra)}));
    return orv_open(0, req_->get(), mode, &err, 0);
  }
  // Writes the records; the index of the first refused one, or -1.
  int Backup(const std::string& extra, const std::vector<std::string>& records,
             void** handle = nullptr) {
    void* h = Open(1, extra);
    EXPECT_NE(h, nullptr) << err.text;
    if (!h) return 0;
    for (size_t i = 0; i < records.size(); ++i) {
      if (orv_write(h, records[i].data(), static_cast<int>(records[i].size()),
                    &err, 0) != 0) {
        if (handle) *handle = h;
        return static_cast<int>(i);
      }
    }
    EXPECT_EQ(orv_close(h, 0, &err), 0) << err.text;
    return -1;
  }
  // Reads the records back with their lengths; the first that fails, or -1.
  int Restore(const std::string& extra, const std::vector<std::string>& records) {
    void* h = Open(0, extra);
    EXPECT_NE(h, nullptr) << err.text;
    if (!h) return 0;
    for (size_t i = 0; i < records.size(); ++i) {
      std::string back(records[i].size(), '?');
      if (orv_read(h, &back[0], static_cast<int>(back.size()), &err, 0) != 0)
        return static_cast<int>(i);
      EXPECT_EQ(back, records[i]) << "record " << i;
    }
    EXPECT_EQ(orv_close(h, 0, &err), 0) << err.text;
    return -1;
  }
  static int VolumeOf(const orv::SimCartridge& c) {
    int stripe = -1, volume = -1;
    const std::string& vol1 = c.block(0);
    EXPECT_EQ(vol1.substr(0, 4), "VOL1");
    if (vol1.size() < 80) return -1;
    orv::ParseVolumeSerial(reinterpret_cast<const unsigned char*>(vol1.data()),
                           &stripe, &volume);
    EXPECT_EQ(stripe, 0);
    return volume;
  }
  std::unique_ptr<Request> req_;
};

const Message kSmallCapacity = Note(9237, {"256"});

Messages WithSmallCapacity(const Messages& m) {
  Messages out = {kSmallCapacity};
  out.insert(out.end(), m.begin(), m.end());
  return out;
}

struct Way {
  const char* name;
  const char* write_extra;  // of the archive device string
  const char* read_extra;
  bool stacker;             // the cartridges sit in a stacker's magazine
  Messages write_notices;   // after the small-capacity notice
  Messages read_notices;
};

class TapeWayTest : public TapeSwitchTest,
                    public ::testing::WithParamInterface<Way> {};

TEST_P(TapeWayTest, BackupAndRestoreOverThreeCartridges) {
  const Way& w = GetParam();
  const std::vector<std::string> records = Records(70);
  AddCartridges(3);
  // The operator takes 25 seconds to load a tape, so three attempts find
  // none; the stacker takes 5 seconds to drop the next one in: one does.
  if (!w.stacker) OperatorServes(25000);
  drive.stacker_delay_ms = 5000;
  const uint64_t per_switch = w.stacker ? 10000 : 30000;

  if (w.stacker)
    drive.SetStacker(carts);
  else
    drive.Load(carts[0]);
  ASSERT_EQ(Backup(w.write_extra, records), -1) << err.text;
  EXPECT_EQ(host.messages, WithSmallCapacity(w.write_notices));
  EXPECT_EQ(sim.elapsed_ms(), 2 * per_switch);

  // Volumes 1 and 2 end with the EOV record and two filemarks, volume 3
  // with the EOF record alone; each was unloaded.
  for (int v = 1; v <= 3; ++v) {
    SCOPED_TRACE(v);
    const orv::SimCartridge& c = *carts[static_cast<size_t>(v - 1)];
    EXPECT_EQ(VolumeOf(c), v);
    const size_t marks = v < 3 ? 2 : 0;
    ASSERT_GT(c.records.size(), 4 + marks);
    for (size_t i = c.records.size() - marks; i < c.records.size(); ++i)
      EXPECT_TRUE(c.records[i].filemark);
    EXPECT_EQ(c.filemarks(), marks);
    const std::string& last = c.block(c.blocks() - 1);
    ASSERT_EQ(last.size(), static_cast<size_t>(kBlock));
    EXPECT_EQ(last.substr(0, 4), v < 3 ? "EOV1" : "EOF1");
    EXPECT_EQ(last.substr(80, 4), v < 3 ? "EOV2" : "EOF2");
  }
  EXPECT_EQ(drive.ejected(), carts);
  EXPECT_EQ(drive.Count("filemarks 2"), 2);
  // The filemarks end a tape volume: nothing is synced on tape.
  EXPECT_EQ(sim.sync_calls(), 0u);

  host.messages.clear();
  drive.ClearLog();
  const uint64_t start = sim.elapsed_ms();
  if (w.stacker)
    drive.SetStacker(carts);
  else
    drive.Load(carts[0]);
  EXPECT_EQ(Restore(w.read_extra, records), -1) << err.text;
  EXPECT_EQ(host.messages, WithSmallCapacity(w.read_notices));
  EXPECT_EQ(sim.elapsed_ms() - start, 2 * per_switch);
  // Reading writes nothing, no filemarks either; each volume is unloaded.
  EXPECT_EQ(drive.Count("filemarks 2"), 0);
  EXPECT_EQ(drive.Count("write"), 0);
  EXPECT_EQ(drive.Count("unload"), 3);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, TapeWayTest,
    ::testing::Values(
        Way{"OperatorWithoutStacker", "attended=1", "attended=1", false,
            {Note(9234, {"2", kTape0}), Note(9235, {"2", kTape0}),
             Note(9234, {"3", kTape0}), Note(9235, {"3", kTape0})},
            {Note(9234, {"2", kTape0}), Note(9236, {"2", kTape0}),
             Note(9234, {"3", kTape0}), Note(9236, {"3", kTape0})}},
        // A restore asks the operator at every switch, stacker or not.
        Way{"AttendedStacker", "attended=1;stacker=3", "attended=1;stacker=3",
            true, {}, {Note(9234, {"2", kTape0}), Note(9234, {"3", kTape0})}},
        Way{"UnattendedStacker", "attended=0;stacker=3", "attended=1;stacker=3",
            true, {}, {Note(9234, {"2", kTape0}), Note(9234, {"3", kTape0})}}),
    [](const ::testing::TestParamInfo<Way>& i) { return std::string(i.param.name); });

TEST_F(TapeSwitchTest, NoNextVolumeWhileWriting) {
  struct Case {
    const char* extra;
    Messages after;  // the messages after the small-capacity notice
    size_t volumes;  // written before the switch failed
  };
  const std::vector<Case> cases = {
      {"attended=0", {Err(6936, {kTape0})}, 1},
      {"attended=0;stacker=2", {Err(6936, {kTape0})}, 2},
      {"attended=1;stacker=2", {Note(9234, {"3", kTape0}), Err(6939, {kTape0})}, 2},
  };
  const std::vector<std::string> records = Records(70);
  AddCartridges(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    host.messages.clear();
    tapes.drive("Tape0")->Eject();
    drive.SetStacker(carts);  // the magazine holds more than configured
    const size_t ejected_before = drive.ejected().size();

    void* h = nullptr;
    EXPECT_GT(Backup(c.extra, records, &h), 0);
    EXPECT_EQ(host.messages, WithSmallCapacity(c.after));
    // The full volume was ended, closed and unloaded; nothing was opened
    // after it.
    EXPECT_EQ(drive.ejected().size() - ejected_before, c.volumes);
    const orv::SimCartridge& full = *carts[c.volumes - 1];
    EXPECT_EQ(full.filemarks(), 2u);
    EXPECT_EQ(full.block(full.blocks() - 1).substr(0, 4), "EOV1");
    EXPECT_EQ(drive.open_handles(), 0);
    EXPECT_EQ(drive.log().back(), "close");
    if (h) orv_close(h, 0, &err);
  }
}

TEST_F(TapeSwitchTest, UnattendedRestoreStopsAtTheFirstSwitch) {
  const std::vector<std::string> records = Records(70);
  AddCartridges(3);
  OperatorServes();
  drive.Load(carts[0]);
  ASSERT_EQ(Backup("attended=1", records), -1);
  host.messages.clear();
  drive.ClearLog();
  operator_calls = 0;
  drive.Load(carts[0]);

  const int failed = Restore("attended=0", records);
  EXPECT_GT(failed, 0);  // everything before it was read back
  EXPECT_EQ(host.messages, WithSmallCapacity({Err(6936, {kTape0})}));
  EXPECT_EQ(operator_calls, 0);
  EXPECT_EQ(drive.Count("unload"), 1);
  EXPECT_EQ(drive.Count("open"), 1);
}

TEST_F(TapeSwitchTest, AttendedRestoreGoesOnPastAFailedUnload) {
  // The data read are safe: a failed unload of tape 1 is reported and the
  // operator is asked for tape 2 all the same.
  const std::vector<std::string> records = Records(70);
  AddCartridges(3);
  OperatorServes();
  drive.Load(carts[0]);
  ASSERT_EQ(Backup("attended=1", records), -1);
  host.messages.clear();
  drive.Load(carts[0]);
  orv::FaultOs faults(&sim);
  orv::ScopedOs guard(&faults);
  faults.Add(orv::FaultOs::Fault{orv::FaultOs::Op::kPrepareTape, "", 1,
                                 orv::ERR_IO_DEVICE, false, -1});
  EXPECT_EQ(Restore("attended=1", records), -1) << err.text;
  EXPECT_EQ(faults.fired(0), 1);
  EXPECT_EQ(host.messages,
            WithSmallCapacity({Err(6931, {kTape0, orvtest::SysText(orv::ERR_IO_DEVICE)}),
                               Note(9234, {"2", kTape0}), Note(9236, {"2", kTape0}),
                               Note(9234, {"3", kTape0}), Note(9236, {"3", kTape0})}));
  EXPECT_EQ(drive.open_handles(), 0);
}

TEST_F(TapeSwitchTest, ShortWriteAtTheEndOfTheTape) {
  struct Case {
    uint32_t eot_error;  // 0: the drive writes what fits
    int written;         // bytes of the short block
  };
  // The tape ends 100 bytes into its eleventh block, long before the
  // configured capacity.
  for (const Case& c : {Case{0, 100}, Case{orv::ERR_DISK_FULL, 0}}) {
    SCOPED_TRACE(c.eot_error);
    orv::SimCartridge& tape = tapes.AddCartridge("short", 10 * kBlock + 100);
    drive.Eject();
    drive.Load(&tape);
    drive.eot_error = c.eot_error;
    drive.ClearLog();
    host.messages.clear();
    sim.ClearStdout();
    orvtest::ForgetTraceRepeats();
    OperatorServes();

    const std::vector<std::string> records(20, std::string(kBlock, 'x'));
    void* h = nullptr;
    EXPECT_EQ(Backup("attended=1", records, &h), 7);  // three labels, seven blocks
    EXPECT_EQ(host.messages,
              WithSmallCapacity({Err(6934, {kTape0, "Reached EOT when size set"})}));
    EXPECT_EQ(orv_get_last_error(h), 6934);
    const orv::StripeHandle* sh = orvtest::FindHandle(h);
    ASSERT_NE(sh, nullptr);
    EXPECT_EQ(sh->io_status, orv::ST_EOT);
    EXPECT_EQ(sh->tape_no, 1);
    const std::string line =
        "Stripe 0 assumed EOT due to short write  (" + std::to_string(c.written) +
        " of 4096) capacity 262144 spaceleft " + std::to_string(262144 - 10 * kBlock) +
        "\n";
    EXPECT_EQ(std::count(trace().begin(), trace().end(), line), 1) << line;
    // No switch: no EOV record, no filemarks, no unload, nobody asked.
    EXPECT_EQ(operator_calls, 0);
    EXPECT_EQ(drive.Count("filemarks 2"), 0);
    EXPECT_EQ(drive.Count("unload"), 0);
    EXPECT_EQ(tape.blocks(), c.written ? 11u : 10u);
    EXPECT_EQ(tape.block(tape.blocks() - 1).size(),
              static_cast<size_t>(c.written ? c.written : kBlock));
    EXPECT_EQ(drive.open_handles(), 1);
    orv_close(h, 0, &err);
  }
}

TEST_F(TapeSwitchTest, DoNotOfflineKeepsEveryTapeLoaded) {
  sim.SetEnv("ORV_DO_NOT_OFFL", "");
  const std::vector<std::string> records = Records(70);
  AddCartridges(3);
  OperatorServes();  // the operator takes the tape out by hand
  drive.Load(carts[0]);
  ASSERT_EQ(Backup("attended=1", records), -1) << err.text;
  EXPECT_EQ(drive.Count("unload"), 0);
  EXPECT_TRUE(drive.ejected().empty());
  EXPECT_EQ(drive.Count("filemarks 2"), 2);
  EXPECT_EQ(carts[0]->filemarks(), 2u);
  EXPECT_EQ(carts[1]->filemarks(), 2u);
  EXPECT_EQ(drive.loaded(), carts[2]);
  EXPECT_EQ(drive.position(), carts[2]->records.size());
}

TEST_F(TapeSwitchTest, TapeOutOfOrderIsUnloadedAndAskedForAgain) {
  const std::vector<std::string> records = Records(70);
  AddCartridges(3);
  OperatorServes();
  drive.Load(carts[0]);
  ASSERT_EQ(Backup("attended=1", records), -1);
  host.messages.clear();
  drive.Load(carts[0]);
  // Asked for volume 2, the operator first loads volume 3.
  int asked = 0;
  host.on_notice = [&](const Message& m) {
    if (m.id != 9234) return;
    ++asked;
    drive.Eject();
    drive.Load(carts[asked == 1 ? 2 : static_cast<size_t>(std::stoi(m.args[0]) - 1)]);
  };
  const size_t ejected_before = drive.ejected().size();

  EXPECT_EQ(Restore("attended=1", records), -1) << err.text;
  EXPECT_EQ(host.messages,
            WithSmallCapacity({Note(9234, {"2", kTape0}),
                               Err(6920, {kTape0, "bad restore sequence"}),
                               Note(6920, {kTape0, "Tapes out of order"}),
                               Note(9234, {"2", kTape0}), Note(9236, {"2", kTape0}),
                               Note(9234, {"3", kTape0}), Note(9236, {"3", kTape0})}));
  // Volume 1 at the switch, volume 3 when found out of order, volume 2 at
  // the next switch, volume 3 at the close.
  const std::vector<orv::SimCartridge*> ejected(
      drive.ejected().begin() + static_cast<std::ptrdiff_t>(ejected_before),
      drive.ejected().end());
  EXPECT_EQ(ejected,
            (std::vector<orv::SimCartridge*>{carts[0], carts[2], carts[1], carts[2]}));
}

// A foreign tape whose first block looks like an EOV trailer is read ahead
// by a block to tell it from data; when it turns out out of order and the
// operator loads the right one, that block must not be served as the new
// tape's first label. Here it is a valid VOL1 of volume 1, so a stale
// read-ahead would be taken as the label and shift every later block.
TEST_F(TapeSwitchTest, BlockReadAheadOnATapeOutOfOrderIsNotServedFromTheNext) {
  const std::vector<std::string> records = Records(5);
  AddCartridges(1);
  drive.Load(carts[0]);
  ASSERT_EQ(Backup("attended=1", records), -1) << err.text;
  host.messages.clear();

  unsigned char t[orv::kTrailerLen];
  orv::BuildEov1(t);
  orv::BuildEov2(t + 80);
  std::string first(reinterpret_cast<const char*>(t), orv::kTrailerLen);
  first.replace(4, 6, "000003");  // serial: stripe 0, volume 3
  first.resize(kBlock, ' ');
  unsigned char vol1[orv::kVol1Len];
  orv::BuildVol1(vol1, 0, 1);
  std::string second(reinterpret_cast<const char*>(vol1), orv::kVol1Len);
  second.resize(kBlock, ' ');
  orv::SimCartridge& foreign = tapes.AddCartridge("foreign", uint64_t(1) << 30);
  foreign.records = {{false, first}, {false, second}, {true, ""}};

  drive.Eject();
  drive.Load(&foreign);
  host.on_notice = [&](const Message& m) {
    if (m.id != 9234) return;
    drive.Eject();
    drive.Load(carts[0]);
  };
  EXPECT_EQ(Restore("attended=1", records), -1) << err.text;
  EXPECT_EQ(host.messages,
            WithSmallCapacity({Err(6920, {kTape0, "bad restore sequence"}),
                               Note(6920, {kTape0, "Tapes out of order"}),
                               Note(9234, {"1", kTape0})}));
}

// The trace of the first switch of a backup and of its restore, with
// DBG_TAPE and DBG_GEN.
TEST_F(TapeSwitchTest, TraceOfASwitch) {
  sim.SetEnv("ORVDBG", "72");
  const std::vector<std::string> records = Records(70);
  AddCartridges(3);
  OperatorServes();
  const auto first_switch = [this](int mode) {
    const std::string from = "Stripe 0 Switching Media (mode " + std::to_string(mode) + ")\n";
    std::vector<std::string> lines;
    bool in = false;
    for (const std::string& l : trace()) {
      in = in || l == from;
      if (!in) continue;
      lines.push_back(l);
      if (l.rfind("Stripe 0 Reopen sts", 0) == 0) break;
    }
    return lines;
  };

  drive.Load(carts[0]);
  ASSERT_EQ(Backup("attended=1", records), -1);
  EXPECT_EQ(first_switch(1),
            (std::vector<std::string>{
                "Stripe 0 Switching Media (mode 1)\n",
                "Stripe 0 Writing EOV labels\n",
                "Stripe 0 CloseTapeDevice WEOF? Y\n",
                "Stripe 0 Wrote 2 EOF marks\n",
                "Stripe 0 Did REWOFFL\n",
                "Stripe 0 close OK\n",
                "Stripe 0 CloseDevice returned 0\n",
                "Stripe 0 WR attended ON, no vols. ReOpen mode 1 Req Vol\n",
                "Stripe 0 OpenDevice mode 1\n",
                "Stripe 0 OpenTapeDev mode 1\n",
                "Stripe 0 NT blocksize set to 4096\n",
                "Stripe 0 Tape write protected? N\n",
                "Stripe 0 Reopen sts 80\n",
            }));

  sim.ClearStdout();
  orvtest::ForgetTraceRepeats();
  drive.Load(carts[0]);
  ASSERT_EQ(Restore("attended=1", records), -1);
  EXPECT_EQ(first_switch(0),
            (std::vector<std::string>{
                "Stripe 0 Switching Media (mode 0)\n",
                "Stripe 0 CloseTapeDevice WEOF? N\n",
                "Stripe 0 Did REWOFFL\n",
                "Stripe 0 close OK\n",
                "Stripe 0 CloseDevice returned 0\n",
                "Stripe 0 RD attended ON. ReOpen mode 0 Req Vol\n",
                "Stripe 0 OpenDevice mode 0\n",
                "Stripe 0 OpenTapeDev mode 0\n",
                "Stripe 0 NT blocksize set to 4096\n",
                "Stripe 0 Reopen sts 0\n",
            }));

  // From an unattended stacker: nobody asked, one volume fewer left.
  sim.ClearStdout();
  orvtest::ForgetTraceRepeats();
  drive.Eject();
  drive.SetStacker(carts);
  ASSERT_EQ(Backup("attended=0;stacker=3", records), -1);
  EXPECT_EQ(first_switch(1),
            (std::vector<std::string>{
                "Stripe 0 Switching Media (mode 1)\n",
                "Stripe 0 Writing EOV labels\n",
                "Stripe 0 CloseTapeDevice WEOF? Y\n",
                "Stripe 0 Wrote 2 EOF marks\n",
                "Stripe 0 Did REWOFFL\n",
                "Stripe 0 close OK\n",
                "Stripe 0 CloseDevice returned 0\n",
                "Stripe 0 WR attended OFF 2 vols left. ReOpen mode 1\n",
                "Stripe 0 OpenDevice mode 1\n",
                "Stripe 0 decrementing nvols 1 of 3 left\n",
                "Stripe 0 OpenTapeDev mode 1\n",
                "Stripe 0 NT blocksize set to 4096\n",
                "Stripe 0 Tape write protected? N\n",
                "Stripe 0 Reopen sts 80\n",
            }));
}

TEST_F(TapeSwitchTest, FailedFilemarksOrUnloadEndTheSwitchAndTheHandle) {
  // Without its filemarks or its unload the full volume is not ended and
  // the stacker would not move on: the write fails, every later transfer
  // fails with the same message, and the drive is closed by orv_close.
  struct Case {
    const char* what;
    orv::FaultOs::Op op;
  };
  for (const Case& c : std::vector<Case>{{"filemarks", orv::FaultOs::Op::kTapemark},
                                         {"unload", orv::FaultOs::Op::kPrepareTape}}) {
    SCOPED_TRACE(c.what);
    orv::FaultOs faults(&sim);
    orv::ScopedOs guard(&faults);
    carts.clear();
    AddCartridges(3);
    drive.SetStacker(carts);
    host.messages.clear();
    faults.Add(orv::FaultOs::Fault{c.op, "", 1, orv::ERR_IO_DEVICE, false, -1});
    void* h = nullptr;
    const std::vector<std::string> records = Records(70);
    int failed = Backup("attended=0;stacker=3", records, &h);
    ASSERT_GE(failed, 0);
    ASSERT_NE(h, nullptr);
    const Message fm = Err(6931, {kTape0, orvtest::SysText(orv::ERR_IO_DEVICE)});
    EXPECT_EQ(host.errors(), (Messages{fm}));
    EXPECT_EQ(orv_write(h, "x", 1, &err, 0), -1);
    EXPECT_EQ(host.errors().back(), fm);
    EXPECT_EQ(orv_close(h, 0, &err), -1);
    EXPECT_EQ(drive.open_handles(), 0);
    EXPECT_EQ(carts[1]->records.size(), 0u);  // nothing behind the failure
  }
}

}  // namespace
