// Unit tests of orvhost's own reads against hostile read calls, of the
// replacement of a partial output a killed restore left, and of what a
// volume's file is judged to be when the system will not let it be read.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>
#endif

#include "binding/devices.h"
#include "set/diagnose.h"
#include "platform/platform.h"
#include "set/volume_file.h"

namespace fs = std::filesystem;

namespace orvhost {
namespace {

// A read call that answers from a script: each step either fails with an
// errno value or hands over at most `count` bytes of `data` (0: the end).
struct HostileRead {
  struct Step {
    int error;     // 0: a read of up to `count` bytes
    size_t count;
  };
  std::vector<Step> steps;
  Step then;  // after the script, for ever
  std::string data;
  size_t calls = 0;

  long long operator()(void* buf, size_t n, uint64_t offset) {
    Step s = calls < steps.size() ? steps[calls] : then;
    ++calls;
    if (s.error != 0) {
      errno = s.error;
      return -1;
    }
    if (offset >= data.size()) return 0;
    size_t k = std::min({n, s.count, data.size() - static_cast<size_t>(offset)});
    std::memcpy(buf, data.data() + offset, k);
    return static_cast<long long>(k);
  }
};

bool Never() { return false; }
bool Always() { return true; }

TEST(ReadFully, ContinuesShortReadsAndGivesUpOnlyAsBounded) {
  const std::string data = "0123456789abcdefghijklmnopqrstu";  // 31 bytes
  struct Case {
    const char* what;
    std::vector<HostileRead::Step> steps;
    HostileRead::Step then;
    size_t want;          // bytes asked, from offset 3
    long long result;     // the count, or -1
    int error;            // errno when -1
    size_t max_calls;     // the loop never spins beyond this
  } cases[] = {
      {"one byte at a time", {}, {0, 1}, 20, 20, 0, 20},
      {"odd short counts", {{0, 7}, {0, 3}, {0, 5}}, {0, 2}, 28, 28, 0, 16},
      {"interrupted a few times", {{EINTR, 0}, {0, 4}, {EINTR, 0}, {EINTR, 0}},
       {0, 64}, 20, 20, 0, 5},
      {"the file ends first", {}, {0, 6}, 40, 28, 0, 6},
      {"an I/O error midway", {{0, 5}, {EIO, 0}}, {0, 64}, 20, -1, EIO, 2},
      {"refused at once", {}, {EACCES, 0}, 20, -1, EACCES, 1},
      {"interrupted for ever", {}, {EINTR, 0},
       20, -1, EINTR, static_cast<size_t>(kInterruptedReadTries)},
      {"interrupted for ever after a part", {{0, 5}}, {EINTR, 0},
       20, -1, EINTR, static_cast<size_t>(kInterruptedReadTries) + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostileRead r;
    r.steps = c.steps;
    r.then = c.then;
    r.data = data;
    std::vector<char> buf(c.want, '\0');
    errno = 0;
    long long got = ReadFully(r, buf.data(), c.want, 3, Never);
    EXPECT_EQ(got, c.result);
    if (got < 0) {
      EXPECT_EQ(errno, c.error);
    } else {
      EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(got)),
                data.substr(3, static_cast<size_t>(got)));
    }
    EXPECT_LE(r.calls, c.max_calls);
  }
}

// Interruptions that keep coming between reads that move bytes are each
// repeated: only those in a row count towards giving up.
TEST(ReadFully, CountsOnlyInterruptionsInARow) {
  HostileRead r;
  r.data = std::string(300, 'x');
  for (int i = 0; i < 150; ++i) {
    for (int k = 0; k < kInterruptedReadTries - 1; ++k) r.steps.push_back({EINTR, 0});
    r.steps.push_back({0, 2});
  }
  r.then = {0, 2};
  std::vector<char> buf(300);
  EXPECT_EQ(ReadFully(r, buf.data(), buf.size(), 0, Never), 300);
}

TEST(ReadFully, AnInterruptEndsTheReadBeforeAnotherCall) {
  HostileRead r;
  r.data = "abcdef";
  r.then = {EINTR, 0};
  char buf[6];
  errno = 0;
  EXPECT_EQ(ReadFully(r, buf, sizeof buf, 0, Always), -1);
  EXPECT_EQ(errno, EINTR);
  EXPECT_EQ(r.calls, 0u);
}

TEST(ReadFully, AReadThatClaimsMoreThanAskedIsAnError) {
  HostileRead r;
  r.data = std::string(64, 'y');
  r.then = {0, 64};
  auto liar = [&r](void* buf, size_t n, uint64_t off) -> long long {
    long long got = r(buf, n, off);
    return got > 0 ? got + 1 : got;
  };
  char buf[8];
  errno = 0;
  EXPECT_EQ(ReadFully(liar, buf, sizeof buf, 0, Never), -1);
  EXPECT_EQ(errno, EIO);
}

TEST(ErrnoText, NamesTheErrorsOfNetworkAndQuotaFileSystems) {
#ifndef _WIN32  // Windows' C library has neither
  EXPECT_EQ(ErrnoText(ESTALE), "a stale file handle: the network file system lost the file");
  EXPECT_EQ(ErrnoText(EDQUOT), "the disk quota is exceeded");
#endif
#ifdef ENOTCONN
  EXPECT_EQ(ErrnoText(ENOTCONN), "the file system is no longer connected");
#endif
  EXPECT_EQ(ErrnoText(ENOENT), std::strerror(ENOENT));
}

class IoFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("orvhost-io-" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path Write(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  static std::string Contents(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  fs::path dir_;
};

TEST_F(IoFileTest, APartialOutputOfOursIsRemovedAndNothingElse) {
  std::string why;
  EXPECT_EQ(RemoveLeftover(dir_ / "out.partial", &why), Leftover::kNone);

  fs::path ours = Write("out.partial", "left by a killed restore");
  EXPECT_EQ(RemoveLeftover(ours, &why), Leftover::kRemoved) << why;
  EXPECT_FALSE(fs::exists(ours));

  fs::create_directory(dir_ / "folder.partial");
  why.clear();
  EXPECT_EQ(RemoveLeftover(dir_ / "folder.partial", &why), Leftover::kRefused);
  EXPECT_NE(why.find("directory"), std::string::npos) << why;
  EXPECT_TRUE(fs::is_directory(dir_ / "folder.partial"));
}

// A restore's own output, as RestoreOutput makes and holds it, is no
// leftover while the restore runs.
TEST_F(IoFileTest, ARunningRestoresOutputIsNoLeftover) {
  fs::path out = dir_ / "out.partial";
  std::string why;
  std::unique_ptr<DataSink> sink = CreateNewFile(out.string(), &why);
  ASSERT_TRUE(sink) << why;
  OutputHold hold;
  hold.Take(out);
  EXPECT_EQ(RemoveLeftover(out, &why), Leftover::kRefused);
  EXPECT_TRUE(fs::exists(out));
  sink.reset();
  hold.Release();
  EXPECT_EQ(RemoveLeftover(out, &why), Leftover::kRemoved) << why;
}

#ifdef _WIN32
#define POSIX_ONLY(what) GTEST_SKIP() << what << " are posix's; not on Windows"
#else
#define POSIX_ONLY(what)
#endif

TEST_F(IoFileTest, LinksFifosOtherUsersFilesAndHeldFilesAreRefused) {
  POSIX_ONLY("symbolic links, FIFOs and flock");
#ifndef _WIN32
  fs::path target = Write("precious", "keep me");
  fs::path link = dir_ / "link.partial";
  fs::create_symlink(target, link);
  fs::path fifo = dir_ / "fifo.partial";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::path held = Write("held.partial", "being written");
  int holder = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  struct Case {
    fs::path path;
    const char* says;
  } cases[] = {
      {link, "symbolic link"},
      {fifo, "a FIFO"},
      {held, "being written by another restore"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    std::string why;
    EXPECT_EQ(RemoveLeftover(c.path, &why), Leftover::kRefused);
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
    std::error_code ec;
    EXPECT_TRUE(fs::exists(fs::symlink_status(c.path, ec)));
  }
  EXPECT_EQ(Contents(target), "keep me");
  EXPECT_EQ(Contents(held), "being written");
  ::close(holder);
  // Once its holder has gone, the same file is a leftover like any other.
  std::string why;
  EXPECT_EQ(RemoveLeftover(held, &why), Leftover::kRemoved) << why;
#endif
}

TEST_F(IoFileTest, AnotherUsersFileIsRefused) {
  POSIX_ONLY("file owners by uid");
#ifndef _WIN32
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  fs::path theirs = Write("theirs.partial", "not yours");
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  std::string why;
  EXPECT_EQ(RemoveLeftover(theirs, &why), Leftover::kRefused);
  EXPECT_NE(why.find("belongs to another user"), std::string::npos) << why;
  EXPECT_EQ(Contents(theirs), "not yours");
#endif
}

// Only a name the system says is not there is missing; a name it cannot
// resolve is an error of the run, and says why.
TEST_F(IoFileTest, AVolumeTheSystemCannotResolveIsAnIoErrorNotMissing) {
  POSIX_ONLY("symbolic link loops");
#ifndef _WIN32
  Device dev = DescribeDevice("devname=" + (dir_ / "stripe0").string());
  fs::create_symlink(dir_ / "stripe0.2", dir_ / "stripe0.1");
  fs::create_symlink(dir_ / "stripe0.1", dir_ / "stripe0.2");  // a loop
  Write("stripe0.3", "VOL1 and not much else");
  struct Case {
    int volume;
    bool io_error;
    const char* says;
  } cases[] = {
      {1, true, "cannot be examined: "},
      {3, false, "stripe0.3: shorter than its labels"},
      {4, false, "stripe0.4 is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume);
    VolumeFinding f = DiagnoseVolume(dev, 0, c.volume, 0, 16384, 2);
    EXPECT_EQ(f.io_error, c.io_error) << f.text;
    EXPECT_NE(f.text.find(c.says), std::string::npos) << f.text;
  }
  EXPECT_NE(DiagnoseVolume(dev, 0, 1, 0, 16384, 2).text.find(std::strerror(ELOOP)),
            std::string::npos);
#endif
}

}  // namespace
}  // namespace orvhost
