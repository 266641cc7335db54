// A peer of the device: its keys, handshake, sessions, timers, endpoint and
// the two ordered queues that keep its packets in sequence while the crypto
// workers run in parallel.
//
// Locks, always taken in this order: Device's config lock, Peer::mu,
// Peer::txMu / Peer::rxMu, then the leaf locks (Peer::endpointMu, the index
// and route tables). Drains take rxMu then mu; nothing takes a queue lock
// and then the config lock.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "wg/cookie.hpp"
#include "wg/device_config.hpp"
#include "wg/keypair.hpp"
#include "wg/noise.hpp"
#include "wg/packet.hpp"
#include "wg/timers.hpp"

namespace veyra::wg {

// Packets waiting for a session, per peer; the oldest go first when full.
inline constexpr std::size_t kMaxStagedPackets = 128;
// Packets of one peer in flight through the workers, per direction.
inline constexpr std::size_t kMaxPeerQueue = 1024;

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  explicit Peer(const Key& publicKey)
      : publicKey(publicKey), txQueue(kMaxPeerQueue), rxQueue(kMaxPeerQueue) {
    secrets.remoteStatic = publicKey;
    cookies.setRemotePublicKey(publicKey);
  }

  const Key publicKey;

  // Guarded by mu.
  std::mutex mu;
  PeerSecrets secrets;
  // Added without its static-static secret yet: ensureSecrets computes it
  // at the first handshake (see Device::Impl::apply).
  bool secretsPending = false;
  bool hasPresharedKey = false;
  Handshake handshake;
  CookieGenerator cookies;
  std::shared_ptr<Keypair> current, previous, next;
  PeerTimers timers;
  std::chrono::seconds persistentKeepalive{0};
  std::optional<std::chrono::system_clock::time_point> lastHandshake;
  std::optional<SteadyTime> lastInitiationSent;
  Ring<Packet*> staged{kMaxStagedPackets};
  bool removed = false;

  // The endpoint is read on every send; its own lock keeps that cheap.
  mutable std::mutex endpointMu;
  std::optional<UdpEndpoint> endpoint;

  std::mutex txMu;
  Ring<Packet*> txQueue;
  std::mutex rxMu;
  Ring<Packet*> rxQueue;

  std::atomic<std::uint64_t> rxBytes{0};
  std::atomic<std::uint64_t> txBytes{0};

  // Copies the endpoint into `out`; false if none.
  bool copyEndpoint(UdpEndpoint& out) const {
    std::lock_guard lock(endpointMu);
    if (!endpoint) return false;
    out = *endpoint;
    return true;
  }
  // Roaming: the endpoint follows the source of authenticated packets.
  void updateEndpoint(const UdpEndpoint& from) {
    std::lock_guard lock(endpointMu);
    if (!endpoint || !(*endpoint == from)) endpoint = from;
  }
};

}  // namespace veyra::wg
