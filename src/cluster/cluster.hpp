// The cluster of one server, wired together: method table, RPC server and
// clients, online-server cache and waiting list, heartbeat, replicated
// execution and the configuration log. The service runner makes one with
// the process's database and server record (production()); tests make
// several with their own databases, records, addresses and ports.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cluster/config_log.hpp"
#include "cluster/heartbeat.hpp"
#include "cluster/membership.hpp"
#include "cluster/replication.hpp"
#include "cluster/rpc.hpp"
#include "store/server_config.hpp"
#include "tunnel/wg_config.hpp"

namespace veyra::store {
class Database;
}  // namespace veyra::store

namespace veyra::cluster {

struct ClusterOptions {
  store::Database* db = nullptr;
  store::ConfigRecord<store::cServer>* server = nullptr;
  std::string listenAddress = "0.0.0.0";  // RPC and heartbeat, all local addresses
  std::uint16_t port = kClusterPort;       // TCP for RPC, UDP for heartbeats
  AddWhiteIPFn addWhiteIP;                 // the firewall's AddWhiteIP
  TunnelReader tunnel;
  std::function<std::string()> tunnelIP;
  std::function<sysinfo::Info()> metrics;
  std::function<std::vector<std::string>()> firewallProxyNets;
  NowFn now = SteadyClock::now;
  std::size_t workers = 4;

  // The process's database `db`, its `cServer` record `server`, the tunnel
  // address of `tunnel` (all three must outlive the cluster) and the host metrics; the
  // firewall, tunnel-device and proxy-network hooks are left to the caller.
  static ClusterOptions production(store::Database& db, store::ConfigRecord<store::cServer>& server,
                                    const tunnel::WGConfigRecord& tunnel);
};

class Cluster {
 public:
  explicit Cluster(ClusterOptions options);
  ~Cluster();

  // Register every `Transfer` and `SyncExec` method here before serving.
  Services& services() { return services_; }

  // Installs the post-call hook and serves RPC until the listener fails.
  util::Status RunRpcServer();
  util::Status RunHeartbeatServer() { return heartbeat_->RunHeartbeatServer(); }
  // The 3-second jobs.
  util::Status Call() { return heartbeat_->Call(); }
  util::Status SyncConfig() { return configLog_->SyncConfig(); }

  util::Result<std::vector<ServerStatus>> GetOnlineServers(bool excludeLocal = false, bool withPeers = true) const {
    return heartbeat_->GetOnlineServers(excludeLocal, withPeers);
  }
  void AddWaitingUser(const std::string& publicKey) { waiting_.add(publicKey); }
  bool IsWaittingUserOnline(const std::string& publicKey) const { return waiting_.contains(publicKey); }

  // Online servers whose configuration log disagrees with this one's.
  std::vector<Divergence> divergences() const { return divergence_.list(); }

  Replicator& replicator() { return *replicator_; }
  ConfigLogService& configLog() { return *configLog_; }
  Heartbeat& heartbeat() { return *heartbeat_; }
  RpcServer& rpcServer() { return *rpcServer_; }

 private:
  ClusterOptions o_;
  Runtime runtime_;
  Services services_;
  ClientCache clients_;
  OnlineCache online_;
  WaitingList waiting_;
  UndeliveredClaims claims_;
  DivergenceWatch divergence_;
  std::unique_ptr<Replicator> replicator_;
  std::unique_ptr<Heartbeat> heartbeat_;
  std::unique_ptr<ConfigLogService> configLog_;
  std::unique_ptr<RpcServer> rpcServer_;
};

}  // namespace veyra::cluster
