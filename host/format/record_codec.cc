/*
 * Turns a record's payload into its stored form and back, in the record's own buffer. A writer
 * calls Compress, Encrypt and Finish in that order, and each leaves in the DataRecord the mode,
 * lengths and hashes the next one needs; Open checks the record, then decrypts, then expands. Init
 * has to come first, or InitSealing where a codec just encrypts and finishes. The scratch buffer
 * and zstd contexts belong to the codec, so two threads must not compress or open with one at the
 * same time.
 */
#include "format/record_codec.h"

#include <cstring>
#include <new>

#include <sodium.h>
#define ZSTD_STATIC_LINKING_ONLY  // the size estimates
#include <zstd.h>

#include "format/xxh3.h"

namespace orvhost {
namespace {

// Lowest byte first whatever the machine: 0x01020304 is stored as 04 03 02 01. The nonce, the
// associated data and the key check rely on that to come out the same everywhere.
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool SodiumReady() {
  // A function-local static, so the first caller initialises the library and threads that arrive
  // meanwhile wait for it.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// A hash keyed with the stream key over a fixed label, the backup id and the nonce salt: 18 + 8 +
// 16 = 42 bytes, the label's closing zero included. It lets a wrong key be told before any record
// is read, without the header holding the key.
void KeyCheck(const StreamHeader& h, const uint8_t key[kKeySize],
              uint8_t out[16]) {
  static const char kWhat[] = "orvhost key check";
  uint8_t msg[sizeof kWhat + 8 + 16];
  std::memcpy(msg, kWhat, sizeof kWhat);
  Put64(msg + sizeof kWhat, h.backup_id);
  std::memcpy(msg + sizeof kWhat + 8, h.nonce_salt, 16);
  crypto_generichash(out, 16, msg, sizeof msg, key, kKeySize);
}

}  // namespace

void ComputeKeyCheck(StreamHeader* h, const uint8_t key[kKeySize]) {
  SodiumReady();
  KeyCheck(*h, key, h->key_check);
}

bool KeyCheckMatches(const StreamHeader& h, const uint8_t key[kKeySize]) {
  SodiumReady();
  uint8_t got[16];
  KeyCheck(h, key, got);
  const bool same = sodium_memcmp(got, h.key_check, 16) == 0;
  sodium_memzero(got, sizeof got);
  return same;
}

void RandomBytes(uint8_t* out, size_t n) {
  SodiumReady();
  randombytes_buf(out, n);
}

uint64_t RecordCodecBytes(uint32_t record_size, int level) {
  const size_t room = PayloadCapacity(record_size, kFormatVersion);
  // Follows what Init allocates: the scratch buffer and a decompression context at any level, a
  // compression context only above level 0.
  uint64_t bytes = ZSTD_compressBound(room) + ZSTD_estimateDCtxSize();
  // A context sized as zstd sizes it for a source of a whole record.
  if (level > 0)
    bytes += ZSTD_estimateCCtxSize_usingCParams(ZSTD_getCParams(level, room, 0));
  return bytes;
}

RecordCodec::~RecordCodec() {
  ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(cctx_));
  ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(dctx_));
  sodium_memzero(key_, sizeof key_);
}

bool RecordCodec::Init(const StreamHeader& h, const uint8_t* key, int level) {
  if (!SodiumReady()) return false;
  h_ = h;
  level_ = level;
  keyed_ = key != nullptr;
  if (keyed_) std::memcpy(key_, key, kKeySize);
  // Only a compressed stream's records need the scratch and contexts.
  if (h.version < 3 || (level_ == 0 && !(h.flags & kStreamCompressed))) return true;
  const size_t room = PayloadCapacity(h.record_size, h.version);
  try {
    // Sized for the worst case of compression, so that incompressible data still fits. Open
    // expands into the same buffer.
    scratch_.resize(ZSTD_compressBound(room));
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Contexts from an earlier Init are kept and used again.
  if (level_ > 0 && !cctx_) cctx_ = ZSTD_createCCtx();
  if (!dctx_) dctx_ = ZSTD_createDCtx();
  return dctx_ && (level_ == 0 || cctx_);
}

// 16 bytes of salt and 8 of sequence number fill the 24-byte nonce. XChaCha20-Poly1305 breaks down
// if a nonce repeats under one key, so a seq must not be sealed twice with the same key and salt.
void RecordCodec::Nonce(uint64_t seq, uint8_t out[24]) const {
  std::memcpy(out, h_.nonce_salt, 16);
  Put64(out + 16, seq);
}

// What the tag vouches for besides the payload, at offsets 0, 8, 12, 20 and 24. A record moved to
// another stripe or place, or given another mode, then fails to authenticate. Open rebuilds the
// same 28 bytes, so a change to this layout makes existing sealed streams unreadable.
void RecordCodec::Associated(const DataRecord& d, uint32_t mode,
                             uint8_t out[28]) const {
  Put64(out, h_.backup_id);
  Put32(out + 8, d.stripe);
  Put64(out + 12, d.seq);
  Put32(out + 20, d.payload_len);
  Put32(out + 24, mode);
}

// Sets up no scratch buffer or zstd contexts, so a codec prepared this way cannot expand
// compressed records.
void RecordCodec::InitSealing(const StreamHeader& h, const uint8_t* key) {
  SodiumReady();  // its fastest implementations chosen before any use
  h_ = h;
  level_ = 0;
  keyed_ = key != nullptr;
  if (keyed_) std::memcpy(key_, key, kKeySize);
}

void RecordCodec::Compress(uint8_t* rec, DataRecord* d) {
  uint8_t* payload = rec + kRecordHeaderSize;
  const bool sealed = keyed_ && (h_.flags & kStreamSealed);
  d->mode = kStorePlain;
  d->stored_len = d->payload_len;
  std::memset(d->tag, 0, sizeof d->tag);
  // Each pass over the bytes counts: the original is hashed only when its
  // hash is kept (a sealed record's check is over what is stored), and a
  // record stored as it is has one hash for both checks.
  if (!sealed) d->check = Xxh3().hash64(payload, d->payload_len);
  // For a sealed record neither hash means anything yet: Encrypt sets both, and so must run before
  // Finish.
  d->stored_check = d->check;
  if (level_ > 0 && d->payload_len > 0) {
    // One attempt: a record that does not shrink is stored as it is.
    const size_t n = ZSTD_compressCCtx(static_cast<ZSTD_CCtx*>(cctx_),
                                       scratch_.data(), scratch_.size(),
                                       payload, d->payload_len, level_);
    // Strictly smaller, so the copy back fits where the original lay and a record never grows.
    if (!ZSTD_isError(n) && n < d->payload_len) {
      std::memcpy(payload, scratch_.data(), n);
      d->stored_len = static_cast<uint32_t>(n);
      d->mode = kStoreZstd;
      if (!sealed) d->stored_check = Xxh3().hash64(payload, n);
    }
  }
  d->length = 0;
  // Compact streams round the record up to whole units of kMinRecordSize. Were that 512, a need of
  // 1300 would give (1300 + 511) / 512 = 3 units, a length of 1536. If rounding reaches the full
  // record size, length stays 0.
  if (h_.flags & kStreamCompact) {
    const uint32_t need = kRecordHeaderSize + d->stored_len + kRecordTrailerSize;
    const uint32_t units = (need + kMinRecordSize - 1) / kMinRecordSize;
    if (units * kMinRecordSize < h_.record_size) d->length = units * kMinRecordSize;
  }
}

void RecordCodec::Encrypt(uint8_t* rec, DataRecord* d) {
  if (!keyed_ || !(h_.flags & kStreamSealed)) return;
  uint8_t* payload = rec + kRecordHeaderSize;
  // Set before Associated is called, because the mode is authenticated and Open passes it with
  // this bit in it.
  d->mode |= kStoreSealed;
  uint8_t nonce[24], ad[28];
  Nonce(d->seq, nonce);
  Associated(*d, d->mode, ad);
  unsigned long long tag_len = 0;
  // Encrypts in place with the tag kept apart in d->tag: the ciphertext is as long as its input,
  // so the lengths Compress worked out still hold.
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
      payload, d->tag, &tag_len, payload, d->stored_len, ad, sizeof ad,
      nullptr, nonce, key_);
  // Taken over the ciphertext, so that damage can be found without the key.
  d->check = d->stored_check = Xxh3().hash64(payload, d->stored_len);
}

void RecordCodec::Finish(uint8_t* rec, DataRecord* d) {
  SealStoredRecord(rec, h_.record_size, h_.backup_id, d, d->stored_check);
}

bool RecordCodec::Open(uint8_t* rec, DataRecord* d, std::string* why,
                       uint32_t length) {
  if (!OpenDataRecord(rec, h_.record_size, h_.backup_id, d, why, h_.version,
                      length))
    return false;
  // Streams before version 3 have no storage modes to undo.
  if (h_.version < 3) return true;
  const bool sealed = (d->mode & kStoreSealed) != 0;
  // Sealing must agree both ways, or a plain record in a sealed stream would pass without being
  // authenticated. Compression is checked one way, since Compress leaves a record plain when it
  // does not shrink.
  if (sealed != ((h_.flags & kStreamSealed) != 0) ||
      ((d->mode & kStoreZstd) && !(h_.flags & kStreamCompressed))) {
    *why = "record stored in a way its stream header does not allow";
    return false;
  }
  uint8_t* payload = rec + kRecordHeaderSize;
  if (sealed) {
    // Without a key the result is true but the payload is still ciphertext, and still compressed
    // if it was: enough to verify a set, not to restore it.
    if (!keyed_) return true;  // checked as stored
    uint8_t nonce[24], ad[28];
    Nonce(d->seq, nonce);
    Associated(*d, d->mode, ad);
    if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
            payload, nullptr, payload, d->stored_len, d->tag, ad, sizeof ad,
            nonce, key_) != 0) {
      *why = "record does not authenticate (damaged, or not this set's "
             "record at this place)";
      return false;
    }
  }
  // Expanded after decryption, the reverse of the order in which the record was written.
  if (d->mode & kStoreZstd) {
    const size_t n = ZSTD_decompressDCtx(static_cast<ZSTD_DCtx*>(dctx_),
                                         scratch_.data(), scratch_.size(),
                                         payload, d->stored_len);
    if (ZSTD_isError(n) || n != d->payload_len) {
      *why = "compressed payload damaged (does not expand to its length)";
      return false;
    }
    std::memcpy(payload, scratch_.data(), n);
    // A sealed record is left out because its check is over the ciphertext, and its tag has
    // already vouched for the content.
    if (!sealed && Xxh3().hash64(payload, n) != d->check) {
      *why = "payload damaged (checksum mismatch once expanded)";
      return false;
    }
  }
  return true;
}

}  // namespace orvhost
