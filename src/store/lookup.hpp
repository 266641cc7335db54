// Reading exactly one row: absence is an error of its own, so callers that
// need the row can pass the failure up as it stands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/dao.hpp"

namespace veyra::store {

// The text of a lookup that matched no row.
inline constexpr std::string_view kNoRows = "sql: no rows in result set";

// The first row matching `whereSql`, or kNoRows.
template <codec::Record Row>
util::Result<Row> selectOne(Connection& conn, const Table<Row>& table, std::string_view whereSql,
                            const std::vector<SqlValue>& params) {
  auto rows = select(conn, table, whereSql, params, "LIMIT 1");
  if (!rows) return util::fail(rows.error());
  if (rows->empty()) return util::fail(std::string(kNoRows));
  return std::move(rows->front());
}

}  // namespace veyra::store
