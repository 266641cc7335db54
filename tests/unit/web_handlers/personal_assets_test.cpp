// The personal-asset and client access routes through the router, on a
// real database with the replicated operations run in place: ownership
// refused for every route that names an asset, the scheme prefix, empty
// listed passwords, bad input refused with nothing stored, the caps and
// the per-user rate of changes, and the credentials route's refusal, empty
// answer and personal fallback.
#include "web/handlers/personal_assets.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "codec/json.hpp"
#include "store/dao.hpp"
#include "tunnel/temp_database.hpp"
#include "web/handlers/client_access.hpp"
#include "web_handlers/json_post.hpp"
#include "support/background_context.hpp"

namespace veyra::web::handlers {
namespace {

using Json = nlohmann::ordered_json;
using test_support::bg;
constexpr char kAlice[] = "100.100.1.1";
constexpr char kBob[] = "100.100.1.2";

class PersonalRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ready());
    ASSERT_TRUE(db().execute(bg, "INSERT INTO \"user\" (\"id\", \"username\", \"password\", \"tunnel_address\") "
                                 "VALUES ('alice-id', 'alice', 'x', '100.100.1.1/32'), "
                                 "('bob-id', 'bob', 'x', '100.100.1.2/32')"));
    PersonalAssetsDeps& d = deps_;
    d.db = &db();
    d.add = [this](const ops::UserPersonalAssetAddInput& in) { return ops::UserPersonalAssetAddExec(db(), bg, in); };
    d.update = [this](const ops::UserPersonalAssetUpdateInput& in) {
      return ops::UserPersonalAssetUpdateExec(db(), bg, in);
    };
    d.del = [this](const util::Context& ctx, std::int64_t id) { return ops::UserPersonalAssetDelExec(db(), ctx, id); };
    d.accountAdd = [this](const ops::UserPersonalAccountAddInput& in) {
      return ops::UserPersonalAccountAddExec(db(), bg, in);
    };
    d.accountDel = [this](const ops::UserPersonalAccountDelInput& in) {
      return ops::UserPersonalAccountDelExec(db(), bg, in);
    };
    d.newId = [this] { return ++nextId_; };
    d.limits.now = [this] { return util::TokenBucket::TimePoint(elapsed_); };
    options_.addresses.tunnelAddress = "100.100.100.1";
    route();
  }
  // (Re)registers the routes with deps_ as they stand.
  void route() {
    routes_ = std::make_unique<ServerRoutes>(options_);
    registerPersonalAssetRoutes(*routes_, deps_);
    registerClientAccessRoutes(*routes_, db());
  }
  store::Database& db() { return tmp_.db(); }

  Json post(const std::string& from, const std::string& path, const std::string& body) {
    return Json::parse(serve(routes_->user, {}, testing::jsonPost(path, body, from)).body);
  }
  Json get(const std::string& from, const std::string& target) {
    Request r;
    r.method = "GET";
    r.target = target;
    r.remoteIp = from;
    return Json::parse(serve(routes_->user, {}, r).body);
  }
  std::string table() {
    auto rows = db().query(bg, "SELECT group_concat(\"id\" || ' ' || \"uid\" || ' ' || \"name\" || ' ' || "
                               "\"address\" || ' ' || ifnull(\"accounts\", ''), '|') FROM \"user_asset\"");
    return rows && !rows->empty() ? store::sqlText(rows->front().at(0)) : "?";
  }

  tunnel::test_support::TempDatabase tmp_;
  WebOptions options_;
  std::unique_ptr<ServerRoutes> routes_;
  PersonalAssetsDeps deps_;
  std::int64_t nextId_ = 1000;
  std::chrono::nanoseconds elapsed_{0};  // the limits' simulated clock
};

TEST_F(PersonalRoutes, TheOwnerListsAddsAndFetchesWithTheSchemeAdded) {
  EXPECT_EQ(get(kAlice, "/u/assets")["data"], Json::array());
  EXPECT_EQ(post(kAlice, "/u/asset/add", R"({"name":"mail","address":"mail.example"})")["status"], 0);
  EXPECT_EQ(post(kAlice, "/u/asset/add", R"({"name":"wiki","address":"https://wiki.example"})")["status"], 0);
  EXPECT_EQ(post(kAlice, "/u/account/add", R"({"id":1001,"username":"me","password":"Pw-1"})")["status"], 0);

  auto list = get(kAlice, "/u/assets")["data"];
  EXPECT_EQ(list.dump(),
            R"([{"id":1001,"name":"mail","address":"http://mail.example","accounts":[{"username":"me","password":""}]},)"
            R"({"id":1002,"name":"wiki","address":"https://wiki.example","accounts":[]}])");
  auto fetched = get(kAlice, "/u/account?id=1001&username=me");
  EXPECT_EQ(fetched["data"].dump(), R"({"address":"http://mail.example","username":"me","password":"Pw-1"})");
  // The stored password is sealed, never the plain text.
  EXPECT_EQ(table().find("Pw-1"), std::string::npos);

  EXPECT_EQ(post(kAlice, "/u/asset/update", R"({"id":1002,"name":"","address":""})")["status"], 0);
  EXPECT_NE(table().find("1002 alice-id  http:// "), std::string::npos) << table();
}

TEST_F(PersonalRoutes, AnotherUserReachesNothingEvenGuessingIds) {
  ASSERT_EQ(post(kAlice, "/u/asset/add", R"({"name":"mail","address":"mail.example"})")["status"], 0);
  ASSERT_EQ(post(kAlice, "/u/account/add", R"({"id":1001,"username":"me","password":"Pw-1"})")["status"], 0);
  const std::string before = table();
  for (const char* id : {"1001", "1000", "1002", "-1", "0"}) {
    SCOPED_TRACE(id);
    const std::string n(id);
    const Json replies[] = {
        post(kBob, "/u/asset/update", R"({"id":)" + n + R"(,"name":"x","address":"y"})"),
        post(kBob, "/u/asset/del", R"({"id":)" + n + "}"),
        get(kBob, "/u/account?id=" + n + "&username=me"),
        post(kBob, "/u/account/add", R"({"id":)" + n + R"(,"username":"x","password":"y"})"),
        post(kBob, "/u/account/del", R"({"id":)" + n + R"(,"username":"me"})"),
    };
    for (const auto& r : replies) EXPECT_EQ(r["message"], "资产不属于该用户");
  }
  EXPECT_EQ(table(), before);
  // An address that is no user's: the listing and the add refuse it.
  EXPECT_EQ(get("100.100.9.9", "/u/assets")["message"], "找不到该用户");
  EXPECT_EQ(post("100.100.9.9", "/u/asset/add", R"({"name":"x","address":"y"})")["message"], "找不到该用户");
}

TEST_F(PersonalRoutes, BadInputIsRefusedAndNothingIsStored) {
  ASSERT_EQ(post(kAlice, "/u/asset/add", R"({"name":"mail","address":"mail.example"})")["status"], 0);
  const std::string before = table();
  const std::string big(100 * 1024, 'n');
  const std::pair<std::string, std::string> cases[] = {
      {"/u/account/add", R"({"id":99999999999999999999999,"username":"a","password":"b"})"},
      {"/u/account/add", R"({"username":"a","password":"b"})"},
      {"/u/account/add", R"({"id":"abc","username":"a","password":"b"})"},
      {"/u/account/add", R"({"id":[1001],"username":"a","password":"b"})"},
      {"/u/account/add", R"({"id":1001,"username":"a"})"},
      {"/u/account/add", R"({"id":1001,"username":")" + big + R"(","password":"b"})"},
      {"/u/account/add", R"({"id":1001,"username":"a","password":")" + big + R"("})"},
      {"/u/asset/add", R"({"name":")" + big + R"(","address":"x"})"},
      {"/u/asset/add", R"({"name":"x","address":")" + big + R"("})"},
      {"/u/asset/add", R"({"name":"x"})"},
      {"/u/asset/update", R"({"id":1001,"name":")" + big + R"("})"},
  };
  for (const auto& [path, body] : cases) {
    auto r = post(kAlice, path, body);
    EXPECT_NE(r["status"], 0) << path << " " << body.substr(0, 80);
    EXPECT_FALSE(r["message"].get<std::string>().empty());
  }
  EXPECT_EQ(table(), before);
}

TEST_F(PersonalRoutes, CredentialsRouteRefusesEmptyAnswersUnpermittedAndFallsBack) {
  EXPECT_EQ(get(kAlice, "/c/account")["message"], "invalid id or url");
  auto unpermitted = get(kAlice, "/c/account?accountId=77");
  EXPECT_EQ(unpermitted["status"], 0);
  EXPECT_EQ(unpermitted["data"], Json::array());
  EXPECT_EQ(get(kAlice, "/c/account?webHost=mail.example")["message"], "can not get accounts");

  ASSERT_EQ(post(kAlice, "/u/asset/add", R"({"name":"mail","address":"mail.example"})")["status"], 0);
  ASSERT_EQ(post(kAlice, "/u/account/add", R"({"id":1001,"username":"me","password":"Pw-1"})")["status"], 0);
  EXPECT_EQ(get(kAlice, "/c/account?webHost=https%3A%2F%2Fmail.example%2F")["data"].dump(),
            R"([{"username":"me","password":"Pw-1"}])");
  EXPECT_EQ(get(kBob, "/c/account?webHost=mail.example")["message"], "can not get accounts");
  EXPECT_EQ(get("100.100.9.9", "/c/assetGroup")["message"], "can not found user of 100.100.9.9/32");
  EXPECT_EQ(get(kAlice, "/c/assetGroup")["data"], Json::array());
  EXPECT_EQ(get(kAlice, "/c/accounts")["message"], "The groupId field is required");
}

// Verifies the caps at the route: the add beyond them is refused with the
// cap named and nothing stored, other users and other assets keep theirs,
// and a delete makes room again.
TEST_F(PersonalRoutes, CapsRefuseTheAddBeyondThemWithNothingStored) {
  deps_.limits.maxAssets = 3;
  deps_.limits.maxAccounts = 2;
  route();
  for (const char* name : {"a", "b", "c"}) {
    ASSERT_EQ(post(kAlice, "/u/asset/add", R"({"name":")" + std::string(name) + R"(","address":"x"})")["status"], 0);
  }
  ASSERT_EQ(post(kAlice, "/u/account/add", R"({"id":1001,"username":"u1","password":"p"})")["status"], 0);
  ASSERT_EQ(post(kAlice, "/u/account/add", R"({"id":1001,"username":"u2","password":"p"})")["status"], 0);
  const std::string before = table();
  const struct {
    std::string path, body, message;
  } refused[] = {
      {"/u/asset/add", R"({"name":"d","address":"x"})", "个人资产数量已达上限（最多 3 个）"},
      {"/u/account/add", R"({"id":1001,"username":"u3","password":"p"})", "该资产的账号数量已达上限（最多 2 个）"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    auto r = post(kAlice, c.path, c.body);
    EXPECT_EQ(r["status"], 50);
    EXPECT_EQ(r["message"], c.message);
  }
  EXPECT_EQ(table(), before);
  // Bob's safe and Alice's other assets are not counted against them.
  EXPECT_EQ(post(kBob, "/u/asset/add", R"({"name":"b1","address":"x"})")["status"], 0);
  EXPECT_EQ(post(kAlice, "/u/account/add", R"({"id":1002,"username":"u1","password":"p"})")["status"], 0);
  // A delete makes room for one more.
  ASSERT_EQ(post(kAlice, "/u/asset/del", R"({"id":1003})")["status"], 0);
  EXPECT_EQ(post(kAlice, "/u/asset/add", R"({"name":"d","address":"x"})")["status"], 0);
  EXPECT_EQ(post(kAlice, "/u/asset/add", R"({"name":"e","address":"x"})")["message"], "个人资产数量已达上限（最多 3 个）");
}

// Verifies the per-user rate of replicated changes on a simulated clock:
// every kind of change draws from the user's one bucket, the refusal names
// the cause and changes nothing, another user keeps their own rate, a
// request refused for another reason costs no token, and a token comes
// back exactly one period later.
TEST_F(PersonalRoutes, EachUsersChangesAreRateLimited) {
  deps_.limits.writeEvery = std::chrono::seconds(2);
  deps_.limits.writeBurst = 4;
  route();
  ASSERT_EQ(post(kAlice, "/u/asset/add", R"({"name":"mail","address":"x"})")["status"], 0);
  ASSERT_EQ(post(kAlice, "/u/asset/update", R"({"id":1001,"name":"mail","address":"y"})")["status"], 0);
  ASSERT_EQ(post(kAlice, "/u/account/add", R"({"id":1001,"username":"me","password":"p"})")["status"], 0);
  ASSERT_EQ(post(kAlice, "/u/account/del", R"({"id":1001,"username":"me"})")["status"], 0);
  const std::string before = table();
  const std::pair<std::string, std::string> changes[] = {
      {"/u/asset/add", R"({"name":"wiki","address":"x"})"},
      {"/u/asset/update", R"({"id":1001,"name":"z","address":"z"})"},
      {"/u/asset/del", R"({"id":1001})"},
      {"/u/account/add", R"({"id":1001,"username":"me","password":"p"})"},
      {"/u/account/del", R"({"id":1001,"username":"me"})"},
  };
  for (const auto& [path, body] : changes) {
    SCOPED_TRACE(path);
    auto r = post(kAlice, path, body);
    EXPECT_EQ(r["status"], 50);
    EXPECT_EQ(r["message"], "个人资产操作过于频繁，请稍后再试");
  }
  EXPECT_EQ(table(), before);
  // Reads are not limited; Bob has his own bucket.
  EXPECT_EQ(get(kAlice, "/u/assets")["status"], 0);
  EXPECT_EQ(post(kBob, "/u/asset/add", R"({"name":"b","address":"x"})")["status"], 0);

  elapsed_ += std::chrono::milliseconds(1999);
  EXPECT_EQ(post(kAlice, "/u/asset/del", R"({"id":1001})")["message"], "个人资产操作过于频繁，请稍后再试");
  elapsed_ += std::chrono::milliseconds(1);
  // Refused as not hers: the token stays for the change that follows.
  EXPECT_EQ(post(kAlice, "/u/asset/del", R"({"id":1002})")["message"], "资产不属于该用户");
  EXPECT_EQ(post(kAlice, "/u/asset/del", R"({"id":1001})")["status"], 0);
  EXPECT_EQ(post(kAlice, "/u/asset/add", R"({"name":"wiki","address":"x"})")["message"],
            "个人资产操作过于频繁，请稍后再试");
}

}  // namespace
}  // namespace veyra::web::handlers
