/*
 * Traces lines through the simulated fixture and compares what was captured. Repeats are held back
 * and counted until a different line arrives, so each expected list depends on the order of the
 * calls before it. The rest covers 64-bit conversions, the length limit and the flag gate of
 * ORV_TRACE.
 */
#include "diag/trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handle/stripe_handle.h"
#include "support/fixtures.h"

namespace {

using orvtest::SimTest;
using Lines = std::vector<std::string>;

class TraceTest : public SimTest {};

TEST_F(TraceTest, RepetitionsAreFoldedIntoACount) {
  orv::trace("Stripe %d close OK\n", 1);
  orv::trace("Stripe %d close OK\n", 1);
  orv::trace("Stripe %d close OK\n", 1);
  // A different line ends the run: the two held repeats come out as one count, and only then is
  // this line written.
  orv::trace("Stripe %d close OK\n", 2);
  orv::trace("Stripe %d close OK\n", 2);  // pending at the end: never written
  EXPECT_EQ(trace(), (Lines{"Stripe 1 close OK\n",
                            "Previous message repeated 2 times\n",
                            "Stripe 2 close OK\n"}));
}

// Only the line just before is compared, so A, B, A, B never folds.
TEST_F(TraceTest, AlternatingLinesAreAllWritten) {
  for (int i = 0; i < 3; ++i) {
    orv::trace("Stripe %d at EOV\n", 0);
    orv::trace("Stripe %d at EOV\n", 1);
  }
  EXPECT_EQ(trace().size(), 6u);
}

TEST_F(TraceTest, SixtyFourBitConversions) {
  orv::trace("Stripe %d total %I64d left %I64d u %I64u\n", 7,
             static_cast<int64_t>(6442450944LL), static_cast<int64_t>(-5),
             static_cast<uint64_t>(18446744073709551615ULL));
  EXPECT_EQ(trace(), (Lines{"Stripe 7 total 6442450944 left -5 u "
                            "18446744073709551615\n"}));
}

TEST_F(TraceTest, LongLinesAreCutKeepingTheirEnd) {
  // The full text would be 15 + 300 + 10 = 325 characters; 255 remain, the last of them still the
  // newline.
  std::string name(300, 'n');
  orv::trace("Stripe %d close %s not open\n", 0, name.c_str());
  ASSERT_EQ(trace().size(), 1u);
  const std::string& line = trace()[0];
  EXPECT_EQ(line.size(), 255u);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.substr(0, 17), "Stripe 0 close nn");
}

TEST_F(TraceTest, GatedLinesAreNeitherFormattedNorCompared) {
  orv::StripeHandle h;
  h.dbgflags = orv::DBG_GEN;
  h.stripe = 0;
  ORV_TRACE(&h, orv::DBG_GEN, "Stripe %d OpenDevice mode %d\n", h.stripe, 1);
  // Were this line compared, it would end the run and no repeat count would appear.
  ORV_TRACE(&h, orv::DBG_XFER, "Stripe %d other\n", h.stripe);  // bit clear
  ORV_TRACE(&h, orv::DBG_GEN, "Stripe %d OpenDevice mode %d\n", h.stripe, 1);
  ORV_TRACE(&h, orv::DBG_GEN, "Stripe %d close OK\n", h.stripe);
  EXPECT_EQ(trace(), (Lines{"Stripe 0 OpenDevice mode 1\n",
                            "Previous message repeated 1 times\n",
                            "Stripe 0 close OK\n"}));
}

}  // namespace
