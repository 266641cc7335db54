// The pid file of the user-space tunnel process (its path chosen by
// wg::pidFilePath): written when the server starts the process, read to
// watch it, and the only way the server finds it again to end it.
#pragma once

#include <sys/types.h>

#include <optional>

#include "util/error.hpp"

namespace veyra::tunnel {

// The number in the pid file: nothing when there is no file, an error when
// its content is no process number.
util::Result<std::optional<pid_t>> readPidFile();

// Writes `pid` in decimal to the pid file ("failed to write PID file: %v").
util::Status writePidFile(pid_t pid);

// Sends SIGKILL to the process the pid file names and removes the file, but
// only when that process runs our tunnel service; a stale file naming any
// other process is removed and that process left alone. No file: nothing.
util::Status killUserProcess();

}  // namespace veyra::tunnel
