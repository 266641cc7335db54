/*
 * Passes a script to bash as one argument through the given runner and turns a failure into a
 * prefixed error, logging successes only.
 */
#include "tunnel/hooks.hpp"

#include "log/logger.hpp"
#include "util/process.hpp"

namespace veyra::tunnel {

util::Status runHook(util::ProcessRunner& runner, const std::string& script, const char* prefix, const char* logLine) {
  if (script.empty()) return util::ok();
  auto run = util::runChecked(runner, {"bash", "-c", script});
  if (!run) return util::failWrap(prefix, run.error());
  if (logLine) logs::wg().println(logLine, script);
  return util::ok();
}

}  // namespace veyra::tunnel
