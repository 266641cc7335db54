// The real subsystems behind the service runner's collaborators.
#pragma once

#include "daemon/process_records.hpp"
#include "daemon/runner.hpp"

namespace veyra::daemon {

// The process's firewall, tunnel, cluster, knock and web servers, the
// "[管理]" logger and the process exit. Builds the process's cluster (the
// collaborators keep it alive). Call after the database and the records
// are loaded; `records` must outlive the collaborators.
Collaborators productionCollaborators(ProcessRecords& records);

}  // namespace veyra::daemon
