// The replicated access-rule methods: the names the executors are registered
// under and the entry methods fan out with. Kept apart from
// ops/access_rules.hpp because they need the RPC layer's method templates;
// include this only where a method is called, registered or passed on.
#pragma once

#include <cstdint>

#include "cluster/rpc.hpp"
#include "ops/access_rules.hpp"

namespace veyra::ops {

inline const cluster::SyncMethod<RuleAddInput> kRuleAdd{"RuleAdd"};
inline const cluster::SyncMethod<RuleUpdateInput> kRuleUpdate{"RuleUpdate"};
inline const cluster::SyncMethod<std::int64_t> kRuleDel{"RuleDel"};
inline const cluster::SyncMethod<cluster::NilStruct> kRuleApply{"RuleApply"};

}  // namespace veyra::ops
