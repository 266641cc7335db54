// The personal-asset routes (user server, before the administrator check):
// a user's own list of web addresses with login accounts. Every route but
// the listing and the add first checks that the caller owns the asset;
// changes go through the replicated personal-asset operations.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "codec/fields.hpp"
#include "ops/access.hpp"
#include "ops/personal_assets.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/token_bucket.hpp"
#include "web/servers.hpp"

namespace veyra::store {
class Database;
}  // namespace veyra::store

namespace veyra::web::handlers {

// Longest personal-asset address accepted, in bytes: a login page's URL
// with its query fits, and the value is stored on every server.
inline constexpr std::size_t kMaxPersonalAddressBytes = 2048;
// Longest account password accepted, in bytes (sealed, it doubles in hex).
inline constexpr std::size_t kMaxPersonalPasswordBytes = 1024;

// Most personal assets one user keeps. Every row is stored on every server
// and every change of it in every configuration log, so one user's safe
// must stay small next to the cluster's own data; a person's password safe
// of a few hundred sites fits.
inline constexpr std::size_t kMaxPersonalAssetsPerUser = 500;

// How fast one user's changes of the safe are replicated: a burst of 30
// lets a client import a batch of logins or a person edit in a hurry, and
// after that one change every 2 seconds. Each change is a cluster-wide
// write plus a log row on every server; a loop of them (tens of thousands a
// minute) would otherwise grow every database and keep a lagging server
// from ever catching up.
inline constexpr std::chrono::seconds kPersonalWriteEvery{2};
inline constexpr std::int64_t kPersonalWriteBurst = 30;

// The refusals of the limits above.
inline constexpr std::string_view kTooManyPersonalAssets = "个人资产数量已达上限";
inline constexpr std::string_view kTooManyPersonalAccounts = "该资产的账号数量已达上限";
inline constexpr std::string_view kPersonalWritesTooFast = "个人资产操作过于频繁，请稍后再试";

// The bounds one user's safe runs under; tests shrink them.
struct PersonalAssetLimits {
  std::size_t maxAssets = kMaxPersonalAssetsPerUser;
  std::size_t maxAccounts = ops::kMaxPersonalAccounts;
  std::chrono::nanoseconds writeEvery = kPersonalWriteEvery;
  std::int64_t writeBurst = kPersonalWriteBurst;
  util::TokenBucket::Now now = std::chrono::steady_clock::now;
};

struct UserPersonalAssetAddReq {
  std::string Name, Address;
  static constexpr auto fields() {
    using codec::field;
    using R = UserPersonalAssetAddReq;
    return std::tuple{field("Name", "name", &R::Name, codec::kRequired),
                      field("Address", "address", &R::Address, codec::kRequired)};
  }
};

struct UserPersonalAssetUpdateReq {
  std::int64_t Id = 0;
  std::string Name, Address;
  static constexpr auto fields() {
    using codec::field;
    using R = UserPersonalAssetUpdateReq;
    return std::tuple{field("Id", "id", &R::Id, codec::kRequired), field("Name", "name", &R::Name),
                      field("Address", "address", &R::Address)};
  }
};

struct UserPersonalAssetDelReq {
  std::int64_t Id = 0;
  static constexpr auto fields() {
    return std::tuple{codec::field("Id", "id", &UserPersonalAssetDelReq::Id, codec::kRequired)};
  }
};

// GET /u/account and POST /u/account/del.
struct UserPersonalAccountReq {
  std::int64_t Id = 0;
  std::string Username;
  static constexpr auto fields() {
    using codec::field;
    using R = UserPersonalAccountReq;
    return std::tuple{field("Id", "id", &R::Id, codec::kRequired),
                      field("Username", "username", &R::Username, codec::kRequired)};
  }
};

struct UserPersonalAccountAddReq {
  std::int64_t Id = 0;
  std::string Username, Password;  // plain; sealed before it leaves the route
  static constexpr auto fields() {
    using codec::field;
    using R = UserPersonalAccountAddReq;
    return std::tuple{field("Id", "id", &R::Id, codec::kRequired),
                      field("Username", "username", &R::Username, codec::kRequired),
                      field("Password", "password", &R::Password, codec::kRequired)};
  }
};

// A listed personal asset: passwords always empty.
struct UserPersonalAssetOutput {
  std::int64_t Id = 0;
  std::string Name, Address;
  std::vector<ops::PlainAccount> Accounts;
  static constexpr auto fields() {
    using codec::field;
    using O = UserPersonalAssetOutput;
    return std::tuple{field("Id", "id", &O::Id), field("Name", "name", &O::Name),
                      field("Address", "address", &O::Address), field("Accounts", "accounts", &O::Accounts)};
  }
};

// The replicated operations and the id of a new asset. Tests pass fakes.
struct PersonalAssetsDeps {
  store::Database* db = nullptr;  // `user`, `user_asset`
  std::function<util::Status(const ops::UserPersonalAssetAddInput&)> add;
  std::function<util::Status(const ops::UserPersonalAssetUpdateInput&)> update;
  std::function<util::Status(const util::Context&, std::int64_t)> del;
  std::function<util::Status(const ops::UserPersonalAccountAddInput&)> accountAdd;
  std::function<util::Status(const ops::UserPersonalAccountDelInput&)> accountDel;
  std::function<std::int64_t()> newId;
  PersonalAssetLimits limits;
};

// "http://" in front of an address that has neither scheme.
std::string withScheme(const std::string& address);

// GET /u/assets, POST /u/asset/add, /u/asset/update, /u/asset/del,
// GET /u/account, POST /u/account/add, /u/account/del on `routes.User`.
// The caps and the rate are checked before anything is replicated: an add
// beyond the user's assets or an asset's accounts fails with
// kTooManyPersonalAssets or kTooManyPersonalAccounts (and the cap), and a
// change beyond the user's rate with kPersonalWritesTooFast. A refused
// request costs no token.
void registerPersonalAssetRoutes(ServerRoutes& routes, PersonalAssetsDeps deps);

}  // namespace veyra::web::handlers
