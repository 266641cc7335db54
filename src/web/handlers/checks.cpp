/*
 * Checks request values and database rows, and hands each refusal or database failure back as an
 * error in the returned status or result. Nothing is kept between calls, and the database
 * functions only read.
 */
#include "web/handlers/checks.hpp"

#include <algorithm>

#include "store/dao.hpp"
#include "store/group_path.hpp"

namespace veyra::web::handlers {

util::Status tooLong(std::string_view field, std::string_view value) {
  if (value.size() <= kMaxNameBytes) return util::ok();
  return util::fail("The " + std::string(field) + " field is too long", 51);
}

util::Result<bool> namedByRule(store::Database& db, const util::Context& ctx, std::string_view column,
                               const std::string& id) {
  std::int64_t n = 0;
  auto st = db.withConnection(ctx, [&](store::Connection& conn) -> util::Status {
    auto where = store::idListNames(column, id);
    auto counted = store::count(conn, store::tables::rule, where.sql, where.params);
    if (!counted) return util::fail(counted.error());
    // The count leaves the lambda through n, since the lambda can return only a status. A failed
    // count therefore surfaces as an error, never as false.
    n = *counted;
    return util::ok();
  });
  if (!st) return util::fail(st.error());
  return n > 0;
}

util::Status rowExists(store::Database& db, const util::Context& ctx, std::string_view table,
                       const store::SqlValue& id, const std::string& missing) {
  // Placeholders bind values, not identifiers, so the table name is joined into the text while the
  // id is bound.
  auto rows = db.query(ctx, "SELECT 1 FROM \"" + std::string(table) + "\" WHERE \"id\" = ? LIMIT 1", {id});
  if (!rows) return util::fail(rows.error());
  if (rows->empty()) return util::fail(missing);
  return util::ok();
}

util::Result<std::vector<std::string>> groupIdsOf(const std::vector<std::string>& sent, std::size_t limit) {
  std::vector<std::string> ids;
  for (const auto& element : sent) {
    std::size_t start = 0;
    // With "a,,b" start goes 0, 2, 3, 5 and the loop ends past size 4, having kept a and b.
    while (start <= element.size()) {
      auto comma = std::min(element.find(',', start), element.size());
      std::string id = element.substr(start, comma - start);
      start = comma + 1;
      if (id.empty() || std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
      // Tested after the duplicate check, so with limit 2 "a,b,a" passes and "a,b,c" fails.
      if (ids.size() == limit) return util::fail("The groupIDs field is too long", 51);
      ids.push_back(std::move(id));
    }
  }
  return ids;
}

util::Result<NoData> done(const util::Status& st) {
  if (!st) return util::fail(st.error());
  return NoData{};
}

}  // namespace veyra::web::handlers
