// The service definition files of each init system, generated from a
// ServiceDefinition. Separate from the installers so their settings can be
// checked line by line without an init system on the machine.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "initsys/definition.hpp"

namespace veyra::initsys {

// `value` in double quotes, inner double quotes escaped with a backslash.
std::string cmd(std::string_view value);
// Every space of `value` replaced by "\x20" (systemd's path escaping).
std::string cmdEscape(std::string_view value);

using UpstartVersion = std::array<int, 3>;

// The major version in `systemctl --version` output ("systemd ([0-9]+)").
std::optional<int> parseSystemdVersion(std::string_view output);
// The version in `initctl --version` output ("initctl (upstart X.Y.Z)").
std::optional<UpstartVersion> parseUpstartVersion(std::string_view output);

// Each takes the absolute executable path; an unknown version counts as a
// recent one.
std::string systemdUnit(const ServiceDefinition& definition, const std::string& executable,
                        std::optional<int> systemdVersion);
std::string upstartJob(const ServiceDefinition& definition, const std::string& executable,
                       std::optional<UpstartVersion> version);
std::string openrcScript(const ServiceDefinition& definition, const std::string& executable);
std::string sysvScript(const ServiceDefinition& definition, const std::string& executable);

// Option values with their defaults applied.
bool optionBool(const ServiceDefinition& definition, const std::string& name, bool fallback);
// The option as text ("" when unset and `fallback` is empty); numbers are
// written in decimal.
std::string optionText(const ServiceDefinition& definition, const std::string& name,
                       const std::string& fallback = "");

}  // namespace veyra::initsys
