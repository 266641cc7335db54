/*
 * Sets up the host's packet filtering and takes it down again. Init loads the stored record, fills
 * the ipset sets, installs the chains and the NAT rule that match on them, turns on IP forwarding
 * and applies the mode last. A failing step returns at once and leaves the earlier ones in place.
 * Clear works backwards, from the rules to the sets they refer to. Both use the same jump and
 * masquerade definitions, so what Init adds is what Clear looks for.
 */
#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "firewall/detail/internal.hpp"
#include "firewall/ipset.hpp"
#include "firewall/iptables.hpp"
#include "firewall/knock_packet.hpp"
#include "store/server_config.hpp"
#include "tunnel/addressing.hpp"
#include "tunnel/wg_config.hpp"

namespace veyra::firewall {

namespace {

constexpr int kHeartbeatPort = 51921;

const std::vector<std::string> kInputJump{"-j", kInputChain};
const std::vector<std::string> kForwardJump{"-j", kRuleChain};

// The second spelling carries the "-m udp" that iptables adds when it lists the rule. For port
// 51921 the rule is given as "-p udp --dport 51921" and listed as "-p udp -m udp --dport 51921".
detail::BaseRule udpPortRule(int port) {
  return {fmt::format("-p udp --dport {} -j ACCEPT", port), fmt::format("-p udp -m udp --dport {} -j ACCEPT", port)};
}

// Order matters, because the first matching ACCEPT or DROP ends the walk. An address in both
// kWhiteIPSet and kBlackIPSet is accepted, while a blacklisted source is dropped before its
// kKnockSet entry is looked at. Replies on established connections pass ahead of all the set
// rules.
std::vector<detail::BaseRule> inputChainRules(const std::string& tunnelName, const std::string& tunnelIP) {
  return {
      {"-i lo -j ACCEPT", ""},
      {"-p icmp -m icmp --icmp-type 8 -j ACCEPT", ""},
      {"-m state --state RELATED,ESTABLISHED -j ACCEPT", ""},
      udpPortRule(kKnockPort),
      udpPortRule(kHeartbeatPort),
      udpPortRule(tunnel::kServerListenPort),
      {fmt::format("-i {} -d {} -j ACCEPT", tunnelName, tunnelIP),
       fmt::format("-d {}/32 -i {} -j ACCEPT", tunnelIP, tunnelName)},
      {fmt::format("-m set --match-set {} src -j ACCEPT", kWhiteIPSet), ""},
      {fmt::format("-m set --match-set {} dst -j ACCEPT", kWhitePortSet), ""},
      {fmt::format("-m set --match-set {} src -j DROP", kBlackIPSet), ""},
      {fmt::format("-m set --match-set {} src,dst -j ACCEPT", kKnockSet), ""},
  };
}

// Rewrites the source address of traffic to the proxied networks to this host's own, so that
// replies come back through it.
std::string masqueradeRule() { return fmt::format("-m set --match-set {} dst -j MASQUERADE", kProxyNetSet); }

// An existing chain is kept, not flushed, so the order of rules already in it stays as it was.
util::Status installChain(const iptables::IPTables& ipt, const std::string& chain,
                          const std::vector<detail::BaseRule>& rules) {
  if (!ipt.ChainExists(chain)) {
    if (auto st = ipt.NewChain(chain); !st) return st;
  }
  for (const auto& rule : rules) {
    auto words = iptables::splitRule(rule.text);
    // An empty listedAs means iptables lists the rule just as it was written.
    auto listed = rule.listedAs.empty() ? words : iptables::splitRule(rule.listedAs);
    if (auto st = ipt.AppendUniqueListedAs(chain, words, listed); !st) return st;
  }
  return util::ok();
}

util::Status addAll(util::ProcessRunner& runner, const ipset::Set& set, const std::vector<std::string>& entries) {
  for (const auto& entry : entries) {
    if (auto st = set.AddEntryIfNotExist(runner, entry); !st) return st;
  }
  return util::ok();
}

// Must run before installChains: iptables refuses a --match-set rule whose set does not exist.
util::Status installSets(const firewall& fw, const store::cServer& server, util::ProcessRunner& runner) {
  (void)ipset::run(runner, {"destroy"});  // sets still in use stay; creation below is idempotent
  if (auto knock = ipset::New(runner, kKnockSet, ipset::kHashIPPort); !knock) {
    return util::fail(util::Error::wrap("create Knock set error", knock.error()));
  }

  for (const auto& [name, type] : {std::pair{kWhiteIPSet, ipset::kHashIP}, std::pair{kWhitePortSet, ipset::kBitmapPort},
                                    std::pair{kBlackIPSet, ipset::kHashIP}, std::pair{kProxyNetSet, ipset::kHashNet}}) {
    if (auto set = ipset::New(runner, name, type); !set) {
      return util::fail(util::Error::wrap("create set error", set.error()));
    }
  }
  // A set left by a run that ended without Clear is rebuilt, not added to:
  // members the lists no longer hold go.
  if (auto st = detail::syncListSets(fw, server, runner); !st) return st;
  return addAll(runner, ipset::describe(kProxyNetSet, ipset::kHashNet), fw.ProxyNet);
}

util::Status installChains(util::ProcessRunner& runner, const tunnel::cWGConfig& tunnel) {
  auto filter = iptables::New(runner);
  if (!filter) return util::fail(filter.error());
  if (auto st = installChain(*filter, kInputChain, inputChainRules(tunnel.TunnelName, tunnel.TunnelIP.toText())); !st)
    return st;
  if (auto st = installChain(*filter, kRuleChain, detail::ruleChainRules()); !st) return st;
  // The jumps go in only after both chains are filled, so on a fresh start no packet passes
  // through a half-built chain. Position 1 puts them ahead of rules already in INPUT and FORWARD.
  if (auto st = filter->InsertUnique("INPUT", 1, kInputJump); !st) return st;
  if (auto st = filter->InsertUnique("FORWARD", 1, kForwardJump); !st) return st;

  auto nat = iptables::New(runner, "nat");
  if (!nat) return util::fail(nat.error());
  return nat->AppendUnique("POSTROUTING", iptables::splitRule(masqueradeRule()));
}

}  // namespace

namespace detail {

// ESTABLISHED comes first, so a forwarded connection already open when its source is blacklisted
// keeps passing; only its new connections are dropped.
std::vector<BaseRule> ruleChainRules() {
  return {
      {"-m state --state ESTABLISHED,RELATED -j ACCEPT", "-m state --state RELATED,ESTABLISHED -j ACCEPT"},
      {fmt::format("-m set --match-set {} src -j DROP", kBlackIPSet), ""},
  };
}

}  // namespace detail

util::Status Init(const tunnel::WGConfigRecord& tunnel, const Host& host) {
  {
    std::lock_guard lock(detail::recordLock());
    if (auto st = host.record->load(*host.db); !st) return util::failWrap("init ipset :", st.error());
    if (auto st = installSets(host.record->snapshot(), host.server->snapshot(), *host.runner); !st)
      return util::failWrap("init ipset :", st.error());
  }
  if (auto st = installChains(*host.runner, tunnel.snapshot()); !st) return util::failWrap("init iptables  :", st.error());
  if (auto st = SetSystemIPForward(true, host); !st) return util::failWrap("open ip forward :", st.error());

  // The lock was released while iptables ran, so the record is loaded again and the mode applied
  // is the current one, not the one read at the top.
  std::lock_guard lock(detail::recordLock());
  (void)host.record->load(*host.db);  // the mode in memory serves when the store cannot be read
  return detail::changeMode(host.record->snapshot().Mode, host);
}

util::Status Clear(const Host& host) {
  auto filter = iptables::New(*host.runner);
  if (!filter) return util::fail(filter.error());
  // The policies are opened before the jumps go. Under a DROP policy, removing the chains' ACCEPT
  // rules first would cut off all traffic, and a failure halfway would leave it so.
  if (auto st = filter->ChangePolicy("INPUT", "ACCEPT"); !st) return st;
  if (auto st = filter->ChangePolicy("FORWARD", "ACCEPT"); !st) return st;
  // iptables will not delete a chain that a rule still jumps to, so both jumps are removed before
  // the chains.
  if (auto st = filter->DeleteIfExists("INPUT", kInputJump); !st) return st;
  if (auto st = filter->DeleteIfExists("FORWARD", kForwardJump); !st) return st;
  if (auto st = filter->ClearAndDeleteChain(kInputChain); !st) return st;
  if (auto st = filter->ClearAndDeleteChain(kRuleChain); !st) return st;

  auto nat = iptables::New(*host.runner, "nat");
  if (!nat) return util::fail(nat.error());
  if (auto st = nat->DeleteIfExists("POSTROUTING", iptables::splitRule(masqueradeRule())); !st) return st;

  // Give the kernel a moment to drop the rules' references to the sets;
  // destroy leaves any set still referenced in place.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Unlike the destroy in installSets, whose result is ignored, a failure here is returned to the
  // caller.
  return ipset::run(*host.runner, {"destroy"});
}

}  // namespace veyra::firewall
