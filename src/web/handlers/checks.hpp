// Small pieces the administrator routes share: the length check of names,
// the rule reference check, the console's group id lists, and the
// reply of a route without data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/sql_value.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "web/router.hpp"

namespace veyra::store {
class Database;
}  // namespace veyra::store

namespace veyra::web::handlers {

// Longest user name, nickname, asset name or group label accepted, in
// bytes. A name is one line of the console; 256 bytes hold 85 Chinese
// characters, and the value is stored on every server and in every
// configuration log.
inline constexpr std::size_t kMaxNameBytes = 256;

// "The <field> field is too long" (code 51) past kMaxNameBytes.
util::Status tooLong(std::string_view field, std::string_view value);

// True when a rule names `id` in its id-list column `column` (a column
// name of ours, never outside input).
util::Result<bool> namedByRule(store::Database& db, const util::Context& ctx, std::string_view column,
                               const std::string& id);

// The group ids a form sent, in either shape the console has used: a list
// of ids, or one element holding ids joined by commas. Every element is
// split, empty parts and repeats are dropped; more than `limit` ids fail
// with "The groupIDs field is too long" (code 51).
util::Result<std::vector<std::string>> groupIdsOf(const std::vector<std::string>& sent, std::size_t limit);

// Fails with `missing` when `table` (a table name of ours, never outside
// input) has no row with this id. Updates and deletes of a row that is not
// there are refused here, before anything is replicated; the executors
// stay idempotent for a replayed log.
util::Status rowExists(store::Database& db, const util::Context& ctx, std::string_view table,
                       const store::SqlValue& id, const std::string& missing);

// NoData on success, the error otherwise.
util::Result<NoData> done(const util::Status& st);

}  // namespace veyra::web::handlers
