/*
 * Stores connectors and nodes in the local database and sends the same changes through the
 * replicator. The ConnectorsLogic methods only hand their argument to SyncExec under a method
 * constant; registerConnectorOps binds the same constants to the Exec functions, which do the
 * database work. A connector is held as two rows, one in the connector table and one in the node
 * table, joined by tunnel address, and both are added or deleted in one transaction. Deleting a
 * connector or changing its networks also takes its peer offline, but only after the commit.
 */
#include "ops/connectors.hpp"

#include <algorithm>

#include "cluster/replication.hpp"
#include "cluster/rpc.hpp"
#include "codec/crypto.hpp"
#include "codec/json.hpp"
#include "ops/connectors_methods.hpp"
#include "ops/detail/groups.hpp"
#include "ops/detail/register.hpp"
#include "store/dao.hpp"
#include "log/logger.hpp"
#include "store/lookup.hpp"
#include "store/proxy_net.hpp"

namespace veyra::ops {
namespace {

using detail::asStatus;

// After the commit: the rows are already changed, so nothing here can
// fail the operation. An absent peer is the wanted end state.
void takePeerOffline(const ConnectorOpsDeps& d, const std::string& publicKey) {
  // The callback is optional. An empty key means there is no peer to drop, which is how
  // ConnectorEditExec signals that the networks stayed the same.
  if (!d.offline || publicKey.empty()) return;
  auto st = d.offline(publicKey);
  // The absent peer is recognised by its message text, so kPeerNotFound has to match what the
  // callback returns word for word, or a normal case ends up in the log as a failure.
  if (st || st.error().message() == kPeerNotFound) return;
  logs::manage().println("[失败]连接器下线:", publicKey, st.error().message());
}

// Deletes the connector found by `column` = `value` and its node row.
util::Status deleteConnector(ConnectorOpsDeps& d, const util::Context& ctx, std::string_view column,
                             const std::string& value) {
  // A column name cannot be a bound parameter, so it is pasted into the SQL and must be a literal
  // from this code; only the value is bound.
  const std::string where = "\"" + std::string(column) + "\" = ?";
  std::string publicKey;
  auto st = d.db.transaction(ctx, [&](store::Connection& conn) -> util::Status {
    auto connector = store::selectOne(conn, store::tables::connector, where, {value});
    if (!connector) return util::fail(connector.error());
    // The node is read before the deletes because its public key is needed after the commit. If
    // either lookup fails, the transaction ends with nothing deleted.
    auto node = store::selectOne(conn, store::tables::node, "\"tunnel_address\" = ?", {connector->TunnelAddress});
    if (!node) return util::fail(node.error());
    publicKey = node->PublicKey;
    if (auto done = asStatus(store::remove(conn, store::tables::connector, where, {value})); !done) return done;
    // The address comes from the connector row because `value` may be an id.
    return asStatus(
        store::remove(conn, store::tables::node, "\"tunnel_address\" = ?", {connector->TunnelAddress}));
  });
  // publicKey may already be filled when a delete or the commit fails. Checking the status first
  // keeps the peer of a connector that is still stored online.
  if (!st) return st;
  takePeerOffline(d, publicKey);
  return util::ok();
}

// Shared by the connector and the plain node inserts. The private key is written as given, so
// callers must pass it already encrypted.
store::Changes<store::Node> nodeRow(const std::string& typeName, const std::string& tunnelAddress,
                                    const std::string& publicKey, const std::string& sealedKey,
                                    const std::vector<std::string>& nets) {
  store::Changes<store::Node> node;
  node.set(&store::Node::TunnelAddress, tunnelAddress)
      .set(&store::Node::TypeName, typeName)
      .set(&store::Node::PublicKey, publicKey)
      .set(&store::Node::PrivateKey, sealedKey)
      .set(&store::Node::ProxyNet, store::proxyNetColumn(nets));
  return node;
}

}  // namespace

// Order does not matter: stored A, B equals wanted B, A. Stored A, B and wanted A, A have the same
// size and each wanted entry is stored, but B is missing from the wanted list, so they differ. Two
// empty lists are equal.
bool sameProxyNets(const std::vector<std::string>& stored, const std::vector<std::string>& wanted) {
  // Both directions: with only "each wanted entry is stored", a list of
  // one network twice would pass for any two-network list holding it and
  // the edit would be lost.
  auto within = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
    return std::all_of(a.begin(), a.end(), [&](const std::string& net) {
      // An empty entry matches nothing, so a list holding one is unequal even to itself and the
      // edit goes on to write it.
      return !net.empty() && std::find(b.begin(), b.end(), net) != b.end();
    });
  };
  return stored.size() == wanted.size() && within(wanted, stored) && within(stored, wanted);
}

// The key is encrypted before the transaction opens, so a failure there writes nothing. The two
// inserts share one transaction: if the connector row is refused, for example, the node row goes
// with it.
util::Status ConnectorAddExec(ConnectorOpsDeps& d, const util::Context& ctx, const ConnectorUpdateInput& in) {
  auto sealedKey = codec::Sm4EcbEncodeStr(in.PrivateKey);
  if (!sealedKey) return util::fail(sealedKey.error());
  return d.db.transaction(ctx, [&](store::Connection& conn) -> util::Status {
    auto node = nodeRow("connector", in.TunnelAddress, in.PublicKey, *sealedKey, in.ProxyNet);
    if (auto done = asStatus(store::insert(conn, store::tables::node, node)); !done) return done;
    store::Changes<store::Connector> connector;
    connector.set(&store::Connector::Id, in.Id)
        .set(&store::Connector::Name, in.Name)
        .set(&store::Connector::TunnelAddress, in.TunnelAddress)
        .set(&store::Connector::Weight, in.Weight);
    return asStatus(store::insert(conn, store::tables::connector, connector));
  });
}

// Applies the name, weight and networks only. The tunnel address and keys in the input are
// ignored, and the node is found through the address already stored for this id.
util::Status ConnectorEditExec(ConnectorOpsDeps& d, const util::Context& ctx, const ConnectorUpdateInput& in) {
  std::string offlineKey;
  auto st = d.db.transaction(ctx, [&](store::Connection& conn) -> util::Status {
    auto connector = store::selectOne(conn, store::tables::connector, "\"id\" = ?", {in.Id});
    if (!connector) return util::fail(connector.error());
    auto node = store::selectOne(conn, store::tables::node, "\"tunnel_address\" = ?", {connector->TunnelAddress});
    if (!node) return util::fail(node.error());

    store::Changes<store::Connector> c;
    c.set(&store::Connector::Name, in.Name).set(&store::Connector::Weight, in.Weight);
    if (auto done = asStatus(store::update(conn, store::tables::connector, c, "\"id\" = ?", {in.Id})); !done) {
      return done;
    }
    // A stored list with entries that do not parse counts as changed, so
    // the edit writes a clean one.
    auto stored = store::nodeProxyNets(node->TunnelAddress, node->ProxyNet);
    // Returning ok here still commits the name and weight written above. offlineKey stays empty,
    // so a plain rename does not disconnect the peer.
    if (stored.clean() && sameProxyNets(stored.networks, in.ProxyNet)) return util::ok();
    store::Changes<store::Node> n;
    n.set(&store::Node::ProxyNet, store::proxyNetColumn(in.ProxyNet));
    if (auto done = asStatus(store::update(conn, store::tables::node, n, "\"tunnel_address\" = ?",
                                           {connector->TunnelAddress}));
        !done) {
      return done;
    }
    // Handed out of the transaction for use after the commit, and set only once both updates have
    // succeeded.
    offlineKey = node->PublicKey;
    return util::ok();
  });
  // The commit itself can fail after offlineKey was set, so the peer is left alone unless the new
  // networks are really stored.
  if (!st) return st;
  // The reconciliation pass adds the peer back with its tunnel address
  // alone and hands the new networks out once it is live again.
  takePeerOffline(d, offlineKey);
  return util::ok();
}

util::Status ConnectorDelByIDExec(ConnectorOpsDeps& d, const util::Context& ctx, const std::string& id) {
  return deleteConnector(d, ctx, "id", id);
}

util::Status ConnectorDelByTunAddrExec(ConnectorOpsDeps& d, const util::Context& ctx,
                                       const std::string& tunnelAddress) {
  return deleteConnector(d, ctx, "tunnel_address", tunnelAddress);
}

// Adds a node without a connector row, so the type name comes from the caller instead of being
// fixed to "connector". The check leaves out the private key and the networks, so either may be
// empty as far as it is concerned.
util::Status NodeAddExec(ConnectorOpsDeps& d, const util::Context& ctx, const NodeUpdateInput& in) {
  if (in.TunnelAddress.empty() || in.TypeName.empty() || in.PublicKey.empty()) {
    return util::fail("invalid input: missing required fields");
  }
  auto sealedKey = codec::Sm4EcbEncodeStr(in.PrivateKey);
  if (!sealedKey) return util::fail(sealedKey.error());
  return d.db.withConnection(ctx, [&](store::Connection& conn) -> util::Status {
    return asStatus(store::insert(conn, store::tables::node,
                                  nodeRow(in.TypeName, in.TunnelAddress, in.PublicKey, *sealedKey, in.ProxyNet)));
  });
}

// Deletes the node row alone; neither a connector row nor the live peer is touched here.
util::Status NodeDelExec(ConnectorOpsDeps& d, const util::Context& ctx, const std::string& tunnelAddress) {
  if (tunnelAddress.empty()) return util::fail("invalid input: tunnel address is empty");
  return d.db.withConnection(ctx, [&](store::Connection& conn) -> util::Status {
    return asStatus(store::remove(conn, store::tables::node, "\"tunnel_address\" = ?", {tunnelAddress}));
  });
}

// The handlers keep `d` by reference, so it must outlive their registration in `services`. A new
// method needs an entry here as well as its constant and its entry method.
void registerConnectorOps(cluster::Services& services, ConnectorOpsDeps& d) {
  using detail::registerExecutor;
  registerExecutor(services, kConnectorAdd, [&d](const util::Context& ctx, const ConnectorUpdateInput& in) {
    return ConnectorAddExec(d, ctx, in);
  });
  registerExecutor(services, kConnectorEdit, [&d](const util::Context& ctx, const ConnectorUpdateInput& in) {
    return ConnectorEditExec(d, ctx, in);
  });
  registerExecutor(services, kConnectorDelByID, [&d](const util::Context& ctx, const std::string& id) {
    return ConnectorDelByIDExec(d, ctx, id);
  });
  registerExecutor(services, kConnectorDelByTunAddr, [&d](const util::Context& ctx, const std::string& address) {
    return ConnectorDelByTunAddrExec(d, ctx, address);
  });
  registerExecutor(services, kNodeAdd, [&d](const util::Context& ctx, const NodeUpdateInput& in) {
    return NodeAddExec(d, ctx, in);
  });
  registerExecutor(services, kNodeDel, [&d](const util::Context& ctx, const std::string& address) {
    return NodeDelExec(d, ctx, address);
  });
}

// The input has to be complete before this call. The connector id, for one, is taken from it by
// the Exec, so servers that run the same call store the same id.
util::Status ConnectorsLogic::ConnectorAdd(const ConnectorUpdateInput& in) {
  return replicator_.SyncExec(kConnectorAdd, in);
}
util::Status ConnectorsLogic::ConnectorEdit(const ConnectorUpdateInput& in) {
  return replicator_.SyncExec(kConnectorEdit, in);
}
util::Status ConnectorsLogic::ConnectorDelByID(const std::string& id) {
  return replicator_.SyncExec(kConnectorDelByID, id);
}
util::Status ConnectorsLogic::ConnectorDelByTunAddr(const std::string& tunnelAddress) {
  return replicator_.SyncExec(kConnectorDelByTunAddr, tunnelAddress);
}
util::Status ConnectorsLogic::NodeAdd(const NodeUpdateInput& in) { return replicator_.SyncExec(kNodeAdd, in); }
util::Status ConnectorsLogic::NodeDel(const std::string& tunnelAddress) {
  return replicator_.SyncExec(kNodeDel, tunnelAddress);
}

}  // namespace veyra::ops
