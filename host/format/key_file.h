// The key of an encrypted set, from --key-file: a key file that keygen
// wrote (32 random bytes, in one tagged line with a check, so that a file
// cut short or altered is told), or any other file, whose contents are a
// passphrase stretched with Argon2id under a salt kept in the stream
// header. The key material stays in this object: no message holds it.
#ifndef ORVHOST_KEY_FILE_H
#define ORVHOST_KEY_FILE_H

#include <cstdint>
#include <mutex>
#include <string>

#include "format/record_codec.h"
#include "format/stream_format.h"

namespace orvhost {

class KeyFile {
 public:
  KeyFile() = default;
  ~KeyFile();
  KeyFile(const KeyFile&) = delete;
  KeyFile& operator=(const KeyFile&) = delete;

  // Reads `path`. False with *why: unreadable, empty, or a key file that
  // is cut short or altered.
  bool Load(const std::string& path, std::string* why);

  // A new stream's key: sets h's sealing flags, salt and limits and its
  // key check, and the key into `key`.
  bool ForNewStream(StreamHeader* h, uint8_t key[kKeySize], std::string* why);
  // The key of stream `h`; false with *why when it is not this key's
  // stream ("wrong key") or the passphrase could not be stretched. A
  // stretched passphrase is kept for the next stripe of the same stream.
  bool ForStream(const StreamHeader& h, uint8_t key[kKeySize], std::string* why);

 private:
  bool Stretch(const StreamHeader& h, uint8_t key[kKeySize], std::string* why);

  std::string secret_;  // a passphrase, or the raw key's 32 bytes
  bool passphrase_ = false;
  std::mutex mu_;
  uint8_t cached_salt_[16] = {};
  uint8_t cached_key_[kKeySize] = {};
  bool cached_ = false;
};

// Makes a new key file at `path`: owner-only, never over an existing name
// or through a link. False with *why.
bool WriteNewKeyFile(const std::string& path, std::string* why);

}  // namespace orvhost

#endif
