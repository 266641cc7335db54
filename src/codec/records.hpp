// Records shared by several subsystems: the server list handed to clients,
// nodes and the console, and the key file that enrols a member.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "codec/fields.hpp"
#include "util/net.hpp"

namespace veyra::codec {

// An IP network is stored as {"IP": text as binary, "Mask": raw bytes}.
template <>
struct RecordTraits<util::IpNet> {
  static constexpr auto fields() {
    return std::tuple{field("IP", "IP", &util::IpNet::IP), field("Mask", "Mask", &util::IpNet::Mask)};
  }
};

// One server as clients and nodes see it.
struct ServerInfo {
  std::string PublicKey;         // Base64 WireGuard key
  std::string AdvertiseAddress;  // address:port of the WireGuard endpoint
  std::string ClusterIP;
  std::string TunnelIP;
  std::int64_t Weight = 0;

  static constexpr auto fields() {
    return std::tuple{field("PublicKey", "publicKey", &ServerInfo::PublicKey),
                      field("AdvertiseAddress", "advertiseAddress", &ServerInfo::AdvertiseAddress),
                      field("ClusterIP", "clusterIP", &ServerInfo::ClusterIP),
                      field("TunnelIP", "tunnelIP", &ServerInfo::TunnelIP),
                      field("Weight", "weight", &ServerInfo::Weight)};
  }
  bool operator==(const ServerInfo&) const = default;
};

// The servers and the networks reached through them.
struct AllServerInfo {
  std::vector<std::string> ProxyNet;
  std::vector<ServerInfo> Infos;

  static constexpr auto fields() {
    return std::tuple{field("ProxyNet", "proxyNet", &AllServerInfo::ProxyNet),
                      field("Infos", "infos", &AllServerInfo::Infos)};
  }
  bool operator==(const AllServerInfo&) const = default;
};

// The content of a key file ("security.vkey"): sealed, nothing else.
struct NodeInstallInput {
  std::string TunnelAddr;
  std::string PrivateKey;
  AllServerInfo Servers;

  static constexpr bool kOmitEmpty = true;
  static constexpr auto fields() {
    return std::tuple{field("TunnelAddr", "tunnelAddr", &NodeInstallInput::TunnelAddr),
                      field("PrivateKey", "privateKey", &NodeInstallInput::PrivateKey),
                      field("Servers", "servers", &NodeInstallInput::Servers)};
  }
};

}  // namespace veyra::codec
