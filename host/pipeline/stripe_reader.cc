#include "pipeline/stripe_reader.h"

#include <filesystem>
#include <system_error>

#include "set/diagnose.h"
#include "binding/cancel.h"
#include "binding/operator.h"
#include "set/volume_file.h"
#include "binding/waits.h"

namespace fs = std::filesystem;

namespace orvhost {
namespace {

std::string RecordPlace(int stripe, int volume, uint64_t index) {
  return Where(stripe, volume) + ", record " + std::to_string(index);
}

// Where a read is, spelt out only for a message: record `index` (from 1)
// of the stripe, its stream header (kHeader), or the volume (kVolume).
struct Place {
  static constexpr uint64_t kHeader = 0, kVolume = ~0ull;
  int stripe;
  int volume;
  uint64_t index;
  std::string Text() const {
    if (index == kVolume) return Where(stripe, volume);
    if (index == kHeader) return Where(stripe, volume) + ", stream header";
    return RecordPlace(stripe, volume, index);
  }
};

class Reader {
 public:
  Reader(Job* job, int stripe, StripeQueue* out, Progress* progress,
         const StripeReadPlan& plan)
      : job_(job), api_(job->api()), i_(stripe), out_(out),
        progress_(progress), plan_(plan) {}

  void Run();

 private:
  bool Fault(const std::string& text, int volume, bool damage = true);
  bool ReadRecord(uint8_t* buf, uint32_t n, const Place& place,
                  uint64_t offset);
  std::string CutShort(int volume, uint64_t end) const;
  bool CheckVolumeFile(int volume, uint64_t end, const Place& place);
  VolumeFinding Found(int volume) const;
  VolumeFinding WhatIsWrong(int volume, const std::string& cut) const;
  bool Defer(const std::string& text, int volume, const std::string& cut,
             bool read_failed);
  void ReportDeferred();
  bool IsDamage(const VolumeFinding& f, bool read_failed) const;
  bool ReadHeader(StreamHeader* hdr);

  Job* job_;
  const OrvApi& api_;
  int i_;
  StripeQueue* out_;
  Progress* progress_;
  const StripeReadPlan& plan_;
  void* h_ = nullptr;
  ErrorInfo err_;
  bool disk_ = false;  // the stripe's volumes are files the host can look at
  int looked_at_ = 0;  // the volume CheckVolumeFile last examined
  bool looked_exists_ = false;
  uint64_t looked_size_ = 0;
  uint64_t backup_id_ = 0;
  uint32_t record_size_ = 0;
  uint32_t version_ = kFormatVersion;
  bool deferred_ = false;
  bool deferred_read_failed_ = false;
  std::string deferred_text_, deferred_cut_;
  int deferred_volume_ = 0;
};

// What the file of a volume that failed turned out to be, as a clause.
VolumeFinding Reader::Found(int volume) const {
  if (CancelRequested()) return VolumeFinding();  // an echo of another stop
  VolumeFinding d = DiagnoseVolume(job_->device(i_), i_, volume, backup_id_,
                                   record_size_, version_);
  if (!d.text.empty()) d.text = " (found: " + d.text + ")";
  return d;
}

// The file's size says best how a cut-short volume ends; anything else
// found about the file says more.
VolumeFinding Reader::WhatIsWrong(int volume, const std::string& cut) const {
  VolumeFinding found = Found(volume);
  bool only_short = found.text.find("has no trailer") != std::string::npos;
  if (found.text.empty() || (only_short && !cut.empty()))
    return VolumeFinding{cut, false};
  return found;
}

// The volume file can be examined only once the library has closed it
// (on Windows it holds the file exclusively): the fault waits for that.
// `read_failed`: the library could not read (rather than the host finding
// what it read wrong).
bool Reader::Defer(const std::string& text, int volume, const std::string& cut,
                   bool read_failed) {
  deferred_ = true;
  deferred_text_ = text;
  deferred_volume_ = volume;
  deferred_cut_ = cut;
  deferred_read_failed_ = read_failed;
  return false;
}

// Only what was read and found wrong is damage. A read the library could
// not make is damage only when the file itself shows why (missing, cut
// short, not this stripe's volume); when it shows nothing, or the system
// would not let the host look (a stale handle, a lost connection, EIO,
// the user's permissions), it is an error of the run: a verify then ends
// with the status of an error, and a good set is not called damaged.
void Reader::ReportDeferred() {
  if (!deferred_) return;
  deferred_ = false;
  VolumeFinding f = WhatIsWrong(deferred_volume_, deferred_cut_);
  Fault(deferred_text_ + f.text, deferred_volume_,
        IsDamage(f, deferred_read_failed_));
}

// A failure after the run was told to stop is an echo of what stopped it
// (another stripe's fault, the operator, a wait given up), which alone
// decides how the run ends.
bool Reader::IsDamage(const VolumeFinding& f, bool read_failed) const {
  if (CancelRequested()) return true;
  return !f.io_error && (!read_failed || !f.text.empty());
}

bool Reader::Fault(const std::string& text, int volume, bool damage) {
  job_->Fail(text, damage);
  StripeItem item;
  item.kind = StripeItem::kFault;
  item.fault = text;
  item.volume = volume;
  out_->Push(std::move(item));
  return false;
}

// When a disk volume file is shorter than the record being read needs,
// says so: the library sees only a short read.
std::string Reader::CutShort(int volume, uint64_t end) const {
  const Device& dev = job_->device(i_);
  if (dev.tape || dev.devname.empty()) return std::string();
  std::string file = dev.devname + "." + std::to_string(volume);
  std::error_code ec;
  uint64_t size = fs::file_size(file, ec);
  if (ec || size >= end) return std::string();
  return " (" + file + " is cut short: it holds " + std::to_string(size) +
         " bytes, the record ends at byte " + std::to_string(end) + ")";
}

// Disk volumes only. The folder may hold anything under a volume's name:
// a FIFO or device there would block the library's open, and a file
// shorter than the record would have the whole record read for nothing.
// Both are refused before the library opens or reads the volume. A file
// that is not there is left to the library, which asks for it.
bool Reader::CheckVolumeFile(int volume, uint64_t end, const Place& place) {
  if (!disk_) return true;
  if (volume != looked_at_) {
    const std::string file = job_->device(i_).devname + "." + std::to_string(volume);
    looked_at_ = volume;
    FileProbe probe = ProbeFile(file);
    if (probe.state == FileProbe::kSpecial)
      return Fault(place.Text() + ": " + file + " is " + probe.kind +
                       ", not a volume file; it was not opened",
                   volume);
    if (probe.state == FileProbe::kError)
      return Fault(place.Text() + ": " + file + " cannot be examined: " +
                       probe.reason,
                   volume, false);
    looked_size_ = probe.size;
    looked_exists_ = probe.state == FileProbe::kRegular;
  }
  if (!looked_exists_ || looked_size_ >= end) return true;
  return Defer(place.Text() + ": the volume ends before this record", volume,
               CutShort(volume, end), false);
}

bool Reader::ReadRecord(uint8_t* buf, uint32_t n, const Place& place,
                        uint64_t offset) {
  const int volume = place.volume;
  ClearError(&err_);
  {
    LibraryCall call(LibraryCall::kRead, job_->device(i_));
    if (api_.read(h_, buf, static_cast<int>(n), &err_, 0) == 0) return true;
  }
  return Defer(place.Text() + ": " + job_->LibraryText(err_, h_), volume,
               CutShort(volume, offset + n), true);
}

bool Reader::ReadHeader(StreamHeader* hdr) {
  uint8_t head[kHeaderSize];
  if (!ReadRecord(head, kHeaderSize, Place{i_, 1, Place::kHeader}, kDiskLabelBytes))
    return false;
  std::string why;
  if (!DecodeHeader(head, hdr, &why))
    return Fault(Where(i_, 1) + ": " + why, 1);
  backup_id_ = hdr->backup_id;
  record_size_ = hdr->record_size;
  version_ = hdr->version;
  if (hdr->stripe != static_cast<uint32_t>(i_))
    return Fault(Where(i_, 1) + ": holds stripe " +
                     std::to_string(hdr->stripe) + " of the backup, not " +
                     std::to_string(i_),
                 1);
  return true;
}

void Reader::Run() {
  SetThreadStripe(i_);
  disk_ = !job_->device(i_).tape && !job_->device(i_).devname.empty();
  if (!CheckVolumeFile(1, 0, Place{i_, 1, Place::kVolume})) return;
  ClearError(&err_);
  {
    LibraryCall call(LibraryCall::kOpen, job_->device(i_));
    h_ = api_.open(i_, job_->request(), 0, &err_, 0);
  }
  if (!h_) {
    // As a read that failed: damage only when the file shows why.
    VolumeFinding f = Found(1);
    Fault(Where(i_, 1) + ": " + job_->LibraryText(err_, nullptr) + f.text, 1,
          IsDamage(f, true));
    return;
  }
  StreamHeader hdr;
  if (ReadHeader(&hdr)) {
    StripeItem head;
    head.kind = StripeItem::kHeader;
    head.header = hdr;
    bool go = out_->Push(std::move(head)) && plan_.gate->Wait();
    const bool tape = hdr.blocksize != 0;
    if (tape) disk_ = false;  // the planner's volumes would not be the files'
    VolumePlanner plan(hdr.capacity, tape, hdr.blocksize);
    plan.Place(kHeaderSize);
    const uint32_t size = hdr.record_size;
    const uint64_t room = PayloadCapacity(size);
    if (go && !plan.Fits(size))
      go = Fault(Where(i_, 1) + ": the stream header's record size " +
                     std::to_string(size) + " does not fit on a volume of " +
                     std::to_string(hdr.capacity) + " bytes",
                 1);
    const uint64_t n = hdr.stripes;
    // Version 1's whole-stream hash needs every byte in order: its records
    // always go to the queue.
    const bool placing = plan_.place && hdr.version >= 2;
    StripeTally tally;
    RecordPool* pool = plan_.pool;  // filled before the gate opened
    uint8_t* rec = nullptr;  // the buffer in hand, taken from the pool
    // A transfer is never cut short by the library: an interrupt stops
    // the stripe between records.
    for (uint64_t j = 0; go && !job_->Failed() && !CancelRequested(); ++j) {
      int volume = tape ? progress_->Volume(i_) : plan.Place(size);
      if (!tape) progress_->SetVolume(i_, volume);
      const Place at{i_, volume, j + 1};
      auto place = [&] { return at.Text(); };
      if (!CheckVolumeFile(volume, plan.offset() + size, at)) break;
      if (!rec && !(rec = pool->Take())) break;  // the run is stopping
      if (!ReadRecord(rec, size, at, plan.offset())) break;
      std::string why;
      RecordKind kind = PeekKind(rec);
      if (kind == RecordKind::kEnd) {
        StripeItem item;
        item.volume = volume;
        if (!DecodeEnd(rec, size, &item.end, &why)) {
          Fault(place() + ": " + why, volume);
        } else if (item.end.backup_id != hdr.backup_id ||
                   item.end.stripe != static_cast<uint32_t>(i_)) {
          Fault(place() + ": the end record belongs to another stripe or "
                        "backup",
                volume);
        } else if (item.end.stripe_records != j) {
          Fault(place() + ": the end record counts " +
                    std::to_string(item.end.stripe_records) +
                    " records on this stripe, but " + std::to_string(j) +
                    " came before it",
                volume);
        } else {
          item.kind = StripeItem::kEnd;
          item.tally = tally;
          if (disk_) item.end_at = plan.offset() + size;
          out_->Push(std::move(item));
        }
        break;
      }
      if (kind != RecordKind::kData) {
        Defer(place() + ": not a record of this backup", volume,
              " (damaged, or a volume cut short or from elsewhere)", false);
        break;
      }
      DataRecord d;
      if (!OpenDataRecord(rec, size, hdr.backup_id, &d, &why, hdr.version)) {
        Defer(place() + ": " + why, volume, std::string(), false);
        break;
      }
      uint64_t want = static_cast<uint64_t>(i_) + j * n;
      if (d.seq != want || d.stripe != static_cast<uint32_t>(i_)) {
        Fault(place() + ": out of sequence: stream record " +
                  std::to_string(d.seq) + " of stripe " +
                  std::to_string(d.stripe) + " where record " +
                  std::to_string(want) + " belongs",
              volume);
        break;
      }
      if (tally.short_seen) {
        Fault(place() + ": a record follows the stream's last, short record",
              volume);
        break;
      }
      ++tally.records;
      tally.bytes += d.payload_len;
      if (d.payload_len < room) {
        tally.short_seen = true;
        tally.short_seq = d.seq;
      }
      tally.digest.Add(d);
      if (!placing) {
        StripeItem item;
        item.kind = StripeItem::kData;
        item.volume = volume;
        item.data = d;
        item.record = rec;
        rec = nullptr;  // the consumer gives it back
        go = out_->Push(std::move(item));
        continue;
      }
      if (plan_.placers) {
        PlacedRecord p;
        p.buf = rec;
        p.pool = pool;
        p.offset = d.seq * room;
        p.length = d.payload_len;
        rec = nullptr;  // the placer gives it back
        if (!plan_.placers->Push(p)) break;
        continue;
      }
      progress_->AddBytes(d.payload_len);
    }
    if (rec) pool->Give(rec);
  }
  ClearError(&err_);
  int closed;
  {
    LibraryCall call(LibraryCall::kClose, job_->device(i_));
    closed = api_.close(h_, 0, &err_);
  }
  ReportDeferred();
  // A close that fails, or reports a failure in ErrorInfo with a 0, is
  // the system's failure, not the set's.
  if ((closed != 0 || err_.length > 0 || err_.text[0] != '\0') && !job_->Failed())
    Fault(Where(i_, progress_->Volume(i_)) + ": closing the stripe: " +
              job_->LibraryText(err_, nullptr),
          progress_->Volume(i_), false);
}

}  // namespace

void PlaceRecords(Job* job, PlacerQueue* in, DataSink* sink,
                  const std::string& sink_name, Progress* progress) {
  PlacedRecord p;
  bool ok = true;
  while (in->Pop(&p)) {
    if (ok && !sink->WriteAt(p.buf + kRecordHeaderSize, p.length, p.offset)) {
      ok = false;
      if (!CancelRequested())
        job->Fail("writing the restored data to " + sink_name + " failed: " +
                      LastErrorText(),
                  false);
    }
    if (ok) progress->AddBytes(p.length);
    p.pool->Give(p.buf);
  }
}

void ReadStripe(Job* job, int stripe, StripeQueue* out, Progress* progress,
                const StripeReadPlan& plan) {
  Reader(job, stripe, out, progress, plan).Run();
  // However the stripe ended (also when another stripe's failure stopped
  // it), its consumer must not wait for more.
  out->Close();
}

}  // namespace orvhost
