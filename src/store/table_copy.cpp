/*
 * Reads, empties and refills a table through generic statements, without knowing its row type.
 * Names from tableColumns pair by position with the values from tableRows, and both feed
 * insertTableRow.
 */
#include "store/table_copy.hpp"

#include "store/detail/dao_impl.hpp"

namespace veyra::store {

util::Result<std::vector<std::string>> tableColumns(Connection& conn, std::string_view table) {
  // Ordering by cid gives the column order that SELECT * uses in tableRows; another order would
  // attach values to the wrong names.
  auto rows = conn.query("SELECT name FROM pragma_table_info(?) ORDER BY cid", {std::string(table)});
  if (!rows) return util::fail(rows.error());
  std::vector<std::string> out;
  for (const auto& r : *rows) out.push_back(sqlText(r[0]));
  return out;
}

util::Result<std::vector<SqlRow>> tableRows(Connection& conn, std::string_view table) {
  return conn.query("SELECT * FROM " + detail::quoteIdent(table) + " ORDER BY rowid");
}

util::Status clearTable(Connection& conn, std::string_view table) {
  auto done = conn.execute(detail::deleteSql(table, {}));
  if (!done) return util::fail(done.error());
  return util::ok();
}

util::Status insertTableRow(Connection& conn, std::string_view table, const std::vector<std::string>& columns,
                            const std::vector<SqlValue>& values) {
  auto done = conn.execute(detail::insertSql(table, columns), values);
  if (!done) return util::fail(done.error());
  return util::ok();
}

}  // namespace veyra::store
