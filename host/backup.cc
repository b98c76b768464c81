/*
 * Splits one input into sealed records and writes them as parallel stripes through the library.
 * The calling thread reads, hashes and deals records in turn to one bounded queue per stripe, and
 * a thread per stripe drains its queue into its own library handle. Failures meet in the shared
 * Job, which both sides poll. Closing the queues tells the stripes that the totals are final. On
 * disk the volumes are built in a staging folder under a lock and replace the previous set only
 * after every stripe has closed without error.
 */
#include "backup.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <system_error>
#include <thread>

#include "bounded_queue.h"
#include "console.h"
#include "job.h"
#include "operator.h"
#include "progress.h"
#include "staging.h"
#include "trace_route.h"
#include "waits.h"

namespace fs = std::filesystem;

namespace orvhost {
namespace {

using Record = std::vector<uint8_t>;

// What the end records say; filled by the reader before it closes the
// queues, read by the stripes after their queue is drained.
struct Totals {
  // Stays false when the reader stops early, which keeps the stripes from writing end records.
  bool complete = false;
  uint64_t bytes = 0;
  uint64_t records = 0;
  uint8_t hash[16] = {};
};

// The clock is mixed in so that ids differ between runs even where random_device yields a fixed
// sequence.
uint64_t NewBackupId() {
  std::random_device rd;
  uint64_t t = static_cast<uint64_t>(
      std::chrono::system_clock::now().time_since_epoch().count());
  return (static_cast<uint64_t>(rd()) << 32) ^ rd() ^ t;
}

// Reads until n bytes are in or the input ends; -1 on a read error.
long long ReadFull(DataSource* src, uint8_t* buf, size_t n) {
  // A pipe may return less than asked for; looping here means that only the end of the input can
  // make a record short.
  size_t got = 0;
  while (got < n) {
    long long r = src->Read(buf + got, n - got);
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<long long>(got);
}

// Good for one Run, as the queues are appended to and never reset. It keeps a pointer to the job
// and a reference to the options, so both must outlive it.
class Backup {
 public:
  Backup(Job* job, const BackupOptions& opt, uint64_t input_size)
      : job_(job),
        opt_(opt),
        id_(NewBackupId()),
        input_size_(input_size),
        progress_("backup", job->stripes(), input_size) {}

  // The exit status; on success Summary() is the closing line.
  int Run(DataSource* src);
  std::string Summary() const { return summary_; }

 private:
  void DriveStripe(int i);
  bool ReadInput(DataSource* src);

  Job* job_;
  const BackupOptions& opt_;
  uint64_t id_;
  uint64_t input_size_;
  Progress progress_;
  std::vector<std::unique_ptr<BoundedQueue<Record>>> queues_;
  // Each stripe thread writes only its own element, and Run reads them after the joins, so no lock
  // is needed.
  std::vector<int> last_volume_;
  Totals totals_;
  std::string summary_;
};

// Runs on the stripe's own thread: open, stream header, records, end record, close. Once the open
// has succeeded every path reaches the close, also after a failed write.
void Backup::DriveStripe(int i) {
  SetThreadStripe(i);
  const Device& dev = job_->device(i);
  const OrvApi& api = job_->api();
  BoundedQueue<Record>& queue = *queues_[static_cast<size_t>(i)];
  VolumePlanner plan(dev.capacity, dev.tape, dev.blocksize);
  ErrorInfo err;
  ClearError(&err);
  void* h;
  {
    LibraryCall call(LibraryCall::kOpen, dev);
    h = api.open(i, job_->request(), 1, &err, 0);
  }
  if (!h) {
    job_->Fail(Where(i, 1) + ": " + job_->LibraryText(err, nullptr));
    // Nobody will pop from this queue any more, so it is given up to let the reader's Push fail
    // instead of waiting for room.
    queue.Abandon();
    return;
  }
  int volume = 1;
  auto write = [&](const uint8_t* p, uint32_t n) {
    if (dev.tape) {
      volume = progress_.Volume(i);  // tape volumes come from the notices
    } else {
      // The volume is worked out before the write, so that an error message names the volume the
      // record was meant for.
      volume = plan.Place(n);
      progress_.SetVolume(i, volume);
    }
    ClearError(&err);
    LibraryCall call(LibraryCall::kWrite, dev);
    if (api.write(h, p, n, &err, 0) == 0) return true;
    job_->Fail(Where(i, volume) + ": " + job_->LibraryText(err, h));
    queue.Abandon();
    return false;
  };

  StreamHeader hdr;
  hdr.backup_id = id_;
  hdr.stripe = static_cast<uint32_t>(i);
  hdr.stripes = static_cast<uint32_t>(job_->stripes());
  hdr.record_size = opt_.record;
  hdr.capacity = dev.capacity;
  hdr.blocksize = dev.tape ? dev.blocksize : 0;
  hdr.input_size = input_size_;
  hdr.created = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch()).count());
  uint8_t head[kHeaderSize];
  EncodeHeader(hdr, head);
  bool ok = write(head, kHeaderSize);

  uint64_t mine = 0;
  Record rec;
  while (ok && queue.Pop(&rec)) {
    if (job_->Failed() || CancelRequested()) break;
    // The full record size is written even for a short last payload, while progress counts the
    // payload alone.
    ok = write(rec.data(), opt_.record);
    if (ok) {
      ++mine;
      progress_.AddBytes(PayloadLength(rec.data()));
    }
  }
  // A read error, a cancel or a failure seen by now leaves the stripe without an end record. The
  // totals are the same in each stripe, but stripe_records is its own: 7 records over 3 stripes
  // give 3, 2 and 2.
  if (ok && totals_.complete && !job_->Failed() && !CancelRequested()) {
    StreamEnd end;
    end.stripe = static_cast<uint32_t>(i);
    end.backup_id = id_;
    end.total_bytes = totals_.bytes;
    end.total_records = totals_.records;
    end.stripe_records = mine;
    std::copy(totals_.hash, totals_.hash + 16, end.hash);
    Record tail(opt_.record);
    EncodeEnd(end, tail.data(), opt_.record);
    write(tail.data(), opt_.record);
  }
  ClearError(&err);
  LibraryCall call(LibraryCall::kClose, dev);
  if (api.close(h, 0, &err) != 0)
    job_->Fail(Where(i, volume) + ": closing the stripe: " +
               job_->LibraryText(err, nullptr));
  // Asked again for tape, because the last write or the close may have changed the volume after
  // the number was last fetched.
  last_volume_[static_cast<size_t>(i)] = dev.tape ? progress_.Volume(i) : volume;
}

// Run ignores the result, so each false return must be matched by a failure in the job or a cancel
// request.
bool Backup::ReadInput(DataSource* src) {
  const uint32_t room = PayloadCapacity(opt_.record);
  const uint32_t n = static_cast<uint32_t>(job_->stripes());
  StreamHash hash;
  uint64_t bytes = 0;
  uint64_t k = 0;
  for (;; ++k) {
    if (job_->Failed() || CancelRequested()) return false;
    // A fresh zeroed buffer each time: the queue takes it over, and the bytes after a short
    // payload stay zero. The payload is read straight into its place behind the room for the
    // record header.
    Record rec(opt_.record, 0);
    long long got = ReadFull(src, rec.data() + kRecordHeaderSize, room);
    if (got < 0) {
      if (!CancelRequested())
        job_->Fail("reading " + (opt_.input == "-" ? std::string("standard input")
                                                   : opt_.input) +
                   " failed: " + LastErrorText());
      return false;
    }
    if (got == 0) break;
    // Only payload bytes are hashed, in input order, so the hash does not depend on the record
    // size or the number of stripes.
    hash.Update(rec.data() + kRecordHeaderSize, static_cast<size_t>(got));
    bytes += static_cast<uint64_t>(got);
    DataRecord d;
    d.seq = k;
    d.stripe = static_cast<uint32_t>(k % n);
    d.payload_len = static_cast<uint32_t>(got);
    SealDataRecord(rec.data(), opt_.record, id_, d);
    if (!queues_[d.stripe]->Push(std::move(rec))) return false;
    if (static_cast<uint64_t>(got) < room) {
      // The break skips the loop's own increment. If a record holds 100 bytes, an input of 250
      // ends here with k going from 2 to 3; one of 200 ends at the empty read with k already 2. An
      // empty input gives 0 records and still counts as complete.
      ++k;
      break;
    }
  }
  totals_.bytes = bytes;
  totals_.records = k;
  hash.Final(totals_.hash);
  totals_.complete = true;
  return true;
}

int Backup::Run(DataSource* src) {
  const int n = job_->stripes();
  last_volume_.assign(static_cast<size_t>(n), 1);
  for (int i = 0; i < n; ++i)
    queues_.push_back(std::make_unique<BoundedQueue<Record>>(4));
  progress_.Start();
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back([this, i] { DriveStripe(i); });
  ReadInput(src);
  // Needed after a failed read too: a stripe waiting in Pop would otherwise never return and the
  // joins would hang.
  for (auto& q : queues_) q->Close();
  for (auto& t : threads) t.join();
  progress_.Stop();

  if (job_->Failed() || CancelRequested()) return job_->ReportFailure("backup");
  int volumes = 0;
  // Volumes count from 1, so a stripe's last number is also how many it used: last volumes 3 and 2
  // make 5.
  for (int v : last_volume_) volumes += v;
  double secs = progress_.Seconds();
  summary_ = "backup done: " + std::to_string(totals_.bytes) + " bytes (" +
             HumanBytes(totals_.bytes) + "), " + std::to_string(n) +
             (n == 1 ? " stripe, " : " stripes, ") + std::to_string(volumes) +
             (volumes == 1 ? " volume, " : " volumes, ") +
             Rate(totals_.bytes, secs) + ", xxh3-128 " + HashHex(totals_.hash);
  return kExitOk;
}

}  // namespace

// Options, devices and input are checked before the folder is created or locked, so a bad argument
// or an unreadable input leaves the previous set alone.
int RunBackup(const BackupOptions& opt) {
  if (opt.record < kMinRecordSize || opt.record > kMaxRecordSize) {
    ConsoleLine("--record must be " + std::to_string(kMinRecordSize) +
                " to " + std::to_string(kMaxRecordSize) + " bytes");
    return kExitFatal;
  }
  std::string why;
  if (!CheckBaseName(opt.name, &why)) {
    ConsoleLine(why);
    return kExitFatal;
  }
  if (opt.capacity_kb >= 0 && opt.capacity_kb < kMinCapacityKb) {
    ConsoleLine("--capacity must be at least " + std::to_string(kMinCapacityKb) +
                " KB, the smallest volume the library writes");
    return kExitFatal;
  }
  std::vector<Device> devices;
  int stripes = opt.stripes > 0 ? opt.stripes : (opt.devices.empty() ? 1 : 0);
  const bool on_disk = opt.devices.empty();
  const std::string dir = on_disk ? AbsoluteDir(opt.to) : std::string();
  StagedSet stage(dir, opt.name);
  // The devices name the staging folder; messages name the set's folder.
  if (!DevicesFor(on_disk ? stage.stage_dir() : std::string(), opt.name,
                  stripes, opt.capacity_kb, !opt.unattended, opt.devices,
                  &devices, &why)) {
    ConsoleLine(why);
    return kExitFatal;
  }
  for (size_t i = 0; i < devices.size(); ++i) {
    Device& d = devices[i];
    if (on_disk) d.dir = dir;
    long long kb = d.capacity_kb;
    if (kb >= 0 && static_cast<uint64_t>(kb) * 1024u != d.capacity)
      ConsoleLine("stripe " + std::to_string(i) + ": capacity " +
                  std::to_string(kb) + " KB is used as " +
                  std::to_string(d.capacity / 1024) +
                  " KB (at least 256 KB, in steps of 64 KB)");
    VolumePlanner plan(d.capacity, d.tape, d.blocksize);
    // The stream header and each record go out in one write apiece, so the larger of the two has
    // to fit on a volume.
    if (!plan.Fits(std::max(opt.record, kHeaderSize))) {
      ConsoleLine("a record of " + std::to_string(opt.record) +
                  " bytes does not fit on a volume of " +
                  std::to_string(d.capacity / 1024) +
                  " KB with its labels; give a larger --capacity or a "
                  "smaller --record");
      return kExitFatal;
    }
  }

  uint64_t input_size = kUnknownSize;
  if (opt.input != "-") {
    std::error_code ec;
    if (fs::is_regular_file(opt.input, ec))
      input_size = fs::file_size(opt.input, ec);
  }
  std::unique_ptr<DataSource> src = OpenInput(opt.input, &why);
  if (!src) {
    ConsoleLine(why);
    return kExitFatal;
  }

  // Declared at this level so that it lasts through the commit or the clean-up, not just the block
  // that takes it.
  FileLock lock;
  if (on_disk) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir, ec)) {
      ConsoleLine("cannot create the folder " + opt.to + ": " +
                  (ec ? ec.message() : std::string("a file has that name")));
      return kExitFatal;
    }
    if (!LockSet(&lock, dir, opt.name, true, &why)) {
      ConsoleLine(why);
      return kExitFatal;
    }
    if (!stage.Prepare(&why)) {
      ConsoleLine(why);
      return kExitFatal;
    }
  }
  // Asked before the backup runs, since a commit would change the answer.
  const bool had_old = on_disk && stage.HasOldSet();
  // Every failure after Prepare has succeeded must come through here to drop the staged files.
  // With devices given by the caller nothing was staged, so it does nothing.
  auto kept = [&] {
    if (!on_disk) return;
    stage.Abandon();
    ConsoleLine(had_old ? "the previous set " + opt.name + " in " + opt.to +
                              " is kept as it was"
                        : "no volume files were left in " + opt.to);
  };

  std::string trace;
  std::string trace_dir = on_disk ? dir : std::string();
  if (!on_disk && !devices.empty() && !devices[0].tape) trace_dir = devices[0].dir;
  if (!RouteTrace(opt.trace, trace_dir, opt.name, false, &trace, &why)) {
    ConsoleLine(why);
    kept();
    return kExitFatal;
  }

  Job job;
  if (!job.Start(opt.lib)) {
    kept();
    return kExitFatal;
  }
  // The devices move into the job here, so anything that reads the local list, such as the choice
  // of trace folder, has to come earlier.
  job.SetDevices(std::move(devices));
  Backup backup(&job, opt, input_size);
  int status = backup.Run(src.get());
  if (status != kExitOk) {
    kept();
    return status;
  }
  // Run has joined all stripe threads by now, so their library handles are closed before the
  // staged files are put in place.
  if (on_disk && !stage.Commit(&why)) {
    ConsoleLine(why);
    ConsoleLine("backup failed");
    kept();
    return kExitFatal;
  }
  ConsoleLine(backup.Summary() + (trace.empty() ? "" : ", trace in " + trace));
  return kExitOk;
}

}  // namespace orvhost
