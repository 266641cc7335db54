#include "ops/users.hpp"

#include "ops/detail/register.hpp"
#include "store/dao.hpp"

namespace veyra::ops {

util::Status UserUpdateInfoExec(store::Database& db, const util::Context& ctx, const UserUpdateInfoInput& in) {
  store::Changes<store::User> changes;
  if (!in.Nickname.empty()) changes.set(&store::User::NickName, in.Nickname);
  if (!in.Password.empty()) changes.set(&store::User::Password, in.Password);
  if (changes.empty()) return util::ok();
  return db.withConnection(ctx, [&](store::Connection& conn) -> util::Status {
    auto changed = store::update(conn, store::tables::user, changes, "\"tunnel_address\" = ?", {in.TunnelAddr});
    if (!changed) return util::fail(changed.error());
    return util::ok();
  });
}

void registerUserOps(cluster::Services& services, store::Database& db) {
  detail::registerExecutor(services, kUserUpdateInfo, [&db](const util::Context& ctx, const UserUpdateInfoInput& in) {
    return UserUpdateInfoExec(db, ctx, in);
  });
}

util::Status UsersLogic::UserUpdateInfo(const util::Context&, const std::string& tunnelAddr,
                                        const std::string& password, const std::string& nickname) {
  return replicator_.SyncExec(kUserUpdateInfo, UserUpdateInfoInput{tunnelAddr, password, nickname});
}

}  // namespace veyra::ops
