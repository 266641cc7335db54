// The web-rule routes over a real database with the replicated operations
// run in place: the id the server chooses, the stored "rules" JSON, the
// update that rewrites everything, the delete that unlinks assets, and
// oversized input refused with nothing stored.
#include "web/handlers/web_rules.hpp"

#include <gtest/gtest.h>

#include "codec/json.hpp"
#include "tunnel/temp_database.hpp"
#include "web/page.hpp"
#include "web/servers.hpp"
#include "web_handlers/json_post.hpp"
#include "support/background_context.hpp"

namespace veyra::web::handlers {
namespace {

using Json = nlohmann::ordered_json;
using test_support::bg;
using testing::kAdminIp;

// Here the administrator table is filled by hand and no user rows exist. Requests still pass
// through the server's access check, then the route, then the executor on the test's database.
class WebRuleRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ready());
    options_.addresses.tunnelAddress = "100.100.100.1";
    options_.admins = &admins_;
    // Every request in these tests comes from the administrator's address, so without this entry
    // the server would refuse them all.
    admins_.replace({{"100.100.100.99/32", true}});
    routes_ = std::make_unique<ServerRoutes>(options_);
    WebRulesDeps d;
    d.db = &db();
    d.add = [this](const ops::WebRuleAddInput& in) { return ops::WebRuleAddExec(db(), bg, in); };
    d.update = [this](const ops::WebRule& in) { return ops::WebRuleUpdateExec(db(), bg, in); };
    d.del = [this](const util::Context& ctx, std::int64_t id) { return ops::WebRuleDelExec(db(), ctx, id); };
    // The counter is raised before use, so the first rule added in a test gets id 5001, the number
    // the tests write out.
    d.newId = [this] { return ++lastId_; };
    d.applyPending = [] { return true; };
    d.pages = templateTree();
    registerWebRuleRoutes(routes_->Admin, std::move(d));
  }
  store::Database& db() { return tmp_.db(); }
  Json post(const std::string& path, const std::string& body) {
    return Json::parse(serve(routes_->user, {}, testing::jsonPost(path, body, kAdminIp)).body);
  }
  Reply get(const std::string& path) {
    Request r;
    r.method = "GET";
    r.target = path;
    r.remoteIp = kAdminIp;
    return serve(routes_->user, {}, r);
  }
  std::string column(const std::string& sql) {
    auto rows = db().query(bg, sql);
    // A failed query and an empty result both give "?", which no test expects, so neither can pass
    // for a real value.
    return rows && !rows->empty() ? store::sqlText(rows->front().at(0)) : "?";
  }

  tunnel::test_support::TempDatabase tmp_;
  AdminTable admins_;
  WebOptions options_;
  std::unique_ptr<ServerRoutes> routes_;
  std::int64_t lastId_ = 5000;
};

TEST_F(WebRuleRoutes, AddUpdateListAndDelete) {
  auto added = post("/webrule/add", R"({"name":"wiki","loginUrl":"/login","redirectUrl":"/home",)"
                                    R"("rules":[{"action":"SetValueByID","key":"#user","value":"{{username}}"}]})");
  ASSERT_EQ(added["status"], 0) << added.dump();
  // The steps are kept as JSON text in one column, with the keys in the order action, key, value.
  EXPECT_EQ(column("SELECT \"rules\" FROM \"web_rule\" WHERE \"id\" = 5001"),
            R"([{"action":"SetValueByID","key":"#user","value":"{{username}}"}])");

  // Both addresses are left out here. The update writes the whole row, so they become empty
  // instead of keeping "/login" and "/home".
  auto updated = post("/webrule/update", R"({"id":5001,"name":"wiki2","rules":[]})");
  ASSERT_EQ(updated["status"], 0) << updated.dump();
  auto list = Json::parse(get("/webrule/list").body)["data"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(testing::keysOf(list[0]),
            (std::vector<std::string>{"id", "name", "rules", "loginUrl", "redirectUrl", "createAt"}));
  EXPECT_EQ(list[0]["id"], 5001);
  EXPECT_EQ(list[0]["name"], "wiki2");
  EXPECT_EQ(list[0]["rules"], Json::array());
  EXPECT_EQ(list[0]["loginUrl"], "");  // the update writes empty values too
  EXPECT_EQ(list[0]["redirectUrl"], "");

  // Two assets point at the rule about to be deleted and a3 points at another one, so the check
  // can tell unlinking the right assets from unlinking all of them.
  for (const char* id : {"a1", "a2", "a3"}) {
    ASSERT_TRUE(db().execute(bg, "INSERT INTO \"asset\" (\"id\", \"name\", \"app\", \"port\", \"is_mesh\", "
                                 "\"web_rule_id\") VALUES (?, ?, 'web', 80, 0, ?)",
                             {std::string(id), std::string(id), std::int64_t{std::string(id) == "a3" ? 9 : 5001}}));
  }
  ASSERT_EQ(post("/webrule/del", R"({"id":5001})")["status"], 0);
  EXPECT_EQ(Json::parse(get("/webrule/list").body)["data"], Json::array());
  // Zero in this column means no rule. The assets themselves stay, and a3 keeps its 9.
  EXPECT_EQ(column("SELECT group_concat(\"id\" || '=' || \"web_rule_id\", ',') FROM \"asset\" ORDER BY \"id\""),
            "a1=0,a2=0,a3=9");
}

TEST_F(WebRuleRoutes, BadInputIsRefusedWithNothingStored) {
  std::string manySteps = "[";
  // The loop includes the limit itself, so it writes one step more than is allowed. The comma goes
  // before each step but the first.
  for (std::size_t i = 0; i <= kMaxWebRuleSteps; ++i) manySteps += std::string(i ? "," : "") + R"({"action":"Sleep"})";
  manySteps += "]";
  const std::string longText(kMaxWebRuleTextBytes + 1, 'x');
  // Each body breaks one rule, so the message shows which check refused it. The length limit
  // applies to the text inside a step as well as to the top-level fields.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"rules":[]})", "The name field is required"},
      {R"({"name":"w"})", "The rules field is required"},
      {R"({"name":"w","rules":)" + manySteps + "}", "too many steps"},
      {R"({"name":"w","loginUrl":")" + longText + R"(","rules":[]})", "The loginUrl field is too long"},
      {R"({"name":"w","rules":[{"action":"Sleep","value":")" + longText + R"("}]})", "The value field is too long"},
  };
  for (const auto& [body, message] : cases) {
    auto reply = post("/webrule/add", body);
    // The body is cut for the failure text because some of these are very long.
    EXPECT_EQ(reply["message"], message) << body.substr(0, 60);
  }
  EXPECT_EQ(column("SELECT count(*) FROM \"web_rule\""), "0");
}

TEST_F(WebRuleRoutes, UpdatingOrDeletingAWebRuleThatIsNotThereIsRefused) {
  // One real rule, 5001, is stored first, so that a request for 777 could be seen to hit the wrong
  // row. The last check shows its name unchanged.
  ASSERT_EQ(post("/webrule/add", R"({"name":"w","rules":[]})")["status"], 0);
  for (const auto& [path, body] : std::vector<std::pair<const char*, const char*>>{
           {"/webrule/update", R"({"id":777,"name":"x","rules":[]})"}, {"/webrule/del", R"({"id":777})"}}) {
    auto reply = post(path, body);
    EXPECT_EQ(reply["status"], 50) << path;
    EXPECT_EQ(reply["message"], "找不到该WEB规则") << path;
  }
  EXPECT_EQ(column("SELECT group_concat(\"id\" || ':' || \"name\") FROM \"web_rule\""), "5001:w");
}

// The landing page sends the user's browser to "redirectUrl", and the
// browser that types the password opens the asset's address followed by
// "loginUrl": neither may lead anywhere but a web address or that site.
TEST_F(WebRuleRoutes, OnlyWebAddressesAndPathsAreTaken) {
  struct Case {
    const char* loginUrl;
    const char* redirectUrl;
    const char* message;  // nullptr: accepted
  };
  const Case cases[] = {
      {"", "", nullptr},
      {"/login", "/home", nullptr},
      {"/#/signin?x=1", "https://wiki.example.org/start", nullptr},
      {"?page=login", "HTTP://10.0.0.5:8080", nullptr},
      {"/login", "next/page?a=b:c", nullptr},
      {"/login", "javascript:alert(document.cookie)", kBadRedirectUrl},
      {"/login", "JavaScript:alert(1)", kBadRedirectUrl},
      {"/login", "java\tscript:alert(1)", kBadRedirectUrl},
      {"/login", "data:text/html,<script>alert(1)</script>", kBadRedirectUrl},
      {"/login", "vbscript:x", kBadRedirectUrl},
      {"/login", "//evil.example/", kBadRedirectUrl},
      {"/login", "/\\evil.example/", kBadRedirectUrl},
      {"/login", "http:///evil", kBadRedirectUrl},
      {"/login", "ftp://host/", kBadRedirectUrl},
      {"@evil.example/", "/", kBadLoginPath},
      {".evil.example/login", "/", kBadLoginPath},
      {"login", "/", kBadLoginPath},
      {"//evil.example/", "/", kBadLoginPath},
      {"javascript:alert(1)", "/", kBadLoginPath},
  };
  // Counts the accepted rows, five in this table, to compare with what the database holds at the
  // end.
  std::int64_t stored = 0;
  for (const auto& c : cases) {
    Json body{{"name", "w"}, {"loginUrl", c.loginUrl}, {"redirectUrl", c.redirectUrl}, {"rules", Json::array()}};
    auto reply = post("/webrule/add", body.dump());
    if (!c.message) {
      EXPECT_EQ(reply["status"], 0) << body.dump() << reply.dump();
      ++stored;
      continue;
    }
    EXPECT_EQ(reply["status"], 51) << body.dump();
    EXPECT_EQ(reply["message"], c.message) << body.dump();
    // Rule 5001 is the first accepted row and does exist, so this refusal comes from the address
    // check and not from a missing rule. Update must apply the same check as add.
    body["id"] = 5001;
    EXPECT_EQ(post("/webrule/update", body.dump())["message"], c.message) << body.dump();
  }
  EXPECT_EQ(column("SELECT count(*) FROM \"web_rule\""), std::to_string(stored));
  // Rule 5001 was stored with an empty redirect, and none of the refused updates has changed it.
  EXPECT_EQ(column("SELECT \"redirect_url\" FROM \"web_rule\" WHERE \"id\" = 5001"), "");
}

TEST_F(WebRuleRoutes, ThePageCarriesTheLocalTestAddress) {
  auto page = get("/webrule");
  ASSERT_EQ(page.headers["Content-Type"], "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("\"UserAddr\": \"veyra-client.localhost:51922\""), std::string::npos);
  EXPECT_NE(page.body.find("WEB资产对接规则库"), std::string::npos);
}

}  // namespace
}  // namespace veyra::web::handlers
