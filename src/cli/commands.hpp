// The command tree: parses the process arguments, runs the chosen command's
// pre-step and main step, and reports failures as "Error: <text>" followed by
// the command's usage on standard error.
#pragma once

#include "daemon/process_records.hpp"

namespace veyra::cli {

// Runs one invocation and returns the process exit status. `records` are
// the process's own (see prepareProcess); the service keeps using them
// after this returns.
int Execute(int argc, char** argv, daemon::ProcessRecords& records);

}  // namespace veyra::cli
