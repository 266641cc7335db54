// The handlers wired to the process's own subsystems: its database, tunnel
// device, firewall record, and cluster (membership, waiting list,
// replicated operations).
#pragma once

#include "cluster/cluster.hpp"
#include "tunnel/wg_config.hpp"
#include "web/servers.hpp"

namespace veyra::web::handlers {

// Registers every route whose handler exists. `cluster`, `db` and
// `tunnelConfig` (the process's database and tunnel configuration record)
// must outlive the servers.
void registerRoutes(ServerRoutes& routes, cluster::Cluster& cluster, store::Database& db,
                    const tunnel::WGConfigRecord& tunnelConfig);

}  // namespace veyra::web::handlers
