// The replicated packet-filter mode and address-list methods: the names the
// executors are registered under and the entry methods fan out with. Kept apart
// from ops/rules.hpp because they need the RPC layer's method templates;
// include this only where a method is called, registered or passed on.
#pragma once

#include <string>

#include "cluster/rpc.hpp"
#include "ops/rules.hpp"

namespace veyra::ops {

inline const cluster::SyncMethod<std::string> kRuleChangeMode{"RuleChangeMode"};
inline const cluster::SyncMethod<std::string> kRuleServerProxyNetAdd{"RuleServerProxyNetAdd"};
inline const cluster::SyncMethod<std::string> kRuleServerProxyNetDel{"RuleServerProxyNetDel"};
inline const cluster::SyncMethod<std::string> kRuleWhiteIPAdd{"RuleWhiteIPAdd"};
inline const cluster::SyncMethod<std::string> kRuleWhiteIPDel{"RuleWhiteIPDel"};
inline const cluster::SyncMethod<std::string> kRuleWhitePortAdd{"RuleWhitePortAdd"};
inline const cluster::SyncMethod<std::string> kRuleWhitePortDel{"RuleWhitePortDel"};
inline const cluster::SyncMethod<std::string> kRuleBlackIPAdd{"RuleBlackIPAdd"};
inline const cluster::SyncMethod<std::string> kRuleBlackIPDel{"RuleBlackIPDel"};

}  // namespace veyra::ops
