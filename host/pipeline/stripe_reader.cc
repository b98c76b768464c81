#include "pipeline/stripe_reader.h"

#include "format/key_file.h"
#include "format/record_codec.h"

#include "set/diagnose.h"
#include "binding/cancel.h"
#include "binding/operator.h"
#include "set/volume_file.h"
#include "binding/waits.h"

namespace orvhost {
namespace {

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
    return Where(stripe, volume) + ", record " + std::to_string(index);
  }
};

// Writes a checked record's payload at its offset in the output; a failed
// write fails the job (unless the run was being stopped anyway).
bool PutRecord(Job* job, DataSink* sink, const std::string& sink_name,
               Progress* progress, const uint8_t* record, uint32_t length,
               uint64_t offset) {
  if (sink->WriteAt(record + kRecordHeaderSize, length, offset)) {
    progress->AddBytes(length);
    return true;
  }
  if (!CancelRequested())
    job->Fail("writing the restored data to " + sink_name + " failed: " +
                  LastErrorText(),
              false);
  return false;
}

class Reader {
 public:
  Reader(Job* job, int stripe, StripeQueue* out, Progress* progress,
         const StripeReadPlan& plan)
      : job_(job), api_(job->api()), i_(stripe), out_(out),
        progress_(progress), plan_(plan) {}

  void Run();

 private:
  // What a stripe's records are read against, from its stream header.
  struct Stream {
    StreamHeader hdr;
    VolumePlanner plan{0, false, 0};
    bool tape = false;
    bool placing = false;  // the stripe places its records itself
    uint64_t room = 0;     // payload bytes a record holds
  };

  bool Open();
  void Close();
  bool Fault(const std::string& text, int volume, bool damage = true);
  bool Hold(const std::string& text, int volume, bool read_failed,
            const std::string& unexplained = std::string());
  void ReportHeld();
  bool IsDamage(const VolumeFinding& f, bool read_failed) const;
  bool CheckVolumeFile(int volume, uint64_t end, const Place& place);
  bool ReadRecord(uint8_t* buf, uint32_t n, const Place& place);
  bool ReadHeader(StreamHeader* hdr);
  bool Begin(Stream* st);
  bool PrepareCodec(const StreamHeader& hdr);
  void ReadRecords(Stream* st);
  void TakeEnd(const Stream& st, const uint8_t* rec, uint64_t j, int volume,
               const StripeTally& tally);
  bool TakeData(const Stream& st, uint8_t** rec, uint64_t j, int volume,
                StripeTally* tally, uint32_t* size);

  Job* job_;
  const OrvApi& api_;
  int i_;
  StripeQueue* out_;
  Progress* progress_;
  const StripeReadPlan& plan_;
  void* h_ = nullptr;
  ErrorInfo err_;
  bool disk_ = false;  // the stripe's volumes are files the host can look at
  int probed_ = 0;     // the volume CheckVolumeFile last looked at
  uint64_t probed_size_ = 0;  // its size; all ones when it is not there
  uint64_t backup_id_ = 0;
  uint32_t record_size_ = 0;
  uint32_t version_ = kFormatVersion;
  RecordCodec codec_;  // checks and expands the stripe's records
  // A failure at a volume, told once the stripe is closed: only then may
  // its file be examined (on Windows the library holds an open volume
  // file exclusively).
  struct Held {
    bool set = false;
    bool read_failed = false;  // the library could not read
    std::string text, unexplained;
    int volume = 0;
  } held_;
};

bool Reader::Hold(const std::string& text, int volume, bool read_failed,
                  const std::string& unexplained) {
  held_.set = true;
  held_.text = text;
  held_.volume = volume;
  held_.read_failed = read_failed;
  held_.unexplained = unexplained;
  return false;
}

// The held failure, with what the volume's file turned out to be. Only
// what was read and found wrong is damage. A read the library could not
// make is damage only when the file itself shows why (missing, cut short,
// not this stripe's volume); when it shows nothing, or the system would
// not let the host look (a stale handle, a lost connection, EIO, the
// user's permissions), it is an error of the run: a verify then ends with
// the status of an error, and a good set is not called damaged.
void Reader::ReportHeld() {
  if (!held_.set) return;
  held_.set = false;
  VolumeFinding f;
  if (!CancelRequested())  // else an echo of another stop
    f = DiagnoseVolume(job_->device(i_), i_, held_.volume, backup_id_,
                       record_size_, version_);
  const std::string why =
      f.text.empty() ? held_.unexplained : " (found: " + f.text + ")";
  Fault(held_.text + why, held_.volume, IsDamage(f, held_.read_failed));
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

// Disk volumes only: what the host must see before the library touches
// a volume. The folder may hold anything under a volume's name, and a
// FIFO or device there would block the library's open; a file shorter
// than the record would have the whole record read for nothing. Both are
// refused before the library opens or reads the volume. Anything else
// about the file (missing, another volume, cut short where no record
// ends) the library's failure tells, and the diagnosis after the close
// explains.
bool Reader::CheckVolumeFile(int volume, uint64_t end, const Place& place) {
  if (!disk_) return true;
  auto file = [&] { return job_->device(i_).devname + "." + std::to_string(volume); };
  if (volume != probed_) {
    probed_ = volume;
    FileProbe probe = ProbeFile(file());
    if (probe.state == FileProbe::kSpecial)
      return Fault(place.Text() + ": " + file() + " is " + probe.kind +
                       ", not a volume file; it was not opened",
                   volume);
    if (probe.state == FileProbe::kError)
      return Fault(place.Text() + ": " + file() + " cannot be examined: " +
                       probe.reason,
                   volume, false);
    probed_size_ = probe.state == FileProbe::kRegular ? probe.size : ~0ull;
  }
  if (probed_size_ >= end) return true;
  return Hold(place.Text() + ": the volume ends before this record", volume,
              false, " (" + file() + " is cut short: it holds " +
                         std::to_string(probed_size_) +
                         " bytes, the record ends at byte " +
                         std::to_string(end) + ")");
}

bool Reader::ReadRecord(uint8_t* buf, uint32_t n, const Place& place) {
  ClearError(&err_);
  {
    LibraryCall call(LibraryCall::kRead, job_->device(i_));
    if (api_.read(h_, buf, static_cast<int>(n), &err_, 0) == 0) return true;
  }
  return Hold(place.Text() + ": " + job_->LibraryText(err_, h_), place.volume,
              true);
}

bool Reader::ReadHeader(StreamHeader* hdr) {
  uint8_t head[kHeaderSize];
  if (!ReadRecord(head, kHeaderSize, Place{i_, 1, Place::kHeader})) return false;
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

bool Reader::Open() {
  disk_ = !job_->device(i_).tape && !job_->device(i_).devname.empty();
  if (!CheckVolumeFile(1, 0, Place{i_, 1, Place::kVolume})) return false;
  ClearError(&err_);
  {
    LibraryCall call(LibraryCall::kOpen, job_->device(i_));
    h_ = api_.open(i_, job_->request(), 0, &err_, 0);
  }
  if (h_) return true;
  // As a read that failed: damage only when the file shows why. The
  // library holds no file of a stripe it did not open.
  Hold(Where(i_, 1) + ": " + job_->LibraryText(err_, nullptr), 1, true);
  ReportHeld();
  return false;
}

// A close that fails, or reports a failure in ErrorInfo with a 0, is the
// system's failure, not the set's.
void Reader::Close() {
  ClearError(&err_);
  int closed;
  {
    LibraryCall call(LibraryCall::kClose, job_->device(i_));
    closed = api_.close(h_, 0, &err_);
  }
  ReportHeld();
  if ((closed != 0 || err_.length > 0 || err_.text[0] != '\0') && !job_->Failed())
    Fault(Where(i_, progress_->Volume(i_)) + ": closing the stripe: " +
              job_->LibraryText(err_, nullptr),
          progress_->Volume(i_), false);
}

// The stream header, through the gate, and what the records are read
// against. False when the stripe goes no further.
bool Reader::Begin(Stream* st) {
  StreamHeader& hdr = st->hdr;
  if (!ReadHeader(&hdr)) return false;
  StripeItem head;
  head.kind = StripeItem::kHeader;
  head.header = hdr;
  if (!out_->Push(std::move(head)) || !plan_.gate->Wait() ||
      !PrepareCodec(hdr))
    return false;
  st->tape = hdr.blocksize != 0;
  if (st->tape) disk_ = false;  // the planner's volumes would not be the files'
  st->plan = VolumePlanner(hdr.capacity, st->tape, hdr.blocksize);
  st->plan.Place(kHeaderSize);
  st->room = PayloadCapacity(hdr.record_size, hdr.version);
  // Version 1's whole-stream hash needs every byte in order: its records
  // always go to the queue.
  st->placing = plan_.place && hdr.version >= 2;
  if (st->plan.Fits(hdr.record_size)) return true;
  return Fault(Where(i_, 1) + ": the stream header's record size " +
                   std::to_string(hdr.record_size) +
                   " does not fit on a volume of " +
                   std::to_string(hdr.capacity) + " bytes",
               1);
}

// The key of an encrypted stream, checked against its header: a wrong or
// missing key is the run's error, not damage.
bool Reader::PrepareCodec(const StreamHeader& hdr) {
  uint8_t key[kKeySize];
  const bool sealed = hdr.version >= 3 && (hdr.flags & kStreamSealed);
  if (sealed) {
    std::string why;
    if (!plan_.keys)
      return Fault(Where(i_, 1) + ": the set is encrypted: give its "
                   "--key-file", 1, false);
    if (!plan_.keys->ForStream(hdr, key, &why))
      return Fault(Where(i_, 1) + ": " + why, 1, false);
  }
  const bool ok = codec_.Init(hdr, sealed ? key : nullptr, 0);
  std::fill(key, key + kKeySize, uint8_t{0});
  if (!ok) return Fault(Where(i_, 1) + ": out of memory for the record "
                        "expander", 1, false);
  return true;
}

// The end record after `j` data records: it must be this stripe's and
// count them.
void Reader::TakeEnd(const Stream& st, const uint8_t* rec, uint64_t j,
                     int volume, const StripeTally& tally) {
  auto place = [&] { return Place{i_, volume, j + 1}.Text(); };
  StripeItem item;
  item.volume = volume;
  std::string why;
  if (!DecodeEnd(rec, st.hdr.record_size, &item.end, &why)) {
    Fault(place() + ": " + why, volume);
  } else if (item.end.backup_id != st.hdr.backup_id ||
             item.end.stripe != static_cast<uint32_t>(i_)) {
    Fault(place() + ": the end record belongs to another stripe or backup",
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
    if (disk_) item.end_at = st.plan.offset() + st.hdr.record_size;
    out_->Push(std::move(item));
  }
}

// Data record `j` of the stripe, checked and tallied, on its way: into
// the queue, to a placer, or (verify of a placing stream) nowhere. *rec
// is cleared when its buffer went on. False when the stripe stops.
bool Reader::TakeData(const Stream& st, uint8_t** rec, uint64_t j, int volume,
                      StripeTally* tally, uint32_t* size) {
  auto place = [&] { return Place{i_, volume, j + 1}.Text(); };
  if (PeekKind(*rec) != RecordKind::kData)
    return Hold(place() + ": not a record of this backup", volume, false,
                " (damaged, or a volume cut short or from elsewhere)");
  DataRecord d;
  std::string why;
  if (!codec_.Open(*rec, &d, &why, *size == st.hdr.record_size ? 0 : *size))
    return Hold(place() + ": " + why, volume, false);
  *size = d.next_len ? d.next_len : st.hdr.record_size;
  const uint64_t want = static_cast<uint64_t>(i_) + j * st.hdr.stripes;
  if (d.seq != want || d.stripe != static_cast<uint32_t>(i_))
    return Fault(place() + ": out of sequence: stream record " +
                     std::to_string(d.seq) + " of stripe " +
                     std::to_string(d.stripe) + " where record " +
                     std::to_string(want) + " belongs",
                 volume);
  if (tally->short_seen)
    return Fault(place() + ": a record follows the stream's last, short record",
                 volume);
  ++tally->records;
  tally->bytes += d.payload_len;
  if (d.payload_len < st.room) {
    tally->short_seen = true;
    tally->short_seq = d.seq;
  }
  tally->digest.Add(d);
  if (!st.placing) {
    StripeItem item;
    item.kind = StripeItem::kData;
    item.volume = volume;
    item.data = d;
    item.record = *rec;
    *rec = nullptr;  // the consumer gives it back
    return out_->Push(std::move(item));
  }
  if (plan_.sink)  // the buffer stays in hand for the next record
    return PutRecord(job_, plan_.sink, *plan_.sink_name, progress_, *rec,
                     d.payload_len, d.seq * st.room);
  if (!plan_.placers) {
    progress_->AddBytes(d.payload_len);
    return true;
  }
  PlacedRecord p;
  p.buf = *rec;
  p.pool = plan_.pool;
  p.offset = d.seq * st.room;
  p.length = d.payload_len;
  *rec = nullptr;  // the placer gives it back
  return plan_.placers->Push(p);
}

// Every record up to the end record. A transfer is never cut short by
// the library: an interrupt stops the stripe between records.
void Reader::ReadRecords(Stream* st) {
  const uint32_t full = st->hdr.record_size;
  uint32_t size = st->hdr.first_len ? st->hdr.first_len : full;
  StripeTally tally;
  RecordPool* pool = plan_.pool;  // filled before the gate opened
  uint8_t* rec = nullptr;         // the buffer in hand, taken from the pool
  for (uint64_t j = 0; !job_->Failed() && !CancelRequested(); ++j) {
    const int volume = st->tape ? progress_->Volume(i_) : st->plan.Place(size);
    if (!st->tape) progress_->SetVolume(i_, volume);
    const Place at{i_, volume, j + 1};
    if (!CheckVolumeFile(volume, st->plan.offset() + size, at)) break;
    if (!rec && !(rec = pool->Take())) break;  // the run is stopping
    if (!ReadRecord(rec, size, at)) break;
    if (PeekKind(rec) == RecordKind::kEnd) {
      if (size == full)
        TakeEnd(*st, rec, j, volume, tally);
      else
        Fault(at.Text() + ": an end record where a data record of " +
                  std::to_string(size) + " bytes belongs",
              volume);
      break;
    }
    if (!TakeData(*st, &rec, j, volume, &tally, &size)) break;
  }
  if (rec) pool->Give(rec);
  // Records that go nowhere or straight into the output never leave this
  // thread: the stripe is its pool's only user.
  if (st->placing && !plan_.placers) pool->Release();
}

void Reader::Run() {
  SetThreadStripe(i_);
  if (!Open()) return;
  Stream st;
  if (Begin(&st)) ReadRecords(&st);
  Close();
}

}  // namespace

void PlaceRecords(Job* job, PlacerQueue* in, DataSink* sink,
                  const std::string& sink_name, Progress* progress) {
  PlacedRecord p;
  bool ok = true;
  while (in->Pop(&p)) {
    ok = ok && PutRecord(job, sink, sink_name, progress, p.buf, p.length, p.offset);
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
