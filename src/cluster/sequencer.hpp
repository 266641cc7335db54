// The rules that give every replicated operation one place in one order:
// which server sequences the operations (the same choice on every server
// that sees the same heartbeats), whether enough of the registry is online
// for an operation to go ahead, and the digest that chains the entries of
// the configuration log so that two servers can tell whether their logs
// agree. Pure functions; no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/status.hpp"

namespace veyra::cluster {

// What an operation answers when the registry holds three or more servers
// and no more than half of them are online.
inline constexpr std::string_view kMajorityOfflineText = "集群多数服务器不在线";

// The sequencer: the active online server with the lowest cluster id.
// None when no online server is active.
std::optional<ServerStatus> chooseSequencer(const std::vector<ServerStatus>& online);

// With three or more registry servers, true only when more than half of
// them are online; with one or two, always true (a pair cannot tell a
// partition from a crash, and refusing would stop the survivor).
bool majorityOnline(const std::vector<RegistryServerInfo>& registry, const std::vector<ServerStatus>& online);

// The digest of entry `id` (lower-case hex SHA-256) over the previous
// entry's digest ("" before the first), the number, the method and the
// argument as stored (its sealed text), so that equal digests at one
// number mean equal logs up to there.
std::string chainDigest(std::string_view previous, std::int64_t id, std::string_view method,
                        std::string_view storedArg);

}  // namespace veyra::cluster
