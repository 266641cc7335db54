// Administrator routes on the cluster and its settings: the status of every
// registered server, one server's weight and advertised address, removal
// from the registry list, the knock security code, and the firewall mode.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "cluster/divergence.hpp"
#include "cluster/status.hpp"
#include "codec/json.hpp"
#include "codec/fields.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "web/router.hpp"

namespace veyra::web::handlers {

struct ConfServerUpdateReq {
  std::string ClusterIP;
  std::int64_t Weight = 0;
  std::string AdvertiseAddress;

  static constexpr auto fields() {
    using codec::field;
    using R = ConfServerUpdateReq;
    return std::tuple{field("ClusterIP", "clusterIP", &R::ClusterIP, codec::kRequired),
                      field("Weight", "weight", &R::Weight),
                      field("AdvertiseAddress", "advertiseAddress", &R::AdvertiseAddress)};
  }
};

struct ConfDelRegisterServerReq {
  std::int64_t ClusterId = 0;
  static constexpr auto fields() {
    return std::tuple{codec::field("ClusterId", "clusterId", &ConfDelRegisterServerReq::ClusterId, codec::kRequired)};
  }
};

struct ConfKnockSecurityCodeReq {
  std::string Code;
  static constexpr auto fields() {
    return std::tuple{codec::field("Code", "code", &ConfKnockSecurityCodeReq::Code, codec::kRequired)};
  }
};

struct RuleModeChangeReq {
  std::string Mode;
  static constexpr auto fields() {
    return std::tuple{codec::field("Mode", "mode", &RuleModeChangeReq::Mode, codec::kRequired)};
  }
};

// What the routes reach outside the web layer. Tests pass fakes.
struct ClusterSettingsDeps {
  // Online servers, this one included.
  std::function<util::Result<std::vector<cluster::ServerStatus>>()> onlineServers;
  std::function<std::vector<cluster::RegistryServerInfo>()> registryServers;
  std::function<util::Status(const std::string& clusterIP, std::int64_t weight, const std::string& address)>
      updateServerInfo;
  std::function<util::Status(const util::Context&, std::int64_t clusterId)> delRegisterServer;
  std::function<util::Status(const util::Context&, const std::string& code)> knockSecurityCodeUpdate;
  std::function<std::string()> currentMode;  // the firewall mode held in memory
  std::function<util::Status(const util::Context&, const std::string& mode)> changeMode;  // replicated
  // Online servers whose configuration log disagrees with this server's;
  // empty function: none known.
  std::function<std::vector<cluster::Divergence>()> divergences;
};

// One entry per registry server, in registry order: its online status, or
// only its cluster id and IP when it is offline. Security codes cleared.
util::Result<std::vector<cluster::ServerStatus>> GetAllServerStatus(const ClusterSettingsDeps& deps);

// The reply of GET /cluster/status: each status as JSON with
// "configLogDiverged" (its log disagrees with this server's) and, when it
// does, "configLogDivergedAt" (an entry number where the digests differ).
codec::Json clusterStatusJson(const std::vector<cluster::ServerStatus>& all,
                              const std::vector<cluster::Divergence>& divergences);

// "host" becomes "host:51920"; the result must resolve as an IPv4 UDP
// address, else "advertiseAddress err: %v".
util::Result<std::string> completeAdvertiseAddress(const std::string& address);

// GET /cluster/status, POST /conf/server/update, /conf/server/del,
// /conf/knockSecurityCode and /rule/changeMode, on the administrator group.
void registerClusterSettingsRoutes(RouteGroup& admin, ClusterSettingsDeps deps);

}  // namespace veyra::web::handlers
