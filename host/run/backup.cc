#include "run/backup.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <random>

#include "format/key_file.h"
#include "format/record_codec.h"
#include "pipeline/bounded_queue.h"
#include "pipeline/record_pool.h"
#include "console/console.h"
#include "binding/job.h"
#include "binding/record_size.h"
#include "binding/cancel.h"
#include "binding/operator.h"
#include "console/progress.h"
#include "set/generation_id.h"
#include "set/generations.h"
#include "set/naming.h"
#include "run/command.h"
#include "set/lock.h"
#include "run/run_summary.h"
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
  RecordPool* pool = nullptr;  // where buf goes back
  DataRecord d;
  // How far its reader stored it: not at all (a stripe's own reader of
  // standard input), compressed, or compressed and sealed.
  enum Stage { kRead, kCompressed, kStored } stage = kRead;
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

MemoryPlan BackupMemoryPlan(int stripes, uint32_t record, int level) {
  MemoryPlan plan;
  // One codec a stripe stores its records: its reader's, or its own; it
  // holds buffers only to compress.
  plan.codec_bytes_per_stripe = level > 0 ? RecordCodecBytes(record, level) : 0;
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
        progress_("backup", job->stripes(), input_size) {
    job_->SetProgress(&progress_);
  }
  ~Backup() { job_->SetProgress(nullptr); }

  // The exit status; on success Outcome() holds the closing line.
  int Run(DataSource* src);
  void Outcome(BackupOutcome* out) const;

 private:
  // One stripe's writing: its handle, where its writes fall, and what it
  // has written.
  struct StripeWriter {
    StripeWriter(int stripe, const Device& device)
        : i(stripe), dev(device), plan(device.capacity, device.tape, device.blocksize) {
      ClearError(&err);
    }
    int i;
    const Device& dev;
    VolumePlanner plan;
    void* h = nullptr;
    ErrorInfo err;
    int volume = 1;
    StreamDigest digest;
    uint64_t records = 0;  // data records written
    RecordCodec codec;     // the stripe's own, made once
  };

  // Makes the record buffers and queues, once the memory they take has
  // been found to be there to take.
  bool MakeBuffers();
  // How the records are stored: the header fields every stripe writes,
  // and the key when they are sealed.
  bool PrepareStorage();
  // The input's size is known: the end records' counts are too, and a
  // stripe that would need more volumes than a volume serial numbers is
  // refused now, not once thousands of volumes are written.
  bool CountRecords();
  void ReadPositioned(DataSource* src);
  void CheckNotGrown(DataSource* src);
  std::string ClosingLine() const;

  void DriveStripe(int i);
  bool OpenStripe(StripeWriter* s);
  // Writes n bytes at the stripe's next place; false with the job failed.
  bool Write(StripeWriter* s, const uint8_t* p, uint32_t n);
  // The stream header; `first_len`: the first data record's length in a
  // compact stream (0: the record size).
  bool WriteHeader(StripeWriter* s, uint32_t first_len);
  // Seals and writes the record in *held, followed by one of `next_len`.
  bool WriteHeld(StripeWriter* s, Slot* held, uint32_t next_len);
  bool WriteRecords(StripeWriter* s);
  void WriteEnd(StripeWriter* s, uint8_t* tail);
  void CloseStripe(StripeWriter* s);
  // However a stripe stops, its reader must not wait for it.
  void StopFeeding(int i) {
    for (int h = 0; h < halves_; ++h) {
      queues_[Half(i, h)]->Abandon();
      pools_[Half(i, h)]->Close();
    }
  }
  size_t Half(int i, int h) const {
    return static_cast<size_t>(i + h * job_->stripes());
  }

  bool ReadInput(DataSource* src);
  // What reading one record of the input came to.
  enum class Read {
    kFull,     // a whole record was queued: more may follow
    kLast,     // a short one was queued: the input ended in it
    kEnded,    // the input ended before the record
    kStopped,  // the run stops (a read error, a stopped stripe, a failure)
  };
  // Reads stream record k into a buffer of its stripe and queues it,
  // adding its payload to *bytes.
  Read ReadRecord(DataSource* src, uint64_t k, uint64_t* bytes);
  void ReadOwnRecords(DataSource* src, int i, int half, RecordCodec* codec);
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
  StreamHeader storage_;  // flags, level, salts and key check
  KeyFile keys_;
  uint8_t key_[kKeySize] = {};
  // Per stripe, the bytes placed on each of its disk volumes.
  std::vector<std::vector<uint64_t>> placed_;
  Progress progress_;
  // Per stripe, or per half of a stripe when two readers feed it: the
  // halves of stripe i are i and i + stripes.
  std::vector<std::unique_ptr<RecordPool>> pools_;
  std::vector<std::unique_ptr<BoundedQueue<Slot>>> queues_;
  int halves_ = 1;
  std::vector<int> last_volume_;
  Totals totals_;
  std::mutex mu_;
  std::condition_variable all_arrived_;
  std::condition_variable start_;  // the readers of a regular file
  bool positioned_ = false;        // a regular file, read by a reader a stripe
  bool go_ = false;                // they may start
  int opened_ = 0;                 // stripes whose open has returned
  int readers_ = 0;                // readers started (known once go_)
  int readers_ready_ = 0;          // readers whose codec is made (or failed)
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
  StripeWriter s(i, job_->device(i));
  if (!OpenStripe(&s)) {
    StopFeeding(i);
    Arrive(s.digest);
    return;
  }
  // A regular file's records come compressed by the stripe's reader, and
  // sealed but for one in four, which is sealed here.
  if (positioned_) {
    s.codec.InitSealing(storage_, opt_.encrypt ? key_ : nullptr);
  } else if (!s.codec.Init(storage_, opt_.encrypt ? key_ : nullptr, opt_.compress)) {
    job_->Fail(Where(i, 1) + ": out of memory for the record compressor");
    StopFeeding(i);
    Arrive(s.digest);
    CloseStripe(&s);
    return;
  }
  const bool ok = WriteRecords(&s);
  // The end record goes out in one of the stripe's own buffers: once its
  // queue has been drained, all of them are back.
  uint8_t* tail = ok ? pools_[static_cast<size_t>(i)]->TryTake() : nullptr;
  StopFeeding(i);
  if (Arrive(s.digest) && ok) WriteEnd(&s, tail);
  CloseStripe(&s);
}

bool Backup::OpenStripe(StripeWriter* s) {
  {
    LibraryCall call(LibraryCall::kOpen, s->dev);
    s->h = job_->api().open(s->i, job_->request(), 1, &s->err, 0);
  }
  {
    // The readers of a regular file wait for every stripe's open, whose
    // set-up allocates, so that the data flow allocates nothing.
    std::lock_guard<std::mutex> lock(mu_);
    ++opened_;
    start_.notify_all();
  }
  if (s->h) return true;
  job_->Fail(Where(s->i, 1) + ": " + job_->LibraryText(s->err, nullptr));
  return false;
}

bool Backup::Write(StripeWriter* s, const uint8_t* p, uint32_t n) {
  const int i = s->i;
  const int before = s->volume;  // the volume the last write went to
  if (s->dev.tape) {
    s->volume = progress_.Volume(i);  // tape volumes come from the notices
  } else {
    s->volume = s->plan.Place(n);
    if (s->volume > ORV_MAX_VOLUME) {
      job_->Fail(TooManyVolumes(i, 0));
      return false;
    }
    std::vector<uint64_t>& placed = placed_[static_cast<size_t>(i)];
    if (placed.size() < static_cast<size_t>(s->volume))
      placed.resize(static_cast<size_t>(s->volume), 0);
    placed[static_cast<size_t>(s->volume) - 1] += n;
    progress_.SetVolume(i, s->volume);
  }
  const OrvApi& api = job_->api();
  ClearError(&s->err);
  LibraryCall call(LibraryCall::kWrite, s->dev);
  if (api.write(s->h, p, n, &s->err, 0) == 0) return true;
  // A tape's switch past the last volume number is refused by the
  // library with the message of a missing next volume: say why.
  const bool last_number = s->dev.tape && s->volume >= ORV_MAX_VOLUME &&
                           api.get_last_error(s->h) == ORV_MSG_NO_NEXT_VOLUME;
  // A close that fails at a switch is the previous volume's.
  const bool switch_close = !s->dev.tape && before >= 1 && s->volume > before &&
                            api.get_last_error(s->h) == ORV_MSG_CLOSE_FAILED;
  job_->Fail(Where(i, switch_close ? before : s->volume) + ": " +
             job_->LibraryText(s->err, s->h) +
             (last_number ? " (" + TooManyVolumes(i, 0) + ")" : ""));
  return false;
}

bool Backup::WriteHeader(StripeWriter* s, uint32_t first_len) {
  StreamHeader hdr = storage_;
  hdr.first_len = first_len;
  hdr.backup_id = id_;
  hdr.stripe = static_cast<uint32_t>(s->i);
  hdr.stripes = static_cast<uint32_t>(job_->stripes());
  hdr.record_size = opt_.record;
  hdr.capacity = s->dev.capacity;
  hdr.blocksize = s->dev.tape ? s->dev.blocksize : 0;
  hdr.input_size = input_size_;
  hdr.created = created_;
  uint8_t head[kHeaderSize];
  EncodeHeader(hdr, head);
  return Write(s, head, kHeaderSize);
}

// The stream header and the stripe's data records as its queue delivers
// them. A compact stream's record says the next one's length, and its
// header the first one's: each record is stored as it comes and written
// once the next has been stored. False only when a write failed; a run
// stopped elsewhere ends the loop too.
bool Backup::WriteRecords(StripeWriter* s) {
  auto stopped = [this] { return job_->Failed() || CancelRequested(); };
  Slot held, slot;
  // With two readers, the stripe's records come from their queues in turn.
  for (uint64_t j = 0; queues_[Half(s->i, static_cast<int>(j % halves_))]->Pop(&slot); ++j) {
    if (stopped()) {
      slot.pool->Give(slot.buf);
      break;
    }
    if (slot.stage == Slot::kRead) s->codec.Store(slot.buf, &slot.d);
    if (slot.stage == Slot::kCompressed) s->codec.Encrypt(slot.buf, &slot.d);
    const bool ok = held.buf ? WriteHeld(s, &held, slot.d.length)
                             : WriteHeader(s, slot.d.length);
    held = slot;
    if (!ok) {
      held.pool->Give(held.buf);
      return false;
    }
  }
  if (!held.buf) return stopped() || WriteHeader(s, 0);
  if (stopped()) {
    held.pool->Give(held.buf);
    return true;
  }
  return WriteHeld(s, &held, 0);  // the end record follows
}

bool Backup::WriteHeld(StripeWriter* s, Slot* held, uint32_t next_len) {
  RecordPool& pool = *held->pool;
  held->d.next_len = next_len;
  s->codec.Finish(held->buf, &held->d);
  s->digest.Add(held->d);
  const bool ok = Write(s, held->buf, held->d.length ? held->d.length : opt_.record);
  pool.Give(held->buf);
  held->buf = nullptr;
  if (!ok) return false;
  ++s->records;
  progress_.AddBytes(held->d.payload_len);
  return true;
}

// Every stripe has arrived with the whole stream: the end record, in
// `tail`, or in a buffer of its own when the pool had none left.
void Backup::WriteEnd(StripeWriter* s, uint8_t* tail) {
  std::vector<uint8_t> spare;
  if (!tail) {
    try {
      spare.resize(opt_.record);
      tail = spare.data();
    } catch (const std::bad_alloc&) {
      job_->FailOutOfMemory("making a stripe's end record");
      return;
    }
  }
  StreamEnd end;
  end.stripe = static_cast<uint32_t>(s->i);
  end.backup_id = id_;
  end.total_bytes = totals_.bytes;
  end.total_records = totals_.records;
  end.stripe_records = s->records;
  std::copy(totals_.hash, totals_.hash + 16, end.hash);
  EncodeEnd(end, tail, opt_.record);
  Write(s, tail, opt_.record);
}

void Backup::CloseStripe(StripeWriter* s) {
  ClearError(&s->err);
  LibraryCall call(LibraryCall::kClose, s->dev);
  // A close is good only when it returns 0 and reports nothing: a library
  // that could not write the stripe's trailer has been seen to return 0
  // with the reason in ErrorInfo.
  const int closed = job_->api().close(s->h, 0, &s->err);
  if (closed != 0 || s->err.length > 0 || s->err.text[0] != '\0')
    job_->Fail(Where(s->i, s->volume) + ": closing the stripe: " +
               job_->LibraryText(s->err, nullptr));
  last_volume_[static_cast<size_t>(s->i)] = s->dev.tape ? progress_.Volume(s->i) : s->volume;
}

bool Backup::ReadInput(DataSource* src) {
  uint64_t bytes = 0;
  uint64_t k = 0;  // the records read
  for (Read r = Read::kFull; r == Read::kFull; ++k) {
    r = ReadRecord(src, k, &bytes);
    if (r == Read::kStopped) return false;
    if (r == Read::kEnded) break;
  }
  std::lock_guard<std::mutex> lock(mu_);
  totals_.bytes = bytes;
  totals_.records = k;
  totals_.complete = true;
  return true;
}

Backup::Read Backup::ReadRecord(DataSource* src, uint64_t k, uint64_t* bytes) {
  if (job_->Failed() || CancelRequested()) return Read::kStopped;
  const uint32_t room = PayloadCapacity(opt_.record);
  const uint32_t s = static_cast<uint32_t>(k % static_cast<uint64_t>(job_->stripes()));
  RecordPool& pool = *pools_[s];
  uint8_t* buf = pool.Take();
  if (!buf) return Read::kStopped;  // the stripe has stopped
  const long long got = ReadFull(src, buf + kRecordHeaderSize, room);
  if (got <= 0) {
    pool.Give(buf);
    if (got == 0) return Read::kEnded;
    if (!CancelRequested())
      job_->Fail("reading " + InputName() + " failed: " + LastErrorText());
    return Read::kStopped;
  }
  *bytes += static_cast<uint64_t>(got);
  Slot slot;
  slot.buf = buf;
  slot.pool = &pool;
  slot.d.seq = k;
  slot.d.stripe = s;
  slot.d.payload_len = static_cast<uint32_t>(got);
  if (!queues_[s]->Push(slot)) return Read::kStopped;
  return static_cast<uint64_t>(got) < room ? Read::kLast : Read::kFull;
}

// Stripe i's reader of a regular file: records i, i + n, i + 2n, .. of the
// size the file had at the start (with two readers, `half` h of them: the
// stripe's records h, h + 2, h + 4, ..).
// Each record is stored here, by the stripe's own reader, so that its
// writer only finishes and writes it: the two work at once on consecutive
// records. Sealing costs more than reading, so one record in four is left
// to the writer to seal: the writer's library calls, which copy every
// byte, weigh about as much as the rest. Two readers seal every record.
void Backup::ReadOwnRecords(DataSource* src, int i, int half, RecordCodec* codec) {
  const uint64_t room = PayloadCapacity(opt_.record);
  const uint64_t n = static_cast<uint64_t>(job_->stripes());
  const uint64_t step = n * static_cast<uint64_t>(halves_);
  RecordPool& pool = *pools_[Half(i, half)];
  BoundedQueue<Slot>& queue = *queues_[Half(i, half)];
  for (uint64_t k = static_cast<uint64_t>(i) + static_cast<uint64_t>(half) * n;
       k < totals_.records; k += step) {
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
    slot.pool = &pool;
    slot.d.seq = k;
    slot.d.stripe = static_cast<uint32_t>(i);
    slot.d.payload_len = static_cast<uint32_t>(want);
    codec->Compress(slot.buf, &slot.d);
    slot.stage = Slot::kCompressed;
    if (halves_ > 1 || (k / n) % 4 != 3) {
      codec->Encrypt(slot.buf, &slot.d);
      slot.stage = Slot::kStored;
    }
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
  const bool positioned = src->CanReadAt() && input_size_ != kUnknownSize;
  positioned_ = positioned;
  if (!PrepareStorage() || !MakeBuffers() || (positioned && !CountRecords()))
    return job_->ReportFailure("backup");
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
  // When one did not start, the stripes that did stop at once.
  if (started && positioned) {
    ReadPositioned(src);
  } else if (started) {
    ReadInput(src);
    for (auto& q : queues_) q->Close();
  }
  threads.Join();
  progress_.Stop();
  if (job_->Failed() || CancelRequested()) return job_->ReportFailure("backup");
  summary_ = ClosingLine();
  return kExitOk;
}

bool Backup::PrepareStorage() {
  storage_.backup_id = id_;
  storage_.record_size = opt_.record;
  storage_.level = static_cast<uint32_t>(opt_.compress);
  if (opt_.compress > 0) storage_.flags |= kStreamCompressed;
  // On disk a compressed record is written only as long as it needs.
  bool tape = false;
  for (int i = 0; i < job_->stripes(); ++i) tape = tape || job_->device(i).tape;
  if (opt_.compress > 0 && !tape) storage_.flags |= kStreamCompact;
  if (!opt_.encrypt) return true;
  RandomBytes(storage_.nonce_salt, sizeof storage_.nonce_salt);
  std::string why;
  if (!keys_.Load(opt_.key_file, &why) ||
      !keys_.ForNewStream(&storage_, key_, &why)) {
    job_->Fail("key file " + opt_.key_file + " " + why);
    return false;
  }
  return true;
}

// The pools are planned before they are made: the options may ask for
// more than this process can have.
bool Backup::MakeBuffers() {
  const int n = job_->stripes();
  const std::string records = std::to_string(n) + (n == 1 ? " stripe" : " stripes") +
                              " of records of " + std::to_string(opt_.record) + " bytes";
  const MemoryPlan plan = BackupMemoryPlan(n, opt_.record, opt_.compress);
  const std::string refused = RefusePlan(plan, ThisProcessBudget());
  if (!refused.empty()) {
    job_->Fail(records + " " + refused);
    return false;
  }
  // Sealing alone costs more than reading and writing together: a regular
  // file's stripes then have two readers each, which share the stripe's
  // records (and its buffers) in turn.
  halves_ = positioned_ && opt_.encrypt && opt_.compress == 0 ? 2 : 1;
  const size_t depth = kQueueDepth / static_cast<size_t>(halves_);
  try {
    for (int r = 0; r < n * halves_; ++r) {
      pools_.push_back(std::make_unique<RecordPool>(depth, opt_.record));
      queues_.push_back(std::make_unique<BoundedQueue<Slot>>(depth));
    }
  } catch (const std::bad_alloc&) {
    job_->Fail("cannot have the " + HumanBytes(plan.Total()) +
               " of record buffers that " + records + " need: out of memory");
    return false;
  }
  return true;
}

bool Backup::CountRecords() {
  const int n = job_->stripes();
  const uint64_t room = PayloadCapacity(opt_.record);
  totals_.bytes = input_size_;
  totals_.records = (input_size_ + room - 1) / room;
  totals_.complete = true;
  for (int i = 0; i < n; ++i) {
    const Device& dev = job_->device(i);
    if (dev.tape) continue;
    const uint64_t mine = StripeRecords(totals_.records, static_cast<uint64_t>(n),
                                        static_cast<uint64_t>(i));
    const uint64_t volumes = VolumePlanner(dev.capacity, false, 0)
                                 .VolumesFor(kHeaderSize, opt_.record, mine + 1);
    if (volumes > ORV_MAX_VOLUME) {
      job_->Fail(TooManyVolumes(i, volumes));
      return false;
    }
  }
  return true;
}

// One reader per stripe (two per stripe when halves_ says so), started
// together once every stripe's handle is open and every reader has its
// codec: the run allocates nothing after that.
void Backup::ReadPositioned(DataSource* src) {
  const int n = job_->stripes();
  ThreadGroup readers(job_, [this] { StopAll(); });
  bool started = true;
  int started_readers = 0;
  for (int r = 0; r < n * halves_ && started; ++r) {
    const int i = r % n, half = r / n;
    started = readers.Start("the reader of stripe " + std::to_string(i), [this, src, i, half] {
      RecordCodec codec;
      const bool made = codec.Init(storage_, opt_.encrypt ? key_ : nullptr, opt_.compress);
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++readers_ready_;
        start_.notify_all();
      }
      if (!made) {
        job_->Fail("the reader of stripe " + std::to_string(i) +
                   ": out of memory for the record compressor");
        queues_[Half(i, half)]->Close();
        return;
      }
      {
        std::unique_lock<std::mutex> lock(mu_);
        start_.wait(lock, [&] {
          return stopped_ ||
                 (go_ && opened_ == job_->stripes() && readers_ready_ == readers_);
        });
      }
      ReadOwnRecords(src, i, half, &codec);
    });
    if (started) ++started_readers;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    readers_ = started_readers;
    go_ = true;
    start_.notify_all();
  }
  readers.Join();
  CheckNotGrown(src);
}

// Bytes appended while the file was read would be left out of the set
// without a word: a backup of a growing file fails, as one of a
// shrinking file does.
void Backup::CheckNotGrown(DataSource* src) {
  uint8_t more = 0;
  if (!job_->Failed() && !CancelRequested() && src->ReadAt(&more, 1, input_size_) > 0)
    job_->Fail(InputName() + " grew while it was read: it held " +
               std::to_string(input_size_) + " bytes at the start; back it "
               "up once nothing writes to it, or read it from standard input");
}

std::string Backup::ClosingLine() const {
  const int n = job_->stripes();
  int volumes = 0;
  for (int v : last_volume_) volumes += v;
  return "backup done: " + std::to_string(totals_.bytes) + " bytes (" +
         HumanBytes(totals_.bytes) + "), " + std::to_string(n) +
         (n == 1 ? " stripe, " : " stripes, ") + std::to_string(volumes) +
         (volumes == 1 ? " volume, " : " volumes, ") +
         Rate(totals_.bytes, progress_.Seconds()) + ", stream digest " +
         HashHex(totals_.hash);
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

// What the generations of `name` in the set's folder take, and how many
// there are.
uint64_t KeptBytes(const std::string& dir, const std::string& name, int* count) {
  std::vector<Generation> all;
  std::string why;
  uint64_t bytes = 0;
  *count = 0;
  if (!ScanGenerations(dir, &all, &why)) return 0;
  for (const Generation& g : all)
    if (g.complete && g.name == name) {
      bytes += g.size;
      ++*count;
    }
  return bytes;
}

// The room a new generation needs beside the ones already there (they
// stay until it is committed): of an input of known size it is refused
// before anything is written when it does not fit (false, *why); of one
// of unknown size, the newest generation's size stands for it in a
// warning.
// Of a set on several folders, `folder` of `folders` holds its own
// stripes' share.
bool CheckRoom(const std::string& dir, const BackupOptions& opt,
               const std::vector<Device>& devices, uint64_t input_size,
               size_t folder, size_t folders, std::string* why) {
  uint64_t need = 0;
  if (input_size != kUnknownSize) {
    const uint64_t room = PayloadCapacity(opt.record);
    const uint64_t records = input_size / room + 1 + 2 * devices.size();
    need = records * opt.record;
    uint64_t capacity = devices.empty() ? 0 : devices[0].capacity;
    if (capacity > 0) need += (need / capacity + devices.size()) * (kDiskLabelBytes + kTrailerBytes);
    // A folder of several holds its own stripes' share (the newest
    // generation's size below is already this folder's).
    if (folders > 1) {
      size_t held = 0;
      for (size_t i = folder; i < devices.size(); i += folders) ++held;
      need = need / devices.size() * held;
    }
  } else {
    std::vector<Generation> all;
    std::string ignored;
    if (ScanGenerations(dir, &all, &ignored))
      for (const Generation& g : all)
        if (g.complete && g.name == opt.name) need = g.size;
  }
  std::error_code ec;
  const fs::space_info space = fs::space(dir, ec);
  if (ec || need == 0 || space.available >= need) return true;
  int kept = 0;
  const uint64_t kept_bytes = KeptBytes(dir, opt.name, &kept);
  std::string text = dir + " has " + HumanBytes(space.available) +
                     " free, and the new generation needs about " + HumanBytes(need);
  if (kept > 0)
    text += " beside the " + std::to_string(kept) +
            (kept == 1 ? " generation" : " generations") + " already there (" +
            HumanBytes(kept_bytes) + "), which stay until it is committed";
  const std::string advice = "keep fewer generations (--keep N removes the oldest after "
                             "each backup; list shows them) or back up to another disk";
  if (input_size == kUnknownSize) {
    ConsoleLine("warning: " + text + "; " + advice);
    return true;
  }
  *why = "backup refused before writing: " + text + ": " + advice;
  return false;
}

// /dev holds devices, in memory: disk volume files there (a tape drive's
// path given as a disk's base name, devname=/dev/nst0) would be gone at
// the next boot. Where paths use '/', a disk volume whose folder resolves
// into /dev is refused.
bool RefuseDeviceFolder(size_t i, const Device& d, std::string* why) {
  if (d.tape || PathSeparator() != '/') return true;
  std::error_code ec;
  const std::string dir = fs::weakly_canonical(fs::absolute(d.dir, ec), ec).generic_string();
  if (dir != "/dev" && dir.rfind("/dev/", 0) != 0) return true;
  // Only /dev's own file system holds devices: a file system mounted
  // below it (the tmpfs of /dev/shm) holds files as any other. The folder
  // is judged by the nearest part of it that exists.
  FileStat devs, here;
  std::string probe, reason;
  for (probe = dir; !probe.empty(); probe = ParentOf(probe)) {
    if (CurrentHostOs()->Stat(probe, true, &here, &reason) && here.type != FileStat::kMissing)
      break;
    if (probe == "/") break;
  }
  if (CurrentHostOs()->Stat("/dev", true, &devs, &reason) && devs.type == FileStat::kFolder &&
      here.type == FileStat::kFolder && here.device != devs.device)
    return true;
  *why = "stripe " + std::to_string(i) + ": devname=" + d.devname +
         " would put disk volume files in " + dir +
         ", which holds devices and is lost at reboot; a tape drive is named "
         "//./TapeN (the drive /dev/nstN), disk volumes go in a folder on a disk";
  return false;
}

// The input of a backup; "-" stands for standard input. Null with the
// file and the system's reason in *why.
std::unique_ptr<DataSource> OpenInput(const std::string& path, std::string* why) {
  if (path == "-") return StdinSource();
  std::string reason;
  std::unique_ptr<DataSource> src = OpenFileSource(path, &reason);
  if (!src) *why = "cannot open " + path + " for reading: " + reason;
  return src;
}

// Makes the set's folder and every missing one above it, each made
// durable in its parent, or a power cut takes the whole set with it.
// False with *why (`shown`: the folder as the user gave it).
bool MakeSetFolder(const std::string& dir, const std::string& shown, std::string* why) {
  std::error_code made, ec;
  // The folders this run makes, deepest first.
  std::vector<fs::path> new_folders;
  for (fs::path p = fs::path(dir); !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    new_folders.push_back(p);
    if (p == p.parent_path()) break;
  }
  fs::create_directories(dir, made);
  if (!fs::is_directory(dir, ec)) {
    *why = "cannot create the folder " + shown + ": " +
           (made ? made.message() : std::string("a file has that name"));
    return false;
  }
  for (const fs::path& p : new_folders) {
    const std::string parent = p.parent_path().string();
    std::string reason;
    if (!SyncFolder(parent.empty() ? "." : parent, &reason)) {
      *why = "cannot make the new folder " + p.string() + " durable: " + reason;
      return false;
    }
  }
  return true;
}

// A backup from the command line, by its steps: the options, devices and
// memory checked before anything is made; the input opened; on disk the
// set's folder made and locked and the new generation prepared; the
// stream written; and on disk the generation committed and the oldest
// beyond --keep removed.
class BackupCommand {
 public:
  BackupCommand(const BackupOptions& given, RunState* run, RunSummary* report);
  // The exit status.
  int Run();

 private:
  bool CheckOptions(std::string* why) const;
  bool MakeDevices(std::string* why);
  void NoteCapacity(size_t i, const Device& d) const;
  // The default record shrinks, by halves, to what small volumes hold;
  // any record must fit on an empty volume.
  bool FitRecord(const Device& d, std::string* why);
  bool CheckMemory(std::string* why) const;
  bool OpenSource(std::string* why);
  // Makes and locks the set's folder and prepares the new generation.
  bool TakeSet(std::string* why);
  std::string TraceDir() const;
  // An input that gave nothing is most often a dump that failed: it is
  // refused (true, said) unless --allow-empty.
  bool EmptyRefused(const BackupOutcome& done) const;
  void Report(int stripes, const BackupOutcome& done) const;
  bool TraceInGeneration() const;
  std::string NoteCommittedTrace() const;
  void KeepTraceOfFailedRun();
  bool CommitGeneration(int stripes, const BackupOutcome& done, std::string* why);
  void RemoveBeyondKeep() const;
  // The run failed with `status`: on disk its generation goes, and the
  // user hears what is left of the set.
  int Abandon(int status);

  BackupOptions opt_;
  RunState* const run_;
  RunSummary* const report_;
  const bool default_record_;
  const bool on_disk_;
  // The set's folders, on disk: stripe i goes to folder i mod N. The
  // first holds the trace.
  const std::vector<std::string> given_dirs_;
  const std::vector<std::string> dirs_;
  const std::string dir_;
  const uint64_t backup_id_;
  const uint64_t created_;
  GenerationWriter gen_;
  std::vector<Device> devices_;
  // What the trace must never be written over: the input.
  std::vector<std::string> keep_;
  uint64_t input_size_ = kUnknownSize;
  std::unique_ptr<DataSource> src_;
  std::vector<std::unique_ptr<FileLock>> locks_;  // one in each folder
  std::string trace_;  // the trace file, "" when none
};

std::vector<std::string> AbsoluteDirs(const std::vector<std::string>& dirs) {
  std::vector<std::string> out;
  for (const std::string& d : dirs) out.push_back(AbsoluteDir(d));
  return out;
}

BackupCommand::BackupCommand(const BackupOptions& given, RunState* run, RunSummary* report)
    : opt_(given),
      run_(run),
      report_(report),
      default_record_(given.record == 0),
      on_disk_(given.devices.empty()),
      given_dirs_(on_disk_ ? SplitFolders(given.to) : std::vector<std::string>()),
      dirs_(AbsoluteDirs(given_dirs_)),
      dir_(dirs_.empty() ? std::string() : dirs_[0]),
      backup_id_(NewBackupId()),
      created_(NowSeconds()),
      gen_(dirs_, given.name),
      keep_{given.input == "-" ? std::string() : given.input} {
  if (default_record_)
    opt_.record = on_disk_ && opt_.compress > 0 ? kCompressedRecordSize : kDefaultRecordSize;
}

int BackupCommand::Run() {
  std::string why;
  if (!CheckOptions(&why) || !MakeDevices(&why) || !CheckMemory(&why) ||
      !OpenSource(&why) || (on_disk_ && !TakeSet(&why)))
    return Fail(why);
  if (!RouteTrace(opt_.trace, TraceDir(), "orvhost-backup-" + opt_.name, false, keep_, &trace_, &why))
    return Abandon(Fail(why));

  Job job;
  if (!job.Start(opt_.lib, run_)) return Abandon(kExitFatal);
  job.SetDevices(std::move(devices_));
  BackupOutcome done;
  const int status =
      BackupStream(&job, opt_, input_size_, src_.get(), backup_id_, created_, &done);
  if (status != kExitOk) return Abandon(status);
  if (EmptyRefused(done)) return Abandon(kExitFatal);
  std::string summary = done.summary;
  Report(job.stripes(), done);
  if (on_disk_) {
    if (TraceInGeneration()) EndTraceFile();
    if (!CommitGeneration(job.stripes(), done, &why)) {
      ConsoleLine(why);
      return Abandon(Fail("backup failed"));
    }
    summary += ", generation " + gen_.id();
    if (TraceInGeneration()) trace_ = NoteCommittedTrace();
    report_->generation = gen_.id();
  }
  report_->trace = trace_;
  ConsoleResult(summary + (trace_.empty() ? "" : ", trace in " + trace_));
  if (on_disk_ && (opt_.keep > 0 || opt_.keep_within > 0)) RemoveBeyondKeep();
  return kExitOk;
}

bool BackupCommand::CheckOptions(std::string* why) const {
  if (opt_.record < kMinRecordSize || opt_.record > kMaxRecordSize) {
    *why = "--record must be " + std::to_string(kMinRecordSize) + " to " +
           std::to_string(kMaxRecordSize) + " bytes";
    return false;
  }
  if (!CheckNewSetName(opt_.name, why)) return false;
  if (on_disk_ && !CheckFolders(given_dirs_, why)) return false;
  if (on_disk_ && opt_.stripes > 0 && given_dirs_.size() > static_cast<size_t>(opt_.stripes)) {
    *why = std::to_string(given_dirs_.size()) + " folders for " +
           std::to_string(opt_.stripes) + (opt_.stripes == 1 ? " stripe" : " stripes") +
           ": each folder needs a stripe of its own";
    return false;
  }
  if (opt_.capacity_kb >= 0 && opt_.capacity_kb < kMinCapacityKb) {
    *why = "--capacity must be at least " + std::to_string(kMinCapacityKb) +
           " KB, the smallest volume the library writes";
    return false;
  }
  return true;
}

bool BackupCommand::MakeDevices(std::string* why) {
  // One stripe to a folder unless --stripes says otherwise.
  const int stripes = opt_.stripes > 0 ? opt_.stripes
                                       : (on_disk_ ? static_cast<int>(dirs_.size()) : 0);
  // The devices name the new generation's folders; messages name the set's.
  std::vector<std::string> partials;
  for (const std::string& dir : dirs_)
    partials.push_back(PartialFolderOf(dir, GenerationId(created_, backup_id_)));
  if (dirs_.size() > 1 ? !DiskDevicesFor(partials, opt_.name, stripes, opt_.capacity_kb,
                                         !opt_.unattended, &devices_, why)
                       : !DevicesFor(partials.empty() ? std::string() : partials[0],
                                     opt_.name, stripes, opt_.capacity_kb,
                                     !opt_.unattended, opt_.devices, &devices_, why))
    return false;
  // Each folder is judged once: resolving a path that does not exist yet
  // asks every server of a network file system.
  std::set<std::string> judged;
  for (size_t i = 0; i < devices_.size(); ++i) {
    Device& d = devices_[i];
    if (on_disk_)
      d.dir = dirs_[static_cast<size_t>(
          FolderOfStripe(static_cast<int>(i), static_cast<int>(dirs_.size())))];
    if (!d.tape && judged.insert(d.dir).second && !RefuseDeviceFolder(i, d, why))
      return false;
    NoteCapacity(i, d);
    if (!FitRecord(d, why)) return false;
  }
  return true;
}

// The library rounds a capacity to what it can write: say so when that
// is not the one given.
void BackupCommand::NoteCapacity(size_t i, const Device& d) const {
  const long long kb = d.capacity_kb;
  if (kb >= 0 && static_cast<uint64_t>(kb) * 1024u != d.capacity)
    ConsoleWarning("stripe " + std::to_string(i) + ": capacity " + std::to_string(kb) +
                " KB is used as " + std::to_string(d.capacity / 1024) +
                " KB (at least 256 KB, in steps of 64 KB)");
}

bool BackupCommand::FitRecord(const Device& d, std::string* why) {
  VolumePlanner plan(d.capacity, d.tape, d.blocksize);
  if (default_record_) {
    const uint32_t chosen = DefaultRecordFor(d, opt_.record, kSmallestDefaultRecord);
    if (chosen) opt_.record = chosen;
  }
  if (plan.Fits(std::max(opt_.record, kHeaderSize))) return true;
  *why = "a record of " + std::to_string(opt_.record) + " bytes does not fit on a volume of " +
         std::to_string(d.capacity / 1024) +
         " KB with its labels; give a larger --capacity or a smaller --record";
  return false;
}

// Before anything is made: the memory the options ask for.
bool BackupCommand::CheckMemory(std::string* why) const {
  const int n = static_cast<int>(devices_.size());
  const std::string refused =
      RefusePlan(BackupMemoryPlan(n, opt_.record, opt_.compress), ThisProcessBudget());
  if (refused.empty()) return true;
  const std::string count = std::to_string(n);
  *why = (opt_.stripes > 0 ? "--stripes " + count
                           : count + (n == 1 ? " stripe" : " stripes")) +
         (default_record_ ? " with records of " + std::to_string(opt_.record) + " bytes "
                          : " with --record " + std::to_string(opt_.record) + " ") +
         refused + ": give fewer stripes or a smaller --record";
  return false;
}

bool BackupCommand::OpenSource(std::string* why) {
  if (!TraceMayGoTo(opt_.trace, false, keep_, why)) return false;
  if (opt_.input != "-") {
    std::error_code ec;
    if (fs::is_regular_file(opt_.input, ec)) input_size_ = fs::file_size(opt_.input, ec);
  }
  src_ = OpenInput(opt_.input, why);
  return src_ != nullptr;
}

bool BackupCommand::TakeSet(std::string* why) {
  for (size_t k = 0; k < dirs_.size(); ++k) locks_.push_back(std::make_unique<FileLock>());
  if (!EachFolder(dirs_.size(), [this](size_t k, std::string* reason) {
        return MakeSetFolder(dirs_[k], given_dirs_[k], reason) &&
               LockSet(locks_[k].get(), dirs_[k], opt_.name, "backup", reason);
      }, why))
    return false;
  std::vector<std::string> notes;
  const bool prepared = gen_.Prepare(backup_id_, created_, &notes, why);
  ConsoleLines(notes);
  if (!prepared) return false;
  for (size_t k = 0; k < dirs_.size(); ++k)
    if (!CheckRoom(dirs_[k], opt_, devices_, input_size_, k, dirs_.size(), why))
      return false;
  return true;
}

// The figures of what was written, for --json.
void BackupCommand::Report(int stripes, const BackupOutcome& done) const {
  report_->figures = true;
  report_->bytes = done.bytes;
  report_->stripes = stripes;
  report_->volumes = 0;
  for (int v : done.last_volume) report_->volumes += v;
  report_->digest = HashHex(done.hash);
  report_->set = dir_;
}

// The trace of a backup to disk goes into its generation's folder; any
// other goes to the user's own folder.
std::string BackupCommand::TraceDir() const {
  return on_disk_ ? PartialFolderOf(dir_, gen_.id()) : std::string();
}

bool BackupCommand::TraceInGeneration() const {
  return on_disk_ && opt_.trace.empty() && !trace_.empty() &&
         ParentOf(trace_) == TraceDir();
}

// The committed generation's trace, at its final name, told that the
// folder its lines name was renamed.
std::string BackupCommand::NoteCommittedTrace() const {
  const std::string path = JoinPath(JoinPath(dir_, gen_.id()), LeafOf(trace_));
  if (std::FILE* f = std::fopen(path.c_str(), "a")) {
    std::fprintf(f, "orvhost: %s was renamed %s when the generation was committed\n",
                 LeafOf(TraceDir()).c_str(), gen_.id().c_str());
    std::fclose(f);
  }
  return path;
}

// A failed run's generation folder goes, and the set's folder stays as
// it was: the trace moves to the user's own folder.
void BackupCommand::KeepTraceOfFailedRun() {
  if (!TraceInGeneration()) return;
  EndTraceFile();
  std::string why;
  const std::string own = PrivateStateFolder(&why);
  std::string kept;
  if (!own.empty() && MoveTraceInto(trace_, own, &kept, &why)) {
    ConsoleNote("the library's trace of this run is in " + kept);
    trace_ = kept;
  } else {
    ConsoleLine("warning: the library's trace of this run is not kept: " + why);
    trace_.clear();
  }
  report_->trace = trace_;
}

bool BackupCommand::CommitGeneration(int stripes, const BackupOutcome& done,
                                     std::string* why) {
  Manifest m;
  m.id = gen_.id();
  m.backup_id = backup_id_;
  m.created = created_;
  m.sequence = gen_.sequence();
  m.name = opt_.name;
  m.stripes = static_cast<uint32_t>(stripes);
  m.record_size = opt_.record;
  m.input_size_known = input_size_ != kUnknownSize;
  m.input_size = m.input_size_known ? input_size_ : 0;
  m.bytes = done.bytes;
  m.records = done.records;
  m.digest = HashHex(done.hash);
  std::vector<WrittenVolume> wrote;
  for (int i = 0; i < stripes; ++i) {
    const std::vector<uint64_t>& placed = done.placed[static_cast<size_t>(i)];
    for (size_t v = 0; v < placed.size(); ++v) {
      WrittenVolume w;
      w.file = VolumeFileName(opt_.name, i, v + 1);
      w.size = kDiskLabelBytes + placed[v] + kTrailerBytes;
      wrote.push_back(w);
      m.volumes.push_back({w.file, w.size});
    }
  }
  return gen_.Commit(m, wrote, why);
}

bool BackupCommand::EmptyRefused(const BackupOutcome& done) const {
  if (done.bytes > 0 || opt_.allow_empty) return false;
  const std::string input = opt_.input == "-" ? std::string("standard input") : opt_.input;
  ConsoleLine("backup refused: " + input + " gave 0 bytes (a failed dump?); "
              "--allow-empty backs up an empty input");
  if (!on_disk_)
    ConsoleLine("the volumes of the empty backup were written in place");
  return true;
}

// Only once the new generation is durable may older ones go.
void BackupCommand::RemoveBeyondKeep() const {
  std::vector<std::string> notes;
  std::string why;
  std::vector<std::unique_ptr<FileLock>> readers;
  for (const std::string& dir : dirs_) {
    readers.push_back(std::make_unique<FileLock>());
    if (!LockAgainstReaders(readers.back().get(), dir, opt_.name, &why)) {
      ConsoleLine("warning: the backup is done; the generations beyond --keep " +
                  std::to_string(opt_.keep) + " are kept for now (" + why +
                  "): the next backup removes them");
      return;
    }
  }
  Retention r;
  r.keep = opt_.keep;
  r.within = opt_.keep_within;
  r.now = NowSeconds();
  const bool removed = RemoveOldGenerations(dirs_, opt_.name, r, &notes, &why);
  ConsoleLines(notes);
  if (!removed)
    ConsoleLine("warning: the backup is done, but the generations retention lets go "
                "could not all be removed: " + why);
}

int BackupCommand::Abandon(int status) {
  if (!on_disk_) return status;
  KeepTraceOfFailedRun();
  gen_.Abandon();
  ConsoleLine(gen_.earlier() > 0
                  ? "no generation was added; the earlier generations of " + opt_.name +
                        " in " + opt_.to + " are kept as they were"
                  : "no volume files were left in " + opt_.to);
  return status;
}

}  // namespace

int RunBackup(const BackupOptions& opt, RunState* run) {
  if (opt.json && opt.trace == "-")
    return Fail("--json and --trace - both write to standard output: give --trace FILE, "
                "or leave it out");
  JsonReport json(opt.json);
  RunSummary report;
  report.command = "backup";
  const auto start = std::chrono::steady_clock::now();
  int status;
  try {
    status = BackupCommand(opt, run, &report).Run();
  } catch (const std::bad_alloc&) {
    // What the run made (the new generation's folder, the lock) went with
    // the unwinding.
    status = Fail("backup failed: out of memory");
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return json.Finish(report, took.count(), status);
}

}  // namespace orvhost
