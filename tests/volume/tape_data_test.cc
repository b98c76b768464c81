// Tape restores of host data as it was written: records that look like the
// trailers, short blocks, 0-byte writes at a full volume, and reads that
// run across the end of a volume.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "labels/labels.h"
#include "orvbr.h"
#include "support/tape_fixture.h"

namespace {

using orvtest::Err;
using orvtest::kTape0;
using orvtest::Request;
using orvtest::TapeArchdev;
using orvtest::TapeTest;

constexpr int kBlock = 4096;
// 256 KB in 4 KB blocks, less the three label blocks.
constexpr int kVolumeBlocks = 61;

std::string Bytes(size_t n, uint32_t seed) {
  std::string r(n, '\0');
  uint32_t x = seed * 2654435761u;
  for (char& c : r) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 23);
  }
  return r;
}

// The blocks a record of len bytes takes: at least one.
size_t Blocks(size_t len, int block) {
  return len == 0 ? 1 : (len + static_cast<size_t>(block) - 1) / static_cast<size_t>(block);
}

enum Image { kNone, kEov, kEof };

// r with the whole 160-byte trailer image at offset at.
std::string WithImage(std::string r, Image im, size_t at) {
  if (im == kNone) return r;
  unsigned char t[orv::kTrailerLen];
  im == kEov ? orv::BuildEov1(t) : orv::BuildEof1(t);
  im == kEov ? orv::BuildEov2(t + 80) : orv::BuildEof2(t + 80);
  return r.replace(at, orv::kTrailerLen, reinterpret_cast<const char*>(t), orv::kTrailerLen);
}

class TapeDataTest : public TapeTest {
 protected:
  void* Open(int mode, int block) {
    req_.reset(new Request({TapeArchdev("capacity=256;attended=1;blocksize=" +
                                        std::to_string(block))}));
    drive.Eject();
    drive.Load(carts[0]);
    return orv_open(0, req_->get(), mode, &err, 0);
  }
  void Backup(const std::vector<std::string>& records, int block = kBlock) {
    void* h = Open(1, block);
    ASSERT_NE(h, nullptr) << err.text;
    for (size_t i = 0; i < records.size(); ++i)
      ASSERT_EQ(orv_write(h, records[i].data(), static_cast<int>(records[i].size()), &err, 0), 0)
          << "record " << i << ": " << err.text;
    ASSERT_EQ(orv_close(h, 0, &err), 0) << err.text;
  }
  // The bytes of each read, with the given lengths, up to the first that fails.
  std::vector<std::string> Restore(const std::vector<size_t>& lengths, int block = kBlock) {
    std::vector<std::string> out;
    void* h = Open(0, block);
    EXPECT_NE(h, nullptr) << err.text;
    if (!h) return out;
    for (size_t i = 0; i < lengths.size(); ++i) {
      std::string b(lengths[i], '?');
      int r = orv_read(h, &b[0], static_cast<int>(b.size()), &err, 0);
      EXPECT_EQ(r, 0) << "read " << i << ": " << err.text;
      if (r != 0) break;
      out.push_back(b);
    }
    EXPECT_EQ(orv_close(h, 0, &err), 0) << err.text;
    return out;
  }
  std::unique_ptr<Request> req_;
};

// Three volumes of 61, 61 and 30 blocks. Each begins with an image, holds
// a bare 160-byte image, images as the second block of two-block records
// and in its middle, and ends with two, before the EOV or EOF trailer.
std::vector<std::string> ImageRecords() {
  std::vector<std::string> r;
  uint32_t seed = 1;
  const auto add = [&](size_t len, Image im, size_t at) {
    r.push_back(WithImage(Bytes(len, seed++), im, at));
  };
  const auto fill = [&](int blocks) {
    for (int i = 0; i < blocks; ++i) add(kBlock, kNone, 0);
  };
  const auto volume = [&](Image edge, int blocks) {
    const Image other = edge == kEov ? kEof : kEov;
    add(kBlock, edge, 0);
    add(orv::kTrailerLen, other, 0);
    add(2 * kBlock, kEov, kBlock);
    add(2 * kBlock, kEof, kBlock);
    fill(blocks / 2 - 6);
    add(kBlock, kEov, 0);
    add(kBlock, kEof, 0);
    fill(blocks - blocks / 2 - 4);
    add(kBlock, other, 0);
    add(kBlock, edge, 0);
  };
  volume(kEov, kVolumeBlocks);
  volume(kEof, kVolumeBlocks);
  volume(kEof, 30);
  return r;
}

TEST_F(TapeDataTest, RecordsThatLookLikeTrailersRestore) {
  const std::vector<std::string> records = ImageRecords();
  AddCartridges(3);
  OperatorServes();
  ASSERT_NO_FATAL_FAILURE(Backup(records));
  // The images sit where meant: first and last data block of every volume.
  const int blocks[] = {kVolumeBlocks, kVolumeBlocks, 30};
  const char* edge[] = {"EOV1", "EOF1", "EOF1"};
  for (size_t v = 0; v < 3; ++v) {
    const orv::SimCartridge& c = *carts[v];
    ASSERT_EQ(c.blocks(), 3u + static_cast<size_t>(blocks[v]) + 1u) << v;
    EXPECT_EQ(c.block(3).substr(0, 4), edge[v]) << v;
    EXPECT_EQ(c.block(c.blocks() - 2).substr(0, 4), edge[v]) << v;
    EXPECT_EQ(c.block(c.blocks() - 1).substr(0, 4), v < 2 ? "EOV1" : "EOF1") << v;
  }

  // Reads of `lead` records, then of `per_read` records each: every record
  // but a read's last is taken in whole blocks.
  struct Plan {
    size_t lead, per_read;
  };
  for (const Plan& p : {Plan{0, 1}, Plan{0, 2}, Plan{1, 2}, Plan{0, 3}}) {
    SCOPED_TRACE(testing::Message() << "lead " << p.lead << " per read " << p.per_read);
    std::vector<std::vector<size_t>> groups;
    for (size_t i = 0; i < records.size(); ++i) {
      if (i == 0 || i == p.lead || (i > p.lead && (i - p.lead) % p.per_read == 0))
        groups.emplace_back();
      groups.back().push_back(i);
    }
    std::vector<size_t> lengths;
    for (const std::vector<size_t>& g : groups) {
      size_t len = records[g.back()].size();
      for (size_t k = 0; k + 1 < g.size(); ++k)
        len += Blocks(records[g[k]].size(), kBlock) * kBlock;
      lengths.push_back(len);
    }
    const std::vector<std::string> reads = Restore(lengths);
    ASSERT_EQ(reads.size(), groups.size());
    for (size_t n = 0; n < groups.size(); ++n) {
      size_t off = 0;
      for (size_t i : groups[n]) {
        EXPECT_EQ(reads[n].substr(off, records[i].size()), records[i]) << "record " << i;
        off += Blocks(records[i].size(), kBlock) * kBlock;
      }
    }
  }
}

TEST_F(TapeDataTest, ShortBlockGivesWhatIsAsked) {
  const std::vector<std::string> records = {Bytes(kBlock, 1), Bytes(kBlock, 2), Bytes(kBlock, 3)};
  AddCartridges(1);
  ASSERT_NO_FATAL_FAILURE(Backup(records));
  // The second data block cut to 1000 bytes, as a drive may leave it.
  orv::SimCartridge::Record& cut = carts[0]->records[4];
  ASSERT_FALSE(cut.filemark);
  ASSERT_EQ(cut.data, records[1]);
  cut.data.resize(1000);
  const std::string stream = records[0] + cut.data;

  struct Case {
    size_t lead;    // bytes read first: none, or the first block
    size_t length;  // of the read that meets the short block
    bool ok;
  };
  const Case cases[] = {{kBlock, 1000, true}, {kBlock, 600, true}, {0, kBlock + 1000, true},
                        {kBlock, 1001, false}, {kBlock, kBlock, false},
                        {0, 2 * kBlock, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lead << " then " << c.length);
    host.messages.clear();
    void* h = Open(0, kBlock);
    ASSERT_NE(h, nullptr) << err.text;
    std::string lead(c.lead, '?'), back(c.length, '?');
    if (c.lead > 0) {
      ASSERT_EQ(orv_read(h, &lead[0], static_cast<int>(lead.size()), &err, 0), 0) << err.text;
      EXPECT_EQ(lead, records[0]);
    }
    const int r = orv_read(h, &back[0], static_cast<int>(back.size()), &err, 0);
    if (c.ok) {
      EXPECT_EQ(r, 0) << err.text;
      EXPECT_EQ(back, stream.substr(c.lead, c.length));
      std::string third(kBlock, '?');
      EXPECT_EQ(orv_read(h, &third[0], kBlock, &err, 0), 0) << err.text;
      EXPECT_EQ(third, records[2]);
    } else {
      EXPECT_EQ(r, -1);
      ASSERT_FALSE(host.messages.empty());
      EXPECT_EQ(host.messages.back(),
                Err(6935, {kTape0, orvtest::SysText(orv::ERR_INVALID_BLOCK_LENGTH)}));
      EXPECT_GT(err.length, 0);
    }
    orv_close(h, 0, &err);
  }
}

TEST_F(TapeDataTest, ZeroByteWriteOnAFullVolumeTakesTheNext) {
  struct Case {
    int block;
    int fillers;      // whole-block records
    size_t last_len;  // the record that takes spaceleft below 0
  };
  // 262144 - 3 * 5000 - 49 * 5000 leaves 2144: a 2000-byte record fits
  // and takes 5000. In 4 KB blocks 61 fill the volume exactly, and a
  // 0-byte record then takes a block beyond it.
  for (const Case& c : {Case{5000, 49, 2000}, Case{kBlock, kVolumeBlocks, 0}}) {
    SCOPED_TRACE(c.block);
    carts.clear();
    AddCartridges(2);
    OperatorServes();
    std::vector<std::string> records;
    for (int i = 0; i < c.fillers; ++i)
      records.push_back(Bytes(static_cast<size_t>(c.block), static_cast<uint32_t>(i + 1)));
    records.push_back(Bytes(c.last_len, 100));
    const size_t zero = records.size();
    for (size_t len : {size_t(0), size_t(3000), size_t(c.block), size_t(12000)})
      records.push_back(Bytes(len, static_cast<uint32_t>(len)));
    ASSERT_NO_FATAL_FAILURE(Backup(records, c.block));

    // Volume 1 ends with the record that overran it; the 0-byte write
    // took the first data block of volume 2.
    size_t after = 0;
    for (size_t i = zero; i < records.size(); ++i) after += Blocks(records[i].size(), c.block);
    EXPECT_EQ(carts[0]->blocks(), 3u + static_cast<size_t>(c.fillers) + 1u + 1u);
    EXPECT_EQ(carts[1]->blocks(), 3u + after + 1u);
    EXPECT_EQ(carts[1]->block(4).substr(0, 3000), records[zero + 1]);

    std::vector<size_t> lengths;
    for (const std::string& r : records) lengths.push_back(r.size());
    EXPECT_EQ(Restore(lengths, c.block), records);
  }
}

TEST_F(TapeDataTest, MultiBlockReadsRunAcrossVolumeEnds) {
  // 150 one-block records: the volumes end after blocks 61 and 122, one
  // and two blocks into a read of three; reads of two cross the first end
  // after one block and end exactly at the second.
  std::vector<std::string> records;
  for (uint32_t i = 0; i < 150; ++i) records.push_back(Bytes(kBlock, i + 7));
  const std::string stream = [&] {
    std::string s;
    for (const std::string& r : records) s += r;
    return s;
  }();
  AddCartridges(3);
  OperatorServes();
  ASSERT_NO_FATAL_FAILURE(Backup(records));
  ASSERT_EQ(carts[2]->blocks(), 3u + 150u - 2u * kVolumeBlocks + 1u);

  for (size_t per_read : {size_t(3), size_t(2)}) {
    SCOPED_TRACE(per_read);
    const std::vector<size_t> lengths(records.size() / per_read, per_read * kBlock);
    const std::vector<std::string> reads = Restore(lengths);
    ASSERT_EQ(reads.size(), lengths.size());
    for (size_t n = 0; n < reads.size(); ++n)
      EXPECT_EQ(reads[n], stream.substr(n * per_read * kBlock, per_read * kBlock)) << "read " << n;
  }
}

}  // namespace
