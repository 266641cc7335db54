// Administrator routes of the dashboard: the page and its listing (the two
// security codes, the row counts, the registered servers with their online
// status, and the peers online anywhere in the cluster that belong to a
// user, an asset or a connector).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "cluster/status.hpp"
#include "codec/fields.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "web/handlers/cluster_settings.hpp"
#include "web/router.hpp"
#include "web/static_files.hpp"

namespace veyra::store {
class Database;
}  // namespace veyra::store

namespace veyra::web::handlers {

struct SystemNumbers {
  std::int64_t Users = 0;
  std::int64_t OnlineUsers = 0;
  std::int64_t Assets = 0;
  std::int64_t OnlineAssets = 0;
  std::int64_t Accounts = 0;
  std::int64_t Connectors = 0;
  std::int64_t OnlineConnectors = 0;
  std::int64_t Rules = 0;

  static constexpr auto fields() {
    using codec::field;
    using R = SystemNumbers;
    return std::tuple{field("Users", "users", &R::Users),
                      field("OnlineUsers", "onlineUsers", &R::OnlineUsers),
                      field("Assets", "assets", &R::Assets),
                      field("OnlineAssets", "onlineAssets", &R::OnlineAssets),
                      field("Accounts", "accounts", &R::Accounts),
                      field("Connectors", "connectors", &R::Connectors),
                      field("OnlineConnectors", "onlineConnectors", &R::OnlineConnectors),
                      field("Rules", "rules", &R::Rules)};
  }
};

struct NodeOutput {
  std::string Name;
  std::string TunnelAddress;
  std::string TypeName;  // "user", "asset" or "connector"
  std::string PublicKey;
  std::vector<std::string> ProxyNet;

  static constexpr auto fields() {
    using codec::field;
    using R = NodeOutput;
    return std::tuple{field("Name", "name", &R::Name), field("TunnelAddress", "tunnelAddress", &R::TunnelAddress),
                      field("TypeName", "typeName", &R::TypeName), field("PublicKey", "publicKey", &R::PublicKey),
                      field("ProxyNet", "proxyNet", &R::ProxyNet)};
  }
};

struct DashboardListRes {
  std::string KnockSecurityCode;
  std::string ServerSecurityCode;
  SystemNumbers Numbers;
  std::vector<cluster::ServerStatus> Servers;
  std::vector<NodeOutput> OnlineNodes;

  static constexpr auto fields() {
    using codec::field;
    using R = DashboardListRes;
    return std::tuple{field("KnockSecurityCode", "knockSecurityCode", &R::KnockSecurityCode),
                      field("ServerSecurityCode", "serverSecurityCode", &R::ServerSecurityCode),
                      field("Numbers", "numbers", &R::Numbers), field("Servers", "servers", &R::Servers),
                      field("OnlineNodes", "onlineNodes", &R::OnlineNodes)};
  }
};

struct SecurityCodes {
  std::string knock;
  std::string server;
};

struct DashboardDeps {
  store::Database* db = nullptr;  // user, asset, account, connector, rule, node
  // Online servers (this one included) and the registry list.
  std::function<util::Result<std::vector<cluster::ServerStatus>>()> onlineServers;
  std::function<std::vector<cluster::RegistryServerInfo>()> registryServers;
  std::function<SecurityCodes()> securityCodes;  // of the in-memory server record
  std::function<bool()> applyPending;
  PackedTree pages;
};

// Row counts of user, asset, account, connector and rule; the online
// counters stay 0.
util::Result<SystemNumbers> GetNumbers(store::Database& db, const util::Context& ctx);

// Users, then assets, then connectors whose tunnel address is among the
// online peers of `servers`; public key and proxy networks from the node
// row of the same address.
util::Result<std::vector<NodeOutput>> GetOnlineNodes(store::Database& db, const util::Context& ctx,
                                                     const std::vector<cluster::ServerStatus>& servers);

// GET /dashboard and GET /dashboard/list.
void registerDashboardRoutes(RouteGroup& admin, DashboardDeps deps);

}  // namespace veyra::web::handlers
