/*
 * Connects the web routes to the running server. For each family of routes it fills a struct of
 * callbacks and hands it to that family's register function, so the handlers reach the cluster,
 * the tunnel and the stored records through what is bound here. Most changes go through logic
 * objects built on the cluster's replicator, while lookups read the database or take a snapshot of
 * a live record at the moment the callback is called. The callbacks refer to the caller's objects,
 * which therefore have to outlive the routes.
 */
#include "web/handlers/production.hpp"

#include <memory>

#include "firewall/firewall.hpp"
#include "ops/access_rules.hpp"
#include "ops/account_ids.hpp"
#include "ops/assets.hpp"
#include "ops/connectors.hpp"
#include "ops/personal_assets.hpp"
#include "ops/rules.hpp"
#include "ops/rules_methods.hpp"
#include "ops/settings.hpp"
#include "ops/users.hpp"
#include "ops/web_rules.hpp"
#include "store/server_config.hpp"
#include "tunnel/addressing.hpp"
#include "tunnel/keys.hpp"
#include "util/ids.hpp"
#include "tunnel/peers.hpp"
#include "web/handlers/assets.hpp"
#include "web/handlers/auto_login.hpp"
#include "web/handlers/client.hpp"
#include "web/handlers/client_access.hpp"
#include "web/handlers/cluster_settings.hpp"
#include "web/handlers/connectors.hpp"
#include "web/handlers/dashboard.hpp"
#include "web/handlers/personal_assets.hpp"
#include "web/handlers/reach.hpp"
#include "web/handlers/rules.hpp"
#include "web/handlers/users.hpp"
#include "web/handlers/web_rules.hpp"
#include "web/page.hpp"

namespace veyra::web::handlers {
namespace {

// The stored firewall record, read into a copy: the login reports what the
// cluster agreed on, not what this process happens to hold.
util::Result<std::vector<std::string>> storedServerProxyNets(store::Database& db,
                                                             const firewall::FirewallRecord& firewallRecord) {
  // The snapshot only provides a record to read into. When the read fails, the error is returned;
  // there is no falling back to the ProxyNet held in memory.
  auto record = firewallRecord.snapshot();
  if (auto st = store::Get(db, firewall::kFirewallConfigKey, record); !st) {
    return util::fail(st.error());
  }
  return record.ProxyNet;
}

// Takes the mode and the lists from one read, so they belong to the same stored record. A failed
// read gives the error, not the values held in memory.
util::Result<FirewallLists> storedFirewallLists(store::Database& db, const firewall::FirewallRecord& firewallRecord) {
  auto record = firewallRecord.snapshot();
  if (auto st = store::Get(db, firewall::kFirewallConfigKey, record); !st) {
    return util::fail(st.error());
  }
  // Filled by position, so the order here has to follow the order of the fields in FirewallLists.
  return FirewallLists{record.Mode, record.WhiteIP, record.WhitePort, record.BlackIP};
}

}  // namespace

// Capturing a reference parameter by reference binds to the caller's object, not to the parameter,
// so the lambdas stay valid after this function returns. Objects made in here need the other way:
// the logic objects and id sources are shared pointers captured by value, and live as long as some
// callback holds them. Capturing one of those locals by reference would leave the callback
// dangling.
void registerRoutes(ServerRoutes& routes, cluster::Cluster& cl, store::Database& db, tunnel::Tunnel& tunnel,
                    const store::ConfigRecord<store::cServer>& server, const firewall::FirewallRecord& firewallRecord,
                    ops::ApplyPending& applyPending) {
  // Reads ClusterId on each call instead of once at registration, so an id source that calls it
  // gets the value in force at that moment.
  auto clusterId = [&server] { return server.snapshot().ClusterId; };
  // One logic object can serve several families: `users` backs the client's own profile change and
  // the administrator's user routes, `rules` the firewall mode, the server proxy networks and the
  // firewall lists.
  auto users = std::make_shared<ops::UsersLogic>(cl.replicator());
  auto settings = std::make_shared<ops::SettingsLogic>(cl.replicator());
  auto rules = std::make_shared<ops::FirewallLogic>(cl.replicator());
  auto online = [&cl] { return cl.GetOnlineServers(); };

  // Shared by the user, asset and connector routes, so they look for an address in the same way.
  // The tunnel configuration is snapshot on each call, so a change to it counts from the next
  // search.
  auto freeTunnelIp = [&db, &tunnel](const util::Context& ctx) {
    return tunnel::GetFreeTunnelIp(ctx, db, tunnel.config().snapshot());
  };

  ClientDeps client;
  client.db = &db;
  client.device = [&tunnel](const std::string& tunnelAddress) { return tunnel::DeviceHolding(tunnel, tunnelAddress); };
  client.online = [&tunnel](const tunnel::PeerConf& peer) { return tunnel::Online(tunnel, peer); };
  client.offline = [&tunnel](const std::string& key) { return tunnel::Offline(tunnel, key); };
  client.tunnelPool = [&tunnel] { return tunnel.config().snapshot().TunnelNet; };
  client.generateKey = [] { return tunnel::GenerateKey(); };
  client.addWaiting = [&cl](const std::string& key) { cl.AddWaitingUser(key); };
  // A login lists the servers only; their online peers are not copied.
  client.onlineServers = [&cl] { return cl.GetOnlineServers(/*excludeLocal=*/false, /*withPeers=*/false); };
  client.serverProxyNets = [&db, &firewallRecord] { return storedServerProxyNets(db, firewallRecord); };
  client.userUpdateInfo = [users](const util::Context& ctx, const std::string& tunnelAddr, const std::string& password,
                                  const std::string& nickname) {
    return users->UserUpdateInfo(ctx, tunnelAddr, password, nickname);
  };
  // The struct is moved away here, so every callback has to be set above this line; a later
  // assignment would not reach the handlers.
  registerClientRoutes(routes, std::move(client));
  registerClientAccessRoutes(routes, db);

  auto personal = std::make_shared<ops::PersonalAssetsLogic>(cl.replicator());
  // Held through a shared pointer because newId is a std::function: copies of it then draw from
  // one source instead of each carrying its own.
  auto personalIds = std::make_shared<ops::PersonalAssetIdSource>(clusterId);
  PersonalAssetsDeps pd;
  pd.db = &db;
  pd.add = [personal](const ops::UserPersonalAssetAddInput& in) { return personal->UserPersonalAssetAdd(in); };
  pd.update = [personal](const ops::UserPersonalAssetUpdateInput& in) { return personal->UserPersonalAssetUpdate(in); };
  pd.del = [personal](const util::Context& ctx, std::int64_t id) { return personal->UserPersonalAssetDel(ctx, id); };
  pd.accountAdd = [personal](const ops::UserPersonalAccountAddInput& in) {
    return personal->UserPersonalAccountAdd(in);
  };
  pd.accountDel = [personal](const ops::UserPersonalAccountDelInput& in) {
    return personal->UserPersonalAccountDel(in);
  };
  pd.newId = [personalIds] { return personalIds->next(); };
  registerPersonalAssetRoutes(routes, std::move(pd));

  ClusterSettingsDeps cs;
  cs.onlineServers = online;
  cs.registryServers = [&server] { return server.snapshot().RegistryServers; };
  // Goes to the configuration log directly, unlike the changes below it, which pass through a
  // logic object.
  cs.updateServerInfo = [&cl](const std::string& clusterIP, std::int64_t weight, const std::string& address) {
    return cl.configLog().UpdateServerInfo(clusterIP, weight, address);
  };
  cs.delRegisterServer = [settings](const util::Context& ctx, std::int64_t id) {
    return settings->DelRegisterServer(ctx, id);
  };
  cs.knockSecurityCodeUpdate = [settings](const util::Context& ctx, const std::string& code) {
    return settings->ConfKnockSecurityCodeUpdate(ctx, code);
  };
  // The mode this process holds in memory. The rule routes get theirs from the database through
  // storedFirewallLists, so the two answers have different sources.
  cs.currentMode = [&firewallRecord] { return firewallRecord.snapshot().Mode; };
  cs.changeMode = [rules](const util::Context& ctx, const std::string& mode) {
    return rules->RuleChangeMode(ctx, mode);
  };
  cs.divergences = [&cl] { return cl.divergences(); };
  registerClusterSettingsRoutes(routes.Admin, std::move(cs));

  UsersDeps ud;
  ud.db = &db;
  ud.ops.add = [users](const ops::UserAddInput& in) { return users->UserAdd(in); };
  ud.ops.edit = [users](const ops::UserEditInput& in) { return users->UserEdit(in); };
  ud.ops.del = [users](const util::Context& ctx, const std::string& id) { return users->UserDel(ctx, id); };
  ud.ops.groupAdd = [users](const util::Context& ctx, const std::string& id, const std::string& name,
                            const std::string& parentId) { return users->UserGroupAdd(ctx, id, name, parentId); };
  ud.ops.groupEdit = [users](const util::Context& ctx, const std::string& id, const std::string& name) {
    return users->UserGroupEdit(ctx, id, name);
  };
  ud.ops.groupDel = [users](const util::Context& ctx, const std::string& id) { return users->UserGroupDel(ctx, id); };
  // User, asset and connector ids come from util::newId, called with nothing. Personal assets,
  // accounts, access rules and web rules draw theirs from source objects built on clusterId
  // instead.
  ud.newId = [] { return util::newId(); };
  ud.freeTunnelIp = freeTunnelIp;
  ud.checkTunnelIp = [&db, &tunnel](const util::Context& ctx, const std::string& address) {
    return tunnel::CheckTunnelIp(ctx, db, tunnel.config().snapshot(), address);
  };
  ud.applyPending = [&applyPending] { return applyPending.pending(); };
  ud.pages = templateTree();
  registerUserRoutes(routes.Admin, std::move(ud));

  auto assets = std::make_shared<ops::AssetsLogic>(cl.replicator());
  auto accountIds = std::make_shared<ops::AccountIdSource>(clusterId);
  AssetsDeps ad;
  ad.db = &db;
  ad.ops.add = [assets](const ops::AssetAddInput& in) { return assets->AssetAdd(in); };
  ad.ops.edit = [assets](const ops::AssetEditInput& in) { return assets->AssetEdit(in); };
  ad.ops.del = [assets](const util::Context& ctx, const std::string& id) { return assets->AssetDel(ctx, id); };
  ad.ops.groupAdd = [assets](const util::Context& ctx, const std::string& id, const std::string& name,
                             const std::string& parentId) { return assets->AssetGroupAdd(ctx, id, name, parentId); };
  ad.ops.groupEdit = [assets](const util::Context& ctx, const std::string& id, const std::string& name) {
    return assets->AssetGroupEdit(ctx, id, name);
  };
  ad.ops.groupDel = [assets](const util::Context& ctx, const std::string& id) {
    return assets->AssetGroupDel(ctx, id);
  };
  // The accounts are passed as a list together with their asset's id, while accountDel below names
  // a single account by its own id.
  ad.ops.accountsUpdate = [assets](const util::Context& ctx, const std::string& assetId,
                                   const std::vector<ops::AccountUpdateInput>& accounts) {
    return assets->UpdateAccountOfAsset(ctx, assetId, accounts);
  };
  ad.ops.accountDel = [assets](const util::Context& ctx, const std::string& id) {
    return assets->AccountDel(ctx, id);
  };
  ad.newId = [] { return util::newId(); };
  ad.newAccountId = [accountIds] { return accountIds->next(); };
  ad.freeTunnelIp = freeTunnelIp;
  ad.generateKey = [] { return tunnel::GenerateKey(); };
  ad.applyPending = [&applyPending] { return applyPending.pending(); };
  ad.pages = templateTree();
  // Filled by position: the database, then the server list. The connector routes get an equal set,
  // so key files for both are built from the same sources.
  ad.keyFiles = KeyFileDeps{&db, online};
  registerAssetRoutes(routes.Admin, std::move(ad));
  registerReachRoutes(routes.Admin, db);

  auto connectors = std::make_shared<ops::ConnectorsLogic>(cl.replicator());
  ConnectorsDeps cd;
  cd.db = &db;
  cd.ops.add = [connectors](const ops::ConnectorUpdateInput& in) { return connectors->ConnectorAdd(in); };
  cd.ops.edit = [connectors](const ops::ConnectorUpdateInput& in) { return connectors->ConnectorEdit(in); };
  cd.ops.delById = [connectors](const std::string& id) { return connectors->ConnectorDelByID(id); };
  cd.ops.delByTunAddr = [connectors](const std::string& address) { return connectors->ConnectorDelByTunAddr(address); };
  cd.ops.nodeAdd = [connectors](const ops::NodeUpdateInput& in) { return connectors->NodeAdd(in); };
  cd.ops.nodeDel = [connectors](const std::string& address) { return connectors->NodeDel(address); };
  // The server's proxied networks are a field of the firewall record (ProxyNet), so these two
  // changes go through the firewall logic and not through `connectors`, with the list method fixed
  // here. serverProxyNets below reads that field back from the database.
  cd.ops.serverProxyNetAdd = [rules](const util::Context& ctx, const std::string& net) {
    return rules->ListChange(ctx, ops::kRuleServerProxyNetAdd, net);
  };
  cd.ops.serverProxyNetDel = [rules](const util::Context& ctx, const std::string& net) {
    return rules->ListChange(ctx, ops::kRuleServerProxyNetDel, net);
  };
  cd.newId = [] { return util::newId(); };
  cd.freeTunnelIp = freeTunnelIp;
  cd.generateKey = [] { return tunnel::GenerateKey(); };
  cd.serverProxyNets = [&db, &firewallRecord] { return storedServerProxyNets(db, firewallRecord); };
  // Combines two live records, the server's registry addresses and the tunnel network. Both are
  // read on each call, so a server added to the registry later is included.
  cd.reservedNetworks = [&server, &tunnel] {
    return ReservedNetworks{server.snapshot().registryClusterIPs(), tunnel.config().snapshot().TunnelNet};
  };
  cd.keyFiles = KeyFileDeps{&db, online};
  cd.applyPending = [&applyPending] { return applyPending.pending(); };
  cd.pages = templateTree();
  registerConnectorRoutes(routes.Admin, std::move(cd));

  // Not to be confused with `rules`: this object adds, updates, deletes and applies access rules,
  // while `rules` changes the firewall's mode and lists. The rule routes use both.
  auto accessRules = std::make_shared<ops::RulesLogic>(cl.replicator());
  auto ruleIds = std::make_shared<ops::RuleIdSource>(clusterId);
  RulesDeps rd;
  rd.db = &db;
  rd.ops.add = [accessRules](const util::Context& ctx, const ops::RuleAddInput& in) {
    return accessRules->RuleAdd(ctx, in);
  };
  rd.ops.update = [accessRules](const util::Context& ctx, const ops::RuleUpdateInput& in) {
    return accessRules->RuleUpdate(ctx, in);
  };
  rd.ops.del = [accessRules](const util::Context& ctx, std::int64_t id) { return accessRules->RuleDel(ctx, id); };
  rd.ops.apply = [accessRules](const util::Context& ctx) { return accessRules->RuleApply(ctx); };
  // One callback serves different lists: the caller passes the method, which names the list and
  // the direction of the change, where the connector routes have it bound already.
  rd.ops.listChange = [rules](const util::Context& ctx, cluster::SyncMethod<std::string> method,
                              const std::string& value) { return rules->ListChange(ctx, method, value); };
  rd.newRuleId = [ruleIds] { return ruleIds->next(); };
  rd.firewallLists = [&db, &firewallRecord] { return storedFirewallLists(db, firewallRecord); };
  rd.applyPending = [&applyPending] { return applyPending.pending(); };
  rd.pages = templateTree();
  registerRuleRoutes(routes.Admin, std::move(rd));

  auto webRules = std::make_shared<ops::WebRulesLogic>(cl.replicator());
  auto webRuleIds = std::make_shared<ops::WebRuleIdSource>(clusterId);
  WebRulesDeps wd;
  wd.db = &db;
  wd.add = [webRules](const ops::WebRuleAddInput& in) { return webRules->WebRuleAdd(in); };
  wd.update = [webRules](const ops::WebRule& in) { return webRules->WebRuleUpdate(in); };
  wd.del = [webRules](const util::Context& ctx, std::int64_t id) { return webRules->WebRuleDel(ctx, id); };
  wd.newId = [webRuleIds] { return webRuleIds->next(); };
  wd.applyPending = [&applyPending] { return applyPending.pending(); };
  wd.pages = templateTree();
  registerWebRuleRoutes(routes.Admin, std::move(wd));

  AutoLoginDeps al;
  al.db = &db;
  al.pages = templateTree();
  // The one registration here made on routes.Proxy; the others use routes.Admin or receive the
  // whole of `routes`. It gets the database and the pages, and no logic object.
  registerAutoLoginRoute(routes.Proxy, std::move(al));

  DashboardDeps dd;
  dd.db = &db;
  dd.onlineServers = online;
  dd.registryServers = [&server] { return server.snapshot().RegistryServers; };
  // Both codes come from one snapshot, so a change arriving between two reads cannot pair an old
  // code with a new one. SecurityCodes is filled by position, the knock code first.
  dd.securityCodes = [&server] {
    auto codes = server.snapshot();
    return SecurityCodes{codes.KnockSecurityCode, codes.ServerSecurityCode};
  };
  dd.applyPending = [&applyPending] { return applyPending.pending(); };
  dd.pages = templateTree();
  registerDashboardRoutes(routes.Admin, std::move(dd));
}

}  // namespace veyra::web::handlers
