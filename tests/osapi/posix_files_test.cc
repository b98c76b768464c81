// Disk files through the Linux backend: only regular files open as volume
// files, and never block doing so; new files are the owner's alone; the
// process file-size limit is its own failure, not a full disk.
#ifndef _WIN32

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "osapi/posix/posix_os.h"
#include "support/fixtures.h"

namespace {

using orvtest::TempDir;

class PosixFilesTest : public ::testing::Test {
 protected:
  orv::Os* os = orv::PlatformOs();
  TempDir dir;
};

TEST_F(PosixFilesTest, OnlyRegularFilesOpenAndNothingBlocks) {
  std::string fifo = dir.Join("base.1"), sock = dir.Join("base.2");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << strerror(errno);

  // A blocking open of the FIFO would wait for a peer for ever: the alarm
  // turns that into a failure of the whole program instead of a hang.
  alarm(60);
  struct Case {
    std::string name;
    uint32_t access, creation;
  };
  const Case cases[] = {
      {fifo, orv::OS_GENERIC_READ, orv::OS_OPEN_EXISTING},
      {fifo, orv::OS_GENERIC_WRITE, orv::OS_CREATE_ALWAYS},
      {sock, orv::OS_GENERIC_READ, orv::OS_OPEN_EXISTING},
      {sock, orv::OS_GENERIC_WRITE, orv::OS_CREATE_ALWAYS},
      {"/dev/null", orv::OS_GENERIC_READ, orv::OS_OPEN_EXISTING},
      {"/dev/null", orv::OS_GENERIC_WRITE, orv::OS_CREATE_ALWAYS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.access == orv::OS_GENERIC_READ ? " read" : " write"));
    uint32_t error = 0;
    EXPECT_EQ(os->OpenFile(c.name.c_str(), c.access, 0, c.creation, &error),
              orv::kInvalidHandle);
    EXPECT_EQ(error, orv::ERR_NOT_SUPPORTED);
  }
  alarm(0);
  close(s);

  // A regular file is taken out of non-blocking mode once it is open.
  std::string file = dir.Join("base.3");
  uint32_t error = 0;
  orv::OsHandle h = os->OpenFile(file.c_str(), orv::OS_GENERIC_WRITE, 0,
                                   orv::OS_CREATE_ALWAYS, &error);
  ASSERT_NE(h, orv::kInvalidHandle) << error;
  int fl = fcntl(static_cast<int>(h), F_GETFL);
  EXPECT_EQ(fl & O_NONBLOCK, 0);
  EXPECT_TRUE(os->CloseHandle(h, &error));
}

TEST_F(PosixFilesTest, NewVolumeFilesAreTheOwnersAlone) {
  mode_t old_mask = umask(0);
  std::string name = dir.Join("base.1");
  uint32_t error = 0;
  orv::OsHandle h = os->OpenFile(name.c_str(), orv::OS_GENERIC_WRITE, 0,
                                   orv::OS_CREATE_ALWAYS, &error);
  umask(old_mask);
  ASSERT_NE(h, orv::kInvalidHandle) << error;
  EXPECT_TRUE(os->CloseHandle(h, &error));
  struct stat st;
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Lowers the process file-size limit, with SIGXFSZ ignored so that a write
// beyond it fails with EFBIG; both restored after.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old_action_);
    getrlimit(RLIMIT_FSIZE, &old_limit_);
    struct rlimit lim = old_limit_;
    lim.rlim_cur = bytes;
    ok_ = setrlimit(RLIMIT_FSIZE, &lim) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_limit_);
    sigaction(SIGXFSZ, &old_action_, nullptr);
  }
  bool ok() const { return ok_; }

 private:
  struct sigaction old_action_ {};
  struct rlimit old_limit_ {};
  bool ok_ = false;
};

TEST_F(PosixFilesTest, TheFileSizeLimitIsNotADiskFull) {
  std::string name = dir.Join("base.1");
  uint32_t error = 0, done = 0;
  orv::OsHandle h = os->OpenFile(name.c_str(), orv::OS_GENERIC_WRITE, 0,
                                   orv::OS_CREATE_ALWAYS, &error);
  ASSERT_NE(h, orv::kInvalidHandle) << error;
  static char block[4096];
  bool first = false, second = true;
  {
    FileSizeLimit limit(sizeof block);
    ASSERT_TRUE(limit.ok());
    first = os->WriteFile(h, block, sizeof block, &done, &error);
    second = os->WriteFile(h, block, 1, &done, &error);
  }
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_EQ(error, orv::ERR_FILE_TOO_LARGE);
  EXPECT_TRUE(os->CloseHandle(h, &error));
}

// A file system that went away is named for what it is, each failure by
// its own code; a quota stays a full disk, which the disk-full wait waits
// out.
TEST(PosixErrnoTest, FailuresOfAGoneFileSystemKeepTheirNames) {
  struct Case {
    int err;
    uint32_t code;
  };
  for (const Case& c : {Case{ESTALE, orv::ERR_NETNAME_DELETED},
                        Case{ENOTCONN, orv::ERR_DEV_NOT_EXIST},
                        Case{ECONNABORTED, orv::ERR_CONNECTION_ABORTED},
                        Case{EIO, orv::ERR_IO_DEVICE}, Case{EDQUOT, orv::ERR_DISK_FULL},
                        Case{ENOSPC, orv::ERR_DISK_FULL}}) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(orv::Win32FromErrno(c.err), c.code);
  }
}

}  // namespace

#endif  // _WIN32
