// Unit tests of orvhost's message catalogue and stream format: the parts
// whose faults an end-to-end run would show only by chance.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "catalogue.h"
#include "devices.h"
#include "stream_format.h"

namespace orvhost {
namespace {

TEST(Catalogue, EveryIdHasItsOwnTextWithItsArguments) {
  std::string dev = "D:\\dumps\\stripe0";
  std::string reason = "some system text";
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
  EXPECT_NE(ErrorText(6900, args).find("library message 6900"), std::string::npos);
}

TEST(Catalogue, MissingArgumentsAreNeverRead) {
  char* none[16] = {};
  for (int id : ErrorIds()) EXPECT_FALSE(ErrorText(id, none).empty()) << id;
  for (int id : NoticeIds()) EXPECT_FALSE(NoticeText(id, none).empty()) << id;
  for (int id : ErrorIds()) EXPECT_FALSE(ErrorText(id, nullptr).empty()) << id;
  for (int id : NoticeIds()) EXPECT_FALSE(NoticeText(id, nullptr).empty()) << id;
}

TEST(Catalogue, FixedReasonsReadAsTheirOwnMessages) {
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
  EXPECT_EQ(NoticeText(9234, on_tape), "load volume 3 into tape drive \\\\.\\Tape0");
  EXPECT_NE(NoticeText(9234, on_disk).find("/b/stripe1.3"), std::string::npos);
}

TEST(Catalogue, CopyTextCutsToTheBuffer) {
  char buf[8];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(CopyText("0123456789", buf, sizeof buf), 7);
  EXPECT_STREQ(buf, "0123456");
  EXPECT_EQ(CopyText("ab", buf, 1), 0);
  EXPECT_STREQ(buf, "");
}

// Every single flipped byte of a record must be caught.
TEST(StreamFormat, AnyFlippedByteOfADataRecordIsCaught) {
  const uint32_t size = kMinRecordSize;
  std::vector<uint8_t> rec(size, 0);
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
  EXPECT_FALSE(OpenDataRecord(rec.data(), size, 0x1235, &got, &why));
  for (uint32_t i = 0; i < size; ++i) {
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
  e.hash[5] = 0xAB;
  std::vector<uint8_t> rec(kMinRecordSize);
  EncodeEnd(e, rec.data(), kMinRecordSize);
  EXPECT_EQ(PeekKind(rec.data()), RecordKind::kEnd);
  StreamEnd eb;
  ASSERT_TRUE(DecodeEnd(rec.data(), kMinRecordSize, &eb, &why));
  EXPECT_EQ(eb.total_records, 7u);
  EXPECT_EQ(eb.hash[5], 0xAB);
  for (uint32_t i = 0; i < kMinRecordSize; ++i) {
    rec[i] ^= 0x10;
    EXPECT_FALSE(DecodeEnd(rec.data(), kMinRecordSize, &eb, &why)) << i;
    rec[i] ^= 0x10;
  }
}

TEST(StreamFormat, NoRecordCanPassForTheEndOfVolumeRecord) {
  std::vector<uint8_t> rec(kMinRecordSize, 0);
  SealDataRecord(rec.data(), kMinRecordSize, 1, DataRecord{});
  EXPECT_NE(std::memcmp(rec.data(), "EOV1", 4), 0);
  EncodeEnd(StreamEnd{}, rec.data(), kMinRecordSize);
  EXPECT_NE(std::memcmp(rec.data(), "EOV1", 4), 0);
  uint8_t head[kHeaderSize];
  EncodeHeader(StreamHeader{}, head);
  EXPECT_NE(std::memcmp(head, "EOV1", 4), 0);
  EXPECT_GT(kMinRecordSize, kTrailerBytes);
}

TEST(StreamFormat, StreamHashMatchesInOneOrManyPieces) {
  std::vector<uint8_t> data(100000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
  StreamHash whole, pieces;
  whole.Update(data.data(), data.size());
  for (size_t i = 0; i < data.size(); i += 999)
    pieces.Update(data.data() + i, std::min<size_t>(999, data.size() - i));
  uint8_t a[16], b[16];
  whole.Final(a);
  pieces.Final(b);
  EXPECT_EQ(HashHex(a), HashHex(b));
  EXPECT_EQ(HashHex(a).size(), 32u);
}

TEST(Devices, CapacityRuleAndDeviceKeys) {
  EXPECT_EQ(CapacityBytes(100), 262144u);
  EXPECT_EQ(CapacityBytes(-5), 262144u);
  EXPECT_EQ(CapacityBytes(1000), 983040u);
  EXPECT_EQ(CapacityBytes(1048576), 1073741824u);
  Device d = DescribeDevice("DEVNAME=\\\\.\\Tape1;dbtype=KTXn;Capacity=1000;blocksize=32768");
  EXPECT_TRUE(d.tape);
  EXPECT_EQ(d.devname, "\\\\.\\Tape1");
  EXPECT_EQ(d.capacity, 983040u);
  EXPECT_EQ(d.blocksize, 32768u);
  Device disk = DescribeDevice("devname=/x/stripe0;dbtype=KTXn");
  EXPECT_FALSE(disk.tape);
  EXPECT_EQ(disk.capacity, kLibraryDefaultCapacity);
}

TEST(Devices, VolumeFileNames) {
  std::string name;
  int stripe = 0, volume = 0;
  ASSERT_TRUE(ParseVolumeFileName("stripe12.3", &name, &stripe, &volume));
  EXPECT_EQ(name, "stripe");
  EXPECT_EQ(stripe, 12);
  EXPECT_EQ(volume, 3);
  EXPECT_FALSE(ParseVolumeFileName("stripe.3", &name, &stripe, &volume));
  EXPECT_FALSE(ParseVolumeFileName("stripe1.x", &name, &stripe, &volume));
  EXPECT_FALSE(ParseVolumeFileName("stripe01.1", &name, &stripe, &volume));
}

}  // namespace
}  // namespace orvhost
