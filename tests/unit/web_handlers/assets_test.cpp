// The asset, asset group, account and key-file routes against a real
// database, with the replicated operations run as the executors of a
// one-server cluster.
#include "web/handlers/assets.hpp"

#include <gtest/gtest.h>

#include <set>

#include "codec/crypto.hpp"
#include "codec/records.hpp"
#include "codec/seal.hpp"
#include "store/dao.hpp"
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

// Requests go straight to the user server's routes, without sockets. The routes call the
// operations in AssetsDeps, which run at once on the same database, so a test can post a change
// and read its rows back on the next line. Ids, addresses and keys come from counters to make
// results predictable.
class AssetRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ready());
    // The administrator's row must exist before reflush reads the table; the requests below come
    // from this address and would otherwise be refused.
    ASSERT_TRUE(tmp_.db().execute(bg,
                                  "INSERT INTO \"user\" (\"id\", \"username\", \"password\", \"tunnel_address\", "
                                  "\"is_admin\") VALUES ('admin', 'superman', 'd', ?, 1)",
                                  {std::string(kAdminIp) + "/32"}));
    ASSERT_TRUE(admins_.reflush(tmp_.db()));
    options_.addresses.tunnelAddress = "100.100.100.1";
    options_.admins = &admins_;
    routes_ = std::make_unique<ServerRoutes>(options_);
    AssetsDeps d;
    d.db = &tmp_.db();
    d.ops.add = [this](const ops::AssetAddInput& in) { return ops::AssetAddExec(ops_, bg, in); };
    d.ops.edit = [this](const ops::AssetEditInput& in) { return ops::AssetEditExec(ops_, bg, in); };
    d.ops.del = [this](const util::Context& ctx, const std::string& id) { return ops::AssetDelExec(ops_, ctx, id); };
    d.ops.groupAdd = [this](const util::Context& ctx, const std::string& id, const std::string& name,
                            const std::string& parent) {
      return ops::AssetGroupAddExec(ops_, ctx, {id, name, parent});
    };
    d.ops.groupEdit = [this](const util::Context& ctx, const std::string& id, const std::string& name) {
      return ops::AssetGroupEditExec(ops_, ctx, {id, name});
    };
    d.ops.groupDel = [this](const util::Context& ctx, const std::string& id) {
      return ops::AssetGroupDelExec(ops_, ctx, id);
    };
    d.ops.accountsUpdate = [this](const util::Context& ctx, const std::string& assetId,
                                  const std::vector<ops::AccountUpdateInput>& accounts) {
      // Kept as the route handed it over, before it becomes rows, so a test can check what would
      // be sent to the cluster.
      sentAccounts_ = accounts;
      return ops::UpdateAccountOfAssetExec(ops_, ctx, ops::accountRows(assetId, accounts));
    };
    d.ops.accountDel = [this](const util::Context& ctx, const std::string& id) {
      return ops::AccountDelExec(ops_, ctx, id);
    };
    d.newId = [] { return util::newId(); };
    // Counts up from 1000, so a test's first new account is 1001.
    d.newAccountId = [this] { return ++accountIds_; };
    d.freeTunnelIp = [this](const util::Context&) -> util::Result<std::string> {
      return "100.100.3." + std::to_string(++addresses_) + "/32";
    };
    d.generateKey = [this]() -> util::Result<tunnel::Keys> {
      ++keys_;
      return tunnel::Keys{"priv-" + std::to_string(keys_), "pub-" + std::to_string(keys_)};
    };
    // The same flag ops_ works on, so a change made by an operation shows on the next page.
    d.applyPending = [this] { return flag_.pending(); };
    d.pages = templateTree();
    d.keyFiles.db = &tmp_.db();
    // Reads the member at each call, so a test can change the online servers after SetUp.
    d.keyFiles.onlineServers = [this] { return online_; };
    registerAssetRoutes(routes_->Admin, std::move(d));
  }

  Reply serveRaw(const Request& r) { return serve(routes_->user, {}, r); }
  Json post(const std::string& path, const std::string& body) {
    // For routes that answer in JSON; a page or a key file would make parse throw, so those go
    // through serveRaw.
    return Json::parse(serveRaw(testing::jsonPost(path, body, kAdminIp)).body);
  }
  Request getRequest(const std::string& target) {
    Request r;
    r.method = "GET";
    r.target = target;
    r.remoteIp = kAdminIp;
    return r;
  }
  Json get(const std::string& path) { return Json::parse(serveRaw(getRequest(path)).body); }

  std::string addGroup(const std::string& label) {
    // EXPECT rather than ASSERT, since ASSERT needs a function that returns void. The id is then
    // looked up by its label, so labels should differ within a test; a failed lookup gives an
    // empty string.
    EXPECT_EQ(post("/asset/group/add", Json{{"label", label}}.dump())["status"], 0);
    auto r = tmp_.db().query(bg, "SELECT \"id\" FROM \"asset_group\" WHERE \"name\" = ?", {label});
    return r && !r->empty() ? store::sqlText(r->at(0).at(0)) : "";
  }
  // By default the asset belongs to no group.
  Json addAsset(const std::string& name, const Json& groupIDs = Json::array()) {
    Json body{{"name", name},        {"app", "ssh"},     {"port", 22},
              {"address", "10.1.1.1"}, {"isMesh", false}, {"groupIDs", groupIDs}};
    return post("/asset/add", body.dump());
  }
  // Group "0" is the root and lists assets of any group or none.
  Json assets(const std::string& group = "0") { return post("/asset", Json{{"id", group}}.dump())["data"]; }
  Json assetNamed(const std::string& name) {
    for (const auto& a : assets()) {
      if (a["name"] == name) return a;
    }
    // Becomes a JSON null, meaning that no asset has the name.
    return nullptr;
  }
  std::int64_t countRows(const std::string& table) {
    // A table name cannot be a bound parameter, so it is joined into the text; callers pass
    // literals.
    auto r = tmp_.db().query(bg, "SELECT count(*) FROM \"" + table + "\"");
    return std::get<std::int64_t>(r->at(0).at(0));
  }
  // Every row of the five tables this issue changes, as text.
  std::string tables() {
    std::string out;
    // Taken before and after a refused request, two equal texts show that nothing was written.
    // Rowid order keeps unchanged content comparing equal, and the table name at the start of each
    // line tells the tables apart.
    for (const char* t : {"asset", "asset_group", "group_asset", "account", "node"}) {
      auto r = tmp_.db().query(bg, std::string("SELECT * FROM \"") + t + "\" ORDER BY rowid");
      for (const auto& row : *r) {
        out += t;
        for (const auto& v : row) out += "|" + store::sqlText(v);
        out += "\n";
      }
    }
    return out;
  }

  tunnel::test_support::TempDatabase tmp_;
  AdminTable admins_;
  ops::ApplyPending flag_;
  // Built from tmp_ and flag_, which must be declared above it because members are initialised in
  // that order. The last callback just reports success.
  ops::AssetOpsDeps ops_{tmp_.db(), flag_, [](const std::string&) { return util::ok(); }};
  WebOptions options_;
  std::unique_ptr<ServerRoutes> routes_;
  // A Result, as the callback's type requires, starting as a successful but empty list: no server
  // is online until a test puts one in.
  util::Result<std::vector<cluster::ServerStatus>> online_ = std::vector<cluster::ServerStatus>{};
  std::vector<ops::AccountUpdateInput> sentAccounts_;
  std::int64_t accountIds_ = 1000;
  int addresses_ = 0, keys_ = 0;
};

TEST_F(AssetRoutes, AddPutsTheAssetInEveryGroupOfACommaJoinedListAndAnUnknownGroupStoresNothing) {
  auto a = addGroup("A"), b = addGroup("B");
  // One list element holding two ids joined by a comma; the route has to split it.
  ASSERT_EQ(addAsset("web1", Json::array({a + "," + b}))["status"], 0);
  auto listed = assetNamed("web1");
  EXPECT_EQ(listed["groupIDs"], Json::array({a, b}));
  EXPECT_EQ(listed["tunnelAddress"], "100.100.3.1/32");
  EXPECT_TRUE(listed["account"].is_null());
  // Compared as an ordered list, so both the set of fields and their order are pinned. The node's
  // keys are not among them.
  EXPECT_EQ(testing::keysOf(listed),
            (std::vector<std::string>{"groupIDs", "id", "name", "address", "app", "port", "isMesh", "tunnelAddress",
                                      "webRuleId", "createAt", "updateAt", "account"}));
  ASSERT_EQ(assets(b).size(), 1u);
  EXPECT_EQ(assets(b)[0]["groupIDs"], Json::array({a, b}));  // all its groups, not just the one asked for

  // A plain asset still gets its node row with the key pair.
  auto node = tmp_.db().query(bg, "SELECT \"type_name\", \"public_key\" FROM \"node\"");
  ASSERT_EQ(node->size(), 1u);
  EXPECT_EQ(store::sqlText(node->at(0).at(0)), "asset");
  EXPECT_EQ(store::sqlText(node->at(0).at(1)), "pub-1");

  auto before = tables();
  // The first group exists and the second does not. The whole request is refused, rather than
  // storing the asset in the valid group alone.
  auto refused = addAsset("web2", Json::array({a + "," + util::newId()}));
  EXPECT_EQ(refused["status"], 50);
  EXPECT_EQ(refused["message"], "group ids error");
  EXPECT_EQ(tables(), before);
}

TEST_F(AssetRoutes, BadInputIsRefusedClearlyAndStoresNothing) {
  auto g = addGroup("G");
  auto before = tables();
  // groupIDs is a bare text here, a further accepted shape: the valid requests at the end of this
  // test use it too.
  auto base = Json{{"name", "h"}, {"app", "ssh"}, {"port", 22}, {"address", "10.1.1.1"}, {"groupIDs", g}};
  struct Case {
    const char* key;
    Json value;
    std::string message;  // a part of it
  };
  // Each case replaces one field of a valid body, so that field alone causes the refusal. The
  // large ports catch a check made after narrowing: cut to 16 bits, 65536 becomes 0 and
  // 9223372036854775807 becomes 65535, which would pass as a valid port.
  const Case cases[] = {
      {"port", -1, "端口必须在1到65535之间"},
      {"port", 0, "端口必须在1到65535之间"},
      {"port", 65536, "端口必须在1到65535之间"},
      {"port", 9223372036854775807LL, "端口必须在1到65535之间"},
      {"port", "abc", "port"},
      {"port", Json::array({1}), "port"},
      {"address", "not an address", "地址错误"},
      {"address", "10.1.1.1; rm -rf /", "地址错误"},
      {"address", "http://x.example/", "地址错误"},  // a URL only for web assets
      {"address", std::string(3000, 'a'), "地址错误"},
      {"app", "ftp", "不支持的应用类型"},
      {"name", Json::array({"x"}), "name"},
      {"name", std::string(300, 'n'), "The name field is too long"},
      {"isMesh", "maybe", "isMesh"},
      {"groupIDs", Json{{"a", 1}}, "groupIDs"},
      {"webRuleId", -4, "网页规则错误"},
  };
  for (const auto& c : cases) {
    auto body = base;
    body[c.key] = c.value;
    auto reply = post("/asset/add", body.dump());
    // Only a non-zero status is required here; the message part shows which field was refused.
    EXPECT_NE(reply["status"], 0) << c.key << " " << c.value.dump();
    EXPECT_NE(reply["message"].get<std::string>().find(c.message), std::string::npos)
        << c.key << ": " << reply["message"];
  }
  EXPECT_EQ(tables(), before);
  EXPECT_EQ(addresses_, 0);  // refused before an address was taken

  // A web asset may be a URL; others a host name or an IP address.
  for (auto [app, address] : {std::pair{"web", "https://intra.example:8443/login?x=1"}, {"rdp", "fe80::1"},
                              {"tcp", "db-1.corp.example"}}) {
    auto body = base;
    body["app"] = app;
    body["address"] = address;
    body["name"] = std::string("ok-") + app;
    EXPECT_EQ(post("/asset/add", body.dump())["status"], 0) << address;
  }
}

// An address that reaches no host goes into every server's rule sets at
// the next apply, where the kernel refuses some of them: refused here.
TEST_F(AssetRoutes, AddressesThatReachNoHostAreRefusedAndNamesStillGo) {
  auto g = addGroup("G");
  auto base = Json{{"name", "h"}, {"app", "ssh"}, {"port", 22}, {"address", "10.1.1.1"}, {"groupIDs", g}};
  ASSERT_EQ(post("/asset/add", base.dump())["status"], 0);
  // The one asset stored so far, kept as the target for the edits below.
  const auto id = post("/asset", R"({"id":"0"})")["data"][0]["id"].get<std::string>();
  // Taken after the valid asset was added, so one comparison at the end covers refused adds and
  // refused edits alike.
  const auto before = tables();
  const std::pair<const char*, const char*> refused[] = {
      {"ssh", "0.0.0.0"},          {"ssh", "0.0.0.0/0"},       {"tcp", "0.0.0.0/8"},
      {"ssh", "0.1.2.3"},          {"ssh", "10.0.0.0/24"},     {"udp", "255.255.255.255"},
      {"udp", "224.0.0.1"},        {"rdp", "127.0.0.1"},       {"ssh", "::"},
      {"ssh", "::1"},              {"ssh", "ff02::1"},         {"ssh", "127.1"},
      {"ssh", "0"},                {"web", "0.0.0.0"},         {"web", "http://0.0.0.0/"},
      {"web", "http://0.0.0.0:8080/login"}, {"web", "https://127.0.0.1:8443/"}, {"web", "http://[::1]/"},
      {"web", "http://239.1.1.1/"}, {"web", "10.0.0.0/24"},
  };
  for (const auto& [app, address] : refused) {
    auto body = base;
    body["app"] = app;
    body["address"] = address;
    body["name"] = "bad";
    auto added = post("/asset/add", body.dump());
    EXPECT_EQ(added["status"], 50) << app << " " << address;
    EXPECT_NE(added["message"].get<std::string>().find("地址错误"), std::string::npos) << address;
    // The same body becomes an edit once it has an id, so a bad address cannot come in by changing
    // a good asset either.
    body["id"] = id;
    body["isMesh"] = false;
    EXPECT_EQ(post("/asset/edit", body.dump())["status"], 50) << app << " " << address;
  }
  EXPECT_EQ(tables(), before);

  // Names (resolved at apply) and real host addresses still go.
  for (auto [app, address] : {std::pair{"web", "intranet"}, {"web", "http://wiki.corp.example/"},
                              {"web", "http://10.2.3.4:8080/"}, {"ssh", "10.0.0.1"}, {"tcp", "192.168.1.255"}}) {
    auto body = base;
    body["app"] = app;
    body["address"] = address;
    body["name"] = std::string("ok-") + address;
    EXPECT_EQ(post("/asset/add", body.dump())["status"], 0) << address;
  }
}

TEST_F(AssetRoutes, EditReadsBothShapesOfGroupIdsAndClearsMesh) {
  auto a = addGroup("A"), b = addGroup("B"), c = addGroup("C");
  ASSERT_EQ(addAsset("h", Json::array({a})).at("status"), 0);
  auto id = assetNamed("h")["id"].get<std::string>();
  // The body carries no address, and the edit still has to succeed.
  auto edit = [&](const Json& groups, bool mesh) {
    Json body{{"id", id}, {"name", "h"}, {"app", "ssh"}, {"port", 22}, {"isMesh", mesh}, {"groupIDs", groups}};
    return post("/asset/edit", body.dump());
  };
  // The edit dialog: one comma-joined text in a list.
  ASSERT_EQ(edit(Json::array({b + "," + c}), true)["status"], 0);
  EXPECT_EQ(assetNamed("h")["groupIDs"], Json::array({b, c}));
  EXPECT_TRUE(assetNamed("h")["isMesh"].get<bool>());
  // The inline switch: the row's list as it was listed.
  ASSERT_EQ(edit(Json::array({a, c}), false)["status"], 0);
  // The asset was in B and C and the list sent is A, C. B is dropped and A joins, and the listing
  // shows C first, not the order sent.
  EXPECT_EQ(assetNamed("h")["groupIDs"], Json::array({c, a}));
  // An explicit false has to be stored; treating it like a missing field would leave the true from
  // the edit before.
  EXPECT_FALSE(assetNamed("h")["isMesh"].get<bool>());
  EXPECT_EQ(assetNamed("h")["port"], 22);
}

TEST_F(AssetRoutes, AccountPasswordsAreSealedListedSealedAndCarriedThroughUnchanged) {
  ASSERT_EQ(addAsset("h").at("status"), 0);
  auto id = assetNamed("h")["id"].get<std::string>();
  // Id 0 marks a new account, which gets its id from newAccountId.
  Json body{{"assetId", id},
            {"account", Json::array({Json{{"id", 0}, {"username", "root"}, {"password", "Root-Pass-1"}},
                                     Json{{"id", 0}, {"username", "ops"}, {"password", "Ops-Pass-1"}}})}};
  ASSERT_EQ(post("/account/update", body.dump())["status"], 0);
  auto listed = assetNamed("h")["account"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], 1001);  // chosen before the fan-out
  EXPECT_EQ(listed[1]["id"], 1002);
  EXPECT_EQ(testing::keysOf(listed[0]), (std::vector<std::string>{"id", "assetId", "username", "password", "createAt"}));
  // Both plain passwords end in "Pass-1", so one search covers the two.
  EXPECT_EQ(listed.dump().find("Pass-1"), std::string::npos);
  auto sealedRoot = listed[0]["password"].get<std::string>();
  // Decoding shows the listed text is the sealed password itself, not a mask, which is what allows
  // the console to post it back.
  EXPECT_EQ(*codec::Sm4EcbDecodeStr(sealedRoot), "Root-Pass-1");

  // The console posts every account back: root untouched (its sealed text),
  // ops with a new password, and one new account.
  Json again{{"assetId", id},
             {"account", Json::array({Json{{"id", 1001}, {"username", "root"}, {"password", sealedRoot}},
                                      Json{{"id", 1002}, {"username", "ops"}, {"password", "Ops-Pass-2"}},
                                      Json{{"id", 0}, {"username", "new"}, {"password", "New-Pass"}}})}};
  ASSERT_EQ(post("/account/update", again.dump())["status"], 0);
  listed = assetNamed("h")["account"];
  ASSERT_EQ(listed.size(), 3u);
  // The sealed text has to come back identical. Sealing it again would change it, and decoding
  // would then give the first sealed text instead of Root-Pass-1.
  EXPECT_EQ(listed[0]["password"], sealedRoot);
  EXPECT_EQ(*codec::Sm4EcbDecodeStr(listed[0]["password"].get<std::string>()), "Root-Pass-1");
  EXPECT_EQ(*codec::Sm4EcbDecodeStr(listed[1]["password"].get<std::string>()), "Ops-Pass-2");
  // The counter went from 1002 to 1003, so the two existing accounts kept their ids and used up no
  // new ones.
  EXPECT_EQ(listed[2]["id"], 1003);
  // Holds the accounts of the latest call: the untouched, the changed and the new one.
  for (const auto& sent : sentAccounts_) {  // only sealed texts leave the route
    EXPECT_EQ(sent.Password.find_first_not_of("0123456789abcdef"), std::string::npos);
    // SM4 works on 16-byte blocks, and each byte is two hex digits, so a sealed text is a multiple
    // of 32 characters.
    EXPECT_EQ(sent.Password.size() % 32, 0u);
  }

  // A new account needs a name; an object where the list belongs is read
  // as a one-element list and refused the same way.
  for (const char* accounts : {R"([{"id":0,"password":"x"}])", R"({"id":0})"}) {
    auto refused = post("/account/update", R"({"assetId":")" + id + R"(","account":)" + accounts + "}");
    EXPECT_EQ(refused["message"], "The username field is required") << accounts;
  }
  EXPECT_EQ(countRows("account"), 3);

  // Nothing to do: no call at all.
  sentAccounts_.clear();
  ASSERT_EQ(post("/account/update", Json{{"assetId", id}, {"account", Json::array()}}.dump())["status"], 0);
  EXPECT_TRUE(sentAccounts_.empty());
}

TEST_F(AssetRoutes, RulesPinWhatTheyNameAndAccountIdsCompareAsWholeElements) {
  auto g = addGroup("G");
  ASSERT_EQ(addAsset("h", Json::array({g})).at("status"), 0);
  auto id = assetNamed("h")["id"].get<std::string>();
  // Written through the operation rather than the route, so that the ids can be chosen: "5" is
  // also a part of "15", which matters for the deletes below.
  ASSERT_TRUE(ops::UpdateAccountOfAssetExec(ops_, bg, {ops::AccountRow{5, id, "u5", "s", {}, {}},
                                                       ops::AccountRow{15, id, "u15", "s", {}, {}}}));
  // A rule keeps its groups, assets and accounts as JSON lists in text columns. This one names the
  // group, the asset and account 15.
  ASSERT_TRUE(tmp_.db().execute(bg,
                                "INSERT INTO \"rule\" (\"asset_group_id\", \"asset_id\", \"account_id\", \"enable\") "
                                "VALUES (?, ?, '[\"15\"]', 1)",
                                {"[\"" + g + "\"]", "[\"" + id + "\"]"}));
  ASSERT_EQ(addAsset("other").at("status"), 0);
  // Belongs to another asset id, so it must not appear among the accounts of "h": two are expected
  // below, not three.
  ASSERT_TRUE(ops::UpdateAccountOfAssetExec(ops_, bg, {ops::AccountRow{7, "x", "u7", "s", {}, {}}}));
  auto ofGroup = assets(g);
  ASSERT_EQ(ofGroup.size(), 1u);
  EXPECT_EQ(ofGroup[0]["account"].size(), 2u);
  auto refused = post("/asset/group/del", Json{{"id", g}}.dump());
  EXPECT_EQ(refused["message"], "该资产组正在被规则引用，请先删除规则后再删除资产组");
  refused = post("/asset/del", Json{{"id", id}}.dump());
  EXPECT_EQ(refused["message"], "该资产正在被规则引用，请先删除规则后再删除资产");
  refused = post("/account/del", R"({"id":"15"})");
  EXPECT_EQ(refused["message"], "该账号正在被规则引用，请先删除规则后再删除账号");
  // Account 5 is named by no rule. A plain text search for 5 would hit ["15"] and refuse this
  // delete, so ids have to be compared as whole elements.
  EXPECT_EQ(post("/account/del", R"({"id":"5"})")["status"], 0);
  // Refused as a whole rather than read as 5 or passed on as SQL, where the condition would match
  // all accounts.
  EXPECT_EQ(post("/account/del", R"({"id":"5 OR 1=1"})")["message"], "invalid account id");
  // Accounts 15 and 7 are left, and both assets and the group survive the refused deletes.
  EXPECT_EQ(countRows("account"), 2);
  EXPECT_EQ(countRows("asset"), 2);
  EXPECT_EQ(countRows("asset_group"), 1);
}

// The listing is kept between requests while nothing changes, and no
// change goes unseen: not an edit through the routes, nor a row written to
// the file by another program (an operator's sqlite3).
TEST_F(AssetRoutes, TheListingFollowsEveryChangeOfTheDatabase) {
  ASSERT_EQ(addAsset("h1").at("status"), 0);
  auto first = assets();
  ASSERT_EQ(first.size(), 1u);
  // Asked again with nothing changed, the answer has to be the same, whether or not it was kept.
  EXPECT_EQ(assets(), first);
  auto id = first.at(0).at("id").get<std::string>();
  Json edit{{"id", id}, {"name", "renamed"}, {"app", "ssh"}, {"port", 22}, {"isMesh", false}, {"groupIDs", Json::array()}};
  ASSERT_EQ(post("/asset/edit", edit.dump())["status"], 0);
  EXPECT_EQ(assets().at(0).at("name"), "renamed");

  // A second connection to the same file. Its writes bypass the routes and tmp_'s own connection,
  // so the listing can notice them only from the database itself.
  auto outside = store::Database::open(tmp_.path());
  ASSERT_TRUE(outside);
  ASSERT_TRUE((*outside)->execute(bg, "UPDATE \"asset\" SET \"name\" = 'by hand'"));
  EXPECT_EQ(assets().at(0).at("name"), "by hand");
  // Rows that disappear have to be noticed as well as rows that change.
  ASSERT_TRUE((*outside)->execute(bg, "DELETE FROM \"asset\""));
  EXPECT_TRUE(assets().empty());
}

TEST_F(AssetRoutes, ThePageCarriesItsNameAndTheApplyPendingFlag) {
  // Starts from a known state, so the later true can come only from the asset added in between.
  flag_.clear();
  auto page = serveRaw(getRequest("/asset"));
  EXPECT_NE(page.body.find(R"("name": "资产", "alert": false)"), std::string::npos) << page.body;
  // Adding an asset raises the flag, and the page asks for it when it is rendered.
  ASSERT_EQ(addAsset("h").at("status"), 0);
  page = serveRaw(getRequest("/asset"));
  EXPECT_NE(page.body.find(R"("alert": true)"), std::string::npos);
  EXPECT_EQ(page.body.find(R"("status")"), std::string::npos);  // no envelope
}

TEST_F(AssetRoutes, GroupsKeepTheirLabelAsSentAndTheRootChangesNothing) {
  // With no groups the tree is null while the two lists are empty. Comparing the whole text pins
  // that difference and the order of the keys.
  EXPECT_EQ(get("/asset/group").dump(), R"({"status":0,"message":"","data":{"tree":null,"group":[],"webRules":[]}})");
  // addGroup looks the row up by the exact label, so a non-empty id already shows that the spaces
  // were stored.
  auto top = addGroup("  Top  ");
  ASSERT_FALSE(top.empty());
  // The parent is sent as an object with an id, not as a bare id.
  ASSERT_EQ(post("/asset/group/add", Json{{"label", "Sub"}, {"parent", {{"id", top}}}}.dump())["status"], 0);
  // The root "0" can be neither renamed nor deleted: both calls report success, and the two groups
  // are still there below.
  EXPECT_EQ(post("/asset/group/edit", R"({"id":"0","label":"x"})")["status"], 0);
  EXPECT_EQ(post("/asset/group/del", R"({"id":"0"})")["status"], 0);
  ASSERT_TRUE(tmp_.db().execute(bg,
                                "INSERT INTO \"web_rule\" (\"name\", \"login_url\", \"rules\") VALUES "
                                "('portal', '/login', '[{\"action\":\"ClickByID\",\"key\":\"go\",\"value\":\"\"}]')"));
  auto data = get("/asset/group")["data"];
  ASSERT_EQ(data["tree"].size(), 1u);
  EXPECT_EQ(data["tree"][0]["label"], "  Top  ");
  EXPECT_EQ(data["tree"][0]["children"][0]["label"], "Sub");
  EXPECT_EQ(data["group"].size(), 2u);
  ASSERT_EQ(data["webRules"].size(), 1u);
  // The rules column holds JSON as text; the reply has to carry it as a real list.
  EXPECT_EQ(data["webRules"][0]["rules"][0]["action"], "ClickByID");
  EXPECT_EQ(data["webRules"][0]["loginUrl"], "/login");

  // A damaged rules text is reported, not turned into an empty list.
  ASSERT_TRUE(tmp_.db().execute(bg, "INSERT INTO \"web_rule\" (\"name\", \"rules\") VALUES ('bad', '[{')"));
  auto failed = get("/asset/group");
  EXPECT_EQ(failed["status"], 50);
  // The message starts with the number of the damaged rule, 2 as the second row inserted, so an
  // operator can find it. One bad row fails the whole request, although the first rule is still
  // readable.
  EXPECT_EQ(failed["message"].get<std::string>().rfind("web rule 2: json:", 0), 0u) << failed["message"];
}

TEST_F(AssetRoutes, TheKeyFileOpensToTheAssetsAddressKeyAndTheOnlineServers) {
  ASSERT_EQ(addAsset("h").at("status"), 0);
  auto id = assetNamed("h")["id"].get<std::string>();
  cluster::ServerStatus s1;
  s1.PublicKey = "server-pub";
  s1.AdvertiseAddress = "10.213.0.1:51820";
  s1.ClusterIP = "10.213.0.1";
  s1.TunnelIP = "100.100.100.1";
  s1.Weight = 1;
  // A single online server, which the key file has to list.
  online_ = std::vector<cluster::ServerStatus>{s1};

  auto reply = serveRaw(getRequest("/asset/keyFile?id=" + id));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers["Content-Type"], "application/octet-stream");
  EXPECT_EQ(reply.headers["Content-Disposition"], "attachment;filename=security.vkey");
  // The time itself varies from run to run, so only the zone at the end of the HTTP date is
  // checked.
  EXPECT_EQ(reply.headers["Last-Modified"].substr(reply.headers["Last-Modified"].size() - 4), " GMT");
  // The file is made of whole 16-byte cipher blocks.
  EXPECT_EQ(reply.body.size() % 16, 0u);
  codec::NodeInstallInput file;
  ASSERT_TRUE(codec::DecodeData(reply.body, file));
  // The first address and the first key pair handed out in this test: the file carries what was
  // stored when the asset was added.
  EXPECT_EQ(file.TunnelAddr, "100.100.3.1/32");
  EXPECT_EQ(file.PrivateKey, "priv-1");
  ASSERT_EQ(file.Servers.Infos.size(), 1u);
  EXPECT_EQ(file.Servers.Infos[0].AdvertiseAddress, "10.213.0.1:51820");
  EXPECT_TRUE(file.Servers.ProxyNet.empty());

  // Copied before `reply` is reused, because the range check needs the full length.
  auto whole = reply.body;
  auto ranged = getRequest("/asset/keyFile?id=" + id);
  ranged.headers["Range"] = "bytes=4-9";
  reply = serveRaw(ranged);
  EXPECT_EQ(reply.status, 206);
  EXPECT_EQ(reply.headers["Content-Range"], "bytes 4-9/" + std::to_string(whole.size()));
  // Both ends of a range are included: bytes 4 to 9 are 9 - 4 + 1 = 6 bytes.
  EXPECT_EQ(reply.body.size(), 6u);
  // Starts past the end of the file, so nothing can be sent. This relies on the file being shorter
  // than 5000 bytes.
  ranged.headers["Range"] = "bytes=5000-";
  EXPECT_EQ(serveRaw(ranged).status, 416);

  struct Case {
    std::string target;
    std::string message;
  };
  // With no server online even a known asset gets an error, rather than a file that leads nowhere.
  online_ = std::vector<cluster::ServerStatus>{};
  const Case cases[] = {
      {"/asset/keyFile?id=" + id, "no server online"},
      {"/asset/keyFile?id=nope", "can not find id :nope"},
      {"/asset/keyFile", "The id field is required"},
  };
  for (const auto& c : cases) {
    // Failures come back as the JSON envelope, not as a download, so the body can be parsed.
    auto env = Json::parse(serveRaw(getRequest(c.target)).body);
    EXPECT_EQ(env["message"], c.message) << c.target;
    EXPECT_NE(env["status"], 0);
  }
}

}  // namespace
}  // namespace veyra::web::handlers
