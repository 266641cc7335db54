// Pieces shared by the firewall's own files.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "firewall/firewall.hpp"

namespace veyra::firewall::detail {

// The one lock every change of the firewall record runs under.
std::mutex& recordLock();

// Applies `mode` even when it is the current one; the caller holds
// recordLock().
util::Status changeMode(const std::string& mode, const Host& host);

// A base rule and, where iptables lists it in another form, that form: the
// presence test compares listings, and without it every start would add
// those rules again.
struct BaseRule {
  std::string text;
  std::string listedAs;
};

// The two rules VEYRA-RULE starts with (established traffic, black list).
std::vector<BaseRule> ruleChainRules();

// Gives whiteIP, whitePort and blackIP exactly the members of the record's
// lists (whiteIP also the registry servers' cluster addresses), each set
// replaced in one step. The caller holds recordLock().
util::Status syncListSets(const firewall& fw, const store::cServer& server, util::ProcessRunner& runner);

}  // namespace veyra::firewall::detail
