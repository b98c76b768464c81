// The memory a run plans before it takes any: the record pools of a backup
// or a restore for a count of stripes and a record size, against the
// budget of a 32-bit and a 64-bit process on systems that report more or
// less memory; the pools themselves; and the threads of a run, which stop
// together when one of them cannot go on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "run/backup.h"
#include "pipeline/bounded_queue.h"
#include "binding/job.h"
#include "pipeline/record_pool.h"
#include "run/restore.h"

using namespace orvhost;

namespace {

constexpr uint64_t kMiB = 1ull << 20, kGiB = 1ull << 30;

struct PlanCase {
  const char* what;
  int pointer_bits;
  SystemMemory sys;
  int stripes;
  uint32_t record;
  bool refused;
  const char* bound;  // what the refusal names as the bound
};

TEST(MemoryPlan, BackupAndRestorePlansAgainstTheBudget) {
  const PlanCase cases[] = {
      // A 32-bit process: 1 GiB of records at most, whatever the machine.
      {"32 stripes of 16 MiB (a forged set)", 32, {}, 32, 16u << 20, true, "32-bit"},
      {"16 stripes of 16 MiB, just over 1 GiB", 32, {}, 16, 16u << 20, true, "32-bit"},
      // Each stripe holds a record's worth more for its codec's scratch.
      {"13 stripes of 16 MiB with their codecs", 32, {}, 13, 16u << 20, true, "32-bit"},
      {"12 stripes of 16 MiB", 32, {}, 12, 16u << 20, false, ""},
      {"64 stripes of the default record", 32, {}, 64, 1u << 20, false, ""},
      {"32-bit, 1 GiB of address space left", 32, {64 * kGiB, kGiB}, 8, 16u << 20,
       true, "address space this process may have (1.0 GiB)"},
      {"32-bit, 1 GiB of address space left, 7 stripes", 32, {64 * kGiB, kGiB}, 7,
       16u << 20, true, "address space this process may have (1.0 GiB)"},
      {"32-bit, 1 GiB of address space left, 6 stripes", 32, {64 * kGiB, kGiB}, 6,
       16u << 20, false, ""},
      // A 64-bit process: everything a stream may declare, on a machine
      // that has the memory for it.
      {"64 stripes of 16 MiB, 64-bit", 64, {}, 64, 16u << 20, false, ""},
      {"64 stripes of 16 MiB, 64-bit, 64 GiB", 64, {64 * kGiB, 0}, 64, 16u << 20, false, ""},
      {"32 stripes of 16 MiB on a 4 GiB machine", 64, {4 * kGiB, 0}, 32, 16u << 20,
       true, "machine's memory (4.0 GiB)"},
      {"26 stripes of 16 MiB on a 4 GiB machine", 64, {4 * kGiB, 0}, 26, 16u << 20,
       true, "machine's memory (4.0 GiB)"},
      {"25 stripes of 16 MiB on a 4 GiB machine", 64, {4 * kGiB, 0}, 25, 16u << 20,
       false, ""},
      {"32 stripes of 16 MiB under ulimit -v 3 GiB", 64, {64 * kGiB, 3 * kGiB}, 32,
       16u << 20, true, "address space this process may have (3.0 GiB)"},
  };
  for (const PlanCase& c : cases) {
    const MemoryBudget budget = BudgetFor(c.pointer_bits, c.sys);
    // A backup that does not compress holds its 4 records a stripe alone.
    const MemoryPlan plain = BackupMemoryPlan(c.stripes, c.record, 0);
    EXPECT_GE(plain.Total(), static_cast<uint64_t>(c.stripes) * 4 * c.record) << c.what;
    EXPECT_LT(plain.Total() - static_cast<uint64_t>(c.stripes) * 4 * c.record, kMiB)
        << c.what;
    const MemoryPlan plans[] = {BackupMemoryPlan(c.stripes, c.record, 3),
                                RestoreMemoryPlan(c.stripes, c.record, true),
                                RestoreMemoryPlan(c.stripes, c.record, false)};
    for (const MemoryPlan& plan : plans) {
      // A stripe's 4 records and its codec's scratch of one more dominate:
      // beyond them only zstd's contexts, the queues' pointers and the
      // records' bookkeeping.
      const uint64_t records = static_cast<uint64_t>(c.stripes) * 5 * c.record;
      EXPECT_GE(plan.Total(), records) << c.what;
      EXPECT_LT(plan.Total() - records, static_cast<uint64_t>(c.stripes) * 2 * kMiB)
          << c.what;
      const std::string why = RefusePlan(plan, budget);
      EXPECT_EQ(!why.empty(), c.refused) << c.what << ": " << why;
      if (c.refused) {
        EXPECT_NE(why.find(c.bound), std::string::npos) << c.what << ": " << why;
      }
    }
  }
}

TEST(MemoryPlan, TheRefusalGivesTheFigures) {
  EXPECT_EQ(RefusePlan(BackupMemoryPlan(32, 16u << 20, 0), BudgetFor(32, {})),
            "would need 2.0 GiB of record buffers (32 stripes x 4 records of 16.0 MiB), "
            "more than the 1.0 GiB that the address space of a 32-bit orvhost allows");
  EXPECT_EQ(RefusePlan(RestoreMemoryPlan(1, 16u << 20, false), BudgetFor(64, {kGiB / 16, 0})),
            "would need 80.2 MiB of record buffers (1 stripe x 4 records of 16.0 MiB, "
            "and 16.2 MiB a stripe to compress or expand them), "
            "more than the 32.0 MiB that half of this machine's memory (64.0 MiB) allows");
}

// A compressor's contexts grow with its level: a backup at a high level
// plans them.
TEST(MemoryPlan, TheCompressorsContextsAreCounted) {
  const uint64_t plain = BackupMemoryPlan(8, 16u << 20, 0).Total();
  const uint64_t fast = BackupMemoryPlan(8, 16u << 20, 1).Total();
  const uint64_t best = BackupMemoryPlan(8, 16u << 20, 19).Total();
  EXPECT_GT(fast, plain);
  EXPECT_GT(best - plain, 8 * 32 * kMiB);  // zstd's level 19 on 16 MiB sources
  EXPECT_NE(RefusePlan(BackupMemoryPlan(12, 16u << 20, 19), BudgetFor(32, {}))
                .find("a stripe to compress or expand them"),
            std::string::npos);
  EXPECT_EQ(RefusePlan(BackupMemoryPlan(12, 16u << 20, 1), BudgetFor(32, {})), "");
}

TEST(MemoryPlan, SumsThatWouldWrapAreRefused) {
  MemoryPlan plan;
  plan.stripes = ~0ull / 2;
  plan.buffers_per_stripe = ~0ull / 2;
  plan.record_size = ~0ull;
  plan.queue_bytes = ~0ull;
  EXPECT_EQ(plan.Total(), ~0ull);
  EXPECT_FALSE(RefusePlan(plan, BudgetFor(64, {})).empty());
  EXPECT_EQ(PoolBytes(4, ~0ull), ~0ull);
}

TEST(RecordPool, AFillTooLargeForTheAddressSpaceThrowsWithoutAllocating) {
  if (sizeof(size_t) > 4) GTEST_SKIP() << "only a 32-bit size can wrap round";
  RecordPool pool(4);
  // 4 x 4 GiB - 4 KiB would wrap round to a small allocation.
  EXPECT_THROW(pool.Fill(0xFFFFF000u), std::bad_alloc);
}

TEST(RecordPool, APoolMadeEmptyIsFilledOrClosedWhileATakerWaits) {
  {
    RecordPool pool(2);
    uint8_t* got = nullptr;
    std::thread taker([&] { got = pool.Take(); });
    pool.Fill(5000);
    taker.join();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(got) % 4096, 0u);
    EXPECT_EQ(pool.buffer_size(), 5000u);
    uint8_t* other = pool.TryTake();
    ASSERT_NE(other, nullptr);
    // Buffers do not overlap: each is rounded up to its own 4 KiB pages.
    EXPECT_GE(other > got ? other - got : got - other, 8192);
    EXPECT_EQ(pool.TryTake(), nullptr);
  }
  {
    RecordPool pool(2);
    uint8_t* got = reinterpret_cast<uint8_t*>(&pool);
    std::thread taker([&] { got = pool.Take(); });
    pool.Close();
    taker.join();
    EXPECT_EQ(got, nullptr);
  }
}

// How many of the `pages` pages from `p` are in memory.
static size_t ResidentPages(const uint8_t* p, size_t pages, size_t page) {
  size_t resident = 0;
#ifdef _WIN32
  for (size_t i = 0; i < pages; ++i) {
    PSAPI_WORKING_SET_EX_INFORMATION w{};
    w.VirtualAddress = const_cast<uint8_t*>(p) + i * page;
    if (!QueryWorkingSetEx(GetCurrentProcess(), &w, sizeof w)) return 0;
    resident += w.VirtualAttributes.Valid;
  }
#else
  std::vector<unsigned char> in(pages);
  if (mincore(const_cast<uint8_t*>(p), pages * page, in.data()) != 0) return 0;
  for (unsigned char v : in) resident += v & 1;
#endif
  return resident;
}

// Where a first touch is dear, every page of a pool is in memory once the
// pool is made, so that no record pays for it. Large pools, which the heap
// maps fresh from the system, untouched.
TEST(RecordPool, EveryPageIsTouchedWhenThePoolIsMade) {
  if (!kTouchRecordPagesFirst) GTEST_SKIP() << "pools are touched by their first records";
  struct Case {
    size_t count, size;
    bool fill_later;
  } cases[] = {{4, 1 << 20, false}, {64, 16 << 10, true}, {3, 300000, false}};
  const size_t page = 4096;
  for (const Case& c : cases) {
    std::unique_ptr<RecordPool> pool =
        c.fill_later ? std::make_unique<RecordPool>(c.count)
                     : std::make_unique<RecordPool>(c.count, c.size);
    if (c.fill_later) pool->Fill(c.size);
    for (size_t i = 0; i < c.count; ++i) {
      uint8_t* buf = pool->TryTake();
      ASSERT_NE(buf, nullptr);
      const size_t pages = (c.size + page - 1) / page;
      EXPECT_EQ(ResidentPages(buf, pages, page), pages)
          << c.count << " x " << c.size << ", buffer " << i;
    }
  }
}

#ifndef _WIN32
// The mapping of /proc/self/smaps that holds `p`: its length, its
// resident KiB and its flags ("hg": advised for huge pages). False when
// none holds it.
static bool MappingOf(const void* p, uint64_t* length, long* rss_kb, std::string* flags) {
  std::FILE* f = std::fopen("/proc/self/smaps", "r");
  if (!f) return false;
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  bool inside = false, found = false;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    unsigned long long lo = 0, hi = 0;
    // A mapping's first line begins "lo-hi ", in hex; its fields, a name.
    if (std::sscanf(line, "%llx-%llx ", &lo, &hi) == 2) {
      inside = at >= lo && at < hi;
      if (inside) *length = hi - lo;
      continue;
    }
    if (!inside) continue;
    long kb = 0;
    if (std::sscanf(line, "Rss: %ld kB", &kb) == 1) *rss_kb = kb;
    if (std::strncmp(line, "VmFlags:", 8) == 0) {
      *flags = line + 8;
      found = true;
      break;
    }
  }
  std::fclose(f);
  return found;
}
#endif

// Where the system has transparent huge pages, a pool of a few MiB starts
// at a huge page's boundary and is advised for them, in a mapping no
// longer than its bytes, and, filled, holds no more memory than that:
// huge pages only where whole ones fit. A pool smaller than a huge page is
// not advised (its mapping may merge with a neighbour's: only the flag
// is its own).
TEST(RecordPool, ALargePoolLiesOnHugePagesAndHoldsNoMoreThanItsBytes) {
#ifdef _WIN32
  GTEST_SKIP() << "the heap's pages";
#else
  const uint64_t huge = RecordMemoryHugePage();
  if (huge == 0) GTEST_SKIP() << "no transparent huge pages for record memory here";
  struct Case {
    size_t count, size;
  } cases[] = {{4, 1 << 20}, {5, (1 << 20) + 1}, {3, 300000}};
  for (const Case& c : cases) {
    RecordPool pool(c.count, c.size);
    std::vector<uint8_t*> bufs;
    for (size_t i = 0; i < c.count; ++i) {
      bufs.push_back(pool.TryTake());
      ASSERT_NE(bufs.back(), nullptr);
      std::memset(bufs.back(), 0xA5, c.size);
    }
    const uint8_t* lowest = *std::min_element(bufs.begin(), bufs.end());
    const uint64_t bytes = PoolBytes(c.count, c.size);
    uint64_t length = 0;
    long rss_kb = -1;
    std::string flags;
    ASSERT_TRUE(MappingOf(lowest, &length, &rss_kb, &flags)) << c.count << " x " << c.size;
    const bool large = bytes >= huge;
    EXPECT_EQ(flags.find(" hg") != std::string::npos, large) << c.count << " x " << c.size
                                                             << ": " << flags;
    if (large) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(lowest) % huge, 0u) << c.count << " x " << c.size;
      const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
      EXPECT_LE(length, (bytes + page - 1) / page * page) << c.count << " x " << c.size;
      EXPECT_LE(static_cast<uint64_t>(rss_kb) * 1024, bytes) << c.count << " x " << c.size;
    }
    for (uint8_t* b : bufs) pool.Give(b);
  }
#endif
}

// A thread that runs out of memory fails the job and stops the others,
// which the group joins on its way out.
TEST(ThreadGroupTest, OutOfMemoryInOneThreadStopsAndJoinsThemAll) {
  Job job;
  BoundedQueue<int> work(1);
  std::atomic<int> stops{0};
  std::atomic<bool> woken{false};
  {
    ThreadGroup group(&job, [&] {
      ++stops;
      work.Close();
    });
    ASSERT_TRUE(group.Start("the waiter", [&] {
      int item;
      while (work.Pop(&item)) {
      }
      woken = true;
    }));
    ASSERT_TRUE(group.Start("the failing one", [] { throw std::bad_alloc(); }));
  }
  EXPECT_TRUE(woken);
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(job.Failed());
  EXPECT_NE(job.FirstFailure().find("out of memory"), std::string::npos) << job.FirstFailure();
  EXPECT_TRUE(job.run()->stop().Requested());
}

// A group left while its threads still wait stops them before joining.
TEST(ThreadGroupTest, LeavingTheGroupStopsWhatStillRuns) {
  Job job;
  BoundedQueue<int> work(1);
  std::atomic<int> stops{0};
  {
    ThreadGroup group(&job, [&] {
      ++stops;
      work.Close();
    });
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(group.Start("waiter " + std::to_string(i), [&] {
        int item;
        while (work.Pop(&item)) {
        }
      }));
  }
  EXPECT_EQ(stops, 1);
  EXPECT_FALSE(job.Failed());
  // Once joined, a group stops nothing more.
  {
    ThreadGroup group(&job, [&] { ++stops; });
    ASSERT_TRUE(group.Start("quick", [] {}));
    group.Join();
  }
  EXPECT_EQ(stops, 1);
}

}  // namespace
