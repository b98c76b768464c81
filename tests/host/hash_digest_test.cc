// The digests a backup writes are fixed by the sets already written: the
// record checks, the stream hash of the first version and the stream
// digest must come out as they did when these figures were taken, on
// every build and whichever instruction set hashes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "format/stream_format.h"
#include "format/xxh3.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace orvhost {
namespace {

struct Row {
  size_t size;
  uint64_t check;        // XXH3-64 of the payload: the record's body check
  const char* stream;    // XXH3-128 of the same bytes
};

// Sizes at XXH3's own seams: the short inputs, 128 and 240 bytes where it
// changes method, a 1 KiB stripe block and a few MiB of long input.
const Row kRows[] = {
    {0, 0x2d06800538d394c2ull, "99aa06d3014798d86001c324468d497f"},
    {1, 0x0de0f3cef1e76922ull, "5e33aa40b898f6f90de0f3cef1e76922"},
    {16, 0xbe92e1f4295613e8ull, "d1e81e7537ac1f0f7889e4ea31159ad3"},
    {17, 0x6e2f464eda9f25d8ull, "783687923199677f7395d9bae0d473a9"},
    {128, 0x50c12cebb036dd43ull, "9f4f96603fcd3e641ce69ddf94360344"},
    {129, 0xeb4cdf6a2979e9d5ull, "c69c9b3447d2e7a73b9c1415a8930fd8"},
    {239, 0xf988923f413040c6ull, "de608dde46a2c4450eeea41ef0ddc153"},
    {240, 0xc6c9435364e39e2aull, "9f8e1fff642f3031821b18794bc1e1a6"},
    {241, 0xff5ff2d5dc03af4full, "6607b9b3623054d8ff5ff2d5dc03af4f"},
    {1023, 0x10b9dd3f2c1effd3ull, "246638a8f5a129f710b9dd3f2c1effd3"},
    {1024, 0xc83fb7defaf60c3full, "fcd2a48a2c08afc9c83fb7defaf60c3f"},
    {1025, 0xdc4cdd901693567full, "66452a026b9d868cdc4cdd901693567f"},
    {(4u << 20) + 3, 0xaeb197887f33251cull, "e30f742d124205b7aeb197887f33251c"},
};
// The stream digest of one record per row, in the rows' order.
const char kStreamDigest[] = "c870d9286ba9196f2d388a8aceaa56c9";

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> in(n);
  uint32_t x = 0x12345678u ^ static_cast<uint32_t>(n);
  for (uint8_t& b : in) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return in;
}

// The stream hash is fed in pieces smaller than XXH3's blocks, which it
// gathers, and in one, which it hashes where it lies.
const size_t kPieces[] = {1000, size_t(1) << 30};

std::string StreamHex(const std::vector<uint8_t>& in, size_t piece) {
  StreamHash h;
  for (size_t i = 0; i < in.size(); i += piece)
    h.Update(in.data() + i, std::min<size_t>(piece, in.size() - i));
  uint8_t out[16];
  h.Final(out);
  return HashHex(out);
}

TEST(HashDigests, RecordsAndStreamsHashAsTheyAlwaysHave) {
  StreamDigest all;
  uint64_t seq = 0, bytes = 0;
  for (const Row& row : kRows) {
    const std::vector<uint8_t> in = Pattern(row.size);
    const uint32_t size = static_cast<uint32_t>(
        (row.size + kRecordHeaderSize + 511) / 512 * 512);
    std::vector<uint8_t> rec(size, 0xEE);  // stale bytes where the padding goes
    std::copy(in.begin(), in.end(), rec.begin() + kRecordHeaderSize);
    DataRecord d;
    d.seq = seq++;
    d.payload_len = static_cast<uint32_t>(row.size);
    SealDataRecord(rec.data(), size, 42, &d);
    EXPECT_EQ(d.check, row.check) << row.size;
    DataRecord got;
    std::string why;
    EXPECT_TRUE(OpenDataRecord(rec.data(), size, 42, &got, &why)) << row.size << why;
    for (size_t piece : kPieces)
      EXPECT_EQ(StreamHex(in, piece), row.stream) << row.size << " by " << piece;
    all.Add(d);
    bytes += row.size;
  }
  uint8_t out[16];
  all.Final(seq, bytes, out);
  EXPECT_EQ(HashHex(out), kStreamDigest);
}

// Each kernel this CPU runs, called on its own, and the one the program
// hashes with the widest of them.
TEST(HashDigests, EveryKernelTheCpuRunsGivesTheSameFigures) {
  size_t widest = 0;
  for (size_t i = 0; i < Xxh3KernelCount(); ++i) {
    const Xxh3Kernel& k = Xxh3KernelAt(i);
    if (!Xxh3KernelRuns(i)) continue;
    widest = i;
    std::printf("kernel %s runs here\n", k.name);
    for (const Row& row : kRows) {
      const std::vector<uint8_t> in = Pattern(row.size);
      EXPECT_EQ(k.hash64(in.data(), in.size()), row.check) << k.name << " " << row.size;
      for (size_t piece : kPieces) {
        XXH3_state_t* state = XXH3_createState();
        XXH3_128bits_reset(state);
        for (size_t at = 0; at < in.size(); at += piece)
          k.update128(state, in.data() + at, std::min<size_t>(piece, in.size() - at));
        XXH128_canonical_t c;
        XXH128_canonicalFromHash(&c, XXH3_128bits_digest(state));
        XXH3_freeState(state);
        EXPECT_EQ(HashHex(c.digest), row.stream) << k.name << " " << row.size << " by " << piece;
      }
    }
  }
  EXPECT_STREQ(Xxh3().name, Xxh3KernelAt(widest).name);
}

}  // namespace
}  // namespace orvhost
