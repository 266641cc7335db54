// The replicated cluster-settings methods: the names the executors are
// registered under and the entry methods fan out with. Kept apart from
// ops/settings.hpp because they need the RPC layer's method templates; include
// this only where a method is called, registered or passed on.
#pragma once

#include <cstdint>
#include <string>

#include "cluster/rpc.hpp"
#include "ops/settings.hpp"

namespace veyra::ops {

// The code itself is a secret: never printed.
inline const cluster::SyncMethod<std::string> kConfKnockSecurityCodeUpdate{"ConfKnockSecurityCodeUpdate",
                                                                           /*secretArg=*/true};
inline const cluster::SyncMethod<std::int64_t> kDelRegisterServer{"DelRegisterServer"};

}  // namespace veyra::ops
