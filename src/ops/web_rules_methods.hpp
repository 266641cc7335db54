// The replicated web-rule methods: the names the executors are registered under
// and the entry methods fan out with. Kept apart from ops/web_rules.hpp because
// they need the RPC layer's method templates; include this only where a method
// is called, registered or passed on.
#pragma once

#include <cstdint>

#include "cluster/rpc.hpp"
#include "ops/web_rules.hpp"

namespace veyra::ops {

inline const cluster::SyncMethod<WebRuleAddInput> kWebRuleAdd{"WebRuleAdd"};
inline const cluster::SyncMethod<WebRule> kWebRuleUpdate{"WebRuleUpdate"};
inline const cluster::SyncMethod<std::int64_t> kWebRuleDel{"WebRuleDel"};

}  // namespace veyra::ops
