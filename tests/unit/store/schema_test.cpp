/*
 * Checks the schema script and migrateSchema against a real SQLite database by reading SQLite's
 * own catalogue. The fixture applies the script alone to an empty file, so each test starts
 * without the changes that migrateSchema makes. The tests compare tables and columns with the row
 * records, provoke constraint errors, and then run the migration twice to show that the second run
 * alters nothing.
 */
#include "store/schema.hpp"

#include <gtest/gtest.h>

#include "store/dao.hpp"
#include "store/model.hpp"
#include "store_fixture.hpp"

namespace veyra::store {
namespace {

using testing::TempDatabase;

class SchemaTest : public TempDatabase {
 protected:
  // Returns the first column of each row as text, with params bound to the question marks in
  // order. A failed query marks the test as failed and gives an empty list.
  std::vector<std::string> strings(std::string_view sql, const std::vector<SqlValue>& params = {}) {
    auto rows = db_->query(ctx(), sql, params);
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::string> out;
    if (rows) {
      for (const auto& r : *rows) out.push_back(sqlText(r.at(0)));
    }
    return out;
  }

  std::vector<std::string> tableColumns(std::string_view table) {
    return strings("SELECT name FROM pragma_table_info(?) ORDER BY cid", {std::string(table)});
  }

  // Inserts with the given SQL; returns the error text or "" on success.
  std::string tryExecute(std::string_view sql) {
    auto r = db_->execute(ctx(), sql);
    return r ? std::string() : r.error().message();
  }
};

TEST_F(SchemaTest, CreatesExactlyTheFifteenTablesInScriptOrder) {
  // sqlite_master receives its rows as tables are created, so rowid order is the order of the
  // script.
  auto names = strings("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid");
  EXPECT_EQ(names, std::vector<std::string>(kSchemaTables.begin(), kSchemaTables.end()));
  EXPECT_EQ(names.size(), 15u);
  // No indexes besides the ones SQLite makes for UNIQUE and PRIMARY KEY, no
  // triggers, no views.
  EXPECT_TRUE(strings("SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_autoindex_%'").empty());
  EXPECT_TRUE(strings("SELECT name FROM sqlite_master WHERE type IN ('trigger', 'view')").empty());
}

TEST_F(SchemaTest, ScriptHasOneCommentedCreateStatementPerTable) {
  std::string_view script = schemaScript();
  std::size_t creates = 0, comments = 0, pos = 0;
  while ((pos = script.find("CREATE TABLE IF NOT EXISTS \"", pos)) != std::string_view::npos) {
    ++creates;
    // Stepping one character on keeps the next search from finding the same match again; the end
    // of the script ends the loop.
    ++pos;
  }
  for (pos = 0; (pos = script.find("\n-- ", pos)) != std::string_view::npos; ++pos) ++comments;
  EXPECT_EQ(creates, 15u);
  // A comment on the very first line has no newline before it, so the loop cannot count it and it
  // is added here.
  EXPECT_EQ(comments + (script.starts_with("-- ") ? 1 : 0), 15u);
  EXPECT_EQ(script.find("CREATE INDEX"), std::string_view::npos);
}

TEST_F(SchemaTest, RunningTheScriptTwiceChangesNothing) {
  // Indexes that SQLite makes by itself have a NULL sql column, and joining NULL with || would
  // turn the whole text into NULL. coalesce keeps their type and name in the comparison.
  auto before = strings("SELECT type || ' ' || name || ' ' || coalesce(sql, '') FROM sqlite_master ORDER BY rowid");
  // The row is there to show that a second run neither drops nor empties a table.
  ASSERT_TRUE(db_->execute(ctx(), R"(INSERT INTO "sysconf" ("key", "value") VALUES ('k', 'v'))"));
  ASSERT_TRUE(db_->execScript(ctx(), schemaScript()));
  EXPECT_EQ(strings("SELECT type || ' ' || name || ' ' || coalesce(sql, '') FROM sqlite_master ORDER BY rowid"),
            before);
  EXPECT_EQ(strings(R"(SELECT "value" FROM "sysconf")"), std::vector<std::string>{"v"});
}

TEST_F(SchemaTest, RowRecordsMapOntoTheColumnsInOrder) {
  // Rows are read by position, so a column added, dropped or moved in either the script or the
  // record breaks this match. For user and asset the literal list also pins the names, which
  // catches a change made to both sides at once.
  EXPECT_EQ(tableColumns("user"), tables::user.columns());
  EXPECT_EQ(tables::user.columns(),
            (std::vector<std::string>{"id", "username", "password", "nick_name", "tunnel_address", "is_admin",
                                      "ding_id", "create_at", "update_at"}));
  EXPECT_EQ(tableColumns("user_group"), tables::userGroup.columns());
  EXPECT_EQ(tableColumns("asset_group"), tables::assetGroup.columns());
  EXPECT_EQ(tableColumns("group_user"), tables::groupUser.columns());
  EXPECT_EQ(tableColumns("group_asset"), tables::groupAsset.columns());
  EXPECT_EQ(tableColumns("asset"), tables::asset.columns());
  EXPECT_EQ(tables::asset.columns(),
            (std::vector<std::string>{"id", "name", "address", "app", "port", "is_mesh", "tunnel_address",
                                      "web_rule_id", "create_at", "update_at"}));
  EXPECT_EQ(tableColumns("account"), tables::account.columns());
  EXPECT_EQ(tableColumns("rule"), tables::rule.columns());
  EXPECT_EQ(tableColumns("node"), tables::node.columns());
  EXPECT_EQ(tableColumns("connector"), tables::connector.columns());
  // The tables without row records of their own.
  EXPECT_EQ(tableColumns("sysconf"), (std::vector<std::string>{"key", "value"}));
  EXPECT_EQ(tableColumns("config_log"), (std::vector<std::string>{"id", "method", "arg", "create_at", "digest"}));
  EXPECT_EQ(tableColumns("web_rule"), (std::vector<std::string>{"id", "name", "login_url", "redirect_url", "rules",
                                                                "create_at", "update_at"}));
  EXPECT_EQ(tableColumns("check_log"),
            (std::vector<std::string>{"id", "log_id", "connect", "security", "create_at"}));
  EXPECT_EQ(tableColumns("user_asset"), (std::vector<std::string>{"id", "uid", "name", "address", "accounts",
                                                                  "create_at", "update_at"}));
}

// Column types and constraints, table by table: (column, type, not null,
// primary-key position).
TEST_F(SchemaTest, ColumnTypesAndConstraints) {
  // Joins the facts of a column into one text. For example, "weight INTEGER 1 0 1" is a NOT NULL
  // integer outside the primary key whose default is 1, and "id VARCHAR 1 1 -" is a NOT NULL first
  // key column without a default. The name notnull is quoted because SQLite also reads it as an
  // operator.
  auto describe = [&](std::string_view table) {
    return strings("SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || pk || ' ' || coalesce(dflt_value, '-') "
                   "FROM pragma_table_info(?) ORDER BY cid",
                   {std::string(table)});
  };
  EXPECT_EQ(describe("user"), (std::vector<std::string>{
                                  "id VARCHAR 1 1 -", "username VARCHAR 1 0 -", "password VARCHAR 1 0 -",
                                  "nick_name VARCHAR 0 0 -", "tunnel_address VARCHAR 1 0 -",
                                  "is_admin BOOLEAN 1 0 false", "ding_id VARCHAR 0 0 -",
                                  "create_at DATETIME 0 0 -", "update_at DATETIME 0 0 -"}));
  EXPECT_EQ(describe("asset"), (std::vector<std::string>{
                                   "id VARCHAR 1 1 -", "name VARCHAR 1 0 -", "address VARCHAR 0 0 -",
                                   "app VARCHAR 1 0 -", "port INTEGER 1 0 -", "is_mesh BOOLEAN 1 0 -",
                                   "tunnel_address VARCHAR 0 0 -", "web_rule_id INTEGER 0 0 -",
                                   "create_at DATETIME 0 0 -", "update_at DATETIME 0 0 -"}));
  EXPECT_EQ(describe("rule"), (std::vector<std::string>{
                                  "id INTEGER 1 1 -", "user_group_id VARCHAR 0 0 -", "user_recur BOOLEAN 1 0 false",
                                  "user_id VARCHAR 0 0 -", "asset_group_id VARCHAR 0 0 -",
                                  "asset_recur BOOLEAN 1 0 false", "asset_id VARCHAR 0 0 -",
                                  "account_id VARCHAR 0 0 -", "enable BOOLEAN 1 0 -", "create_at DATETIME 0 0 -",
                                  "update_at DATETIME 0 0 -"}));
  EXPECT_EQ(describe("node"), (std::vector<std::string>{
                                  "tunnel_address VARCHAR 1 1 -", "type_name VARCHAR 1 0 -",
                                  "public_key VARCHAR 1 0 -", "private_key VARCHAR 1 0 -", "endpoint VARCHAR 0 0 -",
                                  "proxy_net TEXT 0 0 -"}));
  EXPECT_EQ(describe("connector"), (std::vector<std::string>{
                                       "id VARCHAR 1 1 -", "name VARCHAR 1 0 -", "tunnel_address VARCHAR 1 0 -",
                                       "weight INTEGER 1 0 1", "create_at DATETIME 0 0 -",
                                       "update_at DATETIME 0 0 -"}));
  EXPECT_EQ(describe("sysconf"), (std::vector<std::string>{"key VARCHAR 1 1 -", "value TEXT 1 0 -"}));
}

TEST_F(SchemaTest, UniquenessErrorsComeFromTheDatabase) {
  // The first row must go in, or the errors expected below would not arise. Each later row repeats
  // a single unique value, so the message can name just one column: u2 shares the address, and the
  // second u1 shares the id.
  ASSERT_EQ(tryExecute(R"(INSERT INTO "user" ("id", "username", "password", "tunnel_address") VALUES ('u1', 'a', 'p', '100.100.1.1/32'))"), "");
  EXPECT_EQ(tryExecute(R"(INSERT INTO "user" ("id", "username", "password", "tunnel_address") VALUES ('u2', 'b', 'p', '100.100.1.1/32'))"),
            "UNIQUE constraint failed: user.tunnel_address");
  EXPECT_EQ(tryExecute(R"(INSERT INTO "user" ("id", "username", "password", "tunnel_address") VALUES ('u1', 'b', 'p', '100.100.1.2/32'))"),
            "UNIQUE constraint failed: user.id");

  ASSERT_EQ(tryExecute(R"(INSERT INTO "asset" ("id", "name", "app", "port", "is_mesh") VALUES ('a1', 'db', 'ssh', 22, false))"), "");
  // The id, app and port differ from the first asset, which leaves the name as the sole clash.
  EXPECT_EQ(tryExecute(R"(INSERT INTO "asset" ("id", "name", "app", "port", "is_mesh") VALUES ('a2', 'db', 'rdp', 3389, false))"),
            "UNIQUE constraint failed: asset.name");

  ASSERT_EQ(tryExecute(R"(INSERT INTO "asset_group" ("id", "name", "level", "parent_id") VALUES ('g1', 'n', '0', '0'))"), "");
  EXPECT_EQ(tryExecute(R"(INSERT INTO "asset_group" ("id", "name", "level", "parent_id") VALUES ('g2', 'n', '0', '0'))"),
            "UNIQUE constraint failed: asset_group.name");

  // Names of user groups may repeat, unlike those of asset groups: both rows are called n and both
  // are accepted.
  EXPECT_EQ(tryExecute(R"(INSERT INTO "user_group" ("id", "name", "level", "parent_id") VALUES ('g1', 'n', '0', '0'))"), "");
  EXPECT_EQ(tryExecute(R"(INSERT INTO "user_group" ("id", "name", "level", "parent_id") VALUES ('g2', 'n', '0', '0'))"), "");
}

TEST_F(SchemaTest, IntegerIdsAreAssignedByTheDatabase) {
  // The id is left out on purpose. An INTEGER primary key stands for the rowid in SQLite, which
  // numbers the rows of an empty table 1, 2 and so on.
  ASSERT_EQ(tryExecute(R"(INSERT INTO "account" ("asset_id", "username", "password") VALUES ('a', 'u', 'p'))"), "");
  ASSERT_EQ(tryExecute(R"(INSERT INTO "account" ("asset_id", "username", "password") VALUES ('a', 'v', 'p'))"), "");
  EXPECT_EQ(strings(R"(SELECT "id" FROM "account" ORDER BY "id")"), (std::vector<std::string>{"1", "2"}));
}

// A database made before entries carried digests gets the column at open;
// its rows stay as they were, and opening again changes nothing.
TEST_F(SchemaTest, OlderConfigLogGainsTheDigestColumnOnce) {
  // The script has already made the current table, so it is replaced by the four-column form
  // before the migration runs.
  ASSERT_EQ(tryExecute(R"(DROP TABLE "config_log")"), "");
  ASSERT_EQ(tryExecute(R"(CREATE TABLE "config_log" ("id" INTEGER NOT NULL UNIQUE, "method" VARCHAR NOT NULL,
                          "arg" TEXT, "create_at" DATETIME, PRIMARY KEY("id")))"),
            "");
  // Stored before the migration so that the upgrade meets an existing row. Its digest must come
  // out as NULL, which the last query shows as "-".
  ASSERT_EQ(tryExecute(R"(INSERT INTO "config_log" VALUES (1, 'UserAdd', 'a1b2', '2026-01-02 03:04:05'))"), "");
  ASSERT_TRUE(migrateSchema(*db_));
  EXPECT_EQ(tableColumns("config_log"), (std::vector<std::string>{"id", "method", "arg", "create_at", "digest"}));
  // SQLite refuses to add a column that exists, so this second call succeeds only if the migration
  // notices that digest is already there.
  ASSERT_TRUE(migrateSchema(*db_));
  EXPECT_EQ(tableColumns("config_log").size(), 5u);
  EXPECT_EQ(strings(R"(SELECT "id" || ' ' || "method" || ' ' || "arg" || ' ' || coalesce("digest", '-') FROM "config_log")"),
            std::vector<std::string>{"1 UserAdd a1b2 -"});
}

// A login looks its user up by name: at open the table gets the index it
// needs, once, and the lookup uses it.
TEST_F(SchemaTest, UserNamesAreIndexedAtOpen) {
  // EXPLAIN QUERY PLAN describes the lookup without running it, so the table may be empty and the
  // bound values do not matter.
  const std::string lookup = R"(EXPLAIN QUERY PLAN SELECT * FROM "user" WHERE "username" = ? AND "password" = ?)";
  // Collects the last column of each plan row, where SQLite puts the readable description, one per
  // line. It asks anew on each call, so it can be used before and after the migration.
  auto plan = [&] {
    auto rows = db_->query(ctx(), lookup, {SqlValue(std::string("u")), SqlValue(std::string("p"))});
    EXPECT_TRUE(rows);
    std::string text;
    if (rows)
      for (const auto& row : *rows) text += sqlText(row.back()) + "\n";
    return text;
  };
  // Without this check the test would also pass if the script itself made the index.
  EXPECT_EQ(plan().find("user_username"), std::string::npos);
  ASSERT_TRUE(migrateSchema(*db_));
  ASSERT_TRUE(migrateSchema(*db_));
  // That the index exists is not enough: the plan must name it, which shows that the query's WHERE
  // clause can use it.
  EXPECT_NE(plan().find("USING INDEX user_username"), std::string::npos) << plan();
  // The list has one entry after two migrations, so the second made no further index.
  EXPECT_EQ(strings("SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_autoindex_%'"),
            std::vector<std::string>{"user_username"});
}

}  // namespace
}  // namespace veyra::store
