// The reach routes through the user server's Admin group against a real
// database: administrators only, the reply's keys in order, no password,
// unknown and missing ids.
#include "web/handlers/reach.hpp"

#include <gtest/gtest.h>

#include "tunnel/temp_database.hpp"
#include "web/servers.hpp"
#include "web_handlers/json_post.hpp"
#include "support/background_context.hpp"

namespace veyra::web::handlers {
namespace {

using Json = nlohmann::ordered_json;
using test_support::bg;
using testing::kAdminIp;

// Matches ann's tunnel address in the rows SetUp inserts: a known user whose is_admin is 0.
constexpr const char* kUserIp = "100.100.3.3";

// Registers the reach routes on the Admin group but sends requests through routes_->user, so the
// administrator check runs ahead of the handlers. Each test gets its own database with the same
// rows.
class ReachRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ready());
    options_.addresses.tunnelAddress = "100.100.100.1";
    // The routes get a pointer to admins_, not its contents, so the table can be filled after they
    // are built.
    options_.admins = &admins_;
    routes_ = std::make_unique<ServerRoutes>(options_);
    registerReachRoutes(routes_->Admin, tmp_.db());

    // Rule 41 is enabled and names only account 8; rule 42 names the whole asset but is disabled.
    // Ids inside rules are JSON arrays of strings, even for the integer account ids. Both
    // passwords begin with SEALED, which the tests search for in replies.
    for (const char* sql : {
             R"(INSERT INTO "user" ("id", "username", "password", "nick_name", "tunnel_address", "is_admin")
                VALUES ('admin', 'superman', 'd', 'S', '100.100.100.99/32', 1),
                       ('ann', 'ann', 'd', 'Ann', '100.100.3.3/32', 0))",
             R"(INSERT INTO "asset" ("id", "name", "address", "app", "port", "is_mesh")
                VALUES ('web1', 'portal', 'portal.lab', 'web', 443, 0))",
             R"(INSERT INTO "account" ("id", "asset_id", "username", "password")
                VALUES (7, 'web1', 'root', 'SEALED-SECRET'), (8, 'web1', 'guest', 'SEALED-GUEST'))",
             R"(INSERT INTO "rule" ("id", "user_id", "account_id", "enable") VALUES (41, '["ann"]', '["8"]', 1))",
             R"(INSERT INTO "rule" ("id", "user_id", "asset_id", "enable") VALUES (42, '["ann"]', '["web1"]', 0))",
         }) {
      auto r = tmp_.db().execute(bg, sql);
      ASSERT_TRUE(r) << r.error().message();
    }
    // Has to follow the inserts: it reads the administrators from the database, and without the
    // superman row every post from kAdminIp would get 403.
    ASSERT_TRUE(admins_.reflush(tmp_.db()));
  }

  Reply post(const std::string& path, const std::string& body, const std::string& from = kAdminIp) {
    return serve(routes_->user, {}, testing::jsonPost(path, body, from));
  }
  // For successful replies only. A refusal by the administrator check has the plain body
  // Forbidden, on which Json::parse throws.
  Json data(const std::string& path, const std::string& body) {
    auto reply = post(path, body);
    auto json = Json::parse(reply.body);
    EXPECT_EQ(json["status"], 0) << reply.body;
    return json["data"];
  }

  // Declared first so that it is destroyed last, after the routes that were registered with its
  // database.
  tunnel::test_support::TempDatabase tmp_;
  AdminTable admins_;
  WebOptions options_;
  std::unique_ptr<ServerRoutes> routes_;
};

TEST_F(ReachRoutes, OnlyAdministratorsAreAnswered) {
  for (const auto& [path, body] : {std::pair{"/user/reach", R"({"id":"ann"})"},
                                   std::pair{"/asset/reach", R"({"id":"web1"})"}}) {
    // The refusal is an HTTP 403 with a plain text body, not a JSON status, so the test reads the
    // Reply itself.
    auto refused = post(path, body, kUserIp);
    EXPECT_EQ(refused.status, 403) << path;
    EXPECT_EQ(refused.body, "Forbidden") << path;
    auto stranger = post(path, body, "100.100.9.9");
    EXPECT_EQ(stranger.status, 403) << path;
  }
}

TEST_F(ReachRoutes, WhatAUserReachesAsTableRows) {
  auto rows = data("/user/reach", R"({"id":"ann"})");
  // Rule 42 would grant the asset whole but is disabled: account 8 alone.
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(testing::keysOf(rows[0]),
            (std::vector<std::string>{"id", "name", "address", "app", "port", "accounts", "ruleIds"}));
  // ordered_json keeps the order of the keys as written, so comparing the dump pins their order as
  // well as their values.
  EXPECT_EQ(rows[0].dump(),
            R"({"id":"web1","name":"portal","address":"portal.lab","app":"web","port":443,)"
            R"("accounts":[{"id":8,"username":"guest"}],"ruleIds":[41]})");
  // An administrator with no rule reaches nothing: an empty list, not null.
  EXPECT_EQ(data("/user/reach", R"({"id":"admin"})").dump(), "[]");
}

TEST_F(ReachRoutes, WhoReachesAnAssetAsTableRows) {
  auto rows = data("/asset/reach", R"({"id":"web1"})");
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  // The same grant seen from the asset: ann through account 8 by rule 41. Account 7 and the
  // administrator do not appear, as no enabled rule names them.
  EXPECT_EQ(rows[0].dump(),
            R"({"id":"ann","username":"ann","nickname":"Ann","tunnelAddress":"100.100.3.3/32",)"
            R"("accounts":[{"id":8,"username":"guest"}],"ruleIds":[41]})");
  // Searches the whole bodies, not just data, so a password anywhere in either reply is found.
  auto all = post("/asset/reach", R"({"id":"web1"})").body + post("/user/reach", R"({"id":"ann"})").body;
  EXPECT_EQ(all.find("SEALED"), std::string::npos) << "a sealed password in a reply";
}

TEST_F(ReachRoutes, UnknownAndMissingIds) {
  // Status 50 answers an id that finds no row of the route's kind: web1 exists, but as an asset,
  // so the user route does not find it. Status 51 answers a missing id, and an empty string counts
  // as missing.
  const struct {
    const char* path;
    const char* body;
    int status;
    const char* message;
  } cases[] = {
      {"/user/reach", R"({"id":"nobody"})", 50, "找不到该用户"},
      {"/user/reach", R"({"id":"web1"})", 50, "找不到该用户"},
      {"/asset/reach", R"({"id":"ann"})", 50, "找不到该资产"},
      {"/user/reach", R"({})", 51, "The id field is required"},
      {"/asset/reach", R"({"id":""})", 51, "The id field is required"},
  };
  for (const auto& c : cases) {
    auto reply = post(c.path, c.body);
    auto json = Json::parse(reply.body);
    EXPECT_EQ(json["status"], c.status) << c.path << " " << c.body;
    EXPECT_EQ(json["message"], c.message) << c.path << " " << c.body;
    EXPECT_TRUE(json["data"].is_null());
  }
}

}  // namespace
}  // namespace veyra::web::handlers
