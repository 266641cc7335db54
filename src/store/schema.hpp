// The schema script of the database: fifteen
// "CREATE TABLE IF NOT EXISTS" statements, run once as one batch when the
// database is created. Running it again changes nothing.
#pragma once

#include <array>
#include <string_view>

#include "util/error.hpp"

namespace veyra::store {

// The whole script.
std::string_view schemaScript();

class Database;
// Brings a database made by an older build up to the script: adds the
// `digest` column of `config_log` (the chained digest of each entry) when
// it is missing, and the index kUserNameIndex. Idempotent; run at every open.
util::Status migrateSchema(Database& db);

// The one index besides those of UNIQUE and PRIMARY KEY: a login finds its
// user by name, which without it reads every row of `user` (thousands of
// rows, for every one of a burst of logins).
inline constexpr std::string_view kUserNameIndex =
    R"(CREATE INDEX IF NOT EXISTS "user_username" ON "user" ("username"))";

// The fifteen table names, in script order.
inline constexpr std::array<std::string_view, 15> kSchemaTables = {
    "user",      "user_group", "asset_group", "group_user", "group_asset",
    "asset",     "account",    "rule",        "sysconf",    "node",
    "connector", "config_log", "web_rule",    "check_log",  "user_asset"};

}  // namespace veyra::store
