// How a version 3 record's payload is stored: compressed with zstd when
// that makes it shorter, and sealed with XChaCha20-Poly1305 when the
// stream is encrypted (the layout is in stream_format.h).
#ifndef ORVHOST_RECORD_CODEC_H
#define ORVHOST_RECORD_CODEC_H

#include <cstdint>
#include <string>
#include <vector>

#include "format/stream_format.h"

namespace orvhost {

constexpr uint32_t kKeySize = 32;

// The key check a stream header carries for `key`: a keyed hash of the
// backup id and nonce salt, from which the key cannot be had.
void ComputeKeyCheck(StreamHeader* h, const uint8_t key[kKeySize]);
bool KeyCheckMatches(const StreamHeader& h, const uint8_t key[kKeySize]);
// Random bytes from the system's generator (libsodium's).
void RandomBytes(uint8_t* out, size_t n);

// The most memory one RecordCodec holds for records of `record_size`
// bytes: its scratch buffer and zstd contexts, with a compressor for
// `level` (0: it only opens records). A codec for a stream that is not
// compressed holds none of them.
uint64_t RecordCodecBytes(uint32_t record_size, int level);

// One per thread: its zstd contexts and scratch buffer are made once, so
// sealing and opening a record allocate nothing.
class RecordCodec {
 public:
  RecordCodec() = default;
  ~RecordCodec();
  RecordCodec(const RecordCodec&) = delete;
  RecordCodec& operator=(const RecordCodec&) = delete;

  // For the records of stream `h` (only its version, record size, backup
  // id, flags and nonce salt count); `key` for a sealed stream, null to
  // open without it (records are then checked as stored only), `level`
  // the zstd level for sealing. False when memory ran out.
  bool Init(const StreamHeader& h, const uint8_t* key, int level);
  // For a codec that only seals records another one compressed (Encrypt)
  // and finishes them: it holds no buffer, only the key (null: none).
  void InitSealing(const StreamHeader& h, const uint8_t* key);

  // Stores the payload (d->payload_len bytes at rec + kRecordHeaderSize)
  // as the stream says and seals the record; fills d.
  void Seal(uint8_t* rec, DataRecord* d) {
    Store(rec, d);
    Finish(rec, d);
  }
  // Seal in two steps, for a compact stream, whose records say the next
  // one's length: Store compresses and seals the payload and sets
  // d->length; Finish, once d->next_len is known, writes the header and
  // trailer. Finish needs only d, so another thread's codec of the same
  // stream may do it.
  void Store(uint8_t* rec, DataRecord* d) {
    Compress(rec, d);
    Encrypt(rec, d);
  }
  // Store in two steps, which two threads may share: Compress hashes and
  // compresses the payload and sets d->length; Encrypt, in place, seals
  // it when the stream is sealed.
  void Compress(uint8_t* rec, DataRecord* d);
  void Encrypt(uint8_t* rec, DataRecord* d);
  void Finish(uint8_t* rec, DataRecord* d);
  // Checks a record of `length` bytes (0: record_size) and expands its
  // payload in place to the original bytes at rec + kRecordHeaderSize.
  // False with *why when it is damaged; a sealed record without a key is
  // checked as stored, not expanded.
  bool Open(uint8_t* rec, DataRecord* d, std::string* why, uint32_t length = 0);

 private:
  void Nonce(uint64_t seq, uint8_t out[24]) const;
  void Associated(const DataRecord& d, uint32_t mode, uint8_t out[28]) const;

  StreamHeader h_;
  uint8_t key_[kKeySize] = {};
  bool keyed_ = false;
  int level_ = 0;
  void* cctx_ = nullptr;  // ZSTD_CCtx
  void* dctx_ = nullptr;  // ZSTD_DCtx
  std::vector<uint8_t> scratch_;
};

}  // namespace orvhost

#endif
