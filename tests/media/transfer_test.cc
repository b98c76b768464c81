/*
 * Sends data through WriteDevice and ReadDevice to a simulated tape and a simulated disk, and
 * compares the result, io_status, spaceleft, messages and trace for the different ways a transfer
 * can end. Both fixtures open their device for writing in the constructor and set spaceleft by
 * hand, since writes are charged against it. On tape, data travel in whole padded blocks, and the
 * tape must be rewound before it is read. On disk, bytes are written as they are, and OS errors
 * come from a fault layer that a test puts over the simulation after the fixture's open.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "labels/labels.h"
#include "media/media.h"
#include "osapi/fault/fault_os.h"
#include "support/fixtures.h"
#include "support/handles.h"
#include "support/tape_fixture.h"

namespace {

using orvtest::Err;
using orvtest::Message;
using orvtest::SimTest;
using orvtest::TapeTest;
using orvtest::TestHandle;
using Messages = std::vector<Message>;
using Fault = orv::FaultOs::Fault;
using Op = orv::FaultOs::Op;


// Byte i is (131 * i + 7 * seed) mod 256, so seed 1 starts 7, 138, 13. Texts made with
// neighbouring seeds differ at each position, which shows up data of one write returned for
// another.
std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) & 0xFF);
  return s;
}

// The drive takes blocks of any length (variable-block mode), so that the
// cartridge shows exactly the blocks the library wrote.
class TapeTransferTest : public TapeTest {
 protected:
  TapeTransferTest() : h("devname=\\\\.\\Tape0;dbtype=KTXn", 0, &err) {
    AddCartridges(1);
    drive.media_block = 0;
    drive.Load(carts[0]);
    EXPECT_EQ(orv::OpenDeviceFile(h.get(), 1), 0);
    h->spaceleft = static_cast<int64_t>(h->capacity);
  }
  orv::SimCartridge& tape() { return *carts[0]; }
  // Back to the start of the tape, as the reading side finds it.
  void Rewind() {
    drive.Eject();
    drive.Load(carts[0]);
  }
  // Built after the drive, the cartridge and err of the base class, and destroyed before them, as
  // it uses all three.
  TestHandle h;
};

TEST_F(TapeTransferTest, LabelIsOneWholeBlock) {
  unsigned char vol1[80];
  orv::BuildVol1(vol1, 0, 1);
  int64_t before = h->spaceleft;
  // The last argument marks a label. Its 80 bytes go out as a block of the full 65536, and that
  // much is charged to spaceleft, while the call returns the 80 it was given.
  EXPECT_EQ(orv::WriteDevice(h.get(), vol1, 80, 1), 80);
  ASSERT_EQ(tape().blocks(), 1u);
  EXPECT_EQ(tape().block(0).size(), 65536u);
  EXPECT_EQ(tape().block(0).substr(0, 80), std::string(reinterpret_cast<char*>(vol1), 80));
  EXPECT_EQ(h->spaceleft, before - 65536);
}

TEST_F(TapeTransferTest, WritesAndReadsWithTheSameLengthsRoundTrip) {
  h->blocksize = 4096;
  const std::vector<int> lengths = {4096, 100, 10000, 0, 8192, 1, 4095, 4097};
  std::vector<std::string> data;
  for (size_t i = 0; i < lengths.size(); ++i) {
    data.push_back(Pattern(static_cast<size_t>(lengths[i]), static_cast<unsigned>(i)));
    ASSERT_EQ(orv::WriteDevice(h.get(), data[i].data(), lengths[i], 0), lengths[i]);
  }
  // ceil(n / B) blocks, at least one, each of exactly B bytes
  size_t blocks = 0;
  // For the list above 1 + 1 + 3 + 1 + 2 + 1 + 1 + 2 = 12 blocks; an empty write takes one too.
  for (int n : lengths) blocks += n == 0 ? 1 : static_cast<size_t>((n + 4095) / 4096);
  ASSERT_EQ(tape().blocks(), blocks);
  for (size_t i = 0; i < blocks; ++i) ASSERT_EQ(tape().block(i).size(), 4096u);
  // 10000 bytes: the third block holds the 1808-byte tail, then padding
  EXPECT_EQ(tape().block(4).substr(0, 1808), data[2].substr(8192));
  Rewind();

  for (size_t i = 0; i < lengths.size(); ++i) {
    SCOPED_TRACE(lengths[i]);
    std::string back(static_cast<size_t>(lengths[i]), '?');
    ASSERT_EQ(orv::ReadDevice(h.get(), &back[0], lengths[i]), lengths[i]);
    EXPECT_EQ(back, data[i]);
  }
  // The empty read has moved past its block as well; otherwise the reads after it would have been
  // one block behind.
  EXPECT_EQ(drive.position(), tape().records.size());
  EXPECT_EQ(h->io_status, orv::ST_OK);
}

TEST_F(TapeTransferTest, EndOfVolumeBlockBeforeTheEndOfTheData) {
  unsigned char rec[160];
  orv::BuildEov1(rec);
  orv::BuildEov2(rec + 80);
  ASSERT_EQ(orv::WriteDevice(h.get(), rec, 160, 1), 160);
  // Any read that starts at the trailer delivers nothing and says ST_EOV.
  for (int len : {0, 1000, 65536, 70000}) {
    SCOPED_TRACE(len);
    Rewind();
    // The status left by the pass before would otherwise satisfy the check below.
    h->io_status = orv::ST_OK;
    std::string buf(static_cast<size_t>(len), '?');
    EXPECT_EQ(orv::ReadDevice(h.get(), &buf[0], len), 0);
    EXPECT_EQ(h->io_status, orv::ST_EOV);
    // A read shorter than a block must leave the caller's buffer alone. From 65536 bytes on the
    // test makes no demand on the contents.
    if (len < 65536) {
      EXPECT_EQ(buf, std::string(static_cast<size_t>(len), '?'));
    }
    EXPECT_EQ(trace().back(), "Stripe 0 at EOV\n");
  }
}

// The EOV block gives 0 and a status; the EOF block makes the read fail with -1 and a message,
// even when just 10 bytes are asked for.
TEST_F(TapeTransferTest, ReadingTheEofBlockIsPastTheEndOfTheStripe) {
  unsigned char rec[160];
  orv::BuildEof1(rec);
  orv::BuildEof2(rec + 80);
  for (int len : {10, 160, 65536, 70000}) {
    SCOPED_TRACE(len);
    host.messages.clear();
    Rewind();
    ASSERT_EQ(orv::WriteDevice(h.get(), rec, 160, 1), 160);
    Rewind();
    std::string buf(static_cast<size_t>(len), '?');
    EXPECT_EQ(orv::ReadDevice(h.get(), &buf[0], len), -1);
    EXPECT_EQ(host.errors(), (Messages{Err(6935, {"\\\\.\\Tape0", "Reached the end of the file."})}));
    EXPECT_EQ(h->os_error, 38);
  }
}

TEST_F(TapeTransferTest, ShortWriteIsTheEndOfTheTape) {
  h->blocksize = 1024;
  tape().capacity = 2 * 1024 + 512;  // the third block comes back half written
  // 3000 bytes make blocks of 1024, 1024 and 952 padded to 1024. The tape has room for 512 bytes
  // of the third, so the call returns -1, not the 2048 that got through.
  std::string data = Pattern(3000, 1);
  int64_t before = h->spaceleft;
  EXPECT_EQ(orv::WriteDevice(h.get(), data.data(), 3000, 0), -1);
  EXPECT_EQ(h->io_status, orv::ST_EOT);
  EXPECT_EQ(host.errors(), (Messages{Err(6934, {"\\\\.\\Tape0", "Reached EOT when size set"})}));
  EXPECT_EQ(h->spaceleft, before - 2048);  // the two whole blocks stay deducted
  EXPECT_EQ(trace().back(),
            "Stripe 0 assumed EOT due to short write  (512 of 1024) capacity "
            "1610612736 spaceleft " + std::to_string(before - 2048) + "\n");
}

class DiskTransferTest : public SimTest {
 protected:
  DiskTransferTest() : h("devname=C:\\work\\d;dbtype=KTXn", 0, &err) {
    EXPECT_EQ(orv::OpenDeviceFile(h.get(), 1), 0);
    h->spaceleft = 1000;
  }
  TestHandle h;
};

TEST_F(DiskTransferTest, CapacityCheck) {
  sim.ClearStdout();
  h->dbgflags = orv::DBG_XFER;
  std::string data(1001, 'x');
  // One byte more than the 1000 left: the whole write is refused, and nothing of it reaches the
  // file. The 1000 bytes after it fit exactly.
  EXPECT_EQ(orv::WriteDevice(h.get(), data.data(), 1001, 0), 0);
  EXPECT_EQ(h->io_status, orv::ST_FULL);
  EXPECT_EQ(sim.File("C:\\work\\d.1"), "");
  EXPECT_EQ(orv::WriteDevice(h.get(), data.data(), 1000, 0), 1000);
  EXPECT_EQ(h->spaceleft, 0);
  EXPECT_EQ(orv::WriteDevice(h.get(), data.data(), 160, 1), 160);  // labels: never refused
  EXPECT_EQ(h->spaceleft, -160);
  // After the labels -160 bytes are left, so even an empty write counts as full.
  EXPECT_EQ(orv::WriteDevice(h.get(), data.data(), 0, 0), 0);
  EXPECT_EQ(h->io_status, orv::ST_FULL);

  // The capacity line appears for 0..1048576 bytes left only.
  struct Case {
    int64_t left;
    bool traced;
  };
  for (const Case& c : std::vector<Case>{{1048576, true}, {1048577, false},
                                         {0, true}, {-1, false}}) {
    sim.ClearStdout();
    orvtest::ForgetTraceRepeats();
    h->spaceleft = c.left;
    orv::WriteDevice(h.get(), "ab", 2, 0);
    // With 1048577 left the write succeeds and the first line is a different one, so the text is
    // looked for, not just the presence of a line.
    bool found = !trace().empty() && trace()[0].find("capacity check") != std::string::npos;
    EXPECT_EQ(found, c.traced) << c.left;
  }
  // Still the pass with -1 left: a refused write leaves no WriteFile line either.
  EXPECT_EQ(trace().size(), 0u);
  sim.ClearStdout();
  orvtest::ForgetTraceRepeats();
  h->spaceleft = 5;
  orv::WriteDevice(h.get(), "abc", 3, 0);
  EXPECT_EQ(trace(), (std::vector<std::string>{
                         "Stripe 0 capacity check, total 1610612736 left 5, tobewritten 3\n",
                         "Stripe 0 WriteFile OK wrote 3 of 3\n"}));
}

TEST_F(DiskTransferTest, OsErrorClasses) {
  orv::FaultOs faults(&sim);
  orv::ScopedOs guard(&faults);
  // interrupted twice, then written: no message
  faults.Add(Fault{Op::kWrite, "", 1, orv::ERR_OPERATION_ABORTED, false, -1});
  faults.Add(Fault{Op::kWrite, "", 2, orv::ERR_IO_INCOMPLETE, false, -1});
  // This one call makes three OS writes: aborted, incomplete, done.
  EXPECT_EQ(orv::WriteDevice(h.get(), "abcd", 4, 0), 4);
  EXPECT_TRUE(host.messages.empty());
  EXPECT_EQ(sim.File("C:\\work\\d.1"), "abcd");

  // no space: 0, ST_DISKFULL, no message
  faults.Clear();
  faults.Add(Fault{Op::kWrite, "", 1, orv::ERR_DISK_FULL, false, -1});
  EXPECT_EQ(orv::WriteDevice(h.get(), "efgh", 4, 0), 0);
  EXPECT_EQ(h->io_status, orv::ST_DISKFULL);
  EXPECT_TRUE(host.messages.empty());

  // anything else: reported with the system's text, or the code where it has none
  faults.Clear();
  faults.Add(Fault{Op::kWrite, "", 1, orv::ERR_IO_DEVICE, false, -1});
  // Such errors are not retried, so the second fault waits for the second WriteDevice call. Code
  // 31 has no text here and appears in the message as the number.
  faults.Add(Fault{Op::kWrite, "", 2, 31, false, -1});
  EXPECT_EQ(orv::WriteDevice(h.get(), "ijkl", 4, 0), -1);
  EXPECT_EQ(orv::WriteDevice(h.get(), "ijkl", 4, 0), -1);
  EXPECT_EQ(host.errors(),
            (Messages{Err(6934, {"C:\\work\\d",
                                 "The request could not be performed because of an I/O "
                                 "device error."}),
                      Err(6934, {"C:\\work\\d", "31"})}));
  EXPECT_EQ(h->os_error, 31);
  EXPECT_EQ(trace().back(), "Stripe 0 WriteFile of 4 failed. lasterr 31\n");

  // a partial write returns its count
  faults.Clear();
  // Error 0 with a last field of 2 lets the write succeed with 2 of its 4 bytes. On disk the short
  // count goes back to the caller; on tape a short write means the end of the tape.
  faults.Add(Fault{Op::kWrite, "", 1, 0, false, 2});
  EXPECT_EQ(orv::WriteDevice(h.get(), "mnop", 4, 0), 2);
}

TEST_F(DiskTransferTest, ReadsRecogniseTheTrailerOnlyWhereItCanBe) {
  std::string eov(160, ' ');
  orv::BuildEov1(reinterpret_cast<unsigned char*>(&eov[0]));
  orv::BuildEov2(reinterpret_cast<unsigned char*>(&eov[80]));
  sim.SetFile("C:\\work\\d.1", eov + eov.substr(0, 83) + eov);
  ASSERT_EQ(orv::CloseDeviceHandle(h.get()), 0);
  ASSERT_EQ(orv::OpenDeviceFile(h.get(), 0), 0);  // trailer position unknown

  std::string buf(200, '?');
  EXPECT_EQ(orv::ReadDevice(h.get(), &buf[0], 160), 0);
  EXPECT_EQ(h->io_status, orv::ST_EOV);
  h->io_status = orv::ST_OK;
  // These bytes begin like a trailer but are fewer than its 160, so they are delivered as data. On
  // tape even a 10-byte read recognises one.
  EXPECT_EQ(orv::ReadDevice(h.get(), &buf[0], 83), 83);  // too short to tell
  EXPECT_EQ(h->io_status, orv::ST_OK);

  orv::FaultOs faults(&sim);
  orv::ScopedOs guard(&faults);
  // The aborted read is tried again within the same call, and the second try ends it with an
  // error.
  faults.Add(Fault{Op::kRead, "", 1, orv::ERR_OPERATION_ABORTED, false, -1});
  faults.Add(Fault{Op::kRead, "", 2, orv::ERR_ACCESS_DENIED, false, -1});
  EXPECT_EQ(orv::ReadDevice(h.get(), &buf[0], 10), -1);
  EXPECT_EQ(host.errors(), (Messages{Err(6935, {"C:\\work\\d", "Access is denied."})}));
  EXPECT_EQ(trace().back(), "Stripe 0 ReadFile of 10 failed LastErr 5\n");
}

}  // namespace
