/*
 * Runs iptables commands on one table and lets rule changes be repeated without piling up copies.
 * The unique and if-exists methods first look for the rule with RuleExists and then issue a change
 * only when one is needed. Changes go through Run, which adds the table name, logs the command and
 * its outcome, and turns a failure into an error. Clearing a chain likewise starts with a test
 * that it exists.
 */
#include "firewall/iptables.hpp"

#include <fmt/format.h>

#include <sstream>

#include "util/text.hpp"
#include "log/logger.hpp"

namespace veyra::firewall::iptables {

namespace {

// Also makes output of nothing but line ends and spaces count as empty, which Run relies on when
// it picks the error text.
std::string trimEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// The launcher's own view of a run: a start failure or the exit status.
util::Status launcherStatus(const util::Result<util::ProcessResult>& r) {
  if (!r) return util::fail(r.error());
  if (r->exitStatus != 0) return util::fail("exit status " + std::to_string(r->exitStatus), r->exitStatus);
  return util::ok();
}

// Takes head by value and returns the longer list, so the caller's lists stay as they were.
std::vector<std::string> joined(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

}  // namespace

std::vector<std::string> splitRule(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  // Runs of white space count as one separator and an empty text gives no words. Quotes have no
  // meaning here, so one argument can't contain a space.
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

util::Result<IPTables> New(util::ProcessRunner& runner, std::optional<std::string> table) {
  logs::fw().println("正在初始化 IPTables 实例");
  IPTables handle(runner);
  if (table) {
    logs::fw().printf("指定表名: {}", *table);
    handle.Table = *table;
  } else {
    logs::fw().println("使用默认表名: filter");
  }
  logs::fw().println("创建 IPTables 实例成功");
  auto r = runner.run({handle.CmdPath, "--version"});
  if (auto st = launcherStatus(r); !st) {
    logs::manage().printf("检查 iptables 版本失败: {}", st.error().message());
    return util::fail(st.error());
  }
  // Reading the output is valid here because launcherStatus has ruled out a start failure.
  logs::fw().printf("iptables 版本: {}", trimEnd(r->output));
  logs::fw().println("IPTables 实例初始化完成");
  return handle;
}

util::Status IPTables::Run(std::vector<std::string> args) const {
  // For table "filter", {"-F", "VEYRA-RULE"} becomes "iptables -t filter -F VEYRA-RULE". The
  // program name is joined only for the run, as the log line below already spells it out.
  args = joined({"-t", Table}, args);
  logs::fw().printf("[DEBUG] Running iptables command: iptables {}", util::quotedList(args));
  auto r = runner_->run(joined({CmdPath}, args));
  if (auto st = launcherStatus(r); !st) {
    // A program that never started has no result to read output from.
    std::string output = r ? trimEnd(r->output) : std::string();
    logs::fw().printf("[ERROR] iptables command failed: {}, output: {}", util::quoted(st.error().message()),
                      output);
    // Without output the launcher's text is the only explanation left.
    if (output.empty()) return util::fail(st.error());
    // The program's output replaces the text, but the code is still the exit status.
    return util::fail(std::move(output), st.error().code());
  }
  logs::fw().println("[DEBUG] iptables command executed successfully");
  return util::ok();
}

util::Result<bool> IPTables::RuleExists(const std::string& chain, const std::vector<std::string>& rule) const {
  // Lists the whole table, not one chain, so a chain that doesn't exist reads as "rule absent" and
  // not as an error.
  auto r = runner_->run({CmdPath, "-t", Table, "-S"});
  if (auto st = launcherStatus(r); !st) return util::fail(st.error());
  // Chain VEYRA-RULE with the words "-j" and "DROP" gives "-A VEYRA-RULE -j DROP", the form in
  // which -S prints an appended rule.
  std::string wanted = "-A " + chain;
  for (const auto& w : rule) wanted += " " + w;
  return r->output.find(wanted) != std::string::npos;
}

util::Status IPTables::AppendUnique(const std::string& chain, const std::vector<std::string>& rule) const {
  return AppendUniqueListedAs(chain, rule, rule);
}

util::Status IPTables::AppendUniqueListedAs(const std::string& chain, const std::vector<std::string>& rule,
                                            const std::vector<std::string>& listed) const {
  auto exists = RuleExists(chain, listed);
  // If the listing fails, nothing is added: presence is unknown and a blind append could leave a
  // second copy.
  if (!exists) return util::fail(exists.error());
  if (*exists) return util::ok();
  return Run(joined({"-A", chain}, rule));
}

// Positions count from 1, the top of the chain. There is no presence test, so calling this twice
// inserts the rule twice; InsertUnique is the repeatable form.
util::Status IPTables::Insert(const std::string& chain, int position, const std::vector<std::string>& rule) const {
  logs::fw().printf("正在插入规则到链 {} 的位置 {}", chain, position);
  logs::fw().printf("规则内容: {}", util::bracketList(rule));
  auto args = joined({"-I", chain, std::to_string(position)}, rule);
  logs::fw().printf("RUN CMD: {}", util::bracketList(joined({CmdPath, "-t", Table}, args)));
  // The arguments are moved away here, so the log line that shows them has to come first.
  auto st = Run(std::move(args));
  if (!st) {
    logs::fw().printf("插入规则失败: {}", st.error().message());
    return st;
  }
  logs::fw().println("规则插入成功");
  return st;
}

util::Status IPTables::InsertUnique(const std::string& chain, int position,
                                    const std::vector<std::string>& rule) const {
  // The test ignores position: a rule already elsewhere in the chain counts as present and is not
  // moved.
  auto exists = RuleExists(chain, rule);
  if (!exists) return util::fail(exists.error());
  if (*exists) return util::ok();
  return Insert(chain, position, rule);
}

util::Status IPTables::DeleteIfExists(const std::string& chain, const std::vector<std::string>& rule) const {
  auto exists = RuleExists(chain, rule);
  if (!exists) return util::fail(exists.error());
  if (!*exists) return util::ok();
  return Run(joined({"-D", chain}, rule));
}

// Run logs a failing command, so asking about a missing chain leaves an error line in the log even
// though the answer is an ordinary false.
bool IPTables::ChainExists(const std::string& chain) const { return Run({"-S", chain, "1"}).has_value(); }

util::Status IPTables::ClearChain(const std::string& chain) const {
  if (!ChainExists(chain)) return util::ok();
  return Run({"-F", chain});
}

util::Status IPTables::ClearAndDeleteChain(const std::string& chain) const {
  if (!ChainExists(chain)) return util::ok();
  // iptables refuses to delete a chain that still holds rules, so it is emptied first. It also
  // refuses while a rule jumps to the chain, so callers must remove such jumps beforehand.
  if (auto st = Run({"-F", chain}); !st) return st;
  return Run({"-X", chain});
}

util::Status IPTables::NewChain(const std::string& chain) const { return Run({"-N", chain}); }

// iptables accepts a policy only for built-in chains, not for those made with NewChain.
util::Status IPTables::ChangePolicy(const std::string& chain, const std::string& policy) const {
  return Run({"-P", chain, policy});
}

}  // namespace veyra::firewall::iptables
