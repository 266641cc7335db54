/*
 * Wires the parts of one server's cluster together and controls when they start and stop. The
 * constructor builds the replicator, the heartbeat and the configuration log over one shared
 * runtime, method table and server record, fills in missing digests, registers the RPC methods and
 * only then creates the RPC server. RunRpcServer() blocks while serving, and the destructor stops
 * the RPC server before the heartbeat.
 */
#include "cluster/cluster.hpp"

#include "cluster/repair.hpp"

#include "log/logger.hpp"
#include "sysinfo/metrics.hpp"
#include "tunnel/wg_config.hpp"

namespace veyra::cluster {

ClusterOptions ClusterOptions::production(store::Database& db, store::ConfigRecord<store::cServer>& server,
                                           const tunnel::WGConfigRecord& tunnel) {
  ClusterOptions o;
  o.db = &db;
  o.server = &server;
  // Holds a reference and takes a fresh snapshot on each call, so a later change of the tunnel
  // address is seen.
  o.tunnelIP = [&tunnel] { return tunnel.snapshot().TunnelIP.toText(); };
  o.metrics = [] { return sysinfo::GetInfo(); };
  return o;
}

Cluster::Cluster(ClusterOptions options)
    : o_(std::move(options)), runtime_(o_.workers), clients_(runtime_, o_.port), online_(o_.now), waiting_(o_.now), claims_(o_.now) {
  // The callback reaches through heartbeat_, which is still null here, so it must not be called
  // until the next statement has set it.
  replicator_ = std::make_unique<Replicator>(Replicator::Deps{
      clients_, services_, *o_.db, *o_.server, [this] { return GetOnlineServers(); }});
  heartbeat_ = std::make_unique<Heartbeat>(Heartbeat::Deps{runtime_, *o_.db, *o_.server, online_, o_.addWhiteIP,
                                                           o_.tunnel, o_.tunnelIP, o_.metrics, o_.listenAddress,
                                                           o_.port, /*lineClock=*/{}, &claims_, &clients_});
  configLog_ = std::make_unique<ConfigLogService>(ConfigLogService::Deps{
      *replicator_, services_, *o_.db, *o_.server, [this] { return GetOnlineServers(/*excludeLocal=*/true); },
      &claims_, &divergence_});
  registerStatusMethods(services_, *heartbeat_, *o_.db, o_.firewallProxyNets);
  if (auto st = configLog_->backfillDigests(); !st) {
    // The entries stay without digests: divergence there goes unseen.
    logs::cluster().println("[err]config log digests:", st.error().message());
  }
  configLog_->registerMethods(services_);
  replicator_->registerMethods(services_);
  registerRepairMethods(services_, *replicator_, *o_.db, *o_.server);
  rpcServer_ = std::make_unique<RpcServer>(runtime_, services_, *o_.server, o_.listenAddress, o_.port);
}

Cluster::~Cluster() {
  rpcServer_->stop();
  heartbeat_->stop();
}

util::Status Cluster::RunRpcServer() {
  // Added before start(), so that the listener cannot take a call while the hook is missing.
  services_.addPostCall(replicator_->hook());
  auto st = rpcServer_->start();
  if (!st) {
    logs::cluster().println("[ERROR][RPC] 服务启动失败:", st.error().message());
    return st;
  }
  return rpcServer_->wait();
}

}  // namespace veyra::cluster
