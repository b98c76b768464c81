// A regular file is backed up at the size it had when the backup began,
// read by every stripe at its own offsets. A file that changes size while
// it is read must fail the backup: a shrunk one cannot fill its records,
// and a grown one would leave the appended bytes out without a word.
// A pipe is read in order, in whatever pieces it gives, and its end may
// fall anywhere in a record, or on a record's edge.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "run/backup.h"
#include "run/keygen.h"
#include "disk_job.h"
#include "binding/job.h"
#include "console/progress.h"
#include "run/restore.h"
#include "format/stream_format.h"

using namespace orvhost;

namespace {

constexpr uint32_t kRecord = 4096;
constexpr uint64_t kRoom = PayloadCapacity(kRecord);

uint8_t ByteAt(uint64_t at) { return static_cast<uint8_t>((at * 40503u) >> 7); }

// A regular file of `size` bytes, read at offsets.
class FileOfSize : public DataSource {
 public:
  explicit FileOfSize(uint64_t size) : size_(size) {}
  long long Read(void*, size_t) override { return -1; }  // only at offsets
  bool CanReadAt() const override { return true; }
  long long ReadAt(void* buf, size_t n, uint64_t offset) override {
    if (offset >= size_) return 0;
    if (n > size_ - offset) n = static_cast<size_t>(size_ - offset);
    uint8_t* p = static_cast<uint8_t*>(buf);
    for (size_t i = 0; i < n; ++i) p[i] = ByteAt(offset + i);
    return static_cast<long long>(n);
  }

 private:
  uint64_t size_;
};

// A pipe of `size` bytes, read in order in pieces of at most kPiece
// bytes, that fails once `fail_at` bytes have been read.
class Pipe : public DataSource {
 public:
  static constexpr uint64_t kPiece = 1000;
  Pipe(uint64_t size, uint64_t fail_at) : size_(size), fail_at_(fail_at) {}
  long long Read(void* buf, size_t n) override {
    if (at_ >= fail_at_) return -1;
    const uint64_t give = std::min({static_cast<uint64_t>(n), size_ - at_, kPiece,
                                    fail_at_ - at_});
    uint8_t* p = static_cast<uint8_t*>(buf);
    for (uint64_t i = 0; i < give; ++i) p[i] = ByteAt(at_ + i);
    at_ += give;
    return static_cast<long long>(give);
  }

 private:
  uint64_t size_;
  uint64_t fail_at_;
  uint64_t at_ = 0;
};

class Collect : public DataSink {
 public:
  bool Write(const void* buf, size_t n) override {
    data_.append(static_cast<const char*>(buf), n);
    return true;
  }
  bool Close() override { return true; }
  const std::string& data() const { return data_; }

 private:
  std::string data_;
};

struct SizeCase {
  const char* name;
  uint64_t at_start;  // the size the backup was told
  uint64_t now;       // what the file holds while it is read
  const char* failure;  // null: the backup succeeds
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class BackupInputSize : public orvtest::DiskJobTest<::testing::TestWithParam<SizeCase>> {};

// Sealed, a regular file's stripes are read by two readers each, which end
// alike when the file changes.
TEST_P(BackupInputSize, ChangeFailsTheBackup) {
  const SizeCase& c = GetParam();
  const std::string key = (std::filesystem::path(dir_) / "k.key").string();
  ASSERT_EQ(RunKeygen(key), kExitOk);
  for (int stripes : {1, 3})
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(std::to_string(stripes) + " stripes" + (sealed ? ", sealed" : ""));
    BackupOptions opt;
    opt.record = kRecord;
    opt.input = "db.img";
    opt.encrypt = sealed;
    opt.key_file = sealed ? key : "";
    std::string summary;
    Job job;
    ASSERT_TRUE(StartJob(&job, stripes));
    FileOfSize src(c.now);
    int status = BackupStream(&job, opt, c.at_start, &src, &summary);
    if (c.failure) {
      EXPECT_EQ(status, kExitFatal);
      EXPECT_NE(job.FirstFailure().find(c.failure), std::string::npos) << job.FirstFailure();
      continue;
    }
    ASSERT_EQ(status, kExitOk) << job.FirstFailure();
    if (sealed) continue;  // a sealed set's round trip: tests/host/storage_e2e.sh
    // What was backed up comes back whole.
    Job back;
    ASSERT_TRUE(StartJob(&back, stripes));
    Collect out;
    ASSERT_EQ(RestoreStream(&back, &out, "the test's sink", "restore", &summary), kExitOk)
        << back.FirstFailure();
    ASSERT_EQ(out.data().size(), c.at_start);
    for (uint64_t i = 0; i < c.at_start; ++i)
      ASSERT_EQ(static_cast<uint8_t>(out.data()[i]), ByteAt(i)) << "byte " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BackupInputSize,
    ::testing::Values(
        SizeCase{"unchanged", 10 * kRoom + 17, 10 * kRoom + 17, nullptr},
        SizeCase{"unchanged_whole_records", 9 * kRoom, 9 * kRoom, nullptr},
        SizeCase{"grew_by_a_byte", 9 * kRoom, 9 * kRoom + 1,
                 "db.img grew while it was read: it held"},
        SizeCase{"grew_from_empty", 0, 100, "db.img grew while it was read"},
        SizeCase{"shrank", 10 * kRoom + 17, 4 * kRoom,
                 "db.img became shorter while it was read"}),
    [](const ::testing::TestParamInfo<SizeCase>& i) { return std::string(i.param.name); });

struct PipeCase {
  const char* name;
  uint64_t size;
  uint64_t fail_at;  // UINT64_MAX: never
};
void PrintTo(const PipeCase& c, std::ostream* os) { *os << c.name; }

class BackupPipe : public orvtest::DiskJobTest<::testing::TestWithParam<PipeCase>> {};

TEST_P(BackupPipe, EndFallsAnywhere) {
  const PipeCase& c = GetParam();
  const bool fails = c.fail_at <= c.size;
  for (int stripes : {1, 3}) {
    SCOPED_TRACE(std::to_string(stripes) + " stripes");
    BackupOptions opt;
    opt.record = kRecord;
    opt.input = "-";
    Job job;
    ASSERT_TRUE(StartJob(&job, stripes));
    Pipe src(c.size, c.fail_at);
    BackupOutcome done;
    const int status = BackupStream(&job, opt, kUnknownSize, &src, 1, 2, &done);
    if (fails) {
      EXPECT_EQ(status, kExitFatal);
      EXPECT_EQ(job.FirstFailure().rfind("reading standard input failed: ", 0), 0u)
          << job.FirstFailure();
      continue;
    }
    ASSERT_EQ(status, kExitOk) << job.FirstFailure();
    // Every record but the last is full, and an input that ends on a
    // record's edge has no empty record after it.
    EXPECT_EQ(done.bytes, c.size);
    EXPECT_EQ(done.records, (c.size + kRoom - 1) / kRoom);
    Job back;
    ASSERT_TRUE(StartJob(&back, stripes));
    Collect out;
    std::string summary;
    ASSERT_EQ(RestoreStream(&back, &out, "the test's sink", "restore", &summary), kExitOk)
        << back.FirstFailure();
    ASSERT_EQ(out.data().size(), c.size);
    for (uint64_t i = 0; i < c.size; ++i)
      ASSERT_EQ(static_cast<uint8_t>(out.data()[i]), ByteAt(i)) << "byte " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BackupPipe,
    ::testing::Values(PipeCase{"empty", 0, UINT64_MAX},
                      PipeCase{"one_byte", 1, UINT64_MAX},
                      PipeCase{"one_short_of_a_record", kRoom - 1, UINT64_MAX},
                      PipeCase{"one_record", kRoom, UINT64_MAX},
                      PipeCase{"a_byte_past_a_record", kRoom + 1, UINT64_MAX},
                      PipeCase{"whole_records", 7 * kRoom, UINT64_MAX},
                      PipeCase{"in_the_middle_of_a_record", 7 * kRoom + 17, UINT64_MAX},
                      PipeCase{"error_at_the_start", 5 * kRoom, 0},
                      PipeCase{"error_in_a_record", 5 * kRoom, 2 * kRoom + 17},
                      PipeCase{"error_on_a_record_edge", 5 * kRoom, 3 * kRoom}),
    [](const ::testing::TestParamInfo<PipeCase>& i) { return std::string(i.param.name); });

}  // namespace
