// Backups and restores on real volume files through the platform's OS layer.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "orvbr.h"
#include "osapi/os.h"
#include "support/alloc_counter.h"
#include "support/fixtures.h"

namespace {

using orvtest::RecordingHost;
using orvtest::Request;
using orvtest::TempDir;

// The platform, with its own environment and a captured (or dropped)
// standard output.
class PlatformCapture : public orv::OsWrapper {
 public:
  PlatformCapture() : OsWrapper(orv::PlatformOs()) {}
  // Answers from env alone, so a variable set on the machine running the tests can't change a
  // result. A name missing from the map reads as unset, and a value longer than buf is cut to size
  // - 1 characters.
  bool GetEnv(const char* name, char* buf, size_t size) override {
    auto it = env.find(name);
    if (it == env.end()) return false;
    std::snprintf(buf, size, "%s", it->second.c_str());
    return true;
  }
  // Appending allocates and takes no lock. Tests that count allocations or run several stripe
  // threads therefore turn capture off first.
  void WriteStdout(const char* text, size_t len) override {
    if (capture) lines.emplace_back(text, len);
  }
  std::map<std::string, std::string> env;
  std::vector<std::string> lines;
  bool capture = true;
};

class RoundTripTest : public ::testing::Test {
 protected:
  // The memory of repeated trace lines is not part of the fixture, so it is cleared at both ends;
  // lines traced by one test then can't affect what the next one sees.
  RoundTripTest() : guard_(&os_) { orvtest::ForgetTraceRepeats(); }
  ~RoundTripTest() override { orvtest::ForgetTraceRepeats(); }

  // The capacity is in KB: 256 here is traced as 262144 bytes.
  std::string Archdev(const std::string& base, int capacity_kb) {
    return "devname=" + dir_.Join(base) + ";dbtype=KTXn;capacity=" +
           std::to_string(capacity_kb);
  }

  PlatformCapture os_;
  TempDir dir_;
  RecordingHost host_;
  ErrorInfo err_{};

 private:
  // Declared last, so it is built after os_ and destroyed before it; the wrapper is alive for as
  // long as it is installed.
  orv::ScopedOs guard_;
};

// Lengths run from 0 to 200000 inclusive, and the callers' 200000-byte read buffers rely on that
// upper bound. The same seed repeats the same records with a given standard library; another
// library may draw other lengths.
std::vector<std::string> RandomRecords(size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> len(0, 200000);
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    std::string r(static_cast<size_t>(len(rng)), '\0');
    for (char& c : r) c = static_cast<char>(rng());
    out.push_back(std::move(r));
  }
  return out;
}

TEST_F(RoundTripTest, ManyVolumesRandomLengthsWithoutAllocating) {
  os_.capture = false;
  // With a mean length near 100000 bytes, 260 records come to about 26 MB, or some 24 volumes of 1
  // MB, enough for the check on stripe.21 below.
  std::vector<std::string> records = RandomRecords(260, 20261222);
  Request req({Archdev("stripe", 1024)});

  void* h = orv_open(0, req.get(), 1, &err_, 0);
  ASSERT_NE(h, nullptr) << err_.text;
  {
    // The scope starts after orv_open and ends before orv_close, so only the writes, volume
    // switches included, are held to zero allocations.
    orvtest::AllocationScope allocations;
    for (const std::string& r : records)
      ASSERT_EQ(orv_write(h, r.data(), static_cast<int>(r.size()), &err_, 0), 0)
          << err_.text;
    EXPECT_EQ(allocations.count(), 0u);
  }
  ASSERT_EQ(orv_close(h, 0, &err_), 0);
  // More than 20 volume files were written.
  EXPECT_FALSE(orvtest::ReadWholeFile(dir_.Join("stripe.21")).empty());

  h = orv_open(0, req.get(), 0, &err_, 0);
  ASSERT_NE(h, nullptr) << err_.text;
  // Allocated ahead of the counting scope and large enough for the longest record, so the loop
  // itself adds nothing to the count.
  std::vector<char> buf(200000);
  {
    orvtest::AllocationScope allocations;
    for (size_t i = 0; i < records.size(); ++i) {
      const std::string& r = records[i];
      ASSERT_EQ(orv_read(h, buf.data(), static_cast<int>(r.size()), &err_, 0), 0)
          << "record " << i << ": " << err_.text;
      ASSERT_EQ(0, std::memcmp(buf.data(), r.data(), r.size())) << "record " << i;
    }
    EXPECT_EQ(allocations.count(), 0u);
  }
  EXPECT_EQ(orv_close(h, 0, &err_), 0);
  for (const orvtest::Message& m : host_.messages) EXPECT_TRUE(m.notice) << m.id;
}

TEST_F(RoundTripTest, EveryShortLengthAtAVolumeEnd) {
  const int room = 262144 - 228;
  std::vector<std::string> records;
  int left = room;
  for (int L = 1; L <= 160; ++L) {
    // Leaves L - 1 bytes in the volume, one too few for the L-byte record that follows. For L = 3,
    // left is 261914, this record takes 261912, and 2 bytes remain.
    records.push_back(std::string(static_cast<size_t>(left - (L - 1)), static_cast<char>(L)));
    std::string small(static_cast<size_t>(L), '\0');
    // 37 is odd and L stays below 256, so no byte value repeats within a small record and a
    // shifted or doubled byte shows up.
    for (int i = 0; i < L; ++i) small[static_cast<size_t>(i)] = static_cast<char>(i * 37 + L);
    records.push_back(small);
    // The small record is counted wholly in the next volume, so after L = 3 that volume has 261913
    // bytes left.
    left = room - L;
  }
  Request req({Archdev("short", 256)});
  void* h = orv_open(0, req.get(), 1, &err_, 0);
  ASSERT_NE(h, nullptr);
  for (const std::string& r : records)
    ASSERT_EQ(orv_write(h, r.data(), static_cast<int>(r.size()), &err_, 0), 0) << err_.text;
  ASSERT_EQ(orv_close(h, 0, &err_), 0);

  h = orv_open(0, req.get(), 0, &err_, 0);
  ASSERT_NE(h, nullptr);
  for (size_t i = 0; i < records.size(); ++i) {
    std::string back(records[i].size(), '?');
    ASSERT_EQ(orv_read(h, &back[0], static_cast<int>(back.size()), &err_, 0), 0)
        << "record " << i << ": " << err_.text;
    ASSERT_EQ(back, records[i]) << "record " << i;
  }
  EXPECT_EQ(orv_close(h, 0, &err_), 0);
}

TEST_F(RoundTripTest, TraceOfABackupAndRestoreAcrossASwitch) {
  Request req({Archdev("t", 256)});
  // Together 300000 bytes against a volume of 262144: the second record crosses the end, which
  // gives exactly one switch each way.
  std::string first(200000, 'a'), second(100000, 'b');
  void* h = orv_open(0, req.get(), 1, &err_, 0);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(orv_write(h, first.data(), 200000, &err_, 0), 0);
  ASSERT_EQ(orv_write(h, second.data(), 100000, &err_, 0), 0);
  ASSERT_EQ(orv_close(h, 0, &err_), 0);
  h = orv_open(0, req.get(), 0, &err_, 0);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(orv_read(h, &first[0], 200000, &err_, 0), 0);
  ASSERT_EQ(orv_read(h, &second[0], 100000, &err_, 0), 0);
  ASSERT_EQ(orv_close(h, 0, &err_), 0);

  // The trace shows at most 127 characters of the device string, and a long temporary path can
  // exceed that.
  const std::string archdev = req.strings_[0].substr(0, 127);
  const std::vector<std::string> open_lines = {
      "Stripe 0 ********** Initializing new handle **********\n",
      "Stripe 0 archdev str " + archdev + "\n",
      "Stripe 0 capacity initialized to 262144\n"};
  std::vector<std::string> expected = open_lines;
  for (const char* l : {"Stripe 0 OpenDevice mode 1\n", "Stripe 0, OpenDiskDev mode 1\n",
                        "Stripe 0 Switching Media (mode 1)\n",
                        "Stripe 0 Writing EOV labels\n", "Stripe 0 close OK\n",
                        "Stripe 0 OpenDevice mode 1\n", "Stripe 0, OpenDiskDev mode 1\n",
                        "Stripe 0 close OK\n"})
    expected.push_back(l);
  // The restore opens a new handle, so the opening lines appear a second time.
  expected.insert(expected.end(), open_lines.begin(), open_lines.end());
  for (const char* l : {"Stripe 0 OpenDevice mode 0\n", "Stripe 0, OpenDiskDev mode 0\n",
                        "Stripe 0 at EOV\n", "Stripe 0 Switching Media (mode 0)\n",
                        "Stripe 0 close OK\n", "Stripe 0 OpenDevice mode 0\n",
                        "Stripe 0, OpenDiskDev mode 0\n", "Stripe 0 close OK\n"})
    expected.push_back(l);
  // Compares the whole list with env empty, so an added, missing or reordered trace line fails
  // here.
  EXPECT_EQ(os_.lines, expected);
}

TEST_F(RoundTripTest, ParallelStripesOnTheirOwnThreads) {
  os_.capture = false;
  const int stripes = 4;
  std::vector<std::string> strings;
  for (int s = 0; s < stripes; ++s) strings.push_back(Archdev("p" + std::to_string(s), 512));
  Request req(strings);
  std::vector<std::vector<std::string>> data;
  // The stripe number is the seed, so data landing in the wrong stripe would not match.
  for (int s = 0; s < stripes; ++s) data.push_back(RandomRecords(30, static_cast<unsigned>(s)));
  std::vector<ErrorInfo> errs(stripes);
  std::vector<int> failures(stripes, 0);
  auto run = [&](int mode) {
    std::vector<std::thread> threads;
    for (int s = 0; s < stripes; ++s) {
      // s is captured by value because the loop changes it while threads run. Each thread touches
      // only its own elements of errs and failures, so no lock is needed.
      threads.emplace_back([&, s] {
        void* h = orv_open(s, req.get(), mode, &errs[s], 0);
        if (!h) {
          // Failures are counted, not asserted, so that a bad record doesn't leave the lambda
          // before orv_close.
          ++failures[s];
          return;
        }
        std::vector<char> buf(200000);
        for (const std::string& r : data[s]) {
          int n = static_cast<int>(r.size());
          if (mode == 1) {
            if (orv_write(h, r.data(), n, &errs[s], 0) != 0) ++failures[s];
          } else if (orv_read(h, buf.data(), n, &errs[s], 0) != 0 ||
                     std::memcmp(buf.data(), r.data(), r.size()) != 0) {
            ++failures[s];
          }
        }
        if (orv_close(h, 0, &errs[s]) != 0) ++failures[s];
      });
    }
    for (std::thread& t : threads) t.join();
  };
  // run joins its threads before returning, so every stripe is closed before the restore opens it.
  run(1);
  run(0);
  for (int s = 0; s < stripes; ++s) EXPECT_EQ(failures[s], 0) << "stripe " << s << ": " << errs[s].text;
}

// A volume name that is a second name of another file (another user's
// hard link, or on Linux a symbolic link) is refused when the backup comes
// to it: the switch fails naming the volume file, and the other file keeps
// its bytes.
TEST_F(RoundTripTest, ABackupRefusesAVolumeThatIsAnotherFilesSecondName) {
  os_.capture = false;
  const std::string victim = dir_.Join("victim"), vol2 = dir_.Join("stripe.2");
  orvtest::WriteWholeFile(victim, "the victim's own bytes");
  std::error_code ec;
  std::filesystem::create_hard_link(victim, vol2, ec);
  if (ec) GTEST_SKIP() << "no hard links here: " << ec.message();

  Request req({Archdev("stripe", 256)});
  void* h = orv_open(0, req.get(), 1, &err_, 0);
  ASSERT_NE(h, nullptr) << err_.text;
  std::string record(100000, 'r');
  int failed = 0;
  // Two records fit in 262144 bytes and the third reaches 300000, so the switch to stripe.2 comes
  // within these four writes. The loop stops at the first refusal.
  for (int i = 0; i < 4 && failed == 0; ++i)
    failed = orv_write(h, record.data(), static_cast<int>(record.size()),
                       &err_, 0) != 0;
  EXPECT_EQ(failed, 1);
  orv_close(h, 0, &err_);
  char denied[512];
  // The expected text comes from the platform itself, since its wording differs between systems.
  ASSERT_TRUE(orv::PlatformOs()->ErrorText(orv::ERR_ACCESS_DENIED, denied,
                                           sizeof denied));
  std::vector<orvtest::Message> errors = host_.errors();
  ASSERT_FALSE(errors.empty());
  // Only the first error is compared; later ones, such as from the close, are left open.
  EXPECT_EQ(errors.front(), orvtest::Err(6920, {vol2, denied}));
  EXPECT_EQ(orvtest::ReadWholeFile(victim), "the victim's own bytes");
}

}  // namespace
