// Replicated operations on users that the client API needs: a user
// changing his own nickname or password. The administrator's user and
// group operations join this module with the administration API.
#pragma once

#include <string>
#include <tuple>

#include "cluster/replication.hpp"
#include "cluster/rpc.hpp"
#include "codec/fields.hpp"
#include "store/database.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace veyra::ops {

// Empty fields leave their column unchanged (and stay out of the logged
// JSON text, where "password" is masked anyway).
struct UserUpdateInfoInput {
  std::string TunnelAddr;
  std::string Password;  // lower-case hexadecimal SM3 digest
  std::string Nickname;

  static constexpr auto fields() {
    using codec::field;
    using codec::kJsonOmitEmpty;
    return std::tuple{field("TunnelAddr", "tunnelAddr", &UserUpdateInfoInput::TunnelAddr, kJsonOmitEmpty),
                      field("Password", "password", &UserUpdateInfoInput::Password, kJsonOmitEmpty),
                      field("Nickname", "nickname", &UserUpdateInfoInput::Nickname, kJsonOmitEmpty)};
  }
};

inline const cluster::SyncMethod<UserUpdateInfoInput> kUserUpdateInfo{"UserUpdateInfo"};

// Updates the user holding `in.TunnelAddr`: the nickname and password that
// are not empty. No user with that address changes nothing and succeeds.
util::Status UserUpdateInfoExec(store::Database& db, const util::Context& ctx, const UserUpdateInfoInput& in);

// Registers the executors above. `db` must outlive `services`.
void registerUserOps(cluster::Services& services, store::Database& db);

// The entry methods.
class UsersLogic {
 public:
  explicit UsersLogic(cluster::Replicator& replicator) : replicator_(replicator) {}
  util::Status UserUpdateInfo(const util::Context& ctx, const std::string& tunnelAddr, const std::string& password,
                              const std::string& nickname);

 private:
  cluster::Replicator& replicator_;
};

}  // namespace veyra::ops
