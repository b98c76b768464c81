// A set spread over several folders: each folder's manifest as anyone may
// have written it, and the commit, the clean-up of a run that stopped
// between folders and retention when the system fails under them. After
// every failure exactly the generations that were whole before are
// complete.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fault_host_os.h"
#include "platform/platform.h"
#include "set/generation_id.h"
#include "set/generations.h"

namespace fs = std::filesystem;

namespace orvhost {
namespace {

using Op = FaultHostOs::Op;

constexpr int kStripes = 4;

// The manifest of folder `folder` of `folders`, four stripes of one volume.
Manifest SpreadManifest(uint32_t folders, uint32_t folder) {
  Manifest m;
  m.backup_id = 0x0123456789abcdefull;
  m.created = 1798149003;
  m.id = GenerationId(m.created, m.backup_id);
  m.sequence = 1;
  m.name = "stripe";
  m.stripes = kStripes;
  m.folders = folders;
  m.folder = folder;
  m.record_size = 16384;
  m.bytes = 100;
  m.records = 1;
  m.digest = "00112233445566778899aabbccddeeff";
  for (uint32_t s = folder; s < kStripes; s += folders)
    m.volumes.push_back({"stripe" + std::to_string(s) + ".1", 300});
  return m;
}

// The folders' steps run at once (each waits here until all have begun:
// steps run one after another would each wait in vain), every one runs
// whatever the others do, and a failure is told by the first failing
// folder in folder order.
TEST(EachFolder, StepsRunAtOnceAndTheFirstFolderInOrderTellsTheFailure) {
  struct Case {
    size_t folders;
    std::set<size_t> failing;
    std::string why;  // empty: all succeed
  };
  for (const Case& c : std::vector<Case>{
           {1, {}, ""}, {1, {0}, "folder 0"}, {3, {}, ""}, {3, {2}, "folder 2"},
           {4, {3, 1}, "folder 1"}, {4, {0, 1, 2, 3}, "folder 0"}}) {
    std::mutex mu;
    std::condition_variable all_in;
    size_t arrived = 0;
    std::vector<int> ran(c.folders, 0);
    bool together = true;
    std::string why = "untouched";
    const bool ok = EachFolder(c.folders, [&](size_t k, std::string* reason) {
      std::unique_lock<std::mutex> lock(mu);
      ++ran[k];
      ++arrived;
      all_in.notify_all();
      // A bound, so that steps run in turn fail the test rather than hang it.
      if (!all_in.wait_for(lock, std::chrono::seconds(10),
                           [&] { return arrived == c.folders; }))
        together = false;
      if (!c.failing.count(k)) return true;
      *reason = "folder " + std::to_string(k);
      return false;
    }, &why);
    const std::string what = std::to_string(c.folders) + " folders";
    EXPECT_TRUE(together) << what;
    EXPECT_EQ(ran, std::vector<int>(c.folders, 1)) << what;
    EXPECT_EQ(ok, c.why.empty()) << what;
    EXPECT_EQ(why, c.why.empty() ? "untouched" : c.why) << what;
  }
}

TEST(SpreadManifest, EachFolderReadsBackWithItsShare) {
  for (uint32_t folders : {1u, 2u, 3u, 4u})
    for (uint32_t folder = 0; folder < folders; ++folder) {
      const Manifest m = SpreadManifest(folders, folder);
      Manifest back;
      std::string why;
      ASSERT_TRUE(ParseManifest(EncodeManifest(m), &back, &why)) << folders << ": " << why;
      EXPECT_EQ(back.folders, folders);
      EXPECT_EQ(back.folder, folder);
      EXPECT_EQ(back.volumes.size(), m.volumes.size());
    }
  EXPECT_EQ(HeldStripes(4, 3, 0), "0 3");
  EXPECT_EQ(HeldStripes(4, 3, 2), "2");
}

TEST(SpreadManifest, AShareThatDoesNotAddUpIsRefused) {
  const std::string good = EncodeManifest(SpreadManifest(2, 1));
  auto with = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    const size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  const struct {
    const char* what;
    std::string text;
    const char* reason;
  } cases[] = {
      {"folder beyond the count", with("folder 1\n", "folder 2\n"), "of a set"},
      {"more folders than stripes",
       with("folders 2\nfolder 1\nfolder_stripes 1 3\n", "folders 5\nfolder 1\nfolder_stripes 1\n"),
       "of a set"},
      {"stripes of another folder", with("folder_stripes 1 3", "folder_stripes 0 2"),
       "folder_stripes"},
      {"no folder_stripes", with("folder_stripes 1 3\n", ""), "only some"},
      {"a volume of another folder", with("volume stripe1.1", "volume stripe0.1"),
       "another folder"},
      {"a stripe's first volume missing",
       with("volumes 2\nvolume stripe1.1 300\n", "volumes 1\n"), "first volume"},
  };
  for (const auto& c : cases) {
    Manifest m;
    std::string why;
    EXPECT_FALSE(ParseManifest(c.text, &m, &why)) << c.what;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
  }
}

class SpreadSet : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = (fs::temp_directory_path() / ("orvhost-spread-" + std::to_string(rd()))).string();
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // n empty folders of a set, f0 to fN-1, anything there before gone.
  std::vector<std::string> Dirs(int n) const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_)) fs::remove_all(e.path(), ec);
    std::vector<std::string> dirs;
    for (int k = 0; k < n; ++k) {
      dirs.push_back((fs::path(root_) / ("f" + std::to_string(k))).string());
      fs::create_directories(dirs.back());
    }
    return dirs;
  }

  // The complete generations of the set over `dirs`, oldest first.
  static std::vector<std::string> CompleteIds(const std::vector<std::string>& dirs) {
    std::vector<Generation> all;
    std::string why;
    EXPECT_TRUE(ScanFolders(dirs, &all, &why)) << why;
    std::vector<std::string> ids;
    for (const Generation& g : all)
      if (g.kind == Generation::kCommitted && g.complete) ids.push_back(g.id);
    return ids;
  }
  // The names in a folder, hidden ones too.
  static std::set<std::string> Names(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  }

  std::string root_;
};

struct Outcome {
  bool committed = false;
  std::string id;
  std::string why;
};

// A whole backup over `dirs`: Prepare, the volumes (stripe i into folder
// i mod N), then `arm` adds faults for the commit, which runs through them.
template <typename Arm>
Outcome Backup(const std::vector<std::string>& dirs, uint64_t backup_id, FaultHostOs* faults,
               Arm arm) {
  Outcome out;
  const uint64_t created = 1798149003 + backup_id;
  GenerationWriter w(dirs, "stripe");
  std::vector<std::string> notes;
  if (!w.Prepare(backup_id, created, &notes, &out.why)) return out;
  out.id = w.id();
  Manifest m = SpreadManifest(1, 0);
  m.backup_id = backup_id;
  m.created = created;
  m.id = w.id();
  m.sequence = w.sequence();
  std::vector<WrittenVolume> wrote;
  for (const ManifestVolume& v : m.volumes) {
    const int stripe = v.file[6] - '0';
    std::ofstream(fs::path(w.folders()[static_cast<size_t>(stripe) % dirs.size()]) / v.file,
                  std::ios::binary)
        << std::string(static_cast<size_t>(v.size), 'v');
    wrote.push_back({v.file, v.size});
  }
  arm(w);
  ScopedHostOs seam(faults);
  out.committed = w.Commit(m, wrote, &out.why);
  return out;
}

Outcome CleanBackup(const std::vector<std::string>& dirs, uint64_t backup_id) {
  FaultHostOs none(CurrentHostOs());
  return Backup(dirs, backup_id, &none, [](const GenerationWriter&) {});
}

TEST_F(SpreadSet, ACommitFailingInAnyFolderLeavesTheOldGenerationAlone) {
  for (int n : {2, 3}) {
    const std::vector<std::string> dirs = Dirs(n);
    const Outcome old = CleanBackup(dirs, 1);
    ASSERT_TRUE(old.committed) << old.why;
    for (int k = 0; k < n; ++k) {
      const std::string in = "f" + std::to_string(k);
      const struct {
        const char* what;
        Op op;
        bool manifest;  // the fault hits the manifest, else the staged folder
      } faults[] = {
          {"the manifest's creation", Op::kOpen, true},
          {"the manifest's sync", Op::kSyncFile, true},
          {"the staged folder's sync", Op::kSyncFolder, false},
          {"the commit rename", Op::kRename, false},
      };
      for (const auto& f : faults) {
        FaultHostOs os(CurrentHostOs());
        const Outcome r = Backup(dirs, 2, &os, [&](const GenerationWriter& w) {
          const std::string partial = JoinPath(in, "." + w.id() + ".partial");
          os.Add({f.op, f.manifest ? JoinPath(partial, kManifestFile) : partial, 1, EIO,
                  false});
        });
        const std::string what = std::to_string(n) + " folders, " + f.what + " in " + in;
        EXPECT_TRUE(os.fired()) << what;
        EXPECT_FALSE(r.committed) << what;
        EXPECT_EQ(CompleteIds(dirs), std::vector<std::string>{old.id}) << what;
        for (const std::string& d : dirs)
          EXPECT_EQ(Names(d), (std::set<std::string>{old.id})) << what << ": " << d;
      }
    }
  }
}

TEST_F(SpreadSet, ASetFolderThatCannotBeSyncedAfterTheRenamesKeepsTheNewGeneration) {
  const std::vector<std::string> dirs = Dirs(2);
  const Outcome old = CleanBackup(dirs, 1);
  ASSERT_TRUE(old.committed) << old.why;
  FaultHostOs os(CurrentHostOs());
  os.Add({Op::kSyncFolder, "f1", 1, EIO, false});
  const Outcome r = Backup(dirs, 2, &os, [](const GenerationWriter&) {});
  EXPECT_TRUE(os.fired());
  EXPECT_FALSE(r.committed);
  EXPECT_NE(r.why.find("is in place"), std::string::npos) << r.why;
  EXPECT_EQ(CompleteIds(dirs), (std::vector<std::string>{old.id, r.id}));
}

// A kill between the folders' renames, played by failing every rename
// after the first, the taking back included.
TEST_F(SpreadSet, AGenerationCommittedInSomeFoldersIsIncompleteAndTheNextBackupRemovesIt) {
  for (int n : {2, 3}) {
    const std::vector<std::string> dirs = Dirs(n);
    const Outcome old = CleanBackup(dirs, 1);
    ASSERT_TRUE(old.committed) << old.why;
    FaultHostOs os(CurrentHostOs());
    os.Add({Op::kRename, "", 2, EIO, true});
    const Outcome half = Backup(dirs, 2, &os, [](const GenerationWriter&) {});
    ASSERT_FALSE(half.committed);
    EXPECT_TRUE(fs::is_directory(fs::path(dirs[0]) / half.id)) << half.why;
    EXPECT_EQ(CompleteIds(dirs), std::vector<std::string>{old.id}) << n;
    Generation chosen;
    std::vector<std::string> notes;
    std::string why;
    ASSERT_TRUE(ChooseGeneration(dirs, "", "", &chosen, &notes, &why)) << why;
    EXPECT_EQ(chosen.id, old.id) << n;

    const Outcome next = CleanBackup(dirs, 3);
    ASSERT_TRUE(next.committed) << next.why;
    EXPECT_EQ(CompleteIds(dirs), (std::vector<std::string>{old.id, next.id})) << n;
    for (const std::string& d : dirs)
      EXPECT_EQ(Names(d), (std::set<std::string>{old.id, next.id})) << n << ": " << d;
  }
}

// A generation in one folder with no trace in the other is no run's that
// stopped between them (another set's folders, a folder copied in): it is
// incomplete here, and left where it is.
TEST_F(SpreadSet, AGenerationWithoutATraceInTheOtherFoldersIsLeftAlone) {
  const std::vector<std::string> dirs = Dirs(2);
  const std::string other = (fs::path(root_) / "other").string();
  fs::create_directories(other);
  const Outcome alone = CleanBackup({dirs[0], other}, 1);
  ASSERT_TRUE(alone.committed) << alone.why;
  const Outcome next = CleanBackup(dirs, 2);
  ASSERT_TRUE(next.committed) << next.why;
  EXPECT_TRUE(fs::is_directory(fs::path(dirs[0]) / alone.id));
  EXPECT_EQ(CompleteIds(dirs), std::vector<std::string>{next.id});
}

// Stripe i is looked for in folder i mod N: folders given in another
// order than the backup's hold no complete generation.
TEST_F(SpreadSet, FoldersInAnotherOrderHoldNoCompleteGeneration) {
  const std::vector<std::string> dirs = Dirs(2);
  ASSERT_TRUE(CleanBackup(dirs, 1).committed);
  const std::vector<std::string> swapped = {dirs[1], dirs[0]};
  EXPECT_TRUE(CompleteIds(swapped).empty());
  std::vector<Generation> all;
  std::string why;
  ASSERT_TRUE(ScanFolders(swapped, &all, &why)) << why;
  ASSERT_EQ(all.size(), 1u);
  EXPECT_NE(all[0].problem.find("not of folder 0 of 2"), std::string::npos) << all[0].problem;
}

TEST_F(SpreadSet, KeepRemovesFromEveryFolderAndAFailureLeavesTheNewestWhole) {
  const std::vector<std::string> dirs = Dirs(3);
  std::vector<std::string> ids;
  for (uint64_t b = 1; b <= 3; ++b) {
    const Outcome o = CleanBackup(dirs, b);
    ASSERT_TRUE(o.committed) << o.why;
    ids.push_back(o.id);
  }
  {
    // The second folder refuses the retiring rename: the oldest may be
    // left incomplete, the newest stays whole.
    FaultHostOs os(CurrentHostOs());
    os.Add({Op::kRename, JoinPath("f1", ids[0]), 1, EIO, false});
    ScopedHostOs seam(&os);
    std::vector<std::string> notes;
    std::string why;
    EXPECT_FALSE(RemoveOldGenerations(dirs, "stripe", 1, &notes, &why));
    EXPECT_TRUE(os.fired());
  }
  std::vector<std::string> complete = CompleteIds(dirs);
  EXPECT_EQ(complete.back(), ids[2]);
  EXPECT_EQ(std::count(complete.begin(), complete.end(), ids[0]), 0);
  std::vector<std::string> notes;
  std::string why;
  ASSERT_TRUE(RemoveOldGenerations(dirs, "stripe", 1, &notes, &why)) << why;
  EXPECT_EQ(CompleteIds(dirs), std::vector<std::string>{ids[2]});
  // The half-removed oldest is a leftover for the next backup.
  const Outcome next = CleanBackup(dirs, 4);
  ASSERT_TRUE(next.committed) << next.why;
  for (const std::string& d : dirs)
    EXPECT_EQ(Names(d), (std::set<std::string>{ids[2], next.id})) << d;
}

}  // namespace
}  // namespace orvhost
