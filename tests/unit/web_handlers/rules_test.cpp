// The access-control and dashboard routes over a real database: the checks
// in front of the rule operations, the id the server chooses, the listing
// with its pickers (and without them when there are no groups), the list
// edits, and the dashboard's counters and online nodes.
#include "web/handlers/rules.hpp"

#include <gtest/gtest.h>

#include "codec/json.hpp"
#include "store/dao.hpp"
#include "tunnel/temp_database.hpp"
#include "util/ids.hpp"
#include "web/handlers/dashboard.hpp"
#include "web/page.hpp"
#include "web/servers.hpp"
#include "web_handlers/json_post.hpp"
#include "support/background_context.hpp"

namespace veyra::web::handlers {
namespace {

using Json = nlohmann::ordered_json;
using test_support::bg;
using testing::kAdminIp;

// Rule add, update and delete run their executors directly on the temporary database, while apply
// and the firewall list edits only leave an entry in calls_. Tests therefore check rules through
// the listing and flag_, and the other operations through calls_.
class RuleRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ready());
    options_.addresses.tunnelAddress = "100.100.100.1";
    options_.admins = &admins_;
    // Filled directly, not from user rows, so kAdminIp is an administrator while the user table
    // stays empty. The dashboard test relies on this when it counts exactly one user.
    admins_.replace({{"100.100.100.99/32", true}});
    routes_ = std::make_unique<ServerRoutes>(options_);

    RulesDeps rd;
    rd.db = &tmp_.db();
    rd.ops.add = [this](const util::Context& ctx, const ops::RuleAddInput& in) {
      return ops::RuleAddExec(ruleDeps_, ctx, in);
    };
    rd.ops.update = [this](const util::Context& ctx, const ops::RuleUpdateInput& in) {
      return ops::RuleUpdateExec(ruleDeps_, ctx, in);
    };
    rd.ops.del = [this](const util::Context& ctx, std::int64_t id) { return ops::RuleDelExec(ruleDeps_, ctx, id); };
    // Records the call and leaves flag_ as it is; a test that needs the flag down clears it
    // itself.
    rd.ops.apply = [this](const util::Context&) -> util::Status {
      calls_.push_back("apply");
      return util::ok();
    };
    rd.ops.listChange = [this](const util::Context&, cluster::SyncMethod<std::string> m,
                               const std::string& v) -> util::Status {
      calls_.push_back(std::string(m.name) + " " + v);
      return util::ok();
    };
    // Increments first, so the first rule of a test gets 5001 and the second 5002.
    rd.newRuleId = [this] { return ++lastId_; };
    rd.firewallLists = []() -> util::Result<FirewallLists> {
      // Fixed answer: list edits recorded in calls_ do not change what the listing shows.
      return FirewallLists{"gateway", {"10.0.0.1"}, {"22"}, {}};
    };
    // Reads flag_ at each request, so a test may set or clear it after the routes are registered.
    rd.applyPending = [this] { return flag_.pending(); };
    rd.pages = templateTree();
    registerRuleRoutes(routes_->Admin, std::move(rd));

    DashboardDeps dd;
    dd.db = &tmp_.db();
    // Returns a copy of servers_ as it stands at the request, which lets a test fill it after
    // SetUp.
    dd.onlineServers = [this]() -> util::Result<std::vector<cluster::ServerStatus>> { return servers_; };
    // The registry knows servers 1 and 2 only; the dashboard test sets its online statuses against
    // these.
    dd.registryServers = [] { return std::vector<cluster::RegistryServerInfo>{{1, "10.0.0.1"}, {2, "10.0.0.2"}}; };
    dd.securityCodes = [] { return SecurityCodes{"knock", "server-code"}; };
    dd.applyPending = [this] { return flag_.pending(); };
    dd.pages = templateTree();
    registerDashboardRoutes(routes_->Admin, std::move(dd));
  }

  // Usable only where a JSON reply is expected, since Json::parse throws on other bodies. Tests of
  // the 403 page and of the HTML pages call serve themselves.
  Json call(const std::string& method, const std::string& path, const std::string& body = "{}") {
    auto r = testing::jsonPost(path, body, kAdminIp);
    r.method = method;
    if (method == "GET") r.body.clear();
    return Json::parse(serve(routes_->user, {}, r).body);
  }
  // Rows for the ids the rule tests name: user "u", user group "g", asset
  // "a", asset group "h", account 7 of "a".
  void seedNamedRows() {
    // Stops at the first statement that fails and carries its error out, so the assertion below
    // can print it.
    auto st = tmp_.db().withConnection(bg, [](store::Connection& conn) -> util::Status {
      for (const char* sql : {
               R"(INSERT INTO "user" ("id", "username", "password", "nick_name", "tunnel_address", "is_admin")
                  VALUES ('u', 'u', 'd', 'U', '100.100.5.5/32', 0))",
               R"(INSERT INTO "user_group" ("id", "name", "level", "parent_id") VALUES ('g', 'G', '0', '0'))",
               R"(INSERT INTO "asset" ("id", "name", "address", "app", "port", "is_mesh")
                  VALUES ('a', 'A', '10.0.0.9', 'tcp', 22, 0))",
               R"(INSERT INTO "asset_group" ("id", "name", "level", "parent_id") VALUES ('h', 'H', '0', '0'))",
               R"(INSERT INTO "account" ("id", "asset_id", "username", "password") VALUES (7, 'a', 'root', 'x'))"}) {
        if (auto r = conn.execute(sql); !r) return util::fail(r.error());
      }
      return util::ok();
    });
    ASSERT_TRUE(st) << st.error().message();
  }

  template <class Row>
  void insert(const store::Table<Row>& table, const Row& row) {
    auto st = tmp_.db().withConnection(bg, [&](store::Connection& conn) -> util::Status {
      auto r = store::insert(conn, table, store::Changes<Row>::all(row));
      if (!r) return util::fail(r.error());
      return util::ok();
    });
    // A failed ASSERT leaves this helper only: the failure is recorded, but the calling test goes
    // on.
    ASSERT_TRUE(st) << st.error().message();
  }

  tunnel::test_support::TempDatabase tmp_;
  WebOptions options_;
  AdminTable admins_;
  std::unique_ptr<ServerRoutes> routes_;
  ops::ApplyPending flag_;
  // Built from tmp_ and flag_, so it must stay declared after both. Sharing flag_ lets tests see
  // that a rule executor has run.
  ops::RuleOpsDeps ruleDeps_{tmp_.db(), flag_, firewall::Host{}};
  std::int64_t lastId_ = 5000;
  std::vector<std::string> calls_;
  std::vector<cluster::ServerStatus> servers_;
};

TEST_F(RuleRoutes, AddChecksUsersAndDestinationsAndTakesTheServersId) {
  seedNamedRows();
  struct Case {
    const char* body;
    const char* message;  // nullptr: accepted
  };
  // A null list counts as missing, while an empty one passes as long as the other side is given:
  // "userId":[] with account 7 is accepted. userRecur alone does not stand for a choice of users.
  const Case cases[] = {
      {R"({"userRecur":true,"assetId":["a"]})", "必须选择用户"},
      {R"({"userId":null,"userGroupId":null,"assetId":["a"]})", "必须选择用户"},
      {R"({"userId":["u"]})", "必须选择目的"},
      {R"({"userId":["u"],"assetGroupId":null})", "必须选择目的"},
      {R"({"userId":[],"accountId":["7"]})", nullptr},
      {R"({"id":99,"userGroupId":["g"],"assetGroupId":["h"],"enable":true})", nullptr},
  };
  for (const auto& c : cases) {
    auto reply = call("POST", "/rule/add", c.body);
    if (c.message) {
      EXPECT_NE(reply["status"], 0) << c.body;
      EXPECT_EQ(reply["message"], c.message) << c.body;
    } else {
      EXPECT_EQ(reply["status"], 0) << c.body << reply.dump();
    }
  }
  auto list = call("GET", "/rule/list")["data"];
  ASSERT_EQ(list["rules"].size(), 2u);
  // The four refused cases came first and drew no id; otherwise this rule would be 5005 instead of
  // 5001.
  EXPECT_EQ(list["rules"][0]["id"], 5001);
  EXPECT_EQ(list["rules"][0]["accountId"], Json::array({"7"}));
  EXPECT_EQ(list["rules"][1]["id"], 5002);  // the request's id is not taken
  EXPECT_EQ(list["rules"][1]["enable"], true);
  EXPECT_TRUE(flag_.pending());

  // The update leaves out enable, and the rule that was enabled now reads false: an omitted field
  // is not kept from the stored rule.
  EXPECT_EQ(call("POST", "/rule/update", R"({"id":5002,"userId":["u"],"assetId":["a"]})")["status"], 0);
  EXPECT_EQ(call("GET", "/rule/list")["data"]["rules"][1]["enable"], false);
  EXPECT_EQ(call("POST", "/rule/del", R"({"id":5001})")["status"], 0);
  // Refused for want of an id, so the count below drops only by the one rule deleted above.
  EXPECT_NE(call("POST", "/rule/del", R"({})")["status"], 0);
  EXPECT_EQ(call("GET", "/rule/list")["data"]["rules"].size(), 1u);
}

TEST_F(RuleRoutes, UpdatingOrDeletingARuleThatIsNotThereIsRefusedBeforeReplication) {
  seedNamedRows();
  ASSERT_EQ(call("POST", "/rule/add", R"({"userId":["u"],"assetId":["a"]})")["status"], 0);
  // The add raised the flag. Clearing it here means that a raised flag at the end could only come
  // from the two refused requests.
  flag_.clear();
  // Both requests are well formed and the update names existing rows, so the unknown rule id 777
  // is the only ground for refusal.
  for (const auto& [path, body] : std::vector<std::pair<const char*, const char*>>{
           {"/rule/update", R"({"id":777,"userId":["u"],"assetId":["a"]})"}, {"/rule/del", R"({"id":777})"}}) {
    auto reply = call("POST", path, body);
    EXPECT_EQ(reply["status"], 50) << path;
    EXPECT_EQ(reply["message"], "找不到该规则") << path;
  }
  EXPECT_FALSE(flag_.pending());  // no executor ran
  EXPECT_EQ(call("GET", "/rule/list")["data"]["rules"].size(), 1u);
}

// Verifies that every id of a rule names a row of its own kind: a group id
// in the users' list (what the console's pickers once sent) is refused
// before replication, not stored as a rule that grants nobody.
TEST_F(RuleRoutes, RuleIdsMustNameRowsOfTheirKind) {
  seedNamedRows();
  struct Case {
    const char* body;
    const char* message;
  };
  // The first four cases give an id that exists, but in another table: "g" is a user group and "h"
  // an asset group. Account "8" is a number without a row, and "seven" is no number; both get the
  // same message.
  const Case cases[] = {
      {R"({"userId":["g"],"assetId":["a"]})", R"(规则中的用户不存在："g")"},
      {R"({"userGroupId":["u"],"assetId":["a"]})", R"(规则中的用户组不存在："u")"},
      {R"({"userId":["u"],"assetId":["h"]})", R"(规则中的资产不存在："h")"},
      {R"({"userId":["u"],"assetGroupId":["a"]})", R"(规则中的资产组不存在："a")"},
      {R"({"userId":["u"],"accountId":["8"]})", R"(规则中的账号不存在："8")"},
      {R"({"userId":["u"],"accountId":["seven"]})", R"(规则中的账号不存在："seven")"},
  };
  for (const auto& c : cases) {
    auto reply = call("POST", "/rule/add", c.body);
    EXPECT_EQ(reply["status"], 50) << c.body;
    EXPECT_EQ(reply["message"], c.message) << c.body;
  }
  EXPECT_TRUE(calls_.empty());
  // This is the check that no rule executor ran, since calls_ records only applies and list edits.
  EXPECT_FALSE(flag_.pending());

  // A rule that already names a row deleted since stays editable; a new
  // unknown id in the same update is still refused.
  ASSERT_EQ(call("POST", "/rule/add", R"({"userId":["u"],"assetId":["a"],"accountId":["7"]})")["status"], 0);
  // Deletes the row by plain SQL, past any handler, so rule 5001 goes on naming "a" after the
  // asset is gone.
  ASSERT_TRUE(tmp_.db().withConnection(bg, [](store::Connection& conn) -> util::Status {
    auto r = conn.execute(R"(DELETE FROM "asset" WHERE "id" = 'a')");
    if (!r) return util::fail(r.error());
    return util::ok();
  }));
  EXPECT_EQ(call("POST", "/rule/update", R"({"id":5001,"userId":["u"],"assetId":["a"],"enable":true})")["status"], 0);
  // "a" is let through because the stored rule already holds it, so the message names only the
  // newly added "b".
  EXPECT_EQ(call("POST", "/rule/update", R"({"id":5001,"userId":["u"],"assetId":["a","b"]})")["message"],
            R"(规则中的资产不存在："b")");
}

// Nothing is seeded, so there are no groups to build trees from. The keys are compared as a full
// list, in order: a tree key present but empty would fail the test too.
TEST_F(RuleRoutes, ListingWithoutGroupsLeavesTheTreesOut) {
  auto data = call("GET", "/rule/list")["data"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : data.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"rules", "mode", "whiteIP", "whitePort", "blackIP"}));
  EXPECT_EQ(data["rules"], Json::array());
  EXPECT_EQ(data["mode"], "gateway");
}

TEST_F(RuleRoutes, DestinationPickersHangAssetsAndAccountsUnderTheirGroups) {
  auto gid = util::newId();
  insert(store::tables::assetGroup, store::AssetGroup{gid, "servers", "0", "0"});
  store::Asset grouped;
  grouped.Id = util::newId();
  grouped.Name = "db";
  insert(store::tables::asset, grouped);
  store::Asset loose;
  loose.Id = util::newId();
  loose.Name = "loose";
  insert(store::tables::asset, loose);
  // The only link between the group and an asset. "loose" has none, so neither it nor its account
  // 42 may appear in the trees.
  insert(store::tables::groupAsset, store::GroupAsset{1, gid, grouped.Id});
  insert(store::tables::account, store::Account{41, grouped.Id, "root", "x", {}, {}});
  insert(store::tables::account, store::Account{42, loose.Id, "nobody", "x", {}, {}});

  // Calls the function directly, without a request, to compare the tree nodes themselves and not
  // their JSON.
  auto trees = ListDstSelectTree(tmp_.db(), bg);
  ASSERT_TRUE(trees) << trees.error().message();
  ASSERT_EQ(trees->assets.size(), 1u);
  // An asset under its group carries the group's id as its second entry and its own id again as
  // its fourth.
  EXPECT_EQ(trees->assets[0].Children,
            (std::vector<TreeOutput>{{grouped.Id, gid, "db", grouped.Id, {}}}));
  ASSERT_EQ(trees->accounts.size(), 1u);
  // One level deeper: group, asset, account. Here the asset has an empty fourth entry and the
  // account carries "41", its integer id as text, which is the form rules keep account ids in.
  EXPECT_EQ(trees->accounts[0].Children,
            (std::vector<TreeOutput>{{grouped.Id, gid, "db", "", {{"41", grouped.Id, "root", "41", {}}}}}));
}

TEST_F(RuleRoutes, ListEditsAndApplyPassTheirValueOn) {
  EXPECT_EQ(call("POST", "/rule/whiteIP/add", R"({"ip":"10.1.1.1"})")["status"], 0);
  EXPECT_EQ(call("POST", "/rule/whitePort/del", R"({"port":"8080"})")["status"], 0);
  // The key is written IP here and ip in the next test's delete on the same route; both spellings
  // are accepted.
  EXPECT_EQ(call("POST", "/rule/blackIP/del", R"({"IP":"10.2.2.2"})")["status"], 0);
  EXPECT_NE(call("POST", "/rule/blackIP/add", R"({})")["status"], 0);
  EXPECT_EQ(call("GET", "/rule/apply")["status"], 0);
  // Four entries for five list edits and applies sent: the add with an empty body was refused
  // before it reached listChange.
  EXPECT_EQ(calls_, (std::vector<std::string>{"RuleWhiteIPAdd 10.1.1.1", "RuleWhitePortDel 8080",
                                              "RuleBlackIPDel 10.2.2.2", "apply"}));
}

// Verifies that the apply, though a GET, is refused to another site's page
// (an image tag) before anything runs.
TEST_F(RuleRoutes, ApplyFromAnotherSiteIsRefused) {
  // The caller is the administrator's address, and the same GET without a Referer succeeds in the
  // test above, so the foreign Referer alone causes the refusal. call() does not fit because the
  // body is plain text.
  auto r = testing::jsonPost("/rule/apply", "", kAdminIp);
  r.method = "GET";
  r.headers["Referer"] = "https://evil.example/cats.html";
  Reply reply = serve(routes_->user, {}, r);
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body, "Forbidden");
  EXPECT_TRUE(calls_.empty());
}

TEST_F(RuleRoutes, ListValuesAreReplicatedInTheirWrittenFormOrRefused) {
  EXPECT_EQ(call("POST", "/rule/whitePort/add", R"({"port":" 23"})")["status"], 0);
  EXPECT_EQ(call("POST", "/rule/whiteIP/add", R"({"ip":"10.77.0.5/24"})")["status"], 0);
  EXPECT_EQ(call("POST", "/rule/blackIP/del", R"({"ip":"10.7.7.7/32"})")["status"], 0);
  // Refused are a port that is no number, an incomplete address, and a range on the black list,
  // although the white list above took a /24.
  for (const auto& [path, body] : {std::pair{"/rule/whitePort/add", R"({"port":"http"})"},
                                   std::pair{"/rule/whiteIP/add", R"({"ip":"5"})"},
                                   std::pair{"/rule/blackIP/add", R"({"ip":"10.0.0.0/8"})"}}) {
    auto reply = call("POST", path, body);
    EXPECT_NE(reply["status"], 0) << path << " " << body;
    EXPECT_FALSE(reply["message"].get<std::string>().empty()) << path;
  }
  EXPECT_NE(call("POST", "/rule/whitePort/add", R"({"port":"http"})")["message"].get<std::string>().find("端口格式错误"),
            std::string::npos);
  // A delete may name an entry stored as typed before values were checked.
  EXPECT_EQ(call("POST", "/rule/whitePort/del", R"({"port":"http"})")["status"], 0);
  // Only the accepted requests are here, in order; none of the refused adds left an entry.
  EXPECT_EQ(calls_, (std::vector<std::string>{"RuleWhitePortAdd 23", "RuleWhiteIPAdd 10.77.0.0/24",
                                              "RuleBlackIPDel 10.7.7.7", "RuleWhitePortDel http"}));
}

TEST_F(RuleRoutes, DashboardCountsRowsAndListsOnlyKnownOnlinePeers) {
  store::User u;
  u.Id = util::newId();
  u.Username = "alice";
  u.NickName = "Alice";
  u.TunnelAddress = "100.100.1.1/32";
  insert(store::tables::user, u);
  store::Asset a;
  a.Id = util::newId();
  a.Name = "agent";
  a.TunnelAddress = "100.100.2.2/32";
  insert(store::tables::asset, a);
  // Shares the asset's tunnel address, which is how the online node below gets its public key and
  // its proxyNet, stored as JSON text. Alice has no node row, so hers come out empty.
  insert(store::tables::node, store::Node{"100.100.2.2/32", "asset", "pubkey", "sealed", "", "[\"10.5.0.0/16\"]"});
  insert(store::tables::rule, store::Rule{1, "[]", false, "[]", "[]", false, "[]", "[]", true, {}, {}});

  cluster::ServerStatus s1;
  s1.Online = true;
  s1.ClusterId = 1;
  s1.ClusterIP = "10.0.0.1";
  s1.OnlinePeers = {{"k1", "100.100.1.1/32"}, {"k9", "100.100.9.9/32"}, {"k0", ""}};
  // Copies s1, so it is online too; only the id and the peers differ. The registry does not know
  // server 3.
  cluster::ServerStatus s3 = s1;
  s3.ClusterId = 3;
  s3.OnlinePeers = {{"k2", "100.100.2.2/32"}};
  servers_ = {s1, s3};

  auto data = call("GET", "/dashboard/list")["data"];
  EXPECT_EQ(data["knockSecurityCode"], "knock");
  // ordered_json compares objects in key order, so this fails on a reordered reply as well as on a
  // wrong count.
  EXPECT_EQ(data["numbers"], (Json{{"users", 1}, {"onlineUsers", 1}, {"assets", 1}, {"onlineAssets", 1},
                                   {"accounts", 0}, {"connectors", 0}, {"onlineConnectors", 0}, {"rules", 1}}));
  // The servers come from the registry: 1 and 2 are listed, 2 as offline because no status reports
  // it, and 3 is left out. The agent connected to server 3 is still counted and listed among the
  // online nodes.
  ASSERT_EQ(data["servers"].size(), 2u);
  EXPECT_EQ(data["servers"][1]["clusterId"], 2);
  EXPECT_EQ(data["servers"][1]["online"], false);
  EXPECT_EQ(data["onlineNodes"],
            (Json::array({Json{{"name", "Alice"}, {"tunnelAddress", "100.100.1.1/32"}, {"typeName", "user"},
                               {"publicKey", ""}, {"proxyNet", Json::array()}},
                          Json{{"name", "agent"}, {"tunnelAddress", "100.100.2.2/32"}, {"typeName", "asset"},
                               {"publicKey", "pubkey"}, {"proxyNet", Json::array({"10.5.0.0/16"})}}})));
}

TEST_F(RuleRoutes, PagesCarryTheApplyPendingFlag) {
  // Set after SetUp has registered the routes, so the pages must ask for the flag at each request.
  flag_.set();
  for (const char* path : {"/rule", "/dashboard"}) {
    auto r = testing::jsonPost(path, "", kAdminIp);
    r.method = "GET";
    auto reply = serve(routes_->user, {}, r);
    EXPECT_EQ(reply.headers["Content-Type"], "text/html; charset=utf-8") << path;
    // Matches the page text literally, including the space after the colon, so a change in how the
    // template writes this value breaks the test.
    EXPECT_NE(reply.body.find(R"("alert": true)"), std::string::npos) << path << reply.body;
  }
}

}  // namespace
}  // namespace veyra::web::handlers
