// Unit tests of how orvhost replaces a volume set, locks it, and checks a
// set's base name: the paths an end-to-end run meets only when something
// goes wrong at the worst moment.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <utility>

#include "job.h"
#include "platform.h"
#include "staging.h"

namespace fs = std::filesystem;

namespace orvhost {
namespace {

class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = (fs::temp_directory_path() /
            ("orvhost-staging-" + std::to_string(rd()))).string();
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& rel) const {
    return (fs::path(dir_) / rel).string();
  }
  void Put(const std::string& rel, const std::string& text) const {
    fs::create_directories(fs::path(Path(rel)).parent_path());
    std::ofstream(Path(rel), std::ios::binary) << text;
  }
  std::string Get(const std::string& rel) const {
    std::ifstream f(Path(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // The names in the folder (hidden ones too), folders marked with '/'.
  std::set<std::string> Names(const std::string& rel = "") const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(rel.empty() ? dir_ : Path(rel)))
      names.insert(e.path().filename().string() + (e.is_directory() ? "/" : ""));
    return names;
  }

  std::string dir_;
};

using StagedSetTest = Folder;

TEST_F(StagedSetTest, CommitReplacesTheOldSetWholeAndNothingElse) {
  Put("stripe0.1", "VOL1 old 0.1");
  Put("stripe0.2", "VOL1 old 0.2");
  Put("stripe1.1", "VOL1 old 1.1");
  Put("notes.txt", "mine");
  Put("other0.1", "another set");
  StagedSet stage(dir_, "stripe");
  std::string why;
  ASSERT_TRUE(stage.Prepare(&why)) << why;
  EXPECT_TRUE(stage.HasOldSet());
  std::ofstream(fs::path(stage.stage_dir()) / "stripe0.1") << "VOL1 new 0.1";
  ASSERT_TRUE(stage.Commit(&why)) << why;
  EXPECT_EQ(Names(), (std::set<std::string>{"stripe0.1", "notes.txt", "other0.1"}));
  EXPECT_EQ(Get("stripe0.1"), "VOL1 new 0.1");
  EXPECT_EQ(Get("other0.1"), "another set");
}

TEST_F(StagedSetTest, FilesThatOnlyLookLikeVolumesAreNotTheSets) {
  // Named like volumes of "db" but not written by the library: without
  // labels, or with names it never gives (volume 0, leading zeros, past
  // the numbers a volume serial holds).
  const std::pair<const char*, const char*> look_alikes[] = {
      {"db0.2024", "my notes"}, {"db7.1", "not a volume"}, {"db0.0", "VOL1 x"},
      {"db0.01", "VOL1 x"},     {"db0.10000", "VOL1 x"},   {"db100.1", "VOL1 x"}};
  std::set<std::string> want = {"db0.1"};
  for (const auto& f : look_alikes) {
    Put(f.first, f.second);
    want.insert(f.first);
  }
  Put("db0.1", "VOL1 old 0.1");
  Put("db3.2", "VOL1 old 3.2");
  StagedSet stage(dir_, "db");
  std::string why;
  ASSERT_TRUE(stage.Prepare(&why)) << why;
  std::ofstream(fs::path(stage.stage_dir()) / "db0.1") << "VOL1 new 0.1";
  ASSERT_TRUE(stage.Commit(&why)) << why;
  EXPECT_EQ(Names(), want);  // the old db3.2 is gone, the look-alikes stay
  EXPECT_EQ(Get("db0.1"), "VOL1 new 0.1");
  for (const auto& f : look_alikes) EXPECT_EQ(Get(f.first), f.second) << f.first;
}

TEST_F(StagedSetTest, ACommitThatCannotFinishPutsTheOldSetBack) {
  Put("stripe1.1", "VOL1 old 1.1");
  fs::create_directory(Path("stripe0.2"));  // in the way of a new volume
  StagedSet stage(dir_, "stripe");
  std::string why;
  ASSERT_TRUE(stage.Prepare(&why)) << why;
  std::ofstream(fs::path(stage.stage_dir()) / "stripe0.1") << "VOL1 new 0.1";
  std::ofstream(fs::path(stage.stage_dir()) / "stripe0.2") << "VOL1 new 0.2";
  EXPECT_FALSE(stage.Commit(&why));
  EXPECT_NE(why.find("stripe0.2"), std::string::npos) << why;
  EXPECT_EQ(Get("stripe1.1"), "VOL1 old 1.1");
  EXPECT_EQ(Names(), (std::set<std::string>{"stripe1.1", "stripe0.2/",
                                            ".stripe.partial/"}));
  stage.Abandon();
  EXPECT_EQ(Names(), (std::set<std::string>{"stripe1.1", "stripe0.2/"}));
}

TEST_F(StagedSetTest, ABackupThatNeverCommitsLeavesTheOldSet) {
  Put("stripe0.1", "VOL1 old 0.1");
  {
    StagedSet stage(dir_, "stripe");
    std::string why;
    ASSERT_TRUE(stage.Prepare(&why)) << why;
    std::ofstream(fs::path(stage.stage_dir()) / "stripe0.1") << "VOL1 partial";
  }
  EXPECT_EQ(Names(), (std::set<std::string>{"stripe0.1"}));
  EXPECT_EQ(Get("stripe0.1"), "VOL1 old 0.1");
}

// A run killed in the middle of a commit: the next one finds the old set
// in .old and decides by what is still waiting to be moved in.
TEST_F(StagedSetTest, TheNextRunMendsACommitCutShortByAKill) {
  struct Case {
    const char* what;
    bool new_volumes_waiting;
    const char* expect_0_1;
    const char* expect_0_2;
  } cases[] = {
      {"killed while moving in", true, "VOL1 old 0.1", "VOL1 old 0.2"},
      {"killed after moving in", false, "VOL1 new 0.1", "VOL1 new 0.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    Put(".stripe.old/stripe0.1", "VOL1 old 0.1");
    Put(".stripe.old/stripe0.2", "VOL1 old 0.2");
    Put("stripe0.1", "VOL1 new 0.1");
    if (c.new_volumes_waiting)
      Put(".stripe.partial/stripe0.2", "VOL1 new 0.2");
    else
      Put("stripe0.2", "VOL1 new 0.2");
    StagedSet stage(dir_, "stripe");
    std::string why;
    ASSERT_TRUE(stage.Prepare(&why)) << why;
    EXPECT_EQ(Get("stripe0.1"), c.expect_0_1);
    EXPECT_EQ(Get("stripe0.2"), c.expect_0_2);
    EXPECT_EQ(Names(), (std::set<std::string>{"stripe0.1", "stripe0.2",
                                              ".stripe.partial/"}));
    EXPECT_TRUE(Names(".stripe.partial").empty());
    stage.Abandon();
  }
}

using FileLockTest = Folder;

TEST_F(FileLockTest, OneHolderAtATimeNamedToTheNext) {
  const std::string path = Path("stripe.lock");
  std::string holder, why;
  FileLock first, second;
  ASSERT_EQ(first.Take(path, "orvhost pid 1, backup", &holder, &why), FileLock::kTaken)
      << why;
  EXPECT_EQ(second.Take(path, "orvhost pid 2, verify", &holder, &why), FileLock::kBusy);
  EXPECT_EQ(holder, "orvhost pid 1, backup");
  first.Release();
  EXPECT_FALSE(fs::exists(path));
  // The next holder's note replaces the first's.
  ASSERT_EQ(second.Take(path, "orvhost pid 2, verify", &holder, &why), FileLock::kTaken)
      << why;
  EXPECT_EQ(first.Take(path, "orvhost pid 3, restore", &holder, &why), FileLock::kBusy);
  EXPECT_EQ(holder, "orvhost pid 2, verify");
  second.Release();
  EXPECT_FALSE(fs::exists(path));
}

TEST(BaseName, OnlyAPlainNameThatDoesNotEndInADigit) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"stripe", true}, {"db_full-", true}, {".hidden", true},
      {"", false},      {".", false},       {"..", false},
      {"a/b", false},   {"a\\b", false},    {"../x", false},
      {"C:x", false},   {"stripe1", false}, {"x;dbtype=KTWQ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    EXPECT_EQ(CheckBaseName(c.name, &why), c.ok);
    EXPECT_EQ(why.empty(), c.ok);
  }
}

}  // namespace
}  // namespace orvhost
