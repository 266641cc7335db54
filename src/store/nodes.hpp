// Data access for the members of the secure network as a whole: the `node`
// rows by type and the tunnel addresses users and nodes hold. Each call
// runs its statements on their own, outside any transaction.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/model.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace veyra::store {

class Database;

// The `node` rows of type `typeName` ("connector", ...), in table order.
util::Result<std::vector<Node>> nodesOfType(Database& db, const util::Context& ctx, std::string_view typeName);

// The proxy networks of every connector node, in row order; entries that
// do not parse are left out with a warning (see nodeProxyNets).
util::Result<std::vector<std::string>> connectorProxyNets(Database& db, const util::Context& ctx);

// The tunnel addresses of every user, node, asset and connector, as stored
// ("a.b.c.d/32");
// a NULL address is "".
util::Result<std::set<std::string>> usedTunnelAddresses(Database& db, const util::Context& ctx);

}  // namespace veyra::store
