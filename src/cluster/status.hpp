// The records the servers exchange about themselves: the heartbeat status
// and its parts, and the configuration-log row as it travels.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "codec/fields.hpp"
#include "store/server_config.hpp"
#include "sysinfo/info.hpp"

namespace veyra::cluster {

using store::RegistryServerInfo;

// A tunnel peer of the sender with a recent handshake.
struct OnlinePeer {
  std::string PublicKey;      // Base64 WireGuard key
  std::string TunnelAddress;  // prefix text inside the secure network, or ""

  static constexpr auto fields() {
    using codec::field;
    return std::tuple{field("PublicKey", "publicKey", &OnlinePeer::PublicKey),
                      field("TunnelAddress", "tunnelAddress", &OnlinePeer::TunnelAddress)};
  }
  bool operator==(const OnlinePeer&) const = default;
};

// One heartbeat. ServerSecurityCode travels only inside the sealed
// datagram; copies shown to the console or written to a log clear it.
struct ServerStatus {
  bool Online = false;
  bool Active = false;
  std::string ServerSecurityCode;
  std::int64_t ClusterId = 0;
  std::string Uuid;
  std::string ClusterIP;
  std::string AdvertiseAddress;
  std::int64_t ConfigLogNum = 0;
  std::string PublicKey;
  std::string TunnelStatus;  // "running", "restarting" or "stop"
  std::string TunnelIP;
  std::int64_t Weight = 0;
  std::vector<OnlinePeer> OnlinePeers;
  // The sender's whole online list: how many peers and a digest of them
  // (onlinePeersDigest). A list too long for one datagram travels without
  // its entries (OnlinePeers empty); a receiver whose copy has another
  // digest fetches it with OnlinePeersHandle. 0 and "" from a sender that
  // predates this, whose OnlinePeers is then the whole list.
  std::int64_t OnlinePeerCount = 0;
  std::string OnlinePeerDigest;
  std::vector<RegistryServerInfo> RegistryServers;
  sysinfo::Info System;
  // Chained digest of the sender's last configuration-log entry; "" from
  // a server of an older build (unknown, never a mismatch).
  std::string ConfigLogDigest;

  static constexpr auto fields() {
    using codec::field;
    using S = ServerStatus;
    return std::tuple{field("Online", "online", &S::Online),
                      field("Active", "active", &S::Active),
                      field("ServerSecurityCode", "serverSecurityCode", &S::ServerSecurityCode),
                      field("ClusterId", "clusterId", &S::ClusterId),
                      field("Uuid", "uuid", &S::Uuid),
                      field("ClusterIP", "clusterIP", &S::ClusterIP),
                      field("AdvertiseAddress", "advertiseAddress", &S::AdvertiseAddress),
                      field("ConfigLogNum", "configLogNum", &S::ConfigLogNum),
                      field("PublicKey", "publicKey", &S::PublicKey),
                      field("TunnelStatus", "tunnelStatus", &S::TunnelStatus),
                      field("TunnelIP", "tunnelIP", &S::TunnelIP),
                      field("Weight", "weight", &S::Weight),
                      field("OnlinePeers", "onlineUserPublicKey", &S::OnlinePeers),
                      field("OnlinePeerCount", "onlinePeerCount", &S::OnlinePeerCount),
                      field("OnlinePeerDigest", "onlinePeerDigest", &S::OnlinePeerDigest),
                      field("RegistryServers", "registryNode", &S::RegistryServers),
                      field("System", "system", &S::System),
                      field("ConfigLogDigest", "configLogDigest", &S::ConfigLogDigest)};
  }
};

// The reply of OnlinePeersHandle: the sender's online list as last
// announced, with the digest its heartbeats carry.
struct OnlinePeerList {
  std::string Digest;
  std::vector<OnlinePeer> Peers;

  static constexpr auto fields() {
    using codec::field;
    return std::tuple{field("Digest", "digest", &OnlinePeerList::Digest),
                      field("Peers", "peers", &OnlinePeerList::Peers)};
  }
  bool operator==(const OnlinePeerList&) const = default;
};

// A configuration-log row in the download reply; Arg stays sealed until
// the replaying server opens it.
struct ConfigLog {
  std::int64_t ID = 0;
  std::string Method;
  std::string Arg;

  static constexpr auto fields() {
    using codec::field;
    return std::tuple{field("ID", "id", &ConfigLog::ID), field("Method", "method", &ConfigLog::Method),
                      field("Arg", "arg", &ConfigLog::Arg)};
  }
  bool operator==(const ConfigLog&) const = default;
};

}  // namespace veyra::cluster
