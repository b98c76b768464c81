// Unit tests of orvhost's message catalogue, stream format and volume
// file reading: the parts whose faults an end-to-end run would show only
// by chance.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "binding/catalogue.h"
#include "binding/devices.h"
#include "console/escape.h"
#include "set/set_report.h"
#include "format/stream_format.h"
#include "set/volume_file.h"
#include "set/naming.h"

namespace orvhost {
namespace {

// Each known id must yield a text of its own; an id that falls through to the generic wording
// fails here, and SCOPED_TRACE names it.
TEST(Catalogue, EveryIdHasItsOwnTextWithItsArguments) {
  std::string dev = "D:\\dumps\\stripe0";
  std::string reason = "some system text";
  // The catalogue takes writable char pointers, hence &dev[0]. Only two of the 16 slots are filled
  // and the other 14 are null, so a text that uses a later argument meets a null here.
  char* args[16] = {&dev[0], &reason[0]};
  for (int id : ErrorIds()) {
    SCOPED_TRACE(id);
    std::string text = ErrorText(id, args);
    EXPECT_EQ(text.find("library message"), std::string::npos);
    // Messages whose first argument is a name must show it.
    if (id != 6918 && id != 6923 && id != 6930) {
      EXPECT_NE(text.find(dev), std::string::npos) << text;
    }
  }
  for (int id : NoticeIds()) {
    SCOPED_TRACE(id);
    EXPECT_EQ(NoticeText(id, args).find("library message"), std::string::npos);
  }
  // An id without a text gets the generic wording with its number. This line also gives the
  // searches above their force: if that wording changed, they would pass for every id, and this
  // one would fail.
  EXPECT_NE(ErrorText(6900, args).find("library message 6900"), std::string::npos);
}

// The reasons the library gives in Windows words read, in orvhost's own
// messages, as this system words them.
TEST(Catalogue, SystemReasonsReadInThisSystemsWords) {
  struct Case {
    const char* reason;
    int err;           // POSIX: the errno whose text it reads as; 0: as given
    const char* kept;  // what stays of it everywhere
  };
  // Reasons come in three forms: a Windows sentence, a bare error number and free text. A sentence
  // is swapped for this system's wording, a number stays visible beside that wording, and free
  // text passes through unchanged.
  const Case cases[] = {
      {"The system cannot find the file specified.", ENOENT, ""},
      {"Access is denied.", EACCES, ""},
      {"There is not enough space on the disk.", ENOSPC, ""},
      {"170", EBUSY, "170"},
      {"2", ENOENT, "system error 2"},
      {"some text of its own", 0, "some text of its own"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    std::string dev = "stripe0.1";
    std::string reason = c.reason;
    char* args[16] = {&dev[0], &reason[0]};
    const std::string text = ErrorText(ORV_MSG_OPEN_FAILED, args);
    EXPECT_NE(text.find(c.kept), std::string::npos) << text;
#ifdef _WIN32
    // On Windows the sentence is already the system's own wording, so a row that has an errno and
    // nothing to keep must show its reason unchanged.
    if (c.err != 0 && c.kept[0] == '\0') {
      EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    }
#else
    if (c.err != 0) {
      // strerror is asked at run time rather than compared with a fixed text, because its wording
      // differs between C libraries.
      EXPECT_NE(text.find(std::strerror(c.err)), std::string::npos) << text;
      if (c.kept[0] == '\0') {
        // The Windows sentence must be replaced, not merely followed by the local one.
        EXPECT_EQ(text.find(c.reason), std::string::npos) << text;
      }
    }
#endif
  }
}

// Two kinds of absence are covered: an array whose 16 slots are all null, and no array at all.
// Both must still give some text for every error and notice id, so a message needs a null check
// before it reads the array and before it reads a slot.
TEST(Catalogue, MissingArgumentsAreNeverRead) {
  char* none[16] = {};
  for (int id : ErrorIds()) EXPECT_FALSE(ErrorText(id, none).empty()) << id;
  for (int id : NoticeIds()) EXPECT_FALSE(NoticeText(id, none).empty()) << id;
  for (int id : ErrorIds()) EXPECT_FALSE(ErrorText(id, nullptr).empty()) << id;
  for (int id : NoticeIds()) EXPECT_FALSE(NoticeText(id, nullptr).empty()) << id;
}

TEST(Catalogue, FixedReasonsReadAsTheirOwnMessages) {
  // The same id can need different texts, chosen by the reason. "bad label" is also the start of
  // "bad label on first stripe", so a match on the prefix alone would report another stripe's
  // label as damage. Both spellings of the interrupt reason must be recognised.
  struct Case {
    int id;
    const char* reason;
    const char* expect;
  } cases[] = {
      {6920, "bad restore sequence", "out of order"},
      {6920, "bad label on first stripe", "another stripe"},
      {6920, "bad label", "damaged"},
      {6932, "interrup received", "cancelled by the operator"},
      {6932, "interrupt received", "cancelled by the operator"},
      {6934, "Reached EOT when size set", "tape"},
      {6935, "38", "end of file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    std::string dev = "x";
    std::string reason = c.reason;
    char* args[16] = {&dev[0], &reason[0]};
    EXPECT_NE(ErrorText(c.id, args).find(c.expect), std::string::npos)
        << ErrorText(c.id, args);
  }
}

TEST(Catalogue, TapeAndDiskRequestsSayWhatToDo) {
  std::string vol = "3", tape = "\\\\.\\Tape0", disk = "/b/stripe1";
  char* on_tape[16] = {&vol[0], &tape[0]};
  char* on_disk[16] = {&vol[0], &disk[0]};
  // A tape keeps its drive name and the volume number is told apart from it. A disk volume is a
  // file of its own, so the number is joined to the base name: /b/stripe1 with volume 3 becomes
  // /b/stripe1.3.
  EXPECT_EQ(NoticeText(9234, on_tape), "load volume 3 into tape drive \\\\.\\Tape0");
  EXPECT_NE(NoticeText(9234, on_disk).find("/b/stripe1.3"), std::string::npos);
}

TEST(Catalogue, CopyTextCutsToTheBuffer) {
  char buf[8];
  // Filling the buffer first makes a missing terminator show, since no zero byte is there by
  // chance.
  std::memset(buf, 'x', sizeof buf);
  // The result counts the characters copied, without the terminator: 8 bytes hold 7 characters and
  // the zero. With a size of 1 only the terminator fits, so the result is 0.
  EXPECT_EQ(CopyText("0123456789", buf, sizeof buf), 7);
  EXPECT_STREQ(buf, "0123456");
  EXPECT_EQ(CopyText("ab", buf, 1), 0);
  EXPECT_STREQ(buf, "");
}

// Every single flipped byte of a record must be caught.
TEST(StreamFormat, AnyFlippedByteOfADataRecordIsCaught) {
  const uint32_t size = kMinRecordSize;
  std::vector<uint8_t> rec(size, 0);
  // A varied payload of 300 bytes leaves the rest of the record as zero padding, so the loop below
  // crosses header, payload and padding alike.
  for (uint32_t i = 0; i < 300; ++i) rec[kRecordHeaderSize + i] = static_cast<uint8_t>(i * 7);
  DataRecord d;
  d.seq = 41;
  d.stripe = 1;
  d.payload_len = 300;
  SealDataRecord(rec.data(), size, 0x1234, d);
  DataRecord got;
  std::string why;
  ASSERT_TRUE(OpenDataRecord(rec.data(), size, 0x1234, &got, &why)) << why;
  EXPECT_EQ(got.seq, 41u);
  EXPECT_EQ(got.stripe, 1u);
  EXPECT_EQ(got.payload_len, 300u);
  // The undamaged record is refused under an id that differs in one bit, so a record of another
  // backup cannot be taken for one of this set.
  EXPECT_FALSE(OpenDataRecord(rec.data(), size, 0x1235, &got, &why));
  for (uint32_t i = 0; i < size; ++i) {
    // One bit is flipped and flipped back after the try, so exactly one byte is wrong at a time
    // and two faults can never mask each other.
    rec[i] ^= 0x01;
    EXPECT_FALSE(OpenDataRecord(rec.data(), size, 0x1234, &got, &why)) << i;
    rec[i] ^= 0x01;
  }
}

TEST(StreamFormat, AnyFlippedByteOfHeaderOrEndIsCaught) {
  StreamHeader h;
  h.backup_id = 99;
  h.stripe = 2;
  h.stripes = 4;
  // The fields carry different values, so an encoder or decoder that mixes up two of them shows in
  // the comparisons below.
  h.record_size = 16384;
  h.capacity = 262144;
  h.input_size = 12345;
  uint8_t head[kHeaderSize];
  EncodeHeader(h, head);
  StreamHeader back;
  std::string why;
  ASSERT_TRUE(DecodeHeader(head, &back, &why)) << why;
  EXPECT_EQ(back.stripe, 2u);
  EXPECT_EQ(back.stripes, 4u);
  EXPECT_EQ(back.record_size, 16384u);
  EXPECT_EQ(back.input_size, 12345u);
  // The walk covers the full encoded size, so bytes that hold no field must be protected too. A
  // byte added to the header later has to come under its check.
  for (uint32_t i = 0; i < kHeaderSize; ++i) {
    head[i] ^= 0x80;
    EXPECT_FALSE(DecodeHeader(head, &back, &why)) << i;
    head[i] ^= 0x80;
  }

  StreamEnd e;
  e.stripe = 3;
  e.backup_id = 99;
  e.total_bytes = 1000;
  e.total_records = 7;
  e.stripe_records = 2;
  // One marked byte at index 5 shows that the hash keeps its byte order through encoding.
  e.hash[5] = 0xAB;
  std::vector<uint8_t> rec(kMinRecordSize);
  EncodeEnd(e, rec.data(), kMinRecordSize);
  // The kind is read from the raw bytes before anything is verified; it only selects the decoder,
  // and DecodeEnd still has to check the record.
  EXPECT_EQ(PeekKind(rec.data()), RecordKind::kEnd);
  StreamEnd eb;
  ASSERT_TRUE(DecodeEnd(rec.data(), kMinRecordSize, &eb, &why));
  EXPECT_EQ(eb.total_records, 7u);
  EXPECT_EQ(eb.hash[5], 0xAB);
  // An end record fills a whole record, so the filler after its fields is checked as well.
  for (uint32_t i = 0; i < kMinRecordSize; ++i) {
    rec[i] ^= 0x10;
    EXPECT_FALSE(DecodeEnd(rec.data(), kMinRecordSize, &eb, &why)) << i;
    rec[i] ^= 0x10;
  }
}

// A header is refused for any value a backup cannot have written, and
// says which; the bounds themselves are accepted.
TEST(StreamFormat, HeaderValuesOutOfBoundsAreRefusedByName) {
  // A header that passes is the base for every case. Each row changes one field of a copy, so a
  // refusal can only come from that field.
  StreamHeader good;
  good.backup_id = 7;
  good.stripe = 0;
  good.stripes = 2;
  good.record_size = 16384;
  good.capacity = 262144;
  struct Case {
    const char* what;
    // A lambda without captures converts to a plain function pointer, which is why the rows can
    // hold their edits directly.
    void (*edit)(StreamHeader*);
    const char* refused;  // null: accepted
  } cases[] = {
      {"stripes 0", [](StreamHeader* h) { h->stripes = 0; }, "stripe count 0"},
      {"stripes 65", [](StreamHeader* h) { h->stripes = 65; }, "stripe count 65"},
      {"stripes 2^32-1", [](StreamHeader* h) { h->stripes = 0xFFFFFFFFu; },
       "stripe count 4294967295"},
      {"stripes 64", [](StreamHeader* h) { h->stripes = 64; }, nullptr},
      {"stripe = stripes", [](StreamHeader* h) { h->stripe = 2; }, "stripe number 2"},
      {"record 511", [](StreamHeader* h) { h->record_size = 511; }, "record size 511"},
      {"record 16 MiB + 1",
       [](StreamHeader* h) { h->record_size = kMaxRecordSize + 1; }, "record size"},
      {"record 2^32-1", [](StreamHeader* h) { h->record_size = 0xFFFFFFFFu; },
       "record size 4294967295"},
      {"record 16 MiB", [](StreamHeader* h) { h->record_size = kMaxRecordSize; }, nullptr},
      {"capacity 0", [](StreamHeader* h) { h->capacity = 0; }, "volume capacity 0"},
      {"capacity below 256 KB",
       [](StreamHeader* h) { h->capacity = kMinVolumeCapacity - 1; }, "volume capacity"},
      {"capacity past the largest",
       [](StreamHeader* h) { h->capacity = kMaxVolumeCapacity + 1; }, "volume capacity"},
      {"capacity 2^64-1", [](StreamHeader* h) { h->capacity = ~0ull; },
       "volume capacity 18446744073709551615"},
      {"capacity 2^63", [](StreamHeader* h) { h->capacity = 1ull << 63; },
       "volume capacity"},
      {"capacity the largest",
       [](StreamHeader* h) { h->capacity = kMaxVolumeCapacity; }, nullptr},
      {"block 65541", [](StreamHeader* h) { h->blocksize = kMaxTapeBlockSize + 1; },
       "tape block size 65541"},
      {"block 65540", [](StreamHeader* h) { h->blocksize = kMaxTapeBlockSize; }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StreamHeader h = good;
    c.edit(&h);
    uint8_t head[kHeaderSize];
    // EncodeHeader writes the out-of-range value with a valid check around it, so the decoder's
    // bounds are what is tested and not its damage detection.
    EncodeHeader(h, head);
    StreamHeader back;
    std::string why;
    if (!c.refused) {
      EXPECT_TRUE(DecodeHeader(head, &back, &why)) << why;
      continue;
    }
    EXPECT_FALSE(DecodeHeader(head, &back, &why));
    // The reason must name the field, and in most rows its value, so a refusal on other grounds
    // does not count as a pass.
    EXPECT_NE(why.find(c.refused), std::string::npos) << why;
  }
}

// The header's capacity bounds are those of the capacity rule.
TEST(StreamFormat, CapacityBoundsAreTheCapacityRulesOwn) {
  EXPECT_EQ(CapacityBytes(0), kMinVolumeCapacity);
  // The largest long long taken as KB would overflow 64 bits when multiplied by 1024, so the rule
  // has to limit the value before it multiplies.
  EXPECT_EQ(CapacityBytes(std::numeric_limits<long long>::max()), kMaxVolumeCapacity);
}

// Only the record's header decides whether a backup wrote it: a payload
// that is damaged leaves it matching, another backup's id does not.
TEST(StreamFormat, RecordHeaderMatchesItsOwnBackupOnly) {
  std::vector<uint8_t> rec(kMinRecordSize, 0);
  DataRecord d;
  d.seq = 9;
  d.stripe = 1;
  d.payload_len = 10;
  SealDataRecord(rec.data(), kMinRecordSize, 0xABCDEF, d);
  // Byte 3 lies within the 10 payload bytes, so the header and its own check stay whole.
  rec[kRecordHeaderSize + 3] ^= 1;
  DataRecord got;
  ASSERT_TRUE(DataRecordHeaderMatches(rec.data(), 0xABCDEF, &got));
  EXPECT_EQ(got.seq, 9u);
  EXPECT_EQ(got.stripe, 1u);
  EXPECT_FALSE(DataRecordHeaderMatches(rec.data(), 0xABCDEE, &got));
  // The id is the right one again, so this refusal comes from the damaged header byte alone.
  rec[5] ^= 1;
  EXPECT_FALSE(DataRecordHeaderMatches(rec.data(), 0xABCDEF, &got));
}

// The first four bytes tell an end-of-volume record from the rest. A data record, an end record
// and a header must therefore never begin with "EOV1", even when their fields hold only defaults.
TEST(StreamFormat, NoRecordCanPassForTheEndOfVolumeRecord) {
  std::vector<uint8_t> rec(kMinRecordSize, 0);
  SealDataRecord(rec.data(), kMinRecordSize, 1, DataRecord{});
  EXPECT_NE(std::memcmp(rec.data(), "EOV1", 4), 0);
  EncodeEnd(StreamEnd{}, rec.data(), kMinRecordSize);
  EXPECT_NE(std::memcmp(rec.data(), "EOV1", 4), 0);
  uint8_t head[kHeaderSize];
  EncodeHeader(StreamHeader{}, head);
  EXPECT_NE(std::memcmp(head, "EOV1", 4), 0);
  // The smallest record is also longer than kTrailerBytes, a second difference beside the leading
  // bytes.
  EXPECT_GT(kMinRecordSize, kTrailerBytes);
}

TEST(StreamFormat, StreamHashMatchesInOneOrManyPieces) {
  std::vector<uint8_t> data(100000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
  StreamHash whole, pieces;
  whole.Update(data.data(), data.size());
  // 999 does not divide 100000: after 100 full pieces, 99900 bytes are done and the last piece has
  // 100. The min keeps that piece inside the buffer.
  for (size_t i = 0; i < data.size(); i += 999)
    pieces.Update(data.data() + i, std::min<size_t>(999, data.size() - i));
  uint8_t a[16], b[16];
  whole.Final(a);
  pieces.Final(b);
  EXPECT_EQ(HashHex(a), HashHex(b));
  EXPECT_EQ(HashHex(a).size(), 32u);
}

// Records sealed as one version open only as that version: a version 2
// check covers the payload alone and the padding must be zero; version 1
// covers the padded body.
TEST(StreamFormat, RecordVersionsAreToldApart) {
  const uint32_t size = kMinRecordSize;
  for (uint32_t version : {1u, 2u}) {
    std::vector<uint8_t> rec(size, 0);
    for (uint32_t i = 0; i < 100; ++i) rec[kRecordHeaderSize + i] = static_cast<uint8_t>(i + 1);
    // Sealing has to clear this byte itself. Left in place, it would make the record fail its own
    // padding check when it is opened.
    if (version == 2) rec[size - 1] = 0x5A;  // stale bytes where the padding goes
    DataRecord d;
    d.seq = 3;
    d.payload_len = 100;
    // Given a pointer, the call writes the computed check back into d, which the comparison with
    // got.check below relies on.
    SealDataRecord(rec.data(), size, 77, &d, version);
    EXPECT_EQ(rec[size - 1], 0) << version;
    DataRecord got;
    std::string why;
    ASSERT_TRUE(OpenDataRecord(rec.data(), size, 77, &got, &why, version)) << why;
    EXPECT_EQ(got.check, d.check);
    // 3 - version picks the other of the two: 1 gives 2 and 2 gives 1.
    EXPECT_FALSE(OpenDataRecord(rec.data(), size, 77, &got, &why, 3 - version)) << version;
  }
}

// A short record's padding must be zero to its last byte, in the versions
// that check it: a stray byte at its first, a middle or its last place is
// damage, and the same record without it opens.
TEST(StreamFormat, NonZeroPaddingIsDamageAnywhereInIt) {
  // Four times the smallest size leaves a long run of padding, so its middle is well away from
  // both ends.
  const uint32_t size = 4 * kMinRecordSize;
  const uint32_t payload = 300;
  for (uint32_t version : {2u, 3u}) {
    const uint32_t first = kRecordHeaderSize + payload;
    // From version 3 on, a trailer takes the end of the record, so the last padding byte lies just
    // before it. In version 2 the padding runs to the record's last byte.
    const uint32_t last = size - 1 - (version >= 3 ? kRecordTrailerSize : 0);
    for (uint32_t at : {first, (first + last) / 2, last}) {
      // The record is built anew for each place, because the stray byte is set and not taken out
      // again.
      std::vector<uint8_t> rec(size, 0);
      for (uint32_t i = 0; i < payload; ++i)
        rec[kRecordHeaderSize + i] = static_cast<uint8_t>(i * 7 + 1);
      DataRecord d;
      d.seq = 5;
      d.payload_len = payload;
      SealDataRecord(rec.data(), size, 91, &d, version);
      DataRecord got;
      std::string why;
      ASSERT_TRUE(OpenDataRecord(rec.data(), size, 91, &got, &why, version))
          << version << ": " << why;
      rec[at] = 0x01;
      EXPECT_FALSE(OpenDataRecord(rec.data(), size, 91, &got, &why, version))
          << "version " << version << ", byte " << at;
      // The reason must mention the padding; a refusal by another check would hide that the
      // padding went unexamined.
      EXPECT_NE(why.find("padding"), std::string::npos) << why;
    }
  }
}

// The digest of the whole stream is the same however the records are
// shared out and merged, and changes with any record's place, length or
// check.
TEST(StreamFormat, StreamDigestMergesPartsAndBindsEachRecord) {
  std::vector<DataRecord> recs;
  for (uint64_t k = 0; k < 50; ++k) {
    DataRecord d;
    d.seq = k;
    // 49 records of 4096 bytes and a last one of 17 make 200721 bytes, the total handed to Final
    // below.
    d.payload_len = k == 49 ? 17 : 4096;
    d.check = 0x9E3779B97F4A7C15ull * (k + 1);
    recs.push_back(d);
  }
  auto digest = [](const std::vector<DataRecord>& rs, int parts) {
    std::vector<StreamDigest> part(static_cast<size_t>(parts));
    // Records are dealt out by sequence number, as stripes would share them: with 7 parts, record
    // 10 goes to part 3. No part sees a contiguous run.
    for (const DataRecord& d : rs) part[d.seq % static_cast<uint64_t>(parts)].Add(d);
    StreamDigest all;
    // Merging from the last part to the first shows that the order of merging does not matter
    // either.
    for (int i = parts - 1; i >= 0; --i) all.Merge(part[static_cast<size_t>(i)]);
    uint8_t out[16];
    // The byte total stays that of the unchanged stream even for altered records. A changed length
    // must therefore show through what Add takes from the record, not through the total.
    all.Final(rs.size(), 49 * 4096 + 17, out);
    return HashHex(out);
  };
  const std::string one = digest(recs, 1);
  EXPECT_EQ(digest(recs, 4), one);
  EXPECT_EQ(digest(recs, 7), one);
  std::vector<DataRecord> swapped = recs;
  // The set of checks is the same after the swap, so a digest that only summed them would not
  // notice; each check has to be bound to its sequence number.
  std::swap(swapped[3].check, swapped[4].check);
  EXPECT_NE(digest(swapped, 1), one);
  std::vector<DataRecord> longer = recs;
  longer[49].payload_len = 18;
  EXPECT_NE(digest(longer, 1), one);
  std::vector<DataRecord> dropped(recs.begin(), recs.end() - 1);
  EXPECT_NE(digest(dropped, 1), one);
}

TEST(Devices, CapacityRuleAndDeviceKeys) {
  // Capacities are in KB, raised to at least 262144 bytes and cut down to whole 64 KB units. 1000
  // KB is 1024000 bytes, which holds 15 units of 65536, so 983040; 100 KB and negative values get
  // the minimum.
  EXPECT_EQ(CapacityBytes(100), 262144u);
  EXPECT_EQ(CapacityBytes(-5), 262144u);
  EXPECT_EQ(CapacityBytes(1000), 983040u);
  EXPECT_EQ(CapacityBytes(1048576), 1073741824u);
  // Key names are matched whatever their case, as DEVNAME and Capacity here and devname below
  // show.
  Device d = DescribeDevice("DEVNAME=\\\\.\\Tape1;dbtype=KTXn;Capacity=1000;blocksize=32768");
  EXPECT_TRUE(d.tape);
  EXPECT_EQ(d.devname, "\\\\.\\Tape1");
  EXPECT_EQ(d.capacity, 983040u);
  EXPECT_EQ(d.blocksize, 32768u);
  Device disk = DescribeDevice("devname=/x/stripe0;dbtype=KTXn");
  EXPECT_FALSE(disk.tape);
  // A string without a capacity gets the library's default, not the minimum.
  EXPECT_EQ(disk.capacity, kLibraryDefaultCapacity);
}

// A disk stripe's device is built directly; reading its string back gives
// the same device, and names a tape only by the library's prefixes.
TEST(Devices, DiskDevicesAreWhatTheirStringsSay) {
  struct Case {
    const char* base;
    long long capacity_kb;
    bool attended;
    const char* dir;
  } cases[] = {
      {"/sets/a/stripe0", -1, false, "/sets/a"},
      {"/sets/a/stripe1", 100, true, "/sets/a"},
      {"C:\\sets\\stripe2", 1000, false, "C:\\sets"},
      {"/stripe3", kMaxCapacityKb, true, ""},
      {"stripe4", 0, false, "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    const Device built = DiskDevice(c.base, c.capacity_kb, c.attended);
    // The built device's own string is parsed again, so a field that DiskDevice sets but leaves
    // out of archdev, or that the parser reads differently, shows as a mismatch.
    const Device read = DescribeDevice(built.archdev);
    EXPECT_EQ(built.devname, c.base);
    EXPECT_EQ(built.dir, c.dir);
    EXPECT_FALSE(built.tape);
    for (const Device* d : {&built, &read}) {
      EXPECT_EQ(d->devname, built.devname);
      EXPECT_EQ(d->dir, built.dir);
      EXPECT_EQ(d->tape, built.tape);
      EXPECT_EQ(d->capacity, built.capacity);
      EXPECT_EQ(d->capacity_kb, built.capacity_kb);
      EXPECT_EQ(d->blocksize, built.blocksize);
    }
  }
  // Tape prefixes count with backslashes, slashes or doubled backslashes. A network share also
  // begins with two separators but is a disk, so the test must look past them.
  const struct {
    const char* devname;
    bool tape;
  } names[] = {{"\\\\.\\Tape0", true}, {"//./Tape1", true}, {"\\\\\\\\.\\\\Tape2", true},
               {"\\\\server\\share\\s", false}, {"//server/s", false}, {"/x/stripe0", false},
               {"\\\\", false}, {"", false}};
  for (const auto& n : names)
    EXPECT_EQ(DescribeDevice(std::string("devname=") + n.devname + ";dbtype=KTXn").tape, n.tape)
        << n.devname;
}

// Capacities and block sizes from a forged header must not overflow the
// planner (the sanitizer build reports any signed overflow).
TEST(Devices, VolumePlannerStaysSaneForAnyCapacity) {
  struct Case {
    uint64_t capacity;
    bool tape;
    uint32_t blocksize;
  } cases[] = {
      {~0ull, false, 0},       {1ull << 63, false, 0},
      {(1ull << 63) - 1, true, 0xFFFFFFFFu}, {0, false, 0},
      {0, true, 65540},        {262144, true, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    VolumePlanner plan(c.capacity, c.tape, c.blocksize);
    uint64_t last = 0;
    // 16 GiB of records: far more than fits one volume of the small
    // capacities, but those never fit a record at all.
    for (int i = 0; i < 1000; ++i) {
      // No record of this size fits the small capacities, and the huge ones never fill, so the
      // volume stays 1 in every row.
      ASSERT_EQ(plan.Place(kMaxRecordSize), 1);
      if (i > 0) {
        // A sum that wrapped round would put an offset at or below the one before it. The first
        // record has no predecessor to compare with.
        ASSERT_GT(plan.offset(), last);
      }
      last = plan.offset();
    }
  }
  // A record that fits no volume never moves the plan to another one.
  VolumePlanner tiny(0, false, 0);
  EXPECT_FALSE(tiny.Fits(512));
  tiny.Place(512);
  // Moving on would not help a record that no volume can hold; each one would then open a new
  // volume without end.
  EXPECT_EQ(tiny.Place(512), 1);
}

// The volume count a backup checks up front is the count Place reaches.
TEST(Devices, VolumesForCountsWhatPlaceNumbers) {
  struct Case {
    uint64_t capacity;
    bool tape;
    uint32_t blocksize, first, n;
  } cases[] = {
      {262144, false, 0, kHeaderSize, 65536},  // 3 records a volume, ragged end
      {262144, false, 0, kHeaderSize, 4096},
      {262144 + 65536, false, 0, kHeaderSize, 65536},
      {1 << 20, true, 65536, kHeaderSize, 65536},  // whole blocks on tape
      {1 << 20, true, 4096, kHeaderSize, 10000},   // a record ends mid-block
      {262144, false, 0, 200000, 65536},           // the first write fills most
  };
  for (const Case& c : cases) {
    // One plan places the records one by one while VolumesFor works out the same number from the
    // sizes and count. In the last row 62144 bytes at most remain after the first write, too few
    // for 65536, so a single record already needs volume 2.
    VolumePlanner plan(c.capacity, c.tape, c.blocksize);
    plan.Place(c.first);
    for (uint64_t count = 0; count < 40; ++count) {
      SCOPED_TRACE(std::to_string(c.capacity) + (c.tape ? " tape, " : " disk, ") +
                   std::to_string(c.n) + " x " + std::to_string(count));
      // The comparison comes before the next Place, so the plan holds the first write and exactly
      // count records. A count of 0 is covered as well.
      ASSERT_EQ(plan.VolumesFor(c.first, c.n, count), static_cast<uint64_t>(plan.volume()));
      plan.Place(c.n);
    }
  }
  // With a capacity too small for any record no volume count is right, so the largest value stands
  // for it and exceeds any limit it is compared with.
  EXPECT_EQ(VolumePlanner(100, false, 0).VolumesFor(10, 512, 3), UINT64_MAX);
}

TEST(Report, JsonStringsEscapeControlsAndInvalidUtf8) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\n", "\"tab\\u0009nl\\u000a\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"lone\xE9", "\"lone\\\\xe9\""},
      {"overlong\xC0\x80", "\"overlong\\\\xc0\\\\x80\""},
      {"surrogate\xED\xA0\x80", "\"surrogate\\\\xed\\\\xa0\\\\x80\""},
      {"cut\xE2\x82", "\"cut\\\\xe2\\\\x82\""},
      {"past\xF4\x90\x80\x80", "\"past\\\\xf4\\\\x90\\\\x80\\\\x80\""},
      {std::string("nul\0", 4), "\"nul\\u0000\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(JsonString(c.in), c.out);
  }
}

// A scratch folder of the test's own.
class VolumeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random number in the name keeps test runs at the same time out of each other's folders.
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() /
           ("orvhost-units-" + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code does not throw, so a failed clean-up cannot fail a test that
    // passed.
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path Write(const std::string& name, const std::string& bytes) {
    std::filesystem::path p = dir_ / name;
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before its path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::filesystem::path dir_;
};

TEST_F(VolumeFileTest, OnlyRegularFilesAreReadAndNeverPastTheirEnd) {
  // The same object goes through two failed opens before the one that works, so a failure must
  // leave it fit for use.
  RegularFile f;
  std::string why;
  EXPECT_FALSE(f.Open(dir_, &why));
  EXPECT_NE(why.find("is a directory"), std::string::npos) << why;
  EXPECT_FALSE(f.Open(dir_ / "absent", &why));
  EXPECT_NE(why.find("cannot be opened"), std::string::npos) << why;
  ASSERT_TRUE(f.Open(Write("ten", "0123456789"), &why)) << why;
  EXPECT_EQ(f.size(), 10u);
  char buf[16] = {};
  // 6 + 4 is exactly the size of 10 and is allowed. 7 + 4 passes the end by one byte, and the read
  // is refused as a whole rather than cut short.
  EXPECT_TRUE(f.ReadAt(6, 4, buf));
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_FALSE(f.ReadAt(7, 4, buf));
  // The largest offset plus 1 wraps to 0, so a bound check that simply added the two would let
  // this read through.
  EXPECT_FALSE(f.ReadAt(~0ull, 1, buf));
  EXPECT_EQ(SpecialFileKind(dir_), "a directory");
  EXPECT_EQ(SpecialFileKind(dir_ / "ten"), "");
  // A missing name is not a special kind; reporting it is left to Open.
  EXPECT_EQ(SpecialFileKind(dir_ / "absent"), "");
}

TEST_F(VolumeFileTest, FilesThatAreNoVolumeSaySo) {
  // Readable, named and is_volume are judged apart: this file can be read and its name has the
  // form of a volume's, but its content does not start with VOL1.
  VolumeFile text = ReadVolumeFile(Write("stripe0.1", "just some text\n"));
  EXPECT_TRUE(text.readable);
  EXPECT_FALSE(text.is_volume);
  EXPECT_TRUE(text.named);
  EXPECT_EQ(text.label_problem, "not a volume file");
  // 104 bytes beginning with VOL1 are enough to count as a volume but too few for its labels. The
  // name x has no volume number, so named is false although the content matches.
  VolumeFile stub = ReadVolumeFile(Write("x", "VOL1" + std::string(100, ' ')));
  EXPECT_TRUE(stub.is_volume);
  EXPECT_FALSE(stub.named);
  EXPECT_EQ(stub.label_problem, "shorter than its labels");
  EXPECT_FALSE(stub.has_stream_header);
}

}  // namespace
}  // namespace orvhost
