// orvhost's stream format, carried inside the library's opaque bytes.
//
// Each stripe is one stream of writes, each write one record:
//   a header record (kHeaderSize bytes): magic, version, backup id, the
//     stripe's index and the stripe count, the record size, the volume
//     geometry the backup used and the input size when known; from
//     version 3 also how the records are stored (compression, encryption
//     with the salts and the key check, below);
//   data records (record_size bytes each, or fewer in a compact stream,
//     below): a 32-byte header with the
//     stream-wide sequence number, the payload length and checks, then the
//     payload, zero-padded to the record size;
//   an end record (record_size bytes): the total bytes, the record count
//     and the whole-stream hash.
// Version 3, which backups write: as version 2, and the last
// kRecordTrailerSize bytes of each data record say how its payload is
// stored: plain, zstd-compressed, sealed (XChaCha20-Poly1305), or
// compressed then sealed; the stored length, an XXH3-64 of the stored
// bytes and the seal's tag. The header's payload length is always the
// original length, so a record's place in the input needs no expansion.
// The stored bytes start where the payload does and are zero-padded up to
// the trailer. A record is record_size bytes long, except in a compact
// stream (kStreamCompact, which compressing backups write): there each
// record is written only as long as it needs, in whole kMinRecordSize
// units, its trailer in its own last bytes. Since a restore must read each
// record with the length it was written with, the stream header says the
// first data record's length and each data record's header (the top 16
// bits of its stripe field, in units; 0 for record_size) the next one's.
// The end record is always record_size bytes.
// The body check is XXH3-64 of the original payload (so compressing does
// not change the stream digest), or of the stored bytes when sealed (so
// nothing about the plaintext is in the clear). A sealed record's nonce is
// the stream's 16-byte nonce salt and its sequence number, and its
// associated data the backup id, stripe, sequence number, original length
// and storage mode: a record moved, swapped or taken from another set does
// not open.
// Version 2: a record's body check is XXH3-64 of its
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

constexpr uint32_t kFormatVersion = 3;     // what a backup writes
constexpr uint32_t kFirstFormatVersion = 1;  // the oldest version read
constexpr uint32_t kHeaderSize = 512;
constexpr uint32_t kRecordHeaderSize = 32;
constexpr uint32_t kRecordTrailerSize = 40;  // version 3: how it is stored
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
// A compressed set on disk uses kCompressedRecordSize instead: each record
// is its own zstd frame, and zstd's parameters for a source up to 256 KiB
// lose nothing on table pages against one frame over the whole input;
// the end records, which are written whole, are a quarter as large.
constexpr uint32_t kCompressedRecordSize = 256u << 10;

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
  // Version 3: how the records are stored.
  uint32_t flags = 0;        // kStreamCompressed | kStreamSealed | ...
  uint32_t level = 0;        // the zstd level a backup asked for
  uint8_t nonce_salt[16] = {};  // the first 16 bytes of every nonce
  uint8_t kdf_salt[16] = {};    // Argon2id's salt, for a passphrase
  uint64_t kdf_ops = 0, kdf_mem = 0;  // Argon2id's limits
  uint8_t key_check[16] = {};   // a keyed hash of the backup id: never the key
  uint32_t first_len = 0;  // compact: the first data record's length (0: record_size)
};

constexpr uint32_t kStreamCompressed = 1;  // records may be zstd-compressed
constexpr uint32_t kStreamSealed = 2;      // every record is sealed
constexpr uint32_t kStreamPassphrase = 4;  // the key is a stretched passphrase
constexpr uint32_t kStreamCompact = 8;     // records only as long as they need

// How one record's payload is stored (version 3).
enum StoreMode : uint32_t {
  kStorePlain = 0,
  kStoreZstd = 1,
  kStoreSealed = 2,
  kStoreZstdSealed = 3,
};

struct DataRecord {
  uint64_t seq = 0;
  uint32_t stripe = 0;
  uint32_t payload_len = 0;
  uint64_t check = 0;  // the body check; filled by sealing and opening
  // Version 3: how the payload is stored, its stored length and tag.
  uint32_t mode = kStorePlain;
  uint32_t stored_len = 0;
  uint8_t tag[16] = {};
  uint64_t stored_check = 0;  // XXH3-64 of the stored bytes, once stored
  // Compact streams: this record's written length and the next one's
  // (0: record_size).
  uint32_t length = 0;
  uint32_t next_len = 0;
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

// The payload room of a data record of `version`.
constexpr uint32_t PayloadCapacity(uint32_t record_size,
                                uint32_t version = kFormatVersion) {
  return record_size - kRecordHeaderSize -
         (version >= 3 ? kRecordTrailerSize : 0);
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
// Version 3: fills the header and trailer of a record whose stored bytes
// (d->stored_len at rec + kRecordHeaderSize) are in place, stored as
// d->mode says, with d->check and d->tag given, d->length bytes long
// (0: record_size) and followed by one of d->next_len. Clears the padding.
void SealStoredRecord(uint8_t* rec, uint32_t record_size, uint64_t backup_id,
                      DataRecord* d);
// The same with the XXH3-64 of the stored bytes already known (it is the
// body check of a record stored plain or sealed): no second pass over them.
void SealStoredRecord(uint8_t* rec, uint32_t record_size, uint64_t backup_id,
                      DataRecord* d, uint64_t stored_check);
RecordKind PeekKind(const uint8_t* rec);
// The payload length a data record's header states, unchecked.
uint32_t PayloadLength(const uint8_t* rec);
// Checks the kRecordHeaderSize-byte header of a data record alone (its tag
// and its check, which the backup id seeds): whether the record was
// written by that backup. The payload is not looked at.
bool DataRecordHeaderMatches(const uint8_t* rec, uint64_t backup_id,
                             DataRecord* d);
// Checks a data record; false with *why when it is damaged. A version 3
// record is checked as stored: its trailer, the check of its stored bytes
// and, when plain, its body check; expanding it is RecordCodec's.
// `length`: the bytes read, in a compact stream (0: record_size).
bool OpenDataRecord(const uint8_t* rec, uint32_t record_size,
                    uint64_t backup_id, DataRecord* d, std::string* why,
                    uint32_t version = kFormatVersion, uint32_t length = 0);
// The written length of a compact stream's record of `units`.
inline uint32_t CompactLength(uint32_t units, uint32_t record_size) {
  return units == 0 ? record_size : units * kMinRecordSize;
}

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
// How a stream's records are stored, for a report: "records stored as
// they are", "records zstd-compressed (level 3), sealed with a key file".
std::string StorageText(const StreamHeader& h);

}  // namespace orvhost

#endif
