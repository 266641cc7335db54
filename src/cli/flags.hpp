// The install flags and the checks that run before a command.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "store/server_config.hpp"
#include "util/error.hpp"
#include "util/net.hpp"

namespace CLI {
class App;
}

namespace veyra::cli {

// Flag values that do not land in the server record directly.
struct InstallFlags {
  std::vector<std::string> servers;  // "id:ip" items
};

// Declares scode/s, id/i, ip, advertise-address/a and servers on `command`,
// writing into `server` and `flags`. The record's current values are the
// defaults.
void addInstallFlags(CLI::App& command, store::cServer& server, InstallFlags& flags);

// "need root permission" unless the real user id is 0.
util::Status checkRoot();

// Completes the server settings after the flags were read: cluster address
// (from `defaultAddress` when empty), the registry list from `servers`, the
// own registry entry, the advertise address, the installation id, and the
// server's tunnel address (100.100.100.<low 8 bits of the cluster id>).
util::Status parseFlags(store::cServer& server, util::IpAddr& tunnelIP, const std::vector<std::string>& servers,
                        const std::function<util::Result<std::string>()>& defaultAddress);

}  // namespace veyra::cli
