// The server daemon: brings the server up in order (firewall, secure
// network, cluster listeners, periodic jobs, knock and web listeners), runs
// until SIGTERM or SIGINT, and tears it down again.
#pragma once

#include "daemon/process_records.hpp"
#include "initsys/definition.hpp"
#include "util/error.hpp"

namespace veyra::daemon {

// Runs the service through the init system's run loop. Returns the start
// error (the process then exits with status 1) or nothing once stopped.
// `records` must outlive the process's threads.
util::Status Run(const initsys::ServiceDefinition& definition, ProcessRecords& records);

}  // namespace veyra::daemon
