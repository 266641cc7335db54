#include "firewall/rule_install.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "firewall/detail/internal.hpp"
#include "firewall/detail/restore.hpp"
#include "firewall/ipset.hpp"
#include "util/text.hpp"

namespace veyra::firewall {
namespace {

using detail::createLine;
using detail::ipsetRestore;
using detail::isScriptWord;
using detail::restoreError;
using detail::runScript;

constexpr std::string_view kTemporarySuffix = "-n";

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto at = text.find(sep, start);
    parts.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

util::Result<bool> chainHasDrop(util::ProcessRunner& runner) {
  auto r = runner.run({"iptables", "-t", "filter", "-S", kRuleChain});
  if (!r) return util::fail(r.error());
  if (r->exitStatus != 0) return false;  // no chain yet: the restore creates it
  const std::string drop = std::string("-A ") + kRuleChain + " -j DROP";
  for (const auto& line : split(r->output, '\n')) {
    if (line == drop) return true;
  }
  return false;
}

util::Status replaceChain(util::ProcessRunner& runner, const std::vector<std::int64_t>& ids) {
  std::lock_guard lock(detail::recordLock());
  auto drop = chainHasDrop(runner);
  if (!drop) return util::fail(drop.error());
  auto done = runScript(runner, {"iptables-restore", "--noflush"}, script::chain(*drop, ids));
  if (!done) return util::fail(done.error());
  return util::ok();
}

std::vector<std::int64_t> idsOf(const std::vector<CompiledRule>& rules, const std::vector<std::size_t>& indices) {
  std::vector<std::int64_t> ids;
  for (auto i : indices) ids.push_back(rules[i].Id);
  return ids;
}

// The failures of one install, in the order met.
class Failures {
 public:
  void add(const std::string& message) {
    logs::fw().printf("[ERROR] {}", message);
    text_ += (text_.empty() ? "" : "; ") + message;
  }
  util::Status status() const { return text_.empty() ? util::ok() : util::fail(text_); }

 private:
  std::string text_;
};

}  // namespace

std::string ruleSrcSetName(std::int64_t id) { return fmt::format("RuleSrc{}", id); }
std::string ruleDstSetName(std::int64_t id) { return fmt::format("RuleDst{}", id); }

std::string ruleEntryText(std::int64_t id) {
  return fmt::format("-m set --match-set RuleSrc{} src -m set --match-set RuleDst{} dst,dst -j ACCEPT", id, id);
}

util::Result<std::string> destinationMember(const std::string& entry) {
  auto parts = split(entry, ':');
  auto bad = [&] { return util::fail("parser dst:" + entry + " error"); };
  if (parts.size() != 2 || !isScriptWord(entry)) return bad();
  auto head = split(parts[0], ',');
  if (head.size() > 2) return bad();
  const std::string protocol = head.size() == 2 ? head[1] : "tcp";
  return head[0] + "," + protocol + ":" + parts[1];
}

namespace script {

std::string temporaryName(const std::string& setName) { return setName + std::string(kTemporarySuffix); }

SetFill setFill(const std::vector<CompiledRule>& rules, const std::vector<bool>& skipped) {
  SetFill out;
  std::size_t current = 0;
  auto emit = [&](std::string line, bool init, std::string entry) {
    out.text += line;
    out.lineRule.push_back(current);
    out.lineIsInit.push_back(init);
    out.lineEntry.push_back(std::move(entry));
  };
  auto fillOne = [&](const std::string& name, const char* type, const std::vector<std::string>& members,
                     const std::function<std::string(std::size_t)>& entry) {
    const auto temporary = temporaryName(name);
    emit(createLine(name, type), true, {});
    emit(createLine(temporary, type), true, {});
    emit("flush " + temporary + "\n", true, {});
    for (std::size_t k = 0; k < members.size(); ++k) {
      emit("add " + temporary + " " + members[k] + " -exist\n", false, entry(k));
    }
  };
  for (current = 0; current < rules.size(); ++current) {
    if (current < skipped.size() && skipped[current]) continue;
    const auto& rule = rules[current];
    // Checked before the rule's first line: a rule is written whole or not.
    std::vector<std::string> destinations;
    std::optional<util::Error> bad;
    for (const auto& d : rule.Destinations) {
      auto member = destinationMember(d);
      if (!member) {
        bad = member.error();
        break;
      }
      destinations.push_back(std::move(*member));
    }
    for (const auto& src : rule.Sources) {
      if (!bad && !isScriptWord(src)) bad = util::Error("args error");
    }
    if (bad) {
      out.refused.emplace_back(current, std::move(*bad));
      continue;
    }
    fillOne(ruleSrcSetName(rule.Id), ipset::kHashIP, rule.Sources,
            [&](std::size_t k) { return "source " + rule.Sources[k]; });
    fillOne(ruleDstSetName(rule.Id), ipset::kHashIPPort, destinations, [&](std::size_t k) {
      std::string entry = "entry " + rule.Destinations[k];
      if (k < rule.DestinationAssets.size()) return "asset " + util::quoted(rule.DestinationAssets[k]) + " " + entry;
      return entry;
    });
    out.written.push_back(current);
  }
  return out;
}

std::string chain(bool keepDrop, const std::vector<std::int64_t>& ids) {
  const std::string head = std::string("-A ") + kRuleChain + " ";
  // The chain line flushes the chain inside the same transaction, or
  // creates it when it is missing.
  std::string text = std::string("*filter\n:") + kRuleChain + " - [0:0]\n";
  if (keepDrop) text += head + "-j DROP\n";
  for (const auto& base : detail::ruleChainRules()) text += head + base.text + "\n";
  for (auto id : ids) text += head + ruleEntryText(id) + "\n";
  return text + "COMMIT\n";
}

std::string swapIn(const std::vector<std::int64_t>& ids, const std::vector<std::int64_t>& stale) {
  std::string text;
  for (auto id : ids) {
    for (const auto& name : {ruleSrcSetName(id), ruleDstSetName(id)}) {
      text += "swap " + temporaryName(name) + " " + name + "\n";
      text += "destroy " + temporaryName(name) + "\n";
    }
  }
  for (auto id : stale) {
    // Created first so that the destroy cannot fail on a set the fill
    // never reached.
    text += createLine(temporaryName(ruleSrcSetName(id)), ipset::kHashIP);
    text += "destroy " + temporaryName(ruleSrcSetName(id)) + "\n";
    text += createLine(temporaryName(ruleDstSetName(id)), ipset::kHashIPPort);
    text += "destroy " + temporaryName(ruleDstSetName(id)) + "\n";
  }
  return text;
}

}  // namespace script

std::mutex& ruleApplyLock() {
  static std::mutex lock;
  return lock;
}

InstallOutcome InstallRules(const std::vector<CompiledRule>& rules, const Host& host) {
  auto& runner = *host.runner;
  std::vector<bool> skipped(rules.size(), false);
  Failures failures;
  script::SetFill fill;
  // After a failure that leaves the chain as it was: no temporary set of
  // any round stays behind.
  auto dropTemporaries = [&] {
    std::vector<std::size_t> every(rules.size());
    for (std::size_t i = 0; i < every.size(); ++i) every[i] = i;
    (void)ipsetRestore(runner, script::swapIn({}, idsOf(rules, every)));
  };
  // The set program stops at the first line the kernel refuses: that rule
  // is left out and the fill runs again for the rest, so one refused entry
  // costs one rule, never the rules after it. Each round leaves one more
  // rule out, so this ends.
  while (true) {
    fill = script::setFill(rules, skipped);
    for (auto& [index, error] : fill.refused) {
      skipped[index] = true;
      failures.add(error.message());
    }
    if (fill.text.empty()) break;
    auto filled = ipsetRestore(runner, fill.text);
    if (filled) break;
    auto e = restoreError(filled.error().message());
    if (e.line == 0 || e.line > fill.lineRule.size()) {
      // No line to blame: which sets are complete is unknown, so the
      // chain stays as it is.
      dropTemporaries();
      return {0, util::fail(filled.error())};
    }
    const auto index = fill.lineRule[e.line - 1];
    skipped[index] = true;
    if (fill.lineIsInit[e.line - 1]) {
      failures.add("set init error: " + util::quoted(e.message));
    } else {
      failures.add(fmt::format("rule {} {}: {}", rules[index].Id, fill.lineEntry[e.line - 1], e.message));
    }
  }

  // Temporary sets the fills may have left behind for rules not installed.
  std::vector<std::int64_t> stale;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (skipped[i]) stale.push_back(rules[i].Id);
  }

  auto ids = idsOf(rules, fill.written);
  if (auto st = replaceChain(runner, ids); !st) {
    dropTemporaries();
    return {0, st};
  }
  if (auto swap = script::swapIn(ids, stale); !swap.empty()) {
    if (auto swapped = ipsetRestore(runner, swap); !swapped) {
      return {ids.size(), util::fail(restoreError(swapped.error().message()).message)};
    }
  }
  return {ids.size(), failures.status()};
}

}  // namespace veyra::firewall
