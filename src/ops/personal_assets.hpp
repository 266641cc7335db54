// Users' personal assets: a private list of web addresses with login
// accounts that each user keeps for themself (table `user_asset`), changed
// through replicated operations and read by the owner only.
//
// The id of a new personal asset is chosen on the initiating server
// (PersonalAssetIdSource, the scheme of account ids) and travels in the
// input, so two users adding assets through two servers at once never give
// one row two ids. An account list is changed read-modify-write inside one
// transaction: two changes of the same list never lose either.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "cluster/fwd.hpp"
#include "codec/fields.hpp"
#include "ops/access.hpp"
#include "ops/account_ids.hpp"
#include "store/dao.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace veyra::store {
class Database;
}  // namespace veyra::store

namespace veyra::ops {

using PersonalAssetIdSource = AccountIdSource;

// A `user_asset` row; Accounts is the JSON array of {"username",
// "password"} objects, the passwords sealed.
struct UserAssetRow {
  std::int64_t Id = 0;
  std::string Uid;
  std::string Name;
  std::string Address;
  std::string Accounts;
  store::DateTime CreateAt;
  store::DateTime UpdateAt;

  static constexpr auto fields() {
    using codec::field;
    using R = UserAssetRow;
    return std::tuple{field("Id", "id", &R::Id),           field("Uid", "uid", &R::Uid),
                      field("Name", "name", &R::Name),     field("Address", "address", &R::Address),
                      field("Accounts", "accounts", &R::Accounts), field("CreateAt", "createAt", &R::CreateAt),
                      field("UpdateAt", "updateAt", &R::UpdateAt)};
  }
};
inline constexpr store::Table<UserAssetRow> kUserAssetTable{"user_asset"};

// Most accounts one personal asset holds. Every add rewrites the whole
// list on every server and in every configuration log; a person's logins
// of one site are a handful.
inline constexpr std::size_t kMaxPersonalAccounts = 100;

// The accounts of a stored list column, in order; an empty column is an
// empty list. A column that is not such a list fails with
// "personal accounts damaged".
util::Result<std::vector<PlainAccount>> personalAccounts(const std::string& column);
std::string personalAccountsText(const std::vector<PlainAccount>& accounts);

struct UserPersonalAssetAddInput {
  std::int64_t Id = 0;  // chosen by the initiator; 0 lets the database number the row
  std::string TunnelAddress;
  std::string Name;
  std::string Address;

  static constexpr auto fields() {
    using codec::field;
    using R = UserPersonalAssetAddInput;
    return std::tuple{field("Id", "id", &R::Id), field("TunnelAddress", "tunnelAddress", &R::TunnelAddress),
                      field("Name", "name", &R::Name), field("Address", "address", &R::Address)};
  }
};

struct UserPersonalAssetUpdateInput {
  std::int64_t Id = 0;
  std::string Name;
  std::string Address;

  static constexpr auto fields() {
    using codec::field;
    using R = UserPersonalAssetUpdateInput;
    return std::tuple{field("Id", "id", &R::Id), field("Name", "name", &R::Name),
                      field("Address", "address", &R::Address)};
  }
};

struct UserPersonalAccountAddInput {
  std::int64_t AssetId = 0;
  std::string Username;
  std::string Password;  // sealed by the initiator

  static constexpr auto fields() {
    using codec::field;
    using R = UserPersonalAccountAddInput;
    return std::tuple{field("AssetId", "assetId", &R::AssetId), field("Username", "username", &R::Username),
                      field("Password", "password", &R::Password)};
  }
};

struct UserPersonalAccountDelInput {
  std::int64_t AssetId = 0;
  std::string Username;

  static constexpr auto fields() {
    using codec::field;
    using R = UserPersonalAccountDelInput;
    return std::tuple{field("AssetId", "assetId", &R::AssetId), field("Username", "username", &R::Username)};
  }
};

// The executors. "找不到该用户" when no user has the tunnel address; an
// account change of an unknown asset fails with the no-row error; more
// than kMaxPersonalAccounts fails with "too many accounts".
util::Status UserPersonalAssetAddExec(store::Database& db, const util::Context& ctx,
                                      const UserPersonalAssetAddInput& in);
util::Status UserPersonalAssetUpdateExec(store::Database& db, const util::Context& ctx,
                                         const UserPersonalAssetUpdateInput& in);
util::Status UserPersonalAssetDelExec(store::Database& db, const util::Context& ctx, std::int64_t id);
util::Status UserPersonalAccountAddExec(store::Database& db, const util::Context& ctx,
                                        const UserPersonalAccountAddInput& in);
util::Status UserPersonalAccountDelExec(store::Database& db, const util::Context& ctx,
                                        const UserPersonalAccountDelInput& in);

// Registers the five executors. `db` must outlive `services`.
void registerPersonalAssetOps(cluster::Services& services, store::Database& db);

class PersonalAssetsLogic {
 public:
  explicit PersonalAssetsLogic(cluster::Replicator& replicator) : replicator_(replicator) {}
  // `in.Id` must be chosen already (PersonalAssetIdSource).
  util::Status UserPersonalAssetAdd(const UserPersonalAssetAddInput& in);
  util::Status UserPersonalAssetUpdate(const UserPersonalAssetUpdateInput& in);
  util::Status UserPersonalAssetDel(const util::Context& ctx, std::int64_t id);
  util::Status UserPersonalAccountAdd(const UserPersonalAccountAddInput& in);
  util::Status UserPersonalAccountDel(const UserPersonalAccountDelInput& in);

 private:
  cluster::Replicator& replicator_;
};

// The rows of the user with this tunnel address, in table order. A read
// failure is returned; no such user fails with "找不到该用户".
util::Result<std::vector<UserAssetRow>> UserPersonalAssetList(store::Database& db, const util::Context& ctx,
                                                              const std::string& tunnelAddress);

// How many personal assets the user with this tunnel address has (0 when
// no user has it). A read failure is returned.
util::Result<std::int64_t> UserPersonalAssetCount(store::Database& db, const util::Context& ctx,
                                                  const std::string& tunnelAddress);

// How many accounts personal asset `id` holds. Fails with the no-row
// error, a read failure or "personal accounts damaged".
util::Result<std::size_t> UserPersonalAccountCount(store::Database& db, const util::Context& ctx, std::int64_t id);

// True only when the user with this tunnel address exists and owns asset
// `id`; any read failure counts as false.
bool CheckUserPersonalAssetBelong(store::Database& db, const util::Context& ctx, const std::string& tunnelAddress,
                                  std::int64_t id);

// The address, user name and plain password of the last account named
// `username` of asset `id` (ownership is the caller's check). Fails with
// "获取资产信息错误", "无法获取该账号信息" or the unsealing error.
struct UserPersonalAccountGetRes {
  std::string Address;
  std::string Username;
  std::string Password;

  static constexpr auto fields() {
    using codec::field;
    using R = UserPersonalAccountGetRes;
    return std::tuple{field("Address", "address", &R::Address), field("Username", "username", &R::Username),
                      field("Password", "password", &R::Password)};
  }
};
util::Result<UserPersonalAccountGetRes> UserPersonalAccountGetUser(store::Database& db, const util::Context& ctx,
                                                                   std::int64_t id, const std::string& username);

}  // namespace veyra::ops
