// The files of a run beside the set when the system fails under them:
// restore's OUT.partial, the trace file and the set's lock, each failing
// through FaultHostOs. Each keeps what was there and says why.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fault_host_os.h"
#include "platform/platform.h"
#include "run/restore_output.h"
#include "run/trace_route.h"
#include "set/lock.h"

namespace fs = std::filesystem;

namespace orvhost {
namespace {

using Op = FaultHostOs::Op;

// Points the user's private state folder below `state` for one test.
class ScopedStateHome {
 public:
  explicit ScopedStateHome(const std::string& state) {
    const char* was = std::getenv(kVar);
    had_ = was != nullptr;
    saved_ = was ? was : "";
    fs::create_directories(state);
    Set(state.c_str());
  }
  ~ScopedStateHome() {
#ifdef _WIN32
    Set(saved_.c_str());
#else
    if (had_)
      Set(saved_.c_str());
    else
      unsetenv(kVar);
#endif
  }

 private:
#ifdef _WIN32
  static constexpr const char* kVar = "LOCALAPPDATA";
  static void Set(const char* v) { _putenv_s(kVar, v); }
#else
  static constexpr const char* kVar = "XDG_STATE_HOME";
  static void Set(const char* v) { setenv(kVar, v, 1); }
#endif
  bool had_ = false;
  std::string saved_;
};

class OutputFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = (fs::temp_directory_path() / ("orvhost-outfaults-" + std::to_string(rd())))
               .string();
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& rel) const { return (fs::path(dir_) / rel).string(); }
  bool Exists(const std::string& rel) const { return fs::exists(Path(rel)); }
  std::string Get(const std::string& rel) const {
    std::ifstream f(Path(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  std::string dir_;
};

TEST_F(OutputFaults, ARestoreThatCannotMakeItsOutputDurableSaysWhereTheDataIs) {
  struct Case {
    const char* what;
    FaultHostOs::Fault fault;
    const char* reason;
    bool data_in_partial;  // the restored data is kept in OUT.partial
    bool data_in_out;      // OUT holds the restored data
  } cases[] = {
      {"a full disk writing", {Op::kWrite, ".partial", 1, ENOSPC}, "removed the incomplete",
       false, false},
      {"the sync of OUT.partial", {Op::kSyncFile, ".partial", 1, EIO}, "syncing", false,
       false},
      {"the close of OUT.partial", {Op::kClose, ".partial", 1, EIO}, "closing", false,
       false},
      {"the rename to OUT", {Op::kRename, ".partial", 1, EACCES}, "cannot rename", true,
       false},
      {"the sync of OUT's folder", {Op::kSyncFolder, "", 1, EIO}, "syncing the folder",
       false, true},
  };
  const std::string data = "restored data";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove(Path("out"), ec);
    fs::remove(Path("out.partial"), ec);
    std::ofstream(Path("out")) << "the old file";
    FaultHostOs faults(PlatformHostOs());
    faults.Add(c.fault);
    std::string why;
    bool committed = false;
    {
      ScopedHostOs seam(&faults);
      RestoreOutput out(Path("out"), true);
      ASSERT_TRUE(out.Open(&why)) << why;
      if (out.sink()->Write(data.data(), data.size())) {
        committed = out.Commit(&why);
      } else {
        EXPECT_EQ(errno, ENOSPC);
        why = out.Discard();
      }
    }
    EXPECT_TRUE(faults.fired());
    EXPECT_FALSE(committed);
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    if (c.fault.op != Op::kWrite) {
      EXPECT_NE(why.find(ErrnoText(c.fault.error)), std::string::npos) << why;
    }
    EXPECT_EQ(Get("out"), c.data_in_out ? data : "the old file");
    EXPECT_EQ(Exists("out.partial"), c.data_in_partial);
    if (c.data_in_partial) {
      EXPECT_EQ(Get("out.partial"), data);
      EXPECT_NE(why.find("the restored data is in"), std::string::npos) << why;
    }
    if (!c.data_in_partial && !c.data_in_out) {
      EXPECT_NE(why.find("is as it was"), std::string::npos) << why;
    }
  }
}

TEST_F(OutputFaults, ATraceFileThatCannotBeMadeFailsTheRunBeforeAnythingIsWritten) {
  FaultHostOs faults(PlatformHostOs());
  faults.Add({Op::kTrace, "run.trace", 1, ENOSPC, true});
  std::string file, why;
  {
    ScopedHostOs seam(&faults);
    EXPECT_FALSE(RouteTrace(Path("run.trace"), dir_, "stripe", false, {}, &file, &why));
  }
  EXPECT_TRUE(faults.fired());
  EXPECT_TRUE(file.empty());
  EXPECT_NE(why.find("cannot create the trace file " + Path("run.trace")),
            std::string::npos) << why;
  EXPECT_NE(why.find(ErrnoText(ENOSPC)), std::string::npos) << why;
}

// Without --trace, a trace file that cannot be made (a full disk beside
// the set, and in the user's own folder) is given up, in that order, and
// the run goes on with the trace dropped.
TEST_F(OutputFaults, ADefaultTraceOnAFullDiskIsGivenUpAndTheRunGoesOn) {
  const std::string state = Path("state");
  ScopedStateHome home(state);
  FaultHostOs faults(PlatformHostOs());
  faults.Add({Op::kTrace, "", 1, ENOSPC, true});
  std::string file, why;
  bool routed = false;
  {
    ScopedHostOs seam(&faults);
    routed = RouteTrace("", dir_, "stripe", true, {}, &file, &why);
  }
  EXPECT_TRUE(routed) << why;
  EXPECT_TRUE(file.empty());
  std::vector<std::string> tried;
  for (const std::string& call : faults.log())
    if (call.rfind("trace ", 0) == 0) tried.push_back(call.substr(6));
  // Beside the set, in the user's own folder, then the null device.
  ASSERT_EQ(tried.size(), 3u);
  EXPECT_EQ(ParentOf(tried[0]), dir_);
  EXPECT_EQ(ParentOf(tried[1]), JoinPath(state, "orvhost"));
  EXPECT_EQ(LeafOf(tried[0]).rfind("stripe-", 0), 0u) << tried[0];
  EXPECT_EQ(LeafOf(tried[0]), LeafOf(tried[1]));
  EXPECT_EQ(tried[2], "");
}

// The private folder keeps the newest traces of its own naming; older
// ones go, and nothing that orvhost did not name is touched.
TEST_F(OutputFaults, ThePrivateFolderKeepsOnlyTheNewestTraces) {
  const std::string state = Path("state");
  ScopedStateHome home(state);
  std::string why;
  const std::string own = PrivateStateFolder(&why);
  ASSERT_FALSE(own.empty()) << why;
  auto put = [&](const std::string& name) {
    std::ofstream(JoinPath(own, name)) << "x";
  };
  // kKeptTraces + 5 old traces, numbered ones among them, of two commands.
  std::vector<std::string> old;
  for (size_t i = 0; i < kKeptTraces + 5; ++i) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2020%02zu%02zuT000000Z", 1 + i / 28, 1 + i % 28);
    old.push_back(std::string(i % 2 ? "orvhost-verify-backup-" : "orvhost-restore-") + stamp +
                  (i % 3 == 0 ? "-2" : "") + ".trace");
    put(old.back());
  }
  const char* foreign[] = {"notes.trace", "orvhost-restore-x.trace",
                           "orvhost-restore-20200101T000000Z.trace.txt",
                           "orvhost-restore-20200101T000000Z-x.trace"};
  for (const char* f : foreign) put(f);
#ifndef _WIN32
  fs::create_symlink(Path("elsewhere"), JoinPath(own, "orvhost-restore-20190101T000000Z.trace"));
#endif
  std::string file;
  ASSERT_TRUE(RouteTrace("", "", "orvhost-restore", false, {}, &file, &why)) << why;
  EndTraceFile();
  ASSERT_FALSE(file.empty());
  EXPECT_TRUE(fs::exists(file));
  // The new one and the newest kKeptTraces - 1 of the old are left.
  for (size_t i = 0; i < old.size(); ++i)
    EXPECT_EQ(fs::exists(JoinPath(own, old[i])), i >= 6) << old[i];
  for (const char* f : foreign) EXPECT_TRUE(fs::exists(JoinPath(own, f))) << f;
#ifndef _WIN32
  EXPECT_TRUE(fs::is_symlink(JoinPath(own, "orvhost-restore-20190101T000000Z.trace")));
#endif
}

TEST_F(OutputFaults, ALockThatIsHeldOrCannotBeMadeStopsOnlyWhoMustStop) {
  // Held by another run of this set: backups stop backups, readers stop
  // readers; a reader reads beside a backup, which writes a generation of
  // its own, and a backup removes no generation while a reader reads.
  {
    struct Case {
      const char* held;  // the lock file another run holds, and its note
      const char* note;
      const char* verb;
      const char* reason;  // "" when the run goes on
    } cases[] = {
        {"stripe.lock", "orvhost pid 1, backup", "backup", "is in use by orvhost pid 1, backup"},
        {"stripe.lock", "orvhost pid 1, backup", "restore", ""},
        {"stripe.lock", "orvhost pid 1, backup", "verify", ""},
        {"stripe.read.lock", "orvhost pid 1, restore", "backup", ""},
        {"stripe.read.lock", "orvhost pid 1, restore", "verify",
         "is in use by orvhost pid 1, restore"},
        {"stripe.read.lock", "orvhost pid 1, verify", "restore",
         "is in use by orvhost pid 1, verify"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.verb) + " beside " + c.note);
      FileLock other;
      std::string holder, why;
      ASSERT_EQ(other.Take(Path(c.held), c.note, &holder, &why), FileLock::kTaken) << why;
      FileLock lock;
      const bool taken = LockSet(&lock, dir_, "stripe", c.verb, &why);
      EXPECT_EQ(taken, *c.reason == '\0') << why;
      if (!taken) {
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
      }
    }
  }
  // Removing generations waits for no reader: it is refused while one
  // reads, and goes once none does.
  {
    FileLock reader, remover;
    std::string holder, why;
    ASSERT_EQ(reader.Take(Path("stripe.read.lock"), "orvhost pid 1, restore", &holder, &why),
              FileLock::kTaken) << why;
    EXPECT_FALSE(LockAgainstReaders(&remover, dir_, "stripe", &why));
    EXPECT_NE(why.find("is being read by orvhost pid 1, restore"), std::string::npos) << why;
    reader.Release();
    EXPECT_TRUE(LockAgainstReaders(&remover, dir_, "stripe", &why)) << why;
  }
  // A lock file that cannot be made: a backup stops, a reader goes on.
  struct Case {
    const char* verb;
    bool goes_on;
  } cases[] = {{"backup", false}, {"restore", true}, {"verify", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    FaultHostOs faults(PlatformHostOs());
    faults.Add({Op::kLock, std::string(c.goes_on ? "stripe.read.lock" : "stripe.lock"), 1,
                EROFS});
    FileLock lock;
    std::string why;
    bool taken = false;
    {
      ScopedHostOs seam(&faults);
      taken = LockSet(&lock, dir_, "stripe", c.verb, &why);
    }
    EXPECT_TRUE(faults.fired());
    EXPECT_EQ(taken, c.goes_on);
    if (!c.goes_on) {
      EXPECT_NE(why.find("cannot create the lock file"), std::string::npos) << why;
      EXPECT_NE(why.find(ErrnoText(EROFS)), std::string::npos) << why;
    }
  }
}

#ifndef _WIN32
// Another's lock file, or a link in its place, is refused unwritten.
TEST_F(OutputFaults, ALockFileThatIsALinkIsRefusedAndLeftAsItWas) {
  std::ofstream(Path("target")) << "not a lock";
  fs::create_symlink(Path("target"), Path("stripe.lock"));
  FileLock lock;
  std::string why;
  EXPECT_FALSE(LockSet(&lock, dir_, "stripe", "backup", &why));
  EXPECT_NE(why.find("refusing to use the lock file"), std::string::npos) << why;
  EXPECT_EQ(Get("target"), "not a lock");
}
#endif

}  // namespace
}  // namespace orvhost
