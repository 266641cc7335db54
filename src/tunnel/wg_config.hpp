// The tunnel configuration record of this server and the records that carry
// WireGuard interface and peer settings between subsystems (login replies,
// key files, the service start).
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "codec/fields.hpp"
#include "codec/records.hpp"
#include "store/sysconf.hpp"
#include "util/error.hpp"
#include "util/net.hpp"

namespace veyra::tunnel {

// Settings of one WireGuard interface. Scripts run through bash around the
// interface's creation and removal.
struct WGInterfaceConf {
  std::vector<std::string> Addresses;  // CIDR texts; a server has exactly one
  std::string PrivateKey;              // standard Base64 of 32 bytes
  int ListenPort = 0;
  std::string PreUp;
  std::string PreDown;
  std::string PostUp;
  std::string PostDown;

  static constexpr bool kOmitEmpty = true;
  static constexpr auto fields() {
    return std::tuple{codec::field("Addresses", "addresses", &WGInterfaceConf::Addresses),
                      codec::field("PrivateKey", "private_key", &WGInterfaceConf::PrivateKey),
                      codec::field("ListenPort", "listen_port", &WGInterfaceConf::ListenPort),
                      codec::field("PreUp", "pre_up", &WGInterfaceConf::PreUp),
                      codec::field("PreDown", "pre_down", &WGInterfaceConf::PreDown),
                      codec::field("PostUp", "post_up", &WGInterfaceConf::PostUp),
                      codec::field("PostDown", "post_down", &WGInterfaceConf::PostDown)};
  }
  bool operator==(const WGInterfaceConf&) const = default;
};

// One WireGuard peer.
struct PeerConf {
  std::string PublicKey;                // standard Base64 of 32 bytes
  std::string Endpoint;                 // host:port, may be empty
  std::vector<std::string> AllowedIPs;  // CIDR texts
  bool Keepalive = false;               // true: persistent keepalive of 20 s

  static constexpr auto fields() {
    return std::tuple{codec::field("PublicKey", "publicKey", &PeerConf::PublicKey),
                      codec::field("Endpoint", "endpoint", &PeerConf::Endpoint),
                      codec::field("AllowedIPs", "allowedIPs", &PeerConf::AllowedIPs),
                      codec::field("Keepalive", "keepalive", &PeerConf::Keepalive)};
  }
  bool operator==(const PeerConf&) const = default;
};

// A whole WireGuard configuration: the interface and its peers.
struct WGConf {
  WGInterfaceConf Interface;
  std::vector<PeerConf> Peers;

  static constexpr auto fields() {
    return std::tuple{codec::field("Interface", "Interface", &WGConf::Interface),
                      codec::field("Peers", "Peers", &WGConf::Peers)};
  }
  bool operator==(const WGConf&) const = default;
};

// A Curve25519 key pair, both in standard Base64 with padding.
struct Keys {
  std::string PrivateKey;
  std::string PublicKey;

  static constexpr auto fields() {
    return std::tuple{codec::field("PrivateKey", "private_key", &Keys::PrivateKey),
                      codec::field("PublicKey", "public_key", &Keys::PublicKey)};
  }
  bool operator==(const Keys&) const = default;
};

// The tunnel configuration of this process, stored sealed under "wgConfig".
// Every field is always written (no omit-empty).
struct cWGConfig {
  WGInterfaceConf InterfaceConf;  // empty until the first start generates it
  std::string TunnelName = "vy";
  util::IpAddr TunnelIP = util::IpAddr::v4(100, 100, 100, 1);
  // The secure network's address pool.
  util::IpNet TunnelNet{util::IpAddr::v4(100, 100, 0, 0), {255, 255, 0, 0}};
  std::string NodeType;
  codec::ServerInfo MainServer;
  codec::AllServerInfo Servers;

  static constexpr auto fields() {
    return std::tuple{codec::field("InterfaceConf", "InterfaceConf", &cWGConfig::InterfaceConf),
                      codec::field("TunnelName", "TunnelName", &cWGConfig::TunnelName),
                      codec::field("TunnelIP", "TunnelIP", &cWGConfig::TunnelIP),
                      codec::field("TunnelNet", "TunnelNet", &cWGConfig::TunnelNet),
                      codec::field("NodeType", "NodeType", &cWGConfig::NodeType),
                      codec::field("MainServer", "MainServer", &cWGConfig::MainServer),
                      codec::field("Servers", "Servers", &cWGConfig::Servers)};
  }
};

inline constexpr const char* kWGConfigKey = "wgConfig";

// The tunnel configuration record of one process, with the defaults above
// until the store is loaded. The program's entry makes the one record of
// the process and hands it to whatever reads or changes it; tests make
// their own. Thread-safe (the record has its own lock).
class WGConfigRecord : public store::ConfigRecord<cWGConfig> {
 public:
  WGConfigRecord() : store::ConfigRecord<cWGConfig>(kWGConfigKey, cWGConfig{}) {}
};

// Stores `record` in `db`; fails with the store's error.
util::Status Save(store::Database& db, WGConfigRecord& record);
util::Status SaveTunnelName(store::Database& db, WGConfigRecord& record);

// Reloads the record from the store, then returns its interface settings if
// they are usable (see usableInterfaceConf); a store error is returned
// unchanged.
util::Result<WGInterfaceConf> GetInterfaceConf(store::Database& db, WGConfigRecord& record);

// `conf` when it has a listen port, an address and a private key, else
// "空WG接口配置" (the sign of a server that has never started).
util::Result<WGInterfaceConf> usableInterfaceConf(const WGInterfaceConf& conf);

// Replace / clear InterfaceConf and store the record.
util::Status SaveInterfaceConf(store::Database& db, WGConfigRecord& record, const WGInterfaceConf& conf);
util::Status DelInterfaceConf(store::Database& db, WGConfigRecord& record);

}  // namespace veyra::tunnel
