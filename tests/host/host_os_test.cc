// The platform's HostOs holds to its contracts: what Stat and ListFolder
// say of each kind of name, renames that never replace a folder, removals
// that never empty one, files opened for reading only when regular, and
// names beyond ASCII reached as the system lists them, and a reserve that
// leaves a file's size alone.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/host_os.h"
#include "platform/platform.h"
#include "set/volume_file.h"

namespace fs = std::filesystem;

namespace orvhost {
namespace {

class HostOsContract : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = (fs::temp_directory_path() / ("orvhost-seam-" + std::to_string(rd()))).string();
    fs::create_directories(dir_ + "/folder/inner");
    std::ofstream(Path("file"), std::ios::binary) << "12345";
    std::error_code ec;
    fs::create_symlink(Path("file"), Path("link"), ec);
    links_ = !ec;  // wine makes no links
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& rel) const { return JoinPath(dir_, rel); }

  HostOs* os_ = PlatformHostOs();
  std::string dir_;
  bool links_ = false;
};

TEST_F(HostOsContract, StatAndListingTellEachKindOfName) {
  struct Case {
    const char* name;
    bool follow;
    FileStat::Type type;
    uint64_t size;
  } cases[] = {
      {"file", false, FileStat::kRegular, 5},
      {"folder", false, FileStat::kFolder, 0},
      {"missing", false, FileStat::kMissing, 0},
      {"missing/below", true, FileStat::kMissing, 0},
      {"file/below", false, FileStat::kMissing, 0},  // a file on the way
      {"link", false, FileStat::kLink, 0},
      {"link", true, FileStat::kRegular, 5},
  };
  for (const Case& c : cases) {
    if (std::string(c.name) == "link" && !links_) continue;
    SCOPED_TRACE(std::string(c.name) + (c.follow ? " followed" : ""));
    FileStat st;
    std::string why;
    ASSERT_TRUE(os_->Stat(Path(c.name), c.follow, &st, &why)) << why;
    EXPECT_EQ(st.type, c.type);
    EXPECT_EQ(st.size, c.size);
    if (c.type != FileStat::kMissing) {
      EXPECT_TRUE(st.mine);
      EXPECT_GE(st.links, 1u);
    }
  }
  std::vector<FolderEntry> entries;
  std::string why;
  ASSERT_TRUE(os_->ListFolder(dir_, &entries, &why)) << why;
  std::map<std::string, FileStat::Type> listed;
  for (const FolderEntry& e : entries) listed[e.name] = e.type;
  std::map<std::string, FileStat::Type> want = {{"file", FileStat::kRegular},
                                                {"folder", FileStat::kFolder}};
  if (links_) want["link"] = FileStat::kLink;
  EXPECT_EQ(listed, want);
  EXPECT_FALSE(os_->ListFolder(Path("missing"), &entries, &why));
  EXPECT_FALSE(why.empty());
}

TEST_F(HostOsContract, RenamesAndRemovalsRefuseWhatTheyMustNotTouch) {
  std::string why;
  fs::create_directory(Path("other"));
  std::ofstream(Path("other/kept"), std::ios::binary) << "kept";
  // A folder is never renamed over another, nor a file over one without
  // `replace`.
  EXPECT_FALSE(os_->RenameFolder(Path("folder"), Path("other"), &why));
  EXPECT_FALSE(why.empty());
  EXPECT_TRUE(fs::exists(Path("folder/inner")));
  std::ofstream(Path("second"), std::ios::binary) << "2";
  EXPECT_FALSE(os_->RenameFile(Path("second"), Path("file"), false, &why));
  EXPECT_EQ(fs::file_size(Path("file")), 5u);
  EXPECT_TRUE(os_->RenameFile(Path("second"), Path("file"), true, &why)) << why;
  EXPECT_EQ(fs::file_size(Path("file")), 1u);
  // A folder that holds anything is not removed, nor is a folder by
  // RemoveFile.
  EXPECT_FALSE(os_->RemoveFolder(Path("other"), &why));
  EXPECT_FALSE(os_->RemoveFile(Path("other"), &why));
  EXPECT_TRUE(fs::exists(Path("other/kept")));
  EXPECT_TRUE(os_->RemoveFile(Path("other/kept"), &why)) << why;
  EXPECT_TRUE(os_->RemoveFolder(Path("other"), &why)) << why;
  EXPECT_FALSE(fs::exists(Path("other")));
  // A private folder is made once.
  EXPECT_TRUE(os_->CreatePrivateFolder(Path("mine"), &why)) << why;
  EXPECT_FALSE(os_->CreatePrivateFolder(Path("mine"), &why));
  EXPECT_TRUE(os_->IsPrivateFolder(Path("mine"), &why)) << why;
  uint64_t free_bytes = 0;
  EXPECT_TRUE(os_->FreeSpace(dir_, &free_bytes, &why)) << why;
  EXPECT_GT(free_bytes, 0u);
  EXPECT_FALSE(os_->FreeSpace(Path("missing"), &free_bytes, &why));
  EXPECT_TRUE(os_->SameFile(Path("file"), Path("folder/../file")));
  EXPECT_FALSE(os_->SameFile(Path("file"), Path("mine")));
}

TEST_F(HostOsContract, OnlyARegularFileIsOpenedForReading) {
  std::string kind, why, system;
  std::unique_ptr<ReadOnlyFile> f = os_->OpenRegular(Path("file"), &kind, &why, &system);
  ASSERT_TRUE(f) << why;
  EXPECT_EQ(f->size(), 5u);
  char buf[8] = {};
  EXPECT_EQ(f->ReadAt(buf, 3, 2, &why), 3);
  EXPECT_EQ(std::string(buf, 3), "345");
  EXPECT_EQ(f->ReadAt(buf, 8, 3, &why), 2);  // fewer only where it ends
  EXPECT_TRUE(f->Close(&why)) << why;

  EXPECT_FALSE(os_->OpenRegular(Path("folder"), &kind, &why, &system));
  EXPECT_EQ(kind, "a directory");
  kind.clear();
  why.clear();
  EXPECT_FALSE(os_->OpenRegular(Path("missing"), &kind, &why, &system));
  EXPECT_TRUE(kind.empty());
  EXPECT_EQ(why.rfind("cannot be opened: ", 0), 0u) << why;
  EXPECT_TRUE(system.empty());  // nothing there is no failure of the system
}

// A path listed by std::filesystem (wide on Windows) reaches the same
// file through the seam as the name the system listed.
TEST_F(HostOsContract, APathOfANameBeyondAsciiReachesItsFile) {
  const fs::path path = fs::path(dir_) / fs::u8path("\xc3\xa9t\xc3\xa9" "0.1");
  std::ofstream(path, std::ios::binary) << "VOL1 and more";
  const VolumeFile v = ReadVolumeFile(path);
  EXPECT_TRUE(v.readable) << v.unreadable;
  EXPECT_TRUE(v.is_volume);
  EXPECT_EQ(ProbeFile(path).state, FileProbe::kRegular);
  EXPECT_EQ(ProbeFile(path).size, 13u);
}

// Reserving a new file's room never changes its size: a restore whose
// stream turns out shorter than its header said still ends at its last
// byte. Where the system cannot reserve, it says so.
TEST_F(HostOsContract, AReserveKeepsTheFilesSize) {
  std::string why;
  std::unique_ptr<DataSink> sink = os_->CreateNewFile(Path("reserved"), &why);
  ASSERT_TRUE(sink) << why;
  errno = 0;
  const bool reserved = sink->Reserve(1 << 20);
  if (!reserved) {
    EXPECT_EQ(errno, EOPNOTSUPP);
  }
  ASSERT_TRUE(sink->WriteAt("12345", 5, 0));
  ASSERT_TRUE(sink->Close());
  EXPECT_EQ(fs::file_size(Path("reserved")), 5u) << (reserved ? "reserved" : "not reserved");
}

}  // namespace
}  // namespace orvhost
