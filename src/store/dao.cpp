/*
 * Builds the SQL text that the templates in dao.hpp run with bound values. Table and column names
 * are quoted here, while the condition and tail are pasted in unchanged. The "?" marks follow the
 * column list, so the parameters must keep that order.
 */
#include "store/dao.hpp"

#include <cstdio>
#include <cstdlib>

namespace veyra::store {
namespace {

std::string joinColumns(const std::vector<std::string>& columns) {
  std::string out;
  for (std::size_t k = 0; k < columns.size(); ++k) {
    if (k) out += ", ";
    out += detail::quoteIdent(columns[k]);
  }
  return out;
}

// An empty condition selects every row, as select and count rely on; update and remove reject it
// before getting here.
std::string whereClause(std::string_view whereSql) {
  if (whereSql.empty()) return {};
  return " WHERE " + std::string(whereSql);
}

}  // namespace

namespace detail {

std::string quoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // Doubling keeps a quote from ending the identifier: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string selectSql(std::string_view table, const std::vector<std::string>& columns,
                      std::string_view whereSql, std::string_view tail) {
  std::string sql = "SELECT " + joinColumns(columns) + " FROM " + quoteIdent(table) + whereClause(whereSql);
  if (!tail.empty()) sql += " " + std::string(tail);
  return sql;
}

std::string countSql(std::string_view table, std::string_view whereSql) {
  return "SELECT count(*) FROM " + quoteIdent(table) + whereClause(whereSql);
}

std::string insertSql(std::string_view table, const std::vector<std::string>& columns) {
  // Reached when no field is set and the record has no time stamps; empty parentheses would not
  // parse.
  if (columns.empty()) return "INSERT INTO " + quoteIdent(table) + " DEFAULT VALUES";
  std::string marks;
  for (std::size_t k = 0; k < columns.size(); ++k) marks += k ? ", ?" : "?";
  return "INSERT INTO " + quoteIdent(table) + " (" + joinColumns(columns) + ") VALUES (" + marks + ")";
}

std::string updateSql(std::string_view table, const std::vector<std::string>& columns,
                      std::string_view whereSql) {
  std::string sets;
  // These marks precede the condition's, so update binds the set values first and the condition's
  // parameters after them.
  for (std::size_t k = 0; k < columns.size(); ++k) {
    if (k) sets += ", ";
    sets += quoteIdent(columns[k]) + " = ?";
  }
  return "UPDATE " + quoteIdent(table) + " SET " + sets + whereClause(whereSql);
}

std::string deleteSql(std::string_view table, std::string_view whereSql) {
  return "DELETE FROM " + quoteIdent(table) + whereClause(whereSql);
}

// Must not return: Changes would turn the index -1 into a huge std::size_t and index past its
// values.
void unknownField(const char* record) {
  std::fprintf(stderr, "store: member is not in the field list of %s\n", record);
  std::abort();
}

}  // namespace detail
}  // namespace veyra::store
