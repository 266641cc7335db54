#include "tunnel/seams.hpp"

#include <mutex>

#include "wg/uapi.hpp"

namespace veyra::tunnel {
namespace {

std::mutex mu;
ConfigClientOpener opener;
util::ProcessRunner* runner = nullptr;

}  // namespace

void setConfigClientOpener(ConfigClientOpener o) {
  std::lock_guard lock(mu);
  opener = std::move(o);
}

void setProcessRunner(util::ProcessRunner* r) {
  std::lock_guard lock(mu);
  runner = r;
}

util::Result<std::unique_ptr<wg::ConfigClient>> openConfigClient() {
  ConfigClientOpener o;
  {
    std::lock_guard lock(mu);
    o = opener;
  }
  if (o) return o();
  return wg::openConfigClient(wg::kUapiDirectory);
}

util::ProcessRunner& processRunner() {
  std::lock_guard lock(mu);
  return runner ? *runner : util::systemProcessRunner();
}

}  // namespace veyra::tunnel
