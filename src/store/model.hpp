// Row records of the database tables. Each record's fields follow
// the table's columns in order; the field name is the MessagePack key, its
// snake case (codec::snakeCase) the column and the second name the JSON key.
// Texts for VARCHAR and TEXT columns (a NULL reads as ""), integers for
// INTEGER, yes/no for BOOLEAN, optional time stamps for DATETIME.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "codec/fields.hpp"
#include "util/time.hpp"

namespace veyra::store {

using DateTime = std::optional<util::Timestamp>;

// The columns every group tree shares, for records whose members carry these
// names; the user and asset trees and the API's group rows list them once.
template <class R>
constexpr auto groupFields() {
  using codec::field;
  return std::tuple{field("Id", "id", &R::Id), field("Name", "name", &R::Name), field("Level", "level", &R::Level),
                    field("ParentId", "parentId", &R::ParentId)};
}

// A rule's keys up to Enable, in the order the `rule` table, the replicated
// rule operations and the API all write them. The member types differ (JSON
// array texts in the row, decoded lists in ops, optional lists in requests);
// the names, keys and order must not, so they are written here only.
template <class R>
constexpr auto ruleFields() {
  using codec::field;
  return std::tuple{field("Id", "id", &R::Id),
                    field("UserGroupId", "userGroupId", &R::UserGroupId),
                    field("UserRecur", "userRecur", &R::UserRecur),
                    field("UserId", "userId", &R::UserId),
                    field("AssetGroupId", "assetGroupId", &R::AssetGroupId),
                    field("AssetRecur", "assetRecur", &R::AssetRecur),
                    field("AssetId", "assetId", &R::AssetId),
                    field("AccountId", "accountId", &R::AccountId),
                    field("Enable", "enable", &R::Enable)};
}

// `user`: users of the secure network; administrators have IsAdmin.
struct User {
  std::string Id;
  std::string Username;
  std::string Password;  // lower-case hexadecimal SM3 digest
  std::string NickName;
  std::string TunnelAddress;  // "100.100.100.99/32"
  bool IsAdmin = false;
  std::string DingId;  // reserved, never written
  DateTime CreateAt;
  DateTime UpdateAt;

  static constexpr auto fields() {
    using codec::field;
    return std::tuple{field("Id", "id", &User::Id),
                      field("Username", "username", &User::Username),
                      field("Password", "password", &User::Password),
                      field("NickName", "nickName", &User::NickName),
                      field("TunnelAddress", "tunnelAddress", &User::TunnelAddress),
                      field("IsAdmin", "isAdmin", &User::IsAdmin),
                      field("DingId", "dingId", &User::DingId),
                      field("CreateAt", "createAt", &User::CreateAt),
                      field("UpdateAt", "updateAt", &User::UpdateAt)};
  }
  bool operator==(const User&) const = default;
};

// `user_group`: a tree of user groups.
struct UserGroup {
  std::string Id;
  std::string Name;
  std::string Level;     // "0", or the parent's level, "," and the parent's id
  std::string ParentId;  // "0" for a top-level group

  static constexpr auto fields() { return groupFields<UserGroup>(); }
  bool operator==(const UserGroup&) const = default;
};

// `asset_group`: a tree of asset groups (names unique).
struct AssetGroup {
  std::string Id;
  std::string Name;
  std::string Level;
  std::string ParentId;

  static constexpr auto fields() { return groupFields<AssetGroup>(); }
  bool operator==(const AssetGroup&) const = default;
};

// `group_user`: a user's membership in a user group.
struct GroupUser {
  std::int64_t Id = 0;
  std::string Gid;
  std::string Uid;

  static constexpr auto fields() {
    using codec::field;
    return std::tuple{field("Id", "id", &GroupUser::Id), field("Gid", "gid", &GroupUser::Gid),
                      field("Uid", "uid", &GroupUser::Uid)};
  }
  bool operator==(const GroupUser&) const = default;
};

// `group_asset`: an asset's membership in an asset group.
struct GroupAsset {
  std::int64_t Id = 0;
  std::string Gid;
  std::string Aid;

  static constexpr auto fields() {
    using codec::field;
    return std::tuple{field("Id", "id", &GroupAsset::Id), field("Gid", "gid", &GroupAsset::Gid),
                      field("Aid", "aid", &GroupAsset::Aid)};
  }
  bool operator==(const GroupAsset&) const = default;
};

// `asset`: a protected host or web application.
struct Asset {
  std::string Id;
  std::string Name;
  std::string Address;
  std::string App;  // "rdp", "ssh", "web", "tcp" or "udp"
  std::int64_t Port = 0;
  bool IsMesh = false;
  std::string TunnelAddress;  // when IsMesh
  std::int64_t WebRuleId = 0;
  DateTime CreateAt;
  DateTime UpdateAt;

  static constexpr auto fields() {
    using codec::field;
    return std::tuple{field("Id", "id", &Asset::Id),
                      field("Name", "name", &Asset::Name),
                      field("Address", "address", &Asset::Address),
                      field("App", "app", &Asset::App),
                      field("Port", "port", &Asset::Port),
                      field("IsMesh", "isMesh", &Asset::IsMesh),
                      field("TunnelAddress", "tunnelAddress", &Asset::TunnelAddress),
                      field("WebRuleId", "webRuleId", &Asset::WebRuleId),
                      field("CreateAt", "createAt", &Asset::CreateAt),
                      field("UpdateAt", "updateAt", &Asset::UpdateAt)};
  }
  bool operator==(const Asset&) const = default;
};

// `account`: a login account on an asset.
struct Account {
  std::int64_t Id = 0;
  std::string AssetId;
  std::string Username;
  std::string Password;  // sealed text (hexadecimal)
  DateTime CreateAt;
  DateTime UpdateAt;

  static constexpr auto fields() {
    using codec::field;
    return std::tuple{field("Id", "id", &Account::Id),
                      field("AssetId", "assetId", &Account::AssetId),
                      field("Username", "username", &Account::Username),
                      field("Password", "password", &Account::Password),
                      field("CreateAt", "createAt", &Account::CreateAt),
                      field("UpdateAt", "updateAt", &Account::UpdateAt)};
  }
  bool operator==(const Account&) const = default;
};

// `rule`: an access rule; the id lists are JSON array texts ("[]" when
// empty).
struct Rule {
  std::int64_t Id = 0;
  std::string UserGroupId;
  bool UserRecur = false;
  std::string UserId;
  std::string AssetGroupId;
  bool AssetRecur = false;
  std::string AssetId;
  std::string AccountId;
  bool Enable = false;
  DateTime CreateAt;
  DateTime UpdateAt;

  static constexpr auto fields() {
    using codec::field;
    return std::tuple_cat(ruleFields<Rule>(), std::tuple{field("CreateAt", "createAt", &Rule::CreateAt),
                                                         field("UpdateAt", "updateAt", &Rule::UpdateAt)});
  }
  bool operator==(const Rule&) const = default;
};

// `node`: a member of the secure network other than a user, keyed by its
// tunnel address.
struct Node {
  std::string TunnelAddress;
  std::string TypeName;    // "connector", ...
  std::string PublicKey;   // Base64
  std::string PrivateKey;  // sealed text (hexadecimal), never the plain key
  std::string Endpoint;
  std::string ProxyNet;  // JSON array of networks in prefix form

  static constexpr auto fields() {
    using codec::field;
    return std::tuple{field("TunnelAddress", "tunnelAddress", &Node::TunnelAddress),
                      field("TypeName", "typeName", &Node::TypeName),
                      field("PublicKey", "publicKey", &Node::PublicKey),
                      field("PrivateKey", "privateKey", &Node::PrivateKey),
                      field("Endpoint", "endpoint", &Node::Endpoint),
                      field("ProxyNet", "proxyNet", &Node::ProxyNet)};
  }
  bool operator==(const Node&) const = default;
};

// `connector`: its keys and networks are in the `node` row of its address.
struct Connector {
  std::string Id;
  std::string Name;
  std::string TunnelAddress;
  std::int64_t Weight = 0;
  DateTime CreateAt;
  DateTime UpdateAt;

  static constexpr auto fields() {
    using codec::field;
    return std::tuple{field("Id", "id", &Connector::Id),
                      field("Name", "name", &Connector::Name),
                      field("TunnelAddress", "tunnelAddress", &Connector::TunnelAddress),
                      field("Weight", "weight", &Connector::Weight),
                      field("CreateAt", "createAt", &Connector::CreateAt),
                      field("UpdateAt", "updateAt", &Connector::UpdateAt)};
  }
  bool operator==(const Connector&) const = default;
};

}  // namespace veyra::store
