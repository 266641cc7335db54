// Who is online: the cache of the last heartbeat status per cluster id,
// each entry expiring 9 s after it was last written, and the waiting list
// of freshly handed-out client keys (15 s). Both take their clock from the
// caller so that expiry can be tested at exact boundaries.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cluster/status.hpp"
#include "util/error.hpp"

namespace veyra::cluster {

using SteadyClock = std::chrono::steady_clock;
using NowFn = std::function<SteadyClock::time_point()>;

inline constexpr auto kOnlineWindow = std::chrono::seconds(9);
inline constexpr auto kWaitingWindow = std::chrono::seconds(15);

// Thread-safe. Reads never return an expired entry.
class OnlineCache {
 public:
  explicit OnlineCache(NowFn now = SteadyClock::now) : now_(std::move(now)) {}

  // The outcome of offering a heartbeat status to the cache.
  enum class Put { Added, Refreshed, UuidMismatch };
  // A live entry of the same id with another uuid is kept (and keeps
  // ageing); otherwise the status is stored with a fresh 9 s expiry. A
  // status whose online list travels out of line (peersOutOfLine) keeps
  // the list the entry holds (none for a new entry) until putPeers.
  Put put(const ServerStatus& status);

  // The online list of the live entry `clusterId` when it is not the one
  // its last status announced (by digest): what to fetch. nullopt when the
  // entry is gone or holds the announced list.
  std::optional<std::string> stalePeers(std::int64_t clusterId) const;
  // Takes a fetched list for the live entry of `clusterId` and `uuid`; false
  // (nothing changed) when that entry is gone or belongs to another uuid.
  bool putPeers(std::int64_t clusterId, const std::string& uuid, OnlinePeerList list);

  // Copies of the live entries, in cluster-id order; with `excludeId` set
  // the entry of that id is left out. Without `withPeers` their online
  // lists stay empty: a login needs the servers, not their thousands of
  // peers copied.
  std::vector<ServerStatus> list(std::optional<std::int64_t> excludeId = std::nullopt, bool withPeers = true) const;

 private:
  struct Entry {
    ServerStatus status;  // its OnlinePeers empty: they are in `peers`
    std::vector<OnlinePeer> peers;
    std::string heldDigest;  // of peers
    SteadyClock::time_point expires;
  };
  NowFn now_;
  mutable std::mutex mu_;
  std::map<std::int64_t, Entry> entries_;
};

// Thread-safe set of public keys with a 15 s life each.
class WaitingList {
 public:
  explicit WaitingList(NowFn now = SteadyClock::now) : now_(std::move(now)) {}
  void add(const std::string& publicKey);
  bool contains(const std::string& publicKey) const;

 private:
  NowFn now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, SteadyClock::time_point> keys_;
  std::deque<std::pair<SteadyClock::time_point, std::string>> order_;  // by expiry
};

}  // namespace veyra::cluster
