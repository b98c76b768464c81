// A test that runs the host's pipeline on disk stripes in a folder of its
// own, with the real library loaded from beside the test program (or from
// ORVTEST_LIBRARY when the test names one).
#ifndef ORVHOST_TESTS_DISK_JOB_H
#define ORVHOST_TESTS_DISK_JOB_H

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "binding/job.h"
#include "set/naming.h"

namespace orvtest {

template <typename Base = ::testing::Test>
class DiskJobTest : public Base {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = (std::filesystem::temp_directory_path() /
            ("orvhost-test-" + std::to_string(rd())))
               .string();
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A started job on `stripes` disk stripes in the test's folder.
  bool StartJob(orvhost::Job* job, int stripes) {
    std::vector<orvhost::Device> devices;
    std::string why;
    if (!orvhost::DevicesFor(orvhost::AbsoluteDir(dir_), "set", stripes, -1, false,
                             {}, &devices, &why)) {
      ADD_FAILURE() << why;
      return false;
    }
#ifdef ORVTEST_LIBRARY
    if (!job->Start(ORVTEST_LIBRARY)) return false;
#else
    if (!job->Start("")) return false;
#endif
    job->SetDevices(std::move(devices));
    return true;
  }
  std::string dir_;
};

}  // namespace orvtest

#endif
