// The simulated drives behave as the tape tests rely on: block boundaries,
// filemarks, the end of the tape, protection, loading and the stacker.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "osapi/sim/sim_tape.h"

namespace {

// Exercises the simulated tape drives through SimOs and compares the results with what ends up on
// the cartridge. SimTape adds drives and cartridges to the SimOs; a test loads a cartridge, opens
// the drive by name, and uses the handle for reads, writes, marks and status. The handle belongs
// to the drive and not to the cartridge, so it stays usable across unloading and loading. Delays
// run on the simulated clock, which the tests move with Advance. The members depend on each other
// in declaration order: sim, then tapes, then the reference to a drive that tapes hands out.
class TapeSimTest : public ::testing::Test {
 protected:
  TapeSimTest() : tapes(sim), drive(tapes.AddDrive("Tape0")) {
    // Blocks of 8 bytes keep the tape contents short enough to write out as literals.
    drive.media_block = 8;
  }
  orv::OsHandle Open(const char* name = "\\\\.\\Tape0",
                     uint32_t access = orv::OS_GENERIC_READ | orv::OS_GENERIC_WRITE) {
    uint32_t error = 0;
    orv::OsHandle h = sim.OpenFile(name, access, 3, orv::OS_OPEN_EXISTING, &error);
    last_error = error;
    return h;
  }
  // WriteFile: the bytes written, or -(error code).
  long Write(orv::OsHandle h, const std::string& s) {
    uint32_t done = 0, error = 0;
    if (!sim.WriteFile(h, s.data(), static_cast<uint32_t>(s.size()), &done, &error))
      return -static_cast<long>(error);
    return static_cast<long>(done);
  }
  // ReadFile of count: the bytes read, or "!<error code>".
  std::string Read(orv::OsHandle h, uint32_t count) {
    std::string buf(count, '\0');
    uint32_t done = 0, error = 0;
    if (!sim.ReadFile(h, &buf[0], count, &done, &error)) return "!" + std::to_string(error);
    return buf.substr(0, done);
  }

  orv::SimOs sim;
  orv::SimTape tapes;
  orv::SimTapeDrive& drive;
  uint32_t last_error = 0;
};

TEST_F(TapeSimTest, BlocksFilemarksAndTheEndOfData) {
  // Twenty bytes take two blocks of 8 and 4 bytes of a third; the filemark uses up none of them.
  orv::SimCartridge& c = tapes.AddCartridge("c", 20);
  drive.Load(&c);
  orv::OsHandle h = Open();
  ASSERT_NE(h, orv::kInvalidHandle);
  EXPECT_EQ(Write(h, "AAAAAAAA"), 8);
  EXPECT_EQ(Write(h, "short"), -long(orv::ERR_INVALID_BLOCK_LENGTH));
  EXPECT_EQ(sim.WriteTapemark(h, orv::OS_TAPE_FILEMARKS, 1, false), 0u);
  EXPECT_EQ(Write(h, "BBBBBBBB"), 8);
  EXPECT_EQ(Write(h, "CCCCCCCC"), 4);  // the tape ends 4 bytes in
  EXPECT_EQ(Write(h, "DDDDDDDD"), 0);
  // The filemark is not counted as a block.
  EXPECT_EQ(c.blocks(), 3u);
  EXPECT_EQ(c.block(2), "CCCC");

  ASSERT_EQ(sim.PrepareTape(h, orv::OS_TAPE_UNLOAD, false), 0u);
  EXPECT_EQ(sim.GetTapeStatus(h), orv::ERR_NO_MEDIA_IN_DRIVE);
  drive.Load(&c);
  EXPECT_EQ(Read(h, 100), "AAAAAAAA");  // one block, whatever the count
  // Reporting the filemark also moves past it, so the next read meets the second block.
  EXPECT_EQ(Read(h, 8), "!" + std::to_string(orv::ERR_FILEMARK_DETECTED));
  EXPECT_EQ(Read(h, 4), "!" + std::to_string(orv::ERR_INVALID_BLOCK_LENGTH));
  EXPECT_EQ(Read(h, 8), "CCCC");  // the block too long for 4 was passed over
  EXPECT_EQ(Read(h, 8), "!" + std::to_string(orv::ERR_NO_DATA_DETECTED));

  // Writing in the middle discards what followed.
  drive.Eject();
  drive.Load(&c);
  EXPECT_EQ(Write(h, "EEEEEEEE"), 8);
  // The tape held a block, a mark and two more blocks; one write at the start leaves only itself.
  EXPECT_EQ(c.records.size(), 1u);
  drive.eot_error = orv::ERR_DISK_FULL;
  EXPECT_EQ(Write(h, "FFFFFFFF"), 8);
  // With 16 of the 20 bytes used, the default drive would write 4 more. With eot_error set, the
  // write fails with that code and leaves no partial block.
  EXPECT_EQ(Write(h, "GGGGGGGG"), -long(orv::ERR_DISK_FULL));
  EXPECT_EQ(c.blocks(), 2u);
}

TEST_F(TapeSimTest, ProtectionAccessAndQueries) {
  orv::SimCartridge& c = tapes.AddCartridge("c");
  c.write_protected = true;
  drive.Load(&c);
  EXPECT_EQ(Open("\\\\.\\Tape1"), orv::kInvalidHandle);
  EXPECT_EQ(last_error, orv::ERR_FILE_NOT_FOUND);
  // Either prefix and any letter case reach the same drive.
  orv::OsHandle h = Open("//./TAPE0");
  ASSERT_NE(h, orv::kInvalidHandle);
  EXPECT_EQ(Write(h, "AAAAAAAA"), -long(orv::ERR_WRITE_PROTECT));
  EXPECT_EQ(sim.WriteTapemark(h, orv::OS_TAPE_FILEMARKS, 2, false), orv::ERR_WRITE_PROTECT);
  // Lifted so that the refusal below can come only from the read-only handle.
  c.write_protected = false;
  orv::OsHandle ro = Open("\\\\.\\Tape0", orv::OS_GENERIC_READ);
  EXPECT_EQ(Write(ro, "AAAAAAAA"), -long(orv::ERR_ACCESS_DENIED));
  // Two handles may be open on one drive; the failed open of Tape1 is not among them.
  EXPECT_EQ(drive.open_handles(), 2);

  orv::TapeMediaParams m{};
  uint32_t size = 16;
  EXPECT_EQ(sim.GetTapeParameters(h, orv::OS_GET_TAPE_MEDIA_INFORMATION, &size, &m), 234u);
  EXPECT_EQ(size, orv::kTapeParamsSize);
  ASSERT_EQ(sim.GetTapeParameters(h, orv::OS_GET_TAPE_MEDIA_INFORMATION, &size, &m), 0u);
  EXPECT_EQ(m.BlockSize, 8u);

  drive.params.MinimumBlockSize = 512;
  drive.params.MaximumBlockSize = 1024;
  // Both limits are inclusive, so the sizes just outside 512 to 1024 are tried here. Below, 0 is
  // accepted although it is under the minimum.
  for (uint32_t bs : {511u, 1025u}) {
    orv::TapeSetMediaParams p{bs};
    EXPECT_EQ(sim.SetTapeParameters(h, orv::OS_SET_TAPE_MEDIA_INFORMATION, &p),
              orv::ERR_INVALID_PARAMETER);
  }
  for (uint32_t bs : {0u, 512u, 1024u}) {
    orv::TapeSetMediaParams p{bs};
    EXPECT_EQ(sim.SetTapeParameters(h, orv::OS_SET_TAPE_MEDIA_INFORMATION, &p), 0u);
    EXPECT_EQ(drive.media_block, bs);
  }
  uint32_t error = 0;
  EXPECT_TRUE(sim.CloseHandle(h, &error));
  EXPECT_FALSE(sim.CloseHandle(h, &error));
  EXPECT_EQ(error, orv::ERR_INVALID_HANDLE);
}

TEST_F(TapeSimTest, LoadingOnTheClockAndTheStacker) {
  orv::SimCartridge& a = tapes.AddCartridge("a");
  orv::SimCartridge& b = tapes.AddCartridge("b");
  orv::SimCartridge& later = tapes.AddCartridge("later");
  drive.media_change_on_load = true;
  drive.stacker_delay_ms = 3000;
  // The first cartridge goes straight into the drive and the second waits in the magazine.
  drive.SetStacker({&a, &b});
  orv::OsHandle h = Open();
  EXPECT_EQ(sim.GetTapeStatus(h), orv::ERR_MEDIA_CHANGED);  // once
  EXPECT_EQ(sim.GetTapeStatus(h), 0u);
  EXPECT_EQ(drive.loaded(), &a);

  // Unloading starts the stacker's delay; the drive is empty until 3000 ms have passed.
  ASSERT_EQ(sim.PrepareTape(h, orv::OS_TAPE_UNLOAD, false), 0u);
  EXPECT_EQ(sim.GetTapeStatus(h), orv::ERR_NO_MEDIA_IN_DRIVE);
  sim.Advance(3000);
  EXPECT_EQ(sim.GetTapeStatus(h), orv::ERR_MEDIA_CHANGED);
  EXPECT_EQ(drive.loaded(), &b);
  EXPECT_EQ(drive.magazine_left(), 0u);

  // The time is a point on the clock, not a delay. It stands at 3000 now, so 6999 more makes 9999
  // and the drive is still empty; one more millisecond reaches 10000 and loads the cartridge.
  drive.LoadAt(&later, 10000);
  ASSERT_EQ(sim.PrepareTape(h, orv::OS_TAPE_UNLOAD, false), 0u);
  // An empty drive has nothing to unload and says so.
  EXPECT_EQ(sim.PrepareTape(h, orv::OS_TAPE_UNLOAD, false), orv::ERR_NO_MEDIA_IN_DRIVE);
  sim.Advance(6999);
  EXPECT_EQ(sim.GetTapeStatus(h), orv::ERR_NO_MEDIA_IN_DRIVE);
  sim.Advance(1);
  EXPECT_EQ(sim.GetTapeStatus(h), orv::ERR_MEDIA_CHANGED);
  EXPECT_EQ(drive.loaded(), &later);
  // Listed in the order they came out; the last cartridge is still in the drive.
  EXPECT_EQ(drive.ejected(), (std::vector<orv::SimCartridge*>{&a, &b}));
}

}  // namespace
