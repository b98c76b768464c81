// inspect --deep: every record of a set read back from its volume files
// and checked as a verify checks it: each record's own check, its place in
// the stream, only the last one short, the totals and the whole-stream
// hash of the end records.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "format/record_codec.h"
#include "format/stream_format.h"
#include "set/set_report_model.h"
#include "set/volume_file.h"

namespace orvhost {
namespace inspect {
namespace {

// The records of one stripe, in order, volume after volume.
class StripeCursor {
 public:
  explicit StripeCursor(const StripeReport& s) : s_(s) {}

  // The next record, of `len` bytes, into rec; false with *why when the
  // stripe holds no more or a volume cannot be read.
  bool Next(uint8_t* rec, uint32_t len, std::string* why) {
    for (;;) {
      if (!file_) {
        if (next_ >= s_.volumes.size()) {
          *why = "the stripe ends before this record";
          return false;
        }
        const VolumeFile& v = *s_.volumes[next_];
        file_.reset(new RegularFile);
        if (!file_->Open(v.path, why)) {
          *why = v.file + " " + *why;
          return false;
        }
        at_ = kDiskLabelBytes + (next_ == 0 ? kHeaderSize : 0);
        end_ = kDiskLabelBytes + v.data_bytes;
        ++next_;
      }
      if (at_ + len <= end_) {
        if (!file_->ReadAt(at_, len, rec)) {
          *why = s_.volumes[next_ - 1]->file + " cannot be read: " +
                 (file_->error().empty() ? "it is shorter than its labels say"
                                         : file_->error());
          return false;
        }
        at_ += len;
        return true;
      }
      std::string ignored;
      file_->Close(&ignored);
      file_.reset();
    }
  }

  // Where the last record came from.
  std::string Where() const {
    return "stripe " + std::to_string(s_.stripe) + ", " +
           (next_ ? s_.volumes[next_ - 1]->file : std::string("volume 1"));
  }

 private:
  const StripeReport& s_;
  size_t next_ = 0;  // the volume to open next
  std::unique_ptr<RegularFile> file_;
  uint64_t at_ = 0, end_ = 0;
};

}  // namespace

std::string ReadEveryRecord(const SetReport& set, KeyFile* keys,
                            std::string* key_problem) {
  const StreamHeader& h = *set.header;
  const StreamEnd& end = *set.end;
  const uint32_t rs = h.record_size;
  const uint64_t n = h.stripes;
  if (set.stripes.size() != n) return "the set does not hold every stripe";
  std::vector<StripeCursor> cursors;
  for (const StripeReport* s : set.stripes) cursors.emplace_back(*s);
  // Each stripe's next record length: a compact stream's records say it.
  std::vector<uint32_t> next(n, h.first_len ? h.first_len : rs);
  std::vector<uint8_t> rec(rs);
  // Compressed records are expanded and checked; sealed ones are opened
  // with the key, or without one checked as stored.
  uint8_t key[kKeySize];
  const bool keyed = keys && h.version >= 3 && (h.flags & kStreamSealed);
  if (keyed && !keys->ForStream(h, key, key_problem)) return std::string();
  RecordCodec codec;
  const bool ready = codec.Init(h, keyed ? key : nullptr, 0);
  std::fill(key, key + kKeySize, uint8_t{0});
  if (!ready) return "out of memory for the record expander";
  StreamHash hash;  // version 1: over the input, in order
  StreamDigest digest;
  uint64_t bytes = 0;
  std::string why;
  for (uint64_t seq = 0; seq < end.total_records; ++seq) {
    StripeCursor& c = cursors[seq % n];
    const std::string at = "stream record " + std::to_string(seq);
    uint32_t& len = next[seq % n];
    if (!c.Next(rec.data(), len, &why)) return c.Where() + ", " + at + ": " + why;
    DataRecord d;
    if (PeekKind(rec.data()) != RecordKind::kData ||
        !codec.Open(rec.data(), &d, &why, len == rs ? 0 : len))
      return c.Where() + ", " + at + ": " +
             (why.empty() ? std::string("no data record") : why);
    if (d.seq != seq || d.stripe != seq % n)
      return c.Where() + ", " + at + ": the record there is stream record " +
             std::to_string(d.seq) + " of stripe " + std::to_string(d.stripe);
    if (d.payload_len < PayloadCapacity(rs, h.version) && seq + 1 != end.total_records)
      return c.Where() + ", " + at + " is short, but it is not the last";
    if (h.version == 1)
      hash.Update(rec.data() + kRecordHeaderSize, d.payload_len);
    else
      digest.Add(d);
    bytes += d.payload_len;
    len = d.next_len ? d.next_len : rs;
    why.clear();
  }
  for (uint64_t i = 0; i < n; ++i) {
    StripeCursor& c = cursors[i];
    if (next[i] != rs)
      return c.Where() + ": its last record says more records follow";
    if (!c.Next(rec.data(), rs, &why)) return c.Where() + ": " + why;
    if (PeekKind(rec.data()) != RecordKind::kEnd)
      return c.Where() + ": holds records past the end of the stream";
  }
  if (bytes != end.total_bytes)
    return "the records hold " + std::to_string(bytes) +
           " bytes, the end records say " + std::to_string(end.total_bytes);
  uint8_t got[16];
  if (h.version == 1)
    hash.Final(got);
  else
    digest.Final(end.total_records, bytes, got);
  if (!std::equal(got, got + 16, end.hash))
    return "the whole-stream hash " + HashHex(got) +
           " differs from the recorded " + HashHex(end.hash);
  return std::string();
}

}  // namespace inspect
}  // namespace orvhost
