// Administrator routes on assets, asset groups and the accounts of assets:
// the asset page, the group tree with the web rules, the assets of a group
// with their groups and accounts, the checks in front of the replicated
// asset, group and account operations, and the asset's key file. Reads use
// the local database; for every change the handlers choose the ids, the
// tunnel address and the key pair first.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "codec/fields.hpp"
#include "ops/assets.hpp"
#include "tunnel/keys.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "web/handlers/key_files.hpp"
#include "web/handlers/tree.hpp"
#include "web/handlers/users.hpp"
#include "web/handlers/web_rules.hpp"
#include "web/router.hpp"
#include "web/static_files.hpp"

namespace veyra::store {
class Database;
}  // namespace veyra::store

namespace veyra::web::handlers {

// Longest asset address: a URL of a web asset with its path.
inline constexpr std::size_t kMaxAddressBytes = 2048;
// Longest account password, in bytes before sealing. Passwords are typed
// by people; 1 KiB is far beyond any and is sealed into every server's
// table and configuration log.
inline constexpr std::size_t kMaxAccountPasswordBytes = 1024;
// Most groups one asset joins in one request: each id is bound into one
// statement on every server.
inline constexpr std::size_t kMaxGroupsPerAsset = 1000;

// The group routes take the same parameters as those of user groups.
using AssetGroupAddReq = UserGroupAddReq;
using AssetGroupEditReq = UserGroupEditReq;
using AssetGroupDelReq = UserGroupDelReq;
using GetAssetsOfAssetGroupReq = GetUsersOfUserGroupReq;
using AssetDelReq = UserDelReq;
using AccountDelReq = UserGroupDelReq;  // "id": the account id as text

struct AssetAddReq {
  std::string Name;
  std::string App;
  std::int64_t Port = 0;
  std::string Address;
  bool IsMesh = false;
  std::vector<std::string> GroupIDs;  // one comma-joined text from the console
  std::int64_t WebRuleId = 0;
  static constexpr auto fields() {
    using codec::field;
    using codec::kRequired;
    using R = AssetAddReq;
    return std::tuple{field("Name", "name", &R::Name, kRequired),       field("App", "app", &R::App, kRequired),
                      field("Port", "port", &R::Port, kRequired),       field("Address", "address", &R::Address, kRequired),
                      field("IsMesh", "isMesh", &R::IsMesh),            field("GroupIDs", "groupIDs", &R::GroupIDs),
                      field("WebRuleId", "webRuleId", &R::WebRuleId)};
  }
};

struct AssetEditReq {
  std::string Id;
  std::string Name;
  std::string App;
  std::int64_t Port = 0;
  bool IsMesh = false;
  std::string Address;
  // A list of ids (the list's inline switch) or one comma-joined text in a
  // one-element list (the edit dialog): both are read as the ids they name.
  std::vector<std::string> GroupIDs;
  std::int64_t WebRuleId = 0;
  static constexpr auto fields() {
    using codec::field;
    using codec::kRequired;
    using R = AssetEditReq;
    return std::tuple{field("Id", "id", &R::Id, kRequired),          field("Name", "name", &R::Name, kRequired),
                      field("App", "app", &R::App, kRequired),       field("Port", "port", &R::Port, kRequired),
                      field("IsMesh", "isMesh", &R::IsMesh, kRequired), field("Address", "address", &R::Address),
                      field("GroupIDs", "groupIDs", &R::GroupIDs),   field("WebRuleId", "webRuleId", &R::WebRuleId)};
  }
};

struct AccountUpdateReq {
  std::string AssetId;
  std::vector<ops::AccountUpdateInput> Account;  // passwords in plain text
  static constexpr auto fields() {
    using codec::field;
    return std::tuple{field("AssetId", "assetId", &AccountUpdateReq::AssetId, codec::kRequired),
                      field("Account", "account", &AccountUpdateReq::Account)};
  }
};

struct AssetKeyFileReq {
  std::string Id;
  static constexpr auto fields() { return std::tuple{codec::field("Id", "id", &AssetKeyFileReq::Id, codec::kRequired)}; }
};

struct AccountInfo {
  std::int64_t Id = 0;
  std::string AssetId;
  std::string Username;
  std::string Password;  // the sealed text as stored
  std::optional<std::string> CreateAt;
  static constexpr auto fields() {
    using codec::field;
    using R = AccountInfo;
    return std::tuple{field("Id", "id", &R::Id), field("AssetId", "assetId", &R::AssetId),
                      field("Username", "username", &R::Username), field("Password", "password", &R::Password),
                      field("CreateAt", "createAt", &R::CreateAt)};
  }
};

struct AssetInfoOutput {
  std::optional<std::vector<std::string>> GroupIDs;  // null when in no group
  std::string Id;
  std::string Name;
  std::string Address;
  std::string App;
  std::int64_t Port = 0;
  bool IsMesh = false;
  std::string TunnelAddress;
  std::int64_t WebRuleId = 0;
  std::optional<std::string> CreateAt;  // as stored
  std::optional<std::string> UpdateAt;
  std::optional<std::vector<AccountInfo>> Account;  // null when none
  static constexpr auto fields() {
    using codec::field;
    using R = AssetInfoOutput;
    return std::tuple{field("GroupIDs", "groupIDs", &R::GroupIDs),
                      field("Id", "id", &R::Id),
                      field("Name", "name", &R::Name),
                      field("Address", "address", &R::Address),
                      field("App", "app", &R::App),
                      field("Port", "port", &R::Port),
                      field("IsMesh", "isMesh", &R::IsMesh),
                      field("TunnelAddress", "tunnelAddress", &R::TunnelAddress),
                      field("WebRuleId", "webRuleId", &R::WebRuleId),
                      field("CreateAt", "createAt", &R::CreateAt),
                      field("UpdateAt", "updateAt", &R::UpdateAt),
                      field("Account", "account", &R::Account)};
  }
};

struct AssetGroupListRes {
  std::optional<std::vector<TreeOutput>> Tree;  // null when there are no groups
  std::vector<GroupOutput> Group;
  std::vector<WebRule> WebRules;
  static constexpr auto fields() {
    using codec::field;
    return std::tuple{field("Tree", "tree", &AssetGroupListRes::Tree), field("Group", "group", &AssetGroupListRes::Group),
                      field("WebRules", "webRules", &AssetGroupListRes::WebRules)};
  }
};

// The replicated entry methods (ops::AssetsLogic in the daemon).
struct AssetOpsCalls {
  std::function<util::Status(const ops::AssetAddInput&)> add;
  std::function<util::Status(const ops::AssetEditInput&)> edit;
  std::function<util::Status(const util::Context&, const std::string& id)> del;
  std::function<util::Status(const util::Context&, const std::string& id, const std::string& name,
                             const std::string& parentId)>
      groupAdd;
  std::function<util::Status(const util::Context&, const std::string& id, const std::string& name)> groupEdit;
  std::function<util::Status(const util::Context&, const std::string& id)> groupDel;
  std::function<util::Status(const util::Context&, const std::string& assetId,
                             const std::vector<ops::AccountUpdateInput>&)>
      accountsUpdate;
  std::function<util::Status(const util::Context&, const std::string& id)> accountDel;
};

struct AssetsDeps {
  store::Database* db = nullptr;  // `asset`, `asset_group`, `group_asset`, `account`, `node`, `rule`, `web_rule`
  AssetOpsCalls ops;
  std::function<std::string()> newId;  // a generated 32-character id
  std::function<std::int64_t()> newAccountId;  // ops::AccountIdSource::next in the daemon
  std::function<util::Result<std::string>(const util::Context&)> freeTunnelIp;  // "a.b.c.d/32"
  std::function<util::Result<tunnel::Keys>()> generateKey;
  std::function<bool()> applyPending;  // the console's "alert"
  PackedTree pages;
  KeyFileDeps keyFiles;
};

// Read operations shared with the rule pages.
struct AssetGroupTree {
  std::vector<GroupOutput> rows;
  std::vector<TreeOutput> forest;
};
util::Result<AssetGroupTree> ListAssetGroupTree(store::Database& db, const util::Context& ctx);
// The assets of group `id` ("0": every asset), each with all its group ids
// and accounts (passwords sealed, as stored).
util::Result<std::vector<AssetInfoOutput>> ListAssetsOfAssetGroup(store::Database& db, const util::Context& ctx,
                                                                  const std::string& id);

// A host name, an IP address or, for "web" assets, an http(s) URL; no
// white space or control characters.
bool isAssetAddress(std::string_view app, std::string_view address);

// GET /asset, GET /asset/group, POST /asset, /asset/add, /asset/edit,
// /asset/del, /asset/group/add, /asset/group/edit, /asset/group/del,
// /account/update, /account/del, and GET /asset/keyFile.
void registerAssetRoutes(RouteGroup& admin, AssetsDeps deps);

}  // namespace veyra::web::handlers
