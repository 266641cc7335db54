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
// Online peers a heartbeat lists in full. A longer list travels as its
// count and digest only, and receivers fetch it over RPC
// (OnlinePeersHandle); 16 entries keep a typical status near 2 KiB, within
// what even a reader of 4096-byte datagrams takes.
inline constexpr std::size_t kHeartbeatInlinePeersMax = 16;
// Online peers a list fetched over RPC may hold: every address of the
// secure network's /16. About 100 bytes each, far below the RPC frame
// limit; a longer reply is no list of ours.
inline constexpr std::size_t kOnlinePeerListMax = 65536;
// Online peers a heartbeat of an earlier build listed in full (before the
// list went out of line). The receive buffer still takes such a datagram.
inline constexpr std::size_t kLegacyHeartbeatPeersMax = 512;

// Wire-size budgets behind the datagram limit (MessagePack, before sealing):
// one registry entry (map, two keys, an integer of any width, an IPv6 text
// at most); one online peer (map, two keys, a Base64 key of 44 characters,
// an IPv4 prefix text); everything else of a status (flags, ids, addresses,
// host metrics with a few disks, the list headers, the list's count and
// digest).
inline constexpr std::size_t kRegistryEntryWireMax = 72;
inline constexpr std::size_t kOnlinePeerWireMax = 96;
inline constexpr std::size_t kStatusFixedWireMax = 4096;
// Sealing adds at most one block of padding.
inline constexpr std::size_t kSealOverheadMax = 16;
// The largest heartbeat this build sends, whatever the number of peers.
inline constexpr std::size_t kHeartbeatSendMax = kStatusFixedWireMax + kRegistryMaxEntries * kRegistryEntryWireMax +
                                                 kHeartbeatInlinePeersMax * kOnlinePeerWireMax + kSealOverheadMax;
// The largest heartbeat a receiver reads whole: what an earlier build sent
// with its full list (about 54 KiB). A longer datagram is no status of ours
// and is dropped unread.
inline constexpr std::size_t kHeartbeatDatagramMax = kStatusFixedWireMax + kRegistryMaxEntries * kRegistryEntryWireMax +
                                                     kLegacyHeartbeatPeersMax * kOnlinePeerWireMax + kSealOverheadMax;
static_assert(kHeartbeatSendMax <= kHeartbeatDatagramMax, "every heartbeat sent must be read whole");
static_assert(kHeartbeatDatagramMax <= 65507, "a heartbeat must fit one IPv4 UDP datagram");

// The status sealed under the key derived from `serverSecurityCode`.
util::Result<std::string> sealHeartbeat(const ServerStatus& status, std::string_view serverSecurityCode);
// Opens a datagram sealed under the key of `serverSecurityCode` and checks
// that it carries that code; a datagram of another network (or of an
// outsider who knows only the data key) fails to open. Errors as
// codec::DecodeData, or "security code mismatch"; `status` is only
// written on success.
util::Status openHeartbeat(std::string_view datagram, std::string_view serverSecurityCode, ServerStatus& status);

// The digest of an online list, whatever its order: 32 hex characters of
// SHA-256 over the sorted entries. "" never results.
std::string onlinePeersDigest(const std::vector<OnlinePeer>& peers);

// The status as it may be announced: the online list's count and digest
// set, its entries left out when more than kHeartbeatInlinePeersMax, the
// registry list cut to its cap (the sender's own entry kept). The size of
// the sealed result stays within kHeartbeatSendMax.
ServerStatus announced(ServerStatus status);

// True when a received status names an online list without carrying it:
// the receiver keeps what it holds for that sender and fetches the list
// when its digest differs. A status of an earlier build (no digest) always
// carries its list.
bool peersOutOfLine(const ServerStatus& status);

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
