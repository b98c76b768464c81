// Eight stripes on eight threads back up to real files and restore, over
// one shared fault layer, while the host's callbacks on every thread read
// the last error of every stripe. Built with ThreadSanitizer this shows any
// state the stripes share without a lock.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "diag/ioprof.h"
#include "handle/handle_list.h"
#include "handle/stripe_handle.h"
#include "orvbr.h"
#include "osapi/fault/fault_os.h"
#include "support/fixtures.h"
#include "support/handles.h"

namespace {

using Op = orv::FaultOs::Op;

constexpr int kStripes = 8;

// Waits until every stripe's thread has arrived.
class Barrier {
 public:
  explicit Barrier(int n) : n_(n) {}
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    int gen = generation_;
    if (++arrived_ == n_) {
      arrived_ = 0;
      ++generation_;
      cv_.notify_all();
      return;
    }
    cv_.wait(lock, [&] { return gen != generation_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_, arrived_ = 0, generation_ = 0;
};

// The platform, with waits that take no time and a disk that looks full to
// the second free-space query of each thread, so that every stripe waits
// (and polls the cancel callback) once.
class QuickOs : public orv::OsWrapper {
 public:
  QuickOs() : OsWrapper(orv::PlatformOs()) {}
  void Sleep(uint32_t) override {}
  bool DiskFreeSpace(const char* dir, uint64_t* free_to_caller,
                        uint32_t* error) override {
    thread_local int queries = 0;
    if (!OsWrapper::DiskFreeSpace(dir, free_to_caller, error)) return false;
    if (++queries == 2) *free_to_caller = 0;
    return true;
  }
  bool GetEnv(const char*, char*, size_t) override { return false; }
  void WriteStdout(const char*, size_t) override {}
};

// The handles the callbacks read, published while their stripes run.
std::atomic<void*> g_handles[kStripes];
std::atomic<int> g_callbacks{0};
std::atomic<int> g_bad_reads{0};  // last errors that no stripe reported

void ReadLastErrors() {
  g_callbacks.fetch_add(1);
  for (std::atomic<void*>& slot : g_handles) {
    void* h = slot.load(std::memory_order_acquire);
    if (!h) continue;
    int e = orv_get_last_error(h);
    if (e != 0 && e != 6934 && e != 6935) g_bad_reads.fetch_add(1);
  }
}

void ORV_CALL Format(int id, char* text, int size, char**) {
  std::snprintf(text, static_cast<size_t>(size), "%d", id);
  ReadLastErrors();
}
int ORV_CALL Info(int, char**, int, InfoRecord*) {
  ReadLastErrors();
  return 0;
}
int ORV_CALL Cancel() {
  ReadLastErrors();
  return 0;
}

std::vector<std::string> Records(unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> len(0, 100000);
  std::vector<std::string> out;
  for (int i = 0; i < 12; ++i) {
    std::string r(static_cast<size_t>(len(rng)), '\0');
    for (char& c : r) c = static_cast<char>(rng());
    out.push_back(std::move(r));
  }
  return out;
}

TEST(StripeThreadsTest, EightStripesBackUpAndRestoreWhileCallbacksReadLastErrors) {
  orvtest::TempDir dir;
  QuickOs quick;
  orv::FaultOs faults(&quick);
  orv::ScopedOs guard(&faults);
  orv_register_format_string(Format);
  orv_register_info_callback(Info);
  orv_register_cancelled(Cancel);

  std::vector<std::string> strings;
  std::vector<std::vector<std::string>> data;
  for (int s = 0; s < kStripes; ++s) {
    std::string base = dir.Join("p" + std::to_string(s));
    strings.push_back("devname=" + base + ";dbtype=KTXn;capacity=256");
    data.push_back(Records(static_cast<unsigned>(s + 1)));
    // Each stripe's first data write finds the disk full once, and every
    // stripe's volume files see an interrupted write and read.
    faults.Add({Op::kWrite, base + ".1", 4, orv::ERR_DISK_FULL});
    faults.Add({Op::kWrite, base + ".2", 2, orv::ERR_OPERATION_ABORTED});
    faults.Add({Op::kRead, base + ".2", 3, orv::ERR_OPERATION_ABORTED});
  }
  orvtest::Request req(strings);

  std::vector<ErrorInfo> errs(kStripes);
  std::vector<std::string> failures(kStripes);
  auto run = [&](int mode) {
    Barrier opened(kStripes), done(kStripes);
    std::vector<std::thread> threads;
    for (int s = 0; s < kStripes; ++s) {
      threads.emplace_back([&, s] {
        std::string& failed = failures[static_cast<size_t>(s)];
        ErrorInfo* err = &errs[static_cast<size_t>(s)];
        void* h = orv_open(s, req.get(), mode, err, 0);
        if (h) g_handles[s].store(h, std::memory_order_release);
        opened.Wait();
        if (!h) {
          failed = std::string("open: ") + err->text;
          done.Wait();
          return;
        }
        std::vector<char> buf(100000);
        const std::vector<std::string>& records = data[static_cast<size_t>(s)];
        for (size_t i = 0; i < records.size() && failed.empty(); ++i) {
          const std::string& r = records[i];
          int n = static_cast<int>(r.size());
          // A transfer the library refuses halfway, reporting it while the
          // other stripes run; the stripe goes on.
          if (i == records.size() / 2 &&
              (mode == 1 ? orv_write(h, nullptr, -1, err, 0)
                         : orv_read(h, nullptr, -1, err, 0)) != -1)
            failed = "a transfer of -1 bytes was taken";
          if (mode == 1 ? orv_write(h, r.data(), n, err, 0) != 0
                        : orv_read(h, buf.data(), n, err, 0) != 0 ||
                              std::memcmp(buf.data(), r.data(), r.size()) != 0)
            failed = "record " + std::to_string(i) + ": " + err->text;
        }
        g_handles[s].store(nullptr, std::memory_order_release);
        // No callback reads this handle once every stripe is here.
        done.Wait();
        if (orv_close(h, 0, err) != 0) failed += std::string(" close: ") + err->text;
      });
    }
    for (std::thread& t : threads) t.join();
  };
  run(1);
  run(0);
  for (int s = 0; s < kStripes; ++s)
    EXPECT_EQ(failures[static_cast<size_t>(s)], "") << "stripe " << s;
  // Each stripe reported its refused transfers and waited for space once.
  EXPECT_GE(g_callbacks.load(), 2 * kStripes + 10 * kStripes);
  EXPECT_EQ(g_bad_reads.load(), 0);
  for (size_t i = 0; i < static_cast<size_t>(3 * kStripes); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(faults.fired(i), 1);
  }
  orv_register_format_string(nullptr);
  orv_register_info_callback(nullptr);
  orv_register_cancelled(nullptr);
}

// The platform with a large ORVIOPROF for every stripe and no trace.
class ProfiledOs : public orv::OsWrapper {
 public:
  ProfiledOs() : OsWrapper(orv::PlatformOs()) {}
  bool GetEnv(const char* name, char* buf, size_t size) override {
    if (std::strcmp(name, "ORVIOPROF") != 0) return false;
    std::snprintf(buf, size, "600000");
    return true;
  }
  void WriteStdout(const char*, size_t) override {}
};

// Stripes opened at once on their own threads share the process's profile
// memory: together they get exactly what it holds, never more.
TEST(StripeThreadsTest, StripesOpenedAtOnceShareTheProfileBudget) {
  orvtest::TempDir dir;
  ProfiledOs os;
  orv::ScopedOs guard(&os);
  std::vector<std::string> strings;
  for (int s = 0; s < kStripes; ++s)
    strings.push_back("devname=" + dir.Join("q" + std::to_string(s)) +
                      ";dbtype=KTXn;capacity=256");
  orvtest::Request req(strings);
  std::vector<ErrorInfo> errs(kStripes);
  std::vector<void*> handles(kStripes, nullptr);
  Barrier start(kStripes);
  std::vector<std::thread> threads;
  for (int s = 0; s < kStripes; ++s)
    threads.emplace_back([&, s] {
      start.Wait();
      handles[static_cast<size_t>(s)] =
          orv_open(s, req.get(), 1, &errs[static_cast<size_t>(s)], 0);
    });
  for (std::thread& t : threads) t.join();

  size_t samples = 0;
  for (int s = 0; s < kStripes; ++s) {
    void* h = handles[static_cast<size_t>(s)];
    ASSERT_NE(h, nullptr) << errs[static_cast<size_t>(s)].text;
    samples += static_cast<size_t>(orvtest::FindHandle(h)->profile.samples);
  }
  // 8 x 600,000 samples are more than the budget holds.
  const size_t fits = orv::kIoProfBudgetBytes / sizeof(orv::iorates);
  ASSERT_LT(fits, size_t(kStripes) * 600000);
  EXPECT_EQ(samples, fits);
  EXPECT_EQ(orvtest::ProfileBytesHeld(), fits * sizeof(orv::iorates));
  for (int s = 0; s < kStripes; ++s)
    EXPECT_EQ(orv_close(handles[static_cast<size_t>(s)], 0,
                        &errs[static_cast<size_t>(s)]), 0);
  EXPECT_EQ(orvtest::ProfileBytesHeld(), 0u);
}

}  // namespace
