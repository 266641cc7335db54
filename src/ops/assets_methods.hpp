// The replicated asset, asset-group and account methods: the names the
// executors are registered under and the entry methods fan out with. Kept apart
// from ops/assets.hpp because they need the RPC layer's method templates;
// include this only where a method is called, registered or passed on.
#pragma once

#include <string>
#include <vector>

#include "cluster/rpc.hpp"
#include "ops/assets.hpp"

namespace veyra::ops {

inline const cluster::SyncMethod<AssetAddInput> kAssetAdd{"AssetAdd"};
inline const cluster::SyncMethod<AssetEditInput> kAssetEdit{"AssetEdit"};
inline const cluster::SyncMethod<std::string> kAssetDel{"AssetDel"};
inline const cluster::SyncMethod<GroupAddInput> kAssetGroupAdd{"AssetGroupAdd"};
inline const cluster::SyncMethod<GroupEditInput> kAssetGroupEdit{"AssetGroupEdit"};
inline const cluster::SyncMethod<std::string> kAssetGroupDel{"AssetGroupDel"};
inline const cluster::SyncMethod<std::vector<AccountRow>> kUpdateAccountOfAsset{"UpdateAccountOfAsset"};
inline const cluster::SyncMethod<std::string> kAccountDel{"AccountDel"};

}  // namespace veyra::ops
