// A set's generations when the system fails under them: each step of the
// commit, of making a generation's folder, of retention and of leftover
// removal fails through FaultHostOs, and the set must still hold a whole
// generation that is listed, with the failure reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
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

class SetFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = (fs::temp_directory_path() / ("orvhost-faults-" + std::to_string(rd()))).string();
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string Path(const std::string& rel) const { return (fs::path(dir_) / rel).string(); }

  // The names in the set's folder, folders marked with '/'.
  std::set<std::string> Names(const std::string& rel = "") const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(rel.empty() ? dir_ : Path(rel)))
      names.insert(e.path().filename().string() + (e.is_directory() ? "/" : ""));
    return names;
  }
  std::string Get(const std::string& rel) const {
    std::ifstream f(Path(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  // The committed generations of the set that are complete, by id.
  std::vector<std::string> CompleteIds() const {
    std::vector<Generation> all;
    std::string why;
    EXPECT_TRUE(ScanGenerations(dir_, &all, &why)) << why;
    std::vector<std::string> ids;
    for (const Generation& g : all)
      if (g.kind == Generation::kCommitted && g.complete) ids.push_back(g.id);
    return ids;
  }

  std::string dir_;
};

// The manifest of a one-stripe generation of the set "stripe".
Manifest ManifestFor(const GenerationWriter& w, uint64_t backup_id, uint64_t created,
                     const std::vector<WrittenVolume>& wrote) {
  Manifest m;
  m.backup_id = backup_id;
  m.created = created;
  m.id = w.id();
  m.sequence = w.sequence();
  m.name = "stripe";
  m.stripes = 1;
  m.record_size = 16384;
  m.bytes = 100;
  m.records = 1;
  m.digest = "00112233445566778899aabbccddeeff";
  for (const WrittenVolume& v : wrote) m.volumes.push_back({v.file, v.size});
  return m;
}

const std::vector<WrittenVolume> kVolumes = {{"stripe0.1", 300}, {"stripe0.2", 40}};

void PutVolumes(const std::string& folder) {
  for (const WrittenVolume& v : kVolumes)
    std::ofstream(fs::path(folder) / v.file, std::ios::binary)
        << std::string(static_cast<size_t>(v.size), 'v');
}

// A whole backup of the set: Prepare, the volumes, Commit. The faults
// apply from `from` on: 0 to Prepare as well, 1 to the commit alone.
struct Outcome {
  bool prepared = false;
  bool committed = false;
  std::string id;
  std::string why;
};

Outcome Backup(const std::string& dir, uint64_t backup_id, uint64_t created,
               FaultHostOs* faults, int from) {
  Outcome out;
  GenerationWriter w(dir, "stripe");
  std::vector<std::string> notes;
  {
    std::unique_ptr<ScopedHostOs> seam;
    if (from == 0) seam = std::make_unique<ScopedHostOs>(faults);
    out.prepared = w.Prepare(backup_id, created, &notes, &out.why);
  }
  if (!out.prepared) return out;
  out.id = w.id();
  PutVolumes(w.folder());
  ScopedHostOs seam(faults);
  out.committed = w.Commit(ManifestFor(w, backup_id, created, kVolumes), kVolumes, &out.why);
  return out;
}

std::string Committed(const std::string& dir, uint64_t backup_id, uint64_t created) {
  FaultHostOs clean(PlatformHostOs());
  Outcome o = Backup(dir, backup_id, created, &clean, 0);
  EXPECT_TRUE(o.committed) << o.why;
  return o.id;
}

TEST_F(SetFaults, AFailedCommitKeepsTheOldGenerationAndSaysWhy) {
  struct Case {
    const char* what;
    FaultHostOs::Fault fault;
    const char* reason;    // in the message
    bool new_in_place;     // the rename was done before the failure
  } cases[] = {
      {"the listing of the new folder", {Op::kList, ".partial", 1, EIO}, "cannot list", false},
      {"a full disk writing the manifest", {Op::kWrite, kManifestFile, 1, ENOSPC},
       "cannot write the manifest", false},
      {"the manifest's close", {Op::kClose, kManifestFile, 1, EIO},
       "cannot write the manifest", false},
      {"the manifest's sync", {Op::kSyncFile, kManifestFile, 1, EIO},
       "cannot write the manifest", false},
      {"the sync of the volume folder", {Op::kSyncFolder, ".partial", 1, EIO},
       "cannot sync", false},
      {"the commit rename", {Op::kRename, ".partial", 1, EXDEV}, "cannot rename", false},
      {"the sync of DIR after the rename", {Op::kSyncFolder, "", 2, EIO},
       "could not be synced", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t created = 1798149003 + static_cast<uint64_t>(10 * n++);
    const std::string old_id = Committed(dir_, 1, created);
    FaultHostOs faults(PlatformHostOs());
    faults.Add(c.fault);
    const Outcome o = Backup(dir_, 2, created + 1, &faults, 1);
    EXPECT_TRUE(faults.fired());
    EXPECT_FALSE(o.committed);
    EXPECT_NE(o.why.find(c.reason), std::string::npos) << o.why;
    const std::string system = ErrnoText(c.fault.error);
    EXPECT_NE(o.why.find(system), std::string::npos) << o.why;
    const std::vector<std::string> ids = CompleteIds();
    const std::vector<std::string> want_ids =
        c.new_in_place ? std::vector<std::string>{old_id, o.id}
                       : std::vector<std::string>{old_id};
    EXPECT_EQ(ids, want_ids);
    // Nothing half made is left in the set's folder.
    std::set<std::string> want;
    for (const std::string& id : ids) want.insert(id + "/");
    EXPECT_EQ(Names(), want);
    fs::remove_all(Path(old_id));
    if (c.new_in_place) fs::remove_all(Path(o.id));
  }
}

TEST_F(SetFaults, AGenerationFolderThatCannotBeMadeCommitsNothing) {
  struct Case {
    const char* what;
    FaultHostOs::Fault fault;
    const char* reason;
  } cases[] = {
      {"the folder's mkdir", {Op::kMkdir, ".partial", 1, EACCES}, "cannot create"},
      {"a full disk writing the owner file", {Op::kWrite, kOwnerFile, 1, ENOSPC},
       "cannot write"},
      {"the owner file's sync", {Op::kSyncFile, kOwnerFile, 1, EIO}, "cannot write"},
      {"the set's folder unreadable", {Op::kList, "", 1, EACCES}, "cannot read the folder"},
  };
  const std::string old_id = Committed(dir_, 1, 1798149003);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FaultHostOs faults(PlatformHostOs());
    faults.Add(c.fault);
    const Outcome o = Backup(dir_, 2, 1798149004, &faults, 0);
    EXPECT_TRUE(faults.fired());
    EXPECT_FALSE(o.prepared);
    EXPECT_NE(o.why.find(c.reason), std::string::npos) << o.why;
    EXPECT_NE(o.why.find(ErrnoText(c.fault.error)), std::string::npos) << o.why;
    EXPECT_EQ(CompleteIds(), std::vector<std::string>{old_id});
    EXPECT_EQ(Names(), std::set<std::string>{old_id + "/"});
  }
}

// Every seam call of a backup's Prepare and Commit fails in turn: after
// each, either the new generation is complete and listed, or the old one
// is and the failure was reported.
TEST_F(SetFaults, EveryCallOfACommitFailingInTurnLeavesAWholeGenerationListed) {
  const std::string old_id = Committed(dir_, 1, 1798149003);
  FaultHostOs counter(PlatformHostOs());
  {
    const Outcome clean = Backup(dir_, 2, 1798149004, &counter, 0);
    ASSERT_TRUE(clean.committed) << clean.why;
    fs::remove_all(Path(clean.id));
  }
  const int total = counter.calls(Op::kAny);
  ASSERT_GT(total, 10);
  int failed_before_rename = 0, failed_after_rename = 0;
  for (int nth = 1; nth <= total; ++nth) {
    SCOPED_TRACE("call " + std::to_string(nth));
    FaultHostOs faults(PlatformHostOs());
    faults.Add({Op::kAny, "", nth, EIO});
    const Outcome o = Backup(dir_, 2, 1798149004, &faults, 0);
    ASSERT_TRUE(faults.fired());
    SCOPED_TRACE(faults.last_hit());
    const std::vector<std::string> ids = CompleteIds();
    if (o.committed) {
      // A failure the commit may pass over (a look that finds nothing).
      EXPECT_EQ(ids, (std::vector<std::string>{old_id, o.id}));
    } else if (ids.size() == 2) {
      // The rename was done: the new generation is whole, and the failure
      // that followed is said.
      EXPECT_EQ(ids, (std::vector<std::string>{old_id, o.id}));
      EXPECT_NE(o.why.find("is in place"), std::string::npos) << o.why;
      ++failed_after_rename;
    } else {
      EXPECT_EQ(ids, std::vector<std::string>{old_id});
      EXPECT_FALSE(o.why.empty());
      ++failed_before_rename;
    }
    std::set<std::string> want;
    for (const std::string& id : ids) want.insert(id + "/");
    EXPECT_EQ(Names(), want);
    if (ids.size() == 2) fs::remove_all(Path(ids[1]));
  }
  EXPECT_GT(failed_before_rename, 0);
  EXPECT_EQ(failed_after_rename, 1);
}

// Before it writes, a backup lists the set's folder once: the leftover
// removal, Prepare and the size of the newest generation all come from
// that one scan, which no longer holds what was removed.
TEST_F(SetFaults, ABackupListsTheSetsFolderOnceBeforeItWrites) {
  const std::string old_id = Committed(dir_, 1, 1798148001);
  const std::string mine = "." + GenerationId(1798148002, 5) + ".partial";
  const std::string theirs = "." + GenerationId(1798148003, 6) + ".partial";
  for (const auto& f : {std::make_pair(mine, "stripe\n"), std::make_pair(theirs, "other\n")}) {
    fs::create_directory(Path(f.first));
    std::ofstream(Path(f.first + "/" + kOwnerFile), std::ios::binary) << f.second;
  }
  FaultHostOs counter(PlatformHostOs());
  std::vector<Generation> scan;
  std::vector<std::string> notes;
  std::string why;
  GenerationWriter w(dir_, "stripe");
  {
    ScopedHostOs seam(&counter);
    ASSERT_TRUE(ScanForBackup(dir_, "stripe", &scan, &notes, &why)) << why;
    ASSERT_TRUE(w.Prepare(scan, 2, 1798149003, &why)) << why;
  }
  const std::vector<std::string> log = counter.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "list " + dir_), 1);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find(mine), std::string::npos) << notes[0];
  std::vector<std::string> ids;
  for (const Generation& g : scan) ids.push_back(g.entry);
  EXPECT_EQ(ids, (std::vector<std::string>{old_id, theirs}));
  EXPECT_EQ(NewestCompleteSize(scan, "stripe"), 340u);
  EXPECT_EQ(NewestCompleteSize(scan, "other"), 0u);
  EXPECT_EQ(w.earlier(), 1);
  EXPECT_EQ(w.sequence(), 2u);
  EXPECT_EQ(Names(), (std::set<std::string>{old_id + "/", theirs + "/",
                                            LeafOf(w.folder()) + "/"}));
}

// --keep 1 over three generations, with the removal failing at each step.
TEST_F(SetFaults, RetentionThatFailsHalfwayLeavesTheKeptGenerationsComplete) {
  struct Case {
    const char* what;
    FaultHostOs::Fault fault;
    const char* reason;
    bool leftover;  // the first generation's folder is left as a .removing
  } cases[] = {
      {"the rename for removal", {Op::kRename, "", 1, EACCES}, "for removal", false},
      {"the sync after the rename", {Op::kSyncFolder, "", 1, EIO}, "cannot sync", true},
      {"a volume's removal", {Op::kRemove, "stripe0.2", 1, EBUSY}, "cannot remove", true},
      {"the manifest's removal", {Op::kRemove, kManifestFile, 1, EIO}, "cannot remove",
       true},
      {"the folder's removal", {Op::kRemove, ".removing", 1, ENOTEMPTY}, "cannot remove",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    const std::string a = Committed(dir_, 1, 1798148001);
    const std::string b = Committed(dir_, 2, 1798148002);
    const std::string cc = Committed(dir_, 3, 1798148003);
    FaultHostOs faults(PlatformHostOs());
    faults.Add(c.fault);
    std::vector<std::string> notes;
    std::string why;
    {
      ScopedHostOs seam(&faults);
      EXPECT_FALSE(RemoveOldGenerations(dir_, "stripe", 1, &notes, &why));
    }
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    EXPECT_TRUE(notes.empty());
    // The newest is whole and listed; the oldest either still whole or a
    // leftover that still says whose it is.
    const std::vector<std::string> ids = CompleteIds();
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.back(), cc);
    const std::string removing = "." + a + ".removing";
    if (c.leftover) {
      EXPECT_EQ(ids, (std::vector<std::string>{b, cc}));
      ASSERT_EQ(Names().count(removing + "/"), 1u);
      EXPECT_EQ(Get(removing + "/" + kOwnerFile), "stripe\n");
      // The next backup's leftover removal finishes it.
      RemoveLeftovers(dir_, "stripe", &notes);
      EXPECT_EQ(Names().count(removing + "/"), 0u);
    } else {
      EXPECT_EQ(ids, (std::vector<std::string>{a, b, cc}));
    }
  }
}

// Every seam call of a --keep 1 over three generations fails in turn:
// the newest stays whole and listed, an older one is either whole or a
// leftover that still names its set, and the next run's leftover removal
// and retention finish the work.
TEST_F(SetFaults, EveryCallOfRetentionFailingInTurnLeavesTheNewestAndNoOrphan) {
  auto three = [&] {
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    return std::vector<std::string>{Committed(dir_, 1, 1798148001),
                                    Committed(dir_, 2, 1798148002),
                                    Committed(dir_, 3, 1798148003)};
  };
  std::vector<std::string> ids = three();
  FaultHostOs counter(PlatformHostOs());
  std::vector<std::string> notes;
  std::string why;
  {
    ScopedHostOs seam(&counter);
    ASSERT_TRUE(RemoveOldGenerations(dir_, "stripe", 1, &notes, &why)) << why;
  }
  const int total = counter.calls(Op::kAny);
  ASSERT_GT(total, 10);
  for (int nth = 1; nth <= total; ++nth) {
    SCOPED_TRACE("call " + std::to_string(nth));
    ids = three();
    FaultHostOs faults(PlatformHostOs());
    faults.Add({Op::kAny, "", nth, EIO});
    notes.clear();
    bool ok = false;
    {
      ScopedHostOs seam(&faults);
      ok = RemoveOldGenerations(dir_, "stripe", 1, &notes, &why);
    }
    ASSERT_TRUE(faults.fired());
    SCOPED_TRACE(faults.last_hit());
    const std::vector<std::string> complete = CompleteIds();
    ASSERT_FALSE(complete.empty());
    EXPECT_EQ(complete.back(), ids[2]);
    for (size_t i = 0; i < 2; ++i) {
      const std::string removing = "." + ids[i] + ".removing";
      if (Names().count(removing + "/")) {
        EXPECT_EQ(Get(removing + "/" + kOwnerFile), "stripe\n") << removing;
      }
    }
    if (!ok) {
      EXPECT_FALSE(why.empty());
    }
    RemoveLeftovers(dir_, "stripe", &notes);
    ASSERT_TRUE(RemoveOldGenerations(dir_, "stripe", 1, &notes, &why)) << why;
    EXPECT_EQ(Names(), std::set<std::string>{ids[2] + "/"});
  }
}

TEST_F(SetFaults, ALeftoverThatCannotBeRemovedKeepsItsOwnerFile) {
  const std::string id = GenerationId(1798149003, 9);
  const std::string left = "." + id + ".partial";
  struct Case {
    const char* what;
    FaultHostOs::Fault fault;
  } cases[] = {
      {"a volume's removal", {Op::kRemove, "stripe0.1", 1, EBUSY}},
      {"the folder's removal", {Op::kRemove, ".partial", 1, ENOTEMPTY}},
      // The scan lists the folder first; the removal lists it second.
      {"the listing for the removal", {Op::kList, ".partial", 2, EIO}},
  };
  const std::string kept = Committed(dir_, 1, 1798148001);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directory(Path(left));
    PutVolumes(Path(left));
    std::ofstream(Path(left + "/" + kOwnerFile), std::ios::binary) << "stripe\n";
    FaultHostOs faults(PlatformHostOs());
    faults.Add(c.fault);
    std::vector<std::string> notes;
    {
      ScopedHostOs seam(&faults);
      RemoveLeftovers(dir_, "stripe", &notes);
    }
    EXPECT_TRUE(faults.fired());
    EXPECT_TRUE(notes.empty());  // nothing said removed
    EXPECT_EQ(Get(left + "/" + kOwnerFile), "stripe\n");
    EXPECT_EQ(CompleteIds(), std::vector<std::string>{kept});
    // And a later run removes it.
    RemoveLeftovers(dir_, "stripe", &notes);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(Names(), std::set<std::string>{kept + "/"});
  }
}

}  // namespace
}  // namespace orvhost
