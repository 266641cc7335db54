/*
 * Exercises the typed insert, select, update, count and remove functions on SQLite tables, and the
 * JSON form of the row records. A write is described by a Changes object, which names the fields
 * to be written, and runs on the Connection that a transaction hands to its body. Results are read
 * back as records or, where NULL must be told from an empty string, through raw SQL. The pool's
 * clock returns a member that a test can move, which makes the created and updated stamps exact
 * values.
 */
#include "store/dao.hpp"

#include <gtest/gtest.h>

#include "codec/json.hpp"
#include "store_fixture.hpp"

namespace veyra::store {
namespace {

using namespace std::chrono_literals;
using testing::TempDatabase;

// The parse result is dereferenced without a check during static initialisation, so this text must
// stay in a form that fromText accepts.
const util::Timestamp kT0 = *util::Timestamp::fromText("2026-03-01 08:00:00");

class DaoTest : public TempDatabase {
 protected:
  PoolOptions options() const override {
    PoolOptions o;
    // The clock captures this and reads now_ at each call, so a test moves time by assigning to
    // now_ while the database is open.
    o.clock = [this] { return now_; };
    return o;
  }

  // Runs `body` in a transaction and fails the test on error.
  template <class F>
  void tx(F&& body) {
    auto st = db_->transaction(ctx(), [&](Connection& c) -> util::Status { return body(c); });
    // A fatal failure returns only from tx, so the calling test carries on with its next
    // statement.
    ASSERT_TRUE(st) << st.error().message();
  }

  // Builds a change set and writes nothing. The username follows the id, so "u1" gets "name-u1"
  // and users with different ids differ in both fields; the caller must keep the addresses
  // distinct.
  Changes<User> someUser(std::string id, std::string address) {
    Changes<User> c;
    c.set(&User::Id, id)
        .set(&User::Username, "name-" + id)
        .set(&User::Password, "digest")
        .set(&User::NickName, "nick")
        .set(&User::TunnelAddress, address)
        .set(&User::IsAdmin, false);
    return c;
  }

  // Reads in a transaction of its own, so it sees what earlier transactions committed. Rows are
  // ordered by id, which lets tests pick them by index. If the select fails, the test is marked as
  // failed and the vector comes back empty.
  std::vector<User> users(std::string_view where = {}, const std::vector<SqlValue>& params = {}) {
    std::vector<User> out;
    tx([&](Connection& c) -> util::Status {
      auto rows = select(c, tables::user, where, params, R"(ORDER BY "id")");
      if (!rows) return util::fail(rows.error());
      out = std::move(*rows);
      return util::ok();
    });
    return out;
  }

  util::Timestamp now_ = kT0;
};

TEST_F(DaoTest, InsertWritesOnlySetFieldsAndFillsBothTimeStamps) {
  tx([&](Connection& c) -> util::Status {
    Changes<User> u;
    // The nickname, ding id and admin flag stay unset, so their values after the insert come from
    // the table and not from the caller.
    u.set(&User::Id, "u1").set(&User::Username, "alice").set(&User::Password, "d").set(&User::TunnelAddress,
                                                                                      "100.100.0.5/32");
    auto id = insert(c, tables::user, u);
    if (!id) return util::fail(id.error());
    return util::ok();
  });
  auto rows = users();
  ASSERT_EQ(rows.size(), 1u);
  const User& u = rows[0];
  EXPECT_EQ(u.Id, "u1");
  EXPECT_EQ(u.Username, "alice");
  EXPECT_EQ(u.NickName, "");  // NULL reads as ""
  EXPECT_EQ(u.DingId, "");
  EXPECT_FALSE(u.IsAdmin);    // the column default
  EXPECT_EQ(u.CreateAt, kT0);
  EXPECT_EQ(u.UpdateAt, kT0);
  // The columns not set really are NULL, and the time stamps are text.
  auto raw = db_->query(ctx(), R"(SELECT "nick_name" IS NULL, "ding_id" IS NULL, "create_at" FROM "user")");
  ASSERT_TRUE(raw);
  // SQLite's IS NULL yields the integer 1 for true. Raw SQL is needed here because the record
  // shows NULL and an empty string alike.
  EXPECT_EQ(raw->at(0).at(0), SqlValue(std::int64_t{1}));
  EXPECT_EQ(raw->at(0).at(1), SqlValue(std::int64_t{1}));
  EXPECT_EQ(raw->at(0).at(2), SqlValue(std::string("2026-03-01 08:00:00")));
}

TEST_F(DaoTest, UpdateOfOneFieldLeavesTheRestAndMovesUpdateAt) {
  tx([&](Connection& c) -> util::Status {
    auto id = insert(c, tables::user, someUser("u1", "100.100.0.5/32"));
    return id ? util::ok() : util::fail(id.error());
  });
  User before = users().at(0);

  // Ninety seconds on, the update must stamp 08:01:30 while the creation time stays at 08:00:00.
  now_ = kT0 + 90s;
  tx([&](Connection& c) -> util::Status {
    Changes<User> change;
    change.set(&User::NickName, "x");
    auto n = update(c, tables::user, change, R"("id" = ?)", {std::string("u1")});
    if (!n) return util::fail(n.error());
    EXPECT_EQ(*n, 1);
    return util::ok();
  });
  User after = users().at(0);
  EXPECT_EQ(after.NickName, "x");
  EXPECT_EQ(after.CreateAt, before.CreateAt);
  EXPECT_EQ(after.UpdateAt, kT0 + 90s);
  // Undo the two expected differences, so that one comparison of whole records covers the
  // remaining fields.
  after.NickName = before.NickName;
  after.UpdateAt = before.UpdateAt;
  EXPECT_EQ(after, before);
}

TEST_F(DaoTest, TimeStampsCannotBeSetByCallers) {
  tx([&](Connection& c) -> util::Status {
    auto u = someUser("u1", "100.100.0.5/32");
    // Unix time 0 differs from the clock's value, so a stamp taken from the caller would fail the
    // comparison with kT0.
    u.set(&User::CreateAt, util::Timestamp::fromUnix(0));
    auto id = insert(c, tables::user, u);
    return id ? util::ok() : util::fail(id.error());
  });
  EXPECT_EQ(users().at(0).CreateAt, kT0);
}

TEST_F(DaoTest, SetNullWritesNull) {
  tx([&](Connection& c) -> util::Status {
    // someUser has already set the nickname to "nick"; setNull on the same field must win over
    // that earlier value.
    auto id = insert(c, tables::user, someUser("u1", "100.100.0.5/32").setNull(&User::NickName));
    return id ? util::ok() : util::fail(id.error());
  });
  auto raw = db_->query(ctx(), R"(SELECT "nick_name" IS NULL FROM "user")");
  EXPECT_EQ(raw->at(0).at(0), SqlValue(std::int64_t{1}));
}

TEST_F(DaoTest, UniquenessErrorsPassThrough) {
  tx([&](Connection& c) -> util::Status {
    auto id = insert(c, tables::user, someUser("u1", "100.100.0.5/32"));
    return id ? util::ok() : util::fail(id.error());
  });
  // Calls transaction directly because tx would fail the test on the error that is expected here.
  auto st = db_->transaction(ctx(), [&](Connection& c) -> util::Status {
    // Id and username differ from the first user's, so only the address can clash, and SQLite's
    // message must name that column.
    auto id = insert(c, tables::user, someUser("u2", "100.100.0.5/32"));
    return id ? util::ok() : util::fail(id.error());
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "UNIQUE constraint failed: user.tunnel_address");
}

TEST_F(DaoTest, TablesWithoutTimeStampsGetNone) {
  tx([&](Connection& c) -> util::Status {
    // Node has no stamp fields. If insert or update added the stamp columns anyway, SQLite would
    // reject the statement for naming an unknown column.
    Changes<Node> n;
    n.set(&Node::TunnelAddress, "100.100.3.3/32")
        .set(&Node::TypeName, "connector")
        .set(&Node::PublicKey, "pub")
        .set(&Node::PrivateKey, "sealed")
        .set(&Node::ProxyNet, "[\"10.0.0.0/24\"]");
    auto id = insert(c, tables::node, n);
    if (!id) return util::fail(id.error());
    Changes<Node> e;
    e.set(&Node::Endpoint, "1.2.3.4:51820");
    auto changed = update(c, tables::node, e, R"("tunnel_address" = ?)", {std::string("100.100.3.3/32")});
    if (!changed) return util::fail(changed.error());
    // The select runs on the same connection, so it sees the insert and the update before they are
    // committed.
    auto rows = select(c, tables::node);
    if (!rows) return util::fail(rows.error());
    EXPECT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->at(0).Endpoint, "1.2.3.4:51820");
    EXPECT_EQ(rows->at(0).ProxyNet, "[\"10.0.0.0/24\"]");
    return util::ok();
  });
}

TEST_F(DaoTest, EveryRecordRoundTrips) {
  tx([&](Connection& c) -> util::Status {
    Asset a;
    a.Id = "a1";
    a.Name = "web";
    a.Address = "10.0.0.8";
    a.App = "web";
    a.Port = 443;
    a.IsMesh = true;
    a.TunnelAddress = "100.100.9.9/32";
    a.WebRuleId = 3;
    if (auto r = insert(c, tables::asset, Changes<Asset>::all(a)); !r) return util::fail(r.error());
    auto assets = select(c, tables::asset, R"("id" = ?)", {std::string("a1")});
    if (!assets) return util::fail(assets.error());
    // The stamps were filled in by insert from the pool's clock, so the local copy needs them
    // before whole records can be compared.
    a.CreateAt = a.UpdateAt = kT0;
    EXPECT_EQ(assets->at(0), a);

    Rule r;
    r.UserGroupId = "[]";
    r.UserRecur = true;
    r.UserId = "[\"u1\"]";
    r.AssetGroupId = "[]";
    r.AssetId = "[\"a1\"]";
    r.AccountId = "[\"1\"]";
    r.Enable = true;
    // all() takes the fields from the record, and unset() then drops the Id so that the database
    // numbers the row itself. The first row of the empty table gets 1. Left in the set, the
    // record's own Id would be written as given.
    auto rc = Changes<Rule>::all(r).unset(&Rule::Id);
    auto rid = insert(c, tables::rule, rc);
    if (!rid) return util::fail(rid.error());
    EXPECT_EQ(*rid, 1);
    auto rules = select(c, tables::rule);
    if (!rules) return util::fail(rules.error());
    r.Id = 1;
    r.CreateAt = r.UpdateAt = kT0;
    EXPECT_EQ(rules->at(0), r);

    // The leading 0 only fills the Id's place: it is unset before the insert, and the stored row
    // is checked below to have Id 1. The group membership records further down work the same way.
    Account acc{0, "a1", "root", "sealed", std::nullopt, std::nullopt};
    if (auto x = insert(c, tables::account, Changes<Account>::all(acc).unset(&Account::Id)); !x) return util::fail(x.error());
    Connector con{"c1", "edge", "100.100.4.4/32", 2, std::nullopt, std::nullopt};
    if (auto x = insert(c, tables::connector, Changes<Connector>::all(con)); !x) return util::fail(x.error());
    // Groups have no stamps or generated number to fill in, so the stored row can be compared with
    // ug as it stands.
    UserGroup ug{"g1", "ops", "0", "0"};
    if (auto x = insert(c, tables::userGroup, Changes<UserGroup>::all(ug)); !x) return util::fail(x.error());
    AssetGroup ag{"g1", "servers", "0", "0"};
    if (auto x = insert(c, tables::assetGroup, Changes<AssetGroup>::all(ag)); !x) return util::fail(x.error());
    GroupUser gu{0, "g1", "u1"};
    if (auto x = insert(c, tables::groupUser, Changes<GroupUser>::all(gu).unset(&GroupUser::Id)); !x) return util::fail(x.error());
    GroupAsset ga{0, "g1", "a1"};
    if (auto x = insert(c, tables::groupAsset, Changes<GroupAsset>::all(ga).unset(&GroupAsset::Id)); !x) return util::fail(x.error());

    EXPECT_EQ(select(c, tables::account)->at(0).Username, "root");
    EXPECT_EQ(select(c, tables::account)->at(0).Id, 1);
    EXPECT_EQ(select(c, tables::connector)->at(0).Weight, 2);
    EXPECT_EQ(select(c, tables::userGroup)->at(0), ug);
    EXPECT_EQ(select(c, tables::assetGroup)->at(0), ag);
    EXPECT_EQ(select(c, tables::groupUser)->at(0).Uid, "u1");
    EXPECT_EQ(select(c, tables::groupAsset)->at(0).Aid, "a1");
    return util::ok();
  });
}

TEST_F(DaoTest, CountAndRemove) {
  tx([&](Connection& c) -> util::Status {
    for (int k = 0; k < 3; ++k) {
      auto id = insert(c, tables::user, someUser("u" + std::to_string(k), "100.100.0." + std::to_string(k) + "/32"));
      if (!id) return util::fail(id.error());
    }
    EXPECT_EQ(*count(c, tables::user), 3);
    EXPECT_EQ(*count(c, tables::user, R"("id" IN (?, ?))", {std::string("u0"), std::string("u2")}), 2);
    // remove returns the number of rows deleted. Only u1 goes, which leaves u0 and u2 for the last
    // count.
    EXPECT_EQ(*remove(c, tables::user, R"("id" = ?)", {std::string("u1")}), 1);
    EXPECT_EQ(*count(c, tables::user), 2);
    return util::ok();
  });
}

TEST_F(DaoTest, UpdateAndRemoveRefuseAnEmptyCondition) {
  auto st = db_->withConnection(ctx(), [&](Connection& c) -> util::Status {
    // The table is empty, so an accepted update or remove would succeed with zero rows and fail
    // the checks below. Only a refusal of the empty condition itself passes.
    Changes<User> change;
    change.set(&User::NickName, "x");
    EXPECT_FALSE(update(c, tables::user, change, ""));
    EXPECT_FALSE(remove(c, tables::user, ""));
    return util::ok();
  });
  EXPECT_TRUE(st);
}

TEST_F(DaoTest, RowRecordsUseTheJsonNamesOfThePart) {
  User u;
  u.Id = "u1";
  // One stamp is set and the other is not, which covers both forms: text for the first and null
  // for the second. Comparing the whole text also pins the order of the keys.
  u.CreateAt = kT0;
  EXPECT_EQ(codec::toJsonText(u),
            R"({"id":"u1","username":"","password":"","nickName":"","tunnelAddress":"","isAdmin":false,)"
            R"("dingId":"","createAt":"2026-03-01 08:00:00","updateAt":null})");
  // If keys were sorted by name, "address" would come first; "id" shows that the record's own
  // order is kept.
  EXPECT_EQ(codec::toJson(Asset{}).begin().key(), "id");
  // Collects the keys in iteration order, so the comparisons below check their order as well as
  // their names.
  auto keys = [](const codec::Json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
  };
  EXPECT_EQ(keys(codec::toJson(Asset{})),
            (std::vector<std::string>{"id", "name", "address", "app", "port", "isMesh", "tunnelAddress", "webRuleId",
                                      "createAt", "updateAt"}));
  EXPECT_EQ(keys(codec::toJson(Rule{})),
            (std::vector<std::string>{"id", "userGroupId", "userRecur", "userId", "assetGroupId", "assetRecur",
                                      "assetId", "accountId", "enable", "createAt", "updateAt"}));
  EXPECT_EQ(keys(codec::toJson(Node{})), (std::vector<std::string>{"tunnelAddress", "typeName", "publicKey",
                                                                   "privateKey", "endpoint", "proxyNet"}));
}

}  // namespace
}  // namespace veyra::store
