// The generic data-access layer over the records' field lists. A table
// descriptor names a table and its row record; the record's field list
// gives the column names (codec::snakeCase of the field names) in schema
// order. Writes go through Changes, where each field may be left unset and
// only set fields are written. Inserts fill `create_at` and `update_at`,
// updates `update_at`, for tables whose records have them; callers never
// set these. Every value is bound as a parameter; `whereSql` and `tail` are
// SQL text written by the caller with "?" placeholders, never with values.
//
//   Changes<User> c;
//   c.set(&User::NickName, "x");
//   update(conn, tables::user, c, "\"id\" = ?", {id});
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "codec/fields.hpp"
#include "store/database.hpp"
#include "store/detail/dao_impl.hpp"
#include "store/model.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace veyra::store {

// The column names of Row, in field order.
template <codec::Record Row>
const std::vector<std::string>& columnsOf() {
  static const std::vector<std::string> columns = [] {
    std::vector<std::string> out;
    codec::forEachField<Row>([&](const auto& f) { out.push_back(codec::snakeCase(f.name)); });
    return out;
  }();
  return columns;
}

template <codec::Record Row>
struct Table {
  using RowType = Row;
  std::string_view name;

  const std::vector<std::string>& columns() const { return columnsOf<Row>(); }
  bool hasColumn(std::string_view column) const {
    for (const auto& c : columns()) {
      if (c == column) return true;
    }
    return false;
  }
};

// The tables that have row records.
namespace tables {
inline constexpr Table<User> user{"user"};
inline constexpr Table<UserGroup> userGroup{"user_group"};
inline constexpr Table<AssetGroup> assetGroup{"asset_group"};
inline constexpr Table<GroupUser> groupUser{"group_user"};
inline constexpr Table<GroupAsset> groupAsset{"group_asset"};
inline constexpr Table<Asset> asset{"asset"};
inline constexpr Table<Account> account{"account"};
inline constexpr Table<Rule> rule{"rule"};
inline constexpr Table<Node> node{"node"};
inline constexpr Table<Connector> connector{"connector"};
}  // namespace tables

// A write record of Row: each field set to a value, set to NULL, or unset.
template <codec::Record Row>
class Changes {
 public:
  Changes() : values_(detail::fieldCount<Row>()) {}

  // Every field of `row` except the time stamps (filled by the data layer).
  // Unset an integer id the database assigns before inserting.
  static Changes all(const Row& row) {
    Changes c;
    std::size_t index = 0;
    codec::forEachField<Row>([&](const auto& f) {
      std::string column = codec::snakeCase(f.name);
      if (column != "create_at" && column != "update_at") c.values_[index] = detail::toSqlValue(row.*(f.member));
      ++index;
    });
    return c;
  }

  template <class M, class V>
  Changes& set(M Row::*member, V&& value) {
    values_[indexOf(member)] = detail::toSqlValue(static_cast<M>(std::forward<V>(value)));
    return *this;
  }
  template <class M>
  Changes& setNull(M Row::*member) {
    values_[indexOf(member)] = SqlValue(std::monostate{});
    return *this;
  }
  template <class M>
  Changes& unset(M Row::*member) {
    values_[indexOf(member)].reset();
    return *this;
  }
  template <class M>
  bool isSet(M Row::*member) const {
    return values_[indexOf(member)].has_value();
  }

  bool empty() const {
    for (const auto& v : values_) {
      if (v) return false;
    }
    return true;
  }

  // Per field in order: the value to write, or nullopt when unset.
  const std::vector<std::optional<SqlValue>>& values() const { return values_; }

 private:
  template <class M>
  static std::size_t indexOf(M Row::*member) {
    int index = detail::fieldIndex<Row>(member);
    if (index < 0) detail::unknownField(typeid(Row).name());
    return static_cast<std::size_t>(index);
  }

  std::vector<std::optional<SqlValue>> values_;
};

namespace detail {

// Column names and values of the set fields, plus the time stamps.
template <codec::Record Row>
void collect(const Connection& conn, const Table<Row>& table, const Changes<Row>& changes, bool inserting,
             std::vector<std::string>& columns, std::vector<SqlValue>& params) {
  const auto& all = table.columns();
  const auto& values = changes.values();
  std::string now;
  for (std::size_t k = 0; k < all.size(); ++k) {
    bool stamp = all[k] == "update_at" || (inserting && all[k] == "create_at");
    if (stamp) {
      if (now.empty()) now = conn.now().toText();
      columns.push_back(all[k]);
      params.emplace_back(now);
    } else if (values[k] && all[k] != "create_at") {
      columns.push_back(all[k]);
      params.push_back(*values[k]);
    }
  }
}

}  // namespace detail

// Inserts one row; returns the new row id (the rowid of the row).
template <codec::Record Row>
util::Result<std::int64_t> insert(Connection& conn, const Table<Row>& table, const Changes<Row>& changes) {
  std::vector<std::string> columns;
  std::vector<SqlValue> params;
  detail::collect(conn, table, changes, /*inserting=*/true, columns, params);
  auto done = conn.execute(detail::insertSql(table.name, columns), params);
  if (!done) return util::fail(done.error());
  return conn.lastInsertRowId();
}

// Writes the set fields (and `update_at`) of the rows matching `whereSql`,
// which must not be empty ("1 = 1" for every row). Returns the number of
// rows changed.
template <codec::Record Row>
util::Result<std::int64_t> update(Connection& conn, const Table<Row>& table, const Changes<Row>& changes,
                                  std::string_view whereSql, std::vector<SqlValue> params = {}) {
  if (whereSql.empty()) return util::fail("sql: update of \"" + std::string(table.name) + "\" without a condition");
  std::vector<std::string> columns;
  std::vector<SqlValue> values;
  detail::collect(conn, table, changes, /*inserting=*/false, columns, values);
  if (columns.empty()) return std::int64_t{0};
  values.insert(values.end(), std::make_move_iterator(params.begin()), std::make_move_iterator(params.end()));
  return conn.execute(detail::updateSql(table.name, columns, whereSql), values);
}

// Deletes the rows matching `whereSql` (not empty; "1 = 1" for all).
template <codec::Record Row>
util::Result<std::int64_t> remove(Connection& conn, const Table<Row>& table, std::string_view whereSql,
                                  const std::vector<SqlValue>& params = {}) {
  if (whereSql.empty()) return util::fail("sql: delete from \"" + std::string(table.name) + "\" without a condition");
  return conn.execute(detail::deleteSql(table.name, whereSql), params);
}

// The rows matching `whereSql` (every row when empty), read into records
// by column name. `tail` is appended as it stands ("ORDER BY ...", "LIMIT ?").
template <codec::Record Row>
util::Result<std::vector<Row>> select(Connection& conn, const Table<Row>& table, std::string_view whereSql = {},
                                      const std::vector<SqlValue>& params = {}, std::string_view tail = {}) {
  const auto& columns = table.columns();
  auto rows = conn.query(detail::selectSql(table.name, columns, whereSql, tail), params);
  if (!rows) return util::fail(rows.error());
  std::vector<Row> out;
  out.reserve(rows->size());
  for (const auto& sqlRow : *rows) {
    Row row{};
    std::size_t k = 0;
    util::Status st;
    codec::forEachField<Row>([&](const auto& f) {
      if (st) st = detail::fromSqlValue(sqlRow[k], row.*(f.member), columns[k]);
      ++k;
    });
    if (!st) return util::fail(st.error());
    out.push_back(std::move(row));
  }
  return out;
}

// The number of rows matching `whereSql` (every row when empty).
template <codec::Record Row>
util::Result<std::int64_t> count(Connection& conn, const Table<Row>& table, std::string_view whereSql = {},
                                 const std::vector<SqlValue>& params = {}) {
  auto rows = conn.query(detail::countSql(table.name, whereSql), params);
  if (!rows) return util::fail(rows.error());
  if (rows->empty() || rows->front().empty()) return util::fail("sql: count returned no row");
  const auto* n = std::get_if<std::int64_t>(&rows->front().front());
  if (!n) return util::fail("sql: count returned no integer");
  return *n;
}

}  // namespace veyra::store
