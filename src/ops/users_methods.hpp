// The replicated user and user-group methods: the names the executors are
// registered under and the entry methods fan out with. Kept apart from
// ops/users.hpp because they need the RPC layer's method templates; include
// this only where a method is called, registered or passed on.
#pragma once

#include <string>

#include "cluster/rpc.hpp"
#include "ops/users.hpp"

namespace veyra::ops {

inline const cluster::SyncMethod<UserAddInput> kUserAdd{"UserAdd"};
inline const cluster::SyncMethod<UserEditInput> kUserEdit{"UserEdit"};
inline const cluster::SyncMethod<std::string> kUserDel{"UserDel"};
inline const cluster::SyncMethod<UserUpdateInfoInput> kUserUpdateInfo{"UserUpdateInfo"};
inline const cluster::SyncMethod<GroupAddInput> kUserGroupAdd{"UserGroupAdd"};
inline const cluster::SyncMethod<GroupEditInput> kUserGroupEdit{"UserGroupEdit"};
inline const cluster::SyncMethod<std::string> kUserGroupDel{"UserGroupDel"};

}  // namespace veyra::ops
