/*
 * Checks how addresses and ports are brought to one written form, and how list edits carry them
 * into ipset sets, with a recording runner in place of the real programs. An edit normalizes its
 * value, rebuilds the whole set through one restore script, and changes the record and its
 * database copy only if the rebuild succeeds. The first tests call the normalizers and the
 * single-entry commands directly. The fixture tests run edits through a Host that ties together
 * runner, database and records, then compare the script's members with the list in memory and the
 * stored configuration.
 */
#include "firewall/firewall.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "firewall/list_entries.hpp"
#include "store/server_config.hpp"
#include "store/store_fixture.hpp"
#include "support/recording_process_runner.hpp"

namespace veyra::firewall {
namespace {

using Argv = std::vector<std::string>;

// The value goes into the command as given, even "1" for an address set. With -exist, ipset
// accepts adding an entry already there and deleting one that is absent.
TEST(EntryOfSet, KnowsTheFourListSetsByName) {
  util::RecordingProcessRunner runner;
  Host host;
  host.runner = &runner;
  for (const char* name : {kWhiteIPSet, kBlackIPSet, kProxyNetSet, kWhitePortSet}) {
    ASSERT_TRUE(AddEntryOfSet(name, "1", host)) << name;
    ASSERT_TRUE(DelEntryOfSet(name, "1", host)) << name;
  }
  EXPECT_EQ(runner.calls(), (std::vector<Argv>{
                                {"ipset", "add", "whiteIP", "1", "-exist"},
                                {"ipset", "del", "whiteIP", "1", "-exist"},
                                {"ipset", "add", "blackIP", "1", "-exist"},
                                {"ipset", "del", "blackIP", "1", "-exist"},
                                {"ipset", "add", "proxyNet", "1", "-exist"},
                                {"ipset", "del", "proxyNet", "1", "-exist"},
                                {"ipset", "add", "whitePort", "1", "-exist"},
                                {"ipset", "del", "whitePort", "1", "-exist"},
                            }));
}

TEST(EntryOfSet, OtherSetsAreRefused) {
  util::RecordingProcessRunner runner;
  Host host;
  host.runner = &runner;
  // The knock set has its own constant but is still refused here, and "whiteip" shows that names
  // are matched by exact case. The refusal comes before any program runs.
  for (const char* name : {kKnockSet, "whiteip", ""}) {
    auto added = AddEntryOfSet(name, "10.0.0.1", host);
    ASSERT_FALSE(added) << name;
    EXPECT_EQ(added.error().message(), "not define set");
    auto deleted = DelEntryOfSet(name, "10.0.0.1", host);
    ASSERT_FALSE(deleted) << name;
    EXPECT_EQ(deleted.error().message(), "not define set");
  }
  EXPECT_TRUE(runner.calls().empty());
}

// Later port cases rely on this default: 22 appears in their expected lists without ever being
// added.
TEST(FirewallRecord, FreshRecordIsOpenWithPort22) {
  const firewall fresh;
  EXPECT_EQ(fresh.Mode, "open");
  EXPECT_EQ(fresh.WhitePort, (std::vector<std::string>{"22"}));
  EXPECT_TRUE(fresh.WhiteIP.empty() && fresh.BlackIP.empty() && fresh.ProxyNet.empty());
}


TEST(ListEntries, AddressesHaveOneWrittenForm) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused with a message starting with `error`
    const char* error;
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1", ""},
      {" 10.0.0.1\n", "10.0.0.1", ""},
      {"10.77.0.5/24", "10.77.0.0/24", ""},
      {"10.0.0.7/32", "10.0.0.7", ""},
      {"10.1.0.0/16", "10.1.0.0/16", ""},
      {"5", nullptr, "IP格式错误: \"5\""},
      {"10.0.0", nullptr, "IP格式错误"},
      {"010.0.0.1", nullptr, "IP格式错误"},
      {"10.0.0.1-10.0.0.5", nullptr, "IP格式错误"},
      {"10.0.0.1 10.0.0.2", nullptr, "IP格式错误"},
      {"::1", nullptr, "IP格式错误"},
      {"host.example", nullptr, "IP格式错误"},
      {"", nullptr, "IP格式错误"},
      {"10.0.0.0/33", nullptr, "IP格式错误"},
      {"10.0.0.0/", nullptr, "IP格式错误"},
      {"10.0.0.0/15", nullptr, "网段过大: \"10.0.0.0/15\""},
      {"0.0.0.0/0", nullptr, "网段过大"},
      {"0.0.0.0", nullptr, "0.0.0.0 不能加入名单"},
      {"0.0.3.0/16", nullptr, "0.0.0.0 不能加入名单"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeListAddress(c.in);
    if (c.out) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.out) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in << " -> " << *got;
      // Only the start is compared, so a table row may leave out the quoted input that follows it.
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << c.in << ": " << got.error().message();
    }
  }
}

TEST(ListEntries, PortsHaveOneWrittenForm) {
  const std::pair<const char*, const char*> good[] = {
      {"22", "22"},       {" 23", "23"},       {"0023", "23"},          {"20-25", "20-25"},
      {" 20 - 25 ", "20-25"}, {"25-25", "25"}, {"1-65535", "1-65535"}, {"65535", "65535"},
  };
  for (const auto& [in, out] : good) {
    auto got = NormalizeListPort(in);
    ASSERT_TRUE(got) << in << ": " << got.error().message();
    EXPECT_EQ(*got, out) << in;
  }
  // 0 and 65536 lie just outside the valid range 1 to 65535; "25-20" is refused rather than turned
  // round.
  for (const char* in : {"http", "0", "65536", "70000", "25-20", "-5", "5-", "+5", "", "2 3", "1-2-3", "0x16"}) {
    auto got = NormalizeListPort(in);
    ASSERT_FALSE(got) << in << " -> " << *got;
    EXPECT_TRUE(got.error().message().starts_with("端口格式错误: \"")) << got.error().message();
  }
}

// A recording runner that also keeps what each ipset restore read: the
// list sets are rebuilt by script, and the script is the set's content.
class ScriptRunner : public util::RecordingProcessRunner {
 public:
  util::Result<util::ProcessResult> run(const std::vector<std::string>& argv,
                                        const util::ProcessOptions& options = {}) override {
    // The fourth argument is the script's path. The file is read during the call, so it need not
    // exist afterwards.
    if (argv.size() == 4 && argv[1] == "restore") {
      std::ifstream in(argv[3]);
      std::stringstream text;
      text << in.rdbuf();
      std::lock_guard lock(mu_);
      scripts_.push_back(text.str());
    }
    // The script is already kept by now, whatever result the base returns, so members() and
    // scripts() also see rebuilds that were made to fail.
    return RecordingProcessRunner::run(argv, options);
  }

  // The members the last rebuild of `set` swapped in, in script order; for
  // a set never rebuilt, "(none)".
  std::vector<std::string> members(const std::string& set) const {
    std::lock_guard lock(mu_);
    // Newest first, so the latest rebuild of the set wins and scripts for other sets are passed
    // over.
    for (auto it = scripts_.rbegin(); it != scripts_.rend(); ++it) {
      if (it->find("swap " + set + "-n " + set + "\n") == std::string::npos) continue;
      std::vector<std::string> out;
      std::istringstream lines(*it);
      for (std::string line; std::getline(lines, line);) {
        const std::string head = "add " + set + "-n ";
        // Cuts the value out between the head and the trailing option. In "add whitePort-n 22
        // -exist" the head is 16 characters long and " -exist" starts at 18, which leaves the two
        // characters "22".
        if (line.starts_with(head)) out.push_back(line.substr(head.size(), line.rfind(" -exist") - head.size()));
      }
      // A set rebuilt with no members gives an empty vector, which stays distinct from the
      // "(none)" of a set never rebuilt.
      return out;
    }
    return {"(none)"};
  }

  std::vector<std::string> scripts() const {
    std::lock_guard lock(mu_);
    return scripts_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> scripts_;
};

// List edits over a real database, the runner recording: the registry
// holds two servers whose cluster addresses fall inside the ranges the
// cases add and delete.
class ListSets : public store::testing::TempDatabase {
 protected:
  void SetUp() override {
    // The base class opens the database, so db_ can be handed to host_ only after this. The macro
    // is needed because a fatal failure inside the base SetUp() returns only from that function.
    ASSERT_NO_FATAL_FAILURE(TempDatabase::SetUp());
    host_.runner = &runner_;
    host_.db = db_.get();
    host_.record = &record_;
    host_.server = &server_;
    // These addresses belong to every rebuilt whiteIP set although the WhiteIP list never names
    // them.
    server_.modify([](store::cServer& s) { s.RegistryServers = {{1, "10.77.0.1"}, {2, "10.77.0.2"}}; });
  }

  ScriptRunner runner_;
  Host host_;
  FirewallRecord record_;
  store::ServerConfigRecord server_;
};

using Edit = util::Status (*)(const std::string&, const Host&);

TEST_F(ListSets, EverySequenceLeavesEachSetEqualToItsList) {
  struct Step {
    Edit edit;
    std::string value;
  };
  struct Case {
    const char* name;
    std::vector<firewall> seed;  // stored before the steps (older versions' entries); empty: defaults
    std::vector<Step> steps;
    std::vector<std::string> list;  // the edited list afterwards
    // Expected members by set name, in script order: for whiteIP the cluster addresses come first,
    // then the list.
    std::map<std::string, std::vector<std::string>> sets;
  };
  // Edits normalize what they store, so " 23" and "http" can only be put there by writing the
  // record directly. Deleting "23" then removes " 23", while "http" stays in the list but never
  // reaches the set.
  auto legacy = [] {
    firewall fw;
    fw.WhitePort = {"22", " 23", "http"};
    return fw;
  };
  const Case cases[] = {
      {"a deleted range keeps the single address inside it and the cluster addresses",
       {},
       {{AddWhiteIP, "10.77.0.0/24"}, {AddWhiteIP, "10.77.0.5"}, {DelWhiteIP, "10.77.0.0/24"}},
       {"10.77.0.5"},
       {{"whiteIP", {"10.77.0.1", "10.77.0.2", "10.77.0.5"}}}},
      {"a deleted port range keeps 22 and the single port inside it",
       {},
       {{AddWhitePort, "20-25"}, {AddWhitePort, " 23"}, {DelWhitePort, "20-25"}},
       {"22", "23"},
       {{"whitePort", {"22", "23"}}}},
      {"overlapping networks: deleting the wider keeps the narrower",
       {},
       {{AddWhiteIP, "10.0.0.0/24"}, {AddWhiteIP, "10.0.0.128/25"}, {DelWhiteIP, "10.0.0.0/24"}},
       {"10.0.0.128/25"},
       {{"whiteIP", {"10.77.0.1", "10.77.0.2", "10.0.0.128/25"}}}},
      {"a duplicate is one member, held twice by the list",
       {},
       {{AddWhiteIP, "10.1.1.1"}, {AddWhiteIP, "10.1.1.1"}},
       {"10.1.1.1", "10.1.1.1"},
       {{"whiteIP", {"10.77.0.1", "10.77.0.2", "10.1.1.1"}}}},
      {"deleting an address never added changes nothing",
       {},
       {{AddWhiteIP, "10.1.1.1"}, {DelWhiteIP, "10.9.9.9"}, {AddWhiteIP, "10.1.1.1"}, {DelWhiteIP, "10.1.1.1"}},
       {},
       {{"whiteIP", {"10.77.0.1", "10.77.0.2"}}}},
      {"a cluster address listed and deleted stays in the set",
       {},
       {{AddWhiteIP, "10.77.0.2"}, {DelWhiteIP, "10.77.0.2"}},
       {},
       {{"whiteIP", {"10.77.0.1", "10.77.0.2"}}}},
      {"values are stored and matched in their written form",
       {},
       {{AddWhiteIP, "10.77.0.9/24"}, {AddWhiteIP, " 10.5.5.5/32"}, {DelWhiteIP, "10.77.0.0/24"}},
       {"10.5.5.5"},
       {{"whiteIP", {"10.77.0.1", "10.77.0.2", "10.5.5.5"}}}},
      {"the black list: a deleted network keeps the address inside it",
       {},
       {{AddBlackIP, "10.5.0.0/16"}, {AddBlackIP, "10.5.1.1"}, {DelBlackIP, "10.5.0.0/16"}},
       {"10.5.1.1"},
       {{"blackIP", {"10.5.1.1"}}}},
      {"entries stored as typed by older versions: matched by written form, unusable ones left out",
       {legacy()},
       {{DelWhitePort, "23"}, {AddWhitePort, "8080"}},
       {"22", "http", "8080"},
       {{"whitePort", {"22", "8080"}}}},
      {"an unusable stored entry can still be deleted as typed",
       {legacy()},
       {{DelWhitePort, "http"}},
       {"22", " 23"},
       {{"whitePort", {"22", "23"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the record in memory is reset between cases. The database and the recorded scripts
    // carry over, which is harmless because each case's steps write both anew before they are
    // compared.
    record_.modify([&](firewall& fw) { fw = c.seed.empty() ? firewall{} : c.seed.front(); });
    for (const auto& step : c.steps) {
      auto st = step.edit(step.value, host_);
      ASSERT_TRUE(st) << step.value << ": " << st.error().message();
    }
    for (const auto& [set, members] : c.sets) {
      EXPECT_EQ(runner_.members(set), members) << set;
      const auto fw = record_.snapshot();
      // Anything other than whiteIP and blackIP is taken as the port list, so a case for another
      // set needs its own branch.
      const auto& list = set == "whiteIP" ? fw.WhiteIP : set == "blackIP" ? fw.BlackIP : fw.WhitePort;
      EXPECT_EQ(list, c.list) << set;
      firewall stored;
      ASSERT_TRUE(store::Get(*db_, kFirewallConfigKey, stored));
      // The whole record is compared, so an edit that saved its list but disturbed another field
      // would show.
      EXPECT_EQ(stored, fw);
    }
  }
}

// Both creates use -exist, so the swap finds its two sets whether or not they existed. The flush
// empties a temporary set left by an interrupted run. The swap exchanges the contents in one step,
// so packets never meet a half-filled set, and the destroy then discards the old members.
TEST_F(ListSets, TheSetIsReplacedInOneRestoreThatCreatesWhatItSwaps) {
  ASSERT_TRUE(AddWhitePort("8080", host_));
  ASSERT_EQ(runner_.scripts().size(), 1u);
  EXPECT_EQ(runner_.scripts().front(),
            "create whitePort bitmap:port range 1-65535 timeout 0 -exist\n"
            "create whitePort-n bitmap:port range 1-65535 timeout 0 -exist\n"
            "flush whitePort-n\n"
            "add whitePort-n 22 -exist\n"
            "add whitePort-n 8080 -exist\n"
            "swap whitePort-n whitePort\n"
            "destroy whitePort-n\n");
}

TEST_F(ListSets, AFailedRebuildLeavesTheRecordAndRemovesTheTemporarySet) {
  runner_.script({1, "ipset v7.17: Error in line 6: Hash is full, cannot add more elements"});
  auto st = AddWhiteIP("10.6.0.0/16", host_);
  ASSERT_FALSE(st);
  // The line number is taken out of the message, since it points into a script the user never
  // sees.
  EXPECT_EQ(st.error().message(), "ipset v7.17: Hash is full, cannot add more elements");
  EXPECT_TRUE(record_.snapshot().WhiteIP.empty());
  // A restore that fails midway does not reach the destroy at its own end, so the temporary set is
  // removed by a separate command.
  EXPECT_EQ(runner_.calls().back(), (Argv{"ipset", "destroy", "whiteIP-n"}));

  // Deletes follow the same order as adds: the rebuild fails, so 22 stays in the record.
  runner_.script({1, "ipset v7.17: Error in line 5: Element is out of the range of the set"});
  ASSERT_FALSE(DelWhitePort("22", host_));
  EXPECT_EQ(record_.snapshot().WhitePort, (std::vector<std::string>{"22"}));
}

// A value with no written form reaches an edit only from a configuration
// log written before the routes checked values: it changes nothing, runs
// no program, and does not fail (a failure would halt that server's
// catch-up at the entry for good).
TEST_F(ListSets, AValueWithoutAWrittenFormChangesNothingAndStopsNoReplay) {
  for (auto [edit, value] : {std::pair<Edit, const char*>{AddWhitePort, "http"}, {AddWhiteIP, "5"},
                             {AddBlackIP, "10.0.0.0/8"}, {AddWhitePort, "70000"}}) {
    EXPECT_TRUE(edit(value, host_)) << value;
  }
  EXPECT_TRUE(runner_.calls().empty());
  EXPECT_EQ(record_.snapshot(), firewall{});
}

}  // namespace
}  // namespace veyra::firewall
