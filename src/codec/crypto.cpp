#include "codec/crypto.hpp"

#include <openssl/evp.h>

#include <memory>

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
  return std::string(reinterpret_cast<char*>(out), len);
}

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

util::Result<std::string> normaliseKey(std::string_view key) {
  if (key.size() == 16) return std::string(key);
  if (key.size() == 32) {
    auto raw = hexDecode(key);
    if (!raw) return util::fail(hexError(key));
    return *raw;
  }
  return util::fail("SM4: invalid key len");
}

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
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string out(in.size(), '\0');
  int len = 0;
  if (!in.empty() &&
      EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                       reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1) {
    return util::fail("SM4: cipher failed");
  }
  return out;
}

std::string pkcs7Pad(std::string_view in) {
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
  return ecb(*k, pkcs7Pad(plain), true);
}

util::Result<std::string> Sm4EcbDecode(std::string_view key, std::string_view cipher) {
  auto k = normaliseKey(key);
  if (!k) return k;
  std::size_t whole = cipher.size() / 16 * 16;
  auto plain = ecb(*k, cipher.substr(0, whole), false);
  if (!plain) return plain;
  plain->resize(cipher.size(), '\0');  // a trailing partial block stays zero
  return pkcs7Unpad(std::move(*plain));
}

const std::string& dataKey() {
  static const std::string key = md5(build::kDataKeyText);
  return key;
}

util::Result<std::string> Sm4EcbEncodeStr(std::string_view text) {
  auto sealed = Sm4EcbEncode(dataKey(), text);
  if (!sealed) return sealed;
  return hexEncode(*sealed);
}

util::Result<std::string> Sm4EcbDecodeStr(std::string_view hex) {
  auto raw = hexDecode(hex);
  if (!raw) return util::fail(hexError(hex));
  return Sm4EcbDecode(dataKey(), *raw);
}

}  // namespace veyra::codec
