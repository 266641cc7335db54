// The handlers wired to the process's own subsystems: its database, tunnel
// device, firewall record, and cluster (membership, waiting list,
// replicated operations).
#pragma once

#include "cluster/cluster.hpp"
#include "web/servers.hpp"

namespace veyra::tunnel {
class Tunnel;
}  // namespace veyra::tunnel

namespace veyra::firewall {
class FirewallRecord;
}  // namespace veyra::firewall

namespace veyra::web::handlers {

// Registers every route whose handler exists. `cluster`, `db`, `tunnel`,
// `server` and `firewallRecord` (the process's database, tunnel, and server
// and firewall records) must outlive the servers.
void registerRoutes(ServerRoutes& routes, cluster::Cluster& cluster, store::Database& db, tunnel::Tunnel& tunnel,
                    const store::ConfigRecord<store::cServer>& server, const firewall::FirewallRecord& firewallRecord);

}  // namespace veyra::web::handlers
