// The user-space tunnel process ("veyra ts") as the server sees it:
// starting it with the TUN device and the configuration socket, and
// noticing when it ends. Its pid file is tunnel/pid_file.hpp.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "util/error.hpp"

namespace veyra::tunnel {

// Starts `exe ts <tunnelName>` with the TUN device on descriptor 3 and the
// listening configuration socket on 4, everything else closed and standard
// streams on /dev/null. Returns the child's pid. The child is reaped in the background,
// so it never lingers as a zombie whose pid the pid file still names, and
// its end is kept for waitTunnelProcessExit.
util::Result<pid_t> spawnTunnelService(const std::string& exe, const std::string& tunnelName, int tunFd,
                                       int uapiFd);

// The tunnel process to watch: the last one this process started, while the
// pid file still names it. Nothing when the tunnel runs in the kernel or the
// file names another process.
std::optional<pid_t> watchedTunnelProcess();

// Waits up to `limit` for the tunnel process `pid`, started by this
// process, to end: its wait status, or nothing while it runs. A pid this
// process never started is never reported as ended. Thread-safe.
std::optional<int> waitTunnelProcessExit(pid_t pid, std::chrono::milliseconds limit);

// "killed by signal 9", "exit status 1": a wait status in words.
std::string describeExit(int waitStatus);

}  // namespace veyra::tunnel
