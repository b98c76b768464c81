// The Win32 tape calls of the platform backend, where no drive is needed:
// requests for records the backend does not pass are refused before they
// reach the system, and a handle that is no tape drive gets no tape answer.
#ifdef _WIN32

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "osapi/os.h"
#include "support/fixtures.h"

namespace {

constexpr uint32_t kInvalidParameter = 87;

class Win32TapeTest : public ::testing::Test {
 protected:
  Win32TapeTest() {
    uint32_t error = 0;
    file = os->OpenFile(dir.Join("not-a-tape").c_str(),
                          orv::OS_GENERIC_READ | orv::OS_GENERIC_WRITE, 0,
                          orv::OS_CREATE_ALWAYS, &error);
    EXPECT_NE(file, orv::kInvalidHandle) << error;
  }
  ~Win32TapeTest() override {
    uint32_t error = 0;
    if (file != orv::kInvalidHandle) os->CloseHandle(file, &error);
  }
  orvtest::TempDir dir;
  orv::Os* os = orv::PlatformOs();
  orv::OsHandle file = orv::kInvalidHandle;
};

TEST_F(Win32TapeTest, RecordsTheBackendDoesNotPassAreRefused) {
  orv::TapeSetMediaParams set{4096};
  EXPECT_EQ(os->SetTapeParameters(file, 1, &set), kInvalidParameter);
  orv::TapeDriveParams d;
  std::memset(&d, 0xAB, sizeof d);
  uint32_t size = orv::kTapeParamsSize;
  EXPECT_EQ(os->GetTapeParameters(file, 7, &size, &d), kInvalidParameter);
  EXPECT_EQ(d.MaximumBlockSize, 0xABABABABu);
}

TEST_F(Win32TapeTest, AFileIsNoTapeDrive) {
  EXPECT_NE(os->GetTapeStatus(file), 0u);
  for (uint32_t op : {orv::OS_GET_TAPE_MEDIA_INFORMATION, orv::OS_GET_TAPE_DRIVE_INFORMATION}) {
    SCOPED_TRACE(op);
    unsigned char rec[64];
    std::memset(rec, 0xAB, sizeof rec);
    uint32_t size = orv::kTapeParamsSize;
    EXPECT_NE(os->GetTapeParameters(file, op, &size, rec), 0u);
    for (unsigned char b : rec) ASSERT_EQ(b, 0xAB);  // nothing copied out
  }
  orv::TapeSetMediaParams set{4096};
  EXPECT_NE(os->SetTapeParameters(file, orv::OS_SET_TAPE_MEDIA_INFORMATION, &set), 0u);
  EXPECT_NE(os->WriteTapemark(file, orv::OS_TAPE_FILEMARKS, 2, false), 0u);
  EXPECT_NE(os->PrepareTape(file, orv::OS_TAPE_UNLOAD, false), 0u);
}

}  // namespace

#endif  // _WIN32
