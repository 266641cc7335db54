// What one process keeps for its whole life: its database and the records
// it holds in memory. The program's entry (main) makes them once; the
// command that runs opens the database into them, and the service's wiring
// (productionCollaborators) passes each on to the modules that read or
// change it. Nothing else reaches them; a test makes what it needs.
#pragma once

#include <memory>

#include "store/database.hpp"
#include "tunnel/tunnel.hpp"
#include "tunnel/wg_config.hpp"

namespace veyra::daemon {

struct ProcessRecords {
  // Set by store::Init in the command's first step; empty before.
  std::unique_ptr<store::Database> database;
  tunnel::WGConfigRecord wgConfig;
  // The tunnel of this process on that record: its device clients, runner,
  // device index and wanted peers.
  tunnel::Tunnel tunnel{wgConfig};
};

}  // namespace veyra::daemon
