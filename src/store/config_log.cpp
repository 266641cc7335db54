/*
 * Reads and writes the config_log rows through fixed SQL with bound values. Both list queries hand
 * their result straight to one converter, which takes cells by position, so a changed SELECT list
 * must keep the order id, method, arg, digest. A failed query or statement returns the database's
 * error unchanged, and one row with a bad id fails the whole list.
 */
#include "store/config_log.hpp"

#include "store/dao.hpp"

namespace veyra::store {
namespace {

// The id column is the table's integer key; a file damaged past that is
// reported, never thrown.
util::Result<std::int64_t> entryId(const SqlValue& v) {
  if (const auto* id = std::get_if<std::int64_t>(&v)) return *id;
  return util::fail("config_log: id is not an integer");
}

// Rows of (id, method, arg[, digest]).
util::Result<std::vector<ConfigLogEntry>> entriesOf(util::Result<std::vector<SqlRow>> rows) {
  if (!rows) return util::fail(rows.error());
  std::vector<ConfigLogEntry> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    auto id = entryId(r.at(0));
    if (!id) return util::fail(id.error());
    ConfigLogEntry entry;
    entry.Id = *id;
    entry.Method = sqlText(std::move(r.at(1)));
    entry.Arg = sqlText(std::move(r.at(2)));
    // Rows from configLogAfter have three cells, so their Digest stays "" even when the table
    // holds one.
    if (r.size() > 3) entry.Digest = sqlText(std::move(r[3]));
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

// The caller chooses the id, and the digest is stored as given, not computed here.
util::Status appendConfigLog(Database& db, const util::Context& ctx, const ConfigLogEntry& entry) {
  auto done = db.execute(ctx,
                         "INSERT INTO \"config_log\" (\"id\", \"method\", \"arg\", \"create_at\", \"digest\") "
                         "VALUES (?, ?, ?, ?, ?)",
                         {SqlValue(entry.Id), SqlValue(entry.Method), SqlValue(entry.Arg),
                          SqlValue(db.now().toText()), SqlValue(entry.Digest)});
  if (!done) return util::fail(done.error());
  return util::ok();
}

util::Result<std::vector<ConfigLogEntry>> configLogAfter(Database& db, const util::Context& ctx,
                                                         std::int64_t after) {
  // Strictly greater: with ids 4, 5 and 6, an `after` of 5 returns just 6, so a reader can pass
  // the last id it holds.
  return entriesOf(db.query(ctx, "SELECT \"id\", \"method\", \"arg\" FROM \"config_log\" WHERE \"id\" > ? ORDER BY \"id\"",
                            {SqlValue(after)}));
}

util::Result<std::string> configLogDigestAt(Database& db, const util::Context& ctx, std::int64_t id) {
  auto rows = db.query(ctx, "SELECT \"digest\" FROM \"config_log\" WHERE \"id\" = ?", {SqlValue(id)});
  if (!rows) return util::fail(rows.error());
  if (rows->empty()) return std::string();
  return sqlText(rows->front()[0]);
}

util::Result<std::vector<ConfigLogEntry>> allConfigLogEntries(Connection& conn) {
  return entriesOf(conn.query("SELECT \"id\", \"method\", \"arg\", \"digest\" FROM \"config_log\" ORDER BY \"id\""));
}

util::Status setConfigLogDigest(Connection& conn, std::int64_t id, const std::string& digest) {
  // Matching no row is not an error: the number of changed rows is dropped and ok is returned.
  auto set = conn.execute("UPDATE \"config_log\" SET \"digest\" = ? WHERE \"id\" = ?", {SqlValue(digest), SqlValue(id)});
  if (!set) return util::fail(set.error());
  return util::ok();
}

}  // namespace veyra::store
