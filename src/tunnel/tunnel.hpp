// The secure-network tunnel of one process: its configuration record and
// what every device and route call reaches besides it. The configuration
// client opener with its pool of idle clients, the runner of the ip
// program, the index of the device's peers and the peers wanted on it. The
// program's wiring makes one and hands it to whatever changes the tunnel;
// a test makes its own with fakes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <utility>
#include <vector>

#include "tunnel/desired_peers.hpp"
#include "tunnel/device_index.hpp"
#include "tunnel/shared_read.hpp"
#include "tunnel/wg_config.hpp"
#include "util/error.hpp"
#include "util/process.hpp"
#include "wg/config_client.hpp"
#include "wg/uapi.hpp"

namespace veyra::tunnel {

// How old a shared full read of the device may be when a periodic job
// takes it. The staleness is harmless: a peer is live for 180 s after its
// handshake, and a view one second old judges a handshake at most a
// second late, as a pass that ran a second earlier would have; a client
// logged in here is on the waiting list for its first 15 s, so a read
// from before its first handshake does not drop it. Changes this process
// makes start a new read (shared_read.hpp), and whatever else changed is
// seen by the next pass, 3 s on.
inline constexpr std::chrono::milliseconds kSharedReadAge{1000};

using ConfigClientOpener = std::function<util::Result<std::unique_ptr<wg::ConfigClient>>()>;

class ConfigClientPool;

// A client lent for one device call. Goes back to its pool when the lease
// ends; the pool must outlive it.
class ConfigClientLease {
 public:
  ConfigClientLease(ConfigClientLease&& other) noexcept
      : pool_(std::exchange(other.pool_, nullptr)), client_(std::move(other.client_)) {}
  ConfigClientLease& operator=(ConfigClientLease&&) = delete;
  ConfigClientLease(const ConfigClientLease&) = delete;
  ConfigClientLease& operator=(const ConfigClientLease&) = delete;
  ~ConfigClientLease();

  wg::ConfigClient* operator->() const { return client_.get(); }
  // A client whose call failed may hold a broken connection: not returned.
  void discard() { client_.reset(); }

 private:
  friend class ConfigClientPool;
  ConfigClientLease(ConfigClientPool& pool, std::unique_ptr<wg::ConfigClient> client)
      : pool_(&pool), client_(std::move(client)) {}

  ConfigClientPool* pool_;
  std::unique_ptr<wg::ConfigClient> client_;
};

// The process's device calls and the few idle clients kept between them,
// so that the connection each keeps to the device is reused instead of
// opened per call (a login made three or four). Thread-safe.
class ConfigClientPool {
 public:
  // An empty opener gives the system's client (kernel netlink, else the
  // configuration sockets under /var/run/wireguard).
  explicit ConfigClientPool(ConfigClientOpener opener);

  // Waits for a device-call slot, then lends an idle client or opens one.
  // The user-space device serves the process that started it on
  // kUapiReservedConnections connections and turns any beyond them away
  // (EBUSY, or a closed socket mid-write); a burst of logins makes two or
  // three calls each, so the calls queue here instead of failing there. A
  // kernel device answers as fast as the wait costs.
  util::Result<ConfigClientLease> lease();

 private:
  friend class ConfigClientLease;
  // Idle clients kept: as many as the device keeps connections for this
  // process, so that no kept connection takes a slot meant for someone else.
  static constexpr std::size_t kIdleClients = wg::kUapiReservedConnections;

  void giveBack(std::unique_ptr<wg::ConfigClient> client);
  util::Result<std::unique_ptr<wg::ConfigClient>> open();

  ConfigClientOpener opener_;
  std::counting_semaphore<wg::kUapiReservedConnections> slots_{wg::kUapiReservedConnections};
  std::mutex mu_;
  std::vector<std::unique_ptr<wg::ConfigClient>> idle_;
};

class Tunnel {
 public:
  // The two outside seams; both default to the real thing.
  struct Seams {
    ConfigClientOpener openConfigClient;    // empty: the system's client
    util::ProcessRunner* runner = nullptr;  // nullptr: the system's runner; must outlive the tunnel
  };

  // The real seams.
  explicit Tunnel(WGConfigRecord& config);
  Tunnel(WGConfigRecord& config, Seams seams);
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  WGConfigRecord& config() { return config_; }
  const WGConfigRecord& config() const { return config_; }
  // For route, link and hook commands.
  util::ProcessRunner& runner() const { return runner_; }
  ConfigClientPool& clients() { return clients_; }
  // What this process knows of the device TunnelName (device_index.hpp).
  DeviceIndex& deviceIndex() { return index_; }
  // The peers this process put on the device and wants there; every peer
  // function of peers.hpp records into it (desired_peers.hpp).
  DesiredPeers& desiredPeers() { return desired_; }
  // The full read the periodic jobs share (shared_read.hpp, RecentDevice).
  SharedDeviceRead& sharedRead() { return sharedRead_; }

 private:
  WGConfigRecord& config_;
  util::ProcessRunner& runner_;
  ConfigClientPool clients_;
  DeviceIndex index_;
  DesiredPeers desired_;
  SharedDeviceRead sharedRead_{kSharedReadAge};
};

}  // namespace veyra::tunnel
