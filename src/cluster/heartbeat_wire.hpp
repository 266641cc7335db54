// What one heartbeat datagram may be: the seal under the cluster key (data
// key and server security code, codec::clusterSealKey), the caps on what a
// status announces and on how far a received one grows the registry list,
// and the datagram size those caps allow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/status.hpp"
#include "util/error.hpp"

namespace veyra::cluster {

// Registry entries a server keeps. Every server sends a datagram to every
// entry each 3 s and every replicated call fans out to each of them, so a
// cluster far beyond a few dozen servers does not work anyway; the cap
// keeps a peer that knows the code from growing every registry without
// bound, and keeps the announced list inside one datagram.
inline constexpr std::size_t kRegistryMaxEntries = 64;
// Registry entries one heartbeat may add. A server joining brings itself
// and the few servers it was installed with; two networks being merged
// take a few rounds of 3 s more, and one bad datagram adds at most this.
inline constexpr std::size_t kRegistryAdditionsPerHeartbeat = 8;
// Online peers one status lists. Those beyond it are left out of the
// announcement (other servers add them to their devices only once they
// are listed); the cap keeps the datagram within UDP's 64 KiB. Clusters
// with thousands of online clients need a different carrier than one
// datagram per server and round; raising this is bounded by that.
inline constexpr std::size_t kHeartbeatOnlinePeersMax = 512;

// Wire-size budgets behind the datagram limit (MessagePack, before sealing):
// one registry entry (map, two keys, an integer of any width, an IPv6 text
// at most); one online peer (map, two keys, a Base64 key of 44 characters,
// an IPv4 prefix text); everything else of a status (flags, ids, addresses,
// host metrics with a few disks, the list headers).
inline constexpr std::size_t kRegistryEntryWireMax = 72;
inline constexpr std::size_t kOnlinePeerWireMax = 96;
inline constexpr std::size_t kStatusFixedWireMax = 4096;
// The largest heartbeat a server sends and a receiver reads whole: the
// budgets at their caps plus a full block of padding (about 54 KiB). A
// longer datagram is no status of ours and is dropped unread.
inline constexpr std::size_t kHeartbeatDatagramMax = kStatusFixedWireMax + kRegistryMaxEntries * kRegistryEntryWireMax +
                                                     kHeartbeatOnlinePeersMax * kOnlinePeerWireMax + 16;
static_assert(kHeartbeatDatagramMax <= 65507, "a heartbeat must fit one IPv4 UDP datagram");

// The status sealed under the key derived from `serverSecurityCode`.
util::Result<std::string> sealHeartbeat(const ServerStatus& status, std::string_view serverSecurityCode);
// Opens a datagram sealed under the key of `serverSecurityCode` and checks
// that it carries that code; a datagram of another network (or of an
// outsider who knows only the data key) fails to open. Errors as
// codec::DecodeData, or "security code mismatch"; `status` is only
// written on success.
util::Status openHeartbeat(std::string_view datagram, std::string_view serverSecurityCode, ServerStatus& status);

// The status as it may be announced: online peers cut to their cap, the
// registry list to its cap (the sender's own entry kept).
ServerStatus announced(ServerStatus status);

// What a received registry list did to the local one.
struct RegistryMerge {
  std::size_t added = 0;
  bool listTooLong = false;   // the offered list exceeds kRegistryMaxEntries: not taken at all
  std::size_t overCap = 0;     // new entries left out: the local list is full
  std::size_t overBatch = 0;   // new entries left out: kRegistryAdditionsPerHeartbeat reached
  std::size_t invalid = 0;     // entries with an id below 1 or an address that is no IP
  bool capHit() const { return listTooLong || overCap > 0 || overBatch > 0; }
};

// Appends the offered entries whose cluster id `local` lacks, within the
// caps, in the offered order.
RegistryMerge mergeRegistry(std::vector<RegistryServerInfo>& local, const std::vector<RegistryServerInfo>& offered);

}  // namespace veyra::cluster
