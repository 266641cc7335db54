// The two outside seams of the secure-network code: how a device call opens
// its WireGuard configuration client, and which runner starts the ip
// program. Both default to the real thing; unit tests swap in fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "util/error.hpp"
#include "util/process.hpp"
#include "wg/config_client.hpp"

namespace veyra::tunnel {

using ConfigClientOpener = std::function<util::Result<std::unique_ptr<wg::ConfigClient>>()>;

// An empty opener restores the system's client (kernel netlink, else the
// configuration sockets under /var/run/wireguard).
void setConfigClientOpener(ConfigClientOpener opener);
// nullptr restores the system's runner. The runner must outlive its use.
void setProcessRunner(util::ProcessRunner* runner);

// A fresh client for one device call. Thread-safe.
util::Result<std::unique_ptr<wg::ConfigClient>> openConfigClient();

// A client lent for one device call from the process's few idle ones, so
// that the connection each keeps to the device is reused instead of opened
// per call (a login made three or four). Goes back when the lease ends;
// one lent before the opener changed is dropped instead. Thread-safe.
class ConfigClientLease {
 public:
  ConfigClientLease(std::unique_ptr<wg::ConfigClient> client, std::uint64_t generation)
      : client_(std::move(client)), generation_(generation) {}
  ConfigClientLease(ConfigClientLease&&) noexcept = default;
  ConfigClientLease& operator=(ConfigClientLease&&) = delete;
  ConfigClientLease(const ConfigClientLease&) = delete;
  ConfigClientLease& operator=(const ConfigClientLease&) = delete;
  ~ConfigClientLease();

  wg::ConfigClient* operator->() const { return client_.get(); }
  // A client whose call failed may hold a broken connection: not returned.
  void discard() { client_.reset(); }

 private:
  std::unique_ptr<wg::ConfigClient> client_;
  std::uint64_t generation_;
};
util::Result<ConfigClientLease> leaseConfigClient();
// The runner for route, link and hook commands. Thread-safe.
util::ProcessRunner& processRunner();

}  // namespace veyra::tunnel
