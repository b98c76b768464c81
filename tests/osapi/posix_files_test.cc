// Disk files through the Linux backend: the process file-size limit is its
// own failure, not a full disk.
#ifndef _WIN32

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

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
  orv::OsHandle h = os->CreateFile(name.c_str(), orv::OS_GENERIC_WRITE, 0,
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

}  // namespace

#endif  // _WIN32
