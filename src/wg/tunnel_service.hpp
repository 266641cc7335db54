// The user-space tunnel process ("veyra ts"): the child that the server
// starts when the kernel has no WireGuard. It receives the TUN device as
// descriptor 3 and the listening configuration socket as descriptor 4, runs
// our WireGuard device on them and lives as long as its parent, the
// interface, or until SIGINT/SIGTERM. Also the pid file that lets the
// server find and end it.
#pragma once

#include <sys/types.h>

#include <string>

#include "util/error.hpp"

namespace veyra::wg {

// The descriptors the server hands to the child.
inline constexpr int kTunnelServiceTunFd = 3;
inline constexpr int kTunnelServiceUapiFd = 4;

inline constexpr char kUserPidFileName[] = "veyra_user.pid";

// Where the pid file goes: "<runDir>/veyra_user.pid" when `runDir` takes a
// test file, else in `tmpdir` (the TMPDIR variable), or "/tmp" when that is
// empty or null. The test writes "<runDir>/write_test" (mode 0644, "test")
// and removes it again; a `runDir` whose status cannot be read for another
// reason than absence is still tried.
std::string choosePidFilePath(const std::string& runDir, const char* tmpdir);

// Chooses the pid file path once for this process (from /var/run and
// $TMPDIR). Call at process start, before threads.
void registerPidFilePath();
// The path chosen by registerPidFilePath() (chosen on first use otherwise).
const std::string& pidFilePath();

// Removes the pid file. A failure other than "does not exist" is written
// to standard error ("Failed to remove pid file: ..."); otherwise the [WG]
// log says "pid file cleaned up".
void cleanUp();

// Starts a thread that waits on a pidfd of process `pid` (where the kernel
// has none, tests every second whether the number still exists); when the
// process has ended, writes "Parent process <pid> exited, veyra_user
// exiting" to standard error and ends this process with status 0, leaving
// the pid file.
void watchParent(pid_t pid);

// The body of "veyra ts <name>": drives the TUN device `tunnelName` that
// the parent created (the name only labels the log; the device itself is
// descriptor 3). Returns when the device closes (the interface was deleted), the
// configuration socket fails, or on SIGINT/SIGTERM when the parent is init;
// with a living parent SIGINT/SIGTERM end the process at once (status 0,
// pid file removed). Errors: "creat tun: <reason>", "failed to listen on
// uapi socket: <reason>".
util::Status TunnelService(const std::string& tunnelName);

}  // namespace veyra::wg
