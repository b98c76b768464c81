/*
 * Turns stream headers, data records and end records into bytes and back, checking each on the way
 * in, and computes the whole-stream hashes. Writing fills the fields first and the checksum over
 * them last; reading compares a checksum before it uses the fields under it, then tests their
 * ranges. In version 3 the checks form a chain: the backup id seeds the header check, and that
 * check seeds the trailer check, whose trailer holds the hash of the stored bytes. The functions
 * keep no state and work on the caller's buffers, so only the two hash classes carry anything from
 * one record to the next.
 */
#include "format/stream_format.h"

#include <cstring>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "format/xxh3.h"

namespace orvhost {
namespace {

const char kHeaderMagic[8] = {'O', 'R', 'V', 'H', 'S', 'T', 'R', 'M'};
const char kDataTag[4] = {'O', 'D', 'A', 'T'};
const char kEndTag[4] = {'O', 'E', 'N', 'D'};

// Whether the n bytes at p are all zero: the first is, and each equals the
// one before it (memcmp's wide compare; a byte loop over a short record's
// padding cost a millisecond at the end of every stripe).
bool AllZero(const uint8_t* p, size_t n) {
  // The empty case comes first because p[0] may lie past the buffer then. With n = 1 the memcmp
  // covers no bytes and p[0] alone decides. The two ranges overlap, which memcmp allows since it
  // only reads.
  return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

// Writing byte by byte gives little-endian output on any host and needs no alignment, which
// matters as some 64-bit fields sit at offsets such as 36 and 44. 0x0201 is stored as 01 02 00 00.
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Starts at the highest byte, so each shift makes room for the next lower one: 01 02 00 00 gives
// 0x0201 again.
uint32_t Get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Header record layout.
constexpr size_t kHVersion = 8, kHSize = 12, kHRecord = 16, kHBackup = 20,
                 kHStripe = 28, kHStripes = 32, kHCapacity = 36,
                 kHBlock = 44, kHInput = 48, kHCreated = 56,
                 kHFlags = 64, kHLevel = 68, kHNonceSalt = 72,
                 kHKdfSalt = 88, kHKdfOps = 104, kHKdfMem = 112,
                 kHKeyCheck = 120, kHFirstLen = 136,
                 kHCheck = kHeaderSize - 8;
// Data record header layout.
constexpr size_t kDLen = 4, kDSeq = 8, kDBody = 16, kDStripe = 24,
                 kDCheck = 28;
// Version 3's record trailer, from record_size - kRecordTrailerSize; its
// check is seeded with the header's, which ties the two together.
constexpr size_t kTMode = 0, kTStored = 4, kTStoredCheck = 8, kTTag = 16,
                 kTCheck = 36;
// A header with a bit outside this mask is refused by HeaderInBounds, so a new flag must be added
// here before streams that carry it can be read.
constexpr uint32_t kKnownFlags =
    kStreamCompressed | kStreamSealed | kStreamPassphrase | kStreamCompact;
// End record layout; its check is in the last 8 bytes of the record.
constexpr size_t kEStripe = 4, kEBackup = 8, kETotal = 16, kERecords = 24,
                 kEStripeRecords = 32, kEHash = 40;

}  // namespace

void EncodeHeader(const StreamHeader& h, uint8_t* out) {
  // Bytes that no field covers, and the version 3 fields of an older header, stay zero; the
  // checksum covers them too, so they must not be left to chance.
  std::memset(out, 0, kHeaderSize);
  std::memcpy(out, kHeaderMagic, 8);
  Put32(out + kHVersion, h.version);
  Put32(out + kHSize, kHeaderSize);
  Put32(out + kHRecord, h.record_size);
  Put64(out + kHBackup, h.backup_id);
  Put32(out + kHStripe, h.stripe);
  Put32(out + kHStripes, h.stripes);
  Put64(out + kHCapacity, h.capacity);
  Put32(out + kHBlock, h.blocksize);
  Put64(out + kHInput, h.input_size);
  Put64(out + kHCreated, h.created);
  if (h.version >= 3) {
    Put32(out + kHFlags, h.flags);
    Put32(out + kHLevel, h.level);
    std::memcpy(out + kHNonceSalt, h.nonce_salt, 16);
    std::memcpy(out + kHKdfSalt, h.kdf_salt, 16);
    Put64(out + kHKdfOps, h.kdf_ops);
    Put64(out + kHKdfMem, h.kdf_mem);
    std::memcpy(out + kHKeyCheck, h.key_check, 16);
    Put32(out + kHFirstLen, h.first_len);
  }
  // Must come last: it covers the 504 bytes before it, and a field written later would make the
  // header fail to decode.
  Put64(out + kHCheck, XXH64(out, kHCheck, 0));
}

namespace {

// The fields of a header of `version`, unchecked.
void ReadHeaderFields(const uint8_t* in, uint32_t version, StreamHeader* h) {
  *h = StreamHeader{version,           Get64(in + kHBackup),   Get32(in + kHStripe),
                    Get32(in + kHStripes), Get32(in + kHRecord), Get64(in + kHCapacity),
                    Get32(in + kHBlock),   Get64(in + kHInput),  Get64(in + kHCreated)};
  // The assignment above replaced the whole struct, so for an older version the storage fields
  // hold their zero defaults and nothing from an earlier use of *h.
  if (version < 3) return;
  h->flags = Get32(in + kHFlags);
  h->level = Get32(in + kHLevel);
  std::memcpy(h->nonce_salt, in + kHNonceSalt, 16);
  std::memcpy(h->kdf_salt, in + kHKdfSalt, 16);
  h->kdf_ops = Get64(in + kHKdfOps);
  h->kdf_mem = Get64(in + kHKdfMem);
  std::memcpy(h->key_check, in + kHKeyCheck, 16);
  h->first_len = Get32(in + kHFirstLen);
}

// Whether every count and size the header states is within the bounds
// above; false with *why otherwise.
bool HeaderInBounds(const uint8_t* in, const StreamHeader& h, std::string* why) {
  // Returns false in every case, so a failed test can set *why and leave the function in one
  // statement.
  auto impossible = [why](const char* what, uint64_t value, uint64_t lo,
                          uint64_t hi) {
    *why = std::string("stream header holds an impossible ") + what + " " +
           std::to_string(value) + " (" + std::to_string(lo) + " to " +
           std::to_string(hi) + ")";
    return false;
  };
  const uint32_t size = Get32(in + kHSize);
  if (size != kHeaderSize)
    return impossible("header size", size, kHeaderSize, kHeaderSize);
  if (h.record_size < kMinRecordSize || h.record_size > kMaxRecordSize)
    return impossible("record size", h.record_size, kMinRecordSize,
                      kMaxRecordSize);
  // Zero stripes must be ruled out before the next test, whose message computes stripes - 1.
  if (h.stripes == 0 || h.stripes > kMaxStreamStripes)
    return impossible("stripe count", h.stripes, 1, kMaxStreamStripes);
  if (h.stripe >= h.stripes)
    return impossible("stripe number", h.stripe, 0, h.stripes - 1);
  if (h.capacity < kMinVolumeCapacity || h.capacity > kMaxVolumeCapacity)
    return impossible("volume capacity", h.capacity, kMinVolumeCapacity,
                      kMaxVolumeCapacity);
  if (h.blocksize > kMaxTapeBlockSize)
    return impossible("tape block size", h.blocksize, 0, kMaxTapeBlockSize);
  // A passphrase flag makes sense only on a sealed stream: flags 4 is refused, 6 (sealed and
  // passphrase) passes.
  if ((h.flags & ~kKnownFlags) != 0 ||
      ((h.flags & kStreamPassphrase) && !(h.flags & kStreamSealed))) {
    *why = "stream header holds unknown storage flags " +
           std::to_string(h.flags);
    return false;
  }
  // 0 stands for record_size and passes. Otherwise the length must be whole 512-byte units within
  // the record size: 1536 passes, 1000 does not.
  if (h.first_len != 0 &&
      (h.first_len % kMinRecordSize != 0 || h.first_len > h.record_size))
    return impossible("first record length", h.first_len, kMinRecordSize,
                      h.record_size);
  return true;
}

}  // namespace

// `in` must hold kHeaderSize bytes. The magic is tested first so that a foreign file gets its own
// message instead of being reported as damaged.
bool DecodeHeader(const uint8_t* in, StreamHeader* h, std::string* why) {
  if (std::memcmp(in, kHeaderMagic, 8) != 0) {
    *why = "no orvhost stream header (not an orvhost backup)";
    return false;
  }
  if (Get64(in + kHCheck) != XXH64(in, kHCheck, 0)) {
    *why = "stream header damaged (checksum mismatch)";
    return false;
  }
  // The version is settled before the other fields are read, because it decides which of them
  // exist.
  const uint32_t version = Get32(in + kHVersion);
  if (version < kFirstFormatVersion || version > kFormatVersion) {
    *why = "stream format version " + std::to_string(version) +
           " is not supported";
    return false;
  }
  ReadHeaderFields(in, version, h);
  // *h is already filled at this point, so after a false return it may hold the values that were
  // refused.
  return HeaderInBounds(in, *h, why);
}

namespace {

uint64_t BodyCheck(const uint8_t* rec, uint32_t record_size,
                   uint64_t backup_id, uint32_t payload_len, uint32_t version) {
  // Version 1 hashes the padding along with the payload, so its result depends on the padding
  // bytes; version 2 hashes the payload alone and has its padding tested separately. Version 3
  // records leave both callers before this function is reached.
  if (version == 1)
    return XXH64(rec + kRecordHeaderSize, record_size - kRecordHeaderSize,
                 backup_id);
  return Xxh3().hash64(rec + kRecordHeaderSize, payload_len);
}

// The stored form of a version 3 record whose header matched: its trailer,
// the check of its stored bytes, the zero padding and, for a plain record,
// the body check.
bool OpenStoredRecord(const uint8_t* rec, uint32_t record_size,
                      uint32_t length, DataRecord* d, std::string* why) {
  const uint32_t extent = length ? length : record_size;
  // The lower bound keeps the trailer clear of the record header, the upper one keeps it inside
  // the buffer; both are needed before t is computed from extent.
  if (extent < kMinRecordSize || extent > record_size ||
      d->next_len > record_size) {
    *why = "record header holds an impossible record length";
    return false;
  }
  const uint8_t* t = rec + extent - kRecordTrailerSize;
  // The seed is this record's own header check, so an intact trailer copied from a record with a
  // different header check is not accepted.
  if (Get32(t + kTCheck) != XXH32(t, kTCheck, Get32(rec + kDCheck))) {
    *why = "record trailer damaged (checksum mismatch)";
    return false;
  }
  d->mode = Get32(t + kTMode);
  d->stored_len = Get32(t + kTStored);
  std::memcpy(d->tag, t + kTTag, 16);
  // A 512-byte record has 512 - 32 - 40 = 440 bytes of room. Bounding stored_len by it keeps the
  // hash and the padding length below from running into the trailer or going negative.
  const uint32_t room = PayloadCapacity(extent, 3);
  if (d->mode > kStoreZstdSealed || d->stored_len > room ||
      (d->mode == kStorePlain && d->stored_len != d->payload_len)) {
    *why = "record trailer holds an impossible storage mode or length";
    return false;
  }
  const uint8_t* payload = rec + kRecordHeaderSize;
  // One pass serves two comparisons: for a plain record the stored bytes are the original ones, so
  // the trailer's check and the header's body check must both equal it.
  const uint64_t stored_check = Xxh3().hash64(payload, d->stored_len);
  if (Get64(t + kTStoredCheck) != stored_check ||
      (d->mode == kStorePlain && d->check != stored_check)) {
    *why = "payload damaged (checksum mismatch)";
    return false;
  }
  // The hash stops at stored_len and the trailer check starts at t, so this test alone covers the
  // bytes between them.
  if (!AllZero(payload + d->stored_len,
               static_cast<size_t>(t - (payload + d->stored_len)))) {
    *why = "record padding damaged (not zero)";
    return false;
  }
  return true;
}

}  // namespace

void SealDataRecord(uint8_t* rec, uint32_t record_size, uint64_t backup_id,
                    DataRecord* d, uint32_t version) {
  if (version >= 3) {
    // Stores the payload as it is: the stored length equals the original one and the tag is
    // cleared, as OpenStoredRecord expects of a plain record. d is updated with what was written.
    d->mode = kStorePlain;
    d->stored_len = d->payload_len;
    d->check = Xxh3().hash64(rec + kRecordHeaderSize, d->payload_len);
    std::memset(d->tag, 0, sizeof d->tag);
    SealStoredRecord(rec, record_size, backup_id, d);
    return;
  }
  const uint32_t room = PayloadCapacity(record_size, version);
  // Has to happen before the record is used as finished, since opening a version 2 record tests
  // for zero padding. For version 1 the caller's padding is hashed as it stands.
  if (version != 1 && d->payload_len < room)
    std::memset(rec + kRecordHeaderSize + d->payload_len, 0,
                room - d->payload_len);
  d->check = BodyCheck(rec, record_size, backup_id, d->payload_len, version);
  std::memcpy(rec, kDataTag, 4);
  Put32(rec + kDLen, d->payload_len);
  Put64(rec + kDSeq, d->seq);
  Put64(rec + kDBody, d->check);
  Put32(rec + kDStripe, d->stripe);
  // Covers the 28 header bytes before it, so it follows all of them. The seed is the low 32 bits
  // of the backup id.
  Put32(rec + kDCheck,
        XXH32(rec, kDCheck, static_cast<uint32_t>(backup_id)));
}

void SealStoredRecord(uint8_t* rec, uint32_t record_size, uint64_t backup_id,
                      DataRecord* d) {
  SealStoredRecord(rec, record_size, backup_id, d,
                   Xxh3().hash64(rec + kRecordHeaderSize, d->stored_len));
}

void SealStoredRecord(uint8_t* rec, uint32_t record_size, uint64_t backup_id,
                      DataRecord* d, uint64_t stored_check) {
  // d->stored_len must not exceed the room, and stored_check must be the hash of exactly those
  // bytes; it is written as given, and a wrong value shows only when the record is opened.
  uint8_t* payload = rec + kRecordHeaderSize;
  const uint32_t extent = d->length ? d->length : record_size;
  const uint32_t room = PayloadCapacity(extent, 3);
  if (d->stored_len < room)
    std::memset(payload + d->stored_len, 0, room - d->stored_len);
  std::memcpy(rec, kDataTag, 4);
  Put32(rec + kDLen, d->payload_len);
  Put64(rec + kDSeq, d->seq);
  Put64(rec + kDBody, d->check);
  // The next length shares this field in units of 512: stripe 3 followed by a 1536-byte record
  // gives 0x00030003. The largest record, 16 MiB, is 32768 units and fits in 16 bits. A length
  // that is not a whole number of units would be rounded down.
  Put32(rec + kDStripe, d->stripe | (d->next_len / kMinRecordSize) << 16);
  // Computed once the header fields are final, then used again as the trailer's seed. Changing any
  // header field afterwards therefore means redoing both checks.
  const uint32_t head_check =
      XXH32(rec, kDCheck, static_cast<uint32_t>(backup_id));
  Put32(rec + kDCheck, head_check);
  uint8_t* t = rec + extent - kRecordTrailerSize;
  // Zeroes the four trailer bytes between the tag and the check, which no field fills but the
  // check covers.
  std::memset(t, 0, kRecordTrailerSize);
  Put32(t + kTMode, d->mode);
  Put32(t + kTStored, d->stored_len);
  Put64(t + kTStoredCheck, stored_check);
  std::memcpy(t + kTTag, d->tag, 16);
  Put32(t + kTCheck, XXH32(t, kTCheck, head_check));
}

// Reads four bytes and verifies nothing else, so a damaged record can still report a kind. A
// stream header gives kOther.
RecordKind PeekKind(const uint8_t* rec) {
  if (std::memcmp(rec, kDataTag, 4) == 0) return RecordKind::kData;
  if (std::memcmp(rec, kEndTag, 4) == 0) return RecordKind::kEnd;
  return RecordKind::kOther;
}

uint32_t PayloadLength(const uint8_t* rec) { return Get32(rec + kDLen); }

bool DataRecordHeaderMatches(const uint8_t* rec, uint64_t backup_id,
                             DataRecord* d) {
  // On a mismatch d is left untouched.
  if (PeekKind(rec) != RecordKind::kData ||
      Get32(rec + kDCheck) !=
          XXH32(rec, kDCheck, static_cast<uint32_t>(backup_id)))
    return false;
  d->payload_len = Get32(rec + kDLen);
  d->seq = Get64(rec + kDSeq);
  // Undoes the packing of SealStoredRecord: 0x00030003 gives stripe 3 and a next length of 1536.
  // Versions 1 and 2 write the stripe alone, so with stripe numbers below 65536 next_len comes out
  // 0.
  const uint32_t stripe = Get32(rec + kDStripe);
  d->stripe = stripe & 0xFFFF;
  d->next_len = (stripe >> 16) * kMinRecordSize;
  d->check = Get64(rec + kDBody);
  return true;
}

bool OpenDataRecord(const uint8_t* rec, uint32_t record_size,
                    uint64_t backup_id, DataRecord* d, std::string* why,
                    uint32_t version, uint32_t length) {
  if (!DataRecordHeaderMatches(rec, backup_id, d)) {
    *why = "record header damaged (or from another backup)";
    return false;
  }
  // Needed before any hashing, since BodyCheck reads payload_len bytes and would otherwise run
  // past the record.
  if (d->payload_len > PayloadCapacity(record_size, version)) {
    *why = "record header holds an impossible payload length";
    return false;
  }
  if (version >= 3) {
    // The record does not state its own length; it comes from the caller, who learned it from the
    // stream header or the record before.
    d->length = length;
    return OpenStoredRecord(rec, record_size, length, d, why);
  }
  if (d->check != BodyCheck(rec, record_size, backup_id, d->payload_len,
                            version)) {
    *why = "payload damaged (checksum mismatch)";
    return false;
  }
  // Version 1 is left out because its body check already covered the padding.
  if (version != 1) {
    const uint32_t used = kRecordHeaderSize + d->payload_len;
    if (!AllZero(rec + used, record_size - used)) {
      *why = "record padding damaged (not zero)";
      return false;
    }
  }
  return true;
}

void StreamDigest::Add(const DataRecord& d) {
  // The fields are packed into 20 bytes by hand, so the hash does not depend on the struct's
  // layout or the host's byte order.
  uint8_t item[20];
  Put64(item, d.seq);
  Put32(item + 8, d.payload_len);
  Put64(item + 12, d.check);
  XXH128_hash_t h = XXH3_128bits(item, sizeof item);
  // A 128-bit addition in two halves. The low sum wrapped exactly when it is smaller than what it
  // was added to: 2^64 - 1 plus 2 gives 1, so 1 is carried into the high half.
  uint64_t lo = lo_ + h.low64;
  hi_ += h.high64 + (lo < lo_ ? 1 : 0);
  lo_ = lo;
}

// Addition gives the same total in whatever order parts are merged, but each record must be
// counted once: adding a part twice changes the result.
void StreamDigest::Merge(const StreamDigest& other) {
  uint64_t lo = lo_ + other.lo_;
  hi_ += other.hi_ + (lo < lo_ ? 1 : 0);
  lo_ = lo;
}

// Mixes the totals in with the sum, so both sides must pass the same record and byte counts for
// the whole stream. The sum itself is unchanged, and more records may be added afterwards.
void StreamDigest::Final(uint64_t records, uint64_t bytes, uint8_t out[16]) const {
  uint8_t item[32];
  Put64(item, lo_);
  Put64(item + 8, hi_);
  Put64(item + 16, records);
  Put64(item + 24, bytes);
  // The canonical form fixes the byte order of the result, so hashes made on different hosts can
  // be compared with memcmp.
  XXH128_canonical_t c;
  XXH128_canonicalFromHash(&c, XXH3_128bits(item, sizeof item));
  std::memcpy(out, c.digest, 16);
}

void EncodeEnd(const StreamEnd& e, uint8_t* rec, uint32_t record_size) {
  // The whole record is cleared because the check below runs over nearly all of it, not just the
  // fields.
  std::memset(rec, 0, record_size);
  std::memcpy(rec, kEndTag, 4);
  Put32(rec + kEStripe, e.stripe);
  Put64(rec + kEBackup, e.backup_id);
  Put64(rec + kETotal, e.total_bytes);
  Put64(rec + kERecords, e.total_records);
  Put64(rec + kEStripeRecords, e.stripe_records);
  std::memcpy(rec + kEHash, e.hash, 16);
  // Sits at the end of the record, so reader and writer must use the same record_size to find it.
  Put64(rec + record_size - 8, XXH64(rec, record_size - 8, 0));
}

bool DecodeEnd(const uint8_t* rec, uint32_t record_size, StreamEnd* e,
               std::string* why) {
  // The seed here is 0, unlike that of a data record's header, so a match says the record is
  // intact but not which backup wrote it; e->backup_id tells that.
  if (PeekKind(rec) != RecordKind::kEnd ||
      Get64(rec + record_size - 8) != XXH64(rec, record_size - 8, 0)) {
    *why = "end record damaged (checksum mismatch)";
    return false;
  }
  e->stripe = Get32(rec + kEStripe);
  e->backup_id = Get64(rec + kEBackup);
  e->total_bytes = Get64(rec + kETotal);
  e->total_records = Get64(rec + kERecords);
  e->stripe_records = Get64(rec + kEStripeRecords);
  std::memcpy(e->hash, rec + kEHash, 16);
  return true;
}

// The state is allocated by xxHash and owned by this object, which the destructor frees; copying
// is deleted so that it is not freed twice.
StreamHash::StreamHash() : state_(XXH3_createState()) {
  XXH3_128bits_reset(static_cast<XXH3_state_t*>(state_));
}

StreamHash::~StreamHash() { XXH3_freeState(static_cast<XXH3_state_t*>(state_)); }

void StreamHash::Update(const void* data, size_t n) {
  Xxh3().update128(state_, data, n);
}

void StreamHash::Final(uint8_t out[16]) const {
  // Taking the digest leaves the state as it was, so Update may go on after it.
  XXH128_hash_t h = XXH3_128bits_digest(static_cast<XXH3_state_t*>(state_));
  XXH128_canonical_t c;
  XXH128_canonicalFromHash(&c, h);
  std::memcpy(out, c.digest, 16);
}

std::string HashHex(const uint8_t hash[16]) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  // The high half of each byte comes first, so 0xA3 becomes "a3" and the result has 32 characters.
  for (int i = 0; i < 16; ++i) {
    s += digits[hash[i] >> 4];
    s += digits[hash[i] & 15];
  }
  return s;
}

std::string StorageText(const StreamHeader& h) {
  // Only these two flags change the stored bytes; a stream with just kStreamCompact set is still
  // reported as stored as it is.
  if (!(h.flags & (kStreamCompressed | kStreamSealed)))
    return "records stored as they are";
  std::string s = "records ";
  if (h.flags & kStreamCompressed)
    s += "zstd-compressed (level " + std::to_string(h.level) + ")";
  if (h.flags & kStreamSealed) {
    // The comma is needed only when both parts appear: flags 3 at level 3 gives "records
    // zstd-compressed (level 3), encrypted with a key file".
    if (h.flags & kStreamCompressed) s += ", ";
    s += (h.flags & kStreamPassphrase) ? "encrypted with a passphrase"
                                       : "encrypted with a key file";
  }
  return s;
}

}  // namespace orvhost
