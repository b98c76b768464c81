// A backup onto a real file system that fills up: the write waits until
// space is freed, goes on, and the stripe restores identical. Needs root
// (to mount a small tmpfs); skipped elsewhere.
#ifndef _WIN32

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "orvbr.h"
#include "support/fixtures.h"

namespace {

using orvtest::RecordingHost;
using orvtest::Request;
using orvtest::TempDir;

class SmallFileSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    if (mount("orvtest", dir_.path().c_str(), "tmpfs", 0, "size=4m") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here";
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
  }
  TempDir dir_;
  bool mounted_ = false;
};

TEST_F(SmallFileSystem, BackupWaitsForSpaceAndRestoresIdentical) {
  const std::string ballast = dir_.Join("ballast");
  orvtest::WriteWholeFile(ballast, std::string(2 << 20, 'b'));

  RecordingHost host;
  // The first poll made while the file system is full (that is, during the
  // wait) frees the space the backup is waiting for.
  int polls_while_full = 0;
  host.cancel = [&] {
    struct statvfs vfs;
    if (statvfs(dir_.path().c_str(), &vfs) == 0 &&
        static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize <= 8192) {
      if (++polls_while_full == 1) std::remove(ballast.c_str());
    }
    return false;
  };
  auto start = std::chrono::steady_clock::now();

  std::vector<std::string> records;
  for (int i = 0; i < 48; ++i) {
    std::string r(65536, '\0');
    for (size_t j = 0; j < r.size(); ++j) r[j] = static_cast<char>(j * 31 + i * 7);
    records.push_back(r);
  }
  Request req({"devname=" + dir_.Join("s") + ";dbtype=KTXn;capacity=1024;attended=0"});
  ErrorInfo err{};
  void* h = orv_open(0, req.get(), 1, &err, 0);
  ASSERT_NE(h, nullptr) << err.text;
  for (const std::string& r : records)
    ASSERT_EQ(orv_write(h, r.data(), static_cast<int>(r.size()), &err, 0), 0) << err.text;
  ASSERT_EQ(orv_close(h, 0, &err), 0) << err.text;
  // One 10-second wait.
  EXPECT_EQ(polls_while_full, 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));

  h = orv_open(0, req.get(), 0, &err, 0);
  ASSERT_NE(h, nullptr) << err.text;
  std::string back(65536, '?');
  for (size_t i = 0; i < records.size(); ++i) {
    ASSERT_EQ(orv_read(h, &back[0], 65536, &err, 0), 0) << "record " << i << ": " << err.text;
    ASSERT_EQ(back, records[i]) << "record " << i;
  }
  EXPECT_EQ(orv_close(h, 0, &err), 0);
}

}  // namespace

#endif  // _WIN32
