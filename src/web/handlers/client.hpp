// The client's own routes: login with provisioning (login server) and the
// change of the caller's own nickname or password (user server, before the
// administrator check).
//
// A login hands out a fresh key pair: the server adds the public key as a
// peer with the user's tunnel address, throws out any earlier peer of the
// same user, keeps the key 15 s in the waiting list so that reconciliation
// spares it until its first handshake, and returns the interface settings
// with the list of online servers. Nothing is stored.
#pragma once

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "cluster/status.hpp"
#include "codec/fields.hpp"
#include "codec/records.hpp"
#include "tunnel/wg_config.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "web/servers.hpp"
#include "wg/device_config.hpp"

namespace veyra::store {
class Database;
}  // namespace veyra::store

namespace veyra::web::handlers {

struct UserLoginReq {
  std::string Username;
  std::string Password;  // SM3 digest, lower-case hexadecimal, compared as text

  static constexpr auto fields() {
    using codec::field;
    return std::tuple{field("Username", "username", &UserLoginReq::Username, codec::kRequired),
                      field("Password", "password", &UserLoginReq::Password, codec::kRequired)};
  }
};

struct NodeUserLoginOutput {
  std::string ServerPublicKey;  // Base64
  std::string UserNickName;
  tunnel::WGInterfaceConf Interface;
  codec::AllServerInfo Servers;

  static constexpr auto fields() {
    using codec::field;
    using O = NodeUserLoginOutput;
    return std::tuple{field("ServerPublicKey", "ServerPublicKey", &O::ServerPublicKey),
                      field("UserNickName", "UserNickName", &O::UserNickName),
                      field("Interface", "Interface", &O::Interface), field("Servers", "Servers", &O::Servers)};
  }
};

struct UserInfoUpdateReq {
  std::string Password;
  std::string NickName;

  static constexpr auto fields() {
    using codec::field;
    return std::tuple{field("Password", "password", &UserInfoUpdateReq::Password),
                      field("NickName", "nickName", &UserInfoUpdateReq::NickName)};
  }
};

// What login and update reach outside the web layer. Tests pass fakes.
struct ClientDeps {
  store::Database* db = nullptr;  // the `user`, `node` tables
  // The device's keys with the peers holding this tunnel address (others
  // may be left out: a login must not cost a read of every peer).
  std::function<util::Result<wg::DeviceSnapshot>(const std::string& tunnelAddress)> device;
  std::function<util::Status(const tunnel::PeerConf&)> online;
  std::function<util::Status(const std::string& publicKey)> offline;
  // The secure network's address pool.
  std::function<util::IpNet()> tunnelPool;
  std::function<util::Result<tunnel::Keys>()> generateKey;
  std::function<void(const std::string& publicKey)> addWaiting;
  // Online servers of the cluster, this one included.
  std::function<util::Result<std::vector<cluster::ServerStatus>>()> onlineServers;
  // The server proxy networks of the firewall record as stored.
  std::function<util::Result<std::vector<std::string>>()> serverProxyNets;
  // The replicated own-data update (tunnel address, password, nickname).
  std::function<util::Status(const util::Context&, const std::string&, const std::string&, const std::string&)>
      userUpdateInfo;
};

// Fails with "username or Password not correct", "服务器安全网络未运行",
// "gen key error", "no server online", or a lower layer's error.
util::Result<NodeUserLoginOutput> LoginWithPasswd(const ClientDeps& deps, const util::Context& ctx,
                                                  const std::string& username, const std::string& password);

// Online servers and the networks reachable through the secure network:
// connectors' networks (node rows in table order; an entry that does not
// parse is left out with a warning, never fails the login), then the
// server's own.
util::Result<codec::AllServerInfo> getOnlineServersInfo(const ClientDeps& deps, const util::Context& ctx);

// POST /c/login on the login server, POST /c/update on the user server.
void registerClientRoutes(ServerRoutes& routes, ClientDeps deps);

}  // namespace veyra::web::handlers
