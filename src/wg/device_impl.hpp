// Internals of Device shared by device.cpp (configuration, threads, timers),
// send.cpp (TUN -> peers) and receive.cpp (UDP -> TUN). Not a public header.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "wg/allowed_ips.hpp"
#include "wg/cookie.hpp"
#include "wg/device.hpp"
#include "wg/noise.hpp"
#include "wg/packet.hpp"
#include "wg/peer.hpp"

namespace veyra::wg {

// Packets moved per system call and per drain.
inline constexpr std::size_t kBatchSize = 32;
// Packets asked of the TUN side at once: a whole 64 KiB segment train at
// the usual MSS, so one read's train is routed and queued together.
inline constexpr std::size_t kTunReadBatch = 64;
// Buffers per direction: enough for a few batches per worker and the
// per-peer queues, small enough to keep the resident set low.
inline constexpr std::size_t kPoolPackets = 2048;
// Crypto jobs waiting for a worker.
inline constexpr std::size_t kWorkQueueCapacity = 4096;
inline constexpr int kCryptoWorkers = 2;
// Packets a worker takes from the queue at once: a share of a segment
// train, so both workers get some of a burst.
inline constexpr std::size_t kWorkerBatch = 32;
// A run of at most this many packets is sealed or opened by the thread that
// read it: waking a worker for a ping or an ACK costs more round-trip time
// than the cipher does.
inline constexpr std::size_t kInlineCryptoPackets = 2;
// More valid-MAC1 handshake messages than this per second and the device
// is under load: it then answers messages without a valid MAC2 with a
// cookie instead of doing Diffie-Hellman work for them.
inline constexpr unsigned kUnderLoadHandshakesPerSecond = 128;
// The timer thread's shortest sleep, so that many peers with deadlines a
// moment apart are served in one scan; retry jitter is coarser than this.
inline constexpr std::chrono::milliseconds kTimerTick{10};

struct Device::Impl {
  Impl(std::unique_ptr<TunDevice> tun, std::unique_ptr<UdpBind> bind, std::shared_ptr<Clock> clock);
  ~Impl();

  std::unique_ptr<TunDevice> tun;
  std::unique_ptr<UdpBind> bind;
  std::shared_ptr<Clock> clock;
  std::size_t mtu = 1420;

  // The configuration lock: identity, peer map, port and mark.
  mutable std::shared_mutex mu;
  StaticIdentity identity;
  CookieChecker cookieChecker;
  std::map<Key, std::shared_ptr<Peer>> peers;
  std::uint16_t listenPort = 0;
  bool bound = false;
  std::uint32_t firewallMark = 0;

  mutable std::shared_mutex routesMu;
  AllowedIps<Peer> routes;

  // Receiver index -> peer (and the session, once the handshake is done).
  struct IndexEntry {
    std::weak_ptr<Peer> peer;
    std::shared_ptr<Keypair> keypair;
  };
  std::mutex indexMu;
  std::unordered_map<std::uint32_t, IndexEntry> indices;

  std::mutex loadMu;
  SteadyTime loadWindowStart{};
  unsigned loadCount = 0, loadPrevious = 0;

  std::unique_ptr<PacketPool> txPool, rxPool;
  std::atomic<std::uint64_t> invalidDatagrams{0}, rejectedTransport{0};
  WorkQueue work{kWorkQueueCapacity};
  std::atomic<bool> running{false};
  std::mutex lifecycleMu;
  std::mutex timerMu;
  std::condition_variable timerCv;
  std::vector<std::thread> threads;

  // device.cpp
  util::Status apply(const DeviceConfig& change);
  DeviceSnapshot snapshot() const;
  util::Status start();
  void stop();
  // Fires what is due; returns the earliest deadline still armed.
  std::optional<SteadyTime> runTimers();
  void workerLoop();
  // Packets already in the peer's queue: sealed or opened here when they
  // are few, else handed to the workers; drains as needed.
  void dispatchCrypto(Peer& peer, std::span<Packet* const> packets, Packet::Direction direction);
  void timerLoop();
  std::uint32_t registerIndex(const std::shared_ptr<Peer>& peer);
  void attachIndex(std::uint32_t index, const std::shared_ptr<Keypair>& keypair);
  void unregisterIndex(std::uint32_t index);
  // Drops every session and the handshake of a peer (peer->mu held).
  void clearSessions(Peer& peer);
  void releaseStaged(Peer& peer);
  // mu held exclusively; `routesCleared`: its networks are already gone
  // (removed for many peers in one walk).
  void removePeer(const std::shared_ptr<Peer>& peer, bool routesCleared = false);
  void recomputeSecrets(Peer& peer);                   // mu and peer->mu held
  // Computes the static-static secret of a peer added since the last key
  // change, before its first handshake; mu (shared) and peer->mu held.
  void ensureSecrets(Peer& peer);
  bool underLoad(SteadyTime now);

  // send.cpp
  void tunReaderLoop();
  // The peer whose allowed IPs hold the packet's destination (routesMu held).
  Peer* routeOf(const Packet* p) const;
  // Queues packets for one peer for encryption, or stages them and starts
  // a handshake when there is no session.
  void sendData(const std::shared_ptr<Peer>& peer, std::span<Packet* const> packets);
  void sendKeepalive(const std::shared_ptr<Peer>& peer);
  bool sendInitiation(const std::shared_ptr<Peer>& peer, bool isRetry);
  void flushStaged(const std::shared_ptr<Peer>& peer);
  void encrypt(Packet* p);
  void drainTx(Peer& peer);

  // receive.cpp
  void udpReceiverLoop();
  // A received batch: transport messages go to the workers per session,
  // the rest is handled here.
  void handleDatagrams(std::span<Packet* const> datagrams);
  void enqueueIncoming(const std::shared_ptr<Peer>& peer, std::span<Packet* const> packets);
  void handleDatagram(Packet* p);  // handshake and cookie messages
  void handleInitiation(std::span<const std::uint8_t> msg, const UdpEndpoint& from);
  void handleResponse(std::span<const std::uint8_t> msg, const UdpEndpoint& from);
  void handleCookieReply(std::span<const std::uint8_t> msg);
  // MAC checks shared by both handshake messages; false: drop (a cookie
  // reply may have been sent instead).
  bool admitHandshake(std::span<const std::uint8_t> msg, const UdpEndpoint& from,
                      std::uint32_t senderIndex);
  void decrypt(Packet* p);
  void drainRx(Peer& peer);
};

}  // namespace veyra::wg
