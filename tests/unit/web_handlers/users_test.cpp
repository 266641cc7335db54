// The user and group routes against a real database, with the replicated
// operations run as the executors of a one-server cluster and the
// administrator table refreshed by the executors' hook, as in the daemon.
#include "web/handlers/users.hpp"

#include <gtest/gtest.h>

#include <set>

#include "store/dao.hpp"
#include "tunnel/addressing.hpp"
#include "tunnel/temp_database.hpp"
#include "util/ids.hpp"
#include "web/page.hpp"
#include "web/servers.hpp"
#include "web_handlers/json_post.hpp"
#include "support/background_context.hpp"

namespace veyra::web::handlers {
namespace {

using Json = nlohmann::ordered_json;
using test_support::bg;

using testing::kAdminIp;

// Each test gets a new database, administrator table, pending flag and address counter. A request
// goes through serve to a route, which calls an executor directly. The executor writes to the
// database, and its hook reloads admins_, the same table the server consults for the next request.
class UserRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ready());
    options_.addresses.tunnelAddress = "100.100.100.1";
    // The server keeps a pointer to this table, so a reload by the hook changes who is let in
    // without building the routes again.
    options_.admins = &admins_;
    routes_ = std::make_unique<ServerRoutes>(options_);
    UsersDeps d;
    d.db = &tmp_.db();
    d.ops.add = [this](const ops::UserAddInput& in) { return ops::UserAddExec(ops_, bg, in); };
    d.ops.edit = [this](const ops::UserEditInput& in) { return ops::UserEditExec(ops_, bg, in); };
    d.ops.del = [this](const util::Context& ctx, const std::string& id) { return ops::UserDelExec(ops_, ctx, id); };
    d.ops.groupAdd = [this](const util::Context& ctx, const std::string& id, const std::string& name,
                            const std::string& parent) {
      return ops::UserGroupAddExec(ops_, ctx, {id, name, parent});
    };
    d.ops.groupEdit = [this](const util::Context& ctx, const std::string& id, const std::string& name) {
      return ops::UserGroupEditExec(ops_, ctx, {id, name});
    };
    d.ops.groupDel = [this](const util::Context& ctx, const std::string& id) {
      return ops::UserGroupDelExec(ops_, ctx, id);
    };
    d.newId = [] { return util::newId(); };
    d.freeTunnelIp = [this](const util::Context&) -> util::Result<std::string> {
      return "100.100.2." + std::to_string(++addresses_) + "/32";
    };
    // The real check runs against the test's own database, so users and nodes stored by a test
    // count as holders of their addresses.
    d.checkTunnelIp = [this](const util::Context& ctx, const std::string& address) {
      return tunnel::CheckTunnelIp(ctx, tmp_.db(), tunnel::cWGConfig{}, address);
    };
    d.applyPending = [this] { return flag_.pending(); };
    d.pages = templateTree();
    registerUserRoutes(routes_->Admin, std::move(d));

    // The first administrator is stored by calling the executors directly, since the routes would
    // refuse every caller while the table is empty. The add creates the row with the address that
    // requests come from, and the edit then sets the administrator mark.
    ASSERT_TRUE(ops::UserAddExec(ops_, bg, {"admin", std::string(kAdminIp) + "/32", "superman", "d", "S", {}}));
    ASSERT_TRUE(ops::UserEditExec(ops_, bg, {"admin", "", true, {}, ""}));
    // Seeding goes through the same executors as the tests, so the flag is cleared to let a test
    // see a change caused by its own requests.
    flag_.clear();
  }

  // A 403 reply carries plain text that would not parse as JSON, so it is wrapped under "http" and
  // "body". Other replies are the route's own JSON with "status", which lets a test tell a refusal
  // at the door from an error raised by a route.
  Json post(const std::string& path, const std::string& body, const std::string& from = kAdminIp) {
    auto reply = serve(routes_->user, {}, testing::jsonPost(path, body, from));
    if (reply.status == 403) return Json{{"http", 403}, {"body", reply.body}};
    return Json::parse(reply.body);
  }
  Json get(const std::string& path) {
    Request r;
    r.method = "GET";
    r.target = path;
    r.remoteIp = kAdminIp;
    return Json::parse(serve(routes_->user, {}, r).body);
  }
  // The id of the group named `label`.
  std::string groupId(const std::string& label) {
    std::vector<store::UserGroup> rows;
    (void)tmp_.db().withConnection(bg, [&](store::Connection& conn) -> util::Status {
      auto r = store::select(conn, store::tables::userGroup, "\"name\" = ?", {label});
      // A failed select leaves rows empty, so the caller gets an empty id, just as for an unknown
      // label.
      if (r) rows = *r;
      return util::ok();
    });
    return rows.empty() ? "" : rows[0].Id;
  }
  std::string userId(const std::string& name) {
    // Id "0" asks for the users of every group and of none, so a user without memberships is found
    // too. An unknown name gives an empty id.
    auto users = post("/user", R"({"id":"0"})");
    for (const auto& u : users["data"]) {
      if (u["username"] == name) return u["id"];
    }
    return "";
  }
  // The result is a set because the order of memberships does not matter here. An unknown user and
  // a user without groups both give an empty set.
  std::set<std::string> groupsOf(const std::string& name) {
    auto users = post("/user", R"({"id":"0"})");
    for (const auto& u : users["data"]) {
      // The field is null for a user in no group, and converting null to a set would throw.
      if (u["username"] != name || u["groupIDs"].is_null()) continue;
      return u["groupIDs"].get<std::set<std::string>>();
    }
    return {};
  }
  void execSql(const std::string& sql, const std::vector<store::SqlValue>& params) {
    auto r = tmp_.db().execute(bg, sql, params);
    // A fatal assertion leaves only this helper. The calling test is marked as failed but runs on.
    ASSERT_TRUE(r) << r.error().message();
  }
  std::int64_t countRows(const std::string& table) {
    // A table name cannot be bound as a parameter, so it is joined into the text. The count always
    // yields one row, even for an empty table.
    auto r = tmp_.db().query(bg, "SELECT count(*) FROM \"" + table + "\"");
    return std::get<std::int64_t>(r->at(0).at(0));
  }

  // Order matters: ops_ is built from tmp_ and flag_, so both must be declared before it. Members
  // are destroyed in reverse, so routes_, whose handlers capture this fixture, goes before the
  // database and the tables they use.
  tunnel::test_support::TempDatabase tmp_;
  AdminTable admins_;
  ops::ApplyPending flag_;
  ops::UserOpsDeps ops_{tmp_.db(), flag_, [this] { (void)admins_.reflush(tmp_.db()); }};
  WebOptions options_;
  std::unique_ptr<ServerRoutes> routes_;
  int addresses_ = 0;
};

TEST_F(UserRoutes, GroupTreeAndMembershipsThroughTheRoutes) {
  // With no groups stored the tree is null, not an empty list.
  EXPECT_EQ(get("/user/group").dump(), R"({"status":0,"message":"","data":{"tree":null}})");

  ASSERT_EQ(post("/user/group/add", R"({"label":"  Top  "})")["status"], 0);
  // The label was posted with spaces around it. Finding it as "Top" shows that it is trimmed
  // before it is stored.
  auto top = groupId("Top");
  ASSERT_EQ(post("/user/group/add", R"({"label":"Mid","parent":{"id":")" + top + R"("}})")["status"], 0);
  auto mid = groupId("Mid");
  ASSERT_EQ(post("/user/group/add", R"({"label":"Leaf","parent":{"id":")" + mid + R"("}})")["status"], 0);
  auto leaf = groupId("Leaf");
  EXPECT_TRUE(flag_.pending());

  auto tree = get("/user/group")["data"]["tree"];
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_EQ(tree[0]["label"], "Top");
  EXPECT_EQ(tree[0]["children"][0]["children"][0]["id"], leaf);

  // Both shapes the console has sent keep every group: one element holding
  // ids joined by a comma, and a list of separate ids (the add form's).
  auto added = post("/user/add", R"({"username":"ann","password":"d1","groupIDs":[")" + top + "," + leaf + R"("]})");
  EXPECT_EQ(added["data"]["Message"], "User added successfully");
  // Ben's list names the middle group twice on purpose. The listing of that group further down
  // must still show him once.
  ASSERT_EQ(post("/user/add", R"({"username":"ben","password":"d2","groupIDs":[")" + mid + R"(",")" + leaf +
                                  R"(",")" + mid + R"("]})")["status"],
            0);
  // A bare string in place of a list is accepted as well.
  ASSERT_EQ(post("/user/add", R"({"username":"cy","password":"d3","groupIDs":")" + mid + R"("})")["status"], 0);
  EXPECT_EQ(groupsOf("ann"), (std::set<std::string>{top, leaf}));
  EXPECT_EQ(groupsOf("ben"), (std::set<std::string>{mid, leaf}));
  EXPECT_EQ(groupsOf("cy"), std::set<std::string>{mid});

  // Only direct members are listed: ben and cy. Ann is in Top and Leaf, above and below this
  // group, and does not appear.
  auto inMid = post("/user", R"({"id":")" + mid + R"("})")["data"];
  ASSERT_EQ(inMid.size(), 2u);
  EXPECT_EQ(inMid[0]["nickname"], "Unnamed User");
  // Ben was the second user added through the route, after ann, so he holds the counter's second
  // address.
  EXPECT_EQ(inMid[0]["tunnelAddress"], "100.100.2.2/32");
  EXPECT_FALSE(inMid[0].contains("password"));
  EXPECT_TRUE(util::Timestamp::fromText(inMid[0]["createAt"].get<std::string>()));
  // The exact key list pins both the order of the fields and the absence of extra ones.
  EXPECT_EQ(testing::keysOf(inMid[0]), (std::vector<std::string>{"id", "groupIDs", "username", "nickname",
                                                                  "tunnelAddress", "isAdmin", "createAt"}));
  EXPECT_EQ(post("/user", R"({"id":"no-such-group"})")["data"], Json::array());
  auto all = post("/user", R"({"id":"0"})")["data"];
  // The administrator from the setup plus ann, ben and cy.
  EXPECT_EQ(all.size(), 4u);
  EXPECT_TRUE(all[0]["groupIDs"].is_null());  // superman is in no group

  auto ben = userId("ben");
  ASSERT_EQ(post("/user/edit", R"({"id":")" + ben + R"(","nickname":"Ben","groupIDs":[")" + top + R"(",")" + leaf +
                                   R"("]})")["status"],
            0);
  // An edit replaces the memberships instead of adding to them: {mid, leaf} became {top, leaf}, so
  // mid is gone.
  EXPECT_EQ(groupsOf("ben"), (std::set<std::string>{top, leaf}));

  // The middle group goes with its descendants and their memberships; the
  // users stay.
  ASSERT_EQ(post("/user/group/del", R"({"id":")" + mid + R"("})")["status"], 0);
  EXPECT_EQ(countRows("user_group"), 1);
  // Ann was in Top and Leaf. Leaf went as a child of the deleted group, which leaves her Top
  // alone.
  EXPECT_EQ(groupsOf("ann"), std::set<std::string>{top});
  EXPECT_EQ(groupsOf("cy"), std::set<std::string>{});
  EXPECT_EQ(countRows("user"), 4);
}

TEST_F(UserRoutes, ChecksRefuseWithTheirTexts) {
  ASSERT_EQ(post("/user/group/add", R"({"label":"G"})")["status"], 0);
  auto g = groupId("G");
  ASSERT_EQ(post("/user/add", R"({"username":"ann","password":"d1","nickname":"Ann"})")["status"], 0);
  auto ann = userId("ann");
  // Rules hold their groups and users as JSON lists of ids in text columns. This one row names
  // both G and ann, so it blocks deleting either of them.
  execSql("INSERT INTO rule (user_group_id, user_id, enable) VALUES (?, ?, 1)",
          {"[\"" + g + "\"]", "[\"" + ann + "\"]"});

  struct Case {
    const char* path;
    std::string body;
    int status;
    std::string message;
  };
  // In this table a required field that is absent gives status 51, while a value that is present
  // but not acceptable gives 50. Hence a label of blanks and a missing label differ in both status
  // and text. The "admin" row is the caller's own, which is why taking away its role is refused.
  const std::vector<Case> cases = {
      {"/user/group/add", R"({"label":" \t "})", 50, "用户组名称不能为空"},
      {"/user/group/add", R"({})", 51, "The label field is required"},
      {"/user/group/edit", R"({"id":")" + g + R"(","label":"  "})", 50, "用户组名称不能为空"},
      {"/user/group/del", R"({"id":")" + g + R"("})", 50, "该用户组正在被规则引用，请先删除规则后再删除用户组"},
      {"/user/del", R"({"id":")" + ann + R"("})", 50, "该用户正在被规则引用，请先删除规则后再删除用户"},
      {"/user/del", R"({})", 51, "The id field is required"},
      {"/user/add", R"({"username":"ann","password":"x"})", 50, "username 'ann' already exists"},
      {"/user/edit", R"({"id":")" + ann + R"(","nickname":"   "})", 50, "昵称不能为空"},
      {"/user/edit", R"({"id":"admin","isAdmin":false,"nickname":"S","tunnelAddress":"100.100.100.99/32"})", 50,
       "登录用户不能修改自己的角色"},
      {"/user/edit", R"({"id":"nobody","nickname":"x"})", 50, "sql: no rows in result set"},
  };
  for (const auto& c : cases) {
    auto r = post(c.path, c.body);
    EXPECT_EQ(r["status"], c.status) << c.path << " " << c.body;
    EXPECT_EQ(r["message"], c.message) << c.path << " " << c.body;
  }
  // Still the administrator and ann, and the one group: the refused deletes and the refused add
  // changed nothing.
  EXPECT_EQ(countRows("user"), 2);
  EXPECT_EQ(countRows("user_group"), 1);

  // Accepted: the own row without "isAdmin"; group "0" edit and delete.
  for (const auto& [path, body] : std::vector<std::pair<const char*, std::string>>{
           {"/user/edit", R"({"id":"admin","nickname":"Boss","tunnelAddress":"100.100.100.99/32"})"},
           {"/user/group/edit", R"({"id":"0","label":"x"})"},
           {"/user/group/del", R"({"id":"0"})"}}) {
    EXPECT_EQ(post(path, body)["status"], 0) << path << " " << body;
  }
  // Deleting group "0" succeeds without touching G, although "0" is the parent id of every
  // top-level group.
  EXPECT_EQ(countRows("user_group"), 1);
}

// A user's address becomes the allowed network of the user's peer on every
// server: only a free single address of the members' part of the pool goes.
TEST_F(UserRoutes, EditTakesOnlyAFreeSingleMemberAddress) {
  ASSERT_EQ(post("/user/add", R"({"username":"ann","password":"d"})")["status"], 0);
  ASSERT_EQ(post("/user/add", R"({"username":"bob","password":"d"})")["status"], 0);
  // Nodes draw on the same address pool as users, so a node's address must count as taken too.
  execSql("INSERT INTO node (tunnel_address, type_name, public_key, private_key, endpoint, proxy_net) "
          "VALUES ('100.100.4.4/32', 'asset', 'k', '', '', '[]')",
          {});
  const auto ann = userId("ann");
  auto edit = [&](const std::string& address) {
    // Building the body with the JSON library escapes the line break in one of the addresses
    // below, so it reaches the route as part of the value.
    return post("/user/edit", Json{{"id", ann}, {"nickname", "Ann"}, {"tunnelAddress", address}}.dump());
  };
  // Three kinds of refusal, each with its own text. First come values that are not exactly one
  // address in the pool: wider networks, a missing "/32", an octet with leading zeros, an address
  // outside the pool, or two lines in one value. Then an address in the part kept for servers, and
  // last addresses already held by someone else. The message quotes the value with its line break
  // escaped.
  const std::pair<std::string, std::string> refused[] = {
      {"100.100.0.0/16", R"(安全网络地址错误："100.100.0.0/16")"},
      {"0.0.0.0/0", R"(安全网络地址错误："0.0.0.0/0")"},
      {"100.100.9.8/31", R"(安全网络地址错误："100.100.9.8/31")"},
      {"100.100.9.8", R"(安全网络地址错误："100.100.9.8")"},
      {"100.100.009.8/32", R"(安全网络地址错误："100.100.009.8/32")"},
      {"10.1.2.3/32", R"(安全网络地址错误："10.1.2.3/32")"},
      {"garbage", R"(安全网络地址错误："garbage")"},
      {"100.100.9.8/32\n100.100.0.0/16", R"(安全网络地址错误："100.100.9.8/32\n100.100.0.0/16")"},
      {"100.100.100.7/32", R"(安全网络地址为服务器保留："100.100.100.7/32")"},
      {"100.100.2.2/32", R"(安全网络地址已被占用："100.100.2.2/32")"},  // bob's
      {"100.100.4.4/32", R"(安全网络地址已被占用："100.100.4.4/32")"},  // a node's
  };
  for (const auto& [address, message] : refused) {
    auto r = edit(address);
    EXPECT_EQ(r["status"], 50) << address;
    EXPECT_EQ(r["message"], message) << address;
  }
  // Index 0 is the administrator and index 1 is ann, the first user added. She still has the
  // address she was given at the start.
  EXPECT_EQ(post("/user", R"({"id":"0"})")["data"][1]["tunnelAddress"], "100.100.2.1/32");

  // The row posted back unchanged, and a free address, go through.
  EXPECT_EQ(edit("100.100.2.1/32")["status"], 0);
  EXPECT_EQ(edit("100.100.9.8/32")["status"], 0);
  EXPECT_EQ(post("/user", R"({"id":"0"})")["data"][1]["tunnelAddress"], "100.100.9.8/32");
}

TEST_F(UserRoutes, ARuleNamingAChildDoesNotStopDeletingItsParent) {
  ASSERT_EQ(post("/user/group/add", R"({"label":"P"})")["status"], 0);
  auto p = groupId("P");
  ASSERT_EQ(post("/user/group/add", R"({"label":"C","parent":{"id":")" + p + R"("}})")["status"], 0);
  // The rule names only the child. The delete checks the group named in the request, not its
  // descendants, so removing P goes through and takes C with it.
  execSql("INSERT INTO rule (user_group_id, enable) VALUES (?, 1)", {"[\"" + groupId("C") + "\"]"});
  EXPECT_EQ(post("/user/group/del", R"({"id":")" + p + R"("})")["status"], 0);
  EXPECT_EQ(countRows("user_group"), 0);
}

TEST_F(UserRoutes, ADemotedAdministratorIsRefusedAtTheNextRequest) {
  ASSERT_EQ(post("/user/add", R"({"username":"eve","password":"d"})")["status"], 0);
  auto eve = userId("eve");
  // Eve is the first user added in this test, so the counter gave her this address, and requests
  // sent from it are hers.
  const std::string eveIp = "100.100.2.1";
  EXPECT_EQ(post("/user", R"({"id":"0"})", eveIp)["http"], 403);
  // The edit runs the executor, whose hook reloads the administrator table. That alone lets the
  // next request from eve's address in, and the reverse edit shuts it out again in the same way.
  ASSERT_EQ(post("/user/edit", R"({"id":")" + eve + R"(","isAdmin":true,"nickname":"E"})")["status"], 0);
  EXPECT_EQ(post("/user", R"({"id":"0"})", eveIp)["status"], 0);
  ASSERT_EQ(post("/user/edit", R"({"id":")" + eve + R"(","isAdmin":false,"nickname":"E"})")["status"], 0);
  auto refused = post("/user", R"({"id":"0"})", eveIp);
  EXPECT_EQ(refused["http"], 403);
  EXPECT_EQ(refused["body"], "Forbidden");
}

TEST_F(UserRoutes, BadInputGetsAClearErrorAndStoresNothing) {
  // One byte over the limit, the shortest name that must be refused for its length.
  const std::string big(kMaxNameBytes + 1, 'x');
  // Broken JSON, a body that is not an object, fields of the wrong type, names that are too long,
  // and an id that matches no user. Each must come back as JSON with a nonzero status and a
  // message, since post parses the reply.
  const std::pair<const char*, std::string> cases[] = {
      {"/user/group/add", R"({"label":)"},
      {"/user/group/add", R"(["label"])"},
      {"/user/group/add", R"({"label":{"a":1}})"},
      {"/user/group/add", R"({"label":"x","parent":"p"})"},
      {"/user/group/add", R"({"label":")" + big + R"("})"},
      {"/user/add", R"({"username":")" + big + R"(","password":"d"})"},
      {"/user/add", R"({"username":"u","password":"d","groupIDs":{"x":1}})"},
      {"/user/add", R"({"username":"u","password":"d","nickname":")" + big + R"("})"},
      {"/user/edit", R"({"id":"admin","isAdmin":"maybe","nickname":"x"})"},
      {"/user/edit", R"({"id":"x' OR '1'='1","nickname":"x"})"},
      {"/user", R"({"id":["0"]})"},
  };
  for (const auto& [path, body] : cases) {
    auto r = post(path, body);
    EXPECT_NE(r["status"], 0) << path << " " << body;
    EXPECT_FALSE(r["message"].get<std::string>().empty()) << path << " " << body;
  }
  // Ids with SQL and pattern characters are plain values: nothing matches,
  // nothing goes.
  ASSERT_EQ(post("/user/group/add", R"({"label":"keep"})")["status"], 0);
  // In a LIKE pattern "%" matches any text and "_" any single character, so either could hit real
  // rows if an id were used as a pattern. Deleting an id that does not exist still reports
  // success, so the row counts below are what prove the point.
  for (const std::string id : {"x' OR '1'='1", "%", "_", "0,"}) {
    EXPECT_EQ(post("/user/group/del", R"({"id":")" + id + R"("})")["status"], 0) << id;
    EXPECT_EQ(post("/user/del", R"({"id":")" + id + R"("})")["status"], 0) << id;
  }
  // The administrator alone remains, so none of the refused adds left a user behind, and the group
  // "keep" survived the deletes.
  EXPECT_EQ(countRows("user"), 1);
  EXPECT_EQ(countRows("user_group"), 1);
  EXPECT_EQ(countRows("group_user"), 0);
}

// The same path answers a GET with the HTML page and a POST with the JSON list of users. The page
// is rendered on each request, so its alert follows the flag: false after the setup, true once a
// group has been added.
TEST_F(UserRoutes, ThePageCarriesTheApplyPendingFlag) {
  Request r;
  r.method = "GET";
  r.target = "/user";
  r.remoteIp = kAdminIp;
  auto quiet = serve(routes_->user, {}, r);
  EXPECT_EQ(quiet.headers["Content-Type"], "text/html; charset=utf-8");
  EXPECT_NE(quiet.body.find(R"("name": "用户", "alert": false)"), std::string::npos) << quiet.body;
  ASSERT_EQ(post("/user/group/add", R"({"label":"G"})")["status"], 0);
  EXPECT_NE(serve(routes_->user, {}, r).body.find(R"("alert": true)"), std::string::npos);
}

}  // namespace
}  // namespace veyra::web::handlers
