// The host's stream-record parser on hostile bytes. The input's record is
// handed over in a buffer exactly as long as the parser may read (a short
// input is padded with zeros), so that a read beyond it is caught. What
// decodes must encode back to the same values, and a sealed record must
// open again with what was sealed.
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "format/stream_format.h"
#include "targets.h"

namespace orvfuzz {

using namespace orvhost;

namespace {

// The record size the input implies: its length, kept within what the
// format allows and what a fuzzing run can afford.
uint32_t RecordSize(size_t n) {
  constexpr uint32_t kCap = 1u << 20;
  if (n < kMinRecordSize) return kMinRecordSize;
  return n > kCap ? kCap : static_cast<uint32_t>(n);
}

}  // namespace

int FuzzStream(const uint8_t* data, size_t size) {
  uint64_t backup_id = 0;
  for (size_t i = 0; i < 8 && i < size; ++i) backup_id |= uint64_t(data[i]) << (8 * i);
  const uint8_t* body = size > 8 ? data + 8 : data;
  size_t n = size > 8 ? size - 8 : 0;

  std::string why;
  {
    std::vector<uint8_t> rec(kHeaderSize, 0);
    std::memcpy(rec.data(), body, n < kHeaderSize ? n : kHeaderSize);
    StreamHeader h;
    if (DecodeHeader(rec.data(), &h, &why)) {
      Check(h.record_size >= kMinRecordSize && h.record_size <= kMaxRecordSize &&
                h.stripe < h.stripes,
            "a decoded header holds possible values");
      std::vector<uint8_t> again(kHeaderSize);
      EncodeHeader(h, again.data());
      StreamHeader back;
      Check(DecodeHeader(again.data(), &back, &why), "an encoded header decodes");
      Check(back.backup_id == h.backup_id && back.stripe == h.stripe &&
                back.stripes == h.stripes && back.record_size == h.record_size &&
                back.capacity == h.capacity && back.blocksize == h.blocksize &&
                back.input_size == h.input_size && back.created == h.created,
            "a header decodes to what was encoded");
    } else {
      Check(!why.empty(), "a refused header says why");
    }
  }

  const uint32_t record_size = RecordSize(n);
  std::vector<uint8_t> rec(record_size, 0);
  std::memcpy(rec.data(), body, n < record_size ? n : record_size);
  RecordKind kind = PeekKind(rec.data());
  uint32_t stated = PayloadLength(rec.data());

  DataRecord d;
  why.clear();
  if (OpenDataRecord(rec.data(), record_size, backup_id, &d, &why)) {
    Check(kind == RecordKind::kData, "an opened data record is one by its tag");
    Check(d.payload_len == stated && d.payload_len <= PayloadCapacity(record_size),
          "an opened record's payload fits it");
  } else {
    Check(!why.empty(), "a refused data record says why");
  }
  // Sealing the same bytes as a data record makes one that opens.
  if (stated <= PayloadCapacity(record_size)) {
    // A stripe number a stream can hold: the record header keeps 16 bits of it.
    DataRecord sealed{backup_id ^ 0x9E3779B97F4A7C15ull,
                      static_cast<uint32_t>(backup_id % kMaxStreamStripes), stated};
    SealDataRecord(rec.data(), record_size, backup_id, sealed);
    DataRecord back;
    Check(OpenDataRecord(rec.data(), record_size, backup_id, &back, &why),
          "a sealed data record opens");
    Check(back.seq == sealed.seq && back.stripe == sealed.stripe &&
              back.payload_len == sealed.payload_len,
          "a data record opens to what was sealed");
  }

  std::memcpy(rec.data(), body, n < record_size ? n : record_size);
  StreamEnd e;
  why.clear();
  if (DecodeEnd(rec.data(), record_size, &e, &why)) {
    Check(kind == RecordKind::kEnd, "a decoded end record is one by its tag");
    std::vector<uint8_t> again(record_size);
    EncodeEnd(e, again.data(), record_size);
    StreamEnd back;
    Check(DecodeEnd(again.data(), record_size, &back, &why), "an encoded end record decodes");
    Check(back.stripe == e.stripe && back.backup_id == e.backup_id &&
              back.total_bytes == e.total_bytes &&
              back.total_records == e.total_records &&
              back.stripe_records == e.stripe_records &&
              std::memcmp(back.hash, e.hash, 16) == 0,
          "an end record decodes to what was encoded");
  } else {
    Check(!why.empty(), "a refused end record says why");
  }
  return 0;
}

}  // namespace orvfuzz
