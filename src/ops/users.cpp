#include "ops/users.hpp"

#include <algorithm>

#include "ops/detail/register.hpp"
#include "store/dao.hpp"
#include "store/group_path.hpp"
#include "store/lookup.hpp"

namespace veyra::ops {
namespace {

util::Status asStatus(const util::Result<std::int64_t>& r) {
  if (!r) return util::fail(r.error());
  return util::ok();
}

util::Status insertMembership(store::Connection& conn, const std::string& gid, const std::string& uid) {
  store::Changes<store::GroupUser> c;
  c.set(&store::GroupUser::Gid, gid).set(&store::GroupUser::Uid, uid);
  return asStatus(store::insert(conn, store::tables::groupUser, c));
}

// After a committed user change: the flag, then the administrator table.
void usersChanged(UserOpsDeps& d) {
  d.applyPending.set();
  if (d.usersChanged) d.usersChanged();
}

}  // namespace

util::Status UserAddExec(UserOpsDeps& d, const util::Context& ctx, const UserAddInput& in) {
  auto st = d.db.transaction(ctx, [&](store::Connection& conn) -> util::Status {
    store::Changes<store::User> c;
    c.set(&store::User::Id, in.Id)
        .set(&store::User::Username, in.Username)
        .set(&store::User::Password, in.Password)
        .set(&store::User::NickName, in.Nickname)
        .set(&store::User::TunnelAddress, in.TunnelAddr);
    if (auto done = asStatus(store::insert(conn, store::tables::user, c)); !done) return done;
    auto user = store::selectOne(conn, store::tables::user, "\"id\" = ?", {in.Id});
    if (!user) return util::fail(user.error());
    for (const auto& gid : in.GroupIDs) {
      if (gid.empty()) continue;
      if (auto done = insertMembership(conn, gid, user->Id); !done) return done;
    }
    return util::ok();
  });
  if (!st) return st;
  usersChanged(d);
  return util::ok();
}

util::Status UserEditExec(UserOpsDeps& d, const util::Context& ctx, const UserEditInput& in) {
  auto st = d.db.transaction(ctx, [&](store::Connection& conn) -> util::Status {
    store::Changes<store::User> c;
    if (!in.Nickname.empty()) c.set(&store::User::NickName, in.Nickname);
    if (in.IsAdmin) c.set(&store::User::IsAdmin, *in.IsAdmin);
    if (!in.TunnelAddress.empty()) c.set(&store::User::TunnelAddress, in.TunnelAddress);
    if (!c.empty()) {
      if (auto done = asStatus(store::update(conn, store::tables::user, c, "\"id\" = ?", {in.Id})); !done) {
        return done;
      }
    }
    auto rows = store::select(conn, store::tables::groupUser, "\"uid\" = ?", {in.Id});
    if (!rows) return util::fail(rows.error());

    // The wanted set in list order, so every server inserts the same rows
    // in the same order and numbers them alike.
    std::vector<std::string> wanted;
    for (const auto& gid : in.GroupIDs) {
      if (!gid.empty() && std::find(wanted.begin(), wanted.end(), gid) == wanted.end()) wanted.push_back(gid);
    }
    std::vector<store::SqlValue> stale;
    for (const auto& row : *rows) {
      auto it = std::find(wanted.begin(), wanted.end(), row.Gid);
      if (it != wanted.end()) {
        wanted.erase(it);
      } else {
        stale.emplace_back(row.Id);
      }
    }
    for (const auto& gid : wanted) {
      if (auto done = insertMembership(conn, gid, in.Id); !done) return done;
    }
    if (!stale.empty()) {
      auto where = "\"id\" IN (" + store::placeholders(stale.size()) + ")";
      if (auto done = asStatus(store::remove(conn, store::tables::groupUser, where, stale)); !done) return done;
    }
    return util::ok();
  });
  if (!st) return st;
  usersChanged(d);
  return util::ok();
}

util::Status UserDelExec(UserOpsDeps& d, const util::Context& ctx, const std::string& id) {
  auto st = d.db.transaction(ctx, [&](store::Connection& conn) -> util::Status {
    if (auto done = asStatus(store::remove(conn, store::tables::user, "\"id\" = ?", {id})); !done) return done;
    return asStatus(store::remove(conn, store::tables::groupUser, "\"uid\" = ?", {id}));
  });
  if (!st) return st;
  usersChanged(d);
  return util::ok();
}

util::Status UserUpdateInfoExec(store::Database& db, const util::Context& ctx, const UserUpdateInfoInput& in) {
  store::Changes<store::User> changes;
  if (!in.Nickname.empty()) changes.set(&store::User::NickName, in.Nickname);
  if (!in.Password.empty()) changes.set(&store::User::Password, in.Password);
  if (changes.empty()) return util::ok();
  return db.withConnection(ctx, [&](store::Connection& conn) -> util::Status {
    return asStatus(store::update(conn, store::tables::user, changes, "\"tunnel_address\" = ?", {in.TunnelAddr}));
  });
}

util::Status UserGroupAddExec(UserOpsDeps& d, const util::Context& ctx, const GroupAddInput& in) {
  if (!store::isGeneratedId(in.Id)) return util::fail("invalid group id");
  auto st = d.db.transaction(ctx, [&](store::Connection& conn) -> util::Status {
    auto row = store::newGroupRow(conn, store::tables::userGroup, in.Id, in.Name, in.ParentId);
    if (!row) return util::fail(row.error());
    return asStatus(store::insert(conn, store::tables::userGroup, store::Changes<store::UserGroup>::all(*row)));
  });
  if (!st) return st;
  d.applyPending.set();
  return util::ok();
}

util::Status UserGroupEditExec(UserOpsDeps& d, const util::Context& ctx, const GroupEditInput& in) {
  if (store::isRootGroupId(in.Id)) return util::ok();
  auto st = d.db.withConnection(ctx, [&](store::Connection& conn) -> util::Status {
    store::Changes<store::UserGroup> c;
    c.set(&store::UserGroup::Name, in.Name);
    return asStatus(store::update(conn, store::tables::userGroup, c, "\"id\" = ?", {in.Id}));
  });
  if (!st) return util::fail(util::Error::wrap("edit error", st.error()));
  return util::ok();
}

util::Status UserGroupDelExec(UserOpsDeps& d, const util::Context& ctx, const std::string& id) {
  if (store::isRootGroupId(id)) return util::ok();
  bool removed = false;
  auto st = d.db.transaction(ctx, [&](store::Connection& conn) -> util::Status {
    auto ids = store::selectGroupAndDescendants(conn, store::tables::userGroup, id);
    if (!ids) return util::fail(ids.error());
    if (ids->empty()) return util::ok();
    // By the same condition rather than an IN list of the ids: a deep tree
    // never meets the limit on bound parameters.
    auto where = store::groupAndDescendants(id);
    auto members = "\"gid\" IN (SELECT \"id\" FROM \"user_group\" WHERE " + where.sql + ")";
    if (auto done = asStatus(store::remove(conn, store::tables::groupUser, members, where.params)); !done) {
      return done;
    }
    if (auto done = asStatus(store::remove(conn, store::tables::userGroup, where.sql, where.params)); !done) {
      return done;
    }
    removed = true;
    return util::ok();
  });
  if (!st) return st;
  if (removed) d.applyPending.set();
  return util::ok();
}

void registerUserOps(cluster::Services& services, UserOpsDeps& d) {
  using detail::registerExecutor;
  registerExecutor(services, kUserAdd, [&d](const util::Context& ctx, const UserAddInput& in) {
    return UserAddExec(d, ctx, in);
  });
  registerExecutor(services, kUserEdit, [&d](const util::Context& ctx, const UserEditInput& in) {
    return UserEditExec(d, ctx, in);
  });
  registerExecutor(services, kUserDel, [&d](const util::Context& ctx, const std::string& id) {
    return UserDelExec(d, ctx, id);
  });
  registerExecutor(services, kUserUpdateInfo, [&d](const util::Context& ctx, const UserUpdateInfoInput& in) {
    return UserUpdateInfoExec(d.db, ctx, in);
  });
  registerExecutor(services, kUserGroupAdd, [&d](const util::Context& ctx, const GroupAddInput& in) {
    return UserGroupAddExec(d, ctx, in);
  });
  registerExecutor(services, kUserGroupEdit, [&d](const util::Context& ctx, const GroupEditInput& in) {
    return UserGroupEditExec(d, ctx, in);
  });
  registerExecutor(services, kUserGroupDel, [&d](const util::Context& ctx, const std::string& id) {
    return UserGroupDelExec(d, ctx, id);
  });
}

util::Status UsersLogic::UserAdd(const UserAddInput& in) { return replicator_.SyncExec(kUserAdd, in); }

util::Status UsersLogic::UserEdit(const UserEditInput& in) { return replicator_.SyncExec(kUserEdit, in); }

util::Status UsersLogic::UserDel(const util::Context&, const std::string& id) {
  return replicator_.SyncExec(kUserDel, id);
}

util::Status UsersLogic::UserUpdateInfo(const util::Context&, const std::string& tunnelAddr,
                                        const std::string& password, const std::string& nickname) {
  return replicator_.SyncExec(kUserUpdateInfo, UserUpdateInfoInput{tunnelAddr, password, nickname});
}

util::Status UsersLogic::UserGroupAdd(const util::Context&, const std::string& id, const std::string& name,
                                      const std::string& parentId) {
  return replicator_.SyncExec(kUserGroupAdd, GroupAddInput{id, name, parentId});
}

util::Status UsersLogic::UserGroupEdit(const util::Context&, const std::string& id, const std::string& name) {
  return replicator_.SyncExec(kUserGroupEdit, GroupEditInput{id, name});
}

util::Status UsersLogic::UserGroupDel(const util::Context&, const std::string& id) {
  return replicator_.SyncExec(kUserGroupDel, id);
}

}  // namespace veyra::ops
