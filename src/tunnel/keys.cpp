/*
 * Converts X25519 keys between raw bytes and Base64 and derives public keys through OpenSSL.
 * GenerateKey and publicKeyOf both end in derivePublicKey and keyToBase64; publicKeyOf enters
 * through parseKey. Raw private key buffers made on the way are wiped once they have been copied
 * or used.
 */
#include "tunnel/keys.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "codec/base64.hpp"

namespace veyra::tunnel {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Wipes a private key copy when it goes out of scope.
struct Wiped {
  wg::Key key{};
  ~Wiped() { OPENSSL_cleanse(key.data(), key.size()); }
};

}  // namespace

util::Result<wg::Key> derivePublicKey(const wg::Key& privateKey) {
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(),
                                            privateKey.size()));
  if (!pkey) return util::fail("X25519: cannot load private key");
  wg::Key pub{};
  std::size_t len = pub.size();
  // On entry len is the buffer's room, on return the bytes written; anything but 32 is refused.
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return util::fail("X25519: cannot compute public key");
  }
  return pub;
}

util::Result<Keys> GenerateKey() {
  Wiped priv;
  if (RAND_bytes(priv.key.data(), static_cast<int>(priv.key.size())) != 1) {
    return util::fail("random generator failed");
  }
  // Clears the lowest three bits, making the scalar a multiple of 8, then clears bit 255 and sets
  // bit 254. A first byte of 0xFF becomes 0xF8, a last byte of 0xFF becomes 0x7F.
  priv.key[0] &= 248;
  priv.key[31] &= 127;
  priv.key[31] |= 64;
  auto pub = derivePublicKey(priv.key);
  if (!pub) return util::fail(pub.error());
  return Keys{keyToBase64(priv.key), keyToBase64(*pub)};
}

util::Result<std::string> publicKeyOf(std::string_view privateKeyBase64) {
  auto parsed = parseKey(privateKeyBase64);
  if (!parsed) return util::fail(parsed.error());
  Wiped priv{*parsed};
  // The parsed copy is wiped at once; the one in priv is wiped by its destructor on each return
  // path.
  OPENSSL_cleanse(parsed->data(), parsed->size());
  auto pub = derivePublicKey(priv.key);
  if (!pub) return util::fail(pub.error());
  return keyToBase64(*pub);
}

util::Result<wg::Key> parseKey(std::string_view base64) {
  auto raw = codec::base64Decode(base64);
  if (!raw) return util::fail("failed to parse base64-encoded key: illegal base64 data");
  if (raw->size() != wg::Key{}.size()) {
    auto size = raw->size();
    OPENSSL_cleanse(raw->data(), raw->size());
    return util::fail("incorrect key size: " + std::to_string(size));
  }
  wg::Key key{};
  std::copy(raw->begin(), raw->end(), key.begin());
  OPENSSL_cleanse(raw->data(), raw->size());
  return key;
}

std::string keyToBase64(const wg::Key& key) {
  return codec::base64Encode(
      std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

}  // namespace veyra::tunnel
