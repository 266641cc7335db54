/*
 * Checks which iptables commands each operation runs, in which order, and which error text comes
 * back when one fails. New() runs a version check first, and the object it returns sends its
 * commands through the same recording runner. Operations that depend on the present state list the
 * rules or probe the chain, then decide whether a change is needed. Replies are scripted in the
 * order in which the commands will ask for them.
 */
#include "firewall/iptables.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/recording_process_runner.hpp"

namespace veyra::firewall::iptables {
namespace {

using Argv = std::vector<std::string>;

const Argv kVersion{"iptables", "--version"};
// The listing covers the whole table, not one chain; filter is the table used when New() is given
// none.
const Argv kListing{"iptables", "-t", "filter", "-S"};

util::ProcessResult exited(int status, std::string output = "") { return {status, std::move(output)}; }

struct Case {
  const char* name;
  // One reply for each command in turn; commands beyond the list succeed with empty output.
  std::vector<util::ProcessResult> replies;  // after the version check
  std::function<util::Status(const IPTables&)> operation;
  std::vector<Argv> expectedAfterVersion;
};

class IPTablesArgv : public ::testing::TestWithParam<Case> {};

TEST_P(IPTablesArgv, RunsExactlyTheseCommands) {
  const Case& c = GetParam();
  util::RecordingProcessRunner runner;
  // Must be scripted before the case's own replies, because New() takes the first one for its
  // version check.
  runner.script(exited(0, "iptables v1.8.9 (nf_tables)\n"));
  for (const auto& r : c.replies) runner.script(r);
  auto ipt = New(runner);
  ASSERT_TRUE(ipt) << ipt.error().message();
  auto st = c.operation(*ipt);
  EXPECT_TRUE(st) << st.error().message();
  // Every case starts with the version check, so the table leaves it out and it is put in front
  // here.
  std::vector<Argv> expected{kVersion};
  expected.insert(expected.end(), c.expectedAfterVersion.begin(), c.expectedAfterVersion.end());
  EXPECT_EQ(runner.calls(), expected);
}

// Rules in the form iptables -S prints them. The VEYRA-RULE entry has no -N line of its own;
// finding a rule needs only its -A line.
const std::string kListed =
    "-P INPUT ACCEPT\n-N VEYRA-INPUT\n-A VEYRA-INPUT -i lo -j ACCEPT\n"
    "-A VEYRA-INPUT -p udp -m udp --dport 51919 -j ACCEPT\n-A VEYRA-RULE -j DROP\n";

// A rule is looked up by its listed text, and the add or delete runs only if the answer calls for
// it. Chain operations probe with "-S chain 1" instead: exit status 1 means there is no such
// chain, which counts as success with nothing left to do. Deleting a chain flushes it first, since
// iptables refuses to remove one that still holds rules.
INSTANTIATE_TEST_SUITE_P(
    Commands, IPTablesArgv,
    ::testing::Values(
        Case{"AppendUniqueOfListedRuleDoesNothing",
             {exited(0, kListed)},
             [](const IPTables& t) { return t.AppendUnique("VEYRA-INPUT", {"-i", "lo", "-j", "ACCEPT"}); },
             {kListing}},
        Case{"AppendUniqueOfMissingRuleAppends",
             {exited(0, kListed)},
             [](const IPTables& t) { return t.AppendUnique("VEYRA-INPUT", {"-i", "eth0", "-j", "ACCEPT"}); },
             {kListing, {"iptables", "-t", "filter", "-A", "VEYRA-INPUT", "-i", "eth0", "-j", "ACCEPT"}}},
        // iptables lists this rule with "-m udp" added, so the text test misses it.
        Case{"AppendUniqueOfDifferentlyListedRuleAppendsAgain",
             {exited(0, kListed)},
             [](const IPTables& t) {
               return t.AppendUnique("VEYRA-INPUT", splitRule("-p udp --dport 51919 -j ACCEPT"));
             },
             {kListing,
              {"iptables", "-t", "filter", "-A", "VEYRA-INPUT", "-p", "udp", "--dport", "51919", "-j", "ACCEPT"}}},
        Case{"AppendUniqueListedAsFindsTheListedForm",
             {exited(0, kListed)},
             [](const IPTables& t) {
               // The last argument is the text searched for in the listing. Here "-m udp" makes it
               // match, so the rule given before it is not added a second time.
               return t.AppendUniqueListedAs("VEYRA-INPUT", splitRule("-p udp --dport 51919 -j ACCEPT"),
                                             splitRule("-p udp -m udp --dport 51919 -j ACCEPT"));
             },
             {kListing}},
        Case{"InsertUniqueOfMissingRuleInsertsAtPosition",
             {exited(0, "-P FORWARD ACCEPT\n")},
             [](const IPTables& t) { return t.InsertUnique("FORWARD", 1, {"-j", "VEYRA-RULE"}); },
             {kListing, {"iptables", "-t", "filter", "-I", "FORWARD", "1", "-j", "VEYRA-RULE"}}},
        Case{"InsertUniqueOfListedRuleDoesNothing",
             {exited(0, kListed)},
             [](const IPTables& t) { return t.InsertUnique("VEYRA-RULE", 1, {"-j", "DROP"}); },
             {kListing}},
        Case{"DeleteIfExistsDeletesListedRule",
             {exited(0, kListed)},
             [](const IPTables& t) { return t.DeleteIfExists("VEYRA-RULE", {"-j", "DROP"}); },
             {kListing, {"iptables", "-t", "filter", "-D", "VEYRA-RULE", "-j", "DROP"}}},
        Case{"DeleteIfExistsOfMissingRuleDoesNothing",
             {exited(0, "")},
             [](const IPTables& t) { return t.DeleteIfExists("VEYRA-RULE", {"-j", "DROP"}); },
             {kListing}},
        Case{"ClearAndDeleteChainOfMissingChainRunsNoFlushOrDelete",
             {exited(1, "iptables: No chain/target/match by that name.\n")},
             [](const IPTables& t) { return t.ClearAndDeleteChain("VEYRA-RULE"); },
             {{"iptables", "-t", "filter", "-S", "VEYRA-RULE", "1"}}},
        Case{"ClearAndDeleteChainFlushesThenDeletes",
             {exited(0, "-N VEYRA-RULE\n")},
             [](const IPTables& t) { return t.ClearAndDeleteChain("VEYRA-RULE"); },
             {{"iptables", "-t", "filter", "-S", "VEYRA-RULE", "1"},
              {"iptables", "-t", "filter", "-F", "VEYRA-RULE"},
              {"iptables", "-t", "filter", "-X", "VEYRA-RULE"}}},
        Case{"ClearChainOfMissingChainRunsNothing",
             {exited(1)},
             [](const IPTables& t) { return t.ClearChain("VEYRA-INPUT"); },
             {{"iptables", "-t", "filter", "-S", "VEYRA-INPUT", "1"}}},
        Case{"ClearChainOnlyFlushes",
             {exited(0)},
             [](const IPTables& t) { return t.ClearChain("VEYRA-INPUT"); },
             {{"iptables", "-t", "filter", "-S", "VEYRA-INPUT", "1"},
              {"iptables", "-t", "filter", "-F", "VEYRA-INPUT"}}},
        Case{"ChangePolicy",
             {},
             [](const IPTables& t) { return t.ChangePolicy("INPUT", "DROP"); },
             {{"iptables", "-t", "filter", "-P", "INPUT", "DROP"}}},
        Case{"NewChain",
             {},
             [](const IPTables& t) { return t.NewChain("VEYRA-INPUT"); },
             {{"iptables", "-t", "filter", "-N", "VEYRA-INPUT"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IPTablesNew, UsesTheGivenTable) {
  util::RecordingProcessRunner runner;
  // Nothing is scripted, so the version check succeeds with empty output; New() does not need a
  // version text.
  auto nat = New(runner, "nat");
  ASSERT_TRUE(nat);
  EXPECT_EQ(nat->Table, "nat");
  ASSERT_TRUE(nat->ChangePolicy("POSTROUTING", "ACCEPT"));
  // Only the last call is of interest, the first being the version check. The table name must show
  // up after -t.
  EXPECT_EQ(runner.calls().back(), (Argv{"iptables", "-t", "nat", "-P", "POSTROUTING", "ACCEPT"}));
}

TEST(IPTablesNew, FailedVersionCheckGivesTheLauncherError) {
  util::RecordingProcessRunner runner;
  runner.script(exited(127, "iptables: command not found"));
  auto ipt = New(runner);
  ASSERT_FALSE(ipt);
  // A failed version check reports the exit status and not the program's output.
  EXPECT_EQ(ipt.error().message(), "exit status 127");

  util::RecordingProcessRunner missing;
  // Here the process cannot be started at all, so there is no exit status and the runner's own
  // error is passed on unchanged.
  missing.scriptFailure(util::Error("no such file or directory"));
  auto notStarted = New(missing);
  ASSERT_FALSE(notStarted);
  EXPECT_EQ(notStarted.error().message(), "no such file or directory");
}

TEST(IPTablesErrors, FailingCommandGivesItsOutput) {
  util::RecordingProcessRunner runner;
  runner.script(exited(0));
  runner.script(exited(1, "iptables: Bad built-in chain name.\n"));
  auto ipt = New(runner);
  ASSERT_TRUE(ipt);
  auto st = ipt->ChangePolicy("NOPE", "DROP");
  ASSERT_FALSE(st);
  // A failing change gives the command's output, without the final newline, where New() gives the
  // exit status.
  EXPECT_EQ(st.error().message(), "iptables: Bad built-in chain name.");
}

TEST(IPTablesErrors, FailingListingGivesTheLauncherErrorAndAppendsNothing) {
  util::RecordingProcessRunner runner;
  runner.script(exited(0));
  // Exit status 4 on the listing is an error. It must not be taken for an empty table, or a rule
  // already present would be appended again.
  runner.script(exited(4, "iptables: Resource temporarily unavailable.\n"));
  auto ipt = New(runner);
  ASSERT_TRUE(ipt);
  auto st = ipt->AppendUnique("VEYRA-INPUT", {"-j", "ACCEPT"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 4");
  // The two calls are the version check and the listing; no append follows.
  EXPECT_EQ(runner.calls().size(), 2u);
}

TEST(SplitRule, SplitsOnAnyWhiteSpace) {
  // Leading, trailing and repeated white space must not produce empty words, because each word
  // becomes one argument of the command.
  EXPECT_EQ(splitRule("  -m set\t--match-set  whiteIP src -j ACCEPT \n"),
            (Argv{"-m", "set", "--match-set", "whiteIP", "src", "-j", "ACCEPT"}));
  EXPECT_TRUE(splitRule("   ").empty());
}

}  // namespace
}  // namespace veyra::firewall::iptables
