// What the heartbeat reports of the local tunnel device: its public key and
// the peers that are live, each with its address inside the secure network.
#pragma once

#include <chrono>

#include "cluster/heartbeat.hpp"
#include "tunnel/shared_read.hpp"
#include "util/error.hpp"
#include "util/net.hpp"
#include "wg/device_config.hpp"

namespace veyra::daemon {

// `pool` is the secure network's address range; a peer's tunnel address is
// the last of its allowed prefixes inside it ("" when none is). Peers
// without a handshake in the live window are left out.
cluster::TunnelState tunnelStateOf(const wg::DeviceSnapshot& device, const util::IpNet& pool,
                                   std::chrono::system_clock::time_point now);

// The heartbeat's tunnel status while the supervisor restarts the tunnel.
inline constexpr const char* kTunnelRestarting = "restarting";

// What the heartbeat reports: the device as tunnelStateOf sees it, or its
// read error (reported as "stop"); while `restarting`, kTunnelRestarting
// whether or not the new device can be read yet.
util::Result<cluster::TunnelState> tunnelReport(const util::Result<tunnel::SharedSnapshot>& device,
                                                const util::IpNet& pool, std::chrono::system_clock::time_point now,
                                                bool restarting);

}  // namespace veyra::daemon
