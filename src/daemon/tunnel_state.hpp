// What the heartbeat reports of the local tunnel device: its public key and
// the peers that are live, each with its address inside the secure network.
#pragma once

#include <chrono>

#include "cluster/heartbeat.hpp"
#include "util/net.hpp"
#include "wg/device_config.hpp"

namespace veyra::daemon {

// `pool` is the secure network's address range; a peer's tunnel address is
// the last of its allowed prefixes inside it ("" when none is). Peers
// without a handshake in the live window are left out.
cluster::TunnelState tunnelStateOf(const wg::DeviceSnapshot& device, const util::IpNet& pool,
                                   std::chrono::system_clock::time_point now);

}  // namespace veyra::daemon
