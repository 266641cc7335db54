// The install flags and the checks that run before a command.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cmdline/command_line.hpp"
#include "store/server_config.hpp"
#include "util/error.hpp"
#include "util/net.hpp"

namespace veyra::cli {

// Flag values that do not land in the server record directly.
struct InstallFlags {
  std::vector<std::string> servers;  // "id:ip" items
  bool securityCodeGiven = false;    // --scode was on the command line
};

// The length of a generated server security code (that of the build's
// default): 26 letters and digits, about 154 bits.
inline constexpr std::size_t kServerSecurityCodeLength = 26;

// Declares scode/s, id/i, ip, advertise-address/a and servers on `command`,
// writing into `server` and `flags`. The record's current values are the
// defaults.
void addInstallFlags(cmdline::Command& command, store::cServer& server, InstallFlags& flags);

// A fresh random server security code of kServerSecurityCodeLength
// letters and digits, from the system's secure source.
std::string newServerSecurityCode();

// Keeps the code given with --scode (an empty one fails with "server
// security code empty"); without the flag, puts a fresh random code in
// place, so that no network runs on the code built into every binary. A
// database that already exists keeps its stored code all the same.
util::Status chooseServerSecurityCode(store::cServer& server, const InstallFlags& flags);

// "need root permission" unless the real user id is 0.
util::Status checkRoot();

// Completes the server settings after the flags were read: cluster address
// (from `defaultAddress` when empty), the registry list from `servers`, the
// own registry entry, the advertise address, the installation id, and the
// server's tunnel address (100.100.100.<low 8 bits of the cluster id>).
util::Status parseFlags(store::cServer& server, util::IpAddr& tunnelIP, const std::vector<std::string>& servers,
                        const std::function<util::Result<std::string>()>& defaultAddress);

}  // namespace veyra::cli
