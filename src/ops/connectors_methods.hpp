// The replicated connector and node methods: the names the executors are
// registered under and the entry methods fan out with. Kept apart from
// ops/connectors.hpp because they need the RPC layer's method templates;
// include this only where a method is called, registered or passed on.
#pragma once

#include <string>

#include "cluster/rpc.hpp"
#include "ops/connectors.hpp"

namespace veyra::ops {

inline const cluster::SyncMethod<ConnectorUpdateInput> kConnectorAdd{"ConnectorAdd"};
inline const cluster::SyncMethod<ConnectorUpdateInput> kConnectorEdit{"ConnectorEdit"};
inline const cluster::SyncMethod<std::string> kConnectorDelByID{"ConnectorDelByID"};
inline const cluster::SyncMethod<std::string> kConnectorDelByTunAddr{"ConnectorDelByTunAddr"};
inline const cluster::SyncMethod<NodeUpdateInput> kNodeAdd{"NodeAdd"};
inline const cluster::SyncMethod<std::string> kNodeDel{"NodeDel"};

}  // namespace veyra::ops
