// Access rules against a real SQLite database and a recording packet
// filter: what a rule compiles to (recursion through group paths, assets
// of every kind, accounts), the rows the executors write, and what an apply
// hands the set and chain programs, including where a failure stops it.
#include "ops/access_rules.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "firewall/rule_install.hpp"
#include "ops/table_rows.hpp"
#include "store/dao.hpp"
#include "store/group_path.hpp"
#include "tunnel/temp_database.hpp"
#include "util/ids.hpp"
#include "util/net.hpp"
#include "support/background_context.hpp"

namespace veyra::ops {
namespace {

using test_support::bg;

// Records every program run and the script file it was handed; answers
// from a queue per program (exit 0, no output, when the queue is empty).
class ScriptRunner : public util::ProcessRunner {
 public:
  util::Result<util::ProcessResult> run(const std::vector<std::string>& argv,
                                        const util::ProcessOptions& = {}) override {
    calls.push_back(argv);
    const std::string key = argv[0] == "ipset" ? "ipset" : argv[0];
    if (key == "ipset" || key == "iptables-restore") {
      // The script path is the last argument. The text is copied during the call, so a test can
      // read it whatever becomes of the file afterwards.
      std::ifstream in(argv.back());
      std::stringstream text;
      text << in.rdbuf();
      scripts[key].push_back(text.str());
    }
    // Indexing creates an empty queue for a program not seen before, which then counts as success.
    // Replies are used up in call order, so one queued failure hits the next run of that program
    // and later runs succeed again.
    auto& queue = replies[key];
    if (queue.empty()) return util::ProcessResult{};
    auto r = queue.front();
    queue.pop_front();
    return r;
  }

  // Holds the calls of all programs in one sequence, while scripts and replies are kept per
  // program name.
  std::vector<std::vector<std::string>> calls;
  std::map<std::string, std::vector<std::string>> scripts;
  std::map<std::string, std::deque<util::ProcessResult>> replies;
};

class AccessRules : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ready());
    // deps_ is built with an empty Host, so the recorder has to be put in before a test applies
    // anything.
    deps_.host.runner = &runner_;
    // Stands in for name lookup, so results do not depend on the network: one fixed name resolves,
    // an IPv4 literal gives itself, and the rest, IPv6 literals included, gives nothing.
    deps_.resolve = [](const std::string& host) -> std::optional<std::string> {
      if (host == "web.example") return "10.1.0.80";
      if (auto ip = util::IpAddr::parse(host); ip && ip->bytes.size() == 4) return ip->toText();
      return std::nullopt;
    };
  }

  template <class Row>
  void insert(const store::Table<Row>& table, const Row& row) {
    auto st = tmp_.db().withConnection(bg, [&](store::Connection& conn) -> util::Status {
      auto r = store::insert(conn, table, store::Changes<Row>::all(row));
      if (!r) return util::fail(r.error());
      return util::ok();
    });
    ASSERT_TRUE(st) << st.error().message();
  }
  // Takes the parent's own path, not the path of the new group: for a child of a top-level group
  // that is "0", for a grandchild it is childLevel("0", top). With no parent, both the path and
  // the parent id are "0".
  std::string userGroup(const std::string& parentLevel = "", const std::string& parent = "") {
    auto id = util::newId();
    insert(store::tables::userGroup, store::UserGroup{id, "g" + id.substr(0, 4),
                                                      parent.empty() ? "0" : store::childLevel(parentLevel, parent),
                                                      parent.empty() ? "0" : parent});
    return id;
  }
  std::string user(int n, const std::string& gid = "") {
    auto id = util::newId();
    store::User u;
    u.Id = id;
    u.Username = "u" + std::to_string(n);
    u.TunnelAddress = "100.100.1." + std::to_string(n) + "/32";
    insert(store::tables::user, u);
    // The user's number doubles as the membership row id, so within a test each number can be used
    // for one grouped user.
    if (!gid.empty()) insert(store::tables::groupUser, store::GroupUser{n, gid, id});
    return id;
  }
  std::string asset(const std::string& app, const std::string& address, std::int64_t port, bool mesh = false,
                    const std::string& tunnel = "") {
    store::Asset a;
    a.Id = util::newId();
    // The name comes from the id, which lets a test that holds just the returned id rebuild the
    // name expected in an error message.
    a.Name = "a-" + a.Id.substr(0, 4);
    a.App = app;
    a.Address = address;
    a.Port = port;
    a.IsMesh = mesh;
    a.TunnelAddress = tunnel;
    insert(store::tables::asset, a);
    return a.Id;
  }
  // Gives a copy of the tables as they are now. Rows inserted later are not in it, so call this
  // after the setup.
  RuleTables tables() {
    auto t = loadRuleTables(tmp_.db(), bg);
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : RuleTables{};
  }
  void addRule(RuleAddInput in) {
    auto st = RuleAddExec(deps_, bg, in);
    ASSERT_TRUE(st) << st.error().message();
  }
  // The chain lines an apply handed iptables-restore (entries only).
  std::vector<std::string> appliedEntries() {
    std::vector<std::string> out;
    // Reads the last script, so an apply must have reached iptables-restore first: back() on an
    // empty list is undefined. Filtering on RuleSrc leaves out the chain header, the drop and the
    // state line.
    std::istringstream in(runner_.scripts["iptables-restore"].back());
    for (std::string line; std::getline(in, line);) {
      if (line.find("RuleSrc") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  tunnel::test_support::TempDatabase tmp_;
  ScriptRunner runner_;
  ApplyPending flag_;
  // Declared after tmp_ and flag_, which its initialiser uses.
  RuleOpsDeps deps_{tmp_.db(), flag_, firewall::Host{}};
};

TEST_F(AccessRules, UserRecursionReachesEveryLevelBelowTheNamedGroup) {
  auto h = userGroup();
  auto g = userGroup("0", h);
  // The path passed is that of g, the parent, which itself lies under h. So k is two levels below
  // h, and reaching it shows that recursion goes further than direct children.
  auto k = userGroup(store::childLevel("0", h), g);
  user(1, h);
  user(2, g);
  user(3, k);
  user(4);  // in no group
  auto t = tables();

  Rule rule;
  rule.UserGroupId = {h};
  EXPECT_EQ(ruleSources(t, rule), (std::vector<std::string>{"100.100.1.1/32"}));
  rule.UserRecur = true;
  EXPECT_EQ(ruleSources(t, rule), (std::vector<std::string>{"100.100.1.1/32", "100.100.1.2/32", "100.100.1.3/32"}));
  // A group below names only its own subtree; a direct user adds himself.
  rule.UserGroupId = {g};
  auto u4 = t.userOrder.back();
  // User 4 is in no group, so his address can come only from being named here. The unknown id adds
  // no address and does not fail the compile. UserRecur is still on from above, which is why user
  // 3 appears as well.
  rule.UserId = {u4, "no-such-user"};
  EXPECT_EQ(ruleSources(t, rule), (std::vector<std::string>{"100.100.1.2/32", "100.100.1.3/32", "100.100.1.4/32"}));
}

TEST_F(AccessRules, AssetsOfEveryKindBecomeDestinationsOrAreSkipped) {
  struct Case {
    const char* what;
    store::Asset asset;
    std::vector<std::string> entries;
  };
  // These assets are never stored: they go straight to getAssetAddress, so the fields left unset
  // play no part.
  auto a = [](std::string app, std::string address, std::int64_t port, bool mesh = false, std::string tunnel = "") {
    store::Asset x;
    x.App = std::move(app);
    x.Address = std::move(address);
    x.Port = port;
    x.IsMesh = mesh;
    x.TunnelAddress = std::move(tunnel);
    return x;
  };
  const std::vector<Case> cases{
      {"udp app", a("udp", "10.0.0.5", 53), {"10.0.0.5,udp:53"}},
      {"ssh app", a("ssh", "10.0.0.6", 22), {"10.0.0.6,tcp:22"}},
      {"upper-case UDP", a("UDP", "10.0.0.7", 500), {"10.0.0.7,udp:500"}},
      {"port 0 kept", a("tcp", "10.0.0.8", 0), {"10.0.0.8,tcp:0"}},
      {"mesh uses its tunnel address", a("rdp", "192.168.1.1", 3389, true, "100.100.3.7/32"),
       {"100.100.3.7,tcp:3389"}},
      {"mesh with a bad tunnel address", a("rdp", "192.168.1.1", 3389, true, "100.100.3.7"), {}},
      {"web host name", a("web", "web.example", 443), {"10.1.0.80,tcp:443"}},
      {"web URL with its own port", a("web", "https://web.example:8443/login", 443), {"10.1.0.80,tcp:443"}},
      {"web URL with address and port", a("WEB", "http://10.1.0.9:8080", 80), {"10.1.0.9,tcp:80"}},
      {"web name that does not resolve", a("web", "nowhere.example", 80), {}},
      {"web IPv6 literal", a("web", "http://[fd00::1]:8080/", 80), {}},
      {"port out of range", a("ssh", "10.0.0.9", 70000), {}},
      {"negative port", a("ssh", "10.0.0.9", -1), {}},
      {"IPv6 address", a("ssh", "fd00::5", 22), {}},
      {"not an address", a("ssh", "host.example", 22), {}},
      // Stored before the routes refused them: they reach no host, and the
      // kernel refuses 0.0.0.0 in a rule set on every server.
      {"unspecified address", a("ssh", "0.0.0.0", 22), {}},
      {"loopback address", a("tcp", "127.0.0.1", 80), {}},
      {"multicast address", a("udp", "239.1.2.3", 5000), {}},
      {"broadcast address", a("udp", "255.255.255.255", 67), {}},
      {"a range", a("ssh", "0.0.0.0/0", 22), {}},
      {"web URL of 0.0.0.0", a("web", "http://0.0.0.0:8080/", 80), {}},
      {"web name resolving to 0.0.0.0", a("web", "0", 80), {}},
  };
  for (const auto& c : cases) {
    // One asset goes in at a time, so a skipped asset shows as an empty list. Skipping is not an
    // error, which lets a rule keep its other destinations.
    EXPECT_EQ(getAssetAddress({c.asset}, deps_.resolve), c.entries) << c.what;
  }
}

TEST_F(AccessRules, DestinationsComeFromGroupsAssetsAndAccounts) {
  auto parent = util::newId();
  auto child = util::newId();
  insert(store::tables::assetGroup, store::AssetGroup{parent, "p", "0", "0"});
  insert(store::tables::assetGroup, store::AssetGroup{child, "c", store::childLevel("0", parent), parent});
  auto inParent = asset("ssh", "10.0.0.1", 22);
  auto inChild = asset("ssh", "10.0.0.2", 22);
  auto direct = asset("udp", "10.0.0.3", 53);
  auto viaAccount = asset("rdp", "10.0.0.4", 3389);
  insert(store::tables::groupAsset, store::GroupAsset{1, parent, inParent});
  // This asset hangs on the child group alone, so it shows up below only once recursion is on.
  insert(store::tables::groupAsset, store::GroupAsset{2, child, inChild});
  insert(store::tables::account, store::Account{77, viaAccount, "admin", "sealed", {}, {}});
  auto t = tables();

  Rule onlyAccount;
  // No account 78 is stored and "x" is not a number. Both drop out without spoiling the entry that
  // account 77 yields through its asset.
  onlyAccount.AccountId = {"77", "78", "x"};
  EXPECT_EQ(ruleDestinations(t, onlyAccount, deps_.resolve), (std::vector<std::string>{"10.0.0.4,tcp:3389"}));

  // The ways of naming a target add up: the result holds the group's assets as well as the one
  // named directly.
  Rule all;
  all.AssetGroupId = {parent};
  all.AssetId = {direct};
  EXPECT_EQ(ruleDestinations(t, all, deps_.resolve), (std::vector<std::string>{"10.0.0.1,tcp:22", "10.0.0.3,udp:53"}));
  all.AssetRecur = true;
  EXPECT_EQ(ruleDestinations(t, all, deps_.resolve),
            (std::vector<std::string>{"10.0.0.1,tcp:22", "10.0.0.2,tcp:22", "10.0.0.3,udp:53"}));
}

TEST_F(AccessRules, ExecutorsWriteAllColumnsWithTheChosenId) {
  RuleAddInput in;
  // Larger than 32 bits can hold, so an id cut short on its way to the table would show in the
  // comparison below.
  in.Id = 123456789012345;
  in.UserGroupId = {"g1"};
  in.AccountId = {"7"};
  in.Enable = true;
  addRule(in);
  EXPECT_TRUE(flag_.pending());
  auto rows = testing::tableRows(tmp_.db(), store::tables::rule);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Id, in.Id);
  // Lists are stored as JSON text, and an empty list as "[]" rather than as an empty string or
  // NULL.
  EXPECT_EQ(rows[0].UserGroupId, "[\"g1\"]");
  EXPECT_EQ(rows[0].UserId, "[]");
  EXPECT_EQ(rows[0].AccountId, "[\"7\"]");

  // Cleared before each further change, so that the next check proves that this change set the
  // flag by itself.
  flag_.clear();
  // An update replaces the whole row instead of merging into it. Enable and UserGroupId are left
  // at their defaults here, so the stored rule ends up disabled and with no user group.
  RuleUpdateInput off;
  off.Id = in.Id;
  off.UserId = {"u1"};
  ASSERT_TRUE(RuleUpdateExec(deps_, bg, off));
  EXPECT_TRUE(flag_.pending());
  rows = testing::tableRows(tmp_.db(), store::tables::rule);
  EXPECT_FALSE(rows[0].Enable);
  EXPECT_EQ(rows[0].UserGroupId, "[]");
  EXPECT_EQ(rows[0].UserId, "[\"u1\"]");

  auto listed = ListRules(tmp_.db(), bg);
  ASSERT_TRUE(listed);
  // Reading back through ListRules turns the JSON text into a list again.
  EXPECT_EQ(listed->at(0).UserId, (std::vector<std::string>{"u1"}));

  flag_.clear();
  ASSERT_TRUE(RuleDelExec(deps_, bg, in.Id));
  EXPECT_TRUE(flag_.pending());
  EXPECT_TRUE(testing::tableRows(tmp_.db(), store::tables::rule).empty());
}

TEST_F(AccessRules, ApplyInstallsEnabledRulesInTableOrderAndClearsTheFlag) {
  auto g = userGroup();
  user(1, g);
  auto target = asset("ssh", "10.0.0.1", 22);
  // Added as 30, 10, 20 with 10 disabled, so the expected 20, 30 can come neither from insertion
  // order nor from ignoring Enable.
  for (auto [id, enable] : {std::pair{30, true}, std::pair{10, false}, std::pair{20, true}}) {
    RuleAddInput in;
    in.Id = id;
    in.UserGroupId = {g};
    in.AssetId = {target};
    in.Enable = enable;
    addRule(in);
  }
  // The chain holds the gateway drop: it stays on top.
  runner_.replies["iptables"].push_back({0, "-N VEYRA-RULE\n-A VEYRA-RULE -j DROP\n", false});
  ASSERT_TRUE(RuleApplyExec(deps_, bg));
  EXPECT_FALSE(flag_.pending());

  const auto& chain = runner_.scripts["iptables-restore"].back();
  // The order matters because iptables takes the first match: the drop comes before the line that
  // accepts established connections, and the rule entries follow both.
  EXPECT_TRUE(chain.starts_with("*filter\n:VEYRA-RULE - [0:0]\n-A VEYRA-RULE -j DROP\n"
                                "-A VEYRA-RULE -m state --state ESTABLISHED,RELATED -j ACCEPT\n"))
      << chain;
  // Table order is id order (the id is the row id).
  EXPECT_EQ(appliedEntries(), (std::vector<std::string>{"-A VEYRA-RULE " + firewall::ruleEntryText(20),
                                                        "-A VEYRA-RULE " + firewall::ruleEntryText(30)}));
  // The first ipset script fills temporary sets, whose names end in -n. The live sets are not
  // touched until the later swap.
  const auto& fill = runner_.scripts["ipset"].front();
  EXPECT_NE(fill.find("add RuleSrc30-n 100.100.1.1/32 -exist\n"), std::string::npos) << fill;
  EXPECT_NE(fill.find("add RuleDst20-n 10.0.0.1,tcp:22 -exist\n"), std::string::npos) << fill;
  EXPECT_EQ(fill.find("RuleSrc10"), std::string::npos) << fill;
  // Four programs whatever the number of rules and entries.
  EXPECT_EQ(runner_.calls.size(), 4u);
}

TEST_F(AccessRules, AnEntryTheKernelRefusesFailsOnlyItsRuleAndNamesTheAsset) {
  auto target = asset("ssh", "10.0.0.1", 22);
  for (int id = 1; id <= 5; ++id) {
    RuleAddInput in;
    // No user is named, so the rules have no sources. Each still gets its two sets and its chain
    // entry.
    in.Id = id;
    in.AssetId = {target};
    in.Enable = true;
    addRule(in);
  }
  // Each rule writes 7 lines here (two sets of three init lines, one
  // destination); line 21 is the third rule's destination.
  runner_.replies["ipset"].push_back(
      {1, "ipset v7.17: Error in line 21: Kernel error received: Invalid argument\n", false});
  auto st = RuleApplyExec(deps_, bg);
  ASSERT_FALSE(st);
  // The message swaps ipset's line number, which means nothing outside the script, for the rule,
  // the asset name and the entry.
  EXPECT_EQ(st.error().message(), "rule 3 asset \"a-" + target.substr(0, 4) +
                                      "\" entry 10.0.0.1,tcp:22: ipset v7.17: Kernel error received: Invalid argument");
  // Four rules went in, yet the flag stays up because the apply as a whole reported an error.
  EXPECT_TRUE(flag_.pending());
  // The fill ran again without the refused rule; every other rule is in.
  const auto& refill = runner_.scripts["ipset"][1];
  EXPECT_EQ(refill.find("RuleSrc3"), std::string::npos) << refill;
  EXPECT_NE(refill.find("add RuleDst4-n 10.0.0.1,tcp:22 -exist\n"), std::string::npos) << refill;
  EXPECT_EQ(appliedEntries(), (std::vector<std::string>{"-A VEYRA-RULE " + firewall::ruleEntryText(1),
                                                        "-A VEYRA-RULE " + firewall::ruleEntryText(2),
                                                        "-A VEYRA-RULE " + firewall::ruleEntryText(4),
                                                        "-A VEYRA-RULE " + firewall::ruleEntryText(5)}));
  // The refused rule's temporary sets are cleaned up with the swap.
  const auto& swap = runner_.scripts["ipset"].back();
  EXPECT_NE(swap.find("swap RuleSrc5-n RuleSrc5\n"), std::string::npos) << swap;
  EXPECT_NE(swap.find("destroy RuleDst3-n\n"), std::string::npos) << swap;
  EXPECT_EQ(swap.find("swap RuleSrc3-n"), std::string::npos) << swap;
}

TEST_F(AccessRules, ApplyThatCannotReplaceTheChainChangesNothingElse) {
  // The values are positional, with Enable last, so a change in the field order of RuleAddInput
  // would alter this rule. No user "u" is stored, and the rule is applied all the same.
  addRule(RuleAddInput{1, {}, false, {"u"}, {}, false, {}, {}, true});
  // The ipset queue stays empty, so the fill succeeds and the apply first fails at the chain.
  runner_.replies["iptables-restore"].push_back({1, "iptables-restore: line 3 failed\n", false});
  auto st = RuleApplyExec(deps_, bg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "iptables-restore: line 3 failed");
  EXPECT_TRUE(flag_.pending());
  // Only the temporary sets are dropped: nothing was swapped in.
  const auto& last = runner_.scripts["ipset"].back();
  EXPECT_EQ(last.find("swap"), std::string::npos) << last;
}

// Counts programs running at once; each takes a moment, so two applies
// that were not serialised would overlap.
class OverlapRunner : public util::ProcessRunner {
 public:
  util::Result<util::ProcessResult> run(const std::vector<std::string>&, const util::ProcessOptions& = {}) override {
    int now = ++running_;
    int seen = most.load();
    // Raises the recorded maximum without a lock. When another thread gets in first, the exchange
    // fails and reloads seen: with now = 2 and a stored 3, seen becomes 3 and the loop ends
    // without lowering it.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Comes after the sleep, so a run that starts in the meantime counts 2.
    --running_;
    ++calls;
    return util::ProcessResult{};
  }
  std::atomic<int> most{0};
  std::atomic<int> calls{0};

 private:
  std::atomic<int> running_{0};
};

TEST_F(AccessRules, ConcurrentAppliesRunOneAfterTheOther) {
  addRule(RuleAddInput{1, {}, false, {"u"}, {}, false, {}, {}, true});
  OverlapRunner runner;
  // The runner is a local object used by the threads, so they must all be joined before the test
  // returns.
  deps_.host.runner = &runner;
  std::vector<std::thread> applies;
  for (int k = 0; k < 4; ++k) {
    applies.emplace_back([this] { EXPECT_TRUE(RuleApplyExec(deps_, bg)); });
  }
  for (auto& t : applies) t.join();
  // Four applies of four programs each make 16, so no apply was dropped or merged because another
  // had just finished.
  EXPECT_EQ(runner.calls, 16);
  EXPECT_EQ(runner.most, 1);
}

TEST(RuleScripts, EntriesThatWouldBreakTheScriptStopOnlyTheirRule) {
  using firewall::CompiledRule;
  struct Case {
    const char* what;
    // Its values are the rule id, the sources and the destinations, in that order.
    CompiledRule bad;
    std::string error;
  };
  // An ipset script holds one command per line, so a new line inside an entry would begin a
  // command of its own, and a space would add an argument. A destination needs an address and a
  // port.
  const std::vector<Case> cases{
      {"two colons", {2, {}, {"10.0.0.1:80:90"}}, "parser dst:10.0.0.1:80:90 error"},
      {"no port", {2, {}, {"10.0.0.1,tcp"}}, "parser dst:10.0.0.1,tcp error"},
      {"new line in a destination", {2, {}, {"10.0.0.1,tcp:22\ndestroy"}}, "parser dst:10.0.0.1,tcp:22\ndestroy error"},
      {"space in a source", {2, {"100.100.1.1/32 -exist\nflush whiteIP"}, {}}, "args error"},
      {"empty source", {2, {""}, {}}, "args error"},
  };
  for (const auto& c : cases) {
    auto fill = firewall::script::setFill(
        {{1, {"100.100.1.1/32"}, {"10.0.0.1:22"}}, c.bad, {3, {"100.100.1.3/32"}, {"10.0.0.3:22"}}});
    // These are positions in the input, not rule ids: 0 and 2 stand for rules 1 and 3, and the
    // refused position 1 is rule 2.
    EXPECT_EQ(fill.written, (std::vector<std::size_t>{0, 2})) << c.what;
    ASSERT_EQ(fill.refused.size(), 1u) << c.what;
    EXPECT_EQ(fill.refused[0].first, 1u) << c.what;
    EXPECT_EQ(fill.refused[0].second.message(), c.error) << c.what;
    EXPECT_NE(fill.text.find("add RuleDst1-n 10.0.0.1,tcp:22 -exist\n"), std::string::npos) << c.what;
    EXPECT_NE(fill.text.find("add RuleDst3-n 10.0.0.3,tcp:22 -exist\n"), std::string::npos) << c.what;
    // Adding 5 steps past "add R", so the search cannot find the name on this same line. Nothing
    // about any rule may follow rule 3's destination.
    EXPECT_EQ(fill.text.find("Rule", fill.text.find("add RuleDst3-n") + 5), std::string::npos) << c.what;
    // The next rule name after rule 1's destination must be RuleSrc3. This catches leftovers of
    // rule 2, including set creation lines written before its bad entry was noticed.
    EXPECT_EQ(fill.text.find("Rule", fill.text.find("add RuleDst1-n") + 5), fill.text.find("RuleSrc3")) << c.what;
  }
}

TEST(ApplyPendingFlag, AChangeDuringAnApplyKeepsTheFlag) {
  ApplyPending flag;
  flag.set();
  // The mark is taken before the rules are read, so a change made after it can be told from one
  // the apply has already seen.
  auto mark = flag.mark();
  flag.set();  // a rule changed while the apply compiled the old table
  flag.clearUnlessChangedSince(mark);
  EXPECT_TRUE(flag.pending());
  // Nothing changed after this fresh mark, so the flag goes down.
  flag.clearUnlessChangedSince(flag.mark());
  EXPECT_FALSE(flag.pending());
}

}  // namespace
}  // namespace veyra::ops
