/*
 * Holds the SQL that creates the tables and the steps that bring an existing database up to it.
 * CREATE TABLE IF NOT EXISTS leaves a table that is already there untouched, so a column added to
 * the script later reaches old databases only through migrateSchema. The script has to run before
 * the migration, since both migration steps work on tables they expect to exist. Each step can be
 * repeated without further effect.
 */
#include "store/schema.hpp"

#include "store/database.hpp"

namespace veyra::store {
namespace {

// Integer ids that the database assigns are plain rowid aliases (no
// AUTOINCREMENT, so no sqlite_sequence table beside the fifteen); every
// server replays the same inserts and deletes, so they agree on the ids.
constexpr std::string_view kSchema = R"sql(-- 用户表
CREATE TABLE IF NOT EXISTS "user" (
	"id"	VARCHAR NOT NULL UNIQUE,
	"username"	VARCHAR NOT NULL,
	"password"	VARCHAR NOT NULL,
	"nick_name"	VARCHAR,
	"tunnel_address"	VARCHAR NOT NULL UNIQUE,
	"is_admin"	BOOLEAN NOT NULL DEFAULT false,
	"ding_id"	VARCHAR,
	"create_at"	DATETIME,
	"update_at"	DATETIME,
	PRIMARY KEY("id")
);
-- 用户组表
CREATE TABLE IF NOT EXISTS "user_group" (
	"id"	VARCHAR NOT NULL UNIQUE,
	"name"	VARCHAR NOT NULL,
	"level"	VARCHAR NOT NULL,
	"parent_id"	VARCHAR NOT NULL,
	PRIMARY KEY("id")
);
-- 资产组表
CREATE TABLE IF NOT EXISTS "asset_group" (
	"id"	VARCHAR NOT NULL UNIQUE,
	"name"	VARCHAR NOT NULL UNIQUE,
	"level"	VARCHAR NOT NULL,
	"parent_id"	VARCHAR NOT NULL,
	PRIMARY KEY("id")
);
-- 用户组成员表
CREATE TABLE IF NOT EXISTS "group_user" (
	"id"	INTEGER NOT NULL UNIQUE,
	"gid"	VARCHAR NOT NULL,
	"uid"	VARCHAR NOT NULL,
	PRIMARY KEY("id")
);
-- 资产组成员表
CREATE TABLE IF NOT EXISTS "group_asset" (
	"id"	INTEGER NOT NULL UNIQUE,
	"gid"	VARCHAR NOT NULL,
	"aid"	VARCHAR NOT NULL,
	PRIMARY KEY("id")
);
-- 资产表
CREATE TABLE IF NOT EXISTS "asset" (
	"id"	VARCHAR NOT NULL UNIQUE,
	"name"	VARCHAR NOT NULL UNIQUE,
	"address"	VARCHAR,
	"app"	VARCHAR NOT NULL,
	"port"	INTEGER NOT NULL,
	"is_mesh"	BOOLEAN NOT NULL,
	"tunnel_address"	VARCHAR,
	"web_rule_id"	INTEGER,
	"create_at"	DATETIME,
	"update_at"	DATETIME,
	PRIMARY KEY("id")
);
-- 账号表
CREATE TABLE IF NOT EXISTS "account" (
	"id"	INTEGER NOT NULL UNIQUE,
	"asset_id"	VARCHAR NOT NULL,
	"username"	VARCHAR NOT NULL,
	"password"	VARCHAR NOT NULL,
	"create_at"	DATETIME,
	"update_at"	DATETIME,
	PRIMARY KEY("id")
);
-- 访问规则表
CREATE TABLE IF NOT EXISTS "rule" (
	"id"	INTEGER NOT NULL UNIQUE,
	"user_group_id"	VARCHAR,
	"user_recur"	BOOLEAN NOT NULL DEFAULT false,
	"user_id"	VARCHAR,
	"asset_group_id"	VARCHAR,
	"asset_recur"	BOOLEAN NOT NULL DEFAULT false,
	"asset_id"	VARCHAR,
	"account_id"	VARCHAR,
	"enable"	BOOLEAN NOT NULL,
	"create_at"	DATETIME,
	"update_at"	DATETIME,
	PRIMARY KEY("id")
);
-- 系统配置表
CREATE TABLE IF NOT EXISTS "sysconf" (
	"key"	VARCHAR NOT NULL UNIQUE,
	"value"	TEXT NOT NULL,
	PRIMARY KEY("key")
);
-- 节点表
CREATE TABLE IF NOT EXISTS "node" (
	"tunnel_address"	VARCHAR NOT NULL UNIQUE,
	"type_name"	VARCHAR NOT NULL,
	"public_key"	VARCHAR NOT NULL UNIQUE,
	"private_key"	VARCHAR NOT NULL UNIQUE,
	"endpoint"	VARCHAR,
	"proxy_net"	TEXT,
	PRIMARY KEY("tunnel_address")
);
-- 连接器表
CREATE TABLE IF NOT EXISTS "connector" (
	"id"	VARCHAR NOT NULL UNIQUE,
	"name"	VARCHAR NOT NULL,
	"tunnel_address"	VARCHAR NOT NULL UNIQUE,
	"weight"	INTEGER NOT NULL DEFAULT 1,
	"create_at"	DATETIME,
	"update_at"	DATETIME,
	PRIMARY KEY("id")
);
-- 配置日志表
CREATE TABLE IF NOT EXISTS "config_log" (
	"id"	INTEGER NOT NULL UNIQUE,
	"method"	VARCHAR NOT NULL,
	"arg"	TEXT,
	"create_at"	DATETIME,
	"digest"	VARCHAR,
	PRIMARY KEY("id")
);
-- 网页登录规则表
CREATE TABLE IF NOT EXISTS "web_rule" (
	"id"	INTEGER NOT NULL UNIQUE,
	"name"	VARCHAR NOT NULL,
	"login_url"	VARCHAR,
	"redirect_url"	VARCHAR,
	"rules"	TEXT NOT NULL,
	"create_at"	DATETIME,
	"update_at"	DATETIME,
	PRIMARY KEY("id")
);
-- 检查日志表
CREATE TABLE IF NOT EXISTS "check_log" (
	"id"	INTEGER NOT NULL UNIQUE,
	"log_id"	VARCHAR NOT NULL,
	"connect"	TEXT NOT NULL,
	"security"	TEXT NOT NULL,
	"create_at"	DATETIME,
	PRIMARY KEY("id")
);
-- 个人资产表
CREATE TABLE IF NOT EXISTS "user_asset" (
	"id"	INTEGER NOT NULL UNIQUE,
	"uid"	VARCHAR NOT NULL,
	"name"	VARCHAR NOT NULL,
	"address"	VARCHAR NOT NULL,
	"accounts"	TEXT,
	"create_at"	DATETIME,
	"update_at"	DATETIME,
	PRIMARY KEY("id")
);
)sql";

}  // namespace

// The view refers to a constant with static lifetime, so it stays valid for the whole run of the
// program.
std::string_view schemaScript() { return kSchema; }

namespace {

util::Status addConfigLogDigest(Database& db, const util::Context& ctx) {
  auto cols = db.query(ctx, "SELECT name FROM pragma_table_info('config_log')");
  if (!cols) return util::fail(cols.error());
  for (const auto& c : *cols) {
    if (sqlText(c[0]) == "digest") return {};
  }
  // SQLite appends the new column at the end, which is also where the script declares it, so
  // upgraded and new databases have it in the same last position. Rows already present read NULL
  // there, which is why the column must stay nullable and without NOT NULL.
  auto added = db.execute(ctx, "ALTER TABLE \"config_log\" ADD COLUMN \"digest\" VARCHAR");
  if (!added) return util::fail(added.error());
  return {};
}

}  // namespace

// Stops at the first error and passes it on. The two steps are separate statements: if the index
// fails after the column was added, the next run finds the column, skips the ALTER and tries the
// index again. A new step should be repeatable in the same way.
util::Status migrateSchema(Database& db) {
  auto ctx = util::Context::background();
  if (auto st = addConfigLogDigest(db, ctx); !st) return st;
  // IF NOT EXISTS in the statement makes this a no-op once an index of that name exists. It is not
  // a unique index, so rows sharing a username do not make it fail.
  auto indexed = db.execute(ctx, kUserNameIndex);
  if (!indexed) return util::fail(indexed.error());
  return {};
}

}  // namespace veyra::store
