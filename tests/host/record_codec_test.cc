// Records stored compressed, sealed, or both: what each mode stores, that
// each opens to its original bytes, and that a record forged by someone
// who can recompute every unkeyed check still does not open.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "format/record_codec.h"
#include "format/stream_format.h"

using namespace orvhost;

namespace {

constexpr uint32_t kSize = 4096;
constexpr uint64_t kId = 0x1122334455667788ull;

StreamHeader Stream(uint32_t flags, uint64_t id = kId, uint8_t salt = 1) {
  StreamHeader h;
  h.backup_id = id;
  h.stripes = 2;
  h.record_size = kSize;
  h.flags = flags;
  h.level = 3;
  std::memset(h.nonce_salt, salt, sizeof h.nonce_salt);
  return h;
}

const uint8_t* Key(uint8_t fill = 0x42) {
  static uint8_t key[2][kKeySize];
  uint8_t* k = key[fill == 0x42 ? 0 : 1];
  std::memset(k, fill, kKeySize);
  return k;
}

std::vector<uint8_t> Payload(bool compressible, uint32_t n) {
  std::vector<uint8_t> p(n);
  std::mt19937 rng(7);
  for (uint32_t i = 0; i < n; ++i)
    p[i] = compressible ? static_cast<uint8_t>("row 0042 ACTIVE;"[i % 16])
                        : static_cast<uint8_t>(rng());
  return p;
}

// A sealed record of stripe 1, sequence number 5, with `payload`.
std::vector<uint8_t> Sealed(RecordCodec* codec, const std::vector<uint8_t>& payload,
                            DataRecord* d) {
  std::vector<uint8_t> rec(kSize, 0);
  std::copy(payload.begin(), payload.end(), rec.begin() + kRecordHeaderSize);
  d->seq = 5;
  d->stripe = 1;
  d->payload_len = static_cast<uint32_t>(payload.size());
  codec->Seal(rec.data(), d);
  return rec;
}

TEST(RecordCodec, EveryModeStoresAsItShouldAndOpensToTheOriginal) {
  const uint32_t room = PayloadCapacity(kSize);
  const struct {
    uint32_t flags;
    bool compressible;
    uint32_t len;
    uint32_t mode;
  } cases[] = {
      {0, true, room, kStorePlain},
      {kStreamCompressed, true, room, kStoreZstd},
      {kStreamCompressed, true, 100, kStoreZstd},
      {kStreamCompressed, false, room, kStorePlain},  // did not shrink
      {kStreamSealed, true, room, kStoreSealed},
      {kStreamCompressed | kStreamSealed, true, room, kStoreZstdSealed},
      {kStreamCompressed | kStreamSealed, false, room, kStoreSealed},
      {kStreamCompressed | kStreamSealed, true, 0, kStoreSealed},
  };
  for (const auto& c : cases) {
    const StreamHeader h = Stream(c.flags);
    const bool sealed = c.flags & kStreamSealed;
    const int level = (c.flags & kStreamCompressed) ? 3 : 0;
    RecordCodec writer, reader;
    ASSERT_TRUE(writer.Init(h, sealed ? Key() : nullptr, level));
    ASSERT_TRUE(reader.Init(h, sealed ? Key() : nullptr, 0));
    const std::vector<uint8_t> payload = Payload(c.compressible, c.len);
    DataRecord d;
    std::vector<uint8_t> rec = Sealed(&writer, payload, &d);
    const std::string what = "flags " + std::to_string(c.flags) + ", " +
                             std::to_string(c.len) + " bytes";
    EXPECT_EQ(d.mode, c.mode) << what;
    // Stored in two steps by two codecs, as a file's reader and its
    // stripe's writer share the work: the same record, byte for byte.
    RecordCodec sealer;
    sealer.InitSealing(h, sealed ? Key() : nullptr);
    std::vector<uint8_t> split(kSize, 0xEE);
    std::copy(payload.begin(), payload.end(), split.begin() + kRecordHeaderSize);
    DataRecord s;
    s.seq = 5;
    s.stripe = 1;
    s.payload_len = c.len;
    writer.Compress(split.data(), &s);
    sealer.Encrypt(split.data(), &s);
    sealer.Finish(split.data(), &s);
    EXPECT_TRUE(split == rec) << what;
    if (c.mode & kStoreZstd) {
      EXPECT_LT(d.stored_len, c.len / 2) << what;
    }
    if (sealed && c.len > 0) {  // no plaintext in the clear
      EXPECT_EQ(std::search(rec.begin(), rec.end(), payload.begin(),
                            payload.begin() + std::min<uint32_t>(c.len, 16)),
                rec.end()) << what;
    }
    DataRecord got;
    std::string why;
    ASSERT_TRUE(reader.Open(rec.data(), &got, &why)) << what << ": " << why;
    EXPECT_EQ(got.payload_len, c.len) << what;
    EXPECT_EQ(got.check, d.check) << what;
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(),
                           rec.begin() + kRecordHeaderSize)) << what;
    // Compressing leaves the body check, and so the stream digest, as a
    // plain record's.
    if (!sealed) {
      std::vector<uint8_t> plain(kSize, 0);
      std::copy(payload.begin(), payload.end(), plain.begin() + kRecordHeaderSize);
      DataRecord p = d;
      p.payload_len = c.len;
      SealDataRecord(plain.data(), kSize, kId, &p);
      EXPECT_EQ(p.check, d.check) << what;
    }
  }
}

// A compact stream's record is only as long as its stored bytes need, in
// whole 512-byte units, says the next one's length, and opens only read
// with its own length.
TEST(RecordCodec, CompactRecordsAreAsLongAsTheyNeed) {
  const StreamHeader h = Stream(kStreamCompressed | kStreamCompact);
  RecordCodec codec;
  ASSERT_TRUE(codec.Init(h, nullptr, 3));
  const struct {
    bool compressible;
    uint32_t len;
    uint32_t next_len;
    bool compact;
  } cases[] = {
      {true, PayloadCapacity(kSize), 1024, true},
      {true, 10, 0, true},
      {false, PayloadCapacity(kSize), 512, false},  // stays full: length 0
      {false, 2000, 0, true},                       // short and plain
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> payload = Payload(c.compressible, c.len);
    std::vector<uint8_t> rec(kSize, 0);
    std::copy(payload.begin(), payload.end(), rec.begin() + kRecordHeaderSize);
    DataRecord d;
    d.seq = 9;
    d.payload_len = c.len;
    codec.Store(rec.data(), &d);
    d.next_len = c.next_len;
    codec.Finish(rec.data(), &d);
    const std::string what = std::to_string(c.len) + " bytes";
    EXPECT_EQ(d.length != 0, c.compact) << what;
    if (d.length) {
      EXPECT_EQ(d.length % kMinRecordSize, 0u) << what;
      EXPECT_LE(kRecordHeaderSize + d.stored_len + kRecordTrailerSize, d.length) << what;
      EXPECT_GT(kRecordHeaderSize + d.stored_len + kRecordTrailerSize + kMinRecordSize,
                d.length) << what;
    }
    DataRecord got;
    std::string why;
    if (d.length) {
      std::vector<uint8_t> full = rec;
      EXPECT_FALSE(codec.Open(full.data(), &got, &why)) << what << ": read as full";
    }
    ASSERT_TRUE(codec.Open(rec.data(), &got, &why, d.length)) << what << ": " << why;
    EXPECT_EQ(got.next_len, c.next_len) << what;
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(),
                           rec.begin() + kRecordHeaderSize)) << what;
  }
}

// Forgeries that recompute every check that needs no key: the seal still
// refuses them, and a plain record in a sealed stream is refused.
TEST(RecordCodec, ForgedRecordsDoNotOpen) {
  const StreamHeader h = Stream(kStreamCompressed | kStreamSealed);
  RecordCodec codec;
  ASSERT_TRUE(codec.Init(h, Key(), 3));
  const std::vector<uint8_t> payload = Payload(true, 1000);
  const struct {
    const char* what;
    void (*forge)(std::vector<uint8_t>* rec, DataRecord* d);
    const char* why;
  } cases[] = {
      {"a stored byte changed",
       [](std::vector<uint8_t>* rec, DataRecord*) { (*rec)[kRecordHeaderSize + 3] ^= 1; },
       "does not authenticate"},
      {"moved to another place in the stream",
       [](std::vector<uint8_t>*, DataRecord* d) { d->seq = 7; },
       "does not authenticate"},
      {"moved to another stripe",
       [](std::vector<uint8_t>*, DataRecord* d) { d->stripe = 0; },
       "does not authenticate"},
      {"its original length changed",
       [](std::vector<uint8_t>*, DataRecord* d) { d->payload_len -= 1; },
       "does not authenticate"},
      {"its mode changed to unsealed",
       [](std::vector<uint8_t>*, DataRecord* d) { d->mode = kStoreZstd; },
       "does not allow"},
  };
  for (const auto& c : cases) {
    DataRecord d;
    std::vector<uint8_t> rec = Sealed(&codec, payload, &d);
    c.forge(&rec, &d);
    SealStoredRecord(rec.data(), kSize, kId, &d);
    DataRecord got;
    std::string why;
    EXPECT_FALSE(codec.Open(rec.data(), &got, &why)) << c.what;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
  }
  // A record of another set sealed with the same key, relabelled with
  // this set's backup id.
  RecordCodec other;
  ASSERT_TRUE(other.Init(Stream(h.flags, kId + 1, 2), Key(), 3));
  DataRecord d;
  std::vector<uint8_t> rec = Sealed(&other, payload, &d);
  SealStoredRecord(rec.data(), kSize, kId, &d);
  DataRecord got;
  std::string why;
  EXPECT_FALSE(codec.Open(rec.data(), &got, &why));
  EXPECT_NE(why.find("does not authenticate"), std::string::npos) << why;
}

// Without the key a sealed record is checked as stored, not expanded; the
// key check tells the right key from another.
TEST(RecordCodec, WithoutTheKeyRecordsAreCheckedAsStored) {
  const StreamHeader h = Stream(kStreamSealed);
  RecordCodec writer, keyless;
  ASSERT_TRUE(writer.Init(h, Key(), 0));
  ASSERT_TRUE(keyless.Init(h, nullptr, 0));
  DataRecord d, got;
  std::vector<uint8_t> rec = Sealed(&writer, Payload(true, 500), &d);
  const std::vector<uint8_t> stored = rec;
  std::string why;
  EXPECT_TRUE(keyless.Open(rec.data(), &got, &why)) << why;
  EXPECT_EQ(rec, stored);
  rec[kRecordHeaderSize + 10] ^= 0x80;
  EXPECT_FALSE(keyless.Open(rec.data(), &got, &why));
  EXPECT_NE(why.find("payload damaged"), std::string::npos) << why;

  StreamHeader checked = h;
  ComputeKeyCheck(&checked, Key());
  EXPECT_TRUE(KeyCheckMatches(checked, Key()));
  EXPECT_FALSE(KeyCheckMatches(checked, Key(0x43)));
  StreamHeader moved = checked;
  moved.backup_id ^= 1;  // the check belongs to its stream
  EXPECT_FALSE(KeyCheckMatches(moved, Key()));
}

}  // namespace
