// The digests and the block cipher of the sealed form, from OpenSSL:
// SM4 (GB/T 32907) in ECB mode with PKCS#7 padding, SM3, MD5, SHA-256.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace veyra::codec {

std::string sm3(std::string_view data);     // 32 raw bytes
std::string sm3Hex(std::string_view data);  // lower-case hexadecimal
std::string md5(std::string_view data);     // 16 raw bytes
std::string sha256(std::string_view data);  // 32 raw bytes

// `key` is 16 raw bytes, or 32 hexadecimal characters decoding to them; any
// other length fails with "SM4: invalid key len", non-hexadecimal text with
// the hexadecimal decoding error.
util::Result<std::string> Sm4EcbEncode(std::string_view key, std::string_view plain);
// Decrypts every whole block (a trailing partial block stays zero) and
// strips PKCS#7 padding; wrong padding yields an empty result, not an error.
util::Result<std::string> Sm4EcbDecode(std::string_view key, std::string_view cipher);

// The built-in data key: MD5 of the build's data-key text.
const std::string& dataKey();

// Whether two secrets are equal, in time that depends on their lengths only.
bool equalConstantTime(std::string_view a, std::string_view b);

// HKDF with SHA-256 (RFC 5869): `length` bytes (at most 255 * 32) from the
// input key material `ikm`, the `salt` and the context text `info`.
std::string hkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info, std::size_t length);

// The SM4 key of the cluster's heartbeats: HKDF-SHA-256 with the server
// security code as input key material, the data key as salt and
// kClusterSealInfo as context, 16 bytes. The data key ships in every
// program; the code is the network's own secret, so only servers of the
// same network can open or forge a heartbeat (docs/cluster-seal.md).
inline constexpr std::string_view kClusterSealInfo = "veyra cluster heartbeat seal v1";
std::string clusterSealKey(std::string_view serverSecurityCode);

// A text sealed under the data key, as lower-case hexadecimal.
util::Result<std::string> Sm4EcbEncodeStr(std::string_view text);
// Fails with the hexadecimal decoding error ("encoding/hex: odd length hex
// string", "encoding/hex: invalid byte: ..."); wrong padding gives "".
util::Result<std::string> Sm4EcbDecodeStr(std::string_view hex);

}  // namespace veyra::codec
