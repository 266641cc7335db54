/*
 * Serves the cluster and firewall settings routes through the callbacks in ClusterSettingsDeps.
 * The status route joins the registry with the servers online and then adds the configuration log
 * divergences. The update routes pass their input to a callback and reply with its error or no
 * data; the advertise address and the firewall mode are examined first.
 */
#include "web/handlers/cluster_settings.hpp"

#include <algorithm>
#include <map>

#include "cluster/heartbeat.hpp"
#include "codec/json.hpp"
#include "log/logger.hpp"
#include "tunnel/addressing.hpp"
#include "tunnel/convert.hpp"

namespace veyra::web::handlers {
namespace {

util::Result<NoData> done(const util::Status& st) {
  if (!st) return util::fail(st.error());
  return NoData{};
}

util::Status changeMode(const ClusterSettingsDeps& deps, const util::Context& ctx, const std::string& wanted) {
  const auto current = deps.currentMode();
  logs::bus().printf("当前防火墙模式: {}, 请求切换模式: {}", current, wanted);
  // Asking for the mode already in force succeeds without reaching the callback, so a repeated
  // request changes nothing.
  if (current == wanted) {
    logs::bus().write("当前模式与请求模式相同，无需切换");
    return util::ok();
  }
  logs::bus().printf("正在切换防火墙模式到: {}", wanted);
  auto st = deps.changeMode(ctx, wanted);
  if (!st) {
    logs::bus().printf("切换防火墙模式失败: {}", st.error().message());
  } else {
    logs::bus().write("防火墙模式切换成功");
  }
  return st;
}

}  // namespace

util::Result<std::vector<cluster::ServerStatus>> GetAllServerStatus(const ClusterSettingsDeps& deps) {
  auto online = deps.onlineServers();
  if (!online) return util::fail(online.error());
  // The map points into the online list, which must stay unchanged while the map is used. If a
  // ClusterId occurs twice, emplace keeps the first.
  std::map<std::int64_t, const cluster::ServerStatus*> byId;
  for (const auto& s : *online) byId.emplace(s.ClusterId, &s);
  std::vector<cluster::ServerStatus> out;
  // The registry decides which servers appear and in what order. With 1, 2, 3 registered and 2, 4
  // online, the reply holds 1, 2, 3: servers 1 and 3 carry only id and address over default
  // values, and 4 is left out.
  for (const auto& entry : deps.registryServers()) {
    auto it = byId.find(entry.ClusterId);
    if (it != byId.end()) {
      out.push_back(cluster::publicView(*it->second));
    } else {
      cluster::ServerStatus offline;
      offline.ClusterId = entry.ClusterId;
      offline.ClusterIP = entry.ClusterIP;
      out.push_back(std::move(offline));
    }
  }
  return out;
}

codec::Json clusterStatusJson(const std::vector<cluster::ServerStatus>& all,
                              const std::vector<cluster::Divergence>& divergences) {
  codec::Json list = codec::Json::array();
  for (const auto& s : all) {
    codec::Json j = codec::toJson(s);
    auto d = std::find_if(divergences.begin(), divergences.end(),
                          [&](const cluster::Divergence& x) { return x.ClusterId == s.ClusterId; });
    j["configLogDiverged"] = d != divergences.end();
    // The position is present only for a diverged server, so a reader must check configLogDiverged
    // first.
    if (d != divergences.end()) j["configLogDivergedAt"] = d->Number;
    list.push_back(std::move(j));
  }
  return list;
}

util::Result<std::string> completeAdvertiseAddress(const std::string& address) {
  std::string full = address;
  // Any colon counts as a port being named. An empty address becomes a colon and the port, so
  // full.front() below always has a character to read.
  if (full.find(':') == std::string::npos) full += ":" + std::to_string(tunnel::kServerListenPort);
  // An empty host means every local address, which needs no look-up.
  auto resolved = tunnel::resolveUdp4(full.front() == ':' ? "0.0.0.0" + full : full);
  if (!resolved) return util::fail("advertiseAddress err: " + resolved.error().message());
  return full;
}

void registerClusterSettingsRoutes(RouteGroup& admin, ClusterSettingsDeps deps) {
  admin.get<NoInput>("/cluster/status", [deps](Exchange&, const NoInput&) -> util::Result<codec::Json> {
    auto all = GetAllServerStatus(deps);
    if (!all) return util::fail(all.error());
    // The divergences callback is optional; calling an empty std::function would throw, so without
    // one every server is reported as not diverged.
    return clusterStatusJson(*all, deps.divergences ? deps.divergences() : std::vector<cluster::Divergence>{});
  });
  admin.post<ConfServerUpdateReq>("/conf/server/update", [deps](Exchange&, const ConfServerUpdateReq& in) {
    auto address = completeAdvertiseAddress(in.AdvertiseAddress);
    // The lambda's return type is deduced, so this error must be wrapped to match the type done
    // returns. Leaving here also keeps an address that does not resolve from reaching
    // updateServerInfo.
    if (!address) return util::Result<NoData>(util::fail(address.error()));
    return done(deps.updateServerInfo(in.ClusterIP, in.Weight, *address));
  });
  admin.post<ConfDelRegisterServerReq>("/conf/server/del", [deps](Exchange& x, const ConfDelRegisterServerReq& in) {
    return done(deps.delRegisterServer(x.ctx, in.ClusterId));
  });
  admin.post<ConfKnockSecurityCodeReq>("/conf/knockSecurityCode",
                                       [deps](Exchange& x, const ConfKnockSecurityCodeReq& in) {
                                         return done(deps.knockSecurityCodeUpdate(x.ctx, in.Code));
                                       });
  admin.post<RuleModeChangeReq>("/rule/changeMode", [deps](Exchange& x, const RuleModeChangeReq& in) {
    return done(changeMode(deps, x.ctx, in.Mode));
  });
}

}  // namespace veyra::web::handlers
