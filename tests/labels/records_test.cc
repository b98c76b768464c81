/*
 * Checks that the label builders write exactly the expected bytes and nothing after them, and that
 * a volume serial survives building and parsing as far as its six characters allow. The expected
 * records are put together by small helpers from runs of characters, independently of the builders
 * under test. The volume label helper serves all three tests: as the blank label, as the expected
 * output for a stripe and volume, and as input for the parser.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "labels/labels.h"

namespace {

// A record built field by field from the layout tables.
std::string Fields(std::vector<std::pair<int, char>> runs, std::string id) {
  std::string s = id;
  for (const auto& r : runs) s += std::string(static_cast<size_t>(r.first), r.second);
  return s;
}

// The serial must be six characters long: 4 + 6 + 69 blanks + 1 makes 80, with the "4" in the last
// byte.
std::string Vol1(const std::string& serial) {
  return "VOL1" + serial + std::string(1 + 13 + 13 + 14 + 28, ' ') + "4";
}
// The identifier and the runs fill 60 bytes; the blanks at the end bring the record to 80 when
// full, else to 68.
std::string FirstFile(const std::string& id, bool full) {
  return Fields({{17, ' '}, {6, ' '}, {4, '0'}, {4, '0'}, {4, '0'}, {2, '0'},
                 {6, '0'}, {6, '0'}, {1, '0'}, {6, '0'}},
                id) +
         std::string(full ? 20 : 8, ' ');
}
std::string SecondFile(const std::string& id) {
  return Fields({{1, 'F'}, {5, '0'}, {5, '0'}, {35, ' '}, {2, '0'}, {28, ' '}}, id);
}

using Builder = unsigned char* (*)(unsigned char*);

TEST(LabelRecords, ByteExactAndNothingBeyond) {
  struct Case {
    const char* name;
    Builder build;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"blank VOL1", orv::BuildBlankVol1, Vol1("      ")},
      {"HDR1", orv::BuildHdr1, FirstFile("HDR1", false)},
      {"HDR2", orv::BuildHdr2, SecondFile("HDR2")},
      {"EOF1", orv::BuildEof1, FirstFile("EOF1", true)},
      {"EOF2", orv::BuildEof2, SecondFile("EOF2")},
      {"EOV1", orv::BuildEov1, FirstFile("EOV1", true)},
      {"EOV2", orv::BuildEov2, SecondFile("EOV2")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char buf[100];
    // No expected record contains '#', so any byte changed past the record's end shows up in the
    // loop below.
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(c.build(buf), buf);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), c.expected.size()), c.expected);
    for (size_t i = c.expected.size(); i < sizeof buf; ++i) ASSERT_EQ(buf[i], '#');
  }
  EXPECT_EQ(FirstFile("HDR1", false).size(), 68u);
  EXPECT_EQ(SecondFile("HDR2").size(), 80u);
}

// The stripe takes at least two digits and the volume at least four, and the joined text is cut to
// six characters. Stripe 100, volume 1 gives "1000001", stored as "100000", which parses back as
// stripe 10, volume 0.
TEST(LabelRecords, VolumeSerial) {
  struct Case {
    int stripe, volume;
    const char* serial;
    int back_stripe, back_volume;
  };
  const std::vector<Case> cases = {
      {0, 1, "000001", 0, 1},      {12, 345, "120345", 12, 345},
      {99, 9999, "999999", 99, 9999}, {7, 10000, "071000", 7, 1000},
      {100, 1, "100000", 10, 0},   {1234, 56789, "123456", 12, 3456},
      {-1, 1, "-01000", 0, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    unsigned char buf[90];
    std::memset(buf, '#', sizeof buf);
    orv::BuildVol1(buf, c.stripe, c.volume);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 80), Vol1(c.serial));
    for (size_t i = 80; i < sizeof buf; ++i) ASSERT_EQ(buf[i], '#');
    // No case expects -7, so an output that the parser leaves unset fails the test.
    int s = -7, v = -7;
    orv::ParseVolumeSerial(buf, &s, &v);
    EXPECT_EQ(s, c.back_stripe);
    EXPECT_EQ(v, c.back_volume);
  }
}

// The first two characters are the stripe and the other four the volume, each read with leading
// white space and a sign allowed: "+1-002" splits into "+1" and "-002", giving 1 and -2. Text
// without digits gives 0.
TEST(LabelRecords, SerialParsingOfOddText) {
  struct Case {
    const char* serial;
    int stripe, volume;
  };
  for (const Case& c : std::vector<Case>{{"      ", 0, 0},
                                         {" 5 7  ", 5, 7},
                                         {"ABCDEF", 0, 0},
                                         {"+1-002", 1, -2},
                                         {"\t3\n 42", 3, 42}}) {
    SCOPED_TRACE(c.serial);
    std::string rec = Vol1(c.serial);
    rec.replace(0, 4, "XXXX");  // the identifier is not looked at
    int s = -7, v = -7;
    orv::ParseVolumeSerial(reinterpret_cast<const unsigned char*>(rec.data()), &s, &v);
    EXPECT_EQ(s, c.stripe);
    EXPECT_EQ(v, c.volume);
  }
}

}  // namespace
