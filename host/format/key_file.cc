/*
 * Loads the secret of an encrypted set and derives stream keys from it. Load comes first and
 * decides from the file's content whether secret_ is a raw key or a passphrase; ForNewStream and
 * ForStream then copy the raw key or send the passphrase through Stretch. Stretch caches one salt
 * with its key under mu_, so that stripes can share a costly result. WriteNewKeyFile writes the
 * line that ParseKeyLine accepts, and both take its check from LineCheck.
 */
#include "format/key_file.h"

#include <cstring>
#include <memory>

#include <sodium.h>

#include "platform/host_os.h"

namespace orvhost {
namespace {

const char kKeyTag[] = "orvhost-key-1 ";
constexpr size_t kTagLen = sizeof kKeyTag - 1;
constexpr size_t kHexLen = 2 * kKeySize;
constexpr size_t kCheckLen = 8;  // hex of 4 check bytes
// Tag, key in hex, a space, check: 14 + 64 + 1 + 8 = 87 characters for a 32-byte key, line end not
// counted.
constexpr size_t kLineLen = kTagLen + kHexLen + 1 + kCheckLen;
constexpr size_t kMaxKeyFile = 64 << 10;

// A 4-byte hash of the key, there to catch a slip in copying the line. The writer and the parser
// both use it, so a change here makes existing key files read as damaged.
void LineCheck(const uint8_t key[kKeySize], char hex[kCheckLen + 1]) {
  uint8_t sum[4];
  crypto_generichash(sum, sizeof sum, key, kKeySize, nullptr, 0);
  sodium_bin2hex(hex, kCheckLen + 1, sum, sizeof sum);
}

// A keygen line's key; false when the line is cut short or altered.
bool ParseKeyLine(const std::string& text, uint8_t key[kKeySize]) {
  std::string line = text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.pop_back();
  if (line.size() != kLineLen || line[kTagLen + kHexLen] != ' ') return false;
  size_t got = 0;
  // No characters are given to skip, so a space or a letter that is not hex within the key fails
  // the line.
  if (sodium_hex2bin(key, kKeySize, line.data() + kTagLen, kHexLen, nullptr,
                     &got, nullptr) != 0 ||
      got != kKeySize)
    return false;
  char check[kCheckLen + 1];
  LineCheck(key, check);
  return line.compare(kTagLen + kHexLen + 1, kCheckLen, check) == 0;
}

}  // namespace

KeyFile::~KeyFile() {
  sodium_memzero(&secret_[0], secret_.size());
  sodium_memzero(cached_key_, sizeof cached_key_);
}

bool KeyFile::Load(const std::string& path, std::string* why) {
  // sodium_init returns 1 when it has run before, so only a negative result is a failure.
  if (sodium_init() < 0) {
    *why = "the cryptographic library could not start";
    return false;
  }
  std::string kind, sys;
  std::unique_ptr<ReadOnlyFile> f =
      CurrentHostOs()->OpenRegular(path, &kind, why, &sys);
  if (!f) {
    if (!kind.empty()) *why = "is " + kind + ", not a key file";
    return false;
  }
  const uint64_t size = f->size();
  if (size == 0 || size > kMaxKeyFile) {
    // Close is handed why as well, so the reason about the size is set after it.
    f->Close(why);
    *why = size == 0 ? "is empty" : "is too large for a key file";
    return false;
  }
  std::string text(static_cast<size_t>(size), '\0');
  const long long got = f->ReadAt(&text[0], text.size(), 0, why);
  // The result of the read is what counts: a message from Close must not replace the one ReadAt
  // was given why for.
  std::string ignored;
  f->Close(&ignored);
  if (got != static_cast<long long>(size)) {
    if (got >= 0) *why = "changed while it was read";
    sodium_memzero(&text[0], text.size());
    return false;
  }
  // A file that holds just the beginning of the tag, such as "orvh" with no newline, is taken for
  // a key file cut short, not for a passphrase that would quietly give another key.
  if (text.compare(0, kTagLen, kKeyTag) == 0 ||
      (text.size() < kTagLen && std::string(kKeyTag).compare(0, text.size(), text) == 0)) {
    uint8_t key[kKeySize];
    const bool ok = ParseKeyLine(text, key);
    sodium_memzero(&text[0], text.size());
    if (!ok) {
      *why = "is a damaged key file (cut short or altered)";
      return false;
    }
    secret_.assign(reinterpret_cast<const char*>(key), kKeySize);
    sodium_memzero(key, sizeof key);
    passphrase_ = false;
    return true;
  }
  secret_ = text;
  sodium_memzero(&text[0], text.size());
  // The line end an editor adds is not part of the passphrase: "abc\r\n" and "abc" give the same
  // key. Spaces do count.
  while (!secret_.empty() && (secret_.back() == '\n' || secret_.back() == '\r'))
    secret_.pop_back();
  if (secret_.empty()) {
    *why = "holds an empty passphrase";
    return false;
  }
  passphrase_ = true;
  return true;
}

bool KeyFile::Stretch(const StreamHeader& h, uint8_t key[kKeySize],
                      std::string* why) {
  // Held through the whole stretch, so stripes that ask at once wait for the first result instead
  // of each spending the memory and time.
  std::lock_guard<std::mutex> lock(mu_);
  if (cached_ && std::memcmp(cached_salt_, h.kdf_salt, 16) == 0) {
    std::memcpy(key, cached_key_, kKeySize);
    return true;
  }
  // The limits come from the header, so they are bounded before use: a damaged header must not ask
  // for absurd amounts of memory or time.
  if (h.kdf_ops < crypto_pwhash_OPSLIMIT_MIN ||
      h.kdf_ops > crypto_pwhash_OPSLIMIT_SENSITIVE ||
      h.kdf_mem < crypto_pwhash_MEMLIMIT_MIN ||
      h.kdf_mem > crypto_pwhash_MEMLIMIT_SENSITIVE) {
    *why = "the stream header holds impossible passphrase limits";
    return false;
  }
  if (crypto_pwhash(key, kKeySize, secret_.data(), secret_.size(), h.kdf_salt,
                    h.kdf_ops, static_cast<size_t>(h.kdf_mem),
                    crypto_pwhash_ALG_ARGON2ID13) != 0) {
    *why = "the passphrase could not be stretched (out of memory)";
    return false;
  }
  // Filled only once the stretch has succeeded, so a failure leaves an earlier cached pair whole.
  std::memcpy(cached_salt_, h.kdf_salt, 16);
  std::memcpy(cached_key_, key, kKeySize);
  cached_ = true;
  return true;
}

bool KeyFile::ForNewStream(StreamHeader* h, uint8_t key[kKeySize],
                           std::string* why) {
  h->flags |= kStreamSealed;
  if (passphrase_) {
    h->flags |= kStreamPassphrase;
    std::lock_guard<std::mutex> lock(mu_);
    // Until a key is cached each call draws a fresh salt. Afterwards the cached salt goes into the
    // header, and Stretch finds its key without running Argon2id again.
    if (!cached_) RandomBytes(cached_salt_, 16);
    std::memcpy(h->kdf_salt, cached_salt_, 16);
    h->kdf_ops = crypto_pwhash_OPSLIMIT_INTERACTIVE;
    h->kdf_mem = crypto_pwhash_MEMLIMIT_INTERACTIVE;
  }
  // Stretch locks mu_ itself, so the lock above has to be released by now: a std::mutex cannot be
  // taken twice by one thread.
  if (passphrase_) {
    if (!Stretch(*h, key, why)) return false;
  } else {
    std::memcpy(key, secret_.data(), kKeySize);
  }
  // The check also covers h's backup_id and nonce_salt, so the caller must have set both before
  // this call and not change them after.
  ComputeKeyCheck(h, key);
  return true;
}

bool KeyFile::ForStream(const StreamHeader& h, uint8_t key[kKeySize],
                        std::string* why) {
  if (!(h.flags & kStreamSealed)) {
    *why = "the set is not encrypted";
    return false;
  }
  // The kind of secret is compared first: it gives a clearer message and spares a stretch that
  // could not match.
  if (((h.flags & kStreamPassphrase) != 0) != passphrase_) {
    *why = passphrase_ ? "wrong key (the set was encrypted with a key file, "
                         "this is a passphrase)"
                       : "wrong key (the set was encrypted with a passphrase, "
                         "this is a key file)";
    return false;
  }
  if (passphrase_) {
    if (!Stretch(h, key, why)) return false;
  } else {
    std::memcpy(key, secret_.data(), kKeySize);
  }
  if (!KeyCheckMatches(h, key)) {
    // A caller that overlooks the false result is left with zeros, not with a key that belongs to
    // something else.
    sodium_memzero(key, kKeySize);
    *why = "wrong key (the key does not match the set's key check)";
    return false;
  }
  return true;
}

bool WriteNewKeyFile(const std::string& path, std::string* why) {
  if (sodium_init() < 0) {
    *why = "the cryptographic library could not start";
    return false;
  }
  std::unique_ptr<DataSink> out = CurrentHostOs()->CreateNewFile(path, why);
  if (!out) return false;
  uint8_t key[kKeySize];
  randombytes_buf(key, sizeof key);
  char hex[kHexLen + 1], check[kCheckLen + 1];
  sodium_bin2hex(hex, sizeof hex, key, sizeof key);
  LineCheck(key, check);
  sodium_memzero(key, sizeof key);
  std::string line = std::string(kKeyTag) + hex + " " + check + "\n";
  sodium_memzero(hex, sizeof hex);
  const bool ok = out->Write(line.data(), line.size()) && out->Sync();
  sodium_memzero(&line[0], line.size());
  // Closed even when the write or sync failed, and before the file is removed. A failed close
  // counts as a failed write.
  const bool closed = out->Close();
  if (ok && closed) return true;
  *why = "could not be written";
  // The file is this call's own (made new, never an existing name): a
  // partial key must not be left to be taken for a key.
  std::string ignored;
  if (!CurrentHostOs()->RemoveFile(path, &ignored))
    *why += " (and the partial file could not be removed)";
  return false;
}

}  // namespace orvhost
