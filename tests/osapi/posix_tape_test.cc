// The Linux tape binding, against a stand-in for the st driver: names,
// open flags, the MTIOCGET and MTIOCTOP translations and their error codes,
// and a stripe driven through PosixOs with a file standing in for the tape.
#ifndef _WIN32

#include "osapi/posix/posix_tape.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "orvbr.h"
#include "osapi/posix/posix_os.h"
#include "support/fixtures.h"

namespace {

using orvtest::TempDir;

// Hands out descriptors of a real file, so that reads, writes and closes
// through PosixOs work, and answers the ioctls from its fields.
class FakeTapeSys : public orv::PosixTapeSys {
 public:
  // Starts as a drive that is ready, at the beginning of the tape, with a block size of 65536.
  // Passing ~0L to a GMT_ macro yields just the bit which that macro tests, so the masks can be
  // joined into a status word.
  explicit FakeTapeSys(std::string backing) : backing_(std::move(backing)) {
    status.mt_gstat = GMT_ONLINE(~0L) | GMT_BOT(~0L);
    status.mt_dsreg = 65536;
  }

  // The path and flags are noted before any injected failure, so refused opens can be checked too.
  // They do not affect the real open: it uses the backing file, always for reading and writing,
  // and starts at offset 0. Without O_TRUNC, what an earlier open wrote is still there to be read
  // back.
  int Open(const char* path, int flags) override {
    opened.emplace_back(path, flags);
    if (open_errno) {
      errno = open_errno;
      return -1;
    }
    return ::open(backing_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  }
  int GetStatus(int fd, struct mtget* st) override {
    (void)fd;
    // Failed queries count as well, so an unchanged counter proves that the driver was not asked.
    ++status_calls;
    if (status_errno) {
      errno = status_errno;
      return -1;
    }
    *st = status;
    return 0;
  }
  int Operate(int fd, const struct mtop* op) override {
    (void)fd;
    // Recorded even if the operation is then made to fail.
    ops.emplace_back(op->mt_op, op->mt_count);
    if (op_errno) {
      errno = op_errno;
      return -1;
    }
    // Replaces the block size bits and keeps the density bits above them, as both share mt_dsreg.
    // With 65536 set and no density, a request for 4096 leaves 4096. Other operations do not touch
    // the status, so the drive stays online even after MTOFFL.
    if (op->mt_op == MTSETBLK)
      status.mt_dsreg = (status.mt_dsreg & ~long(MT_ST_BLKSIZE_MASK)) | op->mt_count;
    return 0;
  }

  // The device path and open flags of each call, in order.
  std::vector<std::pair<std::string, int>> opened;
  std::vector<std::pair<int, int>> ops;  // mt_op, mt_count
  struct mtget status {};
  // This and the two errno fields below stay in force until a test resets them; 0 lets the call
  // succeed.
  int open_errno = 0;
  int status_errno = 0;
  int op_errno = 0;
  int status_calls = 0;

 private:
  std::string backing_;
};

class PosixTapeTest : public ::testing::Test {
 protected:
  PosixTapeTest() : fake(dir.Join("tape")), os(&fake) {}
  // Closes the tape opened by OpenTape, directly and not through os, since the handle is a plain
  // descriptor of the backing file.
  ~PosixTapeTest() override {
    if (fd >= 0) ::close(static_cast<int>(fd));
  }
  // Opens \\.\Tape0 through PosixOs.
  orv::OsHandle OpenTape() {
    uint32_t error = 0;
    fd = os.OpenFile("\\\\.\\Tape0", orv::OS_GENERIC_READ | orv::OS_GENERIC_WRITE,
                       3, orv::OS_OPEN_EXISTING, &error);
    EXPECT_NE(fd, orv::kInvalidHandle) << error;
    // Forgets this open, so that a test sees only the ones it makes itself.
    fake.opened.clear();
    return fd;
  }

  // Declaration order matters: fake takes its file name from dir and os keeps working through
  // fake, so each must be built before its user and destroyed after it.
  TempDir dir;
  FakeTapeSys fake;
  orv::PosixOs os;
  orv::OsHandle fd = orv::kInvalidHandle;
};

TEST(PosixTapePathTest, NamesOfTapeDrives) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"\\\\.\\Tape0", "/dev/nst0"},   {"//./Tape12", "/dev/nst12"},
      {"\\\\.\\TAPE3", "/dev/nst3"},   {"//./tape7", "/dev/nst7"},
      {"\\\\.\\Tape", nullptr},        {"\\\\.\\Tape1x", nullptr},
      {"\\\\.\\Changer0", nullptr},    {"\\\\.\\Tape-1", nullptr},
      {"/dev/nst0", nullptr},          {"\\\\?\\Tape0", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    char path[64] = "unchanged";
    EXPECT_EQ(orv::TapeDevicePath(c.first, path, sizeof path), c.second != nullptr);
    if (c.second) {
      EXPECT_STREQ(path, c.second);
    }
  }
  char small[9];
  // The result /dev/nst10 needs 11 bytes. It is refused and not cut as ErrorText would cut it,
  // because a shortened path could name another device.
  EXPECT_FALSE(orv::TapeDevicePath("\\\\.\\Tape10", small, sizeof small));
}

TEST_F(PosixTapeTest, OpenFlagsAndErrors) {
  struct Case {
    const char* name;
    uint32_t access;
    int open_errno;
    int flags;       // passed to the driver
    uint32_t error;  // 0: opened
  };
  const uint32_t rw = orv::OS_GENERIC_READ | orv::OS_GENERIC_WRITE;
  // The access bits choose between O_RDWR, O_RDONLY and O_WRONLY. A busy drive and one that does
  // not answer (EBUSY, ENXIO) both read as not ready, while a missing device node keeps a code of
  // its own.
  const std::vector<Case> cases = {
      {"\\\\.\\Tape0", rw, 0, O_RDWR | O_CLOEXEC, 0},
      {"//./Tape2", orv::OS_GENERIC_READ, 0, O_RDONLY | O_CLOEXEC, 0},
      {"\\\\.\\Tape0", orv::OS_GENERIC_WRITE, 0, O_WRONLY | O_CLOEXEC, 0},
      {"\\\\.\\Tape0", rw, ENOENT, O_RDWR | O_CLOEXEC, orv::ERR_FILE_NOT_FOUND},
      {"\\\\.\\Tape0", rw, EBUSY, O_RDWR | O_CLOEXEC, orv::ERR_NOT_READY},
      {"\\\\.\\Tape0", rw, EACCES, O_RDWR | O_CLOEXEC, orv::ERR_ACCESS_DENIED},
      {"\\\\.\\Tape0", rw, ENXIO, O_RDWR | O_CLOEXEC, orv::ERR_NOT_READY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " errno " + std::to_string(c.open_errno));
    fake.opened.clear();
    fake.open_errno = c.open_errno;
    uint32_t error = 0;
    orv::OsHandle h = os.OpenFile(c.name, c.access, 3, orv::OS_OPEN_EXISTING, &error);
    // Exactly one attempt is expected, even for EBUSY; the check also guards the index below.
    ASSERT_EQ(fake.opened.size(), 1u);
    // The flags are compared whole, so an added O_NONBLOCK would fail here.
    EXPECT_EQ(fake.opened[0].second, c.flags);
    EXPECT_EQ(h == orv::kInvalidHandle, c.error != 0);
    if (c.error != 0) {
      EXPECT_EQ(error, c.error);
    } else {
      uint32_t e = 0;
      EXPECT_TRUE(os.CloseHandle(h, &e));
    }
  }
  // A device name that is no tape drive reaches no driver.
  fake.opened.clear();
  uint32_t error = 0;
  EXPECT_EQ(os.OpenFile("\\\\.\\Changer0", orv::OS_GENERIC_READ, 3,
                          orv::OS_OPEN_EXISTING, &error),
            orv::kInvalidHandle);
  EXPECT_EQ(error, orv::ERR_FILE_NOT_FOUND);
  EXPECT_TRUE(fake.opened.empty());
}

TEST_F(PosixTapeTest, StatusFromTheGenericStatusBits) {
  struct Case {
    const char* name;
    long gstat;
    int status_errno;
    uint32_t code;
  };
  const long online = GMT_ONLINE(~0L), open_door = GMT_DR_OPEN(~0L);
  // Write protection does not make a drive unready. An open door means no medium, and a drive that
  // is merely not online is not ready. The last three rows keep the online bit set to show that a
  // failed query outweighs whatever the status word says.
  const std::vector<Case> cases = {
      {"online", online, 0, 0},
      {"online, write protected", online | GMT_WR_PROT(~0L), 0, 0},
      {"door open", open_door, 0, orv::ERR_NO_MEDIA_IN_DRIVE},
      {"not online", GMT_BOT(~0L), 0, orv::ERR_NOT_READY},
      {"query fails", online, EIO, orv::ERR_IO_DEVICE},
      {"no medium", online, ENOMEDIUM, orv::ERR_NO_MEDIA_IN_DRIVE},
      {"not a tape", online, ENOTTY, orv::ERR_NOT_SUPPORTED},
  };
  orv::OsHandle h = OpenTape();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.status.mt_gstat = c.gstat;
    fake.status_errno = c.status_errno;
    EXPECT_EQ(os.GetTapeStatus(h), c.code);
  }
  EXPECT_EQ(os.GetTapeStatus(orv::kInvalidHandle), orv::ERR_INVALID_HANDLE);
}

TEST_F(PosixTapeTest, MediaAndDriveInformation) {
  orv::OsHandle h = OpenTape();
  fake.status.mt_gstat = GMT_ONLINE(~0L) | GMT_WR_PROT(~0L);
  // Density 0x25 lies above the 24 bits of the block size, so the word is 0x25008000, and only
  // 0x8000, which is 32768, may come out as the block size.
  fake.status.mt_dsreg = (0x25L << MT_ST_DENSITY_SHIFT) | 32768;

  orv::TapeMediaParams m{};
  // Goes in as the room the caller has and comes back as the size of the record.
  uint32_t size = orv::kTapeParamsSize;
  ASSERT_EQ(os.GetTapeParameters(h, orv::OS_GET_TAPE_MEDIA_INFORMATION, &size, &m), 0u);
  EXPECT_EQ(size, orv::kTapeParamsSize);
  EXPECT_EQ(m.BlockSize, 32768u);  // the density bits left out
  EXPECT_EQ(m.WriteProtected, 1);
  EXPECT_EQ(m.PartitionCount, 1u);
  // struct mtget has no field for a capacity, so none is reported.
  EXPECT_EQ(m.Capacity, 0);

  fake.status.mt_gstat = GMT_ONLINE(~0L);
  ASSERT_EQ(os.GetTapeParameters(h, orv::OS_GET_TAPE_MEDIA_INFORMATION, &size, &m), 0u);
  EXPECT_EQ(m.WriteProtected, 0);

  orv::TapeDriveParams d{};
  ASSERT_EQ(os.GetTapeParameters(h, orv::OS_GET_TAPE_DRIVE_INFORMATION, &size, &d), 0u);
  EXPECT_EQ(d.MinimumBlockSize, 1u);
  // The largest value the 24-bit block size field can hold.
  EXPECT_EQ(d.MaximumBlockSize, 0xFFFFFFu);
  // Taken from the block size currently set in the status, not from a fixed default.
  EXPECT_EQ(d.DefaultBlockSize, 32768u);
  EXPECT_EQ(d.FeaturesLow, 0x1C00u);

  // No tape: the drive answers, the media does not.
  fake.status.mt_gstat = GMT_DR_OPEN(~0L);
  EXPECT_EQ(os.GetTapeParameters(h, orv::OS_GET_TAPE_DRIVE_INFORMATION, &size, &d), 0u);
  EXPECT_EQ(os.GetTapeParameters(h, orv::OS_GET_TAPE_MEDIA_INFORMATION, &size, &m),
            orv::ERR_NO_MEDIA_IN_DRIVE);

  // Too small a record: the size needed, and nothing asked of the driver.
  const int calls = fake.status_calls;
  size = 16;
  EXPECT_EQ(os.GetTapeParameters(h, orv::OS_GET_TAPE_MEDIA_INFORMATION, &size, &m), 234u);
  EXPECT_EQ(size, orv::kTapeParamsSize);
  EXPECT_EQ(fake.status_calls, calls);

  fake.status_errno = EIO;
  size = orv::kTapeParamsSize;
  // An open door did not stop the drive query above, but a status call that fails does.
  EXPECT_EQ(os.GetTapeParameters(h, orv::OS_GET_TAPE_DRIVE_INFORMATION, &size, &d),
            orv::ERR_IO_DEVICE);
}

TEST_F(PosixTapeTest, RequestsBecomeMtioOperations) {
  struct Case {
    const char* name;
    std::function<uint32_t(orv::PosixOs&, orv::OsHandle)> call;
    // Operation number 0 is MTRESET in mtio, so {0, 0} can mark "nothing sent" only as long as no
    // case expects a reset.
    std::pair<int, int> op;  // {0, 0}: nothing reaches the driver
    uint32_t code;
  };
  const auto set = [](uint32_t bs) {
    // Captures bs by value, because the returned function runs long after this call has ended.
    return [bs](orv::PosixOs& os, orv::OsHandle h) {
      orv::TapeSetMediaParams p{bs};
      return os.SetTapeParameters(h, orv::OS_SET_TAPE_MEDIA_INFORMATION, &p);
    };
  };
  // A block size of 0 asks for variable-length blocks and is passed on. 0x1000000 is one more than
  // 24 bits can hold and is turned down before the driver sees it. Marks carry their count into
  // mt_count, while loading and unloading always use 1.
  const std::vector<Case> cases = {
      {"block size", set(4096), {MTSETBLK, 4096}, 0},
      {"variable blocks", set(0), {MTSETBLK, 0}, 0},
      {"block size too large", set(0x1000000), {0, 0}, orv::ERR_INVALID_PARAMETER},
      {"drive settings",
       [](orv::PosixOs& os, orv::OsHandle h) {
         // The size itself is valid, so the refusal comes from the kind of request.
         orv::TapeSetMediaParams p{4096};
         return os.SetTapeParameters(h, 1, &p);
       },
       {0, 0}, orv::ERR_NOT_SUPPORTED},
      {"two filemarks",
       [](orv::PosixOs& os, orv::OsHandle h) {
         return os.WriteTapemark(h, orv::OS_TAPE_FILEMARKS, 2, false);
       },
       {MTWEOF, 2}, 0},
      {"setmarks",
       [](orv::PosixOs& os, orv::OsHandle h) { return os.WriteTapemark(h, 0, 1, false); },
       {MTWSM, 1}, 0},
      {"unknown mark",
       [](orv::PosixOs& os, orv::OsHandle h) { return os.WriteTapemark(h, 9, 1, false); },
       {0, 0}, orv::ERR_INVALID_PARAMETER},
      {"unload",
       [](orv::PosixOs& os, orv::OsHandle h) {
         return os.PrepareTape(h, orv::OS_TAPE_UNLOAD, false);
       },
       {MTOFFL, 1}, 0},
      {"load",
       [](orv::PosixOs& os, orv::OsHandle h) { return os.PrepareTape(h, 0, false); },
       {MTLOAD, 1}, 0},
      {"format",
       [](orv::PosixOs& os, orv::OsHandle h) { return os.PrepareTape(h, 5, false); },
       {0, 0}, orv::ERR_NOT_SUPPORTED},
  };
  orv::OsHandle h = OpenTape();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.ops.clear();
    EXPECT_EQ(c.call(os, h), c.code);
    if (c.op.first == 0) {
      EXPECT_TRUE(fake.ops.empty());
    } else {
      // Comparing the whole list also catches an extra operation before or after the expected one.
      EXPECT_EQ(fake.ops, (std::vector<std::pair<int, int>>{c.op}));
    }
  }
}

TEST_F(PosixTapeTest, DriverErrorsBecomeWin32Codes) {
  struct Case {
    int err;
    uint32_t code;
  };
  // The meaning depends on the call: EACCES is access denied when a drive is opened but write
  // protection here, and ENOSPC, a full disk for files, is the end of the medium on tape.
  const std::vector<Case> cases = {
      {EACCES, orv::ERR_WRITE_PROTECT}, {EROFS, orv::ERR_WRITE_PROTECT},
      {ENOSPC, orv::ERR_END_OF_MEDIA},  {EIO, orv::ERR_IO_DEVICE},
      {ENOMEDIUM, orv::ERR_NO_MEDIA_IN_DRIVE}, {EINVAL, orv::ERR_INVALID_PARAMETER},
      {EBADF, orv::ERR_INVALID_HANDLE}, {EINTR, orv::ERR_OPERATION_ABORTED},
  };
  orv::OsHandle h = OpenTape();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    // Remains set for the three requests below, which must all translate it alike.
    fake.op_errno = c.err;
    EXPECT_EQ(os.WriteTapemark(h, orv::OS_TAPE_FILEMARKS, 2, false), c.code);
    EXPECT_EQ(os.PrepareTape(h, orv::OS_TAPE_UNLOAD, false), c.code);
    orv::TapeSetMediaParams p{4096};
    EXPECT_EQ(os.SetTapeParameters(h, orv::OS_SET_TAPE_MEDIA_INFORMATION, &p), c.code);
  }
}

// PosixOs with an empty environment and the trace thrown away.
class QuietPosixOs : public orv::PosixOs {
 public:
  explicit QuietPosixOs(orv::PosixTapeSys* tape) : PosixOs(tape) {}
  bool GetEnv(const char* name, char* buf, size_t size) override {
    (void)name;
    (void)buf;
    (void)size;
    // Every variable looks undefined, so settings on the machine running the tests cannot change
    // the outcome.
    return false;
  }
  void WriteStdout(const char* text, size_t len) override {
    (void)text;
    (void)len;
  }
};

TEST_F(PosixTapeTest, StripeThroughTheBinding) {
  QuietPosixOs quiet(&fake);
  // Puts quiet in place for the orv_ calls below. Declared after quiet, it is destroyed first, so
  // the library is not left with an Os that is gone.
  orv::ScopedOs use(&quiet);
  orvtest::RecordingHost host;
  orvtest::Request req({"devname=\\\\.\\Tape0;dbtype=KTXn;capacity=256;blocksize=4096"});
  ErrorInfo err{};
  // 6000 bytes fill one block of 4096 and 1904 bytes of a second, so the partly filled last block
  // is covered too.
  const std::string data(6000, 'p');

  void* h = orv_open(0, req.get(), 1, &err, 0);
  ASSERT_NE(h, nullptr) << err.text;
  ASSERT_EQ(orv_write(h, data.data(), static_cast<int>(data.size()), &err, 0), 0);
  ASSERT_EQ(orv_close(h, 0, &err), 0) << err.text;
  ASSERT_EQ(fake.opened.size(), 1u);
  EXPECT_EQ(fake.opened[0], std::make_pair(std::string("/dev/nst0"), O_RDWR | O_CLOEXEC));
  // The block size is set before anything else and the tape is unloaded on close. No MTWEOF
  // appears: this stripe is written without filemarks.
  EXPECT_EQ(fake.ops, (std::vector<std::pair<int, int>>{{MTSETBLK, 4096}, {MTOFFL, 1}}));
  // Three labels, two data blocks and the EOF record, 4 KB each.
  const std::string tape = orvtest::ReadWholeFile(dir.Join("tape"));
  ASSERT_EQ(tape.size(), 6u * 4096);
  EXPECT_EQ(tape.substr(0, 4), "VOL1");
  // The data starts after three label blocks, at 12288, and ends at 18288. The remaining 2192
  // bytes of its second block are not checked.
  EXPECT_EQ(tape.substr(3 * 4096, 6000), data);
  EXPECT_EQ(tape.substr(5 * 4096, 4), "EOF1");

  fake.ops.clear();
  // Opening for reading gets a fresh descriptor at offset 0 of the same backing file, which takes
  // the place of reloading the tape.
  h = orv_open(0, req.get(), 0, &err, 0);
  ASSERT_NE(h, nullptr) << err.text;
  std::string back(data.size(), '\0');
  ASSERT_EQ(orv_read(h, &back[0], static_cast<int>(back.size()), &err, 0), 0) << err.text;
  EXPECT_EQ(back, data);
  ASSERT_EQ(orv_close(h, 0, &err), 0);
  // Reading sends the same two operations as writing did.
  EXPECT_EQ(fake.ops, (std::vector<std::pair<int, int>>{{MTSETBLK, 4096}, {MTOFFL, 1}}));
  EXPECT_TRUE(host.errors().empty());
}

}  // namespace

#endif  // _WIN32
