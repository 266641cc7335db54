// Administrator routes on users and user groups: the user page, the group
// tree, the users of a group, and the checks in front of the replicated
// user and group operations. Reads use the local database; every change is
// a replicated operation, for which the handlers choose the ids and the
// tunnel address first.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "codec/fields.hpp"
#include "ops/users.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "web/handlers/checks.hpp"
#include "web/handlers/tree.hpp"
#include "web/router.hpp"
#include "web/static_files.hpp"

namespace veyra::store {
class Database;
}  // namespace veyra::store

namespace veyra::web::handlers {

// Most groups one user joins in one request: each id is bound into one
// statement on every server.
inline constexpr std::size_t kMaxGroupsPerUser = 1000;

struct GroupRef {
  std::string Id;
  static constexpr auto fields() { return std::tuple{codec::field("Id", "id", &GroupRef::Id)}; }
};

struct UserGroupAddReq {
  std::string Label;
  std::optional<GroupRef> Parent;
  static constexpr auto fields() {
    using codec::field;
    return std::tuple{field("Label", "label", &UserGroupAddReq::Label, codec::kRequired),
                      field("Parent", "parent", &UserGroupAddReq::Parent)};
  }
};

struct UserGroupEditReq {
  std::string Id;
  std::string Label;
  static constexpr auto fields() {
    using codec::field;
    return std::tuple{field("Id", "id", &UserGroupEditReq::Id, codec::kRequired),
                      field("Label", "label", &UserGroupEditReq::Label, codec::kRequired)};
  }
};

struct UserGroupDelReq {
  std::string Id;
  static constexpr auto fields() { return std::tuple{codec::field("Id", "id", &UserGroupDelReq::Id)}; }
};

struct GetUsersOfUserGroupReq {
  std::string Id;
  static constexpr auto fields() {
    return std::tuple{codec::field("Id", "id", &GetUsersOfUserGroupReq::Id, codec::kRequired)};
  }
};

struct UserAddReq {
  std::string Username;
  std::string Password;  // the SM3 digest the console computed
  std::string Nickname;
  std::vector<std::string> GroupIDs;
  static constexpr auto fields() {
    using codec::field;
    using R = UserAddReq;
    return std::tuple{field("Username", "username", &R::Username, codec::kRequired),
                      field("Password", "password", &R::Password, codec::kRequired),
                      field("Nickname", "nickname", &R::Nickname), field("GroupIDs", "groupIDs", &R::GroupIDs)};
  }
};

struct UserEditReq {
  std::string Id;
  std::optional<bool> IsAdmin;  // absent: the flag stays
  std::string Nickname;
  std::vector<std::string> GroupIDs;
  std::string TunnelAddress;
  static constexpr auto fields() {
    using codec::field;
    using R = UserEditReq;
    return std::tuple{field("Id", "id", &R::Id, codec::kRequired), field("IsAdmin", "isAdmin", &R::IsAdmin),
                      field("Nickname", "nickname", &R::Nickname), field("GroupIDs", "groupIDs", &R::GroupIDs),
                      field("TunnelAddress", "tunnelAddress", &R::TunnelAddress)};
  }
};

struct UserDelReq {
  std::string Id;
  static constexpr auto fields() { return std::tuple{codec::field("Id", "id", &UserDelReq::Id, codec::kRequired)}; }
};

struct UserGroupListRes {
  std::optional<std::vector<TreeOutput>> Tree;  // null when there are no groups
  static constexpr auto fields() { return std::tuple{codec::field("Tree", "tree", &UserGroupListRes::Tree)}; }
};

struct UserInfoOutput {
  std::string Id;
  std::optional<std::vector<std::string>> GroupIDs;  // null when in no group
  std::string Username;
  std::string Nickname;
  std::string TunnelAddress;
  bool IsAdmin = false;
  // As the data layer stored it ("2026-01-02 15:04:05"): a listing of
  // every user passes it through rather than parse and print it again.
  std::optional<std::string> CreateAt;
  static constexpr auto fields() {
    using codec::field;
    using R = UserInfoOutput;
    return std::tuple{field("Id", "id", &R::Id),
                      field("GroupIDs", "groupIDs", &R::GroupIDs),
                      field("Username", "username", &R::Username),
                      field("Nickname", "nickname", &R::Nickname),
                      field("TunnelAddress", "tunnelAddress", &R::TunnelAddress),
                      field("IsAdmin", "isAdmin", &R::IsAdmin),
                      field("CreateAt", "createAt", &R::CreateAt)};
  }
};

struct UserAddRes {
  std::string Message;
  static constexpr auto fields() { return std::tuple{codec::field("Message", "Message", &UserAddRes::Message)}; }
};

// The replicated entry methods the routes call (ops::UsersLogic in the
// daemon; tests run the executors directly).
struct UserOpsCalls {
  std::function<util::Status(const ops::UserAddInput&)> add;
  std::function<util::Status(const ops::UserEditInput&)> edit;
  std::function<util::Status(const util::Context&, const std::string& id)> del;
  std::function<util::Status(const util::Context&, const std::string& id, const std::string& name,
                             const std::string& parentId)>
      groupAdd;
  std::function<util::Status(const util::Context&, const std::string& id, const std::string& name)> groupEdit;
  std::function<util::Status(const util::Context&, const std::string& id)> groupDel;
};

struct UsersDeps {
  store::Database* db = nullptr;  // `user`, `user_group`, `group_user`, `rule`
  UserOpsCalls ops;
  std::function<std::string()> newId;  // a generated 32-character id
  // A free tunnel address "a.b.c.d/32".
  std::function<util::Result<std::string>(const util::Context&)> freeTunnelIp;
  // The allocator's rule for an address the administrator types in
  // (tunnel::CheckTunnelIp): its error, or success when a user may take it.
  std::function<util::Status(const util::Context&, const std::string& address)> checkTunnelIp;
  std::function<bool()> applyPending;  // the console's "alert"
  PackedTree pages;                    // the console's templates
};

// Read operations shared with the asset and rule pages.
util::Result<std::vector<TreeOutput>> ListUserGroupTree(store::Database& db, const util::Context& ctx);
// Every group with its users as leaves ("用户(name 昵称:nick)"), for the
// rule editor's user picker.
util::Result<std::vector<TreeOutput>> ListUserSelectTree(store::Database& db, const util::Context& ctx);
// The users of group `id` ("0": every user), each with all its group ids.
util::Result<std::vector<UserInfoOutput>> ListUsersOfUserGroup(store::Database& db, const util::Context& ctx,
                                                               const std::string& id);

// GET /user, GET /user/group, POST /user, /user/add, /user/edit, /user/del,
// /user/group/add, /user/group/edit and /user/group/del.
void registerUserRoutes(RouteGroup& admin, UsersDeps deps);

}  // namespace veyra::web::handlers
