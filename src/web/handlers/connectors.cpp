/*
 * Serves the administrator's requests on connectors, bare nodes and the server's proxy networks.
 * Adds and edits run their checks first, then pass normalized networks to a replicated operation
 * in d.ops; an add also draws a tunnel address and key pair between the two. The listing bypasses
 * those operations and joins two database tables in memory. Registration moves the dependencies
 * into one shared constant object, which the route handlers hold for as long as they exist.
 */
#include "web/handlers/connectors.hpp"

#include <map>
#include <optional>
#include <utility>

#include "store/dao.hpp"
#include "store/proxy_net.hpp"
#include "tunnel/addressing.hpp"
#include "util/net.hpp"
#include "web/handlers/checks.hpp"
#include "web/page.hpp"

namespace veyra::web::handlers {
namespace {

using Status = util::Status;

constexpr const char* kBadWeight = "权重必须大于0";
constexpr const char* kBadParameters = "参数错误";

// A request that leaves the weight at its default of 0 is refused too, so add and edit both need
// an explicit weight of 1 or more.
Status checkWeight(std::int64_t weight) { return weight >= 1 ? util::ok() : util::fail(kBadWeight); }

struct NewIdentity {
  std::string tunnelAddress;
  tunnel::Keys keys;
};

// Draws the address, then the key pair, and stops at the first failure. Both adds call this after
// their checks, so a refused request asks for neither.
util::Result<NewIdentity> newIdentity(const ConnectorsDeps& d, const util::Context& ctx) {
  auto address = d.freeTunnelIp(ctx);
  if (!address) return util::fail(address.error());
  auto keys = d.generateKey();
  if (!keys) return util::fail(keys.error());
  return NewIdentity{std::move(*address), std::move(*keys)};
}

util::Result<TunnelAddressRes> connectorAdd(const ConnectorsDeps& d, const util::Context& ctx,
                                            const ConnectorAddReq& in) {
  if (auto st = checkWeight(in.Weight); !st) return util::fail(st.error());
  if (auto st = tooLong("name", in.Name); !st) return util::fail(st.error());
  // From here on only the rewritten networks are used; in.ProxyNet still holds the text as sent.
  auto nets = checkProxyNets(in.ProxyNet, d.reservedNetworks());
  if (!nets) return util::fail(nets.error());
  auto identity = newIdentity(d, ctx);
  if (!identity) return util::fail(identity.error());
  // The values are positional and must stay in the member order of ConnectorUpdateInput. The
  // networks are moved, so nets must not be read afterwards.
  ops::ConnectorUpdateInput add{d.newId(), identity->tunnelAddress, identity->keys.PublicKey,
                                identity->keys.PrivateKey, in.Name, std::move(*nets), in.Weight};
  if (auto st = d.ops.add(add); !st) return util::fail(st.error());
  // The reply carries just the address; the keys drawn above are left out of it.
  return TunnelAddressRes{identity->tunnelAddress};
}

Status connectorEdit(const ConnectorsDeps& d, const ConnectorEditReq& in) {
  if (auto st = checkWeight(in.Weight); !st) return st;
  if (auto st = tooLong("name", in.Name); !st) return st;
  auto nets = checkProxyNets(in.ProxyNet, d.reservedNetworks());
  if (!nets) return util::fail(nets.error());
  // Only these four members are filled in. An edit draws no new identity, so the tunnel address
  // and keys keep their default values in this input.
  ops::ConnectorUpdateInput edit;
  edit.Id = in.Id;
  edit.Name = in.Name;
  edit.ProxyNet = std::move(*nets);
  edit.Weight = in.Weight;
  return d.ops.edit(edit);
}

Status connectorDel(const ConnectorsDeps& d, const ConnectorDelReq& in) {
  if (!in.Id.empty()) return d.ops.delById(in.Id);
  if (!in.TunAddr.empty()) return d.ops.delByTunAddr(in.TunAddr);
  // Neither field is required by the decoder, so a request with both empty gets this far and must
  // be refused here.
  return util::fail(kBadParameters);
}

util::Result<TunnelAddressRes> nodeAdd(const ConnectorsDeps& d, const util::Context& ctx, const NodeAddReq& in) {
  auto nets = checkProxyNets(in.ProxyNet, d.reservedNetworks());
  if (!nets) return util::fail(nets.error());
  auto identity = newIdentity(d, ctx);
  if (!identity) return util::fail(identity.error());
  ops::NodeUpdateInput add;
  add.TypeName = nets->empty() ? "asset" : "connector";
  add.TunnelAddress = identity->tunnelAddress;
  add.PublicKey = identity->keys.PublicKey;
  add.PrivateKey = identity->keys.PrivateKey;
  add.ProxyNet = std::move(*nets);
  if (auto st = d.ops.nodeAdd(add); !st) return util::fail(st.error());
  return TunnelAddressRes{identity->tunnelAddress};
}

// Clients route a server proxy network into the tunnel: the same
// addresses are off limits as for connectors.
Status serverProxyNetAdd(const ConnectorsDeps& d, const util::Context& ctx, const std::string& sent) {
  // Parsing here first gives malformed text the plain parameter error; checkProxyNets would answer
  // with its own message quoting the text.
  if (!util::IpNet::parseCidr(sent)) return util::fail(kBadParameters);
  auto net = checkProxyNets({sent}, d.reservedNetworks());
  if (!net) return util::fail(net.error());
  // One network went in and the check succeeded, so exactly one came out and front() exists.
  return d.ops.serverProxyNetAdd(ctx, net->front());
}

}  // namespace

util::Result<std::vector<std::string>> checkProxyNets(const std::vector<std::string>& sent,
                                                      const ReservedNetworks& reserved) {
  // The count is checked before any parsing: 256 networks pass, 257 are refused.
  if (sent.size() > kMaxProxyNetsPerRequest) return util::fail("The proxyNet field is too long", 51);
  std::vector<std::string> out;
  out.reserve(sent.size());
  for (const auto& text : sent) {
    auto net = util::IpNet::parseCidr(text);
    if (!net) return util::fail("代理网络错误：" + text);
    // A conflict comes back as the tail of the message, appended to the network as the
    // administrator typed it.
    if (auto fault = tunnel::proxyNetConflict(*net, reserved.clusterAddresses, reserved.pool)) {
      return util::fail("代理网络错误：" + text + *fault);
    }
    out.push_back(net->toText());
  }
  return out;
}

// Reads both tables whole on one connection and matches them by tunnel address, so no query is run
// per connector.
util::Result<std::vector<ConnectorOutput>> ConnectorList(store::Database& db, const util::Context& ctx) {
  std::vector<ConnectorOutput> out;
  auto st = db.withConnection(ctx, [&](store::Connection& conn) -> Status {
    auto connectors = conn.query(
        "SELECT \"id\", \"name\", \"tunnel_address\", \"weight\", \"create_at\" FROM \"connector\" ORDER BY rowid");
    if (!connectors) return util::fail(connectors.error());
    auto nodes = conn.query("SELECT \"tunnel_address\", \"public_key\", \"proxy_net\" FROM \"node\"");
    if (!nodes) return util::fail(nodes.error());
    std::map<std::string, std::pair<std::string, std::string>> byAddress;  // key, networks
    for (const auto& r : *nodes) {
      // Assignment through the index means that a later row with the same address replaces an
      // earlier one.
      byAddress[store::sqlText(r.at(0))] = {store::sqlText(r.at(1)), store::sqlText(r.at(2))};
    }
    out.reserve(connectors->size());
    for (const auto& r : *connectors) {
      ConnectorOutput c;
      c.Id = store::sqlText(r.at(0));
      c.Name = store::sqlText(r.at(1));
      c.TunnelAddress = store::sqlText(r.at(2));
      // A weight that cannot be converted fails the whole listing instead of dropping one row.
      if (auto read = store::detail::fromSqlValue(r.at(3), c.Weight, "weight"); !read) return read;
      c.CreateAt = store::sqlText(r.at(4));
      // A connector without a node row is still listed, with an empty key and no networks.
      if (auto it = byAddress.find(c.TunnelAddress); it != byAddress.end()) {
        c.PublicKey = it->second.first;
        c.ProxyNet = store::nodeProxyNets(c.TunnelAddress, it->second.second).networks;
      }
      out.push_back(std::move(c));
    }
    return util::ok();
  });
  if (!st) return util::fail(st.error());
  return out;
}

void registerConnectorRoutes(RouteGroup& admin, ConnectorsDeps deps) {
  // The handlers run after this function has returned, so each captures a shared pointer by value
  // and not a reference to deps.
  auto d = std::make_shared<const ConnectorsDeps>(std::move(deps));
  admin.handle("GET", "/connector", [d](Exchange& x) {
    // applyPending may be left unset; calling an empty std::function would throw, so the alert is
    // then false.
    codec::Json values{{"name", "连接器"}, {"alert", d->applyPending ? d->applyPending() : false}};
    replyPage(x, d->pages, "connector.tpl", values);
  });
  admin.get<NoInput>("/connector/list", [d](Exchange& x, const NoInput&) -> util::Result<ConnectorListRes> {
    auto connectors = ConnectorList(*d->db, x.ctx);
    if (!connectors) return util::fail(connectors.error());
    auto own = d->serverProxyNets();
    if (!own) return util::fail(own.error());
    return ConnectorListRes{std::move(*own), std::move(*connectors)};
  });
  admin.post<ConnectorAddReq>("/connector/add", [d](Exchange& x, const ConnectorAddReq& in) {
    return connectorAdd(*d, x.ctx, in);
  });
  admin.post<ConnectorEditReq>("/connector/edit",
                               [d](Exchange&, const ConnectorEditReq& in) { return done(connectorEdit(*d, in)); });
  admin.post<ConnectorDelReq>("/connector/del",
                              [d](Exchange&, const ConnectorDelReq& in) { return done(connectorDel(*d, in)); });
  admin.get<ConnectorKeyFileReq>("/connector/keyFile",
                                 [d](Exchange& x, const ConnectorKeyFileReq& in) -> util::Result<NoData> {
                                   // The callback picks the lookup and yields either the key file
                                   // or an error, which replyKeyFile turns into the reply. The
                                   // lookup by id names the "connector" type; the one by address
                                   // takes no type.
                                   replyKeyFile(x, [&]() -> util::Result<std::string> {
                                     if (!in.Id.empty()) return GenKeyFileByNodeID(d->keyFiles, x.ctx, "connector", in.Id);
                                     if (!in.TunAddr.empty()) return GenKeyFileByNodeTunAddr(d->keyFiles, x.ctx, in.TunAddr);
                                     return util::fail(kBadParameters);
                                   });
                                   return NoData{};
                                 });
  admin.post<ConnectorServerProxyReq>("/connector/serverProxyNet/add",
                                      [d](Exchange& x, const ConnectorServerProxyReq& in) {
                                        return done(serverProxyNetAdd(*d, x.ctx, in.ProxyNet));
                                      });
  admin.post<ConnectorServerProxyReq>("/connector/serverProxyNet/del",
                                      [d](Exchange& x, const ConnectorServerProxyReq& in) {
                                        // Removal passes the network on as sent, whereas the add
                                        // rewrites it first.
                                        return done(d->ops.serverProxyNetDel(x.ctx, in.ProxyNet));
                                      });
  admin.post<NodeAddReq>("/node/add", [d](Exchange& x, const NodeAddReq& in) { return nodeAdd(*d, x.ctx, in); });
  admin.post<NodeDelReq>("/node/del",
                         [d](Exchange&, const NodeDelReq& in) { return done(d->ops.nodeDel(in.TunnelAddress)); });
  admin.get<NodeKeyFileReq>("/node/keyFile", [d](Exchange& x, const NodeKeyFileReq& in) -> util::Result<NoData> {
    replyKeyFile(x, [&]() -> util::Result<std::string> {
      // Bare nodes are looked up by address alone, so an empty one is refused before the lookup.
      if (in.TunAddr.empty()) return util::fail(kBadParameters);
      return GenKeyFileByNodeTunAddr(d->keyFiles, x.ctx, in.TunAddr);
    });
    return NoData{};
  });
}

}  // namespace veyra::web::handlers
