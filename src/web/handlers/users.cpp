/*
 * Serves the user page: the group tree, the user listing, and changes to users and groups. Each
 * change is checked against its input, the local database or both, and then handed to an operation
 * in UsersDeps; no table is written here. Deletes first ask whether a rule still names the user or
 * group. Tree reads take their rows out of the connection callback and assemble the forest
 * afterwards. The listing of a group's users is fetched through a cache that the route owns.
 */
#include "web/handlers/users.hpp"

#include <map>
#include <unordered_map>
#include <utility>

#include "store/dao.hpp"
#include "store/group_path.hpp"
#include "log/logger.hpp"
#include "store/lookup.hpp"
#include "util/text.hpp"
#include "web/handlers/checks.hpp"
#include "web/handlers/listing_cache.hpp"
#include "web/page.hpp"

namespace veyra::web::handlers {
namespace {

using Status = util::Status;

// Only a status comes back, so a callback hands its rows out through captured variables, which the
// caller may use once the status is good.
template <class F>
Status withDb(store::Database& db, const util::Context& ctx, F&& body) {
  return db.withConnection(ctx, std::forward<F>(body));
}

// The label is trimmed first, so a name of blanks alone is refused and "  ops " is passed on as
// "ops". A request without a parent sends an empty parent id.
Status groupAdd(const UsersDeps& d, const util::Context& ctx, const UserGroupAddReq& in) {
  std::string label(util::trim(in.Label));
  if (label.empty()) return util::fail("用户组名称不能为空");
  // Measures the trimmed label, so outer blanks do not count towards the limit.
  if (auto st = tooLong("label", label); !st) return st;
  return d.ops.groupAdd(ctx, d.newId(), label, in.Parent ? in.Parent->Id : std::string());
}

Status groupEdit(const UsersDeps& d, const util::Context& ctx, const UserGroupEditReq& in) {
  // The root group cannot be renamed. The request is answered as a success without any change, and
  // before the label is looked at, so even an empty label is no error here.
  if (store::isRootGroupId(in.Id)) return util::ok();
  std::string label(util::trim(in.Label));
  if (label.empty()) return util::fail("用户组名称不能为空");
  if (auto st = tooLong("label", label); !st) return st;
  return d.ops.groupEdit(ctx, in.Id, label);
}

Status groupDel(const UsersDeps& d, const util::Context& ctx, const std::string& id) {
  // As with a rename, deleting the root group succeeds without doing anything.
  if (store::isRootGroupId(id)) return util::ok();
  auto named = namedByRule(*d.db, ctx, "user_group_id", id);
  // A failed lookup must stop the delete; it does not mean that no rule names the group.
  if (!named) return util::fail(named.error());
  if (*named) return util::fail("该用户组正在被规则引用，请先删除规则后再删除用户组");
  return d.ops.groupDel(ctx, id);
}

// The add operation comes last, so a refusal by any check above it leaves no user behind. The
// order also decides which message the administrator sees when several things are wrong: lengths
// first, then the username, the address and the groups.
util::Result<UserAddRes> userAdd(const UsersDeps& d, const util::Context& ctx, const UserAddReq& in) {
  for (auto [field, value] : {std::pair<std::string_view, std::string_view>{"username", in.Username},
                              {"password", in.Password}, {"nickname", in.Nickname}}) {
    if (auto st = tooLong(field, value); !st) return util::fail(st.error());
  }
  std::int64_t taken = 0;
  auto counted = withDb(*d.db, ctx, [&](store::Connection& conn) -> Status {
    auto n = store::count(conn, store::tables::user, "\"username\" = ?", {in.Username});
    if (!n) return util::fail(n.error());
    taken = *n;
    return util::ok();
  });
  logs::manage().printf("check username : {}", in.Username);
  // Must come before `taken` is tested: after a failed count it is still 0, which would read as a
  // free username.
  if (!counted) return util::fail(util::Error::wrap("failed to check username: " + counted.error().message(),
                                                    counted.error()));
  if (taken > 0) return util::fail("username '" + in.Username + "' already exists");

  // Asked for only once the username is known to be free, so a duplicate name does not reach the
  // allocator.
  auto address = d.freeTunnelIp(ctx);
  if (!address) return util::fail(address.error());

  ops::UserAddInput add;
  add.Id = d.newId();
  add.TunnelAddr = *address;
  add.Username = in.Username;
  add.Password = in.Password;
  // An add accepts an empty nickname and fills in a default, while userEdit refuses one.
  add.Nickname = in.Nickname.empty() ? "Unnamed User" : in.Nickname;
  // Every chosen group, whether the form sent a list of ids or one text of
  // ids joined by commas: keeping only the first element dropped all but
  // one group of a list.
  auto groups = groupIdsOf(in.GroupIDs, kMaxGroupsPerUser);
  if (!groups) return util::fail(groups.error());
  add.GroupIDs = std::move(*groups);
  if (auto st = d.ops.add(add); !st) {
    return util::fail(util::Error::wrap("failed to add user: " + st.error().message(), st.error()));
  }
  return UserAddRes{"User added successfully"};
}

// Loads the stored row first because the role check and the address check both compare the request
// with it. A failed read ends the edit before either comparison.
Status userEdit(const UsersDeps& d, const util::Context& ctx, const std::string& caller, const UserEditReq& in) {
  store::User stored;
  auto read = withDb(*d.db, ctx, [&](store::Connection& conn) -> Status {
    auto row = store::selectOne(conn, store::tables::user, "\"id\" = ?", {in.Id});
    if (!row) return util::fail(row.error());
    stored = std::move(*row);
    return util::ok();
  });
  if (!read) return read;
  // The row the caller logged in with, named by the request or by the
  // stored address: an administrator cannot demote (or promote) himself.
  bool ownRow = caller == in.TunnelAddress || caller == stored.TunnelAddress;
  // Sending the role unchanged is allowed: an administrator saving his own row with the flag still
  // true passes, and so does a request that leaves the flag out.
  if (ownRow && in.IsAdmin && *in.IsAdmin != stored.IsAdmin) return util::fail("登录用户不能修改自己的角色");
  // Trimming serves only this test for blanks; the nickname is measured and passed on as typed.
  if (util::trim(in.Nickname).empty()) return util::fail("昵称不能为空");
  if (auto st = tooLong("nickname", in.Nickname); !st) return st;
  // The console posts the whole row back: the stored address is no change.
  // A new one follows the allocator's rule, since the user's login installs
  // it as the peer's allowed network on every server.
  if (!in.TunnelAddress.empty() && in.TunnelAddress != stored.TunnelAddress) {
    if (auto st = d.checkTunnelIp(ctx, in.TunnelAddress); !st) return st;
  }
  return d.ops.edit(ops::UserEditInput{in.Id, in.Nickname, in.IsAdmin, in.GroupIDs, in.TunnelAddress});
}

// Asks only about rules that name the user directly, through the user_id column. Unlike groupDel,
// it has no id that is quietly left alone.
Status userDel(const UsersDeps& d, const util::Context& ctx, const std::string& id) {
  auto named = namedByRule(*d.db, ctx, "user_id", id);
  if (!named) return util::fail(named.error());
  if (*named) return util::fail("该用户正在被规则引用，请先删除规则后再删除用户");
  return d.ops.del(ctx, id);
}

// uid -> its group ids, in table order.
util::Result<std::unordered_map<std::string, std::vector<std::string>>> membershipsByUser(store::Connection& conn) {
  auto rows = store::select(conn, store::tables::groupUser);
  if (!rows) return util::fail(rows.error());
  std::unordered_map<std::string, std::vector<std::string>> out;
  // The first row of a user creates his list and later rows append to it: (u1, g1), (u2, g1), (u1,
  // g2) give u1 the groups g1 and g2. The strings can be moved because the rows are dropped on
  // return.
  for (auto& r : *rows) out[std::move(r.Uid)].push_back(std::move(r.Gid));
  return out;
}

}  // namespace

util::Result<std::vector<TreeOutput>> ListUserGroupTree(store::Database& db, const util::Context& ctx) {
  std::vector<store::UserGroup> groups;
  auto st = withDb(db, ctx, [&](store::Connection& conn) -> Status {
    auto rows = store::select(conn, store::tables::userGroup);
    if (!rows) return util::fail(rows.error());
    // Moved out so that the tree is built after the callback, without holding the connection.
    groups = std::move(*rows);
    return util::ok();
  });
  if (!st) return util::fail(st.error());
  return tree(groupOutputs(groups));
}

// Leaves come from membership rows, so a user in two groups appears under both and a user in no
// group does not appear. A membership of a group that is not in the table adds nothing, since the
// tree looks up leaves by listed group.
util::Result<std::vector<TreeOutput>> ListUserSelectTree(store::Database& db, const util::Context& ctx) {
  std::vector<store::UserGroup> groups;
  TreeLeaves leaves;
  auto st = withDb(db, ctx, [&](store::Connection& conn) -> Status {
    auto users = store::select(conn, store::tables::user);
    if (!users) return util::fail(users.error());
    // Points into `users`, so these entries are valid only inside this callback and while that
    // list is left unchanged.
    std::map<std::string, const store::User*> byId;
    for (const auto& u : *users) byId.emplace(u.Id, &u);
    auto rows = store::select(conn, store::tables::userGroup);
    if (!rows) return util::fail(rows.error());
    groups = std::move(*rows);
    auto members = store::select(conn, store::tables::groupUser);
    if (!members) return util::fail(members.error());
    for (const auto& m : *members) {
      auto it = byId.find(m.Uid);
      // A membership whose user row is gone is skipped.
      if (it == byId.end()) continue;
      const auto& u = *it->second;
      // Keeps the label complete: username u1 without a nickname gives "用户(u1 昵称:无)".
      std::string nick = u.NickName.empty() ? "无" : u.NickName;
      leaves[m.Gid].push_back(TreeOutput{m.Uid, m.Gid, "用户(" + u.Username + " 昵称:" + nick + ")", m.Uid, {}});
    }
    return util::ok();
  });
  if (!st) return util::fail(st.error());
  return tree(groupOutputs(groups), &leaves);
}

// Id "0" lists every user, including those in no group; another id lists that group's members, and
// a group without members gives an empty list. GroupIDs holds all groups of a user, not just the
// one asked for.
util::Result<std::vector<UserInfoOutput>> ListUsersOfUserGroup(store::Database& db, const util::Context& ctx,
                                                               const std::string& id) {
  // The listed columns only: the password never leaves, and the time
  // stamps are not parsed (a thousand users cost milliseconds of parsing).
  static const std::string kColumns =
      "SELECT \"id\", \"username\", \"nick_name\", \"tunnel_address\", \"is_admin\", \"create_at\" FROM \"user\"";
  std::vector<UserInfoOutput> out;
  auto st = withDb(db, ctx, [&](store::Connection& conn) -> Status {
    // The subquery, unlike a join, yields a user once even if the membership row is repeated.
    auto users = id == "0" ? conn.query(kColumns + " ORDER BY rowid")
                           : conn.query(kColumns + " WHERE \"id\" IN (SELECT \"uid\" FROM \"group_user\" WHERE "
                                                   "\"gid\" = ?) ORDER BY rowid",
                                        {id});
    if (!users) return util::fail(users.error());
    // Memberships are read in one query and looked up per user, which avoids a query for each row
    // of the listing.
    auto groups = membershipsByUser(conn);
    if (!groups) return util::fail(groups.error());
    out.reserve(users->size());
    for (auto& row : *users) {
      UserInfoOutput info;
      // Columns are taken by their position in kColumns, from 0 for the id to 5 for create_at. A
      // change to that select list must be matched in these indexes.
      info.Id = store::sqlText(std::move(row.at(0)));
      if (auto it = groups->find(info.Id); it != groups->end()) info.GroupIDs = it->second;
      info.Username = store::sqlText(std::move(row.at(1)));
      info.Nickname = store::sqlText(std::move(row.at(2)));
      info.TunnelAddress = store::sqlText(std::move(row.at(3)));
      // This conversion can fail, and one unreadable flag then fails the whole listing.
      if (auto read = store::detail::fromSqlValue(row.at(4), info.IsAdmin, "is_admin"); !read) return read;
      // A null time leaves CreateAt as it was initialized.
      if (!std::holds_alternative<std::monostate>(row.at(5))) info.CreateAt = store::sqlText(std::move(row.at(5)));
      out.push_back(std::move(info));
    }
    return util::ok();
  });
  if (!st) return util::fail(st.error());
  return out;
}

void registerUserRoutes(RouteGroup& admin, UsersDeps deps) {
  auto d = std::make_shared<const UsersDeps>(std::move(deps));
  admin.handle("GET", "/user", [d](Exchange& x) {
    codec::Json values{{"name", "用户"}, {"alert", d->applyPending()}};
    replyPage(x, d->pages, "user.tpl", values);
  });
  admin.get<NoInput>("/user/group", [d](Exchange& x, const NoInput&) -> util::Result<JsonText> {
    auto roots = ListUserGroupTree(*d->db, x.ctx);
    if (!roots) return util::fail(roots.error());
    UserGroupListRes res;
    if (!roots->empty()) res.Tree = std::move(*roots);
    return jsonText(res);
  });
  admin.post<GetUsersOfUserGroupReq>(
      "/user", [d, listings = std::make_shared<ListingCache>()](
                   Exchange& x, const GetUsersOfUserGroupReq& in) -> util::Result<JsonText> {
        // The callback refers to this request's exchange and input by reference, so it may run
        // only during this call.
        return listings->get(*d->db, x.ctx, in.Id, [&]() -> util::Result<JsonText> {
          auto users = ListUsersOfUserGroup(*d->db, x.ctx, in.Id);
          if (!users) return util::fail(users.error());
          return jsonText(*users);
        });
      });
  admin.post<UserGroupAddReq>("/user/group/add", [d](Exchange& x, const UserGroupAddReq& in) {
    return done(groupAdd(*d, x.ctx, in));
  });
  admin.post<UserGroupEditReq>("/user/group/edit", [d](Exchange& x, const UserGroupEditReq& in) {
    return done(groupEdit(*d, x.ctx, in));
  });
  admin.post<UserGroupDelReq>("/user/group/del", [d](Exchange& x, const UserGroupDelReq& in) {
    return done(groupDel(*d, x.ctx, in.Id));
  });
  // Returns its own message on success, so it is not wrapped in done() as the other changes are.
  admin.post<UserAddReq>("/user/add", [d](Exchange& x, const UserAddReq& in) { return userAdd(*d, x.ctx, in); });
  admin.post<UserEditReq>("/user/edit", [d](Exchange& x, const UserEditReq& in) {
    // The caller is identified by the exchange's tunnel address, not by a field of the body;
    // userEdit uses it to recognise the caller's own row.
    return done(userEdit(*d, x.ctx, x.tunnelAddress(), in));
  });
  admin.post<UserDelReq>("/user/del", [d](Exchange& x, const UserDelReq& in) {
    return done(userDel(*d, x.ctx, in.Id));
  });
}

}  // namespace veyra::web::handlers
