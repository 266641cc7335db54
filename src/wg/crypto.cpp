/*
 * Implements BLAKE2s by hand and leaves the AEAD ciphers, X25519 and randomness to libsodium. The
 * hash is the base of a small stack: hash and mac are single uses of it, hmac runs it twice, and
 * kdf chains hmac calls into several outputs. A Blake2s object takes an optional key at
 * construction, then update calls, then one final, which consumes its state. The free functions
 * share no mutable state apart from the one-time libsodium initialisation. Intermediate hash state
 * and derived secrets are wiped before the hashing functions return.
 */
#include "wg/crypto.hpp"

#include <sodium.h>

#include <cstring>

namespace veyra::wg {
namespace {

// libsodium must be initialised once before its random generator is used.
void ensureSodium() {
  // C++ runs a local static's initialiser exactly once, even when several threads arrive together,
  // so callers need no lock and later calls cost only a guard check.
  static const int once = sodium_init();
  (void)once;
}

constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                  0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// One row per round; each row is a permutation of 0..15 that picks the order in which the message
// words enter that round.
constexpr std::uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

// n must stay within 1..31, since a shift by 32 is undefined; the callers pass 16, 12, 8 and 7.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
// Assembled byte by byte, so neither the host's byte order nor the alignment of p matters: 01 02
// 00 00 reads as 0x0201.
inline std::uint32_t loadLe32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

// Counter 0x0102 gives four zero bytes, then 02 01 and six more zeros. Distinct counters therefore
// always give distinct nonces.
void nonce12(std::uint8_t n[12], std::uint64_t counter) {
  std::memset(n, 0, 4);
  for (int i = 0; i < 8; ++i) n[4 + i] = std::uint8_t(counter >> (8 * i));
}

}  // namespace

void secureZero(void* data, std::size_t size) { sodium_memzero(data, size); }

// The early return reveals only a length mismatch; the contents are compared without stopping at
// the first difference.
bool equalConstTime(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool isZero(std::span<const std::uint8_t> a) { return sodium_is_zero(a.data(), a.size()) == 1; }

void randomBytes(std::span<std::uint8_t> out) {
  ensureSodium();
  randombytes_buf(out.data(), out.size());
}

std::uint32_t randomUint32() {
  ensureSodium();
  return randombytes_random();
}

Blake2s::Blake2s(std::size_t outLen, std::span<const std::uint8_t> key) : outLen_(outLen) {
  for (int i = 0; i < 8; ++i) h_[i] = kIv[i];
  // Output and key length are mixed into the initial state, so a 16-byte MAC is not a prefix of a
  // 32-byte one over the same data. With outLen 16 and a 32-byte key the word is 0x01012010.
  h_[0] ^= 0x01010000u ^ (std::uint32_t(key.size()) << 8) ^ std::uint32_t(outLen);
  std::memset(buf_, 0, sizeof buf_);
  if (!key.empty()) {
    std::memcpy(buf_, key.data(), key.size());
    // Marking the buffer full defers compression: update flushes the key block if input follows,
    // otherwise final compresses it as the last block.
    bufLen_ = 64;  // the padded key is a whole first block
  }
}

Blake2s::~Blake2s() {
  secureZero(h_, sizeof h_);
  secureZero(buf_, sizeof buf_);
}

void Blake2s::compress(bool last) {
  std::uint32_t m[16], v[16];
  for (int i = 0; i < 16; ++i) m[i] = loadLe32(buf_ + 4 * i);
  for (int i = 0; i < 8; ++i) {
    v[i] = h_[i];
    v[i + 8] = kIv[i];
  }
  // The byte count makes each block's compression depend on its position; the inverted word below
  // sets the final block apart from all others.
  v[12] ^= t_[0];
  v[13] ^= t_[1];
  if (last) v[14] = ~v[14];
  auto g = [&](int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 12);
    v[a] = v[a] + v[b] + y;
    v[d] = rotr(v[d] ^ v[a], 8);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 7);
  };
  // Each round mixes the four columns of the 4x4 state first, then its four diagonals, so that
  // every word affects the others across rounds.
  for (const auto& s : kSigma) {
    g(0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) h_[i] ^= v[i] ^ v[i + 8];
}

Blake2s& Blake2s::update(std::span<const std::uint8_t> data) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  while (n > 0) {
    // The last block must be compressed with the final flag, so a full
    // buffer is only compressed once more input follows.
    if (bufLen_ == 64) {
      t_[0] += 64;
      // A sum below the amount just added means the low word wrapped, so the carry moves into the
      // high word.
      if (t_[0] < 64) ++t_[1];
      compress(false);
      bufLen_ = 0;
    }
    // On a fresh unkeyed object, 100 bytes are taken as 64, then, after that block is compressed
    // with count 64, as 36; final then raises the count to 100.
    std::size_t take = std::min<std::size_t>(64 - bufLen_, n);
    std::memcpy(buf_ + bufLen_, p, take);
    bufLen_ += take;
    p += take;
    n -= take;
  }
  return *this;
}

void Blake2s::final(std::span<std::uint8_t> out) {
  // Only real input is counted, before the zero padding goes in. bufLen_ may be 64 here, in which
  // case nothing is padded.
  t_[0] += std::uint32_t(bufLen_);
  if (t_[0] < bufLen_) ++t_[1];
  std::memset(buf_ + bufLen_, 0, 64 - bufLen_);
  compress(true);
  std::uint8_t full[32];
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) full[4 * i + j] = std::uint8_t(h_[i] >> (8 * j));
  // The smaller of the two sizes bounds the copy, so a short out receives a truncated digest
  // rather than being overrun.
  std::memcpy(out.data(), full, std::min(out.size(), outLen_));
  secureZero(full, sizeof full);
}

Bytes32 hash(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  Bytes32 out;
  Blake2s(32).update(a).update(b).final(out);
  return out;
}

Mac16 mac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> input) {
  Mac16 out;
  Blake2s(16, key).update(input).final(out);
  return out;
}

Bytes32 hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> input) {
  std::uint8_t block[64] = {};
  std::memcpy(block, key.data(), std::min<std::size_t>(key.size(), 64));
  std::uint8_t pad[64];
  for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x36;
  Bytes32 inner;
  Blake2s(32).update(pad).update(input).final(inner);
  for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x5c;
  Bytes32 out;
  Blake2s(32).update(pad).update(inner).final(out);
  secureZero(block, sizeof block);
  secureZero(pad, sizeof pad);
  secureZero(inner);
  return out;
}

// Key and input are read only to make prk, before any output is written, so an output may
// overwrite either one. The first output is HMAC(prk, 01), the second HMAC(prk, first || 02), and
// so on.
void kdf(std::span<const std::uint8_t> key, std::span<const std::uint8_t> input,
         std::span<Bytes32* const> outs) {
  Bytes32 prk = hmac(key, input);
  std::uint8_t chain[33];
  std::size_t chainLen = 0;
  for (std::size_t i = 0; i < outs.size(); ++i) {
    // The counter byte lands at offset 0 in the first pass and at offset 32, behind the previous
    // output, afterwards.
    chain[chainLen] = std::uint8_t(i + 1);
    *outs[i] = hmac(prk, std::span<const std::uint8_t>(chain, chainLen + 1));
    std::memcpy(chain, outs[i]->data(), 32);
    chainLen = 32;
  }
  secureZero(prk);
  secureZero(chain, sizeof chain);
}

// A key and counter pair must never seal two different messages: the repeated keystream would
// expose both and allow forged tags.
void aeadSeal(std::span<std::uint8_t> out, const std::uint8_t* key, std::uint64_t counter,
              std::span<const std::uint8_t> plain, std::span<const std::uint8_t> ad) {
  std::uint8_t n[12];
  nonce12(n, counter);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), plain.size(),
                                            ad.data(), ad.size(), nullptr, n, key);
}

bool aeadOpen(std::span<std::uint8_t> out, const std::uint8_t* key, std::uint64_t counter,
              std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> ad) {
  // Exactly 16 bytes is valid: a tag over an empty plaintext.
  if (sealed.size() < kTagSize) return false;
  std::uint8_t n[12];
  nonce12(n, counter);
  unsigned long long len = 0;
  return crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, sealed.data(),
                                                   sealed.size(), ad.data(), ad.size(), n,
                                                   key) == 0;
}

void xaeadSeal(std::span<std::uint8_t> out, const std::uint8_t* key, const std::uint8_t* nonce24,
               std::span<const std::uint8_t> plain, std::span<const std::uint8_t> ad) {
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), plain.size(),
                                             ad.data(), ad.size(), nullptr, nonce24, key);
}

bool xaeadOpen(std::span<std::uint8_t> out, const std::uint8_t* key, const std::uint8_t* nonce24,
               std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> ad) {
  if (sealed.size() < kTagSize) return false;
  unsigned long long len = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, sealed.data(),
                                                    sealed.size(), ad.data(), ad.size(), nonce24,
                                                    key) == 0;
}

void clampPrivateKey(Bytes32& priv) {
  // Clears the low three bits, making the scalar a multiple of 8; the next line clears the top bit
  // and sets the one below, so a last byte of 0xFF becomes 0x7F and 0x00 becomes 0x40. Clamping
  // twice changes nothing.
  priv[0] &= 248;
  priv[31] = (priv[31] & 127) | 64;
}

void generatePrivateKey(Bytes32& priv) {
  randomBytes(priv);
  clampPrivateKey(priv);
}

bool publicKeyOf(const Bytes32& priv, Bytes32& pub) {
  ensureSodium();
  return crypto_scalarmult_base(pub.data(), priv.data()) == 0;
}

bool dh(Bytes32& out, const Bytes32& priv, const Bytes32& pub) {
  ensureSodium();
  // libsodium refuses an all-zero result (a low-order public key).
  return crypto_scalarmult(out.data(), priv.data(), pub.data()) == 0;
}

Tai64n tai64n(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // Times before 1970 collapse to the epoch, which keeps the unsigned conversions below from
  // wrapping.
  if (ns < 0) ns = 0;
  // TAI64 labels start at 2^62; TAI runs 10 s ahead of the Unix epoch's UTC.
  std::uint64_t secs = (std::uint64_t(1) << 62) + 10 + std::uint64_t(ns / 1000000000);
  // Steps are about 16.8 ms: 20,000,000 ns becomes 16,777,216. Two times within one step yield
  // identical stamps, so a later time is not necessarily a greater stamp.
  std::uint32_t nanos = std::uint32_t(ns % 1000000000) & ~((1u << 24) - 1);
  Tai64n out;
  for (int i = 0; i < 8; ++i) out[i] = std::uint8_t(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = std::uint8_t(nanos >> (24 - 8 * i));
  return out;
}

}  // namespace veyra::wg
