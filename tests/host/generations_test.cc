// Unit tests of a set's generations (ids, the manifest as anyone may have
// written it, the commit, retention and leftovers), the set's lock, and
// its base name: the paths an end-to-end run meets only when something
// goes wrong at the worst moment.
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "binding/job.h"
#include "platform/platform.h"
#include "set/generation_id.h"
#include "set/generations.h"
#include "set/naming.h"

namespace fs = std::filesystem;

namespace orvhost {
namespace {

// Gives each test an empty folder of its own under the system's temporary folder and removes it
// afterwards. The generation and lock tests both run on it through aliases, so their names say
// what they cover.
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
  // Creates missing parent folders first. Binary mode keeps line ends as given on each platform,
  // and the temporary stream closes at the end of the statement, so the text is in the file when
  // Put returns.
  void Put(const std::string& rel, const std::string& text) const {
    fs::create_directories(fs::path(Path(rel)).parent_path());
    std::ofstream(Path(rel), std::ios::binary) << text;
  }
  // A file that cannot be opened reads as empty text, so comparing with text that is not empty
  // also shows that the file is still there.
  std::string Get(const std::string& rel) const {
    std::ifstream f(Path(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // The names in the folder (hidden ones too), folders marked with '/'.
  std::set<std::string> Names(const std::string& rel = "") const {
    // Looks at one level only. is_directory follows links, so a link to a folder is marked with
    // '/' too.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(rel.empty() ? dir_ : Path(rel)))
      names.insert(e.path().filename().string() + (e.is_directory() ? "/" : ""));
    return names;
  }

  std::string dir_;
};

// A manifest as a backup writes it: two stripes, the second of two
// volumes.
Manifest GoodManifest() {
  // The fields agree with each other, so a test can break one at a time: 700000 bytes in records
  // of 16384 make 42 full records and a rest of 11872, hence 43. Change created or backup_id and
  // the id has to be made again.
  Manifest m;
  m.backup_id = 0x0123456789abcdefull;
  m.created = 1798149003;  // 2026-12-24T21:50:03Z
  m.id = GenerationId(m.created, m.backup_id);
  m.sequence = 2;
  m.name = "stripe";
  m.stripes = 2;
  m.record_size = 16384;
  m.input_size_known = true;
  m.input_size = 700000;
  m.bytes = 700000;
  m.records = 43;
  m.digest = "00112233445566778899aabbccddeeff";
  m.volumes = {{"stripe0.1", 246660}, {"stripe1.1", 246148}, {"stripe1.2", 1000}};
  return m;
}

// The id joins the UTC time, to the second, with the backup id as 16 hex digits. Checking the
// whole text pins the zero padding and the lower case, which IsGenerationId then insists on.
TEST(GenerationId, TimeAndBackupIdInOneSpelling) {
  EXPECT_EQ(GenerationId(1798149003, 0x0123456789abcdefull),
            "20261224T215003Z-0123456789abcdef");
  EXPECT_EQ(IsoTime(1798149003), "2026-12-24T21:50:03Z");
  struct Case {
    const char* id;
    bool ok;
  } cases[] = {
      {"20261224T215003Z-0123456789abcdef", true},
      {"19700101T000000Z-0000000000000000", true},
      {"20261224T215003Z-0123456789ABCDEF", false},  // upper case
      {"20260230T000000Z-0123456789abcdef", false},  // 30 February
      {"20261224T245003Z-0123456789abcdef", false},
      {"20261224T215003Z-0123456789abcde", false},
      {"20261224T215003Z_0123456789abcdef", false},
      {"20261224 215003Z-0123456789abcdef", false},
      {"legacy-stripe", false},
      {"", false},
  };
  // The refused ids are each one step from a good one: hour 24, 15 hex digits, or a wrong
  // separator. Time zero with backup id zero is accepted, so neither zero stands for a missing
  // value.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(IsGenerationId(c.id), c.ok);
  }
}

// Comparing the two encodings covers every field the encoder writes in one check. The direct
// checks on the id and the volumes do not depend on the encoder.
TEST(Manifest, WhatIsWrittenReadsBackAsItWas) {
  const Manifest m = GoodManifest();
  Manifest back;
  std::string why;
  ASSERT_TRUE(ParseManifest(EncodeManifest(m), &back, &why)) << why;
  EXPECT_EQ(EncodeManifest(back), EncodeManifest(m));
  EXPECT_EQ(back.id, m.id);
  EXPECT_EQ(back.volumes.size(), 3u);
  EXPECT_EQ(back.volumes[2].file, "stripe1.2");
  EXPECT_EQ(back.volumes[2].size, 1000u);
  Manifest unknown = m;
  unknown.input_size_known = false;
  // back still holds input_size_known as true from the first parse, so the check below also shows
  // that parsing overwrites what was there.
  ASSERT_TRUE(ParseManifest(EncodeManifest(unknown), &back, &why)) << why;
  EXPECT_FALSE(back.input_size_known);
}

// Sets come from anyone: every manifest short of a whole, consistent one
// is refused, with a reason, and nothing it claims sizes anything.
TEST(Manifest, HostileManifestsAreRefused) {
  // Every case starts from a text that parses and changes one thing, so a refusal can come only
  // from that change.
  const std::string good = EncodeManifest(GoodManifest());
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    const size_t at = s.find(from);
    // Without this check, a change in the encoder's wording would leave the text as it was, and
    // the case would no longer test what it says.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  // Takes the line's newline along, so that no blank line is left to be refused for a reason of
  // its own.
  auto without = [&](const std::string& line) { return with(line + "\n", ""); };
  // The numbers sit on type limits: 18446744073709551616 is 2^64, one more than 64 unsigned bits
  // hold, and 9223372036854775808 is 2^63, one more than a signed 64-bit size.
  // 18446744073709551615 does fit in 64 bits, so the volume count has to be refused on other
  // grounds than overflow.
  struct Case {
    const char* what;
    std::string text;
    // A part of the expected message. It ties each case to its own check, as a refusal for some
    // other reason would otherwise pass.
    const char* reason;
  } cases[] = {
      {"empty", "", "empty"},
      {"cut short in a line", good.substr(0, good.size() - 10), "cut short"},
      {"cut short at a line end", good.substr(0, good.find("volume stripe1.2")),
       "cut short"},
      {"no end line", without("end"), "cut short"},
      {"a line after the end", good + "volume stripe1.3 5\n", "follows the end"},
      {"another file", "#!/bin/sh\nrm -rf /\n", "does not begin"},
      {"a later version", with("orvhost-generation 1", "orvhost-generation 2"),
       "version 2"},
      {"a huge version",
       with("orvhost-generation 1", "orvhost-generation 99999999999999999999999"),
       "does not begin"},
      {"no id", without("id " + GoodManifest().id), "lacks id"},
      {"no digest", without("digest 00112233445566778899aabbccddeeff"), "lacks digest"},
      {"no sequence", without("sequence 2"), "lacks sequence"},
      {"a count past 64 bits", with("bytes 700000", "bytes 18446744073709551616"),
       "bytes"},
      {"a negative count", with("records 43", "records -1"), "records"},
      {"a size past 63 bits",
       with("stripe1.2 1000", "stripe1.2 9223372036854775808"), "needs a name and a size"},
      {"too many stripes", with("stripes 2", "stripes 4000000000"), "stripes"},
      {"a record size out of range", with("record_size 16384", "record_size 4294967295"),
       "record_size"},
      {"a huge volume count", with("volumes 3", "volumes 18446744073709551615"),
       "volumes"},
      {"fewer volumes than announced", with("volumes 3", "volumes 4"), "of the 4"},
      {"more volumes than announced", with("volumes 3", "volumes 2"), "more volumes"},
      {"a volume of another set", with("volume stripe1.2", "volume other1.2"),
       "no volume of this set"},
      {"a volume of a stripe past the count", with("volume stripe1.2", "volume stripe7.2"),
       "no volume of this set"},
      {"a volume listed twice", with("volume stripe1.2", "volume stripe1.1"),
       "listed twice"},
      {"a path for a volume", with("volume stripe1.2", "volume ../stripe1.2"),
       "no volume of this set"},
      {"a stripe without its first volume",
       with("volume stripe0.1 246660", "volume stripe0.2 246660"), "first volume of 1"},
      {"a key given twice", with("name stripe\n", "name stripe\nname stripe\n"),
       "given twice"},
      {"a name with a folder", with("name stripe", "name ../stripe"), "name"},
      {"a digest too short", with("digest 00112233445566778899aabbccddeeff", "digest 0011"),
       "digest"},
      {"an id of another time", with("created 1798149003", "created 1798149004"),
       "not its time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Manifest m;
    std::string why;
    EXPECT_FALSE(ParseManifest(c.text, &m, &why));
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  }
}

using GenerationsTest = Folder;

// Writes a generation as a backup does, with volume files of the given
// sizes (labels are not needed by the writer: it holds names and sizes).
std::string WriteGeneration(const std::string& dir, uint64_t backup_id, uint64_t created,
                            std::vector<std::pair<std::string, uint64_t>> volumes) {
  // The writer must live until Commit has returned; if it goes away without a commit, it takes its
  // folder with it.
  GenerationWriter w(dir, "stripe");
  std::vector<std::string> notes;
  std::string why;
  // Prepare comes first because the id, the sequence and the folder used below are taken from the
  // writer after it. EXPECT is used since gtest's ASSERT macros cannot return from a function with
  // a result.
  EXPECT_TRUE(w.Prepare(backup_id, created, &notes, &why)) << why;
  Manifest m = GoodManifest();
  m.backup_id = backup_id;
  m.created = created;
  m.id = w.id();
  m.sequence = w.sequence();
  // Only one stripe is declared, so callers have to pass volumes of stripe 0, starting with
  // stripe0.1.
  m.stripes = 1;
  m.volumes.clear();
  std::vector<WrittenVolume> wrote;
  for (const auto& v : volumes) {
    std::ofstream(fs::path(w.folder()) / v.first, std::ios::binary)
        << std::string(static_cast<size_t>(v.second), 'v');
    // The same names and sizes go into both lists, and the files hold just as many bytes, so
    // Commit finds the folder, the written volumes and the manifest in agreement.
    wrote.push_back({v.first, v.second});
    m.volumes.push_back({v.first, v.second});
  }
  EXPECT_TRUE(w.Commit(m, wrote, &why)) << why;
  return w.id();
}

TEST_F(GenerationsTest, ACommitIsOneFolderRenamedAndListedInOrder) {
  // Two backups in one second: the later one is newer, whatever its id.
  const std::string a = WriteGeneration(dir_, 0xffffffffffffffffull, 1798149003,
                                        {{"stripe0.1", 300}, {"stripe0.2", 40}});
  const std::string b = WriteGeneration(dir_, 1, 1798149003, {{"stripe0.1", 70}});
  EXPECT_EQ(Names(), (std::set<std::string>{a + "/", b + "/"}));
  // The committed folder holds the volumes and the two files of the writer's own, and the set's
  // folder above holds no hidden leftover.
  EXPECT_EQ(Names(a), (std::set<std::string>{"stripe0.1", "stripe0.2", kManifestFile,
                                             kOwnerFile}));
  std::vector<Generation> all;
  std::string why;
  ASSERT_TRUE(ScanGenerations(dir_, &all, &why)) << why;
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, a);
  EXPECT_EQ(all[1].id, b);
  EXPECT_TRUE(all[0].complete && all[1].complete);
  // 300 and 40 bytes of volumes; the manifest and the owner file are not counted in the size.
  EXPECT_EQ(all[0].size, 340u);
  EXPECT_EQ(all[0].volumes, 2);
  Generation pick;
  std::vector<std::string> notes;
  ASSERT_TRUE(ChooseGeneration(dir_, "", "", &pick, &notes, &why)) << why;
  EXPECT_EQ(pick.id, b);
  // Only the id differs from the call before: it gets a although b is newer. An id that is not
  // there is an error, not a reason to take another generation.
  ASSERT_TRUE(ChooseGeneration(dir_, "", a, &pick, &notes, &why)) << why;
  EXPECT_EQ(pick.id, a);
  EXPECT_FALSE(ChooseGeneration(dir_, "", "20000101T000000Z-0000000000000000", &pick,
                                &notes, &why));
  EXPECT_NE(why.find("no generation"), std::string::npos) << why;

  // A volume gone from the newest: it is incomplete, and the one before is
  // read, with a word about why.
  fs::remove(Path(b + "/stripe0.1"));
  // The damaged generation stays in the list at its place, with the problem named, so that a
  // listing can show it.
  ASSERT_TRUE(ScanGenerations(dir_, &all, &why)) << why;
  EXPECT_FALSE(all[1].complete);
  EXPECT_EQ(all[1].problem, "stripe0.1 is missing");
  // Cleared so that the single note counted below is known to come from this choice.
  notes.clear();
  ASSERT_TRUE(ChooseGeneration(dir_, "", "", &pick, &notes, &why)) << why;
  EXPECT_EQ(pick.id, a);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("is incomplete"), std::string::npos) << notes[0];
}

TEST_F(GenerationsTest, AListingThatMissesAVolumeOrDisagreesCommitsNothing) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, uint64_t>> on_disk;
    const char* reason;
  } cases[] = {
      {"a volume the listing lacks", {{"stripe0.1", 300}}, "lacks stripe0.2"},
      {"a volume of another size", {{"stripe0.1", 300}, {"stripe0.2", 39}}, "holds 39 bytes"},
      {"a file the backup did not write",
       {{"stripe0.1", 300}, {"stripe0.2", 40}, {"stripe0.3", 1}}, "did not write"},
  };
  // What the backup claims to have written stays the same, 300 and 40 bytes, while the files on
  // disk vary: one missing, one a byte short, one too many.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The inner block ends the writer's life before the folder is looked at, since it is the
      // destructor that removes what was not committed.
      GenerationWriter w(dir_, "stripe");
      std::vector<std::string> notes;
      std::string why;
      ASSERT_TRUE(w.Prepare(7, 1798149003, &notes, &why)) << why;
      for (const auto& v : c.on_disk)
        std::ofstream(fs::path(w.folder()) / v.first) << std::string(v.second, 'v');
      Manifest m = GoodManifest();
      EXPECT_FALSE(w.Commit(m, {{"stripe0.1", 300}, {"stripe0.2", 40}}, &why));
      EXPECT_NE(why.find(c.reason), std::string::npos) << why;
      EXPECT_NE(why.find("nothing was committed"), std::string::npos) << why;
    }
    EXPECT_TRUE(Names().empty());  // the uncommitted folder went with it
  }
}

TEST_F(GenerationsTest, KeepRemovesTheOldestAndTheNextRunFinishesAHalfRemovedOne) {
  // The times rise from a to c, so keeping two has to remove a.
  const std::string a = WriteGeneration(dir_, 1, 1798148001, {{"stripe0.1", 10}});
  const std::string b = WriteGeneration(dir_, 2, 1798148002, {{"stripe0.1", 20}});
  const std::string c = WriteGeneration(dir_, 3, 1798149003, {{"stripe0.1", 30}});
  std::vector<std::string> notes;
  std::string why;
  ASSERT_TRUE(RemoveOldGenerations(dir_, "stripe", 2, &notes, &why)) << why;
  EXPECT_EQ(Names(), (std::set<std::string>{b + "/", c + "/"}));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find(a), std::string::npos);

  // A run killed while it emptied b: the volume gone, the manifest left.
  fs::rename(Path(b), Path("." + b + ".removing"));
  fs::remove(Path("." + b + ".removing/stripe0.1"));
  std::vector<Generation> all;
  // b is older than c, yet it is expected after it: a folder left from a removal does not take its
  // place by age. Its set's name is still known although the volume is gone, which the next steps
  // depend on.
  ASSERT_TRUE(ScanGenerations(dir_, &all, &why)) << why;
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].kind, Generation::kRemoving);
  EXPECT_FALSE(all[1].complete);
  EXPECT_EQ(all[1].name, "stripe");
  // Another set's backup leaves it; this set's next run removes it.
  notes.clear();
  // The set's name decides. The same folder stays for "other", without a note, and goes for
  // "stripe".
  RemoveLeftovers(dir_, "other", &notes);
  EXPECT_TRUE(notes.empty());
  RemoveLeftovers(dir_, "stripe", &notes);
  EXPECT_EQ(notes.size(), 1u);
  EXPECT_EQ(Names(), (std::set<std::string>{c + "/"}));
}

// A set in today's layout reads as the oldest generation; files that only
// look like its volumes are not its to move when --keep removes it.
TEST_F(GenerationsTest, ASetOfTodaysLayoutIsTheOldestAndOnlyItsVolumesGo) {
  const std::pair<const char*, const char*> look_alikes[] = {
      {"stripe0.2024", "my notes"}, {"stripe7.1", "not a volume"}, {"stripe0.01", "VOL1 x"},
      {"stripe0.10000", "VOL1 x"}, {"notes.txt", "mine"}};
  // The look-alikes fail in different ways: two have a believable name but no label text, two have
  // the label text but a number with a leading zero or five digits. Neither name nor content is
  // enough alone.
  for (const auto& f : look_alikes) Put(f.first, f.second);
  Put("stripe0.1", "VOL1 old 0.1");
  Put("stripe0.2", "VOL1 old 0.2");
  // Written after the old files and in the same folder, so both layouts have to be told apart in
  // one scan.
  const std::string a = WriteGeneration(dir_, 1, 1798148001, {{"stripe0.1", 10}});
  std::vector<Generation> all;
  std::string why;
  ASSERT_TRUE(ScanGenerations(dir_, &all, &why)) << why;
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].kind, Generation::kLegacy);
  EXPECT_EQ(all[0].id, LegacyId("stripe"));
  EXPECT_EQ(all[1].id, a);
  std::vector<std::string> notes;
  // Keeping one counts the old set as a generation: a stays, and the two real volumes of the old
  // layout go.
  ASSERT_TRUE(RemoveOldGenerations(dir_, "stripe", 1, &notes, &why)) << why;
  std::set<std::string> want = {a + "/"};
  for (const auto& f : look_alikes) want.insert(f.first);
  EXPECT_EQ(Names(), want);
  // Names alone would not show a file that was emptied or rewritten in place, so the contents are
  // compared too.
  for (const auto& f : look_alikes) EXPECT_EQ(Get(f.first), f.second) << f.first;
}

TEST_F(GenerationsTest, OnlyOurOwnLeftoversAreRemoved) {
  // The owner file inside a partial folder names the set it belongs to. This one says "stripe" and
  // the next says "other", which may still be running, so just the first may go.
  const std::string id = GenerationId(1798149003, 9);
  Put("." + id + ".partial/stripe0.1", "VOL1 killed");
  Put("." + id + ".partial/" + kOwnerFile, "stripe\n");
  const std::string theirs = GenerationId(1798149004, 9);
  Put("." + theirs + ".partial/other0.1", "VOL1 running");
  Put("." + theirs + ".partial/" + kOwnerFile, "other\n");
  Put(".notours.partial/x", "x");           // not a name orvhost gives
  Put(".stripe.partial/stripe0.1", "old");  // the layout before generations
  // Has no owner file and nothing else in it, so removing it loses no data whichever set left it.
  fs::create_directory(Path("." + GenerationId(1798148005, 9) + ".partial"));
  // A link named as a leftover, where the platform makes one (wine does
  // not), is never followed into.
  const std::string link = "." + GenerationId(1798148006, 9) + ".partial";
  std::error_code ec;
  fs::create_directory_symlink(Path(".notours.partial"), Path(link), ec);
  // What must survive: the other set's folder and the two whose names do not carry a generation
  // id.
  std::set<std::string> kept = {"." + theirs + ".partial/", ".notours.partial/",
                                ".stripe.partial/"};
  // ec is clear only when the link was made. Names follows it to a folder, hence the '/'.
  if (!ec) kept.insert(link + "/");
  std::vector<std::string> notes;
  RemoveLeftovers(dir_, "stripe", &notes);
  // Its own and the empty one removed; the link left and said.
  ASSERT_EQ(notes.size(), ec ? 2u : 3u);
  if (!ec) {
    // Just one note must both begin with the warning and name the link; rfind with position 0
    // tests the beginning only.
    EXPECT_EQ(std::count_if(notes.begin(), notes.end(),
                            [&](const std::string& n) {
                              return n.rfind("warning: left ", 0) == 0 &&
                                     n.find(link) != std::string::npos;
                            }),
              1);
  }
  EXPECT_EQ(Names(), kept);
  // The link points at this folder, so its file being intact shows that the removal did not go
  // through the link.
  EXPECT_EQ(Get(".notours.partial/x"), "x");
}

using FileLockTest = Folder;

TEST_F(FileLockTest, OneHolderAtATimeNamedToTheNext) {
  const std::string path = Path("stripe.lock");
  std::string holder, why;
  // Both locks live in one process, so the lock has to hold between two objects and not just
  // between two processes.
  FileLock first, second;
  ASSERT_EQ(first.Take(path, "orvhost pid 1, backup", &holder, &why), FileLock::kTaken)
      << why;
  EXPECT_EQ(second.Take(path, "orvhost pid 2, verify", &holder, &why), FileLock::kBusy);
  EXPECT_EQ(holder, "orvhost pid 1, backup");
  first.Release();
  // Release removes the file as well, so a lock file is not left behind in the set's folder.
  EXPECT_FALSE(fs::exists(path));
  // The next holder's note replaces the first's.
  ASSERT_EQ(second.Take(path, "orvhost pid 2, verify", &holder, &why), FileLock::kTaken)
      << why;
  // The lock object that released is used again here. holder still has the first note from before,
  // so the next check also shows that a busy result overwrites it.
  EXPECT_EQ(first.Take(path, "orvhost pid 3, restore", &holder, &why), FileLock::kBusy);
  EXPECT_EQ(holder, "orvhost pid 2, verify");
  second.Release();
  EXPECT_FALSE(fs::exists(path));
}

TEST(BaseName, OnlyAPlainName) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"stripe", true}, {"db_full-", true}, {".hidden", true},
      {"", false},      {".", false},       {"..", false},
      {"a/b", false},   {"a\\b", false},    {"../x", false},
      {"C:x", false},   {"stripe1", true},  {"x;dbtype=KTWQ", false},
      {"db-2026-12-25", true},
  };
  // Both slashes are refused on every platform, as the table has no platform cases; so are the
  // colon and the semicolon. A leading dot, or digits at the end as in "stripe1", are fine.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    EXPECT_EQ(CheckBaseName(c.name, &why), c.ok);
    // A reason is given exactly when the name is refused, so an accepted name must leave why
    // empty.
    EXPECT_EQ(why.empty(), c.ok);
  }
}

}  // namespace
}  // namespace orvhost
