#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "handle/handle_list.h"
#include "orvbr.h"
#include "osapi/fault/fault_os.h"
#include "support/fixtures.h"
#include "support/handles.h"
#include "support/volumes.h"

namespace {

using orvtest::Err;
using orvtest::Header;
using orvtest::Message;
using orvtest::Request;
using orvtest::SimTest;
using orvtest::Trailer;
using orvtest::TrailerRecord;
using orvtest::VolumeFile;
using Messages = std::vector<Message>;
using Fault = orv::FaultOs::Fault;
using Op = orv::FaultOs::Op;

const char kDev[] = "C:\\work\\s";
// 256 KB volumes: 262,144 bytes, 261,916 of them after the header labels.
const int kRoom = 262144 - 228;

std::string Data(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919 + seed * 104729) >> 3);
  return s;
}

std::string Vol(int n) { return std::string(kDev) + "." + std::to_string(n); }

class DiskSwitchTest : public SimTest {
 protected:
  void* Open(int mode, const std::string& extra = "") {
    req_.reset(new Request({std::string("devname=") + kDev +
                            ";dbtype=KTXn;capacity=256" + extra}));
    return orv_open(0, req_->get(), mode, &err, 0);
  }
  // Writes every record; true when all were accepted.
  bool Backup(const std::vector<std::string>& records, const std::string& extra = "") {
    void* h = Open(1, extra);
    if (!h) return false;
    bool ok = true;
    for (const std::string& r : records)
      ok = ok && orv_write(h, r.data(), static_cast<int>(r.size()), &err, 0) == 0;
    return orv_close(h, 0, &err) == 0 && ok;
  }
  // Reads the records back with the same lengths and compares them.
  void ExpectRestore(const std::vector<std::string>& records) {
    void* h = Open(0);
    ASSERT_NE(h, nullptr);
    for (size_t i = 0; i < records.size(); ++i) {
      std::string back(records[i].size(), '?');
      ASSERT_EQ(orv_read(h, &back[0], static_cast<int>(back.size()), &err, 0), 0)
          << "record " << i << ": " << err.text;
      ASSERT_EQ(back, records[i]) << "record " << i;
    }
    EXPECT_EQ(orv_close(h, 0, &err), 0);
  }
  std::unique_ptr<Request> req_;
};

TEST_F(DiskSwitchTest, FullVolumeEndsWithEovAndTheBufferGoesWholeOnTheNext) {
  std::vector<std::string> records = {Data(200000, 1), Data(65536, 2), Data(100, 3)};
  ASSERT_TRUE(Backup(records));
  EXPECT_EQ(sim.File(Vol(1)), Header(0, 1) + records[0] + TrailerRecord(Trailer::kEov));
  EXPECT_EQ(sim.File(Vol(2)),
            Header(0, 2) + records[1] + records[2] + TrailerRecord(Trailer::kEof));
  EXPECT_FALSE(sim.HasFile(Vol(3)));
  EXPECT_TRUE(host.messages.size() == 1 && host.messages[0].id == 9237);  // capacity only
  ExpectRestore(records);
  EXPECT_EQ(host.messages.size(), 2u);  // again only the capacity notice
}

TEST_F(DiskSwitchTest, VolumeLayoutByteOffsets) {
  for (int stripe : {2, 12}) {
    SCOPED_TRACE(stripe);
    std::string dev = "C:\\work\\v" + std::to_string(stripe);
    std::vector<std::string> table(static_cast<size_t>(stripe) + 1, "");
    table[static_cast<size_t>(stripe)] = "devname=" + dev + ";dbtype=KTXn;capacity=256";
    Request req(table);
    void* h = orv_open(stripe, req.get(), 1, &err, 0);
    ASSERT_NE(h, nullptr);
    std::string rec = Data(100000, 5);
    for (int i = 0; i < 7; ++i) ASSERT_EQ(orv_write(h, rec.data(), 100000, &err, 0), 0);
    ASSERT_EQ(orv_close(h, 0, &err), 0);
    for (int vol = 1; vol <= 4; ++vol) {
      SCOPED_TRACE(vol);
      std::string f = sim.File(dev + "." + std::to_string(vol));
      char serial[32];
      std::snprintf(serial, sizeof serial, "VOL1%02d%04d ", stripe, vol);
      EXPECT_EQ(f.substr(0, 11), serial);
      EXPECT_EQ(f[79], '4');
      EXPECT_EQ(f.substr(80, 4), "HDR1");
      EXPECT_EQ(f.substr(140, 8), "        ");
      EXPECT_EQ(f.substr(148, 5), "HDR2F");
      EXPECT_EQ(f.substr(228, 100), rec.substr(0, 100));
      size_t n = vol < 4 ? 2 : 1;  // two records a volume, one on the last
      ASSERT_EQ(f.size(), 228 + n * 100000 + 160);
      EXPECT_EQ(f.substr(f.size() - 160, 4), vol < 4 ? "EOV1" : "EOF1");
      EXPECT_EQ(f.substr(f.size() - 80, 5), vol < 4 ? "EOV2F" : "EOF2F");
    }
  }
}

TEST_F(DiskSwitchTest, MissingNextVolume) {
  std::vector<std::string> records = {Data(200000, 1), Data(200000, 2)};
  ASSERT_TRUE(Backup(records));
  sim.RemoveFile(Vol(2));
  host.messages.clear();
  void* h = Open(0);
  ASSERT_NE(h, nullptr);
  std::string back(200000, '?');
  ASSERT_EQ(orv_read(h, &back[0], 200000, &err, 0), 0);
  EXPECT_EQ(orv_read(h, &back[0], 200000, &err, 0), -1);
  EXPECT_EQ(host.errors(),
            (Messages{Err(6920, {Vol(2), "The system cannot find the file specified."})}));
  orv_close(h, 0, &err);
}

TEST_F(DiskSwitchTest, EveryShortLengthLandingAtAVolumeEndComesBack) {
  // Volume k ends with a filler that leaves L - 1 bytes, so the write of L
  // bytes starts volume k + 1.
  std::vector<std::string> records;
  int left = kRoom;
  for (int L = 1; L <= 160; ++L) {
    records.push_back(Data(static_cast<size_t>(left - (L - 1)), static_cast<unsigned>(L)));
    records.push_back(Data(static_cast<size_t>(L), static_cast<unsigned>(L + 500)));
    left = kRoom - L;
  }
  ASSERT_TRUE(Backup(records));
  EXPECT_TRUE(sim.HasFile(Vol(161)));
  EXPECT_FALSE(sim.HasFile(Vol(162)));
  ExpectRestore(records);
}

TEST_F(DiskSwitchTest, WriteThatFitsNoVolumeFailsAtOnce) {
  void* h = Open(1);
  ASSERT_NE(h, nullptr);
  std::string big = Data(kRoom + 1, 9);
  EXPECT_EQ(orv_write(h, big.data(), kRoom + 1, &err, 0), -1);
  // Told as a capacity too small for the record, not as a full disk.
  EXPECT_EQ(host.errors(),
            (Messages{Err(6934, {kDev, "volume capacity too small for the record"})}));
  EXPECT_FALSE(sim.HasFile(Vol(2)));
  // The stripe is still usable: exactly the room of a volume fits.
  EXPECT_EQ(orv_write(h, big.data(), kRoom, &err, 0), 0);
  EXPECT_EQ(orv_close(h, 0, &err), 0);
}

TEST_F(DiskSwitchTest, StackerLimitsTheVolumes) {
  void* h = Open(1, ";stacker=2");
  ASSERT_NE(h, nullptr);
  std::string rec = Data(200000, 4);
  EXPECT_EQ(orv_write(h, rec.data(), 200000, &err, 0), 0);
  EXPECT_EQ(orv_write(h, rec.data(), 200000, &err, 0), 0);  // second volume
  EXPECT_EQ(orv_write(h, rec.data(), 200000, &err, 0), -1);
  EXPECT_EQ(host.errors(), (Messages{Err(6939, {kDev})}));
  EXPECT_EQ(orv_get_last_error(h), 6939);
  orv_close(h, 0, &err);
}

TEST_F(DiskSwitchTest, ReadingPastTheEndOfTheStripe) {
  std::vector<std::string> records = {Data(1000, 1)};
  ASSERT_TRUE(Backup(records));
  for (int len : {10, 160, 500}) {
    SCOPED_TRACE(len);
    host.messages.clear();
    void* h = Open(0);
    ASSERT_NE(h, nullptr);
    std::string back(1000, '?');
    ASSERT_EQ(orv_read(h, &back[0], 1000, &err, 0), 0);
    EXPECT_EQ(orv_read(h, &back[0], len, &err, 0), -1);
    EXPECT_EQ(host.errors(), (Messages{Err(6935, {kDev, "Reached the end of the file."})}));
    orv_close(h, 0, &err);
  }
}

TEST_F(DiskSwitchTest, ReadRunningIntoTheTrailerGetsNoTrailerBytes) {
  std::vector<std::string> records = {Data(1000, 1)};
  ASSERT_TRUE(Backup(records));
  host.messages.clear();
  void* h = Open(0);
  ASSERT_NE(h, nullptr);
  std::string back(1100, '?');
  EXPECT_EQ(orv_read(h, &back[0], 1100, &err, 0), -1);
  EXPECT_EQ(host.errors(), (Messages{Err(6935, {kDev, "Reached the end of the file."})}));
  EXPECT_EQ(back.substr(1000), std::string(100, '?'));
  orv_close(h, 0, &err);
}

TEST_F(DiskSwitchTest, CutOffVolumeFile) {
  std::vector<std::string> records = {Data(200000, 1), Data(200000, 2)};
  ASSERT_TRUE(Backup(records));
  sim.MutableFile(Vol(1))->resize(228 + 150000);
  host.messages.clear();
  void* h = Open(0);
  ASSERT_NE(h, nullptr);
  std::string back(200000, '?');
  EXPECT_EQ(orv_read(h, &back[0], 200000, &err, 0), -1);
  EXPECT_EQ(host.errors(), (Messages{Err(6935, {kDev, "Reached the end of the file."})}));
  orv_close(h, 0, &err);
}

TEST_F(DiskSwitchTest, MissingEofTrailerStillRestores) {
  // A close whose trailer could not be written leaves the data complete.
  std::vector<std::string> records = {Data(300, 1), Data(50, 2)};
  ASSERT_TRUE(Backup(records));
  std::string* f = sim.MutableFile(Vol(1));
  f->resize(f->size() - 160);
  ExpectRestore(records);
}

TEST_F(DiskSwitchTest, DiskFullIsWaitedOutAndNothingIsWrittenTwice) {
  orv::FaultOs faults(&sim);
  orv::ScopedOs guard(&faults);
  // Data writes: the 5th write call comes back in part, the next three
  // find no space, then the disk has room again.
  faults.Add(Fault{Op::kWrite, "", 5, 0, false, 1000});
  faults.Add(Fault{Op::kWrite, "", 6, orv::ERR_DISK_FULL, false, -1});
  faults.Add(Fault{Op::kWrite, "", 7, orv::ERR_DISK_FULL, false, -1});
  faults.Add(Fault{Op::kWrite, "", 8, 0, false, 0});
  faults.Add(Fault{Op::kWrite, "", 9, 0, false, 77});
  std::vector<std::string> records = {Data(5000, 1), Data(3000, 2), Data(10, 3)};
  ASSERT_TRUE(Backup(records));
  EXPECT_EQ(sim.File(Vol(1)),
            Header(0, 1) + records[0] + records[1] + records[2] + TrailerRecord(Trailer::kEof));
  // Each of the three writes that found no room waited before its retry,
  // though there was room at every measurement.
  EXPECT_EQ(sim.elapsed_ms(), 30000u);
  ExpectRestore(records);
}

TEST_F(DiskSwitchTest, DiskFullWaitsForSpace) {
  std::vector<std::string> records = {Data(20000, 1), Data(20000, 2)};
  sim.SetFreeSpace(228 + 20000 + 5000);
  sim.on_sleep = [this] {
    if (sim.elapsed_ms() == 25000) sim.SetFreeSpace(1 << 20);
  };
  ASSERT_TRUE(Backup(records));
  EXPECT_EQ(sim.elapsed_ms(), 30000u);
  ExpectRestore(records);
}

TEST_F(DiskSwitchTest, DiskFullCancelledGivesUp) {
  sim.SetFreeSpace(228 + 100);
  void* h = Open(1);
  ASSERT_NE(h, nullptr);
  host.cancel = [this] { return sim.elapsed_ms() >= 40000; };
  std::string rec = Data(1000, 1);
  EXPECT_EQ(orv_write(h, rec.data(), 1000, &err, 0), -1);
  EXPECT_EQ(host.errors(), (Messages{Err(6937, {kDev})}));
  orv_close(h, 0, &err);
}

TEST_F(DiskSwitchTest, FullDiskAtASwitchIsWaitedOutAndReportedWhenGivenUp) {
  // The EOV trailer, or the next volume's labels, meet a full disk: the
  // switch waits for room like a data write; a cancel ends it with 6937,
  // and the handle refuses every later transfer with the same message.
  struct Case {
    const char* what;
    size_t free_after_first;  // free space once volume 1 holds its record
    bool cancel;
  };
  for (const Case& c : std::vector<Case>{{"no room for the EOV trailer", 0, true},
                                         {"no room for the next labels", 160 + 100, true},
                                         {"room comes back", 160 + 100, false}}) {
    SCOPED_TRACE(c.what);
    host.messages.clear();
    sim.SetFreeSpace(1 << 30);
    void* h = Open(1);
    ASSERT_NE(h, nullptr);
    std::string rec = Data(200000, 1);
    ASSERT_EQ(orv_write(h, rec.data(), 200000, &err, 0), 0);
    sim.SetFreeSpace(c.free_after_first);
    uint64_t start = sim.elapsed_ms();
    host.cancel = [&] { return c.cancel && sim.elapsed_ms() - start >= 60000; };
    sim.on_sleep = [&] {
      if (!c.cancel && sim.elapsed_ms() - start == 30000) sim.SetFreeSpace(1 << 30);
    };
    int r = orv_write(h, rec.data(), 200000, &err, 0);
    sim.on_sleep = nullptr;
    host.cancel = nullptr;
    EXPECT_GE(sim.elapsed_ms() - start, 30000u);
    if (c.cancel) {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(host.errors(), (Messages{Err(6937, {kDev})}));
      EXPECT_STREQ(err.text, ("6937|" + std::string(kDev)).c_str());
      host.messages.clear();
      EXPECT_EQ(orv_write(h, "x", 1, &err, 0), -1);
      EXPECT_EQ(host.errors(), (Messages{Err(6937, {kDev})}));
      EXPECT_EQ(orv_close(h, 0, &err), -1);
    } else {
      EXPECT_EQ(r, 0);
      EXPECT_TRUE(host.errors().empty());
      EXPECT_EQ(orv_close(h, 0, &err), 0);
      ExpectRestore({rec, rec});
    }
    EXPECT_EQ(sim.open_handles(), 0u);
  }
}

TEST_F(DiskSwitchTest, InterruptedCallsAreRepeatedOthersReported) {
  orv::FaultOs faults(&sim);
  orv::ScopedOs guard(&faults);
  faults.Add(Fault{Op::kWrite, "", 4, orv::ERR_OPERATION_ABORTED, false, -1});
  faults.Add(Fault{Op::kWrite, "", 5, orv::ERR_IO_INCOMPLETE, false, -1});
  std::vector<std::string> records = {Data(100, 1)};
  ASSERT_TRUE(Backup(records));
  faults.Clear();
  faults.Add(Fault{Op::kRead, "", 4, orv::ERR_OPERATION_ABORTED, false, -1});
  ExpectRestore(records);
  EXPECT_TRUE(host.errors().empty());

  faults.Clear();
  faults.Add(Fault{Op::kRead, "", 4, orv::ERR_ACCESS_DENIED, false, -1});
  void* h = Open(0);
  ASSERT_NE(h, nullptr);
  std::string back(100, '?');
  EXPECT_EQ(orv_read(h, &back[0], 100, &err, 0), -1);
  EXPECT_EQ(host.errors(), (Messages{Err(6935, {kDev, "Access is denied."})}));
  orv_close(h, 0, &err);
}

TEST_F(DiskSwitchTest, WritesOnADiskThatStaysFullWaitBeforeEveryRetry) {
  // The write is refused for space though the free-space query finds room
  // (a quota or a file-size limit): each retry waits, the cancel is polled
  // during the wait, and the cancel ends it with 6937.
  orv::FaultOs faults(&sim);
  orv::ScopedOs guard(&faults);
  void* h = Open(1);
  ASSERT_NE(h, nullptr);
  faults.Add(Fault{Op::kWrite, "", 1, orv::ERR_DISK_FULL, true, -1});
  const uint64_t start = sim.elapsed_ms();
  host.cancel = [&] { return sim.elapsed_ms() - start >= 60000 || host.cancel_polls > 1000; };
  host.messages.clear();
  EXPECT_EQ(orv_write(h, "abcd", 4, &err, 0), -1);
  EXPECT_EQ(host.errors(), (Messages{Err(6937, {kDev})}));
  EXPECT_EQ(sim.elapsed_ms() - start, 60000u);
  EXPECT_LE(faults.fired(0), 8);  // one try for every ten seconds, about
  EXPECT_GE(host.cancel_polls, 60);
  host.cancel = nullptr;
  faults.Clear();
  EXPECT_EQ(orv_close(h, 0, &err), 0);
}

TEST_F(DiskSwitchTest, AttendedRestoreWaitsBetweenLooksAtAnOutOfOrderVolume) {
  std::vector<std::string> records = {Data(200000, 1), Data(200000, 2), Data(200000, 3)};
  ASSERT_TRUE(Backup(records));
  sim.SetFile(Vol(2), sim.File(Vol(3)));
  void* h = Open(0);
  ASSERT_NE(h, nullptr);
  int rounds = 0;
  host.on_notice = [&](const Message& m) { rounds += m.id == 9234; };
  const uint64_t start = sim.elapsed_ms();
  host.cancel = [&] { return sim.elapsed_ms() - start >= 30000 || host.cancel_polls > 1000; };
  std::string back(200000, '?');
  ASSERT_EQ(orv_read(h, &back[0], 200000, &err, 0), 0);
  EXPECT_EQ(orv_read(h, &back[0], 200000, &err, 0), -1);
  EXPECT_EQ(host.errors().back().id, 6932);
  // Five seconds between looks: the operator has time, and the cancel ends
  // the wait within a second.
  EXPECT_EQ(sim.elapsed_ms() - start, 30000u);
  EXPECT_EQ(rounds, 6);
  host.cancel = nullptr;
  EXPECT_EQ(orv_close(h, 0, &err), 0);
}

TEST_F(DiskSwitchTest, ARefusedVolumeDoesNotFixTheStripe) {
  // Stripe 1 first finds stripe 2's second volume in its place; once the
  // operator puts its own first volume there, the restore goes on.
  sim.SetFile("C:\\work\\t1.1", VolumeFile(2, 2, "theirs", Trailer::kEof));
  Request req({"devname=C:\\work\\t0;dbtype=KTXn", "devname=C:\\work\\t1;dbtype=KTXn"});
  host.on_notice = [&](const Message& m) {
    if (m.id == 9234) sim.SetFile("C:\\work\\t1.1", VolumeFile(1, 1, "ours", Trailer::kEof));
  };
  void* h = orv_open(1, req.get(), 0, &err, 0);
  ASSERT_NE(h, nullptr) << err.text;
  std::string back(4, '?');
  EXPECT_EQ(orv_read(h, &back[0], 4, &err, 0), 0);
  EXPECT_EQ(back, "ours");
  EXPECT_EQ(orv_close(h, 0, &err), 0);
}

TEST_F(DiskSwitchTest, NoVolumeAfter9999) {
  // The serial holds four digits of volume number: volume 9999 is written,
  // the switch past it fails the write, and the handle stays failed.
  void* h = Open(1);
  ASSERT_NE(h, nullptr);
  orvtest::FindHandle(h)->tape_no = 9998;
  std::string rec = Data(200000, 1);
  ASSERT_EQ(orv_write(h, rec.data(), 200000, &err, 0), 0);
  ASSERT_EQ(orv_write(h, rec.data(), 200000, &err, 0), 0);  // volume 9999
  EXPECT_EQ(sim.File(Vol(9999)).substr(0, 10), "VOL1009999");
  host.messages.clear();
  EXPECT_EQ(orv_write(h, rec.data(), 200000, &err, 0), -1);
  EXPECT_EQ(orv_write(h, "x", 1, &err, 0), -1);
  EXPECT_EQ(host.errors(), (Messages{Err(6936, {kDev}), Err(6936, {kDev})}));
  EXPECT_FALSE(sim.HasFile(Vol(10000)));
  EXPECT_EQ(orv_close(h, 0, &err), -1);
  EXPECT_EQ(sim.open_handles(), 0u);
}

TEST_F(DiskSwitchTest, AFullVolumeThatDoesNotCloseFailsTheSwitch) {
  orv::FaultOs faults(&sim);
  orv::ScopedOs guard(&faults);
  void* h = Open(1);
  ASSERT_NE(h, nullptr);
  std::string rec = Data(200000, 1);
  ASSERT_EQ(orv_write(h, rec.data(), 200000, &err, 0), 0);
  faults.Add(Fault{Op::kClose, "", 1, orv::ERR_IO_DEVICE, false, -1});
  host.messages.clear();
  EXPECT_EQ(orv_write(h, rec.data(), 200000, &err, 0), -1);
  const Message closing = Err(6921, {kDev, orvtest::SysText(orv::ERR_IO_DEVICE)});
  EXPECT_EQ(host.errors(), (Messages{closing}));
  EXPECT_FALSE(sim.HasFile(Vol(2)));
  EXPECT_EQ(orv_write(h, "x", 1, &err, 0), -1);
  EXPECT_EQ(host.errors().back(), closing);
  EXPECT_EQ(orv_close(h, 0, &err), -1);
  EXPECT_EQ(sim.open_handles(), 0u);
}

// Every ReadFile the library makes: where it put the bytes and how many.
class ReadLog : public orv::OsWrapper {
 public:
  using OsWrapper::OsWrapper;
  struct Read {
    const char* at;
    uint32_t bytes;
  };
  bool ReadFile(orv::OsHandle h, void* buf, uint32_t count, uint32_t* done,
                uint32_t* error) override {
    bool ok = OsWrapper::ReadFile(h, buf, count, done, error);
    if (ok) reads.push_back({static_cast<const char*>(buf), *done});
    return ok;
  }
  std::vector<Read> reads;
};

// The bytes of a record on disk go from the file straight into the
// caller's buffer, one ReadFile a piece of a volume, with no read ahead;
// only the trailer and the next volume's labels are read elsewhere.
TEST_F(DiskSwitchTest, RecordsAreReadStraightIntoTheCallersBuffer) {
  // Two 100,000-byte records fill a volume: the second ends at its trailer.
  std::vector<std::string> records(3);
  for (unsigned i = 0; i < 3; ++i) records[i] = Data(100000, i + 1);
  ASSERT_TRUE(Backup(records));
  const std::string all = records[0] + records[1] + records[2];
  using Piece = std::pair<int, int>;  // offset in the caller's buffer, bytes
  struct Read {
    int length;
    std::vector<Piece> pieces;
    bool switches;  // the read crosses into the next volume
  };
  const struct {
    const char* name;
    std::vector<Read> reads;
  } cases[] = {
      {"record by record",
       {{100000, {{0, 100000}}, false},
        {100000, {{0, 100000}}, false},  // ends exactly at the trailer
        {100000, {{0, 100000}}, true}}},  // starts there
      {"a read split by the volume end",
       {{150000, {{0, 150000}}, false},
        {150000, {{0, 50000}, {50000, 100000}}, true}}},
      {"the whole stripe at once",
       {{300000, {{0, 200000}, {200000, 100000}}, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadLog log(&faults);
    orv::ScopedOs guard(&log);
    void* h = Open(0);
    ASSERT_NE(h, nullptr);
    size_t done = 0;
    for (const Read& r : c.reads) {
      std::string back(static_cast<size_t>(r.length), '?');
      const char* begin = &back[0];
      log.reads.clear();
      ASSERT_EQ(orv_read(h, &back[0], r.length, &err, 0), 0) << err.text;
      EXPECT_EQ(back, all.substr(done, back.size()));
      done += back.size();
      std::vector<Piece> pieces;
      size_t elsewhere = 0;
      for (const ReadLog::Read& x : log.reads) {
        if (x.at >= begin && x.at < begin + r.length)
          pieces.push_back({static_cast<int>(x.at - begin), static_cast<int>(x.bytes)});
        else
          ++elsewhere;
      }
      EXPECT_EQ(pieces, r.pieces) << "read at " << done - back.size();
      EXPECT_EQ(elsewhere > 0, r.switches) << "read at " << done - back.size();
    }
    EXPECT_EQ(orv_close(h, 0, &err), 0);
  }
}

}  // namespace
