#include "daemon/production.hpp"

#include <malloc.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "cluster/cluster.hpp"
#include "daemon/service.hpp"
#include "daemon/tunnel_state.hpp"
#include "firewall/firewall.hpp"
#include "firewall/knock_server.hpp"
#include "guac/bridge.hpp"
#include "guac/connect_route.hpp"
#include "initsys/service.hpp"
#include "log/logger.hpp"
#include "ops/access.hpp"
#include "ops/access_rules.hpp"
#include "ops/assets.hpp"
#include "ops/connectors.hpp"
#include "ops/personal_assets.hpp"
#include "ops/rules.hpp"
#include "ops/settings.hpp"
#include "ops/users.hpp"
#include "ops/web_rules.hpp"
#include "reconcile/reconcile.hpp"
#include "store/server_config.hpp"
#include "store/sysconf.hpp"
#include "tunnel/desired_peers.hpp"
#include "tunnel/lifecycle.hpp"
#include "tunnel/peers.hpp"
#include "tunnel/reapply.hpp"
#include "tunnel/restart_marker.hpp"
#include "tunnel/tunnel_process.hpp"
#include "tunnel/wg_config.hpp"
#include "web/handlers/production.hpp"
#include "web/servers.hpp"

namespace veyra::daemon {
namespace {

// The cap of the tunnel's restart back-off, lowered through
// VEYRA_TUNNEL_RESTART_CAP_MS (milliseconds) for labs that kill the tunnel
// many times in a row. It can only be lowered: a missing, unreadable or
// larger value leaves the 30 s.
std::chrono::milliseconds restartCapFromEnvironment() {
  const char* text = std::getenv("VEYRA_TUNNEL_RESTART_CAP_MS");
  long long ms = 0;
  if (!text || std::from_chars(text, text + std::strlen(text), ms).ec != std::errc() || ms <= 0)
    return RestartBackoff::kMaxDelay;
  return std::min(std::chrono::milliseconds(ms), RestartBackoff::kMaxDelay);
}

// Where guacd listens: VEYRA_GUACD_ADDRESS ("host:port") when set, else
// localhost:4822.
guac::BridgeOptions guacBridgeOptionsFromEnvironment() {
  guac::BridgeOptions options;
  if (const char* address = std::getenv("VEYRA_GUACD_ADDRESS"); address && *address) options.guacdAddress = address;
  return options;
}

// Heaps shared by the daemon's threads (glibc gives up to eight per core).
constexpr int kMallocArenas = 2;

// VEYRA_RECONCILE_TRACE=1 prints the time of every reconciliation pass on
// the service's output, for the scale benchmark; off by default, since a
// line every 3 s would otherwise fill the log of a server running for months.
bool reconcileTraceOn() {
  static const bool on = [] {
    const char* text = std::getenv("VEYRA_RECONCILE_TRACE");
    return text && std::strcmp(text, "1") == 0;
  }();
  return on;
}

// The peers wanted before the last stop, as far as they were seen within
// the liveness window, and from now on every change kept in the database.
void restoreDesiredPeers(store::Database& db, tunnel::DesiredPeers& desired) {
  if (auto stored = tunnel::LoadDesiredPeers(db); stored) {
    desired.restore(*stored, reconcile::kPeerLiveWindow);
  } else {
    logs::wg().println("[错误]读取安全网络节点:", stored.error());
  }
  // Written with the observation every 3 s, never by a login or a pass.
  desired.setPersist(
      [&db](const tunnel::DesiredPeersRecord& record) {
        if (auto st = tunnel::SaveDesiredPeers(db, record); !st)
          logs::wg().println("[错误]保存安全网络节点:", st.error());
      },
      tunnel::DesiredPeers::Writes::WithObservation);
}

std::optional<std::string> waitTunnelExit(std::chrono::milliseconds limit) {
  auto pid = tunnel::watchedTunnelProcess();
  if (!pid) {
    // A kernel interface has no process to watch.
    std::this_thread::sleep_for(limit);
    return std::nullopt;
  }
  auto status = tunnel::waitTunnelProcessExit(*pid, limit);
  if (!status) return std::nullopt;
  return tunnel::describeExit(*status);
}

std::shared_ptr<cluster::Cluster> makeCluster(ProcessRecords& records, const firewall::Host& host,
                                              std::shared_ptr<std::atomic<bool>> restarting) {
  store::Database& db = *records.database;
  tunnel::Tunnel& tunnel = records.tunnel;
  auto options = cluster::ClusterOptions::production(db, records.server, tunnel.config());
  options.addWhiteIP = [host](const std::string& ip) { return firewall::AddWhiteIP(ip, host); };
  options.tunnel = [&tunnel, restarting]() -> util::Result<cluster::TunnelState> {
    // The read the pass of the same tick shares (tunnel::RecentDevice).
    auto device = tunnel::RecentDevice(tunnel);
    // Every 3 s: where the wanted peers were last seen, for a restart.
    if (device) tunnel.desiredPeers().observe(**device);
    return tunnelReport(device, tunnel.config().snapshot().TunnelNet, std::chrono::system_clock::now(),
                        restarting->load());
  };
  options.firewallProxyNets = [&firewallRecord = records.firewall] { return firewallRecord.snapshot().ProxyNet; };
  auto cl = std::make_shared<cluster::Cluster>(std::move(options));
  // The executors every server must answer for; they write the process's
  // own database and server record, which live as long as the process.
  static ops::SettingsStore settings{db, records.server};
  ops::registerSettingsOps(cl->services(), settings);
  // User changes refresh the web layer's administrator table through the
  // hook, so a demoted administrator is refused at his next request.
  static ops::UserOpsDeps users{db, records.applyPending, [&db] { (void)web::Reflush(db); }};
  ops::registerUserOps(cl->services(), users);
  // Deleting an asset takes its peer off this server's tunnel.
  static ops::AssetOpsDeps assets{db, records.applyPending,
                                  [&tunnel](const std::string& key) { return tunnel::Offline(tunnel, key); }};
  ops::registerAssetOps(cl->services(), assets);
  // Deleting or re-networking a connector takes its peer off this
  // server's tunnel after the commit.
  static ops::ConnectorOpsDeps connectors{
      db, [&tunnel](const std::string& key) { return tunnel::Offline(tunnel, key); }};
  ops::registerConnectorOps(cl->services(), connectors);
  ops::registerFirewallOps(cl->services(), host);
  static ops::RuleOpsDeps rules{db, records.applyPending, host};
  ops::registerRuleOps(cl->services(), rules);
  ops::registerPersonalAssetOps(cl->services(), db);
  ops::registerWebRuleOps(cl->services(), db);
  return cl;
}

}  // namespace

Collaborators productionCollaborators(ProcessRecords& records) {
  auto restarting = std::make_shared<std::atomic<bool>>(false);
  // A marker left by a daemon that was killed while restarting.
  tunnel::markTunnelRestarting(false);
  store::Database& db = *records.database;
  tunnel::Tunnel& tunnel = records.tunnel;
  restoreDesiredPeers(db, tunnel.desiredPeers());
  // The firewall acts on the system's programs and sysctl file and stores
  // its record in the process's database.
  firewall::Host host;
  host.db = &db;
  host.record = &records.firewall;
  host.server = &records.server;
  auto cl = makeCluster(records, host, restarting);
  tunnel::WGConfigRecord& tunnelConfig = records.wgConfig;
  Collaborators c;
  c.initFirewall = [&tunnelConfig, host] { return firewall::Init(tunnelConfig, host); };
  c.clearFirewall = [host] { return firewall::Clear(host); };
  useStoredInterfaceSettings(c, db, tunnelConfig);
  // A device brought up or down anew holds other peers than the index
  // knows: it is read again before it is trusted.
  c.installTunnel = [&db, &tunnel](const tunnel::WGConf& conf) {
    tunnel.deviceIndex().invalidate();
    auto st = tunnel::InstallTunnel(db, tunnel, conf);
    tunnel.deviceIndex().invalidate();
    return st;
  };
  c.uninstallTunnel = [&tunnel] {
    auto st = tunnel::UninstallTunnel(tunnel);
    tunnel.deviceIndex().invalidate();
    return st;
  };
  c.waitTunnelExit = waitTunnelExit;
  c.reapplyPeers = [cl, &tunnel]() -> util::Status {
    auto toNudge = tunnel::ReapplyDesiredPeers(tunnel, tunnel.desiredPeers().snapshot(),
                                               [cl](const std::string& key) { cl->AddWaitingUser(key); });
    if (!toNudge) return util::fail(toNudge.error());
    tunnel::NudgeHandshakes(*toNudge);
    return util::ok();
  };
  c.savePeers = [&tunnel] {
    if (auto device = tunnel::GetDevice(tunnel)) tunnel.desiredPeers().observe(*device);
    tunnel.desiredPeers().persistNow();
  };
  c.tunnelRestarting = [restarting, &tunnel](bool on) {
    restarting->store(on);
    tunnel.deviceIndex().invalidate();
    tunnel::markTunnelRestarting(on);
  };
  c.tunnelRestartCap = restartCapFromEnvironment();
  c.runHeartbeatServer = [cl] { return cl->RunHeartbeatServer(); };
  c.runRpcServer = [cl] { return cl->RunRpcServer(); };
  c.runKnockServer = [&records] { return firewall::RunServer(records.server.snapshot().KnockSecurityCode); };
  c.runWebServers = [cl, &db, &tunnel, &records] {
    web::WebOptions options;
    options.addresses.tunnelAddress = tunnel.config().snapshot().TunnelIP.toText();
    options.reflush = [&db] { return web::Reflush(db); };
    // Declared before the servers, so sessions end after the listeners.
    guac::Bridge bridge(guacBridgeOptionsFromEnvironment());
    auto servers = web::makeWebServers(std::move(options));
    web::handlers::registerRoutes(servers->routes(), *cl, db, tunnel, records.server, records.firewall,
                                  records.applyPending);
    guac::registerConnectRoute(
        servers->routes(),
        [&db](const util::Context& ctx, const std::string& tunnelAddress, const std::string& accountId) {
          return ops::GetAccountInfoForConnect(db, ctx, tunnelAddress, accountId);
        },
        bridge);
    return servers->run();
  };
  c.heartbeat = [cl] { return cl->Call(); };
  c.reconcilePeers = [cl, &db, &tunnel, &records] {
    const auto started = std::chrono::steady_clock::now();
    auto sources = reconcile::clusterSources(*cl, db, tunnel);
    sources.clusterAddresses = [&records] { return records.server.snapshot().registryClusterIPs(); };
    auto st = reconcile::CheckPeers(sources);
    // A pass frees what it read of thousands of peers; the pages go back
    // to the system instead of staying in the heap until the next pass.
    malloc_trim(0);
    if (!reconcileTraceOn()) return st;
    // One line per pass (every 3 s) on the service's output, beside the
    // heartbeat trace: what a pass costs as the number of peers grows.
    std::printf("Reconcile pass: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - started)
                                           .count()));
    std::fflush(stdout);
    return st;
  };
  c.syncConfig = [cl] { return cl->SyncConfig(); };
  c.log = [](const std::string& line) { logs::manage().write(line); };
  c.closeLog = [] { logs::closeLogFile(); };
  c.exit = [](int status) {
    // At once: no destructors or exit handlers, which would race the
    // threads still serving; log lines are already written whole.
    std::fflush(nullptr);
    std::_Exit(status);
  };
  return c;
}

util::Status Run(const initsys::ServiceDefinition& definition, ProcessRecords& records) {
  // Each thread that allocates would otherwise get a heap of its own that
  // keeps what it freed: the login and RPC threads held tens of megabytes
  // of long-gone device reads that way.
  mallopt(M_ARENA_MAX, kMallocArenas);
  PeriodicScheduler scheduler;
  ServiceRunner runner(scheduler, productionCollaborators(records));
  auto service = initsys::New(&runner, definition);
  if (!service) return util::fail(service.error());
  return (*service)->Run();
}

}  // namespace veyra::daemon
