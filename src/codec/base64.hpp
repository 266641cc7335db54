// Standard Base64 with padding (RFC 4648), as WireGuard keys are written,
// and hexadecimal; both take the same time whatever the bytes are.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veyra::codec {

std::string base64Encode(std::string_view bytes);
// Strict: padding required, no whitespace, unused bits must be zero.
std::optional<std::string> base64Decode(std::string_view text);

std::string hexEncode(std::string_view bytes);
// Fails on odd length or a non-hexadecimal character.
std::optional<std::string> hexDecode(std::string_view text);

}  // namespace veyra::codec
