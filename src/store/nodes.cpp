/*
 * Reads node rows and tunnel addresses through the Database it is given and keeps no state of its
 * own. connectorProxyNets builds on nodesOfType and parses the networks after that read has ended.
 * The first failed read ends a call with its error, so a caller gets no partial result.
 */
#include "store/nodes.hpp"

#include <iterator>

#include "store/dao.hpp"
#include "store/proxy_net.hpp"

namespace veyra::store {

util::Result<std::vector<Node>> nodesOfType(Database& db, const util::Context& ctx, std::string_view typeName) {
  std::vector<Node> out;
  auto st = db.withConnection(ctx, [&](Connection& conn) -> util::Status {
    auto rows = select(conn, tables::node, "\"type_name\" = ?", {SqlValue(std::string(typeName))}, "ORDER BY rowid");
    if (!rows) return util::fail(rows.error());
    // The callback can return only a status, so the rows leave through the captured vector.
    out = std::move(*rows);
    return util::ok();
  });
  if (!st) return util::fail(st.error());
  return out;
}

util::Result<std::vector<std::string>> connectorProxyNets(Database& db, const util::Context& ctx) {
  auto connectors = nodesOfType(db, ctx, "connector");
  if (!connectors) return util::fail(connectors.error());
  std::vector<std::string> out;
  for (const auto& node : *connectors) {
    auto nets = nodeProxyNets(node.TunnelAddress, node.ProxyNet);
    out.insert(out.end(), std::make_move_iterator(nets.networks.begin()),
               std::make_move_iterator(nets.networks.end()));
  }
  return out;
}

util::Result<std::set<std::string>> usedTunnelAddresses(Database& db, const util::Context& ctx) {
  // A set, because an address held by both an asset and its node row is read twice but must count
  // once.
  std::set<std::string> used;
  // Assets and connectors hold a node row of the same address; their own
  // rows are read too, so that one whose node row went keeps its address.
  for (auto sql : {R"(SELECT tunnel_address FROM "user")", R"(SELECT tunnel_address FROM "node")",
                   R"(SELECT tunnel_address FROM "asset")", R"(SELECT tunnel_address FROM "connector")"}) {
    auto rows = db.query(ctx, sql);
    if (!rows) return util::fail(rows.error());
    for (const auto& row : *rows) {
      if (!row.empty()) used.insert(sqlText(row[0]));
    }
  }
  return used;
}

}  // namespace veyra::store
