#include "codec/base64.hpp"

#include <sodium.h>

namespace veyra::codec {
namespace {

const unsigned char* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytesOf(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

// libsodium's codecs take the same time whatever the bytes are, so a
// private key's text gives nothing away through timing.

std::string base64Encode(std::string_view in) {
  constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
  // The library writes a terminating NUL, counted in its length.
  std::string out(sodium_base64_ENCODED_LEN(in.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytesOf(in), in.size(), kVariant);
  out.resize(out.size() - 1);
  return out;
}

std::optional<std::string> base64Decode(std::string_view in) {
  // No characters ignored and no end pointer: the whole text must be one
  // padded encoding, and leftover bits that are not zero refuse it.
  std::string out(in.size() / 4 * 3, '\0');
  std::size_t length = 0;
  if (sodium_base642bin(bytesOf(out), out.size(), in.data(), in.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(length);
  return out;
}

std::string hexEncode(std::string_view bytes) {
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytesOf(bytes), bytes.size());
  out.resize(out.size() - 1);
  return out;
}

std::optional<std::string> hexDecode(std::string_view text) {
  std::string out(text.size() / 2, '\0');
  std::size_t length = 0;
  // Odd lengths and any character that is no hexadecimal digit fail.
  if (sodium_hex2bin(bytesOf(out), out.size(), text.data(), text.size(), nullptr, &length, nullptr) != 0)
    return std::nullopt;
  out.resize(length);
  return out;
}

}  // namespace veyra::codec
