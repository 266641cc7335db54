#include "tunnel/seams.hpp"

#include <mutex>
#include <vector>

#include "tunnel/device_index.hpp"
#include "wg/uapi.hpp"

namespace veyra::tunnel {
namespace {

std::mutex mu;
ConfigClientOpener opener;
util::ProcessRunner* runner = nullptr;
// Idle clients kept: as many as the device keeps connections for this
// process, so that no kept connection takes a slot meant for someone else.
constexpr std::size_t kIdleClients = wg::kUapiReservedConnections;
std::vector<std::unique_ptr<wg::ConfigClient>> idle;
std::uint64_t generation = 0;  // bumped when the opener changes

}  // namespace

void setConfigClientOpener(ConfigClientOpener o) {
  std::vector<std::unique_ptr<wg::ConfigClient>> dropped;
  std::lock_guard lock(mu);
  opener = std::move(o);
  dropped.swap(idle);
  ++generation;
  // Another opener is another device: what the index knew is not its.
  deviceIndex().invalidate();
}

ConfigClientLease::~ConfigClientLease() {
  if (!client_) return;
  std::lock_guard lock(mu);
  if (generation_ == generation && idle.size() < kIdleClients) idle.push_back(std::move(client_));
}

util::Result<ConfigClientLease> leaseConfigClient() {
  std::uint64_t current = 0;
  {
    std::lock_guard lock(mu);
    current = generation;
    if (!idle.empty()) {
      auto client = std::move(idle.back());
      idle.pop_back();
      return ConfigClientLease(std::move(client), current);
    }
  }
  auto client = openConfigClient();
  if (!client) return util::fail(client.error());
  return ConfigClientLease(std::move(*client), current);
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
