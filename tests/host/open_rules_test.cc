// Unit tests of the rule for the files orvhost reuses or creates in
// folders others may write (the lock, the trace, new files), of where the
// default trace goes, of the one check of names that reach a device
// string, and of the escaping of file-derived text in messages.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "console/console.h"
#include "binding/devices.h"
#include "platform/platform.h"
#include "console/escape.h"
#include "run/trace_route.h"
#include "set/naming.h"

namespace fs = std::filesystem;

namespace orvhost {
namespace {

class OpenRules : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("orvhost-open-" + std::to_string(rd()));
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all);
    SaveStdout();
  }
  void TearDown() override {
    RestoreStdout();
#ifndef _WIN32
    ::close(saved_);
#endif
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string P(const std::string& rel) const { return (dir_ / rel).string(); }
  void Put(const std::string& rel, const std::string& text) const {
    std::ofstream(P(rel), std::ios::binary) << text;
  }
  std::string Get(const std::string& rel) const { return GetAt(P(rel)); }
  static std::string GetAt(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  // SendStdoutTo points the process's standard output elsewhere: each test
  // gets it back.
#ifdef _WIN32
  void SaveStdout() { saved_ = ::GetStdHandle(STD_OUTPUT_HANDLE); }
  void RestoreStdout() {
    HANDLE now = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (now != saved_ && now != ::GetStdHandle(STD_ERROR_HANDLE)) ::CloseHandle(now);
    ::SetStdHandle(STD_OUTPUT_HANDLE, saved_);
  }
  HANDLE saved_ = nullptr;
#else
  void SaveStdout() { saved_ = ::dup(STDOUT_FILENO); }
  void RestoreStdout() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDOUT_FILENO);
  }
  int saved_ = -1;
#endif

  fs::path dir_;
};

// A volume's first bytes: what the trace must never be written over.
const std::string kVictim = "VOL1000001" + std::string(70, ' ') + "payload";

#ifndef _WIN32
// What is planted at the name the lock or the trace reuses, and what the
// rule makes of it.
struct Plant {
  const char* what;
  bool needs_root;  // another user's file
  void (*make)(const std::string& at, const std::string& victim);
};

const Plant kPlants[] = {
    {"a symbolic link to the victim", false,
     [](const std::string& at, const std::string& victim) {
       ASSERT_EQ(::symlink(victim.c_str(), at.c_str()), 0);
     }},
    {"a dangling symbolic link", false,
     [](const std::string& at, const std::string& victim) {
       ASSERT_EQ(::symlink((victim + ".none").c_str(), at.c_str()), 0);
     }},
    {"a hard link to the victim", false,
     [](const std::string& at, const std::string& victim) {
       ASSERT_EQ(::link(victim.c_str(), at.c_str()), 0);
     }},
    {"a FIFO", false,
     [](const std::string& at, const std::string&) {
       ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0);
     }},
    {"a folder", false,
     [](const std::string& at, const std::string&) {
       ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
     }},
    {"another user's file", true,
     [](const std::string& at, const std::string&) {
       std::ofstream(at) << "theirs";
       ASSERT_EQ(::chmod(at.c_str(), 0666), 0);
       ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
     }},
};

TEST_F(OpenRules, LockAndTraceRefuseWhatIsPlantedAtTheirNameAndLeaveTheVictim) {
  for (const Plant& plant : kPlants) {
    SCOPED_TRACE(plant.what);
    if (plant.needs_root && ::geteuid() != 0) {
      std::printf("skipped: %s needs root to chown a file\n", plant.what);
      continue;
    }
    Put("victim", kVictim);
    const std::string victim = P("victim");
    const std::string lock_path = P("db.lock"), trace_path = P("db.trace");
    plant.make(lock_path, victim);
    plant.make(trace_path, victim);
    const std::string later = Get("victim");

    FileLock lock;
    std::string holder, why;
    EXPECT_EQ(lock.Take(lock_path, "orvhost pid 1, backup", &holder, &why),
              FileLock::kRefused);
    EXPECT_FALSE(why.empty());
    lock.Release();

    bool refused = false;
    why.clear();
    EXPECT_FALSE(SendStdoutTo(trace_path, {}, &why, &refused));
    RestoreStdout();
    EXPECT_TRUE(refused) << why;
    EXPECT_FALSE(why.empty());

    EXPECT_EQ(Get("victim"), later);
    EXPECT_FALSE(fs::exists(victim + ".none"));
    std::error_code ec;
    fs::remove_all(lock_path, ec);
    fs::remove_all(trace_path, ec);
    fs::remove(victim, ec);
  }
}

TEST_F(OpenRules, NewFilesAreNeverMadeThroughALink) {
  ASSERT_EQ(::symlink(P("target").c_str(), P("new").c_str()), 0);
  std::string why;
  EXPECT_EQ(CreateNewFile(P("new"), &why), nullptr);
  EXPECT_FALSE(fs::exists(P("target")));
  std::unique_ptr<DataSink> made = CreateNewFile(P("fresh"), &why);
  ASSERT_NE(made, nullptr) << why;
  struct stat st;
  ASSERT_EQ(::lstat(P("fresh").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A trace name swapped, between every check and open, between a file of the
// user's and a link to a volume: the volume is never emptied.
TEST_F(OpenRules, TraceSwappedWithALinkToAVolumeNeverEmptiesIt) {
  Put("volume", kVictim);
  const std::string trace = P("t.trace");
  ASSERT_EQ(::symlink(P("volume").c_str(), P("sym").c_str()), 0);
  pid_t swapper = ::fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    // Only system calls here: the child of a threaded process.
    const std::string decoy = P("decoy"), sym = P("sym"), hard = P("hard");
    const std::string volume = P("volume");
    for (unsigned i = 0;; ++i) {
      int fd = ::open(decoy.c_str(), O_WRONLY | O_CREAT, 0600);
      if (fd >= 0) ::close(fd);
      ::rename(decoy.c_str(), trace.c_str());
      if (i % 2) {
        ::symlink(volume.c_str(), sym.c_str());
        ::rename(sym.c_str(), trace.c_str());
      } else {
        ::link(volume.c_str(), hard.c_str());
        ::rename(hard.c_str(), trace.c_str());
      }
    }
  }
  int refused_runs = 0, used_runs = 0;
  for (int i = 0; i < 2000; ++i) {
    std::string why;
    bool refused = false;
    if (SendStdoutTo(trace, {P("volume")}, &why, &refused))
      ++used_runs;
    else if (refused)
      ++refused_runs;
    RestoreStdout();
  }
  ::kill(swapper, SIGKILL);
  ::waitpid(swapper, nullptr, 0);
  EXPECT_EQ(Get("volume"), kVictim);
  // Both sides of the race were met.
  EXPECT_GT(refused_runs, 0);
  EXPECT_GT(used_runs, 0);
}

// The default trace: a new file of each run, beside the set only in a
// folder no one else may write, else in the user's private folder.
TEST_F(OpenRules, DefaultTraceIsANewFileOfEachRunInAPrivateFolder) {
  const std::string shared = P("shared"), state = P("state"), own = P("own");
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 0777);  // as a shared folder
  fs::create_directories(own);
  ::chmod(own.c_str(), 0700);
  const char* old_state = std::getenv("XDG_STATE_HOME");
  const std::string kept = old_state ? old_state : "";
  ::setenv("XDG_STATE_HOME", state.c_str(), 1);
  // db-YYYYMMDDTHHMMSSZ.trace, with a number after the time when taken.
  auto stamped = [](const std::string& leaf) {
    const std::string time = leaf.size() > 19 ? leaf.substr(3, 16) : "";
    for (size_t i = 0; i < time.size(); ++i)
      if (i == 8 ? time[i] != 'T' : i == 15 ? time[i] != 'Z' : !std::isdigit(time[i]))
        return false;
    return leaf.rfind("db-", 0) == 0 && time.size() == 16 &&
           leaf.size() > 6 && leaf.compare(leaf.size() - 6, 6, ".trace") == 0;
  };

  struct Case {
    const char* what;
    std::string dir;
    std::string folder;  // where the file must be
  };
  const std::vector<Case> cases = {
      {"a shared folder", shared, (fs::path(state) / "orvhost").string()},
      {"no folder", "", (fs::path(state) / "orvhost").string()},
      {"the set's private folder", own, own},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Two runs in the same second: two files, the first one kept whole.
    std::string first, second, why;
    ASSERT_TRUE(RouteTrace("", c.dir, "db", false, {}, &first, &why)) << why;
    ASSERT_EQ(::write(STDOUT_FILENO, "one\n", 4), 4);
    RestoreStdout();
    ASSERT_TRUE(RouteTrace("", c.dir, "db", false, {}, &second, &why)) << why;
    ASSERT_EQ(::write(STDOUT_FILENO, "two\n", 4), 4);
    RestoreStdout();
    EXPECT_EQ(fs::path(first).parent_path().string(), c.folder);
    EXPECT_EQ(fs::path(second).parent_path().string(), c.folder);
    EXPECT_TRUE(stamped(fs::path(first).filename().string())) << first;
    EXPECT_TRUE(stamped(fs::path(second).filename().string())) << second;
    EXPECT_NE(first, second);
    EXPECT_EQ(GetAt(first), "one\n");
    EXPECT_EQ(GetAt(second), "two\n");
    struct stat st;
    ASSERT_EQ(::lstat(first.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_TRUE(fs::is_empty(shared));
  struct stat st;
  ASSERT_EQ(::stat((fs::path(state) / "orvhost").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // --trace - leaves standard output to the trace, but never where the
  // restored data go.
  std::string file, why;
  EXPECT_TRUE(RouteTrace("-", own, "db", false, {}, &file, &why)) << why;
  EXPECT_TRUE(file.empty());
  EXPECT_FALSE(RouteTrace("-", own, "db", true, {}, &file, &why));
  EXPECT_NE(why.find("restored data"), std::string::npos) << why;

  // A state folder others may write is no private one: a new folder made
  // for the run takes the trace, never a name anyone could foresee.
  ::chmod((fs::path(state) / "orvhost").c_str(), 0777);
  ::setenv("TMPDIR", dir_.c_str(), 1);
  ASSERT_TRUE(RouteTrace("", shared, "db", true, {}, &file, &why)) << why;
  RestoreStdout();
  ::unsetenv("TMPDIR");
  const fs::path made = fs::path(file).parent_path();
  EXPECT_EQ(made.parent_path(), dir_);
  EXPECT_EQ(made.filename().string().rfind("orvhost-", 0), 0u) << file;
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  if (old_state)
    ::setenv("XDG_STATE_HOME", kept.c_str(), 1);
  else
    ::unsetenv("XDG_STATE_HOME");
}
#endif  // !_WIN32

TEST_F(OpenRules, OwnLockFileIsReusedAndItsStaleNoteReplacedOnlyOnceHeld) {
  Put("db.lock", "orvhost pid 99999, a run long gone, with a longer note");
  FileLock first, second;
  std::string holder, why;
  ASSERT_EQ(first.Take(P("db.lock"), "orvhost pid 1, backup", &holder, &why),
            FileLock::kTaken)
      << why;
  EXPECT_EQ(second.Take(P("db.lock"), "orvhost pid 2, verify", &holder, &why),
            FileLock::kBusy);
  EXPECT_EQ(holder, "orvhost pid 1, backup");
}

TEST_F(OpenRules, TraceRefusesTheRunsFilesAndVolumesJudgedOnTheOpenedFile) {
  Put("input", "data of the run");
  Put("volume", kVictim);
  Put("old.trace", "an earlier trace");
  std::string why;
  bool refused = false;
  EXPECT_FALSE(SendStdoutTo(P("input"), {P("input")}, &why, &refused));
  EXPECT_TRUE(refused);
  EXPECT_NE(why.find(P("input")), std::string::npos) << why;
  EXPECT_FALSE(SendStdoutTo(P("volume"), {}, &why, &refused));
  EXPECT_TRUE(refused);
  EXPECT_EQ(why, "holds a volume");
  RestoreStdout();
  EXPECT_EQ(Get("input"), "data of the run");
  EXPECT_EQ(Get("volume"), kVictim);
  // The user's own earlier trace is used, emptied.
  ASSERT_TRUE(SendStdoutTo(P("old.trace"), {P("input")}, &why, &refused)) << why;
  RestoreStdout();
  EXPECT_EQ(Get("old.trace"), "");
}

TEST(NameCheck, EveryNameThatReachesADeviceStringIsJudgedAlike) {
  struct Case {
    const char* name;
    bool set_ok;   // as a set's base name
    bool base_ok;  // as the whole base handed to the library
  };
  const Case cases[] = {
      {"db", true, true},
      {"nightly-db_x", true, true},
      {"x;devname=db", false, false},
      {"a=b", false, true},
      {"\\\\.\\Tape0", false, false},
      {"//./Tape0", false, false},
      {"\\\\?\\C:\\x", false, false},
      {"dir/db", false, true},
      {"..", false, true},
      {"", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SetNameProblem(c.name).empty(), c.set_ok) << SetNameProblem(c.name);
    EXPECT_EQ(DiskBaseProblem(c.name).empty(), c.base_ok) << DiskBaseProblem(c.name);
  }
}

TEST_F(OpenRules, ANameFoundInAFolderThatWouldChangeTheDeviceStringIsPassedOver) {
  Put("x;devname=db0.1", "");
  VolumeSet set;
  std::string why;
  EXPECT_FALSE(DiscoverSet(dir_.string(), "", &set, &why));
  EXPECT_NE(why.find("passed over"), std::string::npos) << why;
  EXPECT_NE(why.find("x;devname=db"), std::string::npos) << why;
  EXPECT_FALSE(DiscoverSet(dir_.string(), "x;devname=db", &set, &why));
  // Beside a real set, it does not make the folder hold two.
  Put("db0.1", "");
  ASSERT_TRUE(DiscoverSet(dir_.string(), "", &set, &why)) << why;
  EXPECT_EQ(set.name, "db");
}

TEST(Escaping, MessagesPrintFileDerivedTextAsInspectDoes) {
  const std::string hostile = "pid 1 \x1b]0;TITLE\x07\x1b[2J caf\xc3\xa9 \xff";
  testing::internal::CaptureStderr();
  ConsoleLine("held by " + hostile);
  ConsoleLine(inspect::Printable("held by " + hostile));
  const std::string out = testing::internal::GetCapturedStderr();
  const std::string line = "orvhost: held by " + inspect::Printable(hostile) + "\n";
  EXPECT_EQ(out, line + line);  // escaping twice changes nothing
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find('\x07'), std::string::npos);
  EXPECT_NE(out.find("\\x1b]0;TITLE\\x07\\x1b[2J caf\xc3\xa9 \\xff"), std::string::npos)
      << out;
}

}  // namespace
}  // namespace orvhost
