// zstd and libsodium do what orvhost relies on, in every build: the
// cross build links its own static copies, so these check that they were
// built and linked right, not the libraries' algorithms at large.
#include <gtest/gtest.h>
#include <sodium.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes Sequence(size_t n, unsigned char first) {
  Bytes out(n);
  for (size_t i = 0; i < n; i++) out[i] = static_cast<unsigned char>(first + i);
  return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Pages of rows that repeat but for a key, as a database file has them.
Bytes Rows(size_t n) {
  Bytes out;
  std::mt19937 rng(7);
  while (out.size() < n) {
    std::string row = "key=" + std::to_string(rng()) + " status=active region=north;";
    out.insert(out.end(), row.begin(), row.end());
  }
  out.resize(n);
  return out;
}

Bytes Random(size_t n) {
  Bytes out(n);
  std::mt19937 rng(11);
  for (auto& b : out) b = static_cast<unsigned char>(rng());
  return out;
}

class Sodium : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
};

TEST(Zstd, RoundTripsAndShrinksWhatRepeats) {
  struct Case {
    const char* name;
    Bytes input;
    int level;
    size_t max_stored;  // the compressed size must not exceed this
  };
  const std::vector<Case> cases = {
      {"empty", {}, 3, ZSTD_compressBound(0)},
      {"rows, fast", Rows(1 << 18), 1, (1 << 18) / 3},
      {"rows, default", Rows(1 << 18), 3, (1 << 18) / 3},
      {"rows, strong", Rows(1 << 18), 19, (1 << 18) / 3},
      {"random", Random(1 << 16), 3, ZSTD_compressBound(1 << 16)},
  };
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  ASSERT_NE(cctx, nullptr);
  ASSERT_NE(dctx, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stored(ZSTD_compressBound(c.input.size()));
    size_t n = ZSTD_compressCCtx(cctx, stored.data(), stored.size(), c.input.data(),
                                 c.input.size(), c.level);
    ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
    EXPECT_LE(n, c.max_stored);
    EXPECT_EQ(ZSTD_getFrameContentSize(stored.data(), n), c.input.size());

    Bytes back(c.input.size() + 1);
    size_t m = ZSTD_decompressDCtx(dctx, back.data(), back.size(), stored.data(), n);
    ASSERT_FALSE(ZSTD_isError(m)) << ZSTD_getErrorName(m);
    back.resize(m);
    EXPECT_EQ(back, c.input);

    // A frame cut short is an error, not a shorter result.
    m = ZSTD_decompressDCtx(dctx, back.data(), back.size(), stored.data(), n - 1);
    EXPECT_TRUE(ZSTD_isError(m));
  }
  ZSTD_freeDCtx(dctx);
  ZSTD_freeCCtx(cctx);
}

// Sealed records open only as they were sealed: any byte of the sealed
// text, its associated data or its nonce changed, or another key, and the
// record is refused.
TEST_F(Sodium, XChaCha20Poly1305SealsAndRefusesAnyChange) {
  const Bytes key = Sequence(crypto_aead_xchacha20poly1305_ietf_KEYBYTES, 0x80);
  const Bytes nonce = Sequence(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, 0x40);
  const Bytes message = Text("record 7 of stripe 2");
  const Bytes ad = Text("backup 42, record 7");

  Bytes sealed(message.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long sealed_len = 0;
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_encrypt(
                sealed.data(), &sealed_len, message.data(), message.size(), ad.data(),
                ad.size(), nullptr, nonce.data(), key.data()),
            0);
  ASSERT_EQ(sealed_len, sealed.size());
  // The same bytes as Debian's native libsodium gives.
  EXPECT_EQ(sealed, FromHex("8369109b2994d46ddb7d11f385daef3c4222525c01ff1a2aff1acb900a"
                            "1a44259e530e3b"));

  auto opens = [&](const Bytes& s, const Bytes& a, const Bytes& n, const Bytes& k) {
    Bytes out(s.size());
    unsigned long long out_len = 0;
    bool ok = crypto_aead_xchacha20poly1305_ietf_decrypt(
                  out.data(), &out_len, nullptr, s.data(), s.size(), a.data(), a.size(),
                  n.data(), k.data()) == 0;
    if (ok) {
      EXPECT_EQ(Bytes(out.begin(), out.begin() + out_len), message);
    }
    return ok;
  };
  EXPECT_TRUE(opens(sealed, ad, nonce, key));

  const char* const parts[] = {"sealed", "associated data", "nonce", "key"};
  for (size_t p = 0; p < 4; p++) {
    for (size_t i = 0;; i++) {
      Bytes v[4] = {sealed, ad, nonce, key};
      if (i == v[p].size()) break;
      SCOPED_TRACE(std::string(parts[p]) + " byte " + std::to_string(i));
      v[p][i] ^= 0x01;
      EXPECT_FALSE(opens(v[0], v[1], v[2], v[3]));
    }
  }
  Bytes cut(sealed.begin(), sealed.end() - 1);
  EXPECT_FALSE(opens(cut, ad, nonce, key));
}

// A passphrase stretched with Argon2id gives the same key every time, the
// key Debian's native libsodium gives, and another key for another
// passphrase or salt.
TEST_F(Sodium, Argon2idStretchesAPassphraseTheSameWayEveryTime) {
  const Bytes salt = Sequence(crypto_pwhash_SALTBYTES, 0);
  auto stretch = [](const std::string& pass, const Bytes& s) {
    Bytes key(32);
    EXPECT_EQ(crypto_pwhash(key.data(), key.size(), pass.data(), pass.size(), s.data(),
                            crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN,
                            crypto_pwhash_ALG_ARGON2ID13),
              0);
    return key;
  };
  const Bytes key = stretch("correct horse", salt);
  EXPECT_EQ(key, FromHex("3bfa796a86260b73457e1290b51695931a17e266f601d0fb45563e282fb6865b"));
  EXPECT_EQ(stretch("correct horse", salt), key);
  EXPECT_NE(stretch("correct horsf", salt), key);
  Bytes other_salt = salt;
  other_salt.back() ^= 0x01;
  EXPECT_NE(stretch("correct horse", other_salt), key);
}

}  // namespace
