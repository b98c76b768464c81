// The write-mode open of a volume file on real files, against what another
// user can plant under the volume's name: it creates the file new, or
// empties a file of that name only when it is a regular file of the running
// user with no other name; a link, a FIFO, a folder, a second name of
// another file or a file of another user is refused, nothing is written
// through it and nothing blocks. A read follows links, as a set handed over
// through one must be readable.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "osapi/os.h"
#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using orvtest::ReadWholeFile;
using orvtest::TempDir;
using orvtest::WriteWholeFile;

const char kVictimBytes[] = "the victim's own bytes";
// The uid and gid a root test gives a file to stand for another user's.
constexpr unsigned kOtherUser = 65534;

// What a case plants under the volume's name, given the folder; returns ""
// when it is planted, else why the case cannot run here.
using Plant = std::function<std::string(const TempDir&, const std::string&)>;

struct HostileCase {
  const char* name;
  Plant plant;
  uint32_t error;  // 0: the open succeeds
};

std::string Victim(const TempDir& d) { return d.Join("victim"); }

// A link, or the reason the platform cannot make one here (or, with
// as_link, cannot show it as a link).
std::string Symlink(const std::string& target, const std::string& name,
                    bool as_link = true) {
#ifdef _WIN32
  // The C++ library of this tool chain makes no links on Windows: the
  // system's own call, where the system has it.
  using CreateLink = BOOLEAN(WINAPI*)(LPCSTR, LPCSTR, DWORD);
  auto create = reinterpret_cast<CreateLink>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("kernel32.dll"), "CreateSymbolicLinkA")));
  if (!create) return "the system has no CreateSymbolicLinkA";
  // 2: SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE.
  if (!create(name.c_str(), target.c_str(), 2) &&
      !create(name.c_str(), target.c_str(), 0))
    return "no symbolic links here: error " + std::to_string(GetLastError());
  // Windows shows every symbolic link as a reparse point; an emulator
  // that makes the link but shows its target instead cannot test the
  // refusal of one.
  DWORD attrs = GetFileAttributesA(name.c_str());
  bool shown = attrs != INVALID_FILE_ATTRIBUTES &&
               (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (as_link && !shown)
    return "the link made is not shown as a reparse point here";
#else
  (void)as_link;
  std::error_code ec;
  fs::create_symlink(target, name, ec);
  if (ec) return "no symbolic links here: " + ec.message();
#endif
  return "";
}

const HostileCase kCases[] = {
    {"Absent", [](const TempDir&, const std::string&) { return std::string(); },
     0},
    {"OursReused",
     [](const TempDir&, const std::string& v) {
       WriteWholeFile(v, "an older volume");
       return std::string();
     },
     0},
    {"SymlinkToAVictim",
     [](const TempDir& d, const std::string& v) { return Symlink(Victim(d), v); },
     orv::ERR_ACCESS_DENIED},
    {"DanglingSymlink",
     [](const TempDir& d, const std::string& v) {
       return Symlink(d.Join("elsewhere"), v);
     },
     orv::ERR_ACCESS_DENIED},
    {"HardLinkToAVictim",
     [](const TempDir& d, const std::string& v) {
       std::error_code ec;
       fs::create_hard_link(Victim(d), v, ec);
       return ec ? "no hard links here: " + ec.message() : std::string();
     },
     orv::ERR_ACCESS_DENIED},
    {"Folder",
     [](const TempDir&, const std::string& v) {
       fs::create_directory(v);
       return std::string();
     },
     orv::ERR_ACCESS_DENIED},
#ifndef _WIN32
    {"FifoWithoutReader",
     [](const TempDir&, const std::string& v) {
       return mkfifo(v.c_str(), 0666) == 0 ? std::string() : strerror(errno);
     },
     orv::ERR_NOT_SUPPORTED},
    {"OtherUsersFile",
     [](const TempDir&, const std::string& v) {
       if (geteuid() != 0)
         return std::string("giving a file to another user needs root");
       WriteWholeFile(v, kVictimBytes);
       if (chown(v.c_str(), kOtherUser, kOtherUser) != 0 ||
           chmod(v.c_str(), 0666) != 0)
         return std::string(strerror(errno));
       return std::string();
     },
     orv::ERR_ACCESS_DENIED},
#else
    {"FifoWithoutReader",
     [](const TempDir&, const std::string&) {
       return std::string("Windows has no FIFOs among its files");
     },
     orv::ERR_NOT_SUPPORTED},
    {"OtherUsersFile",
     [](const TempDir&, const std::string&) {
       return std::string(
           "on Windows the folder's access list decides who may reuse a "
           "file; the owner is not checked");
     },
     orv::ERR_ACCESS_DENIED},
#endif
};

class HostileNameTest : public ::testing::TestWithParam<HostileCase> {
 protected:
  orv::Os* os = orv::PlatformOs();
  TempDir dir;
};

TEST_P(HostileNameTest, WriteOpenCreatesOrReusesOnlyOurOwnFile) {
  const HostileCase& c = GetParam();
  const std::string vol = dir.Join("db.1");
  WriteWholeFile(Victim(dir), kVictimBytes);
  std::string why = c.plant(dir, vol);
  if (!why.empty()) GTEST_SKIP() << why;

#ifndef _WIN32
  // A blocking open would wait for a FIFO's reader for ever: the alarm
  // turns that into a failure of the program instead of a hang.
  alarm(60);
#endif
  uint32_t error = 0;
  orv::OsHandle h = os->OpenFile(vol.c_str(), orv::OS_GENERIC_WRITE, 0,
                                 orv::OS_CREATE_ALWAYS, &error);
#ifndef _WIN32
  alarm(0);
#endif
  if (c.error == 0) {
    ASSERT_NE(h, orv::kInvalidHandle) << error;
    uint64_t size = 1;
    EXPECT_TRUE(os->GetFileSize(h, &size, &error));
    EXPECT_EQ(size, 0u);  // emptied before use
    uint32_t done = 0;
    EXPECT_TRUE(os->WriteFile(h, "VOL1", 4, &done, &error));
    EXPECT_TRUE(os->CloseHandle(h, &error));
    EXPECT_EQ(ReadWholeFile(vol), "VOL1");
  } else {
    EXPECT_EQ(h, orv::kInvalidHandle);
    EXPECT_EQ(error, c.error);
    if (h != orv::kInvalidHandle) os->CloseHandle(h, &error);
    EXPECT_FALSE(fs::exists(dir.Join("elsewhere")));
  }
  EXPECT_EQ(ReadWholeFile(Victim(dir)), kVictimBytes);
#ifndef _WIN32
  struct stat st;
  ASSERT_EQ(lstat(vol.c_str(), &st), 0);
  if (c.error == 0) {
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_nlink, 1u);
  }
  if (std::string(c.name) == "OtherUsersFile") {
    EXPECT_EQ(st.st_uid, kOtherUser);  // still theirs, with their bytes
    EXPECT_EQ(ReadWholeFile(vol), kVictimBytes);
  }
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Plants, HostileNameTest, ::testing::ValuesIn(kCases),
    [](const ::testing::TestParamInfo<HostileCase>& i) {
      return std::string(i.param.name);
    });

#ifndef _WIN32
// A FIFO that has a reader opens without blocking; only the check of the
// opened file refuses it, and the reader receives nothing.
TEST(VolumeOpenTest, AFifoWithAReaderIsRefusedAfterItOpens) {
  TempDir dir;
  std::string vol = dir.Join("db.1");
  ASSERT_EQ(mkfifo(vol.c_str(), 0666), 0) << strerror(errno);
  int reader = open(vol.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0) << strerror(errno);
  alarm(60);
  uint32_t error = 0;
  orv::OsHandle h = orv::PlatformOs()->OpenFile(
      vol.c_str(), orv::OS_GENERIC_WRITE, 0, orv::OS_CREATE_ALWAYS, &error);
  alarm(0);
  EXPECT_EQ(h, orv::kInvalidHandle);
  EXPECT_EQ(error, orv::ERR_NOT_SUPPORTED);
  char byte;
  EXPECT_EQ(read(reader, &byte, 1), 0);  // every writer gone, nothing sent
  close(reader);
}
#endif

// A read opens a volume through a link to it: a set may be handed over so.
TEST(VolumeOpenTest, AReadFollowsALinkToARegularFile) {
  TempDir dir;
  WriteWholeFile(dir.Join("real.1"), "VOL1");
  std::string why = Symlink(dir.Join("real.1"), dir.Join("db.1"), false);
  if (!why.empty()) GTEST_SKIP() << why;
  if (ReadWholeFile(dir.Join("db.1")) != "VOL1")
    GTEST_SKIP() << "the link made does not lead to its target here";
  orv::Os* os = orv::PlatformOs();
  uint32_t error = 0;
  orv::OsHandle h = os->OpenFile(dir.Join("db.1").c_str(), orv::OS_GENERIC_READ,
                                 0, orv::OS_OPEN_EXISTING, &error);
  ASSERT_NE(h, orv::kInvalidHandle) << error;
  char buf[8] = {};
  uint32_t done = 0;
  EXPECT_TRUE(os->ReadFile(h, buf, sizeof buf, &done, &error));
  EXPECT_EQ(std::string(buf, done), "VOL1");
  EXPECT_TRUE(os->CloseHandle(h, &error));
}

}  // namespace
