// Access rules in the packet filter: each installed rule is a pair of sets,
// RuleSrc<id> (hash:ip, users' tunnel addresses) and RuleDst<id>
// (hash:ip,port, "address,protocol:port"), and one ACCEPT entry in
// VEYRA-RULE that matches both.
//
// InstallRules rebuilds the chain from a list of compiled rules in a fixed
// number of programs whatever the rule count: one ipset restore fills a
// fresh temporary set per rule set, one iptables-restore --noflush replaces
// the chain in a single kernel transaction, one ipset restore swaps the new
// contents under the rules' own set names and drops the old. A forwarded
// packet therefore always meets either the old chain or the new one, never
// a flushed chain, and each set changes its content in one step.
#pragma once

#include <cstdint>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "firewall/firewall.hpp"
#include "util/error.hpp"

namespace veyra::firewall {

// One enabled rule, compiled: source entries (tunnel addresses as stored,
// "a.b.c.d/32") and destination entries ("address,protocol:port").
struct CompiledRule {
  std::int64_t Id = 0;
  std::vector<std::string> Sources;
  std::vector<std::string> Destinations;
};

std::string ruleSrcSetName(std::int64_t id);  // "RuleSrc<id>"
std::string ruleDstSetName(std::int64_t id);  // "RuleDst<id>"
// "-m set --match-set RuleSrc<id> src -m set --match-set RuleDst<id> dst,dst -j ACCEPT"
std::string ruleEntryText(std::int64_t id);

// A destination entry as the destination set takes it: "address,proto:port",
// or "address:port" for tcp. Anything that does not split into two parts at
// ":" fails with "parser dst:<entry> error".
util::Result<std::string> destinationMember(const std::string& entry);

// The outcome of InstallRules: how many rules of the list (a prefix) are in
// force, and the error that stopped the rest.
struct InstallOutcome {
  std::size_t installed = 0;
  util::Status status;
};

// Makes VEYRA-RULE hold, in this order, the bare "-j DROP" when it held
// one before (gateway mode), the chain's two base rules and one entry per
// rule of `rules`, and fills each rule's sets with exactly its entries. The
// first rule whose sets cannot be filled ("set init error: \"...\"",
// "parser dst:... error", the set program's error) stops the list: the
// rules before it are installed, it and the rest are not. A chain that
// cannot be replaced leaves the chain as it was (nothing installed). Sets
// of rules not in the list are left alone.
//
// Call with ruleApplyLock() held: two concurrent installs would each swap
// the other's temporary sets. The chain replacement also takes the
// firewall record's lock, so a mode change never lands between reading
// the drop rule and replacing the chain.
InstallOutcome InstallRules(const std::vector<CompiledRule>& rules, const Host& host = {});

// Serialises whole rule applies on this server.
std::mutex& ruleApplyLock();

// The texts the three programs read, exposed for tests.
namespace script {

// ipset restore input that creates each rule's sets (-exist) and fills a
// fresh temporary set per rule set; `lineRule[k]` is the index of the
// rule line k+1 belongs to and `lineIsInit[k]` whether it creates or
// flushes a set. Fails (with the rule's index in `failedRule`) at the
// first rule with an entry that cannot be written.
struct SetFill {
  std::string text;
  std::vector<std::size_t> lineRule;
  std::vector<bool> lineIsInit;
  std::size_t rules = 0;  // rules fully written
  util::Status status;    // why the rule at index `rules` was not written
};
SetFill setFill(const std::vector<CompiledRule>& rules);

// iptables-restore input for the chain: drop rule (when kept), base rules,
// one entry per id.
std::string chain(bool keepDrop, const std::vector<std::int64_t>& ids);

// ipset restore input that swaps the temporary sets of `ids` in and
// destroys them; `stale` ids only get their temporary sets destroyed.
std::string swapIn(const std::vector<std::int64_t>& ids, const std::vector<std::int64_t>& stale);

// The temporary set beside `setName`.
std::string temporaryName(const std::string& setName);

}  // namespace script

}  // namespace veyra::firewall
