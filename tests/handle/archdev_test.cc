/*
 * Feeds semicolon-separated key=value strings to ParseArchdev and checks the return code, the
 * handle's fields, the notices sent to the host and the trace lines. Pairs are applied to the
 * handle from left to right, the device name is normalised, and capacity is rounded and bounded.
 * NormalizeDevname, DetectMediaKind and CheckCode are also called directly, with simulated Windows
 * and POSIX systems standing in for the real one.
 */
#include "api/archdev.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/stripe_setup.h"
#include "diag/ioprof.h"
#include "handle/stripe_handle.h"
#include "support/fixtures.h"

namespace {

using orvtest::Note;
using orvtest::SimTest;

class ArchdevTest : public SimTest {
 protected:
  ArchdevTest() {
    // InitHandle reads this variable, so it has to be set first.
    sim.SetEnv("ORVDBG", "64");  // DBG_GEN: the capacity traces
    orv::InitHandle(&h);
    // The expected trace lines begin with this number, as "Stripe 3".
    h.stripe = 3;
  }
  ~ArchdevTest() override { orv::FreeIoProfile(&h); }
  orv::StripeHandle h;
};

struct GrammarCase {
  const char* text;
  bool accepted;
  const char* devname;  // expected when accepted
};

TEST_F(ArchdevTest, GrammarAcceptsAndRefuses) {
  // Keys and codes ignore case, a repeated key takes its last value, and doubled backslashes
  // collapse. One trailing semicolon is fine but an empty pair in the middle is not. A last piece
  // without "=" is ignored as long as it fits a key: 15 characters pass, 16 are refused.
  const std::vector<GrammarCase> cases = {
      {"devname=\\\\.\\Tape0;dbtype=KTXn", true, "\\\\.\\Tape0"},
      {"DEVNAME=D:\\x;DbType=ktwq;TYPE=full;Method=ARCH;", true, "D:\\x"},
      {"devname=\\\\\\\\.\\\\Tape1;dbtype=Unkn", true, "\\\\.\\Tape1"},
      {"devname=D:dump;dbtype=KTXn", true, "D:dump"},
      {"devname=\\\\srv\\share\\db;dbtype=KTXn", true, "\\\\srv\\share\\db"},
      {"devname=//./Tape2;dbtype=KTXn", true, "//./Tape2"},
      {"devname=x;;dbtype=KTXn", false, nullptr},
      {"devname=D:\\x;dbtype=KTXn;capacity=", true, "D:\\x"},
      {"devname=D:\\x;dbtype=KTXn;junk", true, "D:\\x"},
      {"devname=D:\\x;dbtype=KTXn;junkjunkjunkjunk", false, nullptr},
      {"devname=D:\\x;dbtype=KTXn;junkjunkjunkjun", true, "D:\\x"},
      {"devname =D:\\x;dbtype=KTXn", false, nullptr},
      {"dbtype=KTXn", false, nullptr},
      {"devname=D:\\x", false, nullptr},
      {"", false, nullptr},
      {"devname=D:\\x;dbtype=KTXx", false, nullptr},
      {"devname=D:\\x;dbtype=KTXn;type=Fulls", false, nullptr},
      {"devname=D:\\x;dbtype=KTXn;type=Ful", false, nullptr},
      {"devname=D:\\x;dbtype=KTXn;method=;", false, nullptr},
      {"devname=D:\\x;dbtype=KTXn;location=a=b", true, "D:\\x"},
      {"devname=D:\\x;dbtype=KTXn;=v", false, nullptr},
      {"devname=D:\\x;dbtype=KTXn;nosuchkey=1", false, nullptr},
      {"devname=D:\\x;dbtype=KTXn;backup_id=1;prev_backup_id=0;creator=me;"
       "total_tapes=2;location=here", true, "D:\\x"},
      {"devname=D:\\a;devname=D:\\b;dbtype=KTXn", true, "D:\\b"},
      // a dbtype that is only present without a value is not present
      {"devname=D:\\x;dbtype=", false, nullptr},
  };
  for (const GrammarCase& c : cases) {
    SCOPED_TRACE(c.text);
    // A new handle for each string, so that nothing left by an earlier case can reach a later one.
    orv::StripeHandle fresh;
    orv::InitHandle(&fresh);
    int r = orv::ParseArchdev(&fresh, c.text);
    EXPECT_EQ(r, c.accepted ? 0 : -1);
    // After a refusal devname is not compared, because pairs applied before the bad one stay in
    // the handle.
    if (c.accepted) {
      EXPECT_STREQ(fresh.devname, c.devname);
    }
  }
}

TEST_F(ArchdevTest, ValueAndKeyLengthLimits) {
  // 255 characters is the longest value accepted; one more refuses the whole string.
  std::string v255(255, 'v'), v256(256, 'v');
  EXPECT_EQ(orv::ParseArchdev(&h, ("devname=D:\\x;dbtype=KTXn;creator=" + v255).c_str()), 0);
  EXPECT_EQ(orv::ParseArchdev(&h, ("devname=D:\\x;dbtype=KTXn;creator=" + v256).c_str()), -1);
  // fifteen characters is the longest key
  EXPECT_EQ(orv::ParseArchdev(&h, "prev_backup_id=1;devname=D:\\x;dbtype=KTXn"), 0);
}

TEST_F(ArchdevTest, NumericKeysAndDefaults) {
  // Numbers may have blanks before the sign, so "  -4" gives -4. "yes" has no digits and reads as
  // 0, which replaces the default of 1. The stacker value also sets nvols.
  ASSERT_EQ(orv::ParseArchdev(&h, "devname=D:\\x;dbtype=KTXn;blocksize=32768;"
                                  "reqfreekb=  -4;attended=yes;stacker=3"),
            0);
  EXPECT_EQ(h.blocksize, 32768);
  EXPECT_EQ(h.reqfreekb, -4);
  EXPECT_EQ(h.attended, 0);
  EXPECT_EQ(h.stacker, 3);
  EXPECT_EQ(h.nvols, 3);
  // Without a capacity key the parse itself supplies 1.5 GiB, since InitHandle leaves the field at
  // 0.
  EXPECT_EQ(h.capacity, 1610612736u);
  EXPECT_EQ(trace(), (std::vector<std::string>{
                         "Stripe 3 capacity defaulting to 1610612736\n"}));
}

struct CapacityCase {
  const char* value;
  uint64_t bytes;
  const char* notice;  // null: no notice
};

TEST_F(ArchdevTest, CapacityRule) {
  // The value is in kilobytes, rounded down to a multiple of 64 and raised to at least 256: 1000
  // becomes 960 KB, or 983040 bytes, while 100 becomes 64 and then 256 KB. Values from 0 to
  // 1048575 cause a notice showing the number as read, before rounding; a negative one gets the
  // minimum without a notice.
  const std::vector<CapacityCase> cases = {
      {"1000", 983040, "1000"},
      {"100", 262144, "100"},
      {"0", 262144, "0"},
      {"-5", 262144, nullptr},
      {"abc", 262144, "0"},
      {"1048575", 1073676288, "1048575"},
      {"1048576", 1073741824, nullptr},
      {"2147483647", 2147483584ull * 1024, nullptr},
      {"4294967296", 262144, "0"},  // wraps to 0 in 32 bits
  };
  for (const CapacityCase& c : cases) {
    SCOPED_TRACE(c.value);
    host.messages.clear();
    sim.ClearStdout();
    // Several cases in a row end at 262144 and trace the same line; without this the later ones
    // would be folded as repeats and not be captured.
    orvtest::ForgetTraceRepeats();
    std::string s = std::string("devname=D:\\x;dbtype=KTXn;capacity=") + c.value;
    ASSERT_EQ(orv::ParseArchdev(&h, s.c_str()), 0);
    EXPECT_EQ(h.capacity, c.bytes);
    if (c.notice) {
      EXPECT_EQ(host.messages, (std::vector<orvtest::Message>{
                                   Note(9237, {c.notice})}));
      EXPECT_TRUE(host.messages[0].rest_null);
    } else {
      EXPECT_TRUE(host.messages.empty());
    }
    EXPECT_EQ(trace(), (std::vector<std::string>{
                           "Stripe 3 capacity initialized to " +
                           std::to_string(c.bytes) + "\n"}));
  }
}

TEST_F(ArchdevTest, CapacityGivenTwiceNoticesAndTracesEach) {
  // 100 is noticed and raised to 256 KB, then 2000010 rounds down to 2000000 KB and replaces it
  // without a notice.
  ASSERT_EQ(orv::ParseArchdev(&h, "capacity=100;devname=D:\\x;dbtype=KTXn;"
                                  "capacity=2000010"),
            0);
  EXPECT_EQ(h.capacity, 2000000ull * 1024);
  EXPECT_EQ(host.messages, (std::vector<orvtest::Message>{Note(9237, {"100"})}));
  EXPECT_EQ(trace().size(), 2u);
}

TEST_F(ArchdevTest, RefusalKeepsWhatWasApplied) {
  // Nothing is rolled back: capacity and blocksize come before the bad dbtype, so both have taken
  // effect, notice included, when the parse returns -1.
  EXPECT_EQ(orv::ParseArchdev(&h, "capacity=10;blocksize=1000;dbtype=bad"), -1);
  EXPECT_EQ(h.blocksize, 1000);
  EXPECT_EQ(host.messages, (std::vector<orvtest::Message>{Note(9237, {"10"})}));
}

struct NormalizeCase {
  const char* in;
  const char* out;  // null: refused
};

TEST_F(ArchdevTest, NormalizeOnWindowsPaths) {
  sim.SetCurrentDirectory("C:\\work");
  // Only a name with neither a drive nor a leading separator is joined to the current directory.
  // D:dump therefore stays as it is, although it is relative to a directory on D:.
  const std::vector<NormalizeCase> cases = {
      {"backup\\stripe0", "C:\\work\\backup\\stripe0"},
      {"D:dump", "D:dump"},
      {"\\rooted\\db", "\\rooted\\db"},
      {"\\\\server\\share\\db", "\\\\server\\share\\db"},
      {"\\\\\\\\.\\\\Tape0", "\\\\.\\Tape0"},
      {"//./Tape0", "//./Tape0"},
  };
  for (const NormalizeCase& c : cases) {
    SCOPED_TRACE(c.in);
    // The name is rewritten in place, so the buffer needs room for the longest result, 255
    // characters and the terminator.
    char name[256];
    std::snprintf(name, sizeof name, "%s", c.in);
    ASSERT_TRUE(orv::NormalizeDevname(name));
    EXPECT_STREQ(name, c.out);
  }
}

TEST(ArchdevPosix, NormalizeJoinsWithSlash) {
  // This test installs its own POSIX system in place of the fixture's Windows one. The guard is
  // declared after sim, so it is destroyed first and never outlives the system it points to.
  orv::SimOs sim(orv::SimOs::PathStyle::kPosix);
  orv::ScopedOs guard(&sim);
  sim.SetCurrentDirectory("/srv/dumps");
  char rel[256] = "db/s0";
  ASSERT_TRUE(orv::NormalizeDevname(rel));
  EXPECT_STREQ(rel, "/srv/dumps/db/s0");
  char abs[256] = "/var/db";
  ASSERT_TRUE(orv::NormalizeDevname(abs));
  EXPECT_STREQ(abs, "/var/db");
  // The tape device form is recognised under POSIX paths too; otherwise it would be taken as
  // relative and joined to /srv/dumps.
  char tape[256] = "\\\\.\\Tape0";
  ASSERT_TRUE(orv::NormalizeDevname(tape));
  EXPECT_STREQ(tape, "\\\\.\\Tape0");
}

TEST_F(ArchdevTest, NormalizeRefusesWhatDoesNotFit) {
  // joined name of exactly 255 characters fits, 256 does not
  sim.SetCurrentDirectory("C:\\w");  // 4 characters and the separator
  std::string fits(250, 'n'), over(251, 'n');
  char name[256];
  std::snprintf(name, sizeof name, "%s", fits.c_str());
  EXPECT_TRUE(orv::NormalizeDevname(name));
  EXPECT_EQ(std::strlen(name), 255u);
  std::snprintf(name, sizeof name, "%s", over.c_str());
  EXPECT_FALSE(orv::NormalizeDevname(name));

  sim.SetCurrentDirectory("C:\\" + std::string(600, 'd'));  // longer than 511
  // With a name of one character, the length of the directory alone causes the refusal.
  std::snprintf(name, sizeof name, "x");
  EXPECT_FALSE(orv::NormalizeDevname(name));

  faults.Add({orv::FaultOs::Op::kCurrentDirectory, "", 1, 0, true});
  // ParseArchdev normalises devname itself, so a relative name that cannot be resolved refuses the
  // whole string.
  EXPECT_EQ(orv::ParseArchdev(&h, "devname=rel;dbtype=KTXn"), -1);
}

TEST_F(ArchdevTest, MediaKindFromNormalisedName) {
  // The doubled-backslash name counts as tape because the parse has already collapsed it when
  // DetectMediaKind runs. A new handle starts as MEDIA_TAPE, so the disk cases show that the kind
  // is really set.
  const std::vector<std::pair<const char*, uint8_t>> cases = {
      {"devname=\\\\.\\Tape0;dbtype=KTXn", orv::MEDIA_TAPE},
      {"devname=\\\\\\\\.\\\\Tape0;dbtype=KTXn", orv::MEDIA_TAPE},
      {"devname=//./Tape0;dbtype=KTXn", orv::MEDIA_TAPE},
      {"devname=D:\\db;dbtype=KTXn", orv::MEDIA_DISK},
      {"devname=rel;dbtype=KTXn", orv::MEDIA_DISK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    orv::StripeHandle fresh;
    orv::InitHandle(&fresh);
    ASSERT_EQ(orv::ParseArchdev(&fresh, c.first), 0);
    orv::DetectMediaKind(&fresh);
    EXPECT_EQ(fresh.media_kind, c.second);
  }
}

TEST(CheckCode, WholeValueIgnoringCase) {
  // Both a prefix and a longer word are refused, so a match needs equal length as well as equal
  // letters.
  const char* const codes[] = {"Full", "Incr"};
  EXPECT_TRUE(orv::CheckCode("FULL", codes, 2));
  EXPECT_TRUE(orv::CheckCode("incr", codes, 2));
  EXPECT_FALSE(orv::CheckCode("Ful", codes, 2));
  EXPECT_FALSE(orv::CheckCode("Fulls", codes, 2));
  EXPECT_FALSE(orv::CheckCode("", codes, 2));
}

}  // namespace
