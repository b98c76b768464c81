// orvhost keygen when the system fails under it: a key file that could not
// be written whole is removed (it was made new, so it is keygen's own), and
// an existing file of that name is never touched.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "fault_host_os.h"
#include "format/key_file.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace orvhost {
namespace {

using Op = FaultHostOs::Op;

TEST(KeygenFaults, AKeyFileNotWrittenWholeIsNotLeftBehind) {
  struct Case {
    const char* what;
    FaultHostOs::Fault fault;
    bool existing;        // a file of that name is there before
    bool removal_fails;   // the clean-up's removal fails too
    const char* reason;
  } cases[] = {
      {"a full disk", {Op::kWrite, "key", 1, ENOSPC}, false, false, "could not be written"},
      {"the sync", {Op::kSyncFile, "key", 1, EIO}, false, false, "could not be written"},
      {"the close", {Op::kClose, "key", 1, EIO}, false, false, "could not be written"},
      {"a full disk, the removal refused", {Op::kWrite, "key", 1, ENOSPC}, false, true,
       "partial file could not be removed"},
      {"an existing name", {Op::kAny, "", 1000, 0}, true, false, ""},
  };
  std::random_device rd;
  const fs::path dir = fs::temp_directory_path() / ("orvhost-keygen-" + std::to_string(rd()));
  fs::create_directories(dir);
  const std::string path = (dir / "key").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove(path, ec);
    if (c.existing) std::ofstream(path) << "the old key";
    FaultHostOs faults(PlatformHostOs());
    faults.Add(c.fault);
    if (c.removal_fails) faults.Add({Op::kRemove, "key", 1, EACCES});
    std::string why;
    bool made;
    {
      ScopedHostOs seam(&faults);
      made = WriteNewKeyFile(path, &why);
    }
    EXPECT_FALSE(made);
    EXPECT_FALSE(why.empty());
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    if (c.existing) {
      std::ifstream f(path);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "the old key");
    } else {
      EXPECT_TRUE(faults.fired());
      EXPECT_EQ(fs::exists(path), c.removal_fails);
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace orvhost
