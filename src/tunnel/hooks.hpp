// The interface's hook scripts (pre-up, post-up, pre-down, post-down): the
// one place a shell runs, since a hook is a script the operator wrote.
#pragma once

#include <string>

#include "util/error.hpp"
#include "util/process.hpp"

namespace veyra::tunnel {

// Runs `script` with bash through `runner` (the tunnel's); an empty
// script does nothing. A failure (its text the script's output) is wrapped
// in `prefix`; on success `logLine`, when given, is logged with the script.
util::Status runHook(util::ProcessRunner& runner, const std::string& script, const char* prefix, const char* logLine);

}  // namespace veyra::tunnel
