// The reading of volume file names, sizes and ages on the command line,
// the capacity= check of device strings, the default record size held against the volume planner, and
// the choice of what retention removes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "binding/devices.h"
#include "binding/record_size.h"
#include "cli/sizes.h"
#include "format/stream_format.h"
#include "set/generations.h"
#include "set/naming.h"

namespace orvhost {
namespace {

constexpr uint64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;

// Every reading of a set takes a file for a volume by this one rule; a
// name it refuses is a stray file. Names ending in a digit have their
// stripe number after a separator.
TEST(VolumeNamesTest, OneReadingOfAVolumeFileName) {
  // kStray: numbered as volumes are, yet no volume's name.
  enum Kind { kVolume, kStray, kOther };
  struct Case {
    const char* file;
    Kind kind;
    const char* name;
    int stripe, volume;
  };
  const Case cases[] = {
      {"stripe12.3", kVolume, "stripe", 12, 3},
      {"backup0.1", kVolume, "backup", 0, 1},
      {"db-2026-12-25_0.1", kVolume, "db-2026-12-25", 0, 1},
      {"db-2026-12-25_10.7", kVolume, "db-2026-12-25", 10, 7},
      {"5_3.2", kVolume, "5", 3, 2},
      {"7_0.1", kVolume, "7", 0, 1},
      {"db_0.1", kVolume, "db_", 0, 1},  // '_' after a letter is the name's own
      {"_0.1", kVolume, "_", 0, 1},
      {"s0.300000000", kVolume, "s", 0, 300000000},
      {"bk0.02", kStray, "", 0, 0},
      {"bk0.01", kStray, "", 0, 0},
      {"bk00.1", kStray, "", 0, 0},
      {"bk01.1", kStray, "", 0, 0},
      {"bk0.0", kStray, "", 0, 0},
      {"db7_01.1", kStray, "", 0, 0},
      {"0.1", kStray, "", 0, 0},
      {"s0.3000000000", kStray, "", 0, 0},
      {"s99999999999.1", kStray, "", 0, 0},
      {"stripe.3", kOther, "", 0, 0},
      {"stripe1.x", kOther, "", 0, 0},
      {"stripe1.", kOther, "", 0, 0},
      {"stripe1", kOther, "", 0, 0},
      {"orvhost.manifest", kOther, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string name;
    int stripe = -1, volume = -1;
    ASSERT_EQ(ParseVolumeFileName(c.file, &name, &stripe, &volume), c.kind == kVolume);
    EXPECT_EQ(IsStrayVolumeName(c.file), c.kind == kStray);
    if (c.kind != kVolume) continue;
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(stripe, c.stripe);
    EXPECT_EQ(volume, c.volume);
    // The name written for a volume reads back as that volume.
    EXPECT_EQ(VolumeFileName(name, stripe, volume), c.file);
  }
}

TEST(VolumeNamesTest, ANameEndingInADigitGetsASeparator) {
  struct Case {
    const char* name;
    const char* stem;
  } cases[] = {{"backup", "backup"}, {"db-2026-12-25", "db-2026-12-25_"},
               {"x1_", "x1_"},       {"7", "7_"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VolumeStem(c.name), c.stem);
    const std::string file = VolumeFileName(c.name, 12, 3);
    std::string name;
    int stripe = -1, volume = -1;
    ASSERT_TRUE(ParseVolumeFileName(file, &name, &stripe, &volume)) << file;
    EXPECT_TRUE(SameSetName(name, c.name)) << name;
    EXPECT_EQ(stripe, 12);
    EXPECT_EQ(volume, 3);
  }
  // Sets written before, under a name that ends in "digit_", still read
  // as the same volume files under either spelling.
  EXPECT_TRUE(SameSetName("x1_", "x1"));
  EXPECT_FALSE(SameSetName("x1", "x"));
  EXPECT_FALSE(SameSetName("db1", "db"));
  // Such a spelling is refused for a new set: it would read back without
  // its separator.
  std::string why;
  EXPECT_FALSE(CheckNewSetName("db7_", &why));
  EXPECT_NE(why.find("give --name db7"), std::string::npos) << why;
  for (const char* ok : {"db7", "db_", "backup", "_"}) {
    why.clear();
    EXPECT_TRUE(CheckNewSetName(ok, &why)) << ok << ": " << why;
  }
}

TEST(SizesTest, CapacityInKbOrWithASuffix) {
  struct Case {
    const char* text;
    bool ok;
    long long kb;
  };
  const Case cases[] = {
      {"256", true, 256},        {"256K", true, 256},
      {"1m", true, 1024},        {"4G", true, 4 * 1024 * 1024},
      {"1T", true, 1LL << 30},   {"2147483647", true, kMaxCapacityKb},
      {"255", false, 0},         {"255K", false, 0},
      {"2T", false, 0},          {"0", false, 0},
      {"", false, 0},            {"K", false, 0},
      {"-1", false, 0},          {"1.5G", false, 0},
      {"4GB", false, 0},         {" 4M", false, 0},
      {"4X", false, 0},          {"99999999999999999999", false, 0},
      {"9999999999T", false, 0},
  };
  for (const Case& c : cases) {
    long long kb = -7;
    std::string why;
    EXPECT_EQ(ParseCapacityKb(c.text, kMinCapacityKb, kMaxCapacityKb, &kb, &why), c.ok)
        << c.text << ": " << why;
    EXPECT_EQ(kb, c.ok ? c.kb : -7) << c.text;  // untouched when refused
    EXPECT_EQ(why.empty(), c.ok) << c.text;
  }
}

TEST(SizesTest, RecordInBytesOrWithASuffix) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t bytes;
  };
  const Case cases[] = {
      {"512", true, 512},     {"64K", true, 64 * 1024}, {"16M", true, 16u << 20},
      {"1048576", true, 1u << 20}, {"511", false, 0},   {"17M", false, 0},
      {"1G", false, 0},       {"64KB", false, 0},       {"", false, 0},
  };
  for (const Case& c : cases) {
    uint32_t bytes = 7;
    std::string why;
    EXPECT_EQ(ParseRecordBytes(c.text, kMinRecordSize, kMaxRecordSize, &bytes, &why), c.ok)
        << c.text << ": " << why;
    EXPECT_EQ(bytes, c.ok ? c.bytes : 7u) << c.text;
  }
}

TEST(SizesTest, AgesInHoursDaysWeeks) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t seconds;
  };
  const Case cases[] = {
      {"12h", true, 12 * 3600}, {"30d", true, 30 * 86400}, {"8W", true, 8 * 7 * 86400},
      {"0d", false, 0},         {"30", false, 0},          {"30m", false, 0},
      {"d", false, 0},          {"1dd", false, 0},         {"-1d", false, 0},
  };
  for (const Case& c : cases) {
    uint64_t s = 7;
    std::string why;
    EXPECT_EQ(ParseAge(c.text, &s, &why), c.ok) << c.text << ": " << why;
    EXPECT_EQ(s, c.ok ? c.seconds : 7u) << c.text;
  }
}

TEST(SizesTest, SizeTextUsesTheLargestWholeSuffix) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0"},          {1000, "1000"},   {256 * kKiB, "256K"},
      {1536 * kMiB, "1536M"}, {2 * kGiB, "2G"}, {kGiB * 1024 * 3, "3T"},
  };
  for (const auto& c : cases) EXPECT_EQ(SizeText(c.first), c.second) << c.first;
}

// A device string's capacity= is KB as a plain number; a suffix, which
// the library would misread, is refused with the number to write.
TEST(SizesTest, DeviceStringCapacityWithAUnitIsRefused) {
  struct Case {
    const char* archdev;
    const char* says;  // "" for no problem
  };
  const Case cases[] = {
      {"devname=a;dbtype=KTXn;capacity=4096", ""},
      {"devname=a;dbtype=KTXn", ""},
      {"devname=a;capacity=4G", "(4 KB here); write capacity=4194304"},
      {"CAPACITY=1m;devname=a", "write capacity=1024"},
      {"devname=a;capacity=4GB", "reads only the leading digits (4 KB here)"},
      {"devname=a;capacity=4096;Capacity=2T", "write capacity=2147483648"},
      {"devname=a;capacity=4G;capacity=4096", ""},
  };
  for (const Case& c : cases) {
    const std::string problem = CapacityUnitProblem(c.archdev);
    if (*c.says == '\0')
      EXPECT_EQ(problem, "") << c.archdev;
    else
      EXPECT_NE(problem.find(c.says), std::string::npos) << c.archdev << ": " << problem;
  }
  EXPECT_EQ(CapacityUnitProblem("devname=a;capacity=4GB").find("write capacity"),
            std::string::npos);
}

// The volumes a stripe of `data` bytes fills, as the planner places its
// writes one by one: the stream header, the data records, the end record.
int VolumesOf(const Device& d, uint32_t record, uint64_t data) {
  VolumePlanner plan(d.capacity, d.tape, d.blocksize);
  const uint64_t room = PayloadCapacity(record);
  const uint64_t records = (data + room - 1) / room + 1;
  plan.Place(kHeaderSize);
  for (uint64_t i = 0; i < records; ++i) plan.Place(record);
  return plan.volume();
}

Device DiskOf(long long kb) { return DiskDevice("/s/backup0", kb, true); }

Device TapeOf(uint64_t capacity, uint32_t blocksize) {
  Device d;
  d.tape = true;
  d.capacity = capacity;
  d.blocksize = blocksize;
  return d;
}

// The record chosen for each volume size, and the volumes 40 MiB then
// needs: a small volume takes several records, nearly full, where the
// largest record that fits left most of each volume empty (1 MiB volumes
// took 82 for 40 MiB with 512 KiB records).
TEST(RecordSizeTest, VolumesEndNearlyFull) {
  struct Case {
    const char* what;
    Device d;
    uint32_t record;
    int volumes;
  };
  const Case cases[] = {
      {"the library's default capacity", Device(), 1u << 20, 1},
      {"1 MiB volumes", DiskOf(1024), 128u << 10, 46},
      {"the smallest volume", DiskOf(256), 32u << 10, 184},
      {"320 KB volumes", DiskOf(320), 32u << 10, 143},
      {"4 MiB volumes", DiskOf(4096), 512u << 10, 12},
      {"room for two 1 MiB records", DiskOf(2112), 1u << 20, 21},
      {"4 MiB tapes of 64 KiB blocks", TapeOf(4 * kMiB, 64 << 10), 512u << 10, 12},
  };
  for (const Case& c : cases) {
    const uint32_t r = DefaultRecordFor(c.d, kDefaultRecordSize, kSmallestDefaultRecord);
    EXPECT_EQ(r, c.record) << c.what;
    EXPECT_EQ(VolumesOf(c.d, r, 40 * kMiB), c.volumes) << c.what;
    // What the record leaves unused at a volume's end is at most an eighth.
    const uint64_t per = RecordsPerVolume(c.d, r);
    EXPECT_GE(per, 2u) << c.what;
    EXPECT_LE(VolumeRoom(c.d) - per * r, VolumeRoom(c.d) / 8) << c.what;
  }
}

// RecordsPerVolume agrees with the planner placing records on an empty
// volume, on disk and on tape where a record costs whole blocks.
TEST(RecordSizeTest, RecordsPerVolumeAsPlaced) {
  const Device devices[] = {DiskOf(256), DiskOf(1000), TapeOf(kMiB, 48 << 10),
                            TapeOf(3 * kMiB, 64 << 10)};
  for (const Device& d : devices)
    for (uint32_t n : {512u, 20000u, 64u << 10, 100000u, 256u << 10, 1u << 20}) {
      VolumePlanner plan(d.capacity, d.tape, d.blocksize);
      uint64_t placed = 0;
      while (plan.Fits(n) && plan.Place(n) == 1) ++placed;
      EXPECT_EQ(RecordsPerVolume(d, n), placed) << d.capacity << " " << d.tape << " " << n;
    }
}

TEST(RecordSizeTest, NothingFitsGivesZero) {
  EXPECT_EQ(DefaultRecordFor(TapeOf(256 * kKiB, 64 << 10), 1u << 20, 128u << 10), 0u);
}

Generation Gen(uint64_t created, bool complete) {
  Generation g;
  g.created = created;
  g.complete = complete;
  return g;
}

TEST(RetentionTest, AGenerationGoesOnlyWhenEveryLimitLetsIt) {
  const uint64_t day = 86400, now = 1000 * day;
  struct Case {
    const char* what;
    std::vector<Generation> gens;  // oldest first
    Retention r;
    std::vector<size_t> removed;
  };
  auto ages = [&](std::vector<uint64_t> days) {
    std::vector<Generation> out;
    for (uint64_t d : days) out.push_back(Gen(d == 0 ? 0 : now - d * day, true));
    return out;
  };
  const Case cases[] = {
      {"no limit", ages({40, 20, 1}), {0, 0, now}, {}},
      {"by count", ages({40, 20, 10, 1}), {2, 0, now}, {0, 1}},
      {"by age", ages({40, 35, 10, 1}), {0, 30 * day, now}, {0, 1}},
      {"both, count the tighter", ages({40, 35, 10, 1}), {3, 30 * day, now}, {0}},
      {"both, age the tighter", ages({40, 10, 5, 1}), {1, 30 * day, now}, {0}},
      {"never the newest", ages({40, 35, 31}), {0, 30 * day, now}, {0, 1}},
      {"exactly the age goes", ages({30, 29}), {0, 30 * day, now}, {0}},
      {"an unknown age stays", {Gen(0, true), Gen(now - 40 * day, true), Gen(now, true)},
       {0, 30 * day, now}, {1}},
      {"a time ahead of the clock stays",
       {Gen(now + day, true), Gen(now - 40 * day, true), Gen(now, true)},
       {0, 30 * day, now}, {1}},
      {"the last complete one stays",
       {Gen(now - 40 * day, true), Gen(now - 35 * day, true), Gen(now - day, false)},
       {0, 30 * day, now}, {0}},
      {"the last complete one stays by count",
       {Gen(now - 3 * day, true), Gen(now - 2 * day, false), Gen(now - day, false)},
       {2, 0, now}, {}},
      {"one generation", ages({40}), {1, day, now}, {}},
  };
  for (const Case& c : cases) {
    std::vector<const Generation*> order;
    for (const Generation& g : c.gens) order.push_back(&g);
    EXPECT_EQ(ChooseRemovals(order, c.r), c.removed) << c.what;
  }
}

TEST(RetentionTest, DurationsForPeople) {
  const uint64_t day = 86400;
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 seconds"},       {1, "1 second"},          {59, "59 seconds"},
      {60, "1 minute"},       {119, "1 minute"},        {120, "2 minutes"},
      {3599, "59 minutes"},   {7200, "2 hours"},        {day, "24 hours"},
      {2 * day, "2 days"},    {13 * day, "13 days"},    {14 * day, "2 weeks"},
      {70 * day, "2 months"}, {800 * day, "2 years"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.first), c.second) << c.first;
}

}  // namespace
}  // namespace orvhost
