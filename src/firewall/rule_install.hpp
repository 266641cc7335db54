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
#include <utility>
#include <vector>

#include "firewall/firewall.hpp"
#include "util/error.hpp"

namespace veyra::firewall {

// One enabled rule, compiled: source entries (tunnel addresses as stored,
// "a.b.c.d/32") and destination entries ("address,protocol:port"), with
// the name of each destination's asset when known (for the error that
// names an entry the kernel refused).
struct CompiledRule {
  std::int64_t Id = 0;
  std::vector<std::string> Sources;
  std::vector<std::string> Destinations;
  std::vector<std::string> DestinationAssets{};
};

std::string ruleSrcSetName(std::int64_t id);  // "RuleSrc<id>"
std::string ruleDstSetName(std::int64_t id);  // "RuleDst<id>"
// "-m set --match-set RuleSrc<id> src -m set --match-set RuleDst<id> dst,dst -j ACCEPT"
std::string ruleEntryText(std::int64_t id);

// A destination entry as the destination set takes it: "address,proto:port",
// or "address:port" for tcp. Anything that does not split into two parts at
// ":" fails with "parser dst:<entry> error".
util::Result<std::string> destinationMember(const std::string& entry);

// The outcome of InstallRules: how many rules of the list are in force, and
// why the others are not.
struct InstallOutcome {
  std::size_t installed = 0;
  util::Status status;
};

// Makes VEYRA-RULE hold, in this order, the bare "-j DROP" when it held
// one before (gateway mode), the chain's two base rules and one entry per
// rule of `rules`, and fills each rule's sets with exactly its entries. A
// rule whose sets cannot be filled ("set init error: \"...\"", "parser
// dst:... error", "args error", or an entry the kernel refuses: "rule %d
// asset %q entry %s: <the set program's error>") gets no entry; every other
// rule is installed all the same, so one bad asset never takes the access of
// other rules away. The status carries the failures, joined by "; ". A
// chain that cannot be replaced leaves the chain as it was (nothing
// installed). Sets of rules not in the list are left alone.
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
// fresh temporary set per rule set, for the rules not `skipped`;
// `lineRule[k]` is the index of the rule line k+1 belongs to,
// `lineIsInit[k]` whether it creates or flushes a set and `lineEntry[k]`
// what an add line adds ("asset \"name\" entry ..." or "source ...").
// A rule with an entry that cannot be written is left out whole and listed
// in `refused`.
struct SetFill {
  std::string text;
  std::vector<std::size_t> lineRule;
  std::vector<bool> lineIsInit;
  std::vector<std::string> lineEntry;
  std::vector<std::size_t> written;  // indices of the rules written, in order
  std::vector<std::pair<std::size_t, util::Error>> refused;
};
SetFill setFill(const std::vector<CompiledRule>& rules, const std::vector<bool>& skipped = {});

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
