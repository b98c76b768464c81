/*
 * Checks what InitHandle puts into raw memory: fixed defaults, trace flags from ORVDBG and a
 * profiling array sized by ORVIOPROF. Both variables are read again for every handle, so the tests
 * set them before calling Make and end each handle with ReleaseHandle. ReadDecimal, the number
 * reader, has its own table.
 */
#include "handle/stripe_handle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "api/archdev.h"
#include "api/stripe_setup.h"
#include "support/fixtures.h"

namespace {

using orvtest::SimTest;

class HandleTest : public SimTest {
 protected:
  // A handle made the way orv_open makes it: raw memory full of garbage.
  orv::StripeHandle* Make() {
    void* mem = ::operator new(sizeof(orv::StripeHandle));
    // A field that InitHandle forgot would keep this pattern and fail its check, where zeroed
    // memory could hide the omission.
    std::memset(mem, 0xA5, sizeof(orv::StripeHandle));
    return orv::InitHandle(static_cast<orv::StripeHandle*>(mem));
  }
};

TEST_F(HandleTest, Defaults) {
  orv::StripeHandle* h = Make();
  EXPECT_EQ(h->list.next, nullptr);
  EXPECT_EQ(h->volume_read.peek_len, -1);
  EXPECT_EQ(h->volume_read.disk_trailer, -1);
  EXPECT_EQ(h->device, orv::kInvalidHandle);
  EXPECT_STREQ(h->devname, "");
  EXPECT_EQ(h->stripe, -1);
  EXPECT_EQ(h->capacity, 0u);
  EXPECT_EQ(h->stacker, 0);
  EXPECT_EQ(h->nvols, 0);
  EXPECT_EQ(h->io_status, orv::ST_OK);
  EXPECT_EQ(h->tape_no, 1);
  EXPECT_EQ(h->label_stripe, -1);
  EXPECT_EQ(h->last_error, 0);
  EXPECT_EQ(h->os_error, 0);
  EXPECT_EQ(h->media_kind, orv::MEDIA_TAPE);
  EXPECT_EQ(h->blocksize, 65536);
  EXPECT_EQ(h->reqfreekb, 8);
  EXPECT_EQ(h->attended, 1);
  EXPECT_EQ(h->dbgflags, 252u);
  EXPECT_EQ(h->profile.samples, 0);
  EXPECT_EQ(h->profile.rates, nullptr);
  EXPECT_EQ(h->profile.count, 0u);
  // No stale memory can pad a short tape block.
  for (unsigned char c : h->blockbuf) ASSERT_EQ(c, 0);
  orv::ReleaseHandle(h);
}

TEST_F(HandleTest, EnvironmentIsReadForEachHandle) {
  struct Case {
    const char* orvdbg;  // null: undefined
    uint32_t flags;
  };
  // An undefined variable gives the default 252, but defined text without a number gives 0.
  // Reading is decimal and stops at the first other character, so "0x40" is 0. Values wrap to 32
  // bits: -1 sets every flag, and 4294967297, which is 2^32 + 1, leaves 1.
  const std::vector<Case> cases = {
      {nullptr, 252}, {"0", 0}, {"3", 3}, {"  +64xyz", 64},
      {"0x40", 0},    {"text", 0}, {"-1", 0xFFFFFFFFu}, {"4294967297", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orvdbg ? c.orvdbg : "(undefined)");
    if (c.orvdbg)
      sim.SetEnv("ORVDBG", c.orvdbg);
    else
      sim.UnsetEnv("ORVDBG");
    orv::StripeHandle* h = Make();
    EXPECT_EQ(h->dbgflags, c.flags);
    orv::ReleaseHandle(h);
  }
}

TEST_F(HandleTest, ProfilingArrayOnlyWhenItCanBeHad) {
  struct Case {
    const char* value;
    int32_t ioprof;
    bool array;
  };
  // Zero and negative counts both turn profiling off: samples is 0 and no array exists.
  std::vector<Case> cases = {
      {"0", 0, false},
      {"5", 5, true},
      {"-3", 0, false},
  };
  // On 32 bits the array's size does not even fit the address space; on 64
  // bits whether 100 GB can be had depends on the machine's overcommit.
  if (sizeof(void*) == 4) cases.push_back({"2147483647", 0, false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    sim.SetEnv("ORVIOPROF", c.value);
    orv::StripeHandle* h = Make();
    EXPECT_EQ(h->profile.samples, c.ioprof);
    EXPECT_EQ(h->profile.rates != nullptr, c.array);
    if (c.array) {
      // The array must arrive zeroed, as its entries are read here before anything was recorded.
      for (int i = 0; i < h->profile.samples; ++i) {
        EXPECT_EQ(h->profile.rates[i].bytes, 0u);
        EXPECT_EQ(h->profile.rates[i].times.wall, 0);
      }
    }
    orv::ReleaseHandle(h);
  }
}

TEST(ReadDecimal, Table) {
  // The sign must touch the digits, so "- 1" reads as 0. One past the largest value, 2147483648,
  // wraps to INT32_MIN.
  const std::vector<std::pair<const char*, int32_t>> cases = {
      {"42", 42},     {"  \t\n17", 17}, {"-8", -8},  {"+9", 9},
      {"12ab", 12},   {"", 0},          {"x1", 0},   {"- 1", 0},
      {"2147483648", INT32_MIN},        {"0x40", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(orv::ReadDecimal(c.first), c.second);
  }
}

TEST_F(HandleTest, EnvironmentValuesAreReadWholeAndHugeProfilesRefused) {
  struct Case {
    const char* what;
    std::string dbg, prof;
    uint32_t dbgflags;
    int32_t ioprof;
    int32_t refused;
  };
  // The long runs of blanks would push the number out of a fixed-size buffer, and it would then
  // read as 0. One million samples are granted; twenty million are not, which leaves samples at 0,
  // no array, and the requested count in refused.
  for (const Case& c : std::vector<Case>{
           {"300 blanks before the value", std::string(300, ' ') + "64",
            std::string(5000, ' ') + "16", 64, 16, 0},
           {"the largest profile allowed", "1", "1000000", 1, 1000000, 0},
           {"a profile too large to hold", "1", "20000000", 1, 0, 20000000}}) {
    SCOPED_TRACE(c.what);
    sim.SetEnv("ORVDBG", c.dbg);
    sim.SetEnv("ORVIOPROF", c.prof);
    orv::StripeHandle* h = Make();
    EXPECT_EQ(h->dbgflags, c.dbgflags);
    EXPECT_EQ(h->profile.samples, c.ioprof);
    // The array exists exactly when samples is not 0, so code can test either one.
    EXPECT_EQ(h->profile.rates != nullptr, c.ioprof != 0);
    EXPECT_EQ(h->profile.refused, c.refused);
    orv::ReleaseHandle(h);
  }
}

}  // namespace
