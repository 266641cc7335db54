// The two outside seams of the secure-network code: how a device call opens
// its WireGuard configuration client, and which runner starts the ip
// program. Both default to the real thing; unit tests swap in fakes.
#pragma once

#include <functional>
#include <memory>

#include "util/error.hpp"
#include "util/process.hpp"
#include "wg/config_client.hpp"

namespace veyra::tunnel {

using ConfigClientOpener = std::function<util::Result<std::unique_ptr<wg::ConfigClient>>()>;

// An empty opener restores the system's client (kernel netlink, else the
// configuration sockets under /var/run/wireguard).
void setConfigClientOpener(ConfigClientOpener opener);
// nullptr restores the system's runner. The runner must outlive its use.
void setProcessRunner(util::ProcessRunner* runner);

// A fresh client for one device call. Thread-safe.
util::Result<std::unique_ptr<wg::ConfigClient>> openConfigClient();
// The runner for route, link and hook commands. Thread-safe.
util::ProcessRunner& processRunner();

}  // namespace veyra::tunnel
