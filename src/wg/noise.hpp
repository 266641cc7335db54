// The Noise_IKpsk2 handshake as WireGuard uses it: building and consuming
// the initiation (type 1) and response (type 2) messages and deriving the
// transport keys. MAC fields are left to cookie.hpp. Functions here are pure
// state transitions on a Handshake; the caller serialises access per peer.
// A consume function that fails leaves the handshake untouched.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "wg/crypto.hpp"

namespace veyra::wg {

// The device's own key pair.
struct StaticIdentity {
  SecretKey privateKey;
  Bytes32 publicKey{};
  bool present = false;
};

// What a peer's handshakes need from its configuration, precomputed when
// either static key changes.
struct PeerSecrets {
  Bytes32 remoteStatic{};
  SecretKey presharedKey;     // all zero when none is set
  SecretKey staticStatic;     // DH(our private, their public)
  bool staticStaticValid = false;
};

struct Handshake {
  enum class Stage { None, InitiationCreated, InitiationConsumed, ResponseCreated, ResponseConsumed };
  Stage stage = Stage::None;
  Bytes32 hash{};
  SecretKey chainingKey;
  SecretKey ephemeralPrivate;
  Bytes32 remoteEphemeral{};
  std::uint32_t localIndex = 0;
  std::uint32_t remoteIndex = 0;
  // Replay protection for initiations from this peer.
  std::optional<Tai64n> latestTimestamp;
  std::optional<std::chrono::steady_clock::time_point> lastInitiationConsumed;

  // Forgets the ephemeral state (not the replay protection).
  void clear();
};

// Transport keys derived from a finished handshake.
struct SessionKeys {
  SecretKey sendKey;
  SecretKey receiveKey;
  std::uint32_t localIndex = 0;
  std::uint32_t remoteIndex = 0;
  bool isInitiator = false;
};

// Accept at most one initiation per peer in this interval.
inline constexpr std::chrono::milliseconds kInitiationFloodInterval{20};

// Fills `msg` (148 bytes) up to mac1 and moves the handshake to
// InitiationCreated. Fails without an identity or a valid static-static DH.
bool createInitiation(Handshake& hs, const StaticIdentity& self, const PeerSecrets& peer,
                      std::uint32_t localIndex, std::chrono::system_clock::time_point wallNow,
                      std::span<std::uint8_t> msg);

// First half of consuming an initiation: decrypts the initiator's static
// key so the caller can find the peer.
struct InitiationOpened {
  Bytes32 hash{};
  SecretKey chainingKey;
  Bytes32 remoteEphemeral{};
  Bytes32 remoteStatic{};
  std::uint32_t senderIndex = 0;
};
std::optional<InitiationOpened> openInitiation(const StaticIdentity& self,
                                               std::span<const std::uint8_t> msg);
// Second half: decrypts and checks the timestamp (strictly newer than any
// seen from this peer) and the flood limit, then moves the handshake to
// InitiationConsumed.
bool finishInitiation(Handshake& hs, const PeerSecrets& peer, const InitiationOpened& opened,
                      std::span<const std::uint8_t> msg, std::chrono::steady_clock::time_point now);

// Fills `msg` (92 bytes) up to mac1 after an InitiationConsumed handshake.
bool createResponse(Handshake& hs, const PeerSecrets& peer, std::uint32_t localIndex,
                    std::span<std::uint8_t> msg);

// Consumes a response addressed to our InitiationCreated handshake.
bool consumeResponse(Handshake& hs, const StaticIdentity& self, const PeerSecrets& peer,
                     std::span<const std::uint8_t> msg);

// After ResponseCreated or ResponseConsumed: the transport keys. Clears the
// handshake.
std::optional<SessionKeys> deriveSession(Handshake& hs);

}  // namespace veyra::wg
