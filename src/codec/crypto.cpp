/*
 * Wraps OpenSSL's digests, SM4 in ECB mode and HKDF, and adds the padding and hex text around
 * them. Sealing runs from normaliseKey() through pkcs7Pad() to ecb(), and opening runs the same
 * way back through pkcs7Unpad(); the Str variants use dataKey() and carry the sealed bytes as hex.
 * Bad keys and bad hex come back as failed results, while a missing digest or HKDF throws.
 * dataKey() is also the salt of clusterSealKey(), so changing it affects both stored text and the
 * cluster key.
 */
#include "codec/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>
#include <stdexcept>

#include "build_settings.hpp"
#include "codec/base64.hpp"

namespace veyra::codec {
namespace {

std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) {
    // Digests of in-memory data only fail when the algorithm is missing from
    // the OpenSSL build, which would make every sealed value unreadable.
    throw std::runtime_error("digest unavailable in this OpenSSL build");
  }
  // Raw bytes, not text: 16 for MD5, 32 for SM3 and SHA-256.
  return std::string(reinterpret_cast<char*>(out), len);
}

// Called once hexDecode() has refused the text, to find out why. Length is tested before content,
// so "xyz" reports an odd length, while "0g" reports U+0067 'g'.
util::Error hexError(std::string_view text) {
  if (text.size() % 2 != 0) return util::Error("encoding/hex: odd length hex string");
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "encoding/hex: invalid byte: U+%04X '%c'",
                    static_cast<unsigned char>(c), c);
      return util::Error(buf);
    }
  }
  return util::Error("encoding/hex: invalid input");
}

// SM4 keys are 16 bytes. A 32-character key is taken as the hex of one and never as raw bytes, so
// 32 characters that are not all hex digits fail.
util::Result<std::string> normaliseKey(std::string_view key) {
  if (key.size() == 16) return std::string(key);
  if (key.size() == 32) {
    auto raw = hexDecode(key);
    if (!raw) return util::fail(hexError(key));
    return *raw;
  }
  return util::fail("SM4: invalid key len");
}

// Lets unique_ptr free the context on every return path of ecb().
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// ECB over whole blocks, no padding (callers pad).
util::Result<std::string> ecb(const std::string& key, std::string_view in, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_sm4_ecb(), nullptr,
                                reinterpret_cast<const unsigned char*>(key.data()), nullptr,
                                encrypt ? 1 : 0) != 1) {
    return util::fail("SM4: cipher unavailable");
  }
  // With padding on, OpenSSL would hold back the last block when decrypting until a final call,
  // which is not made here. With it off, one update handles all blocks, provided the input is a
  // multiple of 16 bytes.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string out(in.size(), '\0');
  int len = 0;
  // Empty input skips the cipher call and gives empty output, as when fewer than 16 bytes are to
  // be opened.
  if (!in.empty() &&
      EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                       reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1) {
    return util::fail("SM4: cipher failed");
  }
  return out;
}

std::string pkcs7Pad(std::string_view in) {
  // Between 1 and 16, never 0: 13 bytes gain three bytes of value 3, and 16 bytes gain a whole
  // block of value 16. The last byte thus tells pkcs7Unpad() how much to remove.
  std::size_t pad = 16 - in.size() % 16;
  std::string out(in);
  out.append(pad, static_cast<char>(pad));
  return out;
}

// Wrong padding is treated as no plain text at all; callers then fail on
// the empty input where it matters.
std::string pkcs7Unpad(std::string in) {
  if (in.empty()) return {};
  auto n = static_cast<unsigned char>(in.back());
  // These bounds keep the subtraction below from wrapping around.
  if (n < 1 || n > 16 || n > in.size()) return {};
  for (std::size_t i = in.size() - n; i < in.size(); ++i) {
    if (static_cast<unsigned char>(in[i]) != n) return {};
  }
  in.resize(in.size() - n);
  return in;
}

}  // namespace

std::string sm3(std::string_view data) { return digest(EVP_sm3(), data); }
std::string sm3Hex(std::string_view data) { return hexEncode(sm3(data)); }
std::string md5(std::string_view data) { return digest(EVP_md5(), data); }
std::string sha256(std::string_view data) { return digest(EVP_sha256(), data); }

util::Result<std::string> Sm4EcbEncode(std::string_view key, std::string_view plain) {
  auto k = normaliseKey(key);
  if (!k) return k;
  // Padding makes even an empty text one full block, so the output is at least 16 bytes.
  return ecb(*k, pkcs7Pad(plain), true);
}

util::Result<std::string> Sm4EcbDecode(std::string_view key, std::string_view cipher) {
  auto k = normaliseKey(key);
  if (!k) return k;
  // Rounds down to whole blocks, as ecb() requires: 40 bytes give 32.
  std::size_t whole = cipher.size() / 16 * 16;
  auto plain = ecb(*k, cipher.substr(0, whole), false);
  if (!plain) return plain;
  plain->resize(cipher.size(), '\0');  // a trailing partial block stays zero
  // For 40 bytes the last 8 are zero, and a final 0 is no valid padding, so the result is a
  // successful but empty string. Callers see the same for a sealed empty text.
  return pkcs7Unpad(std::move(*plain));
}

const std::string& dataKey() {
  // Computed once, on first use, and thread-safe as a local static. MD5 yields 16 bytes, which
  // normaliseKey() accepts unchanged.
  static const std::string key = md5(build::kDataKeyText);
  return key;
}

bool equalConstantTime(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp needs equal lengths, so sizes are compared first; the time taken can reveal a
  // length difference but not where the bytes differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info, std::size_t length) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
  // A failed fetch leaves ctx null as well, so the single check before the derivation covers both.
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr,
                                                                 EVP_KDF_CTX_free);
  // OpenSSL takes the parameters as non-const buffers it only reads.
  auto bytes = [](std::string_view v) { return const_cast<char*>(v.data()); };
  char digestName[] = "SHA256";
  // The entries point into the arguments and digestName without copying, so these must stay alive
  // until the derivation is done. Length 0 for the digest name makes OpenSSL measure the string
  // itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, bytes(ikm), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, bytes(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, bytes(info), info.size()),
      OSSL_PARAM_construct_end()};
  std::string out(length, '\0');
  if (!ctx || EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(), params) != 1) {
    // Like the digests: only a crippled OpenSSL build lacks HKDF, and no
    // heartbeat could be sealed or opened with it.
    throw std::runtime_error("HKDF unavailable in this OpenSSL build");
  }
  return out;
}

std::string clusterSealKey(std::string_view serverSecurityCode) {
  // 16 bytes is the raw SM4 key size. Equal security codes and data keys give equal results, so
  // servers sharing both derive the same key.
  return hkdfSha256(serverSecurityCode, dataKey(), kClusterSealInfo, 16);
}

util::Result<std::string> Sm4EcbEncodeStr(std::string_view text) {
  auto sealed = Sm4EcbEncode(dataKey(), text);
  if (!sealed) return sealed;
  // Hex doubles the length: a 5-byte text is padded to 16 bytes and stored as 32 digits.
  return hexEncode(*sealed);
}

util::Result<std::string> Sm4EcbDecodeStr(std::string_view hex) {
  auto raw = hexDecode(hex);
  // Only malformed hex is an error at this step; wrong padding shows up later as an empty text.
  if (!raw) return util::fail(hexError(hex));
  return Sm4EcbDecode(dataKey(), *raw);
}

}  // namespace veyra::codec
