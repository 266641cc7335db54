// What the system service installer needs to know about the service.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace veyra::initsys {

// One value of `Option`: a switch, a number or a text.
using OptionValue = std::variant<bool, std::int64_t, std::string>;

struct ServiceDefinition {
  std::string Name = "veyra";  // service name and the file names derived from it
  std::string DisplayName = "veyra manager service";
  std::string Description =
      "veyra zero-trust network manager: secure network, access rules and cluster of one server";
  std::string UserName;                 // account to run as; empty: root
  std::vector<std::string> Arguments;   // after the executable; empty runs the service itself
  std::string Executable = "/usr/bin/veyra";  // made absolute; empty: the running executable
  // Init-system lines written as they stand.
  std::vector<std::string> Dependencies = {"After=network-online.target", "Wants=network-online.target"};
  std::string WorkingDirectory;
  std::string ChRoot;
  // Further settings by name: "UserService", "Restart", "LimitNOFILE",
  // "ReloadSignal", "PIDFile", "SuccessExitStatus", "LogOutput". Unset
  // names take their defaults.
  std::map<std::string, OptionValue> Option;
};

}  // namespace veyra::initsys
