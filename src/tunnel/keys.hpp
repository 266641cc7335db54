// WireGuard (Curve25519) keys: generation, parsing and their Base64 text.
#pragma once

#include <string>
#include <string_view>

#include "tunnel/wg_config.hpp"
#include "util/error.hpp"
#include "wg/device_config.hpp"

namespace veyra::tunnel {

// A fresh key pair: 32 bytes from the system's secure generator, clamped as
// Curve25519 requires, and its X25519 public key. Thread-safe.
util::Result<Keys> GenerateKey();

// The X25519 product of `privateKey` and the base point.
util::Result<wg::Key> derivePublicKey(const wg::Key& privateKey);

// The public key, in Base64, of a Base64 private key.
util::Result<std::string> publicKeyOf(std::string_view privateKeyBase64);

// A key from standard Base64 of exactly 32 bytes. The key text itself is
// never part of the error, since it may be a private key headed for a log.
util::Result<wg::Key> parseKey(std::string_view base64);

std::string keyToBase64(const wg::Key& key);

}  // namespace veyra::tunnel
