// What a user may reach, read from the database: the rules that apply to
// the user behind a tunnel address, the asset groups, assets and accounts
// they grant, and the plain credentials of one granted account. The client
// routes, the remote-desktop bridge and the web auto-login ask here.
//
// The packet filter is compiled from the same tables by the same group
// expansion (rule_compile.hpp), so a user is shown an asset exactly when an
// enabled rule lets the user reach it (once that rule set is applied).
//
// Passwords stay sealed in everything this module returns except
// GetAccountInfo and GetAccountInfoForConnect, which open them only for
// accounts the caller is permitted to use. All functions are thread-safe
// (each read runs on its own pooled connection).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "codec/fields.hpp"
#include "ops/rule_compile.hpp"
#include "store/model.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace veyra::store {
class Database;
}  // namespace veyra::store

namespace veyra::ops {

// One granted asset with the accounts granted with it (passwords sealed).
struct AssetGrant {
  store::Asset asset;
  std::vector<store::Account> accounts;
};

// Everything the applying rules grant, in rule order; an asset or group
// granted by two rules comes twice.
struct UserGrants {
  std::vector<store::AssetGroup> groups;
  std::vector<AssetGrant> assets;
};

// A plain login of an account.
struct PlainAccount {
  std::string Username;
  std::string Password;

  static constexpr auto fields() {
    using codec::field;
    return std::tuple{field("Username", "username", &PlainAccount::Username),
                      field("Password", "password", &PlainAccount::Password)};
  }
  bool operator==(const PlainAccount&) const = default;
};

// What the remote-desktop bridge and the web auto-login need to connect.
struct AccountInfoForConnectOutput {
  std::int64_t Id = 0;
  std::string Username;
  std::string Password;  // plain
  std::string Address;
  std::string TunnelAddr;
  bool IsMesh = false;
  std::string App;
  std::int64_t Port = 0;
  std::int64_t WebRuleId = 0;
  std::string LoginUrl;     // of the asset's web rule; empty without one
  std::string RedirectUrl;

  static constexpr auto fields() {
    using codec::field;
    using O = AccountInfoForConnectOutput;
    return std::tuple{field("Id", "id", &O::Id),
                      field("Username", "username", &O::Username),
                      field("Password", "password", &O::Password),
                      field("Address", "address", &O::Address),
                      field("TunnelAddr", "tunnelAddr", &O::TunnelAddr),
                      field("IsMesh", "isMesh", &O::IsMesh),
                      field("App", "app", &O::App),
                      field("Port", "port", &O::Port),
                      field("WebRuleId", "webRuleId", &O::WebRuleId),
                      field("LoginUrl", "loginUrl", &O::LoginUrl),
                      field("RedirectUrl", "redirectUrl", &O::RedirectUrl)};
  }
};

// Without "http://" or "https://" in front and one trailing "/".
std::string normalizeAddress(std::string_view address);

// The id of the user whose tunnel address this is; "can not found user of
// %s" (the address) when there is none.
util::Result<std::string> userIdOfTunnel(store::Database& db, const util::Context& ctx,
                                         const std::string& tunnelAddress);

// The enabled rules that apply to the user, in table order. Fails with
// "can not found user of %s" or the database's error.
util::Result<std::vector<Rule>> getUserRules(store::Database& db, const util::Context& ctx,
                                             const std::string& tunnelAddress);

// The grants of every applying rule (getUserRules' failures).
util::Result<UserGrants> getUserRuleInfos(store::Database& db, const util::Context& ctx,
                                          const std::string& tunnelAddress);

// The granted groups, as GET /c/assetGroup shows them in a tree.
util::Result<std::vector<store::AssetGroup>> GetUserAssetGroup(store::Database& db, const util::Context& ctx,
                                                               const std::string& tunnelAddress);

// The granted assets that are direct members of `groupId`, in grant order.
util::Result<std::vector<AssetGrant>> GetUserAssetOfGroup(store::Database& db, const util::Context& ctx,
                                                          const std::string& tunnelAddress,
                                                          const std::string& groupId);

// The granted accounts with this id, or of the granted assets whose
// address is `webHost` (both normalised); an empty web host matches no
// address. Fails with "parse user rules failed", "account password decode
// failed" or "not permit".
util::Result<std::vector<PlainAccount>> GetAccountInfo(store::Database& db, const util::Context& ctx,
                                                       const std::string& tunnelAddress, std::int64_t accountId,
                                                       const std::string& webHost);

// The accounts of the caller's first personal asset whose address is
// `webHost` (normalised), passwords opened. "can not get accounts" when
// none matches or it has no accounts.
util::Result<std::vector<PlainAccount>> PersonalAccountsOfHost(store::Database& db, const util::Context& ctx,
                                                               const std::string& tunnelAddress,
                                                               const std::string& webHost);

// The account with its asset and web rule, when some applying rule names
// the account, its asset or one of the asset's groups (or an ancestor of
// one with assetRecur). The permission is decided before the password is
// opened: a refused request never holds it in plain text. Fails with
// "account id not found", "asset not found", "asset group not found",
// "get user rules failed", "get asset group failed", "not permit",
// "account password decode failed" or the web rule's read error.
util::Result<AccountInfoForConnectOutput> GetAccountInfoForConnect(store::Database& db, const util::Context& ctx,
                                                                   const std::string& tunnelAddress,
                                                                   const std::string& accountId);

}  // namespace veyra::ops
