// A file beside the tunnel process's pid file that says the daemon is
// restarting its tunnel, for `veyra status`, which runs as a process of its
// own. It holds the daemon's pid, so a marker left by a daemon that died
// meanwhile says nothing.
#pragma once

#include <string>

namespace veyra::tunnel {

// The marker's path: "veyra_tunnel.restarting" in the pid file's directory.
std::string restartMarkerPath();

// Sets (with this process's pid) or removes the marker. Best effort: a
// failure only costs `veyra status` its hint.
void markTunnelRestarting(bool restarting);

// True while a living process has marked its tunnel as restarting.
bool tunnelRestartMarked();

}  // namespace veyra::tunnel
