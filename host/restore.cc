/*
 * Puts a striped backup back into one stream, or only verifies it. RunRestore settles the devices,
 * the refusals, the lock, the output and the trace, then hands a Job and a sink to Restore. There
 * one thread per stripe feeds a queue, and the calling thread takes items from the queues in turn,
 * hashing and writing the payloads in stream order. Failures are recorded in the shared Job, which
 * both sides consult. The output file is committed only after the counts and the hash have matched
 * the end records.
 */
#include "restore.h"

#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "console.h"
#include "diagnose.h"
#include "job.h"
#include "operator.h"
#include "progress.h"
#include "restore_output.h"
#include "stripe_reader.h"
#include "trace_route.h"
#include "waits.h"

namespace fs = std::filesystem;

namespace orvhost {
namespace {

// One run over all stripes. Only the thread in Run touches hash_, bytes_ and the sink, so they
// need no lock; the reader threads share the job, the progress display and their own queue with
// it.
class Restore {
 public:
  Restore(Job* job, DataSink* sink, std::string sink_name, const char* verb)
      : job_(job), sink_(sink), sink_name_(std::move(sink_name)), verb_(verb),
        progress_(verb, job->stripes(), kUnknownSize) {}

  // The exit status; on success Summary() is the closing line.
  int Run();
  std::string Summary() const { return summary_; }

 private:
  bool Take(int stripe, StripeItem* item);
  bool CheckHeaders(StreamHeader* first);
  bool Reassemble(const StreamHeader& first, StreamEnd* end);
  // Always returns false, so that a check can record its failure and leave in one statement.
  // `damage` is false where the backup itself is not to blame, as when writing the output fails.
  bool Fault(const std::string& text, bool damage = true) {
    job_->Fail(text, damage);
    return false;
  }

  Job* job_;
  DataSink* sink_;  // null: verify
  std::string sink_name_;
  const char* verb_;
  Progress progress_;
  std::vector<std::unique_ptr<StripeQueue>> queues_;
  StreamHash hash_;
  uint64_t bytes_ = 0;
  std::string summary_;
};

// The next item of a stripe; false (with the job failed) when there is
// none or it reports a fault.
bool Restore::Take(int stripe, StripeItem* item) {
  if (!queues_[static_cast<size_t>(stripe)]->Pop(item)) {
    // After a failure or an interrupt an empty queue is only a consequence, so no missing end
    // record is reported then.
    if (!job_->Failed() && !CancelRequested())
      Fault("stripe " + std::to_string(stripe) + " ended without its end record");
    return false;
  }
  return item->kind != StripeItem::kFault;  // its reader recorded it
}

// Takes the first item of every stripe as its header, so it must run once, before Reassemble.
// Stripe 0 sets the reference: its stripe count must equal the number of devices given, and the
// others must match its backup id, record size and stripe count.
bool Restore::CheckHeaders(StreamHeader* first) {
  const int n = job_->stripes();
  for (int i = 0; i < n; ++i) {
    StripeItem item;
    if (!Take(i, &item)) return false;
    const StreamHeader& h = item.header;
    if (i == 0) {
      *first = h;
      if (h.stripes != static_cast<uint32_t>(n))
        return Fault("the backup has " + std::to_string(h.stripes) +
                     " stripes, but " + std::to_string(n) +
                     (n == 1 ? " was" : " were") + " given");
      progress_.SetTotal(h.input_size);
    } else if (h.backup_id != first->backup_id ||
               h.record_size != first->record_size ||
               h.stripes != first->stripes) {
      return Fault(Where(i, 1) + ": belongs to another backup than stripe 0");
    }
  }
  return true;
}

// Record seq lies on stripe seq % n, so taking from the queues in turn restores the stream order.
// With 3 stripes and 7 full records, records 0 to 6 come from stripes 0, 1, 2, 0, 1, 2, 0; at seq
// 7 stripe 1 delivers its end record, and seq is then the record count.
bool Restore::Reassemble(const StreamHeader& first, StreamEnd* end) {
  const int n = job_->stripes();
  uint64_t seq = 0;
  // -1 while records are still coming, -2 when a short record closed the stream and no end record
  // has been taken yet.
  int ended = -1;  // the stripe whose end record closed the stream
  for (;; ++seq) {
    if (job_->Failed() || CancelRequested()) return false;
    int s = static_cast<int>(seq % static_cast<uint64_t>(n));
    StripeItem item;
    if (!Take(s, &item)) return false;
    if (item.kind == StripeItem::kEnd) {
      *end = item.end;
      ended = s;
      break;
    }
    const uint8_t* payload = item.record.data() + kRecordHeaderSize;
    // The hash covers the payloads alone, in stream order, and is updated in verify mode too,
    // where there is no sink.
    hash_.Update(payload, item.data.payload_len);
    if (sink_ && !sink_->Write(payload, item.data.payload_len)) {
      if (CancelRequested()) return false;  // the write was interrupted
      return Fault("writing the restored data to " + sink_name_ +
                       " failed: " + LastErrorText(),
                   false);
    }
    bytes_ += item.data.payload_len;
    progress_.AddBytes(item.data.payload_len);
    // Only the last record of the stream may be short.
    if (item.data.payload_len < PayloadCapacity(first.record_size)) {
      // The break skips the loop's own increment, so the short record is counted here: if it is
      // record 4, seq becomes 5.
      ++seq;
      ended = -2;
      break;
    }
  }
  // Every stripe now owes exactly its end record.
  for (int i = 0; i < n; ++i) {
    // This stripe's end record has already been taken; another Take would find its queue at an end
    // and report a fault.
    if (i == ended) continue;
    StripeItem item;
    if (!Take(i, &item)) return false;
    if (item.kind != StripeItem::kEnd)
      return Fault(Where(i, item.volume) + ": holds records past the end of "
                   "the stream");
    // After a short record nothing has filled *end yet. Stripe 0 comes first in this loop, so its
    // end record becomes the one the others are compared with.
    if (ended == -2 && i == 0) *end = item.end;
    if (item.end.total_bytes != end->total_bytes ||
        item.end.total_records != end->total_records ||
        std::memcmp(item.end.hash, end->hash, 16) != 0)
      return Fault(Where(i, item.volume) +
                   ": its end record disagrees with the other stripes");
  }
  uint8_t got[16];
  hash_.Final(got);
  // The end records agree with each other by now; these checks hold them against what was really
  // read. Counts go before the hash because they give a more telling message.
  if (seq != end->total_records)
    return Fault("the stream holds " + std::to_string(seq) +
                 " records, its end records say " +
                 std::to_string(end->total_records));
  if (bytes_ != end->total_bytes)
    return Fault("the stream holds " + std::to_string(bytes_) +
                 " bytes, its end records say " +
                 std::to_string(end->total_bytes));
  if (std::memcmp(got, end->hash, 16) != 0)
    return Fault("the whole-stream hash " + HashHex(got) +
                 " differs from the recorded " + HashHex(end->hash));
  return true;
}

int Restore::Run() {
  const int n = job_->stripes();
  // All queues exist before the first thread starts: the readers keep raw pointers to them and
  // index queues_, which must not grow meanwhile.
  for (int i = 0; i < n; ++i) queues_.push_back(std::make_unique<StripeQueue>(4));
  progress_.Start();
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back(
        [this, i] { ReadStripe(job_, i, queues_[static_cast<size_t>(i)].get(), &progress_); });
  StreamHeader first;
  StreamEnd end;
  // Reassemble needs the header that CheckHeaders fills in, and `end` is complete only when both
  // succeed.
  bool ok = CheckHeaders(&first) && Reassemble(first, &end);
  if (!ok) {
    if (!job_->Failed() && !CancelRequested())
      job_->Fail(std::string(verb_) + " stopped", true);
    // Must come before the joins: a reader waiting for room in its queue would otherwise hold up
    // join forever.
    for (auto& q : queues_) q->Abandon();
  }
  for (auto& t : threads) t.join();
  progress_.Stop();
  // Asked again after the joins, since a reader may have recorded a failure after its last item
  // was taken.
  if (!ok || job_->Failed() || CancelRequested())
    return job_->ReportFailure(verb_, sink_ == nullptr);
  int volumes = progress_.VolumeCount();
  std::string what = sink_ ? "restore done: " : "verify OK: ";
  summary_ = what + std::to_string(bytes_) + " bytes (" + HumanBytes(bytes_) +
             "), " + std::to_string(n) + (n == 1 ? " stripe, " : " stripes, ") +
             std::to_string(volumes) + (volumes == 1 ? " volume, " : " volumes, ") +
             Rate(bytes_, progress_.Seconds()) + ", xxh3-128 " +
             HashHex(end.hash);
  return kExitOk;
}

// Whether `output` would land on one of the set's own volume files
// (devname.N of any stripe).
bool IsVolumeOfSet(const std::string& output, const std::vector<Device>& devices) {
  std::error_code ec;
  // Made absolute first, so that a bare file name also has a parent folder to compare.
  fs::path out = fs::absolute(output, ec).lexically_normal();
  for (const Device& d : devices) {
    if (d.tape) continue;
    fs::path base = fs::absolute(d.devname, ec).lexically_normal();
    std::string stem = base.filename().string() + ".";
    std::string leaf = out.filename().string();
    bool same_dir = fs::equivalent(out.parent_path(), base.parent_path(), ec);
    // For the base name db the stem is "db.": db.12 matches, db.12a and db.old do not. The length
    // test keeps out "db." itself, which has no digits to check. The file need not exist to match.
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
    // Listed afresh after each wait, so volumes put in place meanwhile are not asked for, and the
    // operator is asked for one at a time.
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

}  // namespace

// The order of the steps matters: the set is found and the output judged before anything is
// created, and the output is committed last. Returns kExitOk only when the data has verified and
// the output has been closed or renamed.
int RunRestore(const RestoreOptions& opt) {
  const char* verb = opt.verify_only ? "verify" : "restore";
  std::vector<Device> devices;
  std::string why;
  VolumeSet set;
  // Without explicit devices the set is looked up in a folder; only such a set is locked and
  // checked for missing volumes.
  const bool on_disk = opt.devices.empty();
  if (on_disk) {
    if (!opt.name.empty() && !CheckBaseName(opt.name, &why)) {
      ConsoleLine(why);
      return kExitFatal;
    }
    if (!DiscoverSet(opt.from, opt.name, &set, &why)) {
      ConsoleLine(why);
      return kExitFatal;
    }
    set.dir = AbsoluteDir(set.dir);
    if (!DevicesFor(set.dir, set.name, set.stripes, -1, !opt.unattended, {},
                    &devices, &why)) {
      ConsoleLine(why);
      return kExitFatal;
    }
  } else if (!DevicesFor("", "", 0, -1, !opt.unattended, opt.devices,
                         &devices, &why)) {
    ConsoleLine(why);
    return kExitFatal;
  }

  // Refusals come before anything is created.
  const bool to_stdout = !opt.verify_only && opt.output == "-";
  if (to_stdout && StdoutIsTerminal()) {
    ConsoleLine("refusing to write the restored data to a terminal; redirect "
                "standard output or give -o FILE");
    return kExitFatal;
  }
  if (!opt.verify_only && !to_stdout && IsVolumeOfSet(opt.output, devices)) {
    ConsoleLine("refusing to restore onto " + opt.output +
                ", a volume file of the set being read");
    return kExitFatal;
  }

  // A local of the whole function, so the set stays locked until the output has been committed or
  // discarded.
  FileLock lock;
  if (on_disk && !LockSet(&lock, set.dir, set.name, false, &why)) {
    ConsoleLine(why);
    return kExitFatal;
  }

  std::unique_ptr<RestoreOutput> file;
  std::unique_ptr<DataSink> stdout_sink;
  // Stays null for a verify, which is how Restore knows to write nothing. It points into `file` or
  // `stdout_sink`, both of which outlive the Restore object.
  DataSink* sink = nullptr;
  if (to_stdout) {
    stdout_sink = TakeStdoutForData();
    if (!stdout_sink) {
      ConsoleLine("cannot take standard output for the data: " + LastErrorText());
      return kExitFatal;
    }
    sink = stdout_sink.get();
  } else if (!opt.verify_only) {
    file = std::make_unique<RestoreOutput>(opt.output, opt.force);
    if (!file->Open(&why)) {
      ConsoleLine(why);
      return kExitFatal;
    }
    sink = file->sink();
  }

  std::string trace;
  // Must be read before the devices are moved into the job below.
  std::string trace_dir = on_disk ? set.dir
                                  : (devices[0].tape ? std::string() : devices[0].dir);
  if (!RouteTrace(opt.trace, trace_dir, on_disk ? set.name : std::string(),
                  to_stdout, &trace, &why)) {
    ConsoleLine(why);
    return kExitFatal;
  }

  // Removes the partial file at once and tells the operator; on returns that skip it, the
  // destructor of `file` still removes the file but says nothing.
  auto discard = [&] {
    if (file) ConsoleLine(file->Discard());
  };
  // The partial file already exists here, so giving up the wait has to discard it.
  if (on_disk && !opt.unattended && !AwaitMissingVolumes(set)) {
    ConsoleLine(std::string(verb) + " failed: " +
                (InterruptedByOperator() ? std::string("interrupted by ") +
                                               InterruptName()
                                         : WaitGiveUpText()));
    discard();
    return kExitFatal;
  }

  Job job;
  if (!job.Start(opt.lib)) {
    discard();
    return kExitFatal;
  }
  job.SetDevices(std::move(devices));
  Restore restore(&job, sink,
                  to_stdout ? std::string("standard output")
                            : opt.output + ".partial",
                  verb);
  int status = restore.Run();
  if (status != kExitOk) {
    discard();
    return status;
  }
  // Closing can bring out a write error that had not shown before, so success is not reported
  // until it returns true.
  if (to_stdout && !stdout_sink->Close()) {
    ConsoleLine("closing standard output failed: " + LastErrorText());
    return kExitFatal;
  }
  if (file && !file->Commit(&why)) {
    ConsoleLine(why);
    ConsoleLine("restore failed");
    return kExitFatal;
  }
  ConsoleLine(restore.Summary() + (trace.empty() ? "" : ", trace in " + trace));
  return kExitOk;
}

}  // namespace orvhost
