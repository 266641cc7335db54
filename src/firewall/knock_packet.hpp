// The knock datagram: a MessagePack map (`knockMsg`) sealed with SM4-ECB and
// PKCS#7 padding under a key derived from the knock security code. The
// server opens it here and the knock sender builds it here, so both sides
// derive the key and lay out the map the same way. docs/knock.md describes
// the format for authors of other clients.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "codec/fields.hpp"
#include "util/error.hpp"

namespace veyra::firewall {

inline constexpr std::uint16_t kKnockPort = 51919;

// The server reads at most this many bytes of one datagram; anything longer
// is cut there and then fails to open. A knock needs well under 100 bytes.
inline constexpr std::size_t kMaxKnockDatagram = 256;

// The plain text of a knock.
struct knockMsg {
  std::string Scode;     // the knock security code
  std::string Proto;     // "tcp" or "udp", as ipset names them
  std::int64_t Port = 0;  // port to open
  codec::Bytes Nonce;    // random, unique per knock

  static constexpr auto fields() {
    using codec::field;
    return std::tuple{field("Scode", "", &knockMsg::Scode), field("Proto", "", &knockMsg::Proto),
                      field("Port", "", &knockMsg::Port), field("Nonce", "", &knockMsg::Nonce)};
  }
  bool operator==(const knockMsg&) const = default;
};

// SHA-256 of the code's bytes (32 bytes).
std::string getDerivedKey(std::string_view code);

// The SM4 key: the first 16 bytes of getDerivedKey(code). SM4 takes a
// 16-byte key, and the digest's leading half keeps every bit of the code in
// play while staying trivial for clients in any language to reproduce.
std::string knockKey(std::string_view code);

// The datagram carrying `msg`, sealed under `key` (16 bytes). Fails only on
// a key of the wrong length.
util::Result<std::string> sealKnock(std::string_view key, const knockMsg& msg);

// Why a datagram could not be opened; the text goes into the log line that
// belongs to the stage.
struct KnockOpenError {
  enum class Stage { Decrypt, Decode } stage;
  util::Error error;
};

// Opens a datagram sealed under `key`. A decryption failure is a Decrypt
// error; bad padding leaves no plain text, which then fails to decode
// ("EOF"), as does anything that is not a MessagePack map of the fields
// above. Never throws; any byte string is safe to pass.
std::expected<knockMsg, KnockOpenError> openKnock(std::string_view key, std::string_view datagram);

// A fresh random nonce of `size` bytes from the system's random source;
// fails when that source does.
util::Result<codec::Bytes> randomNonce(std::size_t size = 16);

// A ready-to-send knock for `code` asking to open `proto`/`port`, with a
// fresh random nonce, or `nonce` when given (examples, replay tests). Fails
// when no random bytes are available or the datagram would be longer than
// kMaxKnockDatagram (a caller-chosen nonce that is too long).
util::Result<std::string> buildKnock(std::string_view code, std::string_view proto, std::int64_t port,
                                     const std::optional<codec::Bytes>& nonce = std::nullopt);

// Sends `datagram` in one UDP datagram to `server` (address or name) at
// `port`, trying each address the name resolves to until one send succeeds.
// Blocking; fails with the resolver's or the socket's error.
util::Status sendKnock(const std::string& server, std::uint16_t port, std::string_view datagram);

}  // namespace veyra::firewall
