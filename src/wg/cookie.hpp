// MAC1, MAC2 and cookie replies: the DoS defence in front of the handshake.
// MAC1 (keyed by the receiver's public key) proves the sender knows whom it
// talks to and is checked before anything else; when the device is under
// load it also demands MAC2, keyed by a cookie that only a sender able to
// receive at its source address can have.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "wg/crypto.hpp"
#include "wg/device_config.hpp"

namespace veyra::wg {

// A cookie (and the secret behind it) lives this long.
inline constexpr std::chrono::seconds kCookieRefreshTime{120};

// Responder side, one per device. Thread-safe.
class CookieChecker {
 public:
  // Rekeys MAC1 and cookie encryption to our public key; call on a private
  // key change.
  void setLocalPublicKey(const Bytes32& publicKey);
  // The handshake message's MAC1 is correct (constant time).
  bool checkMac1(std::span<const std::uint8_t> msg) const;
  // The handshake message's MAC2 matches the cookie for `source` now.
  bool checkMac2(std::span<const std::uint8_t> msg, const UdpEndpoint& source,
                 std::chrono::steady_clock::time_point now);
  // Builds a cookie reply (64 bytes) to `msg`, addressed to its sender index.
  void createReply(std::span<const std::uint8_t> msg, std::uint32_t receiverIndex,
                   const UdpEndpoint& source, std::chrono::steady_clock::time_point now,
                   std::span<std::uint8_t> reply);

 private:
  Mac16 cookieFor(const UdpEndpoint& source, std::chrono::steady_clock::time_point now);
  mutable std::mutex mu_;
  SecretKey mac1Key_;
  SecretKey cookieKey_;
  SecretKey secret_;
  std::optional<std::chrono::steady_clock::time_point> secretBorn_;
};

// Initiator side, one per peer. Not thread-safe: the peer's lock guards it.
class CookieGenerator {
 public:
  void setRemotePublicKey(const Bytes32& publicKey);
  // Fills MAC1 and MAC2 (zero without a fresh cookie) of an outgoing
  // handshake message.
  void addMacs(std::span<std::uint8_t> msg, std::chrono::steady_clock::time_point now);
  // Takes the cookie from a reply to the last message we sent; false if it
  // does not decrypt.
  bool consumeReply(std::span<const std::uint8_t> reply, std::chrono::steady_clock::time_point now);
  void clear();

 private:
  SecretKey mac1Key_;
  SecretKey cookieKey_;
  Mac16 cookie_{};
  std::optional<std::chrono::steady_clock::time_point> cookieBorn_;
  std::optional<Mac16> lastMac1_;
};

}  // namespace veyra::wg
