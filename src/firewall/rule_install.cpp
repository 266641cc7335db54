#include "firewall/rule_install.hpp"

#include <fmt/format.h>

#include <algorithm>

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

std::vector<std::int64_t> idsOf(const std::vector<CompiledRule>& rules, std::size_t count) {
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < count; ++i) ids.push_back(rules[i].Id);
  return ids;
}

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

SetFill setFill(const std::vector<CompiledRule>& rules) {
  SetFill out;
  auto emit = [&](std::string line, bool init) {
    out.text += line;
    out.lineRule.push_back(out.rules);
    out.lineIsInit.push_back(init);
  };
  auto fillOne = [&](const std::string& name, const char* type, const std::vector<std::string>& members) {
    const auto temporary = temporaryName(name);
    emit(createLine(name, type), true);
    emit(createLine(temporary, type), true);
    emit("flush " + temporary + "\n", true);
    for (const auto& m : members) emit("add " + temporary + " " + m + " -exist\n", false);
  };
  for (const auto& rule : rules) {
    // Checked before the rule's first line: a rule is written whole or not.
    std::vector<std::string> destinations;
    for (const auto& d : rule.Destinations) {
      auto member = destinationMember(d);
      if (!member) {
        out.status = util::fail(member.error());
        return out;
      }
      destinations.push_back(std::move(*member));
    }
    for (const auto& s : rule.Sources) {
      if (!isScriptWord(s)) {
        out.status = util::fail("args error");
        return out;
      }
    }
    fillOne(ruleSrcSetName(rule.Id), ipset::kHashIP, rule.Sources);
    fillOne(ruleDstSetName(rule.Id), ipset::kHashIPPort, destinations);
    ++out.rules;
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
  auto fill = script::setFill(rules);
  std::size_t count = fill.rules;
  util::Status stop = fill.status;

  if (!fill.text.empty()) {
    if (auto filled = ipsetRestore(runner, fill.text); !filled) {
      auto e = restoreError(filled.error().message());
      if (e.line == 0 || e.line > fill.lineRule.size()) {
        // No line to blame: which sets are complete is unknown, so the
        // chain stays as it is.
        (void)ipsetRestore(runner, script::swapIn({}, idsOf(rules, count)));
        return {0, util::fail(filled.error())};
      }
      count = fill.lineRule[e.line - 1];
      if (fill.lineIsInit[e.line - 1]) {
        stop = util::fail("set init error: " + util::quoted(e.message));
      } else {
        stop = util::fail(e.message);
      }
    }
  }

  // Temporary sets the fill may have left behind for rules not installed.
  std::vector<std::int64_t> stale;
  for (std::size_t i = count; i < fill.rules; ++i) stale.push_back(rules[i].Id);

  auto ids = idsOf(rules, count);
  if (auto st = replaceChain(runner, ids); !st) {
    (void)ipsetRestore(runner, script::swapIn({}, idsOf(rules, fill.rules)));
    return {0, st};
  }
  if (auto swap = script::swapIn(ids, stale); !swap.empty()) {
    if (auto swapped = ipsetRestore(runner, swap); !swapped) {
      return {count, util::fail(restoreError(swapped.error().message()).message)};
    }
  }
  return {count, stop};
}

}  // namespace veyra::firewall
