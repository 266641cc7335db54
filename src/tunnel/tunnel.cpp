/*
 * Lends device clients under a fixed number of slots: a lease takes a slot, then an idle client or
 * a newly opened one, and its end gives both back.
 */
#include "tunnel/tunnel.hpp"

namespace veyra::tunnel {

ConfigClientPool::ConfigClientPool(ConfigClientOpener opener) : opener_(std::move(opener)) {}

ConfigClientLease::~ConfigClientLease() {
  // A moved-from lease has no pool, so each slot is released once.
  if (!pool_) return;
  if (client_) pool_->giveBack(std::move(client_));
  // Released after the client is back, so the caller this wakes can find it idle; a discarded
  // client frees its slot too.
  pool_->slots_.release();
}

void ConfigClientPool::giveBack(std::unique_ptr<wg::ConfigClient> client) {
  std::lock_guard lock(mu_);
  if (idle_.size() < kIdleClients) idle_.push_back(std::move(client));
}

util::Result<ConfigClientLease> ConfigClientPool::lease() {
  slots_.acquire();
  std::unique_ptr<wg::ConfigClient> client;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      client = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!client) {
    auto opened = open();
    if (!opened) {
      // No lease exists yet whose destructor would do this.
      slots_.release();
      return util::fail(opened.error());
    }
    client = std::move(*opened);
  }
  return ConfigClientLease(*this, std::move(client));
}

util::Result<std::unique_ptr<wg::ConfigClient>> ConfigClientPool::open() {
  if (opener_) return opener_();
  return wg::openConfigClient(wg::kUapiDirectory);
}

Tunnel::Tunnel(WGConfigRecord& config) : Tunnel(config, Seams{}) {}

Tunnel::Tunnel(WGConfigRecord& config, Seams seams)
    : config_(config),
      runner_(seams.runner ? *seams.runner : util::systemProcessRunner()),
      clients_(std::move(seams.openConfigClient)) {}

}  // namespace veyra::tunnel
