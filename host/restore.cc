#include "restore.h"

#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "console.h"
#include "job.h"
#include "operator.h"
#include "progress.h"
#include "stripe_reader.h"

namespace fs = std::filesystem;

namespace orvhost {
namespace {

class Restore {
 public:
  Restore(Job* job, DataSink* sink, const char* verb)
      : job_(job), sink_(sink), verb_(verb),
        progress_(verb, job->stripes(), kUnknownSize) {}

  // The exit status.
  int Run();

 private:
  bool Take(int stripe, StripeItem* item);
  bool CheckHeaders(StreamHeader* first);
  bool Reassemble(const StreamHeader& first, StreamEnd* end);
  bool Fault(const std::string& text) {
    job_->Fail(text);
    return false;
  }

  Job* job_;
  DataSink* sink_;  // null: verify
  const char* verb_;
  Progress progress_;
  std::vector<std::unique_ptr<StripeQueue>> queues_;
  StreamHash hash_;
  uint64_t bytes_ = 0;
};

// The next item of a stripe; false (with the job failed) when there is
// none or it reports a fault.
bool Restore::Take(int stripe, StripeItem* item) {
  if (!queues_[static_cast<size_t>(stripe)]->Pop(item)) {
    if (!job_->Failed())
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

bool Restore::Reassemble(const StreamHeader& first, StreamEnd* end) {
  const int n = job_->stripes();
  uint64_t seq = 0;
  int ended = -1;  // the stripe whose end record closed the stream
  for (;; ++seq) {
    if (job_->Failed()) return false;
    int s = static_cast<int>(seq % static_cast<uint64_t>(n));
    StripeItem item;
    if (!Take(s, &item)) return false;
    if (item.kind == StripeItem::kEnd) {
      *end = item.end;
      ended = s;
      break;
    }
    const uint8_t* payload = item.record.data() + kRecordHeaderSize;
    hash_.Update(payload, item.data.payload_len);
    if (sink_ && !sink_->Write(payload, item.data.payload_len))
      return Fault("writing the restored data failed");
    bytes_ += item.data.payload_len;
    progress_.AddBytes(item.data.payload_len);
    // Only the last record of the stream may be short.
    if (item.data.payload_len < PayloadCapacity(first.record_size)) {
      ++seq;
      ended = -2;
      break;
    }
  }
  // Every stripe now owes exactly its end record.
  for (int i = 0; i < n; ++i) {
    if (i == ended) continue;
    StripeItem item;
    if (!Take(i, &item)) return false;
    if (item.kind != StripeItem::kEnd)
      return Fault(Where(i, item.volume) + ": holds records past the end of "
                   "the stream");
    if (ended == -2 && i == 0) *end = item.end;
    if (item.end.total_bytes != end->total_bytes ||
        item.end.total_records != end->total_records ||
        std::memcmp(item.end.hash, end->hash, 16) != 0)
      return Fault(Where(i, item.volume) +
                   ": its end record disagrees with the other stripes");
  }
  uint8_t got[16];
  hash_.Final(got);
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
  for (int i = 0; i < n; ++i) queues_.push_back(std::make_unique<StripeQueue>(4));
  progress_.Start();
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back(
        [this, i] { ReadStripe(job_, i, queues_[static_cast<size_t>(i)].get(), &progress_); });
  StreamHeader first;
  StreamEnd end;
  bool ok = CheckHeaders(&first) && Reassemble(first, &end);
  if (ok && sink_ && !sink_->Close()) ok = Fault("closing the restored data failed");
  if (!ok) {
    if (!job_->Failed()) job_->Fail(std::string(verb_) + " stopped");
    for (auto& q : queues_) q->Abandon();
  }
  for (auto& t : threads) t.join();
  progress_.Stop();
  if (!ok || job_->Failed()) return job_->ReportFailure(verb_);
  int volumes = progress_.VolumeCount();
  std::string what = sink_ ? "restore done: " : "verify OK: ";
  ConsoleLine(what + std::to_string(bytes_) + " bytes (" + HumanBytes(bytes_) +
              "), " + std::to_string(n) + (n == 1 ? " stripe, " : " stripes, ") +
              std::to_string(volumes) + (volumes == 1 ? " volume, " : " volumes, ") +
              Rate(bytes_, progress_.Seconds()) + ", xxh3-128 " +
              HashHex(end.hash));
  return kExitOk;
}

}  // namespace

int RunRestore(const RestoreOptions& opt) {
  std::vector<Device> devices;
  std::string why;
  if (opt.devices.empty()) {
    VolumeSet set;
    if (!DiscoverSet(opt.from, opt.name, &set, &why)) {
      ConsoleLine(why);
      return kExitFailure;
    }
    if (!DevicesFor(set.dir, set.name, set.stripes, -1, !opt.unattended, {},
                    &devices, &why)) {
      ConsoleLine(why);
      return kExitFailure;
    }
  } else if (!DevicesFor("", "", 0, -1, !opt.unattended, opt.devices,
                         &devices, &why)) {
    ConsoleLine(why);
    return kExitUsage;
  }

  // Standard output carries the data: the library's trace goes to
  // standard error from here on.
  std::unique_ptr<DataSink> sink;
  if (!opt.verify_only) {
    sink = opt.output == "-" ? TakeStdoutForData() : OpenOutputFile(opt.output, &why);
    if (!sink) {
      ConsoleLine(opt.output == "-" ? "cannot take standard output" : why);
      return kExitFailure;
    }
  }
  Job job;
  if (!job.Start(opt.lib)) return kExitFailure;
  job.SetDevices(std::move(devices));
  Restore restore(&job, sink.get(), opt.verify_only ? "verify" : "restore");
  int status = restore.Run();
  if (status != kExitOk && sink && opt.output != "-") {
    sink.reset();
    std::error_code ec;
    fs::remove(opt.output, ec);
    ConsoleLine("removed the incomplete " + opt.output);
  }
  return status;
}

}  // namespace orvhost
