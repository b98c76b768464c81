// The host's volume planner held against the library itself: orv_write
// runs over the library's simulator for a table of capacities, block sizes
// and write sizes, and every write must land on the volume (and, on disk,
// at the offset) that VolumePlanner predicts for it, built from the
// device string as the host reads it.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "binding/devices.h"
#include "orvbr.h"
#include "support/tape_fixture.h"

namespace {

using orvhost::Device;
using orvhost::DescribeDevice;
using orvhost::VolumePlanner;
using orvtest::Request;

const char kDev[] = "C:\\sets\\s";

struct Case {
  const char* name;
  std::string options;           // the device string's keys past devname and dbtype
  std::vector<uint32_t> writes;  // the lengths, in order; {n, 0, count} as below
};

// `count` writes of n after a first write of `first`.
std::vector<uint32_t> Series(uint32_t first, uint32_t n, int count) {
  std::vector<uint32_t> w{first};
  w.insert(w.end(), static_cast<size_t>(count), n);
  return w;
}

// Mixed lengths from a fixed sequence, up to `max`.
std::vector<uint32_t> Mixed(int count, uint32_t max, uint32_t seed) {
  std::vector<uint32_t> w;
  uint32_t x = seed;
  for (int i = 0; i < count; ++i) {
    x = x * 1103515245u + 12345u;
    w.push_back((x >> 8) % max + 1);
  }
  return w;
}

// What the library did with each write: its result, and the volume the
// stripe was on right after it.
struct Landing {
  int result;
  int volume;
  uint64_t end;  // disk: the volume file's length after the write
};

void ExpectPlanned(const Device& dev, const std::vector<uint32_t>& writes,
                   const std::vector<Landing>& got) {
  ASSERT_EQ(got.size(), writes.size());
  VolumePlanner plan(dev.capacity, dev.tape, dev.blocksize);
  for (size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE("write " + std::to_string(i) + " of " + std::to_string(writes[i]) + " bytes");
    if (!plan.Fits(writes[i])) {
      EXPECT_EQ(got[i].result, -1);  // refused whole; the stripe goes on
      continue;
    }
    ASSERT_EQ(got[i].result, 0);
    const int volume = plan.Place(writes[i]);
    EXPECT_EQ(got[i].volume, volume);
    if (!dev.tape) {
      EXPECT_EQ(got[i].end, plan.offset() + writes[i]);
    }
  }
  // A run of equal writes after the first: the count of volumes, at once.
  bool equal = writes.size() >= 2 && plan.Fits(writes[0]) && plan.Fits(writes[1]);
  for (size_t i = 2; i < writes.size(); ++i) equal = equal && writes[i] == writes[1];
  if (equal) {
    EXPECT_EQ(plan.VolumesFor(writes[0], writes[1], writes.size() - 1),
              static_cast<uint64_t>(plan.volume()));
  }
}

class DiskPlannerTest : public orvtest::SimTest {
 protected:
  std::string Vol(int n) const { return base_ + "." + std::to_string(n); }
  int Current() const {
    int n = 1;
    while (sim.HasFile(Vol(n + 1))) ++n;
    return n;
  }
  std::string base_;
};

TEST_F(DiskPlannerTest, EveryWriteLandsWhereThePlannerSaysOnDisk) {
  const uint32_t room256 = 256 * 1024 - ORV_DISK_LABEL_BYTES;
  const Case cases[] = {
      {"16 KiB records", "capacity=256", Series(512, 16384, 60)},
      {"records that fill a volume exactly", "capacity=256", Series(room256, room256, 3)},
      {"one byte past a volume's room", "capacity=256", Series(room256 + 1, 100, 3)},
      {"a small capacity raised to the least", "capacity=100", Series(512, 65536, 12)},
      {"a capacity rounded down to 64 KB", "capacity=1000", Series(100, 200000, 14)},
      {"capacity letter case and the last key win", "CAPACITY=2048;capacity=320", Series(1, 50000, 30)},
      {"a capacity with a space, a sign and a tail", "capacity= +320kb", Series(1, 70000, 12)},
      {"a negative capacity", "capacity=-5", Series(512, 65536, 9)},
      {"mixed lengths", "capacity=320", Mixed(120, 90000, 7)},
  };
  int set = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base_ = std::string(kDev) + std::to_string(set++) + "_";  // a set of the case's own
    const std::string archdev = "devname=" + base_ + ";dbtype=KTXn;" + c.options;
    Request req({archdev});
    void* h = orv_open(0, req.get(), 1, &err, 0);
    ASSERT_NE(h, nullptr) << err.text;
    std::vector<Landing> got;
    for (uint32_t n : c.writes) {
      std::string data(n, 'x');
      int r = orv_write(h, data.data(), static_cast<int>(n), &err, 0);
      got.push_back({r, Current(), sim.File(Vol(Current())).size()});
    }
    ASSERT_EQ(orv_close(h, 0, &err), 0) << err.text;
    ExpectPlanned(DescribeDevice(archdev), c.writes, got);
  }
}

class TapePlannerTest : public orvtest::TapeTest {};

TEST_F(TapePlannerTest, EveryWriteLandsWhereThePlannerSaysOnTape) {
  const Case cases[] = {
      {"block-sized records", "capacity=256;blocksize=4096", Series(512, 4096, 130)},
      {"a byte over a block", "capacity=256;blocksize=4096", Series(4097, 4097, 70)},
      {"64 KiB blocks", "capacity=1024;blocksize=65536", Series(100, 70000, 20)},
      {"small blocks", "capacity=256;blocksize=512", Series(512, 1000, 400)},
      {"the most a volume takes", "capacity=256;blocksize=4096",
       Series(256 * 1024 - 3 * 4096, 256 * 1024 - 3 * 4096 + 1, 2)},
      {"mixed lengths", "capacity=320;blocksize=8192", Mixed(80, 40000, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archdev = orvtest::TapeArchdev("attended=1;" + c.options);
    carts.clear();
    AddCartridges(40);
    OperatorServes();
    drive.Eject();
    drive.Load(carts[0]);
    host.messages.clear();
    Request req({archdev});
    void* h = orv_open(0, req.get(), 1, &err, 0);
    ASSERT_NE(h, nullptr) << err.text;
    std::vector<Landing> got;
    for (uint32_t n : c.writes) {
      std::string data(n, 'x');
      int r = orv_write(h, data.data(), static_cast<int>(n), &err, 0);
      int volume = 1;
      for (const orvtest::Message& m : host.messages)
        if (m.id == ORV_MSG_VOLUME_WRITING) volume = std::stoi(m.args.at(0));
      got.push_back({r, volume, 0});
    }
    ASSERT_EQ(orv_close(h, 0, &err), 0) << err.text;
    ExpectPlanned(DescribeDevice(archdev), c.writes, got);
  }
}

}  // namespace
