// orvhost's stream format, carried inside the library's opaque bytes.
//
// Each stripe is one stream of writes, each write one record:
//   a header record (kHeaderSize bytes): magic, version, backup id, the
//     stripe's index and the stripe count, the record size, the volume
//     geometry the backup used and the input size when known;
//   data records (record_size bytes each): a 32-byte header with the
//     stream-wide sequence number, the payload length and checks, then the
//     payload, zero-padded to the record size;
//   an end record (record_size bytes): the total bytes, the record count
//     and the whole-stream hash.
// Version 2, which backups write: a record's body check is XXH3-64 of its
// payload, the padding must be zero, and the whole-stream hash is a
// StreamDigest of the records' checks, which every stripe computes over
// its own records and which combine in any order. Version 1, still read:
// the body check is XXH64 of the padded body seeded with the backup id, and
// the whole-stream hash is XXH3-128 of the input, computed in order.
// Record k of the input goes to stripe k % stripes. Every record is longer
// than the library's 160-byte end-of-volume record and starts with a tag,
// so no record can be taken for one. All integers are little-endian.
#ifndef ORVHOST_STREAM_FORMAT_H
#define ORVHOST_STREAM_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvhost {

constexpr uint32_t kFormatVersion = 2;     // what a backup writes
constexpr uint32_t kFirstFormatVersion = 1;  // the oldest version read
constexpr uint32_t kHeaderSize = 512;
constexpr uint32_t kRecordHeaderSize = 32;
constexpr uint32_t kMinRecordSize = 512;
constexpr uint32_t kMaxRecordSize = 16u << 20;
// Large records keep the per-record costs (a library call, a queue hand-off,
// a header) small against the copy of the data, and tape drives stream
// best with large blocks; the memory a run needs is stripes x 4 records.
// A backup that is not given a record size uses kDefaultRecordSize, or on
// volumes too small for it the largest half of it that fits, down to
// kSmallestDefaultRecord.
constexpr uint32_t kDefaultRecordSize = 1u << 20;
constexpr uint32_t kSmallestDefaultRecord = 16u << 10;

// What a well-formed header may hold. Volume files can come from anyone,
// so every count and size a header states is checked against these before
// it sizes a buffer or enters arithmetic.
constexpr uint32_t kMaxStreamStripes = 64;          // as many as a backup may have
constexpr uint64_t kMinVolumeCapacity = 256u << 10;  // the library's capacity rule:
constexpr uint64_t kMaxVolumeCapacity =              // 256 KB up to 2^31-1 KB,
    (0x7FFFFFFFull - 0x7FFFFFFFull % 64) * 1024;     // whole 64 KB units
constexpr uint32_t kMaxTapeBlockSize = 65540;        // the library's staging buffer

struct StreamHeader {
  uint32_t version = kFormatVersion;
  uint64_t backup_id = 0;
  uint32_t stripe = 0;
  uint32_t stripes = 0;
  uint32_t record_size = 0;
  uint64_t capacity = 0;   // volume capacity in bytes, as configured
  uint32_t blocksize = 0;  // tape block size; 0 on disk
  uint64_t input_size = 0; // ~0 when unknown (standard input)
  uint64_t created = 0;    // seconds since 1970
};

struct DataRecord {
  uint64_t seq = 0;
  uint32_t stripe = 0;
  uint32_t payload_len = 0;
  uint64_t check = 0;  // the body check; filled by sealing and opening
};

struct StreamEnd {
  uint32_t stripe = 0;
  uint64_t backup_id = 0;
  uint64_t total_bytes = 0;
  uint64_t total_records = 0;   // data records of the whole stream
  uint64_t stripe_records = 0;  // data records of this stripe
  uint8_t hash[16] = {};        // the whole-stream hash (see the top)
};

enum class RecordKind { kData, kEnd, kOther };

// The payload room of a data record.
inline uint32_t PayloadCapacity(uint32_t record_size) {
  return record_size - kRecordHeaderSize;
}

// How many of a stream's `records` data records stripe i of n holds: the
// stripes take records k with k % n == i.
inline uint64_t StripeRecords(uint64_t records, uint64_t n, uint64_t i) {
  return records / n + (i < records % n ? 1 : 0);
}

void EncodeHeader(const StreamHeader& h, uint8_t* out);
// False with *why when the record is not a well-formed header: no magic,
// a checksum mismatch, another version, or a value out of the bounds above.
bool DecodeHeader(const uint8_t* in, StreamHeader* h, std::string* why);

// Fills the header of a data record whose payload (payload_len bytes at
// rec + kRecordHeaderSize) is in place, and sets d->check. Version 2 clears
// the padding itself; version 1 expects it cleared.
void SealDataRecord(uint8_t* rec, uint32_t record_size, uint64_t backup_id,
                    DataRecord* d, uint32_t version = kFormatVersion);
inline void SealDataRecord(uint8_t* rec, uint32_t record_size,
                           uint64_t backup_id, const DataRecord& d,
                           uint32_t version = kFormatVersion) {
  DataRecord sealed = d;
  SealDataRecord(rec, record_size, backup_id, &sealed, version);
}
RecordKind PeekKind(const uint8_t* rec);
// The payload length a data record's header states, unchecked.
uint32_t PayloadLength(const uint8_t* rec);
// Checks the kRecordHeaderSize-byte header of a data record alone (its tag
// and its check, which the backup id seeds): whether the record was
// written by that backup. The payload is not looked at.
bool DataRecordHeaderMatches(const uint8_t* rec, uint64_t backup_id,
                             DataRecord* d);
// Checks a data record; false with *why when it is damaged.
bool OpenDataRecord(const uint8_t* rec, uint32_t record_size,
                    uint64_t backup_id, DataRecord* d, std::string* why,
                    uint32_t version = kFormatVersion);

void EncodeEnd(const StreamEnd& e, uint8_t* rec, uint32_t record_size);
bool DecodeEnd(const uint8_t* rec, uint32_t record_size, StreamEnd* e,
               std::string* why);

// The whole-stream hash of version 2: XXH3-128 of the sum (mod 2^128) of
// one XXH3-128 per record over its sequence number, payload length and
// body check. The sequence number ties each record to its place, so the
// sum says the order as well; digests of parts of the stream (one per
// stripe) are merged by adding them.
class StreamDigest {
 public:
  void Add(const DataRecord& d);
  void Merge(const StreamDigest& other);
  void Final(uint64_t records, uint64_t bytes, uint8_t out[16]) const;

 private:
  uint64_t lo_ = 0, hi_ = 0;
};

// XXH3-128 over a stream of bytes (the whole-stream hash of version 1).
class StreamHash {
 public:
  StreamHash();
  ~StreamHash();
  StreamHash(const StreamHash&) = delete;
  StreamHash& operator=(const StreamHash&) = delete;
  void Update(const void* data, size_t n);
  void Final(uint8_t out[16]) const;

 private:
  void* state_;
};

std::string HashHex(const uint8_t hash[16]);

}  // namespace orvhost

#endif
