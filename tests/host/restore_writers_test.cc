// Restore into one file by its two writers (one placer thread, or each
// stripe's own thread) and into a pipe, round-tripping byte-exact; and a
// write, a reserve or a close failing under either writer, which ends the
// run with the file and the reason and leaves no output behind. The
// library is the real one, loaded from beside this program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "binding/job.h"
#include "console/progress.h"
#include "disk_job.h"
#include "fault_host_os.h"
#include "format/stream_format.h"
#include "platform/platform.h"
#include "positioned_source.h"
#include "run/backup.h"
#include "run/restore.h"
#include "run/restore_output.h"

namespace fs = std::filesystem;
using namespace orvhost;

namespace {

using Medium = DataSink::Medium;
using Op = FaultHostOs::Op;

// Input bytes that differ at every offset a record boundary could hide.
std::string MakeInput(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 11);
  return s;
}

class StringSource : public PositionedSource {
 public:
  explicit StringSource(const std::string& s) : s_(s) {}
  bool CanReadAt() const override { return true; }
  long long ReadAt(void* buf, size_t n, uint64_t offset) override {
    if (offset >= s_.size()) return 0;
    n = std::min<size_t>(n, s_.size() - static_cast<size_t>(offset));
    std::memcpy(buf, s_.data() + offset, n);
    return static_cast<long long>(n);
  }

 private:
  const std::string& s_;
};

// The threads that wrote a file, which outlive the file's sink.
class Writers {
 public:
  void Note() {
    std::lock_guard<std::mutex> hold(mu_);
    ids_.insert(std::this_thread::get_id());
  }
  size_t count() const {
    std::lock_guard<std::mutex> hold(mu_);
    return ids_.size();
  }

 private:
  mutable std::mutex mu_;
  std::set<std::thread::id> ids_;
};

// A created file that says it lies on `medium` (or, as a pipe, offers no
// positioned writes), and notes which threads wrote it.
class SeenSink : public DataSink {
 public:
  SeenSink(std::unique_ptr<DataSink> inner, Medium medium, bool pipe, Writers* writers)
      : inner_(std::move(inner)), medium_(medium), pipe_(pipe), writers_(writers) {}
  bool Write(const void* buf, size_t n) override {
    writers_->Note();
    return inner_->Write(buf, n);
  }
  bool CanWriteAt() const override { return !pipe_ && inner_->CanWriteAt(); }
  bool WriteAt(const void* buf, size_t n, uint64_t offset) override {
    writers_->Note();
    return inner_->WriteAt(buf, n, offset);
  }
  Medium medium() const override { return medium_; }
  bool Reserve(uint64_t size) override { return inner_->Reserve(size); }
  bool Sync() override { return inner_->Sync(); }
  bool Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<DataSink> inner_;
  Medium medium_;
  bool pipe_;
  Writers* writers_;
};

// Creates every new file as a SeenSink.
class MediumHostOs : public HostOsWrapper {
 public:
  MediumHostOs(HostOs* inner, Medium medium, bool pipe)
      : HostOsWrapper(inner), medium_(medium), pipe_(pipe) {}
  std::unique_ptr<DataSink> CreateNewFile(const std::string& path,
                                          std::string* why) override {
    std::unique_ptr<DataSink> inner = HostOsWrapper::CreateNewFile(path, why);
    if (!inner) return nullptr;
    return std::make_unique<SeenSink>(std::move(inner), medium_, pipe_, &writers_);
  }
  size_t writers() const { return writers_.count(); }

 private:
  Medium medium_;
  bool pipe_;
  Writers writers_;
};

class RestoreWriters : public orvtest::DiskJobTest<> {
 protected:
  // Backs `input` up onto `stripes` stripes of `record`-byte records.
  void BackUp(const std::string& input, int stripes, uint32_t record) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    BackupOptions opt;
    opt.record = record;
    opt.input = "generated";
    Job job;
    ASSERT_TRUE(StartJob(&job, stripes));
    StringSource src(input);
    std::string summary;
    ASSERT_EQ(BackupStream(&job, opt, input.size(), &src, &summary), kExitOk);
  }
  // The restore as the command makes it: OUT.partial, the stream, and
  // the commit or the discard. The exit status; the failure in *why.
  int Restore(HostOs* os, int stripes, std::string* why) {
    fs::remove(Out());
    ScopedHostOs seam(os);
    RestoreOutput out(Out(), false);
    if (!out.Open(why)) return -1;
    Job job;
    if (!StartJob(&job, stripes)) return -1;
    std::string summary;
    int status = RestoreStream(&job, out.sink(), Out() + ".partial", "restore", &summary);
    *why = job.FirstFailure();
    if (status != kExitOk) {
      out.Discard();
      return status;
    }
    if (!out.Commit(why)) return kExitFatal;
    return status;
  }
  std::string Out() const { return (fs::path(dir_) / "out.bin").string(); }
  std::string Restored() const {
    std::ifstream f(Out(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
};

struct Kind {
  const char* name;
  Medium medium;
  bool pipe;
  bool stripes_write;  // with more than one stripe
};
const Kind kKinds[] = {
    {"file, one placer", Medium::kUnknown, false, false},
    {"file, the stripes' threads", Medium::kHugePageMemory, false, true},
    {"file, reserved first", Medium::kExtentDisk, false, true},
    {"pipe, in order", Medium::kUnknown, true, false},
};

TEST_F(RestoreWriters, EveryWriterRoundTripsByteExact) {
  for (uint32_t record : {4096u, 65536u}) {
    const uint64_t room = PayloadCapacity(record);
    // Records enough for every stripe, the last one short.
    const std::string input = MakeInput(static_cast<size_t>(room * 37 + 123));
    for (int stripes : {1, 2, 4}) {
      BackUp(input, stripes, record);
      for (const Kind& k : kKinds) {
        SCOPED_TRACE(std::string(k.name) + ", " + std::to_string(stripes) +
                     " stripes, records of " + std::to_string(record));
        MediumHostOs os(PlatformHostOs(), k.medium, k.pipe);
        std::string why;
        ASSERT_EQ(Restore(&os, stripes, &why), kExitOk) << why;
        EXPECT_TRUE(Restored() == input) << "the restored bytes differ";
        const size_t writers = k.stripes_write && stripes > 1 ? stripes : 1;
        EXPECT_EQ(os.writers(), writers);
      }
    }
  }
}

TEST_F(RestoreWriters, AFailingWriteReserveOrCloseEndsTheRunAndLeavesNoOutput) {
  struct Case {
    const char* what;
    Medium medium;
    FaultHostOs::Fault fault;
    const char* says;  // in the failure, with the file's name
  } cases[] = {
      {"a full disk at the 5th write, one placer", Medium::kUnknown,
       {Op::kWrite, ".partial", 5, ENOSPC}, "writing the restored data to"},
      {"a full disk at the 5th write, the stripes writing", Medium::kHugePageMemory,
       {Op::kWrite, ".partial", 5, ENOSPC}, "writing the restored data to"},
      {"a full disk from the 3rd write on, the stripes writing", Medium::kHugePageMemory,
       {Op::kWrite, ".partial", 3, ENOSPC, true}, "writing the restored data to"},
      {"a full disk at the reserve", Medium::kExtentDisk,
       {Op::kReserve, ".partial", 1, ENOSPC}, "writing the restored data to"},
      {"EIO at the close, the stripes writing", Medium::kHugePageMemory,
       {Op::kClose, ".partial", 1, EIO}, "closing"},
  };
  const uint32_t record = 16384;
  const std::string input = MakeInput(static_cast<size_t>(PayloadCapacity(record) * 40));
  const int stripes = 4;
  BackUp(input, stripes, record);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FaultHostOs faults(PlatformHostOs());
    faults.Add(c.fault);
    MediumHostOs os(&faults, c.medium, false);
    std::string why;
    EXPECT_EQ(Restore(&os, stripes, &why), kExitFatal);
    EXPECT_TRUE(faults.fired());
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
    EXPECT_NE(why.find("out.bin.partial"), std::string::npos) << why;
    EXPECT_NE(why.find(ErrnoText(c.fault.error)), std::string::npos) << why;
    EXPECT_FALSE(fs::exists(Out()));
    EXPECT_FALSE(fs::exists(Out() + ".partial"));
  }
}

}  // namespace
