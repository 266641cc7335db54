// The two configuration records owned by the store: `cServer`,
// the server settings, and `cNode`. Both leave empty fields out of their
// sealed form, so a stored zero value (Active false, Weight 0, an empty
// code) comes back after a restart as the static initial value.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "codec/fields.hpp"
#include "store/sysconf.hpp"

namespace veyra::store {

// One server of the cluster that heartbeats are sent to.
struct RegistryServerInfo {
  std::int64_t ClusterId = 0;
  std::string ClusterIP;

  static constexpr auto fields() {
    using codec::field;
    return std::tuple{field("ClusterId", "clusterId", &RegistryServerInfo::ClusterId),
                      field("ClusterIP", "clusterIP", &RegistryServerInfo::ClusterIP)};
  }
  bool operator==(const RegistryServerInfo&) const = default;
};

// Build settings behind the static initial values (kept out of this
// header so that the build settings stay private to the store).
std::string buildVersion();               // "0.6.1"
std::string defaultServerSecurityCode();  // the built-in 26-character code
std::string defaultKnockSecurityCode();   // the built-in 5-character code

// Server settings. A default-constructed record holds the static initial
// values: this build's version, the built-in codes, ClusterId 1, Weight 1,
// Active true, everything else empty.
struct cServer {
  std::string Version = buildVersion();  // version of the build that created the database
  std::string ServerSecurityCode = defaultServerSecurityCode();  // shared by all servers of one network
  std::string KnockSecurityCode = defaultKnockSecurityCode();    // put into knock packets by clients
  std::int64_t ClusterId = 1;      // last octet of this server's tunnel address
  std::string Uuid;                // 32-character id of this installation
  std::int64_t ConfigLogNum = 0;   // last configuration-log entry applied here
  std::string ConfigLogDigest;     // chained digest of that entry (hex), "" before the first
  std::string ClusterIP;           // address in the network joining the servers
  std::string AdvertiseAddress;    // address:port clients reach this server at
  std::vector<RegistryServerInfo> RegistryServers;
  std::int64_t Weight = 1;  // preference weight handed to clients
  bool Active = true;       // caught up with the cluster's configuration log

  static constexpr bool kOmitEmpty = true;
  static constexpr auto fields() {
    using codec::field;
    return std::tuple{field("Version", "version", &cServer::Version),
                      field("ServerSecurityCode", "serverSecurityCode", &cServer::ServerSecurityCode),
                      field("KnockSecurityCode", "knockSecurityCode", &cServer::KnockSecurityCode),
                      field("ClusterId", "clusterId", &cServer::ClusterId),
                      field("Uuid", "uuid", &cServer::Uuid),
                      field("ConfigLogNum", "configLogNum", &cServer::ConfigLogNum),
                      field("ConfigLogDigest", "configLogDigest", &cServer::ConfigLogDigest),
                      field("ClusterIP", "clusterIP", &cServer::ClusterIP),
                      field("AdvertiseAddress", "advertiseAddress", &cServer::AdvertiseAddress),
                      field("RegistryServers", "registryServers", &cServer::RegistryServers),
                      field("Weight", "weight", &cServer::Weight),
                      field("Active", "active", &cServer::Active)};
  }

  // The static initial values (the same as cServer{}).
  static cServer initial() { return {}; }
  bool operator==(const cServer&) const = default;

  // The cluster addresses of the registry servers, in stored order.
  std::vector<std::string> registryClusterIPs() const {
    std::vector<std::string> out;
    for (const auto& s : RegistryServers) out.push_back(s.ClusterIP);
    return out;
  }
};

// Node settings (initially empty); only saved at database creation and
// loaded at start.
struct cNode {
  std::string SecurityCode;

  static constexpr bool kOmitEmpty = true;
  static constexpr auto fields() {
    return std::tuple{codec::field("SecurityCode", "securityCode", &cNode::SecurityCode)};
  }
  static cNode initial() { return {}; }
  bool operator==(const cNode&) const = default;
};

inline constexpr char kServerConfigKey[] = "serverConfig";
inline constexpr char kNodeConfigKey[] = "nodeConfig";

// The server's and the node's records, made with their initial values. The
// program's entry makes the one pair of the process (daemon::ProcessRecords)
// and hands them to whatever reads or changes them; tests make their own.
// Thread-safe (each record has its own lock).
class ServerConfigRecord : public ConfigRecord<cServer> {
 public:
  ServerConfigRecord() : ConfigRecord<cServer>(kServerConfigKey, cServer::initial()) {}
};

class NodeConfigRecord : public ConfigRecord<cNode> {
 public:
  NodeConfigRecord() : ConfigRecord<cNode>(kNodeConfigKey, cNode::initial()) {}
};

}  // namespace veyra::store
