// The command tree: parses the process arguments, runs the chosen command's
// pre-step and main step, and reports failures as "Error: <text>" followed by
// the command's usage on standard error.
#pragma once

namespace veyra::cli {

// Runs one invocation and returns the process exit status.
int Execute(int argc, char** argv);

}  // namespace veyra::cli
