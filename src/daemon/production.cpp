#include "daemon/production.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "cluster/cluster.hpp"
#include "daemon/service.hpp"
#include "daemon/tunnel_state.hpp"
#include "firewall/firewall.hpp"
#include "firewall/knock_server.hpp"
#include "initsys/service.hpp"
#include "ops/rules.hpp"
#include "ops/settings.hpp"
#include "ops/users.hpp"
#include "store/logger.hpp"
#include "store/server_config.hpp"
#include "store/sysconf.hpp"
#include "tunnel/lifecycle.hpp"
#include "tunnel/peers.hpp"
#include "tunnel/reconcile.hpp"
#include "tunnel/wg_config.hpp"
#include "web/handlers/production.hpp"
#include "web/servers.hpp"

namespace veyra::daemon {
namespace {

std::shared_ptr<cluster::Cluster> makeCluster() {
  auto options = cluster::ClusterOptions::production();
  options.addWhiteIP = [](const std::string& ip) { return firewall::AddWhiteIP(ip); };
  options.tunnel = []() -> util::Result<cluster::TunnelState> {
    auto device = tunnel::GetDevice();
    if (!device) return util::fail(device.error());
    return tunnelStateOf(*device, tunnel::CWGConfig().snapshot().TunnelNet, std::chrono::system_clock::now());
  };
  options.firewallProxyNets = [] { return firewall::FirewallConfig().snapshot().ProxyNet; };
  auto cl = std::make_shared<cluster::Cluster>(std::move(options));
  // The executors every server must answer for; they write the process's
  // own database and server record, which live as long as the process.
  static ops::SettingsStore settings{store::defaultDatabase(), store::CServer()};
  ops::registerSettingsOps(cl->services(), settings);
  // User changes refresh the web layer's administrator table through the
  // hook, so a demoted administrator is refused at his next request.
  static ops::UserOpsDeps users{store::defaultDatabase(), ops::processApplyPending(), [] { (void)web::Reflush(); }};
  ops::registerUserOps(cl->services(), users);
  ops::registerFirewallOps(cl->services());
  return cl;
}

}  // namespace

Collaborators productionCollaborators() {
  auto cl = makeCluster();
  Collaborators c;
  c.initFirewall = [] { return firewall::Init(); };
  c.clearFirewall = [] { return firewall::Clear(); };
  useStoredInterfaceSettings(c, store::defaultDatabase());
  c.installTunnel = [](const tunnel::WGConf& conf) { return tunnel::InstallTunnel(conf); };
  c.uninstallTunnel = [] { return tunnel::UninstallTunnel(); };
  c.runHeartbeatServer = [cl] { return cl->RunHeartbeatServer(); };
  c.runRpcServer = [cl] { return cl->RunRpcServer(); };
  c.runKnockServer = [] { return firewall::RunServer(); };
  c.runWebServers = [cl] {
    web::ServerAddresses addresses;
    addresses.tunnelAddress = tunnel::CWGConfig().snapshot().TunnelIP.toText();
    auto servers = web::makeWebServers(addresses);
    web::handlers::registerRoutes(servers->routes(), *cl);
    return servers->run();
  };
  c.heartbeat = [cl] { return cl->Call(); };
  c.reconcilePeers = [cl] { return tunnel::CheckPeers(tunnel::clusterSources(*cl)); };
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

util::Status Run(const initsys::ServiceDefinition& definition) {
  PeriodicScheduler scheduler;
  ServiceRunner runner(scheduler, productionCollaborators());
  auto service = initsys::New(&runner, definition);
  if (!service) return util::fail(service.error());
  return (*service)->Run();
}

}  // namespace veyra::daemon
