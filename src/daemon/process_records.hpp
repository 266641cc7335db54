// The records one process keeps in memory. The program's entry
// (cli::Execute) makes them once and hands them by reference to the command
// that runs and, for the service, to its wiring (productionCollaborators),
// which passes each on to the modules that read or change it. Nothing else
// reaches them; a test makes the records it needs.
#pragma once

#include "tunnel/wg_config.hpp"

namespace veyra::daemon {

struct ProcessRecords {
  tunnel::WGConfigRecord wgConfig;
};

}  // namespace veyra::daemon
