#include "web/handlers/client.hpp"

#include "store/dao.hpp"
#include "store/nodes.hpp"
#include "log/logger.hpp"
#include "tunnel/addressing.hpp"
#include "tunnel/keys.hpp"
#include "util/text.hpp"

namespace veyra::web::handlers {
namespace {

util::Result<store::User> findUser(store::Database& db, const util::Context& ctx, const std::string& username,
                                   const std::string& password) {
  std::optional<store::User> found;
  auto st = db.withConnection(ctx, [&](store::Connection& conn) -> util::Status {
    auto rows = store::select(conn, store::tables::user, "\"username\" = ? AND \"password\" = ?",
                              {username, password}, "LIMIT 1");
    if (!rows) return util::fail(rows.error());
    if (!rows->empty()) found = std::move(rows->front());
    return util::ok();
  });
  if (!st) return util::fail(st.error());
  if (!found) return util::fail("username or Password not correct");
  return *found;
}

// Earlier sessions of the same user on this server: peers holding the
// user's tunnel address.
void kickEarlierSessions(const ClientDeps& deps, const wg::DeviceSnapshot& device, const std::string& tunnelAddress) {
  const util::IpNet pool = deps.tunnelPool();
  for (const auto& peer : device.peers) {
    for (const auto& net : peer.allowedIps) {
      if (!tunnel::IsTunnelNetContainNet(pool, net) || net.toText() != tunnelAddress) continue;
      auto key = tunnel::keyToBase64(peer.publicKey);
      logs::manage().println("[DEBUG] 用户已经在线，进行踢下线动作:", key);
      (void)deps.offline(key);  // a peer already gone is what we want anyway
      break;
    }
  }
}

}  // namespace

util::Result<codec::AllServerInfo> getOnlineServersInfo(const ClientDeps& deps, const util::Context& ctx) {
  auto servers = deps.onlineServers();
  if (!servers) return util::fail(servers.error());
  if (servers->empty()) return util::fail("no server online");
  codec::AllServerInfo out;
  for (const auto& s : *servers) {
    out.Infos.push_back(codec::ServerInfo{s.PublicKey, s.AdvertiseAddress, s.ClusterIP, s.TunnelIP, s.Weight});
  }
  auto connectors = store::connectorProxyNets(*deps.db, ctx);
  if (!connectors) return util::fail(connectors.error());
  out.ProxyNet = std::move(*connectors);
  auto own = deps.serverProxyNets();
  if (!own) return util::fail(own.error());
  out.ProxyNet.insert(out.ProxyNet.end(), own->begin(), own->end());
  return out;
}

util::Result<NodeUserLoginOutput> LoginWithPasswd(const ClientDeps& deps, const util::Context& ctx,
                                                  const std::string& username, const std::string& password) {
  auto user = findUser(*deps.db, ctx, username, password);
  if (!user) return util::fail(user.error());
  // The address becomes the new peer's only allowed network: a range stored
  // by an older server would let this user send from every address in it.
  if (!tunnel::isSingleTunnelAddress(user->TunnelAddress, deps.tunnelPool())) {
    logs::manage().println("用户安全网络地址错误，拒绝登录:", username, util::quoted(user->TunnelAddress));
    return util::fail("用户安全网络地址错误");
  }

  auto device = deps.device(user->TunnelAddress);
  if (!device || !device->publicKey) return util::fail("服务器安全网络未运行");
  kickEarlierSessions(deps, *device, user->TunnelAddress);

  auto keys = deps.generateKey();
  if (!keys) return util::fail("gen key error");
  tunnel::PeerConf peer;
  peer.PublicKey = keys->PublicKey;
  peer.AllowedIPs = {user->TunnelAddress};
  // Waiting before the peer exists: a reconciliation pass that reads the
  // device between the two steps would otherwise find a peer without a
  // handshake and not waiting, and drop it. A key whose peer then fails to
  // come up only waits for nothing for 15 s.
  deps.addWaiting(keys->PublicKey);
  if (auto st = deps.online(peer); !st) return util::fail(st.error());

  auto servers = getOnlineServersInfo(deps, ctx);
  if (!servers) return util::fail(servers.error());

  NodeUserLoginOutput out;
  out.ServerPublicKey = tunnel::keyToBase64(*device->publicKey);
  out.UserNickName = user->NickName;
  out.Interface.Addresses = {user->TunnelAddress};
  out.Interface.PrivateKey = keys->PrivateKey;
  out.Interface.ListenPort = tunnel::kServerListenPort;  // clients listen on the same port
  out.Servers = std::move(*servers);
  return out;
}

void registerClientRoutes(ServerRoutes& routes, ClientDeps deps) {
  routes.Login.post<UserLoginReq>("/c/login", [deps](Exchange& x, const UserLoginReq& in) {
    return LoginWithPasswd(deps, x.ctx, in.Username, in.Password);
  });
  routes.User.post<UserInfoUpdateReq>("/c/update",
                                      [deps](Exchange& x, const UserInfoUpdateReq& in) -> util::Result<NoData> {
                                        auto st = deps.userUpdateInfo(x.ctx, x.tunnelAddress(), in.Password,
                                                                      in.NickName);
                                        if (!st) return util::fail(st.error());
                                        return NoData{};
                                      });
}

}  // namespace veyra::web::handlers
