// Group trees (`user_group`, `asset_group`): each row carries its group
// path in `level`, "0" for a top-level group, otherwise the parent's level,
// a comma and the parent's id. A group's descendants are the rows whose
// path contains its id.
//
// Containment is membership only because every stored group id is a
// generated id: 32 characters of one alphabet without commas, so one id can
// only occur in a path as a whole segment. An id of any other shape is
// never looked for inside paths (a short text like "1" would be found in
// unrelated paths), and paths are searched with instr(), not LIKE, so "%"
// and "_" in an id are plain characters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/dao.hpp"
#include "store/lookup.hpp"
#include "store/model.hpp"

namespace veyra::store {

// Length of the ids that util::newId makes (and of the first
// administrator's fixed id).
inline constexpr std::size_t kGeneratedIdLength = 32;

// The id "0" (and the empty id) names the root: the pseudo-group of all
// users or all assets. It is never a row.
bool isRootGroupId(std::string_view id);

// 32 characters of digits and lower-case letters.
bool isGeneratedId(std::string_view id);

// The path a child of `parentLevel`/`parentId` stores.
std::string childLevel(std::string_view parentLevel, std::string_view parentId);

// SQL condition and parameters (for Table::select and friends) matching
// the group `id` and all its descendants. For an id that is not a generated
// id only the row with that exact id matches.
struct SqlCondition {
  std::string sql;
  std::vector<SqlValue> params;
};
SqlCondition groupAndDescendants(std::string_view id);

// SQL condition matching rows whose JSON id-list column `column` (a
// column name chosen by the caller, never outside input) names `id`.
// Same containment rule as above: an id of another shape matches only a
// list holding it as a whole JSON string.
SqlCondition idListNames(std::string_view column, std::string_view id);

template <class Row>
concept GroupRow = std::same_as<Row, UserGroup> || std::same_as<Row, AssetGroup>;

// The row to insert for a new group under `parentId` (empty or "0" for
// top level). A parent that is not a row fails with kNoRows.
template <GroupRow Row>
util::Result<Row> newGroupRow(Connection& conn, const Table<Row>& table, std::string id, std::string name,
                              std::string_view parentId) {
  Row row;
  row.Id = std::move(id);
  row.Name = std::move(name);
  if (isRootGroupId(parentId)) {
    row.Level = "0";
    row.ParentId = "0";
    return row;
  }
  auto parent = selectOne(conn, table, "\"id\" = ?", {std::string(parentId)});
  if (!parent) return util::fail(parent.error());
  row.Level = childLevel(parent->Level, parent->Id);
  row.ParentId = parent->Id;
  return row;
}

// The ids of group `id` and all its descendants; empty for the root or an
// id of no row.
template <GroupRow Row>
util::Result<std::vector<std::string>> selectGroupAndDescendants(Connection& conn, const Table<Row>& table,
                                                                 std::string_view id) {
  std::vector<std::string> ids;
  if (isRootGroupId(id)) return ids;
  auto where = groupAndDescendants(id);
  auto rows = conn.query("SELECT \"id\" FROM \"" + std::string(table.name) + "\" WHERE " + where.sql, where.params);
  if (!rows) return util::fail(rows.error());
  for (const auto& r : *rows) ids.push_back(sqlText(r.at(0)));
  return ids;
}

// "?, ?, ?" for an IN list of `n` values (n at least 1).
std::string placeholders(std::size_t n);

}  // namespace veyra::store
