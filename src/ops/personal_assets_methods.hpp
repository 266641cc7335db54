// The replicated personal asset and account methods: the names the executors
// are registered under and the entry methods fan out with. Kept apart from
// ops/personal_assets.hpp because they need the RPC layer's method templates;
// include this only where a method is called, registered or passed on.
#pragma once

#include <cstdint>

#include "cluster/rpc.hpp"
#include "ops/personal_assets.hpp"

namespace veyra::ops {

inline const cluster::SyncMethod<UserPersonalAssetAddInput> kUserPersonalAssetAdd{"UserPersonalAssetAdd"};
inline const cluster::SyncMethod<UserPersonalAssetUpdateInput> kUserPersonalAssetUpdate{"UserPersonalAssetUpdate"};
inline const cluster::SyncMethod<std::int64_t> kUserPersonalAssetDel{"UserPersonalAssetDel"};
inline const cluster::SyncMethod<UserPersonalAccountAddInput> kUserPersonalAccountAdd{"UserPersonalAccountAdd"};
inline const cluster::SyncMethod<UserPersonalAccountDelInput> kUserPersonalAccountDel{"UserPersonalAccountDel"};

}  // namespace veyra::ops
