// The handlers wired to the process's own subsystems: its database, tunnel
// device, firewall record, and cluster (membership, waiting list,
// replicated operations).
#pragma once

#include "cluster/cluster.hpp"
#include "firewall/firewall.hpp"
#include "store/server_config.hpp"
#include "tunnel/wg_config.hpp"
#include "web/servers.hpp"

namespace veyra::web::handlers {

// Registers every route whose handler exists. `cluster`, `db`,
// `tunnelConfig`, `server` and `firewallRecord` (the process's database and
// its tunnel configuration, server and firewall records) must outlive the
// servers.
void registerRoutes(ServerRoutes& routes, cluster::Cluster& cluster, store::Database& db,
                    const tunnel::WGConfigRecord& tunnelConfig, const store::ConfigRecord<store::cServer>& server,
                    const firewall::FirewallRecord& firewallRecord);

}  // namespace veyra::web::handlers
