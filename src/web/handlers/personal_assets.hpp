// The personal-asset routes (user server, before the administrator check):
// a user's own list of web addresses with login accounts. Every route but
// the listing and the add first checks that the caller owns the asset;
// changes go through the replicated personal-asset operations.
#pragma once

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
};

// "http://" in front of an address that has neither scheme.
std::string withScheme(const std::string& address);

// GET /u/assets, POST /u/asset/add, /u/asset/update, /u/asset/del,
// GET /u/account, POST /u/account/add, /u/account/del on `routes.User`.
void registerPersonalAssetRoutes(ServerRoutes& routes, PersonalAssetsDeps deps);

}  // namespace veyra::web::handlers
