// A handle on one iptables table. Every command starts the iptables program
// directly through the given process runner and waits for it; a failing
// command yields an error whose text is the program's output. Handles keep
// no shared state: create one per operation (New checks the program first).
// Concurrent operations interleave their commands and rely on iptables' own
// locking.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/process.hpp"

namespace veyra::firewall::iptables {

class IPTables {
 public:
  std::string Table = "filter";
  std::string CmdPath = "iptables";

  // True when "-A <chain> <words...>" occurs in the table's listing. The
  // comparison is textual: a rule iptables prints in another form is not
  // found. A failing listing is an error.
  util::Result<bool> RuleExists(const std::string& chain, const std::vector<std::string>& rule) const;

  util::Status AppendUnique(const std::string& chain, const std::vector<std::string>& rule) const;
  // AppendUnique for a rule that iptables lists in another form (an
  // implicit match module added, options reordered): presence is tested
  // with `listed`, the words iptables prints, and `rule` is what is added.
  util::Status AppendUniqueListedAs(const std::string& chain, const std::vector<std::string>& rule,
                                    const std::vector<std::string>& listed) const;
  util::Status Insert(const std::string& chain, int position, const std::vector<std::string>& rule) const;
  util::Status InsertUnique(const std::string& chain, int position,
                            const std::vector<std::string>& rule) const;
  util::Status DeleteIfExists(const std::string& chain, const std::vector<std::string>& rule) const;

  // A missing chain is not an error: nothing is run.
  util::Status ClearChain(const std::string& chain) const;
  util::Status ClearAndDeleteChain(const std::string& chain) const;

  // True when "-S <chain> 1" succeeds.
  bool ChainExists(const std::string& chain) const;
  util::Status NewChain(const std::string& chain) const;
  util::Status ChangePolicy(const std::string& chain, const std::string& policy) const;

  // Runs iptables -t <Table> <args...> with debug and error log lines.
  util::Status Run(std::vector<std::string> args) const;

 private:
  friend util::Result<IPTables> New(util::ProcessRunner&, std::optional<std::string>);
  explicit IPTables(util::ProcessRunner& runner) : runner_(&runner) {}
  util::ProcessRunner* runner_;
};

// A handle on `table` ("filter" when not given), after checking that
// iptables runs (iptables --version); that check's failure is returned.
util::Result<IPTables> New(util::ProcessRunner& runner, std::optional<std::string> table = std::nullopt);

// Rule texts are kept as single strings and split on white space.
std::vector<std::string> splitRule(const std::string& text);

}  // namespace veyra::firewall::iptables
