// Replicated operations on the packet filter's mode and address lists.
// Each executor hands its text unchanged to the firewall, which checks it,
// changes the filter at once and stores the firewall record; no rule apply
// is needed afterwards.
#pragma once

#include <string>

#include "cluster/fwd.hpp"
#include "firewall/firewall.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace veyra::ops {

// Registers the nine executors; they act on `host` (the programs, sysctl
// file and database of the daemon's wiring, or a test's).
void registerFirewallOps(cluster::Services& services, const firewall::Host& host);

// The entry methods: each fans its text out to every active server.
class FirewallLogic {
 public:
  explicit FirewallLogic(cluster::Replicator& replicator) : replicator_(replicator) {}
  util::Status RuleChangeMode(const util::Context& ctx, const std::string& mode);
  // Any of the list operations of ops/rules_methods.hpp, by its method.
  util::Status ListChange(const util::Context& ctx, cluster::SyncMethod<std::string> method, const std::string& value);

 private:
  cluster::Replicator& replicator_;
};

}  // namespace veyra::ops
