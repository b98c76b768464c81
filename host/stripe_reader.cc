/*
 * Reads one stripe's records in order through the library, checks each one and queues it for the
 * thread that rebuilds the stream. The stream header comes first, since the later checks take the
 * record size, backup id and stripe count from it. A fault goes both to the job and into the
 * queue; one that needs a look at the volume file is held back until the stripe has been closed.
 */
#include "stripe_reader.h"

#include <filesystem>
#include <system_error>

#include "diagnose.h"
#include "operator.h"
#include "waits.h"

namespace fs = std::filesystem;

namespace orvhost {
namespace {

std::string RecordPlace(int stripe, int volume, uint64_t index) {
  return Where(stripe, volume) + ", record " + std::to_string(index);
}

class Reader {
 public:
  Reader(Job* job, int stripe, StripeQueue* out, Progress* progress)
      : job_(job), api_(job->api()), i_(stripe), out_(out),
        progress_(progress) {}

  void Run();

 private:
  bool Fault(const std::string& text, int volume);
  bool ReadRecord(uint8_t* buf, uint32_t n, const std::string& place,
                  int volume, uint64_t offset);
  std::string CutShort(int volume, uint64_t end) const;
  std::string Found(int volume) const;
  bool Defer(const std::string& text, int volume, const std::string& cut);
  void ReportDeferred();
  bool ReadHeader(StreamHeader* hdr);

  Job* job_;
  const OrvApi& api_;
  int i_;
  StripeQueue* out_;
  Progress* progress_;
  void* h_ = nullptr;
  ErrorInfo err_;
  // Both stay 0 until the stream header has been decoded, so a failed open or header read is
  // diagnosed with zeros.
  uint64_t backup_id_ = 0;
  uint32_t record_size_ = 0;
  bool deferred_ = false;
  std::string deferred_text_, deferred_cut_;
  int deferred_volume_ = 0;
};

// The volume file can be examined only once the library has closed it
// (on Windows it holds the file exclusively): the fault waits for that.
bool Reader::Defer(const std::string& text, int volume, const std::string& cut) {
  deferred_ = true;
  deferred_text_ = text;
  deferred_volume_ = volume;
  deferred_cut_ = cut;
  return false;
}

// The cut text wins when the examination found nothing, or found only a missing trailer while a
// cut text exists; otherwise the finding wins. The choice searches for the words "has no trailer",
// so rewording that diagnosis changes the result here.
void Reader::ReportDeferred() {
  if (!deferred_) return;
  deferred_ = false;
  // The file's size says best how a cut-short volume ends; anything else
  // found about the file says more.
  std::string found = Found(deferred_volume_);
  const std::string& cut = deferred_cut_;
  bool only_short = found.find("has no trailer") != std::string::npos;
  std::string why = !found.empty() && !(only_short && !cut.empty()) ? found : cut;
  Fault(deferred_text_ + why, deferred_volume_);
}

bool Reader::Fault(const std::string& text, int volume) {
  job_->Fail(text, true);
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
  // Without a disk file name there is nothing to measure. Otherwise volume 2 of "d/x.0" is looked
  // up as "d/x.0.2".
  const Device& dev = job_->device(i_);
  if (dev.tape || dev.devname.empty()) return std::string();
  std::string file = dev.devname + "." + std::to_string(volume);
  std::error_code ec;
  uint64_t size = fs::file_size(file, ec);
  if (ec || size >= end) return std::string();
  return " (" + file + " is cut short: it holds " + std::to_string(size) +
         " bytes, the record ends at byte " + std::to_string(end) + ")";
}

// What the file of a volume that failed turned out to be, as a clause.
std::string Reader::Found(int volume) const {
  if (CancelRequested()) return std::string();  // an echo of another stop
  std::string d = DiagnoseVolume(job_->device(i_), i_, volume, backup_id_,
                                 record_size_);
  return d.empty() ? std::string() : " (found: " + d + ")";
}

// A failure is only stored, with its text built while err_ still holds this call's error; the
// caller just has to stop reading. `offset` is the record's start in the volume file, so offset +
// n is the size the file needs.
bool Reader::ReadRecord(uint8_t* buf, uint32_t n, const std::string& place,
                        int volume, uint64_t offset) {
  ClearError(&err_);
  {
    LibraryCall call(LibraryCall::kRead, job_->device(i_));
    if (api_.read(h_, buf, static_cast<int>(n), &err_, 0) == 0) return true;
  }
  return Defer(place + ": " + job_->LibraryText(err_, h_), volume,
               CutShort(volume, offset + n));
}

bool Reader::ReadHeader(StreamHeader* hdr) {
  uint8_t head[kHeaderSize];
  if (!ReadRecord(head, kHeaderSize, Where(i_, 1) + ", stream header", 1,
                  kDiskLabelBytes))
    return false;
  std::string why;
  if (!DecodeHeader(head, hdr, &why))
    return Fault(Where(i_, 1) + ": " + why, 1);
  backup_id_ = hdr->backup_id;
  record_size_ = hdr->record_size;
  if (hdr->stripe != static_cast<uint32_t>(i_))
    return Fault(Where(i_, 1) + ": holds stripe " +
                     std::to_string(hdr->stripe) + " of the backup, not " +
                     std::to_string(i_),
                 1);
  return true;
}

void Reader::Run() {
  SetThreadStripe(i_);
  ClearError(&err_);
  {
    LibraryCall call(LibraryCall::kOpen, job_->device(i_));
    h_ = api_.open(i_, job_->request(), 0, &err_, 0);
  }
  // With no handle there is no close to wait for, so the file is examined at once and the close
  // below is skipped.
  if (!h_) {
    Fault(Where(i_, 1) + ": " + job_->LibraryText(err_, nullptr) + Found(1), 1);
    return;
  }
  StreamHeader hdr;
  if (ReadHeader(&hdr)) {
    StripeItem head;
    head.kind = StripeItem::kHeader;
    head.header = hdr;
    bool go = out_->Push(std::move(head));
    const bool tape = hdr.blocksize != 0;
    VolumePlanner plan(hdr.capacity, tape, hdr.blocksize);
    // Counts the header already read, so that the offsets planned for the records start behind it.
    plan.Place(kHeaderSize);
    const uint32_t size = hdr.record_size;
    const uint64_t n = hdr.stripes;
    // Also ends when another stripe has failed the job or the queue refuses an item; this loop
    // then pushes neither an end item nor a fault.
    for (uint64_t j = 0; go && !job_->Failed(); ++j) {
      // On disk the volume is worked out from the record sizes; on tape it comes from the
      // progress. The close message further down reads it from the progress in both cases.
      int volume = tape ? progress_->Volume(i_) : plan.Place(size);
      if (!tape) progress_->SetVolume(i_, volume);
      std::string place = RecordPlace(i_, volume, j + 1);
      StripeItem item;
      item.volume = volume;
      item.record.resize(size);
      if (!ReadRecord(item.record.data(), size, place, volume, plan.offset()))
        break;
      std::string why;
      RecordKind kind = PeekKind(item.record.data());
      if (kind == RecordKind::kEnd) {
        if (!DecodeEnd(item.record.data(), size, &item.end, &why)) {
          Fault(place + ": " + why, volume);
        } else if (item.end.backup_id != hdr.backup_id ||
                   item.end.stripe != static_cast<uint32_t>(i_)) {
          Fault(place + ": the end record belongs to another stripe or "
                        "backup",
                volume);
        } else if (item.end.stripe_records != j) {
          // j counts from 0, so here it equals the number of data records already read: an end
          // record met at j = 5 must say 5.
          Fault(place + ": the end record counts " +
                    std::to_string(item.end.stripe_records) +
                    " records on this stripe, but " + std::to_string(j) +
                    " came before it",
                volume);
        } else {
          item.kind = StripeItem::kEnd;
          item.record.clear();
          out_->Push(std::move(item));
        }
        break;
      }
      if (kind != RecordKind::kData) {
        // The last argument is a fallback text, not a measured shortfall: it is shown when the
        // examination finds nothing, or only a missing trailer.
        Defer(place + ": not a record of this backup", volume,
              " (damaged, or a volume cut short or from elsewhere)");
        break;
      }
      if (!OpenDataRecord(item.record.data(), size, hdr.backup_id,
                          &item.data, &why)) {
        Defer(place + ": " + why, volume, std::string());
        break;
      }
      // Stream records are dealt to the stripes in turn. With n = 3, stripe 1 holds records 1, 4,
      // 7, so its third (j = 2) must be 1 + 2 * 3 = 7.
      uint64_t want = static_cast<uint64_t>(i_) + j * n;
      if (item.data.seq != want || item.data.stripe != static_cast<uint32_t>(i_)) {
        Fault(place + ": out of sequence: stream record " +
                  std::to_string(item.data.seq) + " of stripe " +
                  std::to_string(item.data.stripe) + " where record " +
                  std::to_string(want) + " belongs",
              volume);
        break;
      }
      item.kind = StripeItem::kData;
      go = out_->Push(std::move(item));
    }
  }
  ClearError(&err_);
  int closed;
  {
    LibraryCall call(LibraryCall::kClose, job_->device(i_));
    closed = api_.close(h_, 0, &err_);
  }
  // Has to follow the close, which releases the file, and precede the check below, so that a close
  // error is not added to a fault already recorded. A failed close after a good end record puts
  // its fault behind the end item in the queue.
  ReportDeferred();
  if (closed != 0 && !job_->Failed())
    Fault(Where(i_, progress_->Volume(i_)) + ": closing the stripe: " +
              job_->LibraryText(err_, nullptr),
          progress_->Volume(i_));
}

}  // namespace

void ReadStripe(Job* job, int stripe, StripeQueue* out, Progress* progress) {
  Reader(job, stripe, out, progress).Run();
  // However the stripe ended (also when another stripe's failure stopped
  // it), its consumer must not wait for more.
  out->Close();
}

}  // namespace orvhost
