#include "run/restore.h"

#include "format/key_file.h"

#include <chrono>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>

#include "console/console.h"
#include "set/diagnose.h"
#include "set/generations.h"
#include "set/naming.h"
#include "set/lock.h"
#include "binding/job.h"
#include "binding/cancel.h"
#include "console/progress.h"
#include "pipeline/record_pool.h"
#include "run/command.h"
#include "run/restore_output.h"
#include "pipeline/stripe_reader.h"
#include "run/trace_route.h"
#include "binding/waits.h"

namespace fs = std::filesystem;

namespace orvhost {
namespace {

// How many records each stripe may have read ahead: the reorder window of
// a restore in order is stripes x kQueueDepth records.
constexpr size_t kQueueDepth = 4;
// Threads that write a restore's records into its file. Linux lets one
// writer at a time into a file (its inode lock): with 4 or 8 stripes,
// 1 GiB into tmpfs took 0.52-0.54 s with one placer and 0.56-0.84 s with
// two to eight, which only spun on that lock.
constexpr int kPlacers = 1;

// Whether the stripes' threads write their own records into the file
// rather than hand them to the placer, as measured in alternating pairs
// of 1 GiB restores. With huge pages (1.5-2.5x) and on ext4 (1.2-1.5x) the
// placer is the limit from 2 stripes on. On tmpfs with small pages two
// writers gained 1.15-1.3x, but from 4 on they only contend on the file's
// lock and its page allocation (0.9-0.96x at 8). One stripe keeps the
// placer, which lets its reading and writing overlap, but with huge pages:
// there a write costs little and each buffer passing to another core costs
// more than the overlap gains (its own writes 0.96-1.22x, median 1.07, in
// 5 runs of 21 pairs).
bool StripesWrite(DataSink::Medium medium, int stripes) {
  switch (medium) {
    case DataSink::Medium::kHugePageMemory: return true;
    case DataSink::Medium::kExtentDisk: return stripes > 1;
    case DataSink::Medium::kMemory: return stripes == 2;
    case DataSink::Medium::kUnknown: break;
  }
  return false;
}

// Every stripe's thread reads and checks its own records. A version 2
// stream into a regular file, or verified, is placed by the stripes
// themselves (positioned writes at each record's offset); into a pipe, or
// a version 1 stream (whose hash needs every byte in order), the records
// come back here and are written in order. Placed records are written by
// one placer thread or by the stripes' own threads, as StripesWrite says.
}  // namespace

MemoryPlan RestoreMemoryPlan(int stripes, uint32_t record, bool placers) {
  MemoryPlan plan;
  plan.stripes = static_cast<uint64_t>(stripes);
  plan.buffers_per_stripe = kQueueDepth;
  plan.record_size = record;
  // Counted whatever the headers say: they come from volumes anyone may
  // have written, and each stripe's own decides its expander.
  plan.codec_bytes_per_stripe = RecordCodecBytes(record, 0);
  plan.queue_bytes = plan.stripes * kQueueDepth * sizeof(StripeItem) +
                     (placers ? plan.stripes * 2 * sizeof(PlacedRecord) : 0);
  return plan;
}

namespace {

class Restore {
 public:
  Restore(Job* job, DataSink* sink, std::string sink_name, const char* verb)
      : job_(job), sink_(sink), sink_name_(std::move(sink_name)), verb_(verb),
        progress_(verb, job->stripes(), kUnknownSize) {
    job_->SetProgress(&progress_);
  }
  ~Restore() { job_->SetProgress(nullptr); }
  void SetKeys(KeyFile* keys) { keys_ = keys; }

  // The exit status; on success Summary() is the closing line.
  int Run();
  std::string Summary() const { return summary_; }
  void Figures(RunSummary* out) const;

 private:
  // The queues and pools of every stripe, whose buffers are made once the
  // headers have been read and compared; into a file, the placers' queue.
  void MakeQueues(bool can_place);
  bool StartThreads(ThreadGroup* placer_threads, ThreadGroup* readers);
  // After the headers: every record read and checked, and the stream's
  // end records in *ends (and in *have, which stripes' came).
  bool ReadRecords(const StreamHeader& first, bool can_place,
                   std::vector<StripeItem>* ends, std::vector<bool>* have);
  // Wakes every thread of the run wherever it waits.
  void StopAll();
  std::string ClosingLine(int volumes) const;
  bool Take(int stripe, StripeItem* item);
  bool CheckHeaders(StreamHeader* first);
  bool MakePools(const StreamHeader& first, bool placers);
  bool ReserveOutput(const StreamHeader& first);
  bool InOrder(const StreamHeader& first, std::vector<StripeItem>* ends);
  bool Ends(std::vector<StripeItem>* ends, std::vector<bool>* have);
  bool CheckStream(const StreamHeader& first, const std::vector<StripeItem>& ends);
  void CheckLastVolumes(const std::vector<StripeItem>& ends);
  bool Fault(const std::string& text, bool damage = true) {
    job_->Fail(text, damage);
    return false;
  }

  Job* job_;
  DataSink* sink_;  // null: verify
  std::string sink_name_;
  const char* verb_;
  Progress progress_;
  std::vector<std::unique_ptr<RecordPool>> pools_;
  std::vector<std::unique_ptr<StripeQueue>> queues_;
  std::vector<StripeReadPlan> plans_;
  KeyFile* keys_ = nullptr;
  // Into a file, placer threads write the checked records at their
  // offsets, in whatever order the stripes deliver them, while the
  // stripes read on.
  std::unique_ptr<PlacerQueue> placers_;
  HeaderGate gate_;
  StreamHash hash_;  // version 1, in order
  uint64_t bytes_ = 0;
  uint8_t digest_[16] = {};
  std::string hash_name_;
  std::string summary_;
};

// The next item of a stripe; false (with the job failed) when there is
// none or it reports a fault.
bool Restore::Take(int stripe, StripeItem* item) {
  if (!queues_[static_cast<size_t>(stripe)]->Pop(item)) {
    if (!job_->Failed() && !CancelRequested())
      Fault("stripe " + std::to_string(stripe) + " ended without its end record");
    return false;
  }
  return item->kind != StripeItem::kFault;  // its reader recorded it
}

bool Restore::CheckHeaders(StreamHeader* first) {
  const int n = job_->stripes();
  for (int i = 0; i < n; ++i) {
    StripeItem item;
    if (!Take(i, &item)) return false;
    const StreamHeader& h = item.header;
    if (i == 0) {
      *first = h;
      // Fewer stripes than the header's: the volumes of the next one were
      // not found (a set's stripes are found in order).
      if (h.stripes > static_cast<uint32_t>(n))
        return Fault("the backup has " + std::to_string(h.stripes) + " stripes, but only " +
                     std::to_string(n) + (n == 1 ? " was" : " were") +
                     " found: the first volume of stripe " + std::to_string(n) + " is missing");
      if (h.stripes != static_cast<uint32_t>(n))
        return Fault("the backup has " + std::to_string(h.stripes) +
                     " stripes, but " + std::to_string(n) +
                     (n == 1 ? " was" : " were") + " given");
      progress_.SetTotal(h.input_size);
    } else if (h.backup_id != first->backup_id ||
               h.record_size != first->record_size ||
               h.stripes != first->stripes || h.version != first->version) {
      return Fault(Where(i, 1) + ": belongs to another backup than stripe 0");
    }
  }
  return true;
}

// The pools for the record size the headers agree on, once the memory
// they take has been found to be there to take: the headers come from
// volumes anyone may have written.
bool Restore::MakePools(const StreamHeader& first, bool placers) {
  const int n = job_->stripes();
  const MemoryPlan plan = RestoreMemoryPlan(n, first.record_size, placers);
  const std::string what =
      "the stream headers declare " + std::to_string(n) +
      (n == 1 ? " stripe" : " stripes") + " of records of " +
      std::to_string(first.record_size) + " bytes";
  const std::string refused = RefusePlan(plan, ThisProcessBudget());
  if (!refused.empty())
    return Fault(what + "; reading them " + refused + ": refused before any of it "
                 "was taken", false);
  try {
    for (auto& p : pools_) p->Fill(first.record_size);
  } catch (const std::bad_alloc&) {
    return Fault(what + "; the " + HumanBytes(plan.Total()) + " of record "
                 "buffers they need cannot be had: out of memory", false);
  }
  return true;
}

// On a disk file system that keeps extents, the output's room is taken
// first: its blocks are allocated at once, and a full disk is told before
// anything is written. Memory file systems gain nothing from it.
bool Restore::ReserveOutput(const StreamHeader& first) {
  if (!sink_ || !sink_->CanWriteAt() || first.input_size == kUnknownSize ||
      first.input_size == 0 || sink_->medium() != DataSink::Medium::kExtentDisk)
    return true;
  if (sink_->Reserve(first.input_size)) return true;
  // Where the system cannot reserve, the writes say what is wrong.
  bool full = errno == ENOSPC;
#ifdef EDQUOT
  full = full || errno == EDQUOT;
#endif
  if (!full) return true;
  return Fault("writing the restored data to " + sink_name_ + " failed: " +
                   LastErrorText() + " (" + HumanBytes(first.input_size) +
                   " are needed)",
               false);
}

// The records in stream order, written to the sink; then every stripe's
// end record, in *ends.
bool Restore::InOrder(const StreamHeader& first, std::vector<StripeItem>* ends) {
  const int n = job_->stripes();
  std::vector<bool> have(static_cast<size_t>(n), false);
  for (uint64_t seq = 0;; ++seq) {
    if (job_->Failed() || CancelRequested()) return false;
    int s = static_cast<int>(seq % static_cast<uint64_t>(n));
    StripeItem item;
    if (!Take(s, &item)) return false;
    if (item.kind == StripeItem::kEnd) {
      (*ends)[static_cast<size_t>(s)] = std::move(item);
      have[static_cast<size_t>(s)] = true;
      break;
    }
    const uint8_t* payload = item.record + kRecordHeaderSize;
    const uint32_t len = item.data.payload_len;
    if (first.version == 1) hash_.Update(payload, len);
    bool written = !sink_ || sink_->Write(payload, len);
    pools_[static_cast<size_t>(s)]->Give(item.record);
    if (!written) {
      if (CancelRequested()) return false;  // the write was interrupted
      return Fault("writing the restored data to " + sink_name_ +
                       " failed: " + LastErrorText(),
                   false);
    }
    progress_.AddBytes(len);
    // Only the last record of the stream may be short.
    if (len < PayloadCapacity(first.record_size, first.version)) break;
  }
  return Ends(ends, &have);
}

// Every stripe not yet ended now owes exactly its end record.
bool Restore::Ends(std::vector<StripeItem>* ends, std::vector<bool>* have) {
  const int n = job_->stripes();
  for (int i = 0; i < n; ++i) {
    if ((*have)[static_cast<size_t>(i)]) continue;
    StripeItem item;
    if (!Take(i, &item)) return false;
    if (item.kind != StripeItem::kEnd) {
      if (item.kind == StripeItem::kData)
        pools_[static_cast<size_t>(i)]->Give(item.record);
      return Fault(Where(i, item.volume) + ": holds records past the end of "
                   "the stream");
    }
    (*ends)[static_cast<size_t>(i)] = std::move(item);
  }
  return true;
}

// What the stripes read against what their end records say.
bool Restore::CheckStream(const StreamHeader& first,
                          const std::vector<StripeItem>& ends) {
  const uint64_t n = ends.size();
  const StreamEnd& end = ends[0].end;
  uint64_t records = 0;
  StreamDigest digest;
  const StripeTally* last = nullptr;
  for (size_t i = 0; i < n; ++i) {
    const StripeItem& item = ends[i];
    if (item.end.total_bytes != end.total_bytes ||
        item.end.total_records != end.total_records ||
        std::memcmp(item.end.hash, end.hash, 16) != 0)
      return Fault(Where(static_cast<int>(i), item.volume) +
                   ": its end record disagrees with the other stripes");
    records += item.tally.records;
    bytes_ += item.tally.bytes;
    digest.Merge(item.tally.digest);
    if (item.tally.short_seen) last = &item.tally;
  }
  if (records != end.total_records)
    return Fault("the stream holds " + std::to_string(records) +
                 " records, its end records say " +
                 std::to_string(end.total_records));
  if (bytes_ != end.total_bytes)
    return Fault("the stream holds " + std::to_string(bytes_) +
                 " bytes, its end records say " +
                 std::to_string(end.total_bytes));
  // The stripes' counts agree with the total (each holds every n-th
  // record), so the records 0 .. total-1 are all there, once each; only
  // the last may be short.
  for (size_t i = 0; i < n; ++i) {
    uint64_t want = StripeRecords(records, n, i);
    if (ends[i].tally.records != want)
      return Fault(Where(static_cast<int>(i), ends[i].volume) + ": holds " +
                   std::to_string(ends[i].tally.records) + " records of the "
                   "stream, where " + std::to_string(want) + " belong");
  }
  if (last && last->short_seq + 1 != records)
    return Fault("stream record " + std::to_string(last->short_seq) +
                 " is short, but it is not the last");
  if (first.version == 1) {
    hash_.Final(digest_);
    hash_name_ = "xxh3-128 ";
  } else {
    digest.Final(records, bytes_, digest_);
    hash_name_ = "stream digest ";
  }
  if (std::memcmp(digest_, end.hash, 16) != 0)
    return Fault("the whole-stream hash " + HashHex(digest_) +
                 " differs from the recorded " + HashHex(end.hash));
  return true;
}

// Every stripe read whole: on disk, its last volume must also end as
// written. Verify fails on it, as inspect does; a restore warns, since
// every record of the data has been checked on its own and the operator
// needs the data.
void Restore::CheckLastVolumes(const std::vector<StripeItem>& ends) {
  for (size_t i = 0; i < ends.size(); ++i) {
    if (ends[i].end_at == 0) continue;  // tape
    bool io_error = false;
    std::string stale;
    std::string wrong = LastVolumeEndProblem(job_->device(static_cast<int>(i)),
                                             static_cast<int>(i), ends[i].volume,
                                             ends[i].end_at, &io_error, &stale);
    if (!stale.empty())
      ConsoleLine("warning: " + Where(static_cast<int>(i), ends[i].volume) +
                  ": " + stale + " (not part of the backup, which is whole "
                  "without it)");
    if (wrong.empty()) continue;
    std::string text = Where(static_cast<int>(i), ends[i].volume) +
                       ": the stripe's last volume does not end as written "
                       "after the end record: " + wrong;
    if (sink_)
      ConsoleLine("warning: " + text + " (the restored data does not depend on "
                  "it: every record is checked)");
    else
      job_->Fail(text, !io_error);
  }
}

int Restore::Run() {
  const bool can_place = !sink_ || sink_->CanWriteAt();
  MakeQueues(can_place);
  std::string why;
  if (!progress_.Start(&why)) {
    job_->Fail(why);
    return job_->ReportFailure(verb_, sink_ == nullptr);
  }
  // However the run ends, every thread started is stopped and joined: the
  // readers first, then the placers, which finish the last writes.
  ThreadGroup placer_threads(job_, [this] { StopAll(); });
  ThreadGroup threads(job_, [this] { StopAll(); });
  StreamHeader first;
  bool ok = StartThreads(&placer_threads, &threads) && CheckHeaders(&first) &&
            MakePools(first, placers_ != nullptr) && ReserveOutput(first);
  // What the records are gathered into is made before the stripes run.
  std::vector<StripeItem> ends(static_cast<size_t>(job_->stripes()));
  std::vector<bool> have(static_cast<size_t>(job_->stripes()), false);
  gate_.Open(ok);
  ok = ok && ReadRecords(first, can_place, &ends, &have);
  if (!ok) {
    if (!job_->Failed() && !CancelRequested())
      job_->Fail(std::string(verb_) + " stopped", true);
    StopAll();
  }
  threads.Join();
  // Every record has been handed on; the last writes finish here.
  if (placers_) placers_->Close();
  placer_threads.Join();
  if (ok && !job_->Failed() && !CancelRequested()) CheckLastVolumes(ends);
  progress_.Stop();
  if (!ok || job_->Failed() || CancelRequested())
    return job_->ReportFailure(verb_, sink_ == nullptr);
  summary_ = ClosingLine(progress_.VolumeCount());
  return kExitOk;
}

void Restore::MakeQueues(bool can_place) {
  const int n = job_->stripes();
  for (int i = 0; i < n; ++i) {
    queues_.push_back(std::make_unique<StripeQueue>(kQueueDepth));
    pools_.push_back(std::make_unique<RecordPool>(kQueueDepth));
  }
  const bool direct = sink_ && can_place && StripesWrite(sink_->medium(), n);
  if (sink_ && can_place && !direct)
    placers_ = std::make_unique<PlacerQueue>(static_cast<size_t>(n) * 2);
  plans_.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    StripeReadPlan& plan = plans_[static_cast<size_t>(i)];
    plan.gate = &gate_;
    plan.place = can_place;
    plan.pool = pools_[static_cast<size_t>(i)].get();
    plan.keys = keys_;
    plan.placers = placers_.get();
    plan.sink = direct ? sink_ : nullptr;
    plan.sink_name = &sink_name_;
  }
}

// The placers, then the readers, which wait at the gate after their
// headers: their pools are made before it opens.
bool Restore::StartThreads(ThreadGroup* placer_threads, ThreadGroup* readers) {
  const int n = job_->stripes();
  bool started = true;
  for (int i = 0; placers_ && started && i < std::min(n, kPlacers); ++i)
    started = placer_threads->Start("the writer of " + sink_name_, [this] {
      PlaceRecords(job_, placers_.get(), sink_, sink_name_, &progress_);
    });
  for (int i = 0; started && i < n; ++i)
    started = readers->Start("stripe " + std::to_string(i), [this, i] {
      ReadStripe(job_, i, queues_[static_cast<size_t>(i)].get(), &progress_,
                 plans_[static_cast<size_t>(i)]);
    });
  return started;
}

bool Restore::ReadRecords(const StreamHeader& first, bool can_place,
                          std::vector<StripeItem>* ends, std::vector<bool>* have) {
  bool ok;
  if (can_place && first.version >= 2) {
    ok = Ends(ends, have);
  } else {
    ok = InOrder(first, ends);
  }
  return ok && CheckStream(first, *ends);
}

void Restore::StopAll() {
  for (auto& q : queues_) q->Abandon();
  for (auto& p : pools_) p->Close();
  if (placers_) placers_->Abandon();
  gate_.Open(false);
}

std::string Restore::ClosingLine(int volumes) const {
  const int n = job_->stripes();
  const std::string what = sink_ ? "restore done: " : "verify OK: ";
  return what + std::to_string(bytes_) + " bytes (" + HumanBytes(bytes_) + "), " +
         std::to_string(n) + (n == 1 ? " stripe, " : " stripes, ") +
         std::to_string(volumes) + (volumes == 1 ? " volume, " : " volumes, ") +
         Rate(bytes_, progress_.Seconds()) + ", " + hash_name_ + HashHex(digest_);
}

void Restore::Figures(RunSummary* out) const {
  out->figures = true;
  out->bytes = bytes_;
  out->stripes = job_->stripes();
  out->volumes = progress_.VolumeCount();
  out->digest = HashHex(digest_);
}

}  // namespace

int RestoreStream(Job* job, DataSink* sink, const std::string& sink_name,
                  const char* verb, std::string* summary, RunSummary* figures,
                  KeyFile* keys) {
  try {
    Restore restore(job, sink, sink_name, verb);
    restore.SetKeys(keys);
    int status = restore.Run();
    *summary = restore.Summary();
    if (figures && status == kExitOk) restore.Figures(figures);
    return status;
  } catch (const std::bad_alloc&) {
    // The run's threads were stopped and joined on the way out.
    job->FailOutOfMemory(sink ? "restoring" : "verifying");
    return job->ReportFailure(verb, sink == nullptr);
  }
}

namespace {

// Whether `output` would land on one of the set's own volume files
// (devname.N of any stripe).
bool IsVolumeOfSet(const std::string& output, const std::vector<Device>& devices) {
  std::error_code ec;
  fs::path out = fs::absolute(output, ec).lexically_normal();
  for (const Device& d : devices) {
    if (d.tape) continue;
    fs::path base = fs::absolute(d.devname, ec).lexically_normal();
    std::string stem = base.filename().string() + ".";
    std::string leaf = out.filename().string();
    bool same_dir = fs::equivalent(out.parent_path(), base.parent_path(), ec);
    if (same_dir && leaf.size() > stem.size() && leaf.compare(0, stem.size(), stem) == 0 &&
        leaf.find_first_not_of("0123456789", stem.size()) == std::string::npos)
      return true;
    // Another name for one of them (a link).
    for (int v = 1; v <= 9999; ++v) {
      fs::path vol = base.string() + "." + std::to_string(v);
      if (!fs::exists(vol, ec)) break;
      if (fs::equivalent(out, vol, ec)) return true;
    }
  }
  return false;
}

// Asks for the volumes missing from a disk set before the restore begins,
// and waits until they are there. False when the wait was given up.
bool AwaitMissingVolumes(const VolumeSet& set) {
  for (;;) {
    std::vector<MissingVolume> missing = MissingVolumes(set);
    if (missing.empty()) return true;
    const MissingVolume& m = missing.front();
    std::error_code ec;
    if (!WaitUntil("volume " + std::to_string(m.volume) + " of stripe " +
                       std::to_string(m.stripe) + " is missing: " + m.path,
                   "put it in place, or press Ctrl-C to give up",
                   [&] { return fs::exists(m.path, ec); }))
      return false;
  }
}

// A restore or verify from the command line, by its steps: the set and
// its devices found, the refusals made before anything is created, the
// set locked, the output opened and the trace routed, the missing volumes
// awaited, the stream read, and the output committed.
class RestoreCommand {
 public:
  RestoreCommand(const RestoreOptions& opt, RunState* run, RunSummary* report)
      : opt_(opt),
        run_(run),
        report_(report),
        verb_(opt.verify_only ? "verify" : "restore"),
        on_disk_(opt.devices.empty()),
        to_stdout_(!opt.verify_only && opt.output == "-") {}
  // The exit status.
  int Run();

 private:
  bool FindDevices(std::string* why);
  bool FindDiskSet(std::string* why);
  // A set spread over several --from folders.
  bool FindSpreadSet(const std::vector<std::string>& dirs, std::string* why);
  bool LockSetFolders(std::string* why);
  bool CheckOutput(std::string* why) const;
  bool OpenOutput(std::string* why);
  bool RouteTraceFile(std::string* trace, std::string* why) const;
  std::string SinkName() const {
    return to_stdout_ ? std::string("standard output") : opt_.output + ".partial";
  }
  // The run failed with `status`: a partial output file goes.
  int Discard(int status);

  const RestoreOptions& opt_;
  RunState* const run_;
  RunSummary* const report_;
  const char* verb_;
  const bool on_disk_;
  const bool to_stdout_;
  std::vector<Device> devices_;
  VolumeSet set_;
  // The set's folder: its lock and its trace file are there, never in a
  // generation.
  std::string set_dir_;
  std::vector<std::string> set_dirs_;  // each folder of the set, set_dir_ first
  std::vector<std::string> leftover_notes_;  // told once the set is ours
  // Why the set found cannot be read (its first volume missing, or a
  // volume that is a link): damage found before any volume is read.
  std::string unreadable_;
  std::vector<std::unique_ptr<FileLock>> locks_;
  std::unique_ptr<RestoreOutput> file_;
  std::unique_ptr<DataSink> stdout_sink_;
  DataSink* sink_ = nullptr;  // null: verify
};

int RestoreCommand::Run() {
  std::string why;
  // Refusals come before anything is created.
  if (!FindDevices(&why) || !CheckOutput(&why)) return Fail(why);
  if (!unreadable_.empty()) {
    ConsoleLines(leftover_notes_);
    ConsoleLine(unreadable_);
    Fail(std::string(verb_) + " failed: the backup is damaged or incomplete");
    // The statuses a damaged set ends a read with.
    return opt_.verify_only ? kExitDiffers : kExitFatal;
  }
  if (on_disk_ && !LockSetFolders(&why)) return Fail(why);
  ConsoleLines(leftover_notes_);
  std::string trace;
  if (!OpenOutput(&why) || !RouteTraceFile(&trace, &why)) return Fail(why);
  if (on_disk_ && set_dirs_.size() == 1 && !opt_.unattended && !AwaitMissingVolumes(set_))
    return Discard(Fail(std::string(verb_) + " failed: " +
                        (InterruptedByOperator()
                             ? std::string("interrupted by ") + InterruptName()
                             : WaitGiveUpText())));

  KeyFile keys;
  if (!opt_.key_file.empty() && !keys.Load(opt_.key_file, &why))
    return Discard(Fail("key file " + opt_.key_file + " " + why));
  Job job;
  if (!job.Start(opt_.lib, run_)) return Discard(kExitFatal);
  job.SetDevices(std::move(devices_));
  std::string summary;
  report_->trace = trace;
  const int status = RestoreStream(&job, sink_, SinkName(), verb_, &summary, report_,
                                   opt_.key_file.empty() ? nullptr : &keys);
  if (status != kExitOk) return Discard(status);
  if (to_stdout_ && !stdout_sink_->Close())
    return Fail("closing standard output failed: " + LastErrorText());
  if (file_ && !file_->Commit(&why)) {
    ConsoleLine(why);
    return Fail("restore failed");
  }
  ConsoleResult(summary + (trace.empty() ? "" : ", trace in " + trace));
  return kExitOk;
}

bool RestoreCommand::FindDevices(std::string* why) {
  if (on_disk_) return FindDiskSet(why);
  if (!DevicesFor("", "", 0, -1, !opt_.unattended, opt_.devices, &devices_, why))
    return false;
  for (const Device& d : devices_)
    if (!d.tape && unreadable_.empty()) unreadable_ = LinkedDeviceVolume(d.devname);
  return true;
}

// The generation to read in --from, its set and the set's devices.
bool RestoreCommand::FindDiskSet(std::string* why) {
  if (!opt_.name.empty() && !CheckBaseName(opt_.name, why)) return false;
  const std::vector<std::string> dirs = SplitFolders(opt_.from);
  if (!CheckFolders(dirs, why)) return false;
  if (dirs.size() > 1) return FindSpreadSet(dirs, why);
  Generation gen;
  if (!ChooseGeneration(opt_.from, opt_.name, opt_.generation, &gen, &leftover_notes_, why)) {
    ConsoleLines(leftover_notes_);
    return false;
  }
  if (gen.has_manifest && gen.manifest.folders > 1) {
    *why = "generation " + gen.id + " in " + opt_.from + " is incomplete: " + gen.problem;
    return false;
  }
  const bool found = DiscoverSet(gen.folder, opt_.name.empty() ? gen.name : opt_.name, &set_, why);
  // The manifest names the file that is missing.
  if (!found && gen.has_manifest && !gen.complete)
    *why = "generation " + gen.id + " in " + opt_.from + " is incomplete: " + gen.problem;
  if (!found && !set_.first_missing) return false;
  for (const std::string& w : StrayWarnings(gen.folder, set_.name)) leftover_notes_.push_back(w);
  if (!found) {
    unreadable_ = *why;  // incomplete: a verdict on the set, not a refusal
    return true;
  }
  unreadable_ = LinkedVolume(gen.folder, set_.name);
  set_.dir = AbsoluteDir(set_.dir);
  set_dir_ = gen.kind == Generation::kLegacy ? set_.dir
                                             : fs::path(set_.dir).parent_path().string();
  set_dirs_ = {set_dir_};
  if (gen.kind != Generation::kLegacy) report_->generation = gen.id;
  report_->set = set_dir_;
  if (gen.kind != Generation::kLegacy && gen.folder != opt_.from)
    ConsoleNote("reading generation " + gen.id + " of " + opt_.from);
  return DevicesFor(set_.dir, set_.name, set_.stripes, -1, !opt_.unattended, {},
                    &devices_, why);
}

// Only a generation that every folder holds, whole, is read: one that a
// run left committed in some folders only never is.
bool RestoreCommand::FindSpreadSet(const std::vector<std::string>& dirs, std::string* why) {
  Generation gen;
  if (!ChooseGeneration(dirs, opt_.name, opt_.generation, &gen, &leftover_notes_, why)) {
    ConsoleLines(leftover_notes_);
    return false;
  }
  if (!gen.complete) {
    // A verdict on the set, as a missing volume of a set in one folder is.
    unreadable_ = "generation " + gen.id + " in " + opt_.from + " is incomplete: " + gen.problem;
    return true;
  }
  for (const std::string& d : dirs) set_dirs_.push_back(AbsoluteDir(d));
  set_dir_ = set_dirs_[0];
  set_.dir = AbsoluteDir(gen.folders[0]);
  set_.name = gen.name;
  set_.stripes = gen.stripes;
  ConsoleNote("reading generation " + gen.id + " of " + opt_.from);
  for (const std::string& d : gen.folders) {
    for (const std::string& w : StrayWarnings(d, set_.name)) leftover_notes_.push_back(w);
    if (unreadable_.empty()) unreadable_ = LinkedVolume(d, set_.name);
  }
  return DiskDevicesFor(gen.folders, set_.name, set_.stripes, -1, !opt_.unattended,
                        &devices_, why);
}

bool RestoreCommand::LockSetFolders(std::string* why) {
  for (const std::string& dir : set_dirs_) {
    locks_.push_back(std::make_unique<FileLock>());
    if (!LockSet(locks_.back().get(), dir, set_.name, verb_, why)) return false;
  }
  return true;
}

bool RestoreCommand::CheckOutput(std::string* why) const {
  if (!TraceMayGoTo(opt_.trace, to_stdout_, {}, why)) return false;
  if (opt_.json && to_stdout_) {
    *why = "--json is refused with -o -: standard output carries the restored data; "
           "restore into a file (-o FILE) for the document";
    return false;
  }
  if (to_stdout_ && StdoutIsTerminal()) {
    *why = "refusing to write the restored data to a terminal; redirect "
           "standard output or give -o FILE";
    return false;
  }
  if (!opt_.verify_only && !to_stdout_ && IsVolumeOfSet(opt_.output, devices_)) {
    *why = "refusing to restore onto " + opt_.output +
           ", a volume file of the set being read";
    return false;
  }
  return true;
}

bool RestoreCommand::OpenOutput(std::string* why) {
  if (to_stdout_) {
    stdout_sink_ = TakeStdoutForData();
    if (!stdout_sink_) {
      *why = "cannot take standard output for the data: " + LastErrorText();
      return false;
    }
    sink_ = stdout_sink_.get();
  } else if (!opt_.verify_only) {
    file_ = std::make_unique<RestoreOutput>(opt_.output, opt_.force);
    if (!file_->Open(why)) return false;
    sink_ = file_->sink();
  }
  return true;
}

// The trace goes to the user's own folder, and never over the output.
bool RestoreCommand::RouteTraceFile(std::string* trace, std::string* why) const {
  std::vector<std::string> keep;
  if (file_) keep = {opt_.output, opt_.output + ".partial"};
  const std::string stem =
      std::string("orvhost-") + verb_ + (on_disk_ ? "-" + set_.name : std::string());
  return RouteTrace(opt_.trace, std::string(), stem, to_stdout_, keep, trace, why);
}

int RestoreCommand::Discard(int status) {
  if (file_) ConsoleLine(file_->Discard());
  return status;
}

}  // namespace

int RunRestore(const RestoreOptions& opt, RunState* run) {
  const char* verb = opt.verify_only ? "verify" : "restore";
  if (opt.json && opt.trace == "-")
    return Fail("--json and --trace - both write to standard output: give --trace FILE, "
                "or leave it out");
  // Refused before standard output is taken: it carries the data.
  JsonReport json(opt.json && opt.output != "-");
  RunSummary report;
  report.command = verb;
  report.output = opt.output;
  const auto start = std::chrono::steady_clock::now();
  int status;
  try {
    status = RestoreCommand(opt, run, &report).Run();
  } catch (const std::bad_alloc&) {
    // The partial output and the lock went with the unwinding.
    status = Fail(std::string(verb) + " failed: out of memory");
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return json.Finish(report, took.count(), status);
}

}  // namespace orvhost
