// Shared by the installers: running the init system's commands, files under
// the host's root prefix, and the run loop.
#pragma once

#include <string>
#include <vector>

#include "initsys/service.hpp"

namespace veyra::initsys::detail {

util::ProcessRunner& runnerOf(const Host& host);

// Runs argv; its output as text. Fails with "%q failed: %v" when it could
// not be started, or with "exit status N" (code N) when it exits non-zero.
util::Result<std::string> runCommand(const Host& host, const std::vector<std::string>& argv);

// root + path.
std::string hostPath(const Host& host, const std::string& path);
bool pathExists(const std::string& path);

// Creates `path` exclusively with `mode` and writes `text`; an existing
// file fails with "Init already exists: <path>".
util::Status writeNewFile(const std::string& path, const std::string& text, unsigned mode);
// "remove <path>: <reason>".
util::Status removeFile(const std::string& path);

// The run loop shared by every init system.
util::Status runLoop(Runner* runner);

}  // namespace veyra::initsys::detail
