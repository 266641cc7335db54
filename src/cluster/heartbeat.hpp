// Heartbeats and membership. Every 3 s (driven by the caller's job) `Call`
// seals this server's status and sends it by UDP to every registry server,
// itself included; the listener opens each datagram, checks the network's
// server security code, refreshes the online-server cache, grows the
// registry list from the sender's and marks this server inactive when the
// sender's configuration log is ahead. A sender's online list too long for
// the datagram travels as its count and digest; a receiver whose copy is
// stale fetches it with `OnlinePeersHandle` at once, so a change reaches the
// other servers within the round that announces it. Also the `Transfer`
// methods that report on the cluster, `HelloHandle` and `ServerStatusHandle`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/heartbeat_wire.hpp"
#include "cluster/log_claims.hpp"
#include "cluster/membership.hpp"
#include "cluster/rpc.hpp"
#include "cluster/status.hpp"
#include "codec/records.hpp"
#include "store/server_config.hpp"
#include "sysinfo/info.hpp"
#include "util/error.hpp"

namespace veyra::store {
class Database;
}  // namespace veyra::store

namespace veyra::cluster {

// Datagrams waiting for the handling worker. Every server sends one per
// 3 s, so even 254 servers arriving at once fit; beyond that the queue
// only grows under a flood (each datagram held at its own size, at most
// kHeartbeatDatagramMax), and new datagrams are dropped.
inline constexpr std::size_t kHeartbeatBacklog = 256;

// What the sender reports of the local tunnel device. A failing read
// reports the tunnel as "stop".
struct TunnelState {
  std::string Status;     // "" for "running"; another state of a tunnel that exists
  std::string PublicKey;  // Base64 of the device's public key
  std::vector<OnlinePeer> OnlinePeers;
};
using TunnelReader = std::function<util::Result<TunnelState>()>;

// The firewall's white-list call for a newly seen server (AddWhiteIP).
using AddWhiteIPFn = std::function<util::Status(const std::string& ip)>;

class Heartbeat {
 public:
  struct Deps {
    Runtime& runtime;
    store::Database& db;
    store::ConfigRecord<store::cServer>& server;
    OnlineCache& online;
    AddWhiteIPFn addWhiteIP;
    TunnelReader tunnel;                     // empty: tunnel reported as "stop"
    std::function<std::string()> tunnelIP;   // the tunnel configuration's address
    std::function<sysinfo::Info()> metrics;  // empty: no host figures
    std::string listenAddress = "0.0.0.0";
    std::uint16_t port = kClusterPort;
    // The clock of the per-datagram line limits; the steady clock when empty.
    std::function<std::chrono::steady_clock::time_point()> lineClock;
    // Servers whose log number proved undeliverable; their announcements do
    // not make this server inactive. Empty: every announcement counts.
    const UndeliveredClaims* claims = nullptr;
    // Where an online list announced out of line is fetched from (the
    // sender's `Transfer` client). Empty: such lists are not fetched.
    ClientCache* clients = nullptr;
  };
  explicit Heartbeat(Deps deps);
  ~Heartbeat();

  // Builds the local status, cut to what may be announced (heartbeat_wire),
  // seals it under the cluster key and sends it to every registry server
  // in list order. A server whose socket cannot be made is skipped; a send failure
  // ends the round ("[err] send fail:%s"). Thread-safe.
  util::Status Call();

  // Opens the listener ("listen fail") and handles datagrams on a worker
  // thread, one at a time, until stop().
  util::Status start();
  // start() and then wait until the socket fails ("[err]read:%s").
  util::Status RunHeartbeatServer();
  void stop();

  // One received datagram, as the listener handles it. Blocking (saves the
  // server record); exposed so tests can feed datagrams directly. Its trace
  // (the length only: the payload carries the security code) and error
  // lines are rate-limited (logs::LineLimit).
  void handleDatagram(std::string_view bytes);
  // The same behind the listener's barrier: whatever the handling throws
  // costs this datagram and one log line, never the process.
  void handleDatagramGuarded(std::string_view bytes) noexcept;
  // Datagrams dropped on arrival because kHeartbeatBacklog were waiting.
  std::uint64_t droppedDatagrams() const;

  // The live statuses, local server included unless `excludeLocal`, their
  // online lists left empty unless `withPeers`.
  util::Result<std::vector<ServerStatus>> GetOnlineServers(bool excludeLocal = false, bool withPeers = true) const;

  // The status this server would send now.
  ServerStatus localStatus() const;

  // The online list of the last heartbeat sent, with its digest: the reply
  // of OnlinePeersHandle. Empty before the first Call. Thread-safe.
  OnlinePeerList announcedPeers() const;
  // Fetches of out-of-line lists that failed (no reply, bad reply).
  std::uint64_t failedPeerFetches() const;

  struct Impl;

 private:
  util::Status updateClusterNode(const ServerStatus& status);
  util::Status updateRegistryNode(const ServerStatus& status);
  void fetchPeersIfStale(const ServerStatus& status);
  void takeFetchedPeers(std::int64_t clusterId, const std::string& uuid, util::Result<std::string> reply);

  struct Lines;
  Deps d_;
  std::unique_ptr<Lines> lines_;
  std::shared_ptr<Impl> impl_;
};

// A copy fit for the console or a log: the security code cleared.
ServerStatus publicView(ServerStatus status);

// The `Transfer` methods of the cluster's status. `ServerStatusHandle`
// lists the online servers and the proxy networks: `firewallProxyNets`
// (the firewall record's server proxy networks) first, then those of every
// connector row of `db` (store::connectorProxyNets); `OnlinePeersHandle`
// answers announcedPeers().
const TransferMethod<NilStruct, NilStruct> kHelloHandle{"HelloHandle"};
const TransferMethod<NilStruct, codec::AllServerInfo> kServerStatusHandle{"ServerStatusHandle"};
// The sender's online list behind the digest of its heartbeats.
const TransferMethod<NilStruct, OnlinePeerList> kOnlinePeersHandle{"OnlinePeersHandle"};

// A fetch of an online list may take this long: 10,000 peers are about
// 1 MB on a cluster link, and the next heartbeat (3 s) retries anyway.
inline constexpr std::chrono::milliseconds kPeerFetchTimeout{2500};

void registerStatusMethods(Services& services, Heartbeat& heartbeat, store::Database& db,
                           std::function<std::vector<std::string>()> firewallProxyNets);

}  // namespace veyra::cluster
