/*
 * Builds the dashboard page and its listing from the database and the live state of the cluster.
 * The listing handler gathers server status, row counts and online peers in turn, and fails as a
 * whole at the first error. GetNumbers leaves the online counters at 0, and the handler fills them
 * from the result of GetOnlineNodes, so those two must run before the counting loop.
 */
#include "web/handlers/dashboard.hpp"

#include <map>
#include <memory>
#include <set>

#include "codec/json.hpp"
#include "store/dao.hpp"
#include "store/proxy_net.hpp"
#include "web/handlers/checks.hpp"
#include "web/page.hpp"

namespace veyra::web::handlers {
namespace {

// The query must return the name as column 0 and the address as column 1, because GetOnlineNodes
// reads by position. The type name goes into the reply and is compared again when the online
// counters are raised.
struct Named {
  const char* typeName;
  const char* sql;  // name and tunnel address, in table order
};

// Every table is read whole (two columns) and matched in memory: the set
// of online addresses can be larger than an IN list may bind.
const Named kNamed[] = {
    {"user", "SELECT \"nick_name\", \"tunnel_address\" FROM \"user\" ORDER BY rowid"},
    {"asset", "SELECT \"name\", \"tunnel_address\" FROM \"asset\" ORDER BY rowid"},
    {"connector", "SELECT \"name\", \"tunnel_address\" FROM \"connector\" ORDER BY rowid"},
};

}  // namespace

util::Result<SystemNumbers> GetNumbers(store::Database& db, const util::Context& ctx) {
  SystemNumbers n;
  auto st = db.withConnection(ctx, [&](store::Connection& conn) -> util::Status {
    // Pairs each table with the member of n that receives its count. The names are constants, so
    // joining them into the SQL text brings in no request data.
    const std::pair<const char*, std::int64_t*> counts[] = {
        {"user", &n.Users}, {"asset", &n.Assets}, {"account", &n.Accounts}, {"connector", &n.Connectors},
        {"rule", &n.Rules}};
    for (const auto& [table, out] : counts) {
      auto rows = conn.query(std::string("SELECT COUNT(*) FROM \"") + table + "\"");
      if (!rows) return util::fail(rows.error());
      if (rows->empty() || rows->front().empty()) return util::fail("sql: count returned no row");
      // get_if yields null when the value holds another type, which becomes an error and not an
      // exception.
      const auto* value = std::get_if<std::int64_t>(&rows->front().front());
      if (!value) return util::fail("sql: count returned no integer");
      *out = *value;
    }
    return util::ok();
  });
  if (!st) return util::fail(st.error());
  return n;
}

util::Result<std::vector<NodeOutput>> GetOnlineNodes(store::Database& db, const util::Context& ctx,
                                                     const std::vector<cluster::ServerStatus>& servers) {
  // The set merges repeats: a peer reported by two servers is listed once per matching row, not
  // twice.
  std::set<std::string> online;
  for (const auto& s : servers) {
    for (const auto& peer : s.OnlinePeers) {
      if (!peer.TunnelAddress.empty()) online.insert(peer.TunnelAddress);
    }
  }
  std::vector<NodeOutput> out;
  // With nobody online the database is not touched.
  if (online.empty()) return out;
  auto st = db.withConnection(ctx, [&](store::Connection& conn) -> util::Status {
    auto nodes = store::select(conn, store::tables::node);
    if (!nodes) return util::fail(nodes.error());
    // The map points into *nodes, so that vector must stay unchanged while the map is used.
    // emplace keeps the first row of a repeated address.
    std::map<std::string, const store::Node*> byAddress;
    for (const auto& node : *nodes) {
      if (online.contains(node.TunnelAddress)) byAddress.emplace(node.TunnelAddress, &node);
    }
    for (const auto& named : kNamed) {
      auto rows = conn.query(named.sql);
      if (!rows) return util::fail(rows.error());
      for (const auto& row : *rows) {
        auto address = store::sqlText(row.at(1));
        if (!online.contains(address)) continue;
        // Key and networks start empty and stay so when the address has no node row.
        NodeOutput o{store::sqlText(row.at(0)), address, named.typeName, "", {}};
        if (auto it = byAddress.find(address); it != byAddress.end()) {
          o.PublicKey = it->second->PublicKey;
          o.ProxyNet = store::nodeProxyNets(address, it->second->ProxyNet).networks;
        }
        out.push_back(std::move(o));
      }
    }
    return util::ok();
  });
  if (!st) return util::fail(st.error());
  return out;
}

void registerDashboardRoutes(RouteGroup& admin, DashboardDeps deps) {
  auto d = std::make_shared<const DashboardDeps>(std::move(deps));
  admin.handle("GET", "/dashboard", [d](Exchange& x) {
    codec::Json values{{"name", "状态"}, {"alert", d->applyPending()}};
    replyPage(x, d->pages, "dashboard.tpl", values);
  });
  admin.get<NoInput>("/dashboard/list", [d](Exchange& x, const NoInput&) -> util::Result<DashboardListRes> {
    // Only the two status functions are set; the other members stay empty and must not be called
    // through this object.
    ClusterSettingsDeps cluster;
    cluster.onlineServers = d->onlineServers;
    cluster.registryServers = d->registryServers;
    auto servers = GetAllServerStatus(cluster);
    if (!servers) return util::fail(servers.error());
    auto numbers = GetNumbers(*d->db, x.ctx);
    if (!numbers) return util::fail(numbers.error());
    // The online nodes come from this separate call, while the server list comes from the status
    // gathered above.
    auto online = d->onlineServers();
    if (!online) return util::fail(online.error());
    auto nodes = GetOnlineNodes(*d->db, x.ctx, *online);
    if (!nodes) return util::fail(nodes.error());
    // This counts matched rows, not peers: an address found in both user and asset raises both
    // counters.
    for (const auto& n : *nodes) {
      if (n.TypeName == "user") ++numbers->OnlineUsers;
      if (n.TypeName == "asset") ++numbers->OnlineAssets;
      if (n.TypeName == "connector") ++numbers->OnlineConnectors;
    }
    auto codes = d->securityCodes();
    return DashboardListRes{codes.knock, codes.server, *numbers, std::move(*servers), std::move(*nodes)};
  });
}

}  // namespace veyra::web::handlers
