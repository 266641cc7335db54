// The client routes that say what a logged-in user may reach (user server,
// before the administrator check): the granted asset groups as a tree, the
// granted accounts of one group, and the plain credentials of a granted
// account, falling back to the caller's personal assets for a web host.
// The caller is the user whose tunnel address the request comes from.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "codec/fields.hpp"
#include "codec/json.hpp"
#include "web/servers.hpp"

namespace veyra::store {
class Database;
}  // namespace veyra::store

namespace veyra::web::handlers {

struct UserAccountsOfAssetGroupReq {
  std::string GroupId;
  static constexpr auto fields() {
    return std::tuple{codec::field("GroupId", "groupId", &UserAccountsOfAssetGroupReq::GroupId, codec::kRequired)};
  }
};

struct UserAccountInfoReq {
  std::int64_t AccountId = 0;
  std::string WebHost;
  static constexpr auto fields() {
    using codec::field;
    return std::tuple{field("AccountId", "accountId", &UserAccountInfoReq::AccountId),
                      field("WebHost", "webHost", &UserAccountInfoReq::WebHost)};
  }
};

// One granted account of /c/accounts (no password).
struct UserAccountInfoOutput {
  std::int64_t Id = 0;
  std::string Username;
  std::string AssetID;
  std::string AssetName;
  std::string AssetAddress;
  std::string AssetApp;
  std::int64_t AssetPort = 0;

  static constexpr auto fields() {
    using codec::field;
    using O = UserAccountInfoOutput;
    return std::tuple{field("Id", "id", &O::Id),
                      field("Username", "username", &O::Username),
                      field("AssetID", "assetID", &O::AssetID),
                      field("AssetName", "assetName", &O::AssetName),
                      field("AssetAddress", "assetAddress", &O::AssetAddress),
                      field("AssetApp", "assetApp", &O::AssetApp),
                      field("AssetPort", "assetPort", &O::AssetPort)};
  }
  bool operator==(const UserAccountInfoOutput&) const = default;
};

// A reply list: "[]" when empty, never null.
template <class T>
codec::Json jsonList(const std::vector<T>& items) {
  codec::Json list = codec::Json::array();
  for (const auto& item : items) list.push_back(codec::toJson(item));
  return list;
}

// GET /c/assetGroup, GET /c/accounts, GET /c/account on `routes.User`.
// `db` must outlive the routes.
void registerClientAccessRoutes(ServerRoutes& routes, store::Database& db);

}  // namespace veyra::web::handlers
