/*
 * Replicates changes to users, user groups and the memberships between them. Entry methods pack
 * their arguments into one input and send it through the replicator; the registered executors
 * apply that input to the local database. Executors that change a user together with its
 * memberships do so in one transaction, and only after it succeeds do they raise the apply flag
 * and call the optional callback. Failures return before that point, so a change that was not
 * stored announces nothing.
 */
#include "ops/users.hpp"

#include "cluster/replication.hpp"
#include "cluster/rpc.hpp"
#include "ops/detail/groups.hpp"
#include "ops/detail/register.hpp"
#include "ops/users_methods.hpp"
#include "store/dao.hpp"
#include "store/group_path.hpp"
#include "store/lookup.hpp"

namespace veyra::ops {
namespace {

using detail::asStatus;

// Tells the shared group helpers which table links users to groups and which column holds the
// user. Adding, editing and group deletion all pass it, so they work on the same rows.
const detail::Memberships<store::GroupUser> kUserMemberships{store::tables::groupUser, &store::GroupUser::Uid, "uid"};

// After a committed user change: the flag, then the administrator table.
void usersChanged(UserOpsDeps& d) {
  d.applyPending.set();
  // The callback is optional; an empty one is skipped, since calling an empty std::function would
  // throw.
  if (d.usersChanged) d.usersChanged();
}

}  // namespace

util::Status UserAddExec(UserOpsDeps& d, const util::Context& ctx, const UserAddInput& in) {
  // The user row and its memberships share one transaction, so a failing membership insert does
  // not leave a user without the requested groups.
  auto st = d.db.transaction(ctx, [&](store::Connection& conn) -> util::Status {
    store::Changes<store::User> c;
    c.set(&store::User::Id, in.Id)
        .set(&store::User::Username, in.Username)
        .set(&store::User::Password, in.Password)
        .set(&store::User::NickName, in.Nickname)
        .set(&store::User::TunnelAddress, in.TunnelAddr);
    if (auto done = asStatus(store::insert(conn, store::tables::user, c)); !done) return done;
    // Reads the new row back by its id before linking it, so the memberships use the id as stored,
    // and a failed read ends the transaction with an error.
    auto user = store::selectOne(conn, store::tables::user, "\"id\" = ?", {in.Id});
    if (!user) return util::fail(user.error());
    return detail::insertMemberships(conn, kUserMemberships, in.GroupIDs, user->Id);
  });
  if (!st) return st;
  usersChanged(d);
  return util::ok();
}

util::Status UserEditExec(UserOpsDeps& d, const util::Context& ctx, const UserEditInput& in) {
  auto st = d.db.transaction(ctx, [&](store::Connection& conn) -> util::Status {
    store::Changes<store::User> c;
    // An empty nickname or address means "leave as is", so an edit cannot clear either column.
    if (!in.Nickname.empty()) c.set(&store::User::NickName, in.Nickname);
    // IsAdmin is tested for presence first and then dereferenced, so an explicit false is written
    // while an absent value leaves the column alone.
    if (in.IsAdmin) c.set(&store::User::IsAdmin, *in.IsAdmin);
    if (!in.TunnelAddress.empty()) c.set(&store::User::TunnelAddress, in.TunnelAddress);
    // An edit that touches only groups yields no column changes; the update is skipped then, as it
    // would have nothing to set.
    if (!c.empty()) {
      if (auto done = asStatus(store::update(conn, store::tables::user, c, "\"id\" = ?", {in.Id})); !done) {
        return done;
      }
    }
    // Runs whether or not a column changed, because the group list is part of the edit as well.
    return detail::reconcileMemberships(conn, kUserMemberships, in.Id, in.GroupIDs);
  });
  if (!st) return st;
  usersChanged(d);
  return util::ok();
}

util::Status UserDelExec(UserOpsDeps& d, const util::Context& ctx, const std::string& id) {
  auto st = d.db.transaction(ctx, [&](store::Connection& conn) -> util::Status {
    if (auto done = asStatus(store::remove(conn, store::tables::user, "\"id\" = ?", {id})); !done) return done;
    // Removes the membership rows in the same transaction, so none is left pointing at the deleted
    // user.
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
  // With neither value given there is nothing to write, and the call succeeds without taking a
  // connection.
  if (changes.empty()) return util::ok();
  return db.withConnection(ctx, [&](store::Connection& conn) -> util::Status {
    // The row is found by tunnel address rather than id, because that address is the only user
    // identification in this input. Neither the apply flag nor the callback is triggered on this
    // path.
    return asStatus(store::update(conn, store::tables::user, changes, "\"tunnel_address\" = ?", {in.TunnelAddr}));
  });
}

util::Status UserGroupAddExec(UserOpsDeps& d, const util::Context& ctx, const GroupAddInput& in) {
  auto st = detail::addGroup(d.db, ctx, store::tables::userGroup, in.Id, in.Name, in.ParentId);
  if (!st) return st;
  d.applyPending.set();
  return util::ok();
}

util::Status UserGroupEditExec(UserOpsDeps& d, const util::Context& ctx, const GroupEditInput& in) {
  // Only the name changes, so the apply flag stays as it is, unlike when a group is added or
  // removed.
  return detail::renameGroup(d.db, ctx, store::tables::userGroup, in.Id, in.Name);
}

util::Status UserGroupDelExec(UserOpsDeps& d, const util::Context& ctx, const std::string& id) {
  bool removed = false;
  auto st = detail::deleteGroupTree(d.db, ctx, store::tables::userGroup, kUserMemberships, id, removed);
  if (!st) return st;
  // The helper reports through `removed` whether it deleted something; a successful call that
  // removed nothing raises no flag.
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
  // The braces fill the struct by position: address, password, nickname. All three are strings, so
  // a swapped pair would still compile; keep this order in step with the struct.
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
