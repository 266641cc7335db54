/*
 * Binds replicated method names to the firewall functions that carry them out. Registration walks
 * one table and wraps each function in an executor that receives the replicated text and the host
 * to act on. On the sending side, the mode change is a list change with a fixed method, so both
 * entry methods leave through the same SyncExec call.
 */
#include "ops/rules.hpp"

#include <utility>

#include "cluster/replication.hpp"
#include "cluster/rpc.hpp"
#include "ops/detail/register.hpp"
#include "ops/rules_methods.hpp"

namespace veyra::ops {

void registerFirewallOps(cluster::Services& services, const firewall::Host& host) {
  using Op = util::Status (*)(const std::string&, const firewall::Host&);
  const std::pair<cluster::SyncMethod<std::string>, Op> table[] = {
      {kRuleChangeMode, firewall::ChangeMode},        {kRuleServerProxyNetAdd, firewall::AddServerProxyNet},
      {kRuleServerProxyNetDel, firewall::DelServerProxyNet}, {kRuleWhiteIPAdd, firewall::AddWhiteIP},
      {kRuleWhiteIPDel, firewall::DelWhiteIP},        {kRuleWhitePortAdd, firewall::AddWhitePort},
      {kRuleWhitePortDel, firewall::DelWhitePort},    {kRuleBlackIPAdd, firewall::AddBlackIP},
      {kRuleBlackIPDel, firewall::DelBlackIP},
  };
  for (const auto& [method, op] : table) {
    // Both captures are copies: the table and its loop bindings are gone once registration
    // returns, while the executors are called later.
    detail::registerExecutor(services, method,
                             [op, host](const util::Context&, const std::string& value) { return op(value, host); });
  }
}

util::Status FirewallLogic::RuleChangeMode(const util::Context& ctx, const std::string& mode) {
  return ListChange(ctx, kRuleChangeMode, mode);
}

util::Status FirewallLogic::ListChange(const util::Context&, cluster::SyncMethod<std::string> method,
                                       const std::string& value) {
  return replicator_.SyncExec(method, value);
}

}  // namespace veyra::ops
