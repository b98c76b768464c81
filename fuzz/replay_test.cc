// Runs every checked-in input through its target in the ordinary suites:
// the seed corpora and the inputs that once broke an invariant
// (regressions/<target>/). A broken invariant aborts the test program, and
// so does an allocation beyond the bound in alloc_limit.cc.
//
//   orv_fuzz_replay <fuzz folder>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "targets.h"

namespace {

namespace fs = std::filesystem;

fs::path g_dir;

struct Target {
  const char* name;
  int (*run)(const uint8_t*, size_t);
};

const Target kTargets[] = {
    {"archdev", orvfuzz::FuzzArchdev},
    {"restore", orvfuzz::FuzzRestore},
    {"stream", orvfuzz::FuzzStream},
    {"volume", orvfuzz::FuzzVolume},
};

std::vector<fs::path> Inputs(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.is_regular_file()) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

class Replay : public ::testing::TestWithParam<Target> {};

TEST_P(Replay, EveryCheckedInInputKeepsTheInvariants) {
  const Target& t = GetParam();
  std::vector<fs::path> seeds = Inputs(g_dir / "corpus" / t.name);
  ASSERT_FALSE(seeds.empty()) << "no seed corpus in " << (g_dir / "corpus" / t.name);
  std::vector<fs::path> all = seeds;
  for (const fs::path& p : Inputs(g_dir / "regressions" / t.name)) all.push_back(p);
  for (const fs::path& p : all) {
    // Named before the run: a broken invariant aborts the program.
    std::fprintf(stderr, "replaying %s/%s\n", t.name, p.filename().string().c_str());
    std::ifstream in(p, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(t.run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, Replay, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <fuzz folder>\n", argv[0]);
    return 2;
  }
  g_dir = argv[1];
  return RUN_ALL_TESTS();
}
