// Every OS call of a backup and of its restore failed in turn. The scenario
// is first run clean, counting the calls of each operation; then, for every
// operation and every N up to its count, the Nth call fails, once and from
// then on, with each error class that call can meet. Whatever happens, the
// library must not crash, spin or wait without asking the host's cancel
// callback; every failure it returns carries a message of its own; every OS
// handle it opened is closed once the stripe is, and never closed again
// where the OS released it at a failed close (the posix rule); and a
// restore gives back the bytes written or fails with a message, never other
// bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "diag/trace.h"
#include "orvbr.h"
#include "osapi/fault/fault_os.h"
#include "osapi/sim/sim_os.h"
#include "osapi/sim/sim_tape.h"
#include "support/counting_os.h"
#include "support/fixtures.h"
#include "support/recording_host.h"

namespace {

using Op = orv::FaultOs::Op;
using Fault = orv::FaultOs::Fault;
using orvtest::CountingOs;
using orvtest::RecordingHost;
using orvtest::Request;

// Disk under each close rule (a failed close leaves the handle open, or has
// released it as posix close() does), and tape.
enum class Media { kDisk, kDiskPosixClose, kTape };
bool IsDisk(Media m) { return m != Media::kTape; }
enum class Phase { kBackup, kRestore };

struct ErrorClass {
  const char* name;
  uint32_t code;
  int partial;  // -1: the call fails with the code; else it moves this many
};

struct CallClasses {
  Op op;
  std::vector<ErrorClass> disk, tape;
};

// The ways each call can fail, on disk and on tape. A call the scenario
// makes that has no entry here fails the test: the table must keep up.
// Tape makes no sync: an entry for it would be a fault.
const std::vector<CallClasses>& Classes() {
  static const std::vector<CallClasses> kTable = {
      {Op::kCreate,
       {{"not found", 2, -1}, {"access denied", 5, -1},
        {"sharing violation", 32, -1}},
       {{"not found", 2, -1}, {"access denied", 5, -1}, {"busy", 170, -1}}},
      {Op::kRead,
       {{"end of file", 38, -1}, {"I/O error", 1117, -1},
        {"interrupted", 995, -1}, {"short", 0, 4096}, {"nothing", 0, 0}},
       {{"I/O error", 1117, -1}, {"interrupted", 995, -1},
        {"filemark", 1101, -1}, {"no data", 1104, -1},
        {"bad block length", 1106, -1}}},
      {Op::kWrite,
       {{"disk full", 112, -1}, {"interrupted", 995, -1},
        {"I/O error", 1117, -1}, {"no code", 0, -1}, {"short", 0, 4096},
        {"nothing", 0, 0}},
       {{"I/O error", 1117, -1}, {"interrupted", 995, -1},
        {"end of tape assumed", 0, -1}, {"end of media", 1100, -1}}},
      {Op::kClose,
       {{"interrupted", 995, -1}, {"invalid handle", 6, -1},
        {"I/O error", 1117, -1}},
       {{"interrupted", 995, -1}, {"invalid handle", 6, -1},
        {"I/O error", 1117, -1}}},
      {Op::kFreeSpace,
       {{"access denied", 5, -1}, {"path not found", 3, -1}},
       {}},
      {Op::kFileSize, {{"I/O error", 1117, -1}}, {}},
      {Op::kAttributes, {{"fails", 0, -1}}, {}},
      {Op::kCurrentDirectory, {{"fails", 0, -1}}, {{"fails", 0, -1}}},
      {Op::kTapeStatus,
       {},
       {{"not ready", 21, -1}, {"no media", 1112, -1},
        {"media changed", 1110, -1}, {"I/O error", 1117, -1}}},
      {Op::kGetTapeParams, {}, {{"I/O error", 1117, -1}, {"not ready", 21, -1}}},
      {Op::kSetTapeParams,
       {},
       {{"I/O error", 1117, -1}, {"bad parameter", 87, -1}}},
      {Op::kTapemark,
       {},
       {{"I/O error", 1117, -1}, {"write protected", 19, -1}}},
      // An unload that finds the drive empty has nothing left to do, so
      // "no media" is no failure of it.
      {Op::kPrepareTape, {}, {{"I/O error", 1117, -1}, {"not ready", 21, -1}}},
      {Op::kProcessTimes, {{"fails", 0, -1}}, {{"fails", 0, -1}}},
      // fsync reports write-back failures (EIO), a full disk or quota on
      // file systems that allocate late, and may be interrupted.
      {Op::kSync,
       {{"I/O error", 1117, -1}, {"disk full", 112, -1}, {"interrupted", 995, -1}},
       {}},
  };
  return kTable;
}

constexpr int kTapeBlock = 16384;
constexpr int kTapes = 5;
constexpr uint64_t kCallsPerSecond = 20;

// Records of awkward lengths, three 256 KB volumes' worth, distinct bytes.
std::vector<std::string> Records() {
  static const int kLengths[] = {120000, 1, 0, 70000, 65536, 150000,
                                 7,      90000, 8191, 60000};
  std::vector<std::string> out;
  uint32_t x = 20260101;
  for (int len : kLengths) {
    std::string r(static_cast<size_t>(len), '\0');
    for (char& c : r) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 23);
    }
    out.push_back(r);
  }
  return out;
}

// Each record with every byte inverted.
const std::vector<std::string>& Complements() {
  static const std::vector<std::string> kInverse = [] {
    std::vector<std::string> out = Records();
    for (std::string& r : out)
      for (char& c : r) c = static_cast<char>(~c);
    return out;
  }();
  return kInverse;
}

std::string ArchDev(Media m, int mode) {
  if (IsDisk(m)) return "devname=C:\\work\\sweep;dbtype=KTXn;capacity=256";
  return std::string("devname=\\\\.\\Tape0;dbtype=KTXn;capacity=256;blocksize=") +
         std::to_string(kTapeBlock) + (mode == 1 ? ";attended=0" : ";attended=1") +
         ";stacker=" + std::to_string(kTapes);
}

// What a backup left on its media.
struct Image {
  std::map<std::string, std::string> files;
  std::vector<std::vector<orv::SimCartridge::Record>> tapes;
};

struct Outcome {
  bool ok = false;      // every call returned success
  size_t accepted = 0;  // records the backup took
};

// One stripe's backup or restore on a fresh simulator, watched.
class World {
 public:
  World(Media media, const Image* image, const std::string& context,
        uint64_t cancel_at_ms, const CountingOs::Limits& limits)
      : media_(media), context_(context), cancel_at_(cancel_at_ms),
        limits_(limits) {
    orvtest::ForgetTraceRepeats();
    sim_.SetFailedCloseReleases(media == Media::kDiskPosixClose);
    watch_.SetLimits(limits);
    host_.cancel = [this] {
      watch_.NoteCancelPoll();
      return sim_.elapsed_ms() >= cancel_at_;
    };
    if (media == Media::kTape) {
      tapes_.reset(new orv::SimTape(sim_));
      drive_ = &tapes_->AddDrive("Tape0");
      drive_->stacker_delay_ms = 5000;
      for (int i = 0; i < kTapes; ++i) {
        carts_.push_back(&tapes_->AddCartridge("cart" + std::to_string(i + 1)));
        if (image && static_cast<size_t>(i) < image->tapes.size())
          carts_.back()->records = image->tapes[static_cast<size_t>(i)];
      }
      drive_->SetStacker(carts_);
    } else if (image) {
      for (const auto& f : image->files) sim_.SetFile(f.first, f.second);
    }
  }
  ~World() { orvtest::ForgetTraceRepeats(); }

  orv::FaultOs& faults() { return faults_; }
  const std::vector<std::string>& problems() const { return problems_; }
  bool stopped() const { return stopped_; }
  const std::string& first_failure() const { return first_failure_; }
  uint64_t elapsed_ms() const { return sim_.elapsed_ms(); }

  Image Save() const {
    Image img;
    for (int v = 1; v <= 20; ++v) {
      std::string name = "C:\\work\\sweep." + std::to_string(v);
      if (sim_.HasFile(name)) img.files[name] = sim_.File(name);
    }
    for (const orv::SimCartridge* c : carts_) img.tapes.push_back(c->records);
    return img;
  }

  Outcome Backup(const std::vector<std::string>& records) {
    Outcome o;
    void* h = Open(1);
    if (!h) return o;
    bool ok = true;
    for (; o.accepted < records.size(); ++o.accepted) {
      const std::string& r = records[o.accepted];
      if (Call("orv_write", [&] {
            return orv_write(h, r.data(), static_cast<int>(r.size()), &err_, 0);
          }) != 0) {
        ok = false;
        break;
      }
    }
    if (stopped_) return o;
    if (Close(h) != 0) ok = false;
    o.ok = ok;
    return o;
  }

  // Reads the first `count` records back with their lengths. With
  // must_succeed, anything but all of them, whole, is a fault.
  void Restore(const std::vector<std::string>& records, size_t count,
               bool must_succeed) {
    bool ok = false;
    if (void* h = Open(0)) {
      ok = true;
      for (size_t i = 0; i < count && ok; ++i) {
        const std::string& want = records[i];
        // Unlike the record in every byte, so that bytes not copied show.
        std::string back = Complements()[i];
        if (Call("orv_read", [&] {
              return orv_read(h, &back[0], static_cast<int>(back.size()), &err_, 0);
            }) != 0) {
          ok = false;
        } else if (back != want) {
          Problem("orv_read of record " + std::to_string(i) +
                  " succeeded with other bytes");
          ok = false;
        }
      }
      if (stopped_) return;
      if (Close(h) != 0) ok = false;
    }
    if (must_succeed && !ok && !stopped_)
      Problem("the backup succeeded, its restore failed: " + first_failure_);
  }

  // The checks that hold whenever the world ends.
  void Finish() {
    for (const std::string& m : watch_.handle_misuse()) Problem(m);
    uint64_t waited = watch_.max_sleep_without_poll_ms();
    if (waited > 1000)
      Problem("slept " + std::to_string(waited) +
              " ms without asking the host's cancel callback");
    // Beyond the work itself, a wait asks the OS a few things a second.
    const uint64_t seconds = watch_.slept_ms() / 1000;
    if (!stopped_ && limits_.calls_between_sleeps &&
        watch_.calls() > limits_.calls_between_sleeps + kCallsPerSecond * seconds)
      Problem(std::to_string(watch_.calls()) + " OS calls in " +
              std::to_string(seconds) + " virtual seconds");
  }

  int calls(Op op) const { return faults_.calls(op); }
  uint64_t os_calls() const { return watch_.calls(); }

 private:
  void Problem(const std::string& what) {
    problems_.push_back(context_ + ": " + what);
  }

  size_t ErrorCount() const {
    size_t n = 0;
    for (const orvtest::Message& m : host_.messages)
      if (!m.notice) ++n;
    return n;
  }

  // Runs one entry point; a failure must come with a message reported
  // during the call, and that message must be what ErrorInfo holds.
  template <typename F>
  int Call(const char* name, F call) {
    if (stopped_) return -1;
    size_t before = ErrorCount();
    std::snprintf(err_.text, sizeof err_.text, "stale");
    err_.length = 5;
    int r = call();
    if (!watch_.aborted().empty()) {
      Problem(std::string(name) + " stopped: " + watch_.aborted());
      stopped_ = true;
      return -1;
    }
    if (r != 0) {
      if (first_failure_.empty())
        first_failure_ = std::string(name) + ": " + err_.text;
      if (ErrorCount() == before) {
        Problem(std::string(name) + " failed without a message (ErrorInfo: " +
                err_.text + ")");
      } else {
        const orvtest::Message m = host_.errors().back();
        std::string text = RecordingHost::Formatted(m.id, m.args);
        if (text != err_.text)
          Problem(std::string(name) + " failed with " + text +
                  " but ErrorInfo holds " + err_.text);
      }
    }
    return r;
  }

  void* Open(int mode) {
    req_.reset(new Request({ArchDev(media_, mode)}));
    void* h = nullptr;
    Call("orv_open", [&] {
      h = orv_open(0, req_->get(), mode, &err_, 0);
      return h ? 0 : -1;
    });
    if (!h && !stopped_) HandlesClosed("after a failed orv_open");
    return h;
  }

  int Close(void* h) {
    int r = Call("orv_close", [&] { return orv_close(h, 0, &err_); });
    if (!stopped_) HandlesClosed("after orv_close");
    return r;
  }

  void HandlesClosed(const char* when) {
    for (const std::string& name : watch_.unclosed())
      Problem(std::string("handle of ") + name + " still open " + when);
  }

  Media media_;
  std::string context_;
  uint64_t cancel_at_;
  CountingOs::Limits limits_;
  orv::SimOs sim_;
  orv::FaultOs faults_{&sim_};
  CountingOs watch_{&faults_};
  orv::ScopedOs guard_{&watch_};
  std::unique_ptr<orv::SimTape> tapes_;
  orv::SimTapeDrive* drive_ = nullptr;
  std::vector<orv::SimCartridge*> carts_;
  RecordingHost host_;
  ErrorInfo err_{};
  std::unique_ptr<Request> req_;
  std::vector<std::string> problems_;
  bool stopped_ = false;
  std::string first_failure_;  // the first failing call and its message
};

struct Clean {
  Image image;
  int calls[2][orv::FaultOs::kOpCount] = {};  // by phase
  uint64_t os_calls = 0;
  uint64_t elapsed_ms = 0;
};

class FaultSweep : public ::testing::TestWithParam<Media> {
 protected:
  void SetUp() override { records_ = Records(); }

  CountingOs::Limits Limits() const {
    CountingOs::Limits l;
    // A fault may make the library do its work again, not without end.
    l.calls_between_sleeps = 4 * clean_.os_calls + 1000;
    l.slept_ms = CancelAt() + 60000;
    return l;
  }
  // The host asks to stop two minutes (virtual) after a clean run ends.
  uint64_t CancelAt() const { return clean_.elapsed_ms + 120000; }

  void RunClean() {
    const uint64_t never = UINT64_MAX / 2;
    Outcome o;
    std::string failure;
    {
      World w(GetParam(), nullptr, "clean backup", never, CountingOs::Limits{});
      o = w.Backup(records_);
      w.Finish();
      failure = w.first_failure();
      problems_ = w.problems();
      for (int op = 0; op < orv::FaultOs::kOpCount; ++op)
        clean_.calls[0][op] = w.calls(static_cast<Op>(op));
      clean_.os_calls += w.os_calls();
      clean_.elapsed_ms = w.elapsed_ms();
      clean_.image = w.Save();
    }
    ASSERT_TRUE(o.ok) << failure << "\n" << Join(problems_);
    // The switches between volumes are what the sweep is most about.
    size_t volumes = clean_.image.files.size();
    for (const auto& t : clean_.image.tapes) volumes += t.empty() ? 0 : 1;
    ASSERT_GE(volumes, 3u);
    World w(GetParam(), &clean_.image, "clean restore", never, CountingOs::Limits{});
    w.Restore(records_, records_.size(), true);
    w.Finish();
    for (const std::string& p : w.problems()) problems_.push_back(p);
    for (int op = 0; op < orv::FaultOs::kOpCount; ++op)
      clean_.calls[1][op] = w.calls(static_cast<Op>(op));
    clean_.os_calls += w.os_calls();
    if (w.elapsed_ms() > clean_.elapsed_ms) clean_.elapsed_ms = w.elapsed_ms();
    ASSERT_TRUE(problems_.empty()) << Join(problems_);
  }

  // The clean run made the Nth call, so the faulted one makes it too.
  void Fired(World& w, const std::string& context) {
    if (w.faults().fired(0) == 0)
      problems_.push_back(context + ": the fault never fired");
  }

  void Take(const World& w) {
    for (const std::string& p : w.problems()) problems_.push_back(p);
  }

  // One fault in one phase, then the restore that shows what it left.
  void RunOne(Phase phase, const Fault& f, const std::string& context) {
    if (phase == Phase::kRestore) {
      World w(GetParam(), &clean_.image, context + ", in the restore", CancelAt(),
              Limits());
      w.faults().Add(f);
      w.Restore(records_, records_.size(), false);
      w.Finish();
      Take(w);
      Fired(w, context);
      return;
    }
    Outcome o;
    Image left;
    {
      World w(GetParam(), nullptr, context + ", in the backup", CancelAt(), Limits());
      w.faults().Add(f);
      o = w.Backup(records_);
      w.Finish();
      Take(w);
      Fired(w, context);
      if (w.stopped()) return;
      left = w.Save();
    }
    World w(GetParam(), &left, context + ", in the backup; the clean restore after it",
            CancelAt(), Limits());
    w.Restore(records_, o.accepted, o.ok);
    w.Finish();
    Take(w);
  }

  static std::string Join(const std::vector<std::string>& lines,
                          size_t most = 60) {
    std::string s;
    for (size_t i = 0; i < lines.size() && i < most; ++i) s += lines[i] + "\n";
    if (lines.size() > most)
      s += "... and " + std::to_string(lines.size() - most) + " more\n";
    return s;
  }

  std::vector<std::string> records_;
  Clean clean_;
  std::vector<std::string> problems_;
};

TEST_P(FaultSweep, EveryCallFailedInTurn) {
  ASSERT_NO_FATAL_FAILURE(RunClean());
  const Media media = GetParam();
  // Every operation the scenario calls is in the table, a new one too.
  for (int op = 0; op < orv::FaultOs::kOpCount; ++op) {
    if (clean_.calls[0][op] + clean_.calls[1][op] == 0) continue;
    bool listed = false;
    for (const CallClasses& cc : Classes())
      listed = listed || static_cast<int>(cc.op) == op;
    EXPECT_TRUE(listed) << orv::FaultOs::OpName(static_cast<Op>(op))
                        << " is called but never failed";
  }
  int runs = 0;
  for (Phase phase : {Phase::kBackup, Phase::kRestore}) {
    const int* counts = clean_.calls[phase == Phase::kBackup ? 0 : 1];
    for (const CallClasses& cc : Classes()) {
      const std::vector<ErrorClass>& classes = IsDisk(media) ? cc.disk : cc.tape;
      const int n_calls = counts[static_cast<int>(cc.op)];
      if (n_calls > 0) {
        ASSERT_FALSE(classes.empty())
            << "no error classes for " << orv::FaultOs::OpName(cc.op);
      }
      for (int n = 1; n <= n_calls; ++n) {
        for (const ErrorClass& ec : classes) {
          for (bool persistent : {false, true}) {
            Fault f{cc.op, "", n, ec.code, persistent, ec.partial};
            std::string context =
                std::string(orv::FaultOs::OpName(cc.op)) + " #" +
                std::to_string(n) + " " + ec.name + " (" +
                std::to_string(ec.code) + ") " +
                (persistent ? "from then on" : "once");
            RunOne(phase, f, context);
            ++runs;
          }
        }
      }
    }
  }
  EXPECT_TRUE(problems_.empty())
      << problems_.size() << " violations in " << runs << " runs:\n"
      << Join(problems_);
}

INSTANTIATE_TEST_SUITE_P(Media, FaultSweep,
                         ::testing::Values(Media::kDisk, Media::kDiskPosixClose,
                                           Media::kTape),
                         [](const ::testing::TestParamInfo<Media>& i) {
                           return i.param == Media::kDisk ? "MultiVolumeDisk"
                                  : i.param == Media::kDiskPosixClose
                                      ? "MultiVolumeDiskPosixClose"
                                      : "TapeWithStacker";
                         });

}  // namespace
