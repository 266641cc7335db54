// The handlers wired to the process's own subsystems: its database, tunnel
// device, firewall record, and cluster (membership, waiting list,
// replicated operations).
#pragma once

#include "cluster/cluster.hpp"
#include "web/servers.hpp"

namespace veyra::tunnel {
class Tunnel;
}  // namespace veyra::tunnel

namespace veyra::web::handlers {

// Registers every route whose handler exists. `cluster`, `db` and `tunnel`
// (the process's database and tunnel) must outlive the servers.
void registerRoutes(ServerRoutes& routes, cluster::Cluster& cluster, store::Database& db,
                    tunnel::Tunnel& tunnel);

}  // namespace veyra::web::handlers
