// The four WireGuard messages on the wire, their sizes and little-endian
// field access. Parsing only checks type and length; authenticity is the
// business of noise and cookie.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "wg/crypto.hpp"

namespace veyra::wg {

inline constexpr std::uint8_t kMessageInitiation = 1;
inline constexpr std::uint8_t kMessageResponse = 2;
inline constexpr std::uint8_t kMessageCookieReply = 3;
inline constexpr std::uint8_t kMessageTransport = 4;

inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kTransportHeaderSize = 16;
inline constexpr std::size_t kTransportMinSize = kTransportHeaderSize + kTagSize;
inline constexpr std::size_t kPaddingMultiple = 16;

// Offsets inside the messages.
namespace initiation {
inline constexpr std::size_t kSender = 4, kEphemeral = 8, kStatic = 40, kTimestamp = 88,
                             kMac1 = 116, kMac2 = 132;
}
namespace response {
inline constexpr std::size_t kSender = 4, kReceiver = 8, kEphemeral = 12, kEmpty = 44,
                             kMac1 = 60, kMac2 = 76;
}
namespace cookie_reply {
inline constexpr std::size_t kReceiver = 4, kNonce = 8, kCookie = 32;
}
namespace transport {
inline constexpr std::size_t kReceiver = 4, kCounter = 8, kData = 16;
}

inline std::uint32_t readLe32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
inline std::uint64_t readLe64(const std::uint8_t* p) {
  return std::uint64_t(readLe32(p)) | std::uint64_t(readLe32(p + 4)) << 32;
}
inline void writeLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
inline void writeLe64(std::uint8_t* p, std::uint64_t v) {
  writeLe32(p, std::uint32_t(v));
  writeLe32(p + 4, std::uint32_t(v >> 32));
}
// Type byte followed by three zero bytes.
inline void writeHeader(std::uint8_t* p, std::uint8_t type) {
  p[0] = type;
  p[1] = p[2] = p[3] = 0;
}

// The message type of a datagram whose header and length fit one of the
// four messages; 0 for anything else.
std::uint8_t classify(std::span<const std::uint8_t> datagram);

// Payload length after padding to a multiple of 16, never beyond `mtu`
// (but never below the payload itself).
std::size_t paddedLength(std::size_t payload, std::size_t mtu);

}  // namespace veyra::wg
