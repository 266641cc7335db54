// What one process keeps for its whole life: its database and the records
// it holds in memory. The program's entry (main) makes them once; the
// command that runs opens the database into them, and the service's wiring
// (productionCollaborators) passes each on to the modules that read or
// change it. Nothing else reaches them; a test makes what it needs.
#pragma once

#include <memory>

#include "firewall/firewall.hpp"
#include "store/database.hpp"
#include "store/server_config.hpp"
#include "store/sysconf.hpp"
#include "tunnel/tunnel.hpp"
#include "tunnel/wg_config.hpp"

namespace veyra::daemon {

struct ProcessRecords {
  ProcessRecords() {
    stored.add(server);
    stored.add(node);
    stored.add(wgConfig);
  }
  ProcessRecords(const ProcessRecords&) = delete;
  ProcessRecords& operator=(const ProcessRecords&) = delete;

  // Set by store::Init in the command's first step; empty before.
  std::unique_ptr<store::Database> database;
  store::ServerConfigRecord server;
  store::NodeConfigRecord node;
  tunnel::WGConfigRecord wgConfig;
  // The tunnel of this process on that record: its device clients, runner,
  // device index and wanted peers.
  tunnel::Tunnel tunnel{wgConfig};
  // Read from the database by the firewall itself, not by store::Init.
  firewall::FirewallRecord firewall;
  // What store::Init saves at creation and loads at start: server, node and
  // wgConfig.
  store::RecordRegistry stored;
};

}  // namespace veyra::daemon
