// The secure-network interface as the system's network tools see it: the
// ip program where it can be found, ifconfig otherwise. Every command runs
// through the tunnel's process runner.
#pragma once

#include <string>

#include "util/error.hpp"
#include "util/process.hpp"

namespace veyra::tunnel {

// Whether the ip program can be found on the search path. Asked again at
// every step, since a package may come or go while the service runs.
bool ipPresent();

// Whether `ip link show dev <name>` finds the interface.
bool linkExists(util::ProcessRunner& runner, const std::string& name);

// `ip link add <name> type wireguard`: the command's result as the runner
// reported it, for the caller to fall back on the user-space path.
util::Result<util::ProcessResult> addKernelLink(util::ProcessRunner& runner, const std::string& name);

// Removes the interface: through ip when present (its failure ignored),
// otherwise by removing the configuration socket of the user-space device.
util::Status deleteLink(util::ProcessRunner& runner, const std::string& name);

// Sets the interface up ("tunnel did not exist" when ip does not find it).
util::Status setLinkUp(util::ProcessRunner& runner, const std::string& name);

// Adds `cidr` as an address of the interface ("wrong address" when it is
// no network).
util::Status addLinkAddress(util::ProcessRunner& runner, const std::string& name, const std::string& cidr);

}  // namespace veyra::tunnel
