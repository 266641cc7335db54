// Administrator routes on connectors, bare nodes and the server's own
// proxy networks: the listing, the checks in front of the replicated
// connector and node operations (networks rewritten to their network
// address, weight above 0), and the connector and node key files. For
// every add the handlers choose the id, the tunnel address and the key
// pair first.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "codec/fields.hpp"
#include "ops/connectors.hpp"
#include "tunnel/keys.hpp"
#include "web/static_files.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/net.hpp"
#include "web/handlers/key_files.hpp"
#include "web/router.hpp"

namespace veyra::store {
class Database;
}  // namespace veyra::store

namespace veyra::web::handlers {

// Most proxy networks one request names. Each becomes an allowed network
// and a host route on every server and is compared on every
// reconciliation pass; real connectors carry a handful.
inline constexpr std::size_t kMaxProxyNetsPerRequest = 256;

struct ConnectorOutput {
  std::string Id;
  std::string Name;
  std::string TunnelAddress;
  std::int64_t Weight = 0;
  std::string PublicKey;
  std::string PrivateKey;  // never filled
  std::string Endpoint;    // never filled
  std::vector<std::string> ProxyNet;
  std::string CreateAt;  // as stored
  static constexpr auto fields() {
    using codec::field;
    using R = ConnectorOutput;
    return std::tuple{field("Id", "id", &R::Id),
                      field("Name", "name", &R::Name),
                      field("TunnelAddress", "tunnelAddress", &R::TunnelAddress),
                      field("Weight", "weight", &R::Weight),
                      field("PublicKey", "publicKey", &R::PublicKey),
                      field("PrivateKey", "privateKey", &R::PrivateKey),
                      field("Endpoint", "endpoint", &R::Endpoint),
                      field("ProxyNet", "proxyNet", &R::ProxyNet),
                      field("CreateAt", "createAt", &R::CreateAt)};
  }
};

struct ConnectorListRes {
  std::vector<std::string> ServerProxyNet;
  std::vector<ConnectorOutput> Connectors;
  static constexpr auto fields() {
    using codec::field;
    return std::tuple{field("ServerProxyNet", "serverProxyNet", &ConnectorListRes::ServerProxyNet),
                      field("Connectors", "connectors", &ConnectorListRes::Connectors)};
  }
};

struct ConnectorAddReq {
  std::string Name;
  std::vector<std::string> ProxyNet;
  std::int64_t Weight = 0;
  static constexpr auto fields() {
    using codec::field;
    using R = ConnectorAddReq;
    return std::tuple{field("Name", "name", &R::Name), field("ProxyNet", "proxyNet", &R::ProxyNet),
                      field("Weight", "weight", &R::Weight)};
  }
};

struct ConnectorEditReq {
  std::string Id;
  std::string Name;
  std::vector<std::string> ProxyNet;
  std::int64_t Weight = 0;
  static constexpr auto fields() {
    using codec::field;
    using R = ConnectorEditReq;
    return std::tuple{field("Id", "id", &R::Id, codec::kRequired), field("Name", "name", &R::Name),
                      field("ProxyNet", "proxyNet", &R::ProxyNet), field("Weight", "weight", &R::Weight)};
  }
};

// Delete and key file: the id wins over the tunnel address.
struct ConnectorRefReq {
  std::string Id;
  std::string TunAddr;
  static constexpr auto fields() {
    using codec::field;
    return std::tuple{field("Id", "id", &ConnectorRefReq::Id), field("TunAddr", "tunAddr", &ConnectorRefReq::TunAddr)};
  }
};
using ConnectorDelReq = ConnectorRefReq;
using ConnectorKeyFileReq = ConnectorRefReq;

struct ConnectorServerProxyReq {
  std::string ProxyNet;
  static constexpr auto fields() {
    return std::tuple{codec::field("ProxyNet", "proxyNet", &ConnectorServerProxyReq::ProxyNet)};
  }
};

struct NodeAddReq {
  std::vector<std::string> ProxyNet;
  static constexpr auto fields() { return std::tuple{codec::field("ProxyNet", "proxyNet", &NodeAddReq::ProxyNet)}; }
};

struct NodeDelReq {
  std::string TunnelAddress;
  static constexpr auto fields() {
    return std::tuple{codec::field("TunnelAddress", "tunnelAddress", &NodeDelReq::TunnelAddress, codec::kRequired)};
  }
};

struct NodeKeyFileReq {
  std::string TunAddr;
  static constexpr auto fields() { return std::tuple{codec::field("TunAddr", "tunAddr", &NodeKeyFileReq::TunAddr)}; }
};

// ConnectorAddRes and NodeAddRes.
struct TunnelAddressRes {
  std::string TunnelAddress;
  static constexpr auto fields() {
    return std::tuple{codec::field("TunnelAddress", "tunnelAddress", &TunnelAddressRes::TunnelAddress)};
  }
};

// The replicated entry methods (ops::ConnectorsLogic and the server proxy
// network operations of ops::FirewallLogic in the daemon).
struct ConnectorOpsCalls {
  std::function<util::Status(const ops::ConnectorUpdateInput&)> add;
  std::function<util::Status(const ops::ConnectorUpdateInput&)> edit;
  std::function<util::Status(const std::string& id)> delById;
  std::function<util::Status(const std::string& tunnelAddress)> delByTunAddr;
  std::function<util::Status(const ops::NodeUpdateInput&)> nodeAdd;
  std::function<util::Status(const std::string& tunnelAddress)> nodeDel;
  std::function<util::Status(const util::Context&, const std::string& network)> serverProxyNetAdd;
  std::function<util::Status(const util::Context&, const std::string& network)> serverProxyNetDel;
};

// What no proxy network may cover (tunnel::proxyNetConflict says why).
struct ReservedNetworks {
  std::vector<std::string> clusterAddresses;  // the registry servers' ClusterIP
  util::IpNet pool;                           // the secure network
};

struct ConnectorsDeps {
  store::Database* db = nullptr;  // `connector`, `node`
  ConnectorOpsCalls ops;
  std::function<std::string()> newId;  // a generated 32-character id
  std::function<util::Result<std::string>(const util::Context&)> freeTunnelIp;  // "a.b.c.d/32"
  std::function<util::Result<tunnel::Keys>()> generateKey;
  // The server proxy networks of the stored firewall record.
  std::function<util::Result<std::vector<std::string>>()> serverProxyNets;
  std::function<ReservedNetworks()> reservedNetworks;
  KeyFileDeps keyFiles;
  std::function<bool()> applyPending;  // for the page's apply alert
  PackedTree pages;                    // the console's templates
};

// Every connector with the public key and networks of its node row, in
// the order they were added. Never a private key.
util::Result<std::vector<ConnectorOutput>> ConnectorList(store::Database& db, const util::Context& ctx);

// The networks in network-address form, in order; the first that does
// not parse fails with "代理网络错误：%s" naming it as sent, the first that
// covers a cluster address with "代理网络错误：%s 包含集群服务器地址 %s",
// the first that overlaps the pool with "代理网络错误：%s 与安全网络重叠".
util::Result<std::vector<std::string>> checkProxyNets(const std::vector<std::string>& sent,
                                                      const ReservedNetworks& reserved);

// GET /connector (the page), GET /connector/list, POST /connector/add, /connector/edit,
// /connector/del, GET /connector/keyFile, POST
// /connector/serverProxyNet/add, /connector/serverProxyNet/del,
// POST /node/add, /node/del and GET /node/keyFile.
void registerConnectorRoutes(RouteGroup& admin, ConnectorsDeps deps);

}  // namespace veyra::web::handlers
