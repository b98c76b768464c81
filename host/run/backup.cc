#include "run/backup.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <random>

#include "pipeline/bounded_queue.h"
#include "pipeline/record_pool.h"
#include "console/console.h"
#include "binding/job.h"
#include "binding/cancel.h"
#include "binding/operator.h"
#include "console/progress.h"
#include "set/generation_id.h"
#include "set/generations.h"
#include "set/lock.h"
#include "run/trace_route.h"
#include "binding/waits.h"

namespace fs = std::filesystem;

namespace orvhost {
namespace {

// How many records each stripe may have in flight: read and queued, or
// being sealed and written. A run holds stripes x kQueueDepth records.
constexpr size_t kQueueDepth = 4;

// A filled record buffer on its way to its stripe.
struct Slot {
  uint8_t* buf = nullptr;
  DataRecord d;
};

// What the end records say. The counts are set by the reader (before it
// closes the queues) or up front when the input's size is known; the
// digest is the stripes' digests merged once all of them have arrived.
struct Totals {
  bool complete = false;
  uint64_t bytes = 0;
  uint64_t records = 0;
  uint8_t hash[16] = {};
};

// Why stripe i cannot go on: it would need `volumes` (0: more) volumes.
std::string TooManyVolumes(int i, uint64_t volumes) {
  return "stripe " + std::to_string(i) + " would need " +
         (volumes ? std::to_string(volumes) : std::string("more")) + " volumes, " +
         "and a stripe holds at most " + std::to_string(ORV_MAX_VOLUME) +
         ": give a larger --capacity or more --stripes";
}

}  // namespace

MemoryPlan BackupMemoryPlan(int stripes, uint32_t record) {
  MemoryPlan plan;
  plan.stripes = static_cast<uint64_t>(stripes);
  plan.buffers_per_stripe = kQueueDepth;
  plan.record_size = record;
  plan.queue_bytes = plan.stripes * kQueueDepth * sizeof(Slot);
  return plan;
}

uint64_t NewBackupId() {
  std::random_device rd;
  uint64_t t = static_cast<uint64_t>(
      std::chrono::system_clock::now().time_since_epoch().count());
  return (static_cast<uint64_t>(rd()) << 32) ^ rd() ^ t;
}

namespace {

// Reads until n bytes are in or the input ends; -1 on a read error.
long long ReadFull(DataSource* src, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    long long r = src->Read(buf + got, n - got);
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<long long>(got);
}

// The input is read either by one thread, in order, which deals record k
// out to stripe k % stripes, or, when it is a regular file of known size,
// by one thread per stripe, each reading only its own records at their
// offsets. Either way a reader only fills pooled buffers; each stripe's
// own thread checksums, seals and writes its records, so that no one core
// touches every byte.
class Backup {
 public:
  Backup(Job* job, const BackupOptions& opt, uint64_t input_size,
         uint64_t backup_id, uint64_t created)
      : job_(job),
        opt_(opt),
        id_(backup_id),
        created_(created),
        input_size_(input_size),
        progress_("backup", job->stripes(), input_size) {}

  // The exit status; on success Summary() is the closing line.
  int Run(DataSource* src);
  void Outcome(BackupOutcome* out) const;

 private:
  void DriveStripe(int i);
  bool ReadInput(DataSource* src);
  void ReadOwnRecords(DataSource* src, int i);
  std::string InputName() const {
    return opt_.input == "-" || opt_.input.empty() ? std::string("standard input")
                                                   : opt_.input;
  }
  // A stripe's data records are all written (or it stopped): adds its
  // digest and waits for the others. True when every stripe got there
  // with the whole stream, and the end records can be written; false at
  // once when the run is stopped.
  bool Arrive(const StreamDigest& mine);
  // Stops the run: wakes every thread of it wherever it waits, so that a
  // stripe whose thread never started holds no one up.
  void StopAll();

  Job* job_;
  const BackupOptions& opt_;
  uint64_t id_;
  uint64_t created_;
  uint64_t input_size_;
  // Per stripe, the bytes placed on each of its disk volumes.
  std::vector<std::vector<uint64_t>> placed_;
  Progress progress_;
  std::vector<std::unique_ptr<RecordPool>> pools_;
  std::vector<std::unique_ptr<BoundedQueue<Slot>>> queues_;
  std::vector<int> last_volume_;
  Totals totals_;
  std::mutex mu_;
  std::condition_variable all_arrived_;
  std::condition_variable start_;  // the readers of a regular file
  bool go_ = false;                // they may start
  int opened_ = 0;                 // stripes whose open has returned
  bool stopped_ = false;
  int arrived_ = 0;
  StreamDigest digest_;
  std::string summary_;
};

bool Backup::Arrive(const StreamDigest& mine) {
  std::unique_lock<std::mutex> lock(mu_);
  digest_.Merge(mine);
  if (++arrived_ == job_->stripes()) {
    totals_.complete = totals_.complete && !job_->Failed() && !CancelRequested();
    if (totals_.complete) digest_.Final(totals_.records, totals_.bytes, totals_.hash);
    all_arrived_.notify_all();
  }
  all_arrived_.wait(lock, [&] { return stopped_ || arrived_ == job_->stripes(); });
  return !stopped_ && totals_.complete && !job_->Failed() && !CancelRequested();
}

void Backup::StopAll() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    go_ = true;
    all_arrived_.notify_all();
    start_.notify_all();
  }
  for (auto& q : queues_) q->Abandon();
  for (auto& p : pools_) p->Close();
}

void Backup::DriveStripe(int i) {
  SetThreadStripe(i);
  const Device& dev = job_->device(i);
  const OrvApi& api = job_->api();
  BoundedQueue<Slot>& queue = *queues_[static_cast<size_t>(i)];
  RecordPool& pool = *pools_[static_cast<size_t>(i)];
  // However this stripe stops, its reader must not wait for it.
  auto stop_feeding = [&] {
    queue.Abandon();
    pool.Close();
  };
  StreamDigest mine;
  VolumePlanner plan(dev.capacity, dev.tape, dev.blocksize);
  ErrorInfo err;
  ClearError(&err);
  void* h;
  {
    LibraryCall call(LibraryCall::kOpen, dev);
    h = api.open(i, job_->request(), 1, &err, 0);
  }
  {
    // The readers of a regular file wait for every stripe's open, whose
    // set-up allocates, so that the data flow allocates nothing.
    std::lock_guard<std::mutex> lock(mu_);
    ++opened_;
    start_.notify_all();
  }
  if (!h) {
    job_->Fail(Where(i, 1) + ": " + job_->LibraryText(err, nullptr));
    stop_feeding();
    Arrive(mine);
    return;
  }
  int volume = 1;
  auto write = [&](const uint8_t* p, uint32_t n) {
    if (dev.tape) {
      volume = progress_.Volume(i);  // tape volumes come from the notices
    } else {
      volume = plan.Place(n);
      if (volume > ORV_MAX_VOLUME) {
        job_->Fail(TooManyVolumes(i, 0));
        return false;
      }
      std::vector<uint64_t>& placed = placed_[static_cast<size_t>(i)];
      if (placed.size() < static_cast<size_t>(volume))
        placed.resize(static_cast<size_t>(volume), 0);
      placed[static_cast<size_t>(volume) - 1] += n;
      progress_.SetVolume(i, volume);
    }
    ClearError(&err);
    LibraryCall call(LibraryCall::kWrite, dev);
    if (api.write(h, p, n, &err, 0) == 0) return true;
    // A tape's switch past the last volume number is refused by the
    // library with the message of a missing next volume: say why.
    const bool last_number = dev.tape && volume >= ORV_MAX_VOLUME &&
                             api.get_last_error(h) == ORV_MSG_NO_NEXT_VOLUME;
    job_->Fail(Where(i, volume) + ": " + job_->LibraryText(err, h) +
               (last_number ? " (" + TooManyVolumes(i, 0) + ")" : ""));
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
  hdr.created = created_;
  uint8_t head[kHeaderSize];
  EncodeHeader(hdr, head);
  bool ok = write(head, kHeaderSize);

  uint64_t count = 0;
  Slot slot;
  while (ok && queue.Pop(&slot)) {
    if (job_->Failed() || CancelRequested()) {
      pool.Give(slot.buf);
      break;
    }
    SealDataRecord(slot.buf, opt_.record, id_, &slot.d);
    mine.Add(slot.d);
    ok = write(slot.buf, opt_.record);
    pool.Give(slot.buf);
    if (ok) {
      ++count;
      progress_.AddBytes(slot.d.payload_len);
    }
  }
  // The end record goes out in one of the stripe's own buffers: once its
  // queue has been drained, all of them are back.
  uint8_t* tail = ok ? pool.TryTake() : nullptr;
  std::vector<uint8_t> spare;
  stop_feeding();
  const bool end_ok = Arrive(mine) && ok;
  if (end_ok && !tail) {
    try {
      spare.resize(opt_.record);
      tail = spare.data();
    } catch (const std::bad_alloc&) {
      job_->FailOutOfMemory("making a stripe's end record");
    }
  }
  if (end_ok && tail) {
    StreamEnd end;
    end.stripe = static_cast<uint32_t>(i);
    end.backup_id = id_;
    end.total_bytes = totals_.bytes;
    end.total_records = totals_.records;
    end.stripe_records = count;
    std::copy(totals_.hash, totals_.hash + 16, end.hash);
    EncodeEnd(end, tail, opt_.record);
    write(tail, opt_.record);
  }
  ClearError(&err);
  LibraryCall call(LibraryCall::kClose, dev);
  // A close is good only when it returns 0 and reports nothing: a library
  // that could not write the stripe's trailer has been seen to return 0
  // with the reason in ErrorInfo.
  const int closed = api.close(h, 0, &err);
  if (closed != 0 || err.length > 0 || err.text[0] != '\0')
    job_->Fail(Where(i, volume) + ": closing the stripe: " +
               job_->LibraryText(err, nullptr));
  last_volume_[static_cast<size_t>(i)] = dev.tape ? progress_.Volume(i) : volume;
}

bool Backup::ReadInput(DataSource* src) {
  const uint32_t room = PayloadCapacity(opt_.record);
  const uint32_t n = static_cast<uint32_t>(job_->stripes());
  uint64_t bytes = 0;
  uint64_t k = 0;
  for (;; ++k) {
    if (job_->Failed() || CancelRequested()) return false;
    const uint32_t s = static_cast<uint32_t>(k % n);
    RecordPool& pool = *pools_[s];
    uint8_t* buf = pool.Take();
    if (!buf) return false;  // the stripe has stopped
    long long got = ReadFull(src, buf + kRecordHeaderSize, room);
    if (got <= 0) {
      pool.Give(buf);
      if (got == 0) break;
      if (!CancelRequested())
        job_->Fail("reading " + InputName() + " failed: " + LastErrorText());
      return false;
    }
    bytes += static_cast<uint64_t>(got);
    Slot slot;
    slot.buf = buf;
    slot.d.seq = k;
    slot.d.stripe = s;
    slot.d.payload_len = static_cast<uint32_t>(got);
    if (!queues_[s]->Push(slot)) return false;
    if (static_cast<uint64_t>(got) < room) {
      ++k;
      break;
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  totals_.bytes = bytes;
  totals_.records = k;
  totals_.complete = true;
  return true;
}

// Stripe i's reader of a regular file: records i, i + n, i + 2n, .. of the
// size the file had at the start.
void Backup::ReadOwnRecords(DataSource* src, int i) {
  const uint64_t room = PayloadCapacity(opt_.record);
  const uint64_t n = static_cast<uint64_t>(job_->stripes());
  RecordPool& pool = *pools_[static_cast<size_t>(i)];
  BoundedQueue<Slot>& queue = *queues_[static_cast<size_t>(i)];
  for (uint64_t k = static_cast<uint64_t>(i); k < totals_.records; k += n) {
    if (job_->Failed() || CancelRequested()) break;
    uint8_t* buf = pool.Take();
    if (!buf) break;
    const uint64_t at = k * room;
    const uint64_t want = std::min(room, input_size_ - at);
    long long got = src->ReadAt(buf + kRecordHeaderSize, static_cast<size_t>(want), at);
    if (got < 0 || static_cast<uint64_t>(got) != want) {
      pool.Give(buf);
      if (CancelRequested()) break;
      job_->Fail(got < 0 ? "reading " + InputName() + " failed: " + LastErrorText()
                         : InputName() + " became shorter while it was read: it "
                           "held " + std::to_string(input_size_) +
                           " bytes at the start");
      break;
    }
    Slot slot;
    slot.buf = buf;
    slot.d.seq = k;
    slot.d.stripe = static_cast<uint32_t>(i);
    slot.d.payload_len = static_cast<uint32_t>(want);
    if (!queue.Push(slot)) break;
  }
  queue.Close();
}

int Backup::Run(DataSource* src) {
  const int n = job_->stripes();
  last_volume_.assign(static_cast<size_t>(n), 1);
  // Room for a few volumes per stripe up front: a stripe's first record
  // may come late, and the data path allocates nothing per record.
  placed_.assign(static_cast<size_t>(n), {});
  for (std::vector<uint64_t>& p : placed_) p.reserve(16);
  // The pools are planned before they are made: the options may ask for
  // more than this process can have.
  const std::string refused =
      RefusePlan(BackupMemoryPlan(n, opt_.record), ThisProcessBudget());
  if (!refused.empty()) {
    job_->Fail(std::to_string(n) + (n == 1 ? " stripe" : " stripes") +
               " of records of " + std::to_string(opt_.record) + " bytes " + refused);
    return job_->ReportFailure("backup");
  }
  try {
    for (int i = 0; i < n; ++i) {
      pools_.push_back(std::make_unique<RecordPool>(kQueueDepth, opt_.record));
      queues_.push_back(std::make_unique<BoundedQueue<Slot>>(kQueueDepth));
    }
  } catch (const std::bad_alloc&) {
    job_->Fail("cannot have the " +
               HumanBytes(BackupMemoryPlan(n, opt_.record).Total()) +
               " of record buffers that " + std::to_string(n) +
               (n == 1 ? " stripe" : " stripes") + " of records of " +
               std::to_string(opt_.record) + " bytes need: out of memory");
    return job_->ReportFailure("backup");
  }
  const bool positioned = src->CanReadAt() && input_size_ != kUnknownSize;
  if (positioned) {
    const uint64_t room = PayloadCapacity(opt_.record);
    totals_.bytes = input_size_;
    totals_.records = (input_size_ + room - 1) / room;
    totals_.complete = true;
    // A stripe that would need more volumes than a volume serial numbers
    // is refused now, not once thousands of volumes are written.
    for (int i = 0; i < n; ++i) {
      const Device& dev = job_->device(i);
      if (dev.tape) continue;
      const uint64_t mine = StripeRecords(totals_.records, static_cast<uint64_t>(n),
                                          static_cast<uint64_t>(i));
      const uint64_t volumes = VolumePlanner(dev.capacity, false, 0)
                                   .VolumesFor(kHeaderSize, opt_.record, mine + 1);
      if (volumes > ORV_MAX_VOLUME) {
        job_->Fail(TooManyVolumes(i, volumes));
        return job_->ReportFailure("backup");
      }
    }
  }
  std::string why;
  if (!progress_.Start(&why)) {
    job_->Fail(why);
    return job_->ReportFailure("backup");
  }
  // Every thread started is stopped and joined however the run ends.
  ThreadGroup threads(job_, [this] { StopAll(); });
  bool started = true;
  for (int i = 0; i < n && started; ++i)
    started = threads.Start("stripe " + std::to_string(i), [this, i] { DriveStripe(i); });
  if (!started) {
    // The stripes that did start stop at once.
  } else if (positioned) {
    // The readers start together, once every stripe's thread is made and
    // its handle open: the run allocates nothing after that.
    ThreadGroup readers(job_, [this] { StopAll(); });
    for (int i = 0; i < n && started; ++i)
      started = readers.Start("the reader of stripe " + std::to_string(i), [this, src, i] {
        {
          std::unique_lock<std::mutex> lock(mu_);
          start_.wait(lock, [&] {
            return stopped_ || (go_ && opened_ == job_->stripes());
          });
        }
        ReadOwnRecords(src, i);
      });
    {
      std::lock_guard<std::mutex> lock(mu_);
      go_ = true;
      start_.notify_all();
    }
    readers.Join();
    // Bytes appended while the file was read would be left out of the
    // set without a word: a backup of a growing file fails, as one of a
    // shrinking file does.
    uint8_t more = 0;
    if (!job_->Failed() && !CancelRequested() &&
        src->ReadAt(&more, 1, input_size_) > 0)
      job_->Fail(InputName() + " grew while it was read: it held " +
                 std::to_string(input_size_) + " bytes at the start; back it "
                 "up once nothing writes to it, or read it from standard input");
  } else {
    ReadInput(src);
    for (auto& q : queues_) q->Close();
  }
  threads.Join();
  progress_.Stop();

  if (job_->Failed() || CancelRequested()) return job_->ReportFailure("backup");
  int volumes = 0;
  for (int v : last_volume_) volumes += v;
  double secs = progress_.Seconds();
  summary_ = "backup done: " + std::to_string(totals_.bytes) + " bytes (" +
             HumanBytes(totals_.bytes) + "), " + std::to_string(n) +
             (n == 1 ? " stripe, " : " stripes, ") + std::to_string(volumes) +
             (volumes == 1 ? " volume, " : " volumes, ") +
             Rate(totals_.bytes, secs) + ", stream digest " + HashHex(totals_.hash);
  return kExitOk;
}

void Backup::Outcome(BackupOutcome* out) const {
  out->summary = summary_;
  out->bytes = totals_.bytes;
  out->records = totals_.records;
  std::copy(totals_.hash, totals_.hash + 16, out->hash);
  out->placed = placed_;
  out->last_volume = last_volume_;
}

}  // namespace

int BackupStream(Job* job, const BackupOptions& opt, uint64_t input_size,
                 DataSource* src, uint64_t backup_id, uint64_t created,
                 BackupOutcome* out) {
  try {
    Backup backup(job, opt, input_size, backup_id, created);
    int status = backup.Run(src);
    backup.Outcome(out);
    return status;
  } catch (const std::bad_alloc&) {
    // The run's threads were stopped and joined on the way out.
    job->FailOutOfMemory("writing the backup");
    return job->ReportFailure("backup");
  }
}

int BackupStream(Job* job, const BackupOptions& opt, uint64_t input_size,
                 DataSource* src, std::string* summary) {
  BackupOutcome out;
  int status = BackupStream(job, opt, input_size, src, NewBackupId(), NowSeconds(), &out);
  *summary = out.summary;
  return status;
}

uint64_t NowSeconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch()).count());
}

namespace {

// Warns before a backup when the set's disk lacks the room a new
// generation needs beside the ones already there (they stay until it is
// committed). The size is the input's, or else the newest generation's.
void WarnIfShort(const std::string& dir, const BackupOptions& opt,
                 const std::vector<Device>& devices, uint64_t input_size,
                 int earlier) {
  uint64_t need = 0;
  if (input_size != kUnknownSize) {
    const uint64_t room = PayloadCapacity(opt.record);
    const uint64_t records = input_size / room + 1 + 2 * devices.size();
    need = records * opt.record;
    uint64_t capacity = devices.empty() ? 0 : devices[0].capacity;
    if (capacity > 0) need += (need / capacity + devices.size()) * (kDiskLabelBytes + kTrailerBytes);
  } else {
    std::vector<Generation> all;
    std::string why;
    if (ScanGenerations(dir, &all, &why))
      for (const Generation& g : all)
        if (g.complete && g.name == opt.name) need = g.size;
  }
  std::error_code ec;
  const fs::space_info space = fs::space(dir, ec);
  if (ec || need == 0 || space.available >= need) return;
  ConsoleLine("warning: " + dir + " has " + HumanBytes(space.available) +
              " free, and the new generation needs about " + HumanBytes(need) +
              (earlier > 0 ? " beside the " + std::to_string(earlier) +
                                 (earlier == 1 ? " generation" : " generations") +
                                 " already there, which stay until it is committed"
                           : std::string()));
}

}  // namespace

namespace {

int BackupCommand(const BackupOptions& given) {
  BackupOptions opt = given;
  const bool default_record = opt.record == 0;
  if (default_record) opt.record = kDefaultRecordSize;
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
  const uint64_t backup_id = NewBackupId();
  const uint64_t created = NowSeconds();
  GenerationWriter gen(dir, opt.name);
  // The devices name the new generation's folder; messages name the set's.
  const std::string partial =
      on_disk ? PartialFolderOf(dir, GenerationId(created, backup_id)) : std::string();
  if (!DevicesFor(partial, opt.name,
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
    // The default record shrinks, by halves, to what small volumes hold.
    while (default_record && opt.record > kSmallestDefaultRecord &&
           !plan.Fits(opt.record))
      opt.record /= 2;
    if (!plan.Fits(std::max(opt.record, kHeaderSize))) {
      ConsoleLine("a record of " + std::to_string(opt.record) +
                  " bytes does not fit on a volume of " +
                  std::to_string(d.capacity / 1024) +
                  " KB with its labels; give a larger --capacity or a "
                  "smaller --record");
      return kExitFatal;
    }
  }
  // Before anything is made: the memory the options ask for.
  const int n = static_cast<int>(devices.size());
  const std::string refused = RefusePlan(BackupMemoryPlan(n, opt.record), ThisProcessBudget());
  if (!refused.empty()) {
    const std::string count = std::to_string(n);
    ConsoleLine((opt.stripes > 0 ? "--stripes " + count
                                 : count + (n == 1 ? " stripe" : " stripes")) +
                (default_record ? " with records of " + std::to_string(opt.record) + " bytes "
                                : " with --record " + std::to_string(opt.record) + " ") +
                refused + ": give fewer stripes or a smaller --record");
    return kExitFatal;
  }

  const std::vector<std::string> keep = {opt.input == "-" ? std::string() : opt.input};
  if (!TraceMayGoTo(opt.trace, keep, &why)) {
    ConsoleLine(why);
    return kExitFatal;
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

  FileLock lock;
  if (on_disk) {
    std::error_code made, ec;
    // The folders this run makes, deepest first: each name is made durable
    // in its parent, or a power cut takes the whole set with it.
    std::vector<fs::path> new_folders;
    for (fs::path p = fs::path(dir); !p.empty() && !fs::exists(p, ec);
         p = p.parent_path()) {
      new_folders.push_back(p);
      if (p == p.parent_path()) break;
    }
    fs::create_directories(dir, made);
    if (!fs::is_directory(dir, ec)) {
      ConsoleLine("cannot create the folder " + opt.to + ": " +
                  (made ? made.message() : std::string("a file has that name")));
      return kExitFatal;
    }
    for (const fs::path& p : new_folders) {
      std::string parent = p.parent_path().string();
      if (!SyncFolder(parent.empty() ? "." : parent, &why)) {
        ConsoleLine("cannot make the new folder " + p.string() +
                    " durable: " + why);
        return kExitFatal;
      }
    }
    if (!LockSet(&lock, dir, opt.name, "backup", &why)) {
      ConsoleLine(why);
      return kExitFatal;
    }
    std::vector<std::string> notes;
    if (!gen.Prepare(backup_id, created, &notes, &why)) {
      for (const std::string& n : notes) ConsoleLine(n);
      ConsoleLine(why);
      return kExitFatal;
    }
    for (const std::string& n : notes) ConsoleLine(n);
    WarnIfShort(dir, opt, devices, input_size, gen.earlier());
  }
  auto kept = [&] {
    if (!on_disk) return;
    gen.Abandon();
    ConsoleLine(gen.earlier() > 0
                    ? "no generation was added; the earlier generations of " +
                          opt.name + " in " + opt.to + " are kept as they were"
                    : "no volume files were left in " + opt.to);
  };

  std::string trace;
  std::string trace_dir = on_disk ? dir : std::string();
  if (!on_disk && !devices.empty() && !devices[0].tape) trace_dir = devices[0].dir;
  if (!RouteTrace(opt.trace, trace_dir, opt.name, false, keep, &trace, &why)) {
    ConsoleLine(why);
    kept();
    return kExitFatal;
  }

  Job job;
  if (!job.Start(opt.lib)) {
    kept();
    return kExitFatal;
  }
  job.SetDevices(std::move(devices));
  BackupOutcome done;
  int status = BackupStream(&job, opt, input_size, src.get(), backup_id, created, &done);
  if (status != kExitOk) {
    kept();
    return status;
  }
  std::string summary = done.summary;
  if (on_disk) {
    Manifest m;
    m.id = gen.id();
    m.backup_id = backup_id;
    m.created = created;
    m.sequence = gen.sequence();
    m.name = opt.name;
    m.stripes = static_cast<uint32_t>(job.stripes());
    m.record_size = opt.record;
    m.input_size_known = input_size != kUnknownSize;
    m.input_size = m.input_size_known ? input_size : 0;
    m.bytes = done.bytes;
    m.records = done.records;
    m.digest = HashHex(done.hash);
    std::vector<WrittenVolume> wrote;
    for (int i = 0; i < job.stripes(); ++i) {
      const std::vector<uint64_t>& placed = done.placed[static_cast<size_t>(i)];
      for (size_t v = 0; v < placed.size(); ++v) {
        WrittenVolume w;
        w.file = opt.name + std::to_string(i) + "." + std::to_string(v + 1);
        w.size = kDiskLabelBytes + placed[v] + kTrailerBytes;
        wrote.push_back(w);
        m.volumes.push_back({w.file, w.size});
      }
    }
    if (!gen.Commit(m, wrote, &why)) {
      ConsoleLine(why);
      ConsoleLine("backup failed");
      kept();
      return kExitFatal;
    }
    summary += ", generation " + gen.id();
  }
  ConsoleLine(summary + (trace.empty() ? "" : ", trace in " + trace));
  if (on_disk && opt.keep > 0) {
    // Only now that the new generation is durable may older ones go.
    std::vector<std::string> notes;
    const bool removed = RemoveOldGenerations(dir, opt.name, opt.keep, &notes, &why);
    for (const std::string& n : notes) ConsoleLine(n);
    if (!removed)
      ConsoleLine("warning: the backup is done, but the generations beyond --keep " +
                  std::to_string(opt.keep) + " could not all be removed: " + why);
  }
  return kExitOk;
}

}  // namespace

int RunBackup(const BackupOptions& opt) {
  try {
    return BackupCommand(opt);
  } catch (const std::bad_alloc&) {
    // What the run made (the new generation's folder, the lock) went with
    // the unwinding.
    ConsoleLine("backup failed: out of memory");
    return kExitFatal;
  }
}

}  // namespace orvhost
