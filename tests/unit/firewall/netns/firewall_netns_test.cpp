// The firewall against the real iptables and ipset. The process moves
// itself into a network namespace of its own before any test runs, so the
// host's packet filter is never touched; without root (or without the
// programs) every test is skipped.
//
//   host netns (untouched)      test netns (made by main, dies with it)
//                               INPUT/FORWARD/nat + the sets under test
#include "firewall/firewall.hpp"
#include "firewall/rule_install.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "store/server_config.hpp"
#include "store/store_fixture.hpp"
#include "support/netns.hpp"
#include "tunnel/wg_config.hpp"

namespace veyra::firewall {
namespace {

std::string gSkipReason;  // empty: the process is in its own namespace with both programs

using test_support::commandOutput;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> members(const std::string& set) {
  std::vector<std::string> out;
  bool inMembers = false;
  for (const auto& line : lines(commandOutput({"ipset", "list", set}))) {
    if (inMembers && !line.empty()) out.push_back(line.substr(0, line.find(' ')));
    if (line == "Members:") inMembers = true;
  }
  std::ranges::sort(out);
  return out;
}

std::vector<std::string> setNames() {
  auto names = lines(commandOutput({"ipset", "list", "-n"}));
  std::ranges::sort(names);
  return names;
}

std::string policy(const std::string& chain) {
  for (const auto& line : lines(commandOutput({"iptables", "-S", chain})))
    if (line.starts_with("-P " + chain + " ")) return line.substr(4 + chain.size());
  return "";
}

// The store's paths and the test's database live in a temporary directory
// (root_), so the firewall's saved configuration is a fresh one per test.
class FirewallNetns : public store::testing::TempDatabase {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDatabase::SetUp());
    host_.db = db_.get();
    host_.record = &record_;
    host_.server = &server_;

    server_.modify([](store::cServer& s) { s.RegistryServers = {{2, "10.9.9.9"}}; });
    tunnel_.modify([](tunnel::cWGConfig& c) {
      c.TunnelName = "vy";
      c.TunnelIP = util::IpAddr::v4(100, 100, 100, 2);
    });

    host_.sysctlConf = (root_ / "sysctl.conf").string();
    std::ofstream(host_.sysctlConf) << "# forwarding for the secure network\n";
  }

  void TearDown() override {
    EXPECT_TRUE(Clear(host_));
    TempDatabase::TearDown();
  }

  void init() {
    auto st = Init(tunnel_, host_);
    ASSERT_TRUE(st) << st.error().message();
  }

  firewall stored() {
    firewall fw;
    fw.WhitePort.clear();
    auto st = store::Get(*db_, kFirewallConfigKey, fw);
    EXPECT_TRUE(st) << st.error().message();
    return fw;
  }

  Host host_;
  FirewallRecord record_;
  store::ServerConfigRecord server_;
  tunnel::WGConfigRecord tunnel_;
};

const std::vector<std::string> kInputChainListing{
    "-N VEYRA-INPUT",
    "-A VEYRA-INPUT -i lo -j ACCEPT",
    "-A VEYRA-INPUT -p icmp -m icmp --icmp-type 8 -j ACCEPT",
    "-A VEYRA-INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT",
    "-A VEYRA-INPUT -p udp -m udp --dport 51919 -j ACCEPT",
    "-A VEYRA-INPUT -p udp -m udp --dport 51921 -j ACCEPT",
    "-A VEYRA-INPUT -p udp -m udp --dport 51920 -j ACCEPT",
    "-A VEYRA-INPUT -d 100.100.100.2/32 -i vy -j ACCEPT",
    "-A VEYRA-INPUT -m set --match-set whiteIP src -j ACCEPT",
    "-A VEYRA-INPUT -m set --match-set whitePort dst -j ACCEPT",
    "-A VEYRA-INPUT -m set --match-set blackIP src -j DROP",
    "-A VEYRA-INPUT -m set --match-set temp_guest src,dst -j ACCEPT",
};
const std::vector<std::string> kRuleChainListing{
    "-N VEYRA-RULE",
    "-A VEYRA-RULE -m state --state RELATED,ESTABLISHED -j ACCEPT",
    "-A VEYRA-RULE -m set --match-set blackIP src -j DROP",
};
const std::string kMasquerade = "-A POSTROUTING -m set --match-set proxyNet dst -j MASQUERADE";

void expectBaseInstalled() {
  EXPECT_EQ(lines(commandOutput({"iptables", "-S", "VEYRA-INPUT"})), kInputChainListing);
  EXPECT_EQ(lines(commandOutput({"iptables", "-S", "VEYRA-RULE"})), kRuleChainListing);
  EXPECT_EQ(lines(commandOutput({"iptables", "-S", "INPUT"})),
            (std::vector<std::string>{"-P INPUT ACCEPT", "-A INPUT -j VEYRA-INPUT"}));
  EXPECT_EQ(lines(commandOutput({"iptables", "-S", "FORWARD"})),
            (std::vector<std::string>{"-P FORWARD ACCEPT", "-A FORWARD -j VEYRA-RULE"}));
  EXPECT_EQ(lines(commandOutput({"iptables", "-t", "nat", "-S", "POSTROUTING"})),
            (std::vector<std::string>{"-P POSTROUTING ACCEPT", kMasquerade}));
  EXPECT_EQ(setNames(), (std::vector<std::string>{"blackIP", "proxyNet", "temp_guest", "whiteIP", "whitePort"}));
  EXPECT_EQ(members("whitePort"), (std::vector<std::string>{"22"}));
  EXPECT_EQ(members("whiteIP"), (std::vector<std::string>{"10.9.9.9"}));
}

TEST_F(FirewallNetns, InitInstallsTheBaseOnceAndClearRemovesIt) {
  init();
  expectBaseInstalled();
  EXPECT_EQ(commandOutput({"cat", "/proc/sys/net/ipv4/ip_forward"}), "1\n");
  EXPECT_EQ(commandOutput({"cat", host_.sysctlConf}), "# forwarding for the secure network\nnet.ipv4.ip_forward = 1\n");
  auto fw = stored();
  EXPECT_EQ(fw.Mode, "open");
  EXPECT_EQ(fw.WhitePort, (std::vector<std::string>{"22"}));

  init();
  expectBaseInstalled();

  ASSERT_TRUE(Clear(host_));
  EXPECT_EQ(commandOutput({"iptables", "-S"}), "-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n");
  EXPECT_EQ(lines(commandOutput({"iptables", "-t", "nat", "-S", "POSTROUTING"})),
            (std::vector<std::string>{"-P POSTROUTING ACCEPT"}));
  EXPECT_TRUE(setNames().empty());
}

TEST_F(FirewallNetns, ModeSwitchesSetPoliciesAndTheForwardDrop) {
  init();
  const std::string drop = "-A VEYRA-RULE -j DROP";
  auto ruleChain = [] { return lines(commandOutput({"iptables", "-S", "VEYRA-RULE"})); };

  // A leftover block from an earlier gateway run must go in router mode.
  ASSERT_EQ(commandOutput({"iptables", "-I", "VEYRA-RULE", "1", "-j", "DROP"}), "");
  ASSERT_TRUE(ChangeMode("Router", host_));
  EXPECT_EQ(policy("INPUT"), "DROP");
  EXPECT_EQ(policy("FORWARD"), "DROP");
  EXPECT_EQ(policy("OUTPUT"), "ACCEPT");
  EXPECT_EQ(ruleChain(), kRuleChainListing);
  EXPECT_EQ(stored().Mode, "router");

  ASSERT_TRUE(ChangeMode("gateway", host_));
  EXPECT_EQ(policy("INPUT"), "DROP");
  EXPECT_EQ(policy("FORWARD"), "DROP");
  ASSERT_GE(ruleChain().size(), 2u);
  EXPECT_EQ(ruleChain()[1], drop);
  EXPECT_EQ(std::ranges::count(ruleChain(), drop), 1);

  // Open leaves the block in place: forwarding stays shut.
  ASSERT_TRUE(ChangeMode("open", host_));
  EXPECT_EQ(policy("INPUT"), "ACCEPT");
  EXPECT_EQ(policy("FORWARD"), "ACCEPT");
  EXPECT_EQ(ruleChain()[1], drop);
  EXPECT_EQ(stored().Mode, "open");

  auto bridge = ChangeMode("bridge", host_);
  ASSERT_FALSE(bridge);
  EXPECT_EQ(bridge.error().message(), "unknown mode: bridge");
  EXPECT_EQ(record_.snapshot().Mode, "open");
  EXPECT_EQ(stored().Mode, "open");
}

TEST_F(FirewallNetns, ListEditsKeepSetAndRecordInStep) {
  init();
  ASSERT_TRUE(AddWhiteIP("10.1.1.1", host_));
  ASSERT_TRUE(AddWhiteIP("10.1.1.1", host_));
  EXPECT_EQ(members("whiteIP"), (std::vector<std::string>{"10.1.1.1", "10.9.9.9"}));
  auto lists = ListBlackWhite(host_);
  ASSERT_TRUE(lists) << lists.error().message();
  EXPECT_EQ(lists->WhiteIP, (std::vector<std::string>{"10.1.1.1", "10.1.1.1"}));

  ASSERT_TRUE(DelWhiteIP("10.1.1.1", host_));
  EXPECT_EQ(members("whiteIP"), (std::vector<std::string>{"10.9.9.9"}));
  EXPECT_TRUE(stored().WhiteIP.empty());

  // A port out of range (only an old log entry brings one here) changes
  // nothing.
  ASSERT_TRUE(AddWhitePort("70000", host_));
  EXPECT_EQ(record_.snapshot().WhitePort, (std::vector<std::string>{"22"}));
  EXPECT_EQ(stored().WhitePort, (std::vector<std::string>{"22"}));
  EXPECT_EQ(members("whitePort"), (std::vector<std::string>{"22"}));

  ASSERT_TRUE(AddBlackIP("10.2.2.2", host_));
  ASSERT_TRUE(AddServerProxyNet("192.168.7.0/24", host_));
  EXPECT_EQ(members("blackIP"), (std::vector<std::string>{"10.2.2.2"}));
  EXPECT_EQ(members("proxyNet"), (std::vector<std::string>{"192.168.7.0/24"}));
  EXPECT_EQ(stored().ProxyNet, (std::vector<std::string>{"192.168.7.0/24"}));
}

TEST_F(FirewallNetns, RangeDeletesKeepWhatTheListsStillHold) {
  init();
  // The range covers the registry server's cluster address.
  ASSERT_TRUE(AddWhiteIP("10.9.9.0/24", host_));
  EXPECT_EQ(members("whiteIP").size(), 256u);
  ASSERT_TRUE(AddWhiteIP("10.9.9.5", host_));
  ASSERT_TRUE(DelWhiteIP("10.9.9.0/24", host_));
  EXPECT_EQ(members("whiteIP"), (std::vector<std::string>{"10.9.9.5", "10.9.9.9"}));

  ASSERT_TRUE(AddWhitePort("20-25", host_));
  ASSERT_TRUE(AddWhitePort(" 23", host_));
  ASSERT_TRUE(DelWhitePort("20-25", host_));
  EXPECT_EQ(members("whitePort"), (std::vector<std::string>{"22", "23"}));
  EXPECT_EQ(stored().WhitePort, (std::vector<std::string>{"22", "23"}));

  ASSERT_TRUE(AddBlackIP("10.4.0.0/30", host_));
  ASSERT_TRUE(AddBlackIP("10.4.0.2", host_));
  ASSERT_TRUE(DelBlackIP("10.4.0.0/30", host_));
  EXPECT_EQ(members("blackIP"), (std::vector<std::string>{"10.4.0.2"}));

  // A network the set cannot hold beside the others changes nothing.
  ASSERT_TRUE(AddWhiteIP("10.8.0.0/17", host_));
  const auto before = members("whiteIP");
  auto full = AddWhiteIP("10.7.0.0/16", host_);
  ASSERT_FALSE(full);
  EXPECT_NE(full.error().message().find("Hash is full"), std::string::npos) << full.error().message();
  EXPECT_EQ(members("whiteIP"), before);
  EXPECT_EQ(stored().WhiteIP, (std::vector<std::string>{"10.9.9.5", "10.8.0.0/17"}));
  for (const auto& name : setNames()) EXPECT_FALSE(name.ends_with("-n")) << name;
  ASSERT_TRUE(DelWhiteIP("10.8.0.0/17", host_));

  // A member no list holds (left by a run that stopped without Clear) is
  // gone after the next start.
  ASSERT_TRUE(test_support::commandSucceeds({"ipset", "add", "whiteIP", "10.3.3.3"}));
  init();
  EXPECT_EQ(members("whiteIP"), (std::vector<std::string>{"10.9.9.5", "10.9.9.9"}));
}

// Five rules, the third of which names a destination the kernel refuses
// (0.0.0.0 is no element of a hash set).
std::vector<CompiledRule> fiveRules() {
  std::vector<CompiledRule> rules;
  for (int id = 1; id <= 5; ++id) {
    rules.push_back({id, {"100.100.1." + std::to_string(id) + "/32"}, {"10.0.0." + std::to_string(id) + ",tcp:22"}});
  }
  rules[2].Destinations = {"0.0.0.0,tcp:22"};
  return rules;
}

std::vector<std::string> ruleEntries(const std::vector<int>& ids) {
  std::vector<std::string> out;
  for (int id : ids) out.push_back("-A VEYRA-RULE " + ruleEntryText(id));
  return out;
}

TEST_F(FirewallNetns, RuleInstallKeepsTheGatewayDropOnTopAndOneEntryPerRule) {
  init();
  ASSERT_TRUE(ChangeMode("gateway", host_));
  std::vector<CompiledRule> rules{{7, {"100.100.1.7/32", "100.100.1.8/32"}, {"10.0.0.5,udp:53", "10.0.0.6:22"}},
                                  {9, {}, {}}};
  std::lock_guard lock(ruleApplyLock());
  for (int round = 0; round < 2; ++round) {
    auto out = InstallRules(rules, host_);
    ASSERT_TRUE(out.status) << out.status.error().message();
    EXPECT_EQ(out.installed, 2u);
  }
  auto expected = std::vector<std::string>{"-N VEYRA-RULE", "-A VEYRA-RULE -j DROP"};
  expected.insert(expected.end(), kRuleChainListing.begin() + 1, kRuleChainListing.end());
  auto entries = ruleEntries({7, 9});
  expected.insert(expected.end(), entries.begin(), entries.end());
  EXPECT_EQ(lines(commandOutput({"iptables", "-S", "VEYRA-RULE"})), expected);
  EXPECT_EQ(members("RuleSrc7"), (std::vector<std::string>{"100.100.1.7", "100.100.1.8"}));
  EXPECT_EQ(members("RuleDst7"), (std::vector<std::string>{"10.0.0.5,udp:53", "10.0.0.6,tcp:22"}));
  EXPECT_TRUE(members("RuleSrc9").empty());
  // No temporary set outlives the install.
  EXPECT_EQ(setNames(), (std::vector<std::string>{"RuleDst7", "RuleDst9", "RuleSrc7", "RuleSrc9", "blackIP",
                                                  "proxyNet", "temp_guest", "whiteIP", "whitePort"}));

  // A rule that goes loses its entry; its sets stay, referenced by nothing.
  ASSERT_TRUE(InstallRules({rules[1]}, host_).status);
  EXPECT_EQ(lines(commandOutput({"iptables", "-S", "VEYRA-RULE"})).back(), ruleEntries({9}).front());
  EXPECT_EQ(members("RuleSrc7"), (std::vector<std::string>{"100.100.1.7", "100.100.1.8"}));
}

TEST_F(FirewallNetns, AnEntryTheKernelRefusesCostsOnlyItsOwnRule) {
  init();
  std::lock_guard lock(ruleApplyLock());
  // An earlier apply left entries; they must not survive the failed one.
  ASSERT_TRUE(InstallRules({{4, {}, {}}, {5, {}, {}}}, host_).status);

  auto out = InstallRules(fiveRules(), host_);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.installed, 4u);
  const auto& message = out.status.error().message();
  EXPECT_TRUE(message.starts_with("rule 3 entry 0.0.0.0,tcp:22: ")) << message;
  EXPECT_EQ(message.find("Error in line"), std::string::npos) << message;
  auto expected = kRuleChainListing;
  auto entries = ruleEntries({1, 2, 4, 5});
  expected.insert(expected.end(), entries.begin(), entries.end());
  EXPECT_EQ(lines(commandOutput({"iptables", "-S", "VEYRA-RULE"})), expected);
  EXPECT_EQ(members("RuleDst2"), (std::vector<std::string>{"10.0.0.2,tcp:22"}));
  EXPECT_EQ(members("RuleDst5"), (std::vector<std::string>{"10.0.0.5,tcp:22"}));
  for (const auto& name : setNames()) EXPECT_FALSE(name.ends_with("-n")) << name;
}

TEST_F(FirewallNetns, RuleInstallNamesASetItCannotOpen) {
  init();
  // A set of the rule's name but another type: the rule cannot use it.
  ASSERT_TRUE(test_support::commandSucceeds({"ipset", "create", "RuleSrc6", "hash:net"}));
  std::lock_guard lock(ruleApplyLock());
  auto out = InstallRules({{5, {}, {}}, {6, {"100.100.1.6/32"}, {}}}, host_);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.installed, 1u);
  EXPECT_TRUE(out.status.error().message().starts_with("set init error: \"")) << out.status.error().message();
  EXPECT_EQ(lines(commandOutput({"iptables", "-S", "VEYRA-RULE"})).back(), ruleEntries({5}).front());
}

TEST_F(FirewallNetns, RuleInstallChangesSetContentWithoutAGap) {
  init();
  std::lock_guard lock(ruleApplyLock());
  ASSERT_TRUE(InstallRules({{3, {"100.100.1.3/32"}, {"10.0.0.3,tcp:22"}}}, host_).status);
  // While installs replace the same rule again and again, the entry and
  // the member it grants are visible in every sample.
  std::atomic<bool> stop{false};
  std::thread installer([&] {
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(InstallRules({{3, {"100.100.1.3/32"}, {"10.0.0.3,tcp:22"}}}, host_).status);
    }
    stop = true;
  });
  int samples = 0;
  while (!stop) {
    auto chain = commandOutput({"iptables", "-S", "VEYRA-RULE"});
    EXPECT_NE(chain.find(ruleEntryText(3)), std::string::npos) << chain;
    EXPECT_TRUE(test_support::commandSucceeds({"ipset", "test", "RuleSrc3", "100.100.1.3"}));
    ++samples;
  }
  installer.join();
  EXPECT_GT(samples, 0);
}

// Decides, before any test, whether the process may run them: only inside
// a network namespace of its own and with both programs present.
void enterOwnNetworkNamespace() {
  gSkipReason = test_support::enterOwnNetworkNamespace({{"iptables", "--version"}, {"ipset", "--version"}});
}

}  // namespace
}  // namespace veyra::firewall

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  veyra::firewall::enterOwnNetworkNamespace();
  if (!veyra::firewall::gSkipReason.empty()) return veyra::test_support::skipAll(veyra::firewall::gSkipReason);
  return RUN_ALL_TESTS();
}
