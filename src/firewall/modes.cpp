/*
 * Switches the host's packet filter between three modes and records the one in force. A request is
 * lower-cased and compared with the stored mode under the record lock; on a difference the
 * built-in chain policies are set, the DROP rule in kRuleChain is removed or inserted for two of
 * the modes, and the record is updated. Each step returns a status, and the first failure ends the
 * sequence without undoing earlier steps.
 */
#include <algorithm>
#include <cctype>

#include "firewall/detail/internal.hpp"
#include "firewall/iptables.hpp"
#include "log/logger.hpp"

namespace veyra::firewall {

namespace {

// Deletion and insertion share this one spec, so the rule that one adds is exactly the rule the
// other finds.
const std::vector<std::string> kDropRule{"-j", "DROP"};

std::string lowerCase(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which a plain char can hold.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Logs the outcome of one step with its own pair of lines.
util::Status logged(util::Status st, std::string_view failure, std::string_view success) {
  if (!st) {
    logs::fw().printf("{}: {}", failure, st.error().message());
  } else {
    logs::fw().write(success);
  }
  return st;
}

util::Status setPolicy(const iptables::IPTables& ipt, const std::string& chain, const std::string& policy) {
  return logged(ipt.ChangePolicy(chain, policy), "Failed to change " + chain + " policy to " + policy,
                "Successfully changed " + chain + " policy to " + policy);
}

util::Status blockInputAndForward(const iptables::IPTables& ipt) {
  // If INPUT fails, FORWARD is left untouched.
  if (auto st = setPolicy(ipt, "INPUT", "DROP"); !st) return st;
  return setPolicy(ipt, "FORWARD", "DROP");
}

}  // namespace

// Enabling means removing the DROP rule, disabling means inserting it. It must not take
// recordLock() itself: ChangeMode already holds that non-recursive mutex when this runs through
// detail::changeMode.
util::Status ChangeUserForward(bool enable, const Host& host) {
  logs::fw().printf("开始更改用户转发设置，enable: {}", enable);
  auto ipt = iptables::New(*host.runner);
  if (!ipt) {
    logs::fw().printf("创建 iptables 实例失败: {}", ipt.error().message());
    return util::fail(ipt.error());
  }
  logs::fw().println("成功创建 iptables 实例");
  if (enable) {
    logs::fw().println("正在删除 DROP 规则");
    return logged(ipt->DeleteIfExists(kRuleChain, kDropRule), "删除 DROP 规则失败", "成功删除 DROP 规则");
  }
  logs::fw().println("正在插入 DROP 规则");
  // Position 1 puts DROP ahead of the chain's other rules, so none of them is reached while it
  // stands.
  return logged(ipt->InsertUnique(kRuleChain, 1, kDropRule), "插入 DROP 规则失败", "成功插入 DROP 规则");
}

namespace detail {

util::Status changeMode(const std::string& requested, const Host& host) {
  logs::fw().printf("Starting ChangeMode with mode: {}", requested);
  auto ipt = iptables::New(*host.runner);
  if (!ipt) {
    logs::fw().printf("Failed to create iptables instance: {}", ipt.error().message());
    return util::fail(ipt.error());
  }
  logs::fw().println("Successfully created iptables instance");

  const std::string mode = lowerCase(requested);
  if (mode == "router") {
    logs::fw().println("Switching to Router mode");
    if (auto st = blockInputAndForward(*ipt); !st) return st;
    auto st = logged(ChangeUserForward(true, host), "Failed to enable user forward", "Successfully enabled user forward");
    if (!st) return st;
  } else if (mode == "gateway") {
    logs::fw().println("Switching to Gateway mode");
    if (auto st = blockInputAndForward(*ipt); !st) return st;
    auto st =
        logged(ChangeUserForward(false, host), "Failed to disable user forward", "Successfully disabled user forward");
    if (!st) return st;
  } else if (mode == "open") {
    logs::fw().println("Switching to Open mode");
    if (auto st = setPolicy(*ipt, "INPUT", "ACCEPT"); !st) return st;
    if (auto st = setPolicy(*ipt, "FORWARD", "ACCEPT"); !st) return st;
  } else {
    // Rejected before any policy or the record is touched.
    logs::fw().printf("Unknown mode: {}", mode);
    return util::fail("unknown mode: " + mode);
  }

  logs::fw().println("Switching OUTPUT policy to ACCEPT");
  if (auto st = setPolicy(*ipt, "OUTPUT", "ACCEPT"); !st) return st;

  logs::fw().printf("Updating configuration mode to: {}", mode);
  // Saved last, so a failed step leaves the old mode recorded and a repeated request is not taken
  // for "no change needed".
  return logged(host.record->update(*host.db, [&](firewall& fw) { fw.Mode = mode; }), "Failed to save configuration",
                "Successfully saved configuration");
}

}  // namespace detail

util::Status ChangeMode(const std::string& requested, const Host& host) {
  const std::string mode = lowerCase(requested);
  // Held across both the comparison and the change, so two requests cannot interleave;
  // replaceChain takes the same lock.
  std::lock_guard lock(detail::recordLock());
  // Stored modes are lower case, so a request for "Router" matches a recorded "router" and returns
  // without running iptables.
  if (host.record->snapshot().Mode == mode) {
    logs::fw().printf("Firewall mode is already set to {}, no change needed.", mode);
    return util::ok();
  }
  logs::fw().printf("Attempting to change firewall mode to: {}", mode);
  auto st = detail::changeMode(mode, host);
  if (!st) {
    logs::fw().printf("Failed to change firewall mode to {}: {}", mode, st.error().message());
    return st;
  }
  logs::fw().printf("Successfully changed firewall mode to {}", mode);
  return st;
}

}  // namespace veyra::firewall
