// The cryptographic primitives of the WireGuard protocol: BLAKE2s (RFC 7693,
// our own so hashing on the handshake path never allocates), HMAC-BLAKE2s and
// the HKDF built on it, ChaCha20-Poly1305 with the 64-bit counter nonce,
// XChaCha20-Poly1305 for cookies, X25519 and TAI64N time stamps.
// All functions are thread-safe; none throws.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace veyra::wg {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kHashSize = 32;
inline constexpr std::size_t kMacSize = 16;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kTimestampSize = 12;
inline constexpr std::size_t kXNonceSize = 24;

using Bytes32 = std::array<std::uint8_t, 32>;
using Mac16 = std::array<std::uint8_t, 16>;
using Tai64n = std::array<std::uint8_t, kTimestampSize>;

// Overwrites memory the optimiser may not elide.
void secureZero(void* data, std::size_t size);
template <class T, std::size_t N>
void secureZero(std::array<T, N>& a) {
  secureZero(a.data(), sizeof(T) * N);
}
// Constant-time equality of two equally long byte ranges.
bool equalConstTime(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
bool isZero(std::span<const std::uint8_t> a);
void randomBytes(std::span<std::uint8_t> out);
std::uint32_t randomUint32();

// A 32-byte secret that zeroes itself when dropped or overwritten.
struct SecretKey {
  Bytes32 bytes{};
  SecretKey() = default;
  explicit SecretKey(const Bytes32& b) : bytes(b) {}
  SecretKey(const SecretKey& o) = default;
  SecretKey& operator=(const SecretKey& o) = default;
  ~SecretKey() { secureZero(bytes); }
  void clear() { secureZero(bytes); }
  const std::uint8_t* data() const { return bytes.data(); }
  std::uint8_t* data() { return bytes.data(); }
};

// Streaming BLAKE2s with an output of 1..32 bytes and an optional key of up
// to 32 bytes.
class Blake2s {
 public:
  explicit Blake2s(std::size_t outLen = 32, std::span<const std::uint8_t> key = {});
  ~Blake2s();
  Blake2s& update(std::span<const std::uint8_t> data);
  // Writes outLen bytes; the object is spent afterwards.
  void final(std::span<std::uint8_t> out);

 private:
  void compress(bool last);
  std::uint32_t h_[8];
  std::uint32_t t_[2]{0, 0};
  std::uint8_t buf_[64];
  std::size_t bufLen_ = 0;
  std::size_t outLen_;
};

// HASH(a || b ...): BLAKE2s-256 over the concatenation.
Bytes32 hash(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {});
// MAC(key, input): keyed BLAKE2s with a 16-byte output.
Mac16 mac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> input);
// HMAC(key, input) with BLAKE2s-256 (64-byte block).
Bytes32 hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> input);
// KDF_n(key, input): n outputs chained from HMAC(key, input). `outs` gets
// 1, 2 or 3 outputs.
void kdf(std::span<const std::uint8_t> key, std::span<const std::uint8_t> input,
         std::span<Bytes32* const> outs);

// ChaCha20-Poly1305 (IETF) with nonce = 4 zero bytes || counter (little
// endian). `out` must hold plain.size() + 16 bytes; in place is allowed.
void aeadSeal(std::span<std::uint8_t> out, const std::uint8_t* key, std::uint64_t counter,
              std::span<const std::uint8_t> plain, std::span<const std::uint8_t> ad);
// Returns false on an authentication failure; `out` holds sealed.size() - 16.
bool aeadOpen(std::span<std::uint8_t> out, const std::uint8_t* key, std::uint64_t counter,
              std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> ad);
void xaeadSeal(std::span<std::uint8_t> out, const std::uint8_t* key, const std::uint8_t* nonce24,
               std::span<const std::uint8_t> plain, std::span<const std::uint8_t> ad);
bool xaeadOpen(std::span<std::uint8_t> out, const std::uint8_t* key, const std::uint8_t* nonce24,
               std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> ad);

// X25519. The private key is clamped on use. dh() fails (false) when the
// result is all zero, i.e. the peer sent a low-order point.
void generatePrivateKey(Bytes32& priv);
void clampPrivateKey(Bytes32& priv);
bool publicKeyOf(const Bytes32& priv, Bytes32& pub);
bool dh(Bytes32& out, const Bytes32& priv, const Bytes32& pub);

// TAI64N of a wall-clock time: 8 bytes big-endian TAI seconds, 4 bytes
// big-endian nanoseconds. Nanoseconds are rounded down to a multiple of
// 2^24 so the stamp does not leak a fine-grained clock. Later stamps compare
// greater bytewise.
Tai64n tai64n(std::chrono::system_clock::time_point t);

}  // namespace veyra::wg
