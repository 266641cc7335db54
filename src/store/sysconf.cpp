/*
 * Moves sealed bytes in and out of the sysconf table and keeps the list of records that are saved
 * or loaded together. The bytes are opaque here; sealing and opening happen in the header's
 * templates. The registry stores plain pointers, so a record must outlive its entry or be removed
 * first.
 */
#include "store/sysconf.hpp"

#include "store/database.hpp"

namespace veyra::store {

// The conflict clause relies on "key" being unique in sysconf: a second save overwrites the value
// in place.
constexpr std::string_view kUpsertSealed = R"(INSERT INTO "sysconf" ("key", "value") VALUES (?, ?) )"
                                           R"(ON CONFLICT("key") DO UPDATE SET "value" = excluded."value")";

util::Status saveSealed(Database& db, std::string_view key, const std::string& sealed) {
  auto done = db.execute(util::Context::background(), kUpsertSealed, {std::string(key), Blob{sealed}});
  if (!done) return util::fail(done.error());
  return util::ok();
}

util::Status saveSealed(Connection& conn, std::string_view key, const std::string& sealed) {
  auto done = conn.execute(kUpsertSealed, {std::string(key), Blob{sealed}});
  if (!done) return util::fail(done.error());
  return util::ok();
}

util::Result<std::string> loadSealed(Database& db, std::string_view key) {
  auto rows = db.query(util::Context::background(), R"(SELECT "value" FROM "sysconf" WHERE "key" = ?)",
                       {std::string(key)});
  if (!rows) return util::fail(rows.error());
  if (rows->empty() || rows->front().empty()) return std::string();
  return sqlText(rows->front().front());
}

void RecordRegistry::add(StoredRecord& record) {
  std::lock_guard lock(mu_);
  for (auto*& existing : records_) {
    if (existing->key() == record.key()) {
      // Replacing in place keeps the position, and with it the save and load order.
      existing = &record;
      return;
    }
  }
  records_.push_back(&record);
}

void RecordRegistry::remove(std::string_view key) {
  std::lock_guard lock(mu_);
  std::erase_if(records_, [&](StoredRecord* r) { return r->key() == key; });
}

std::vector<StoredRecord*> RecordRegistry::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

util::Status RecordRegistry::saveAll(Database& db) const {
  // records() returns a copy, so the registry lock is not held during database work. Records
  // handled before an error stay saved.
  for (auto* record : records()) {
    auto st = record->save(db);
    if (!st) return st;
  }
  return util::ok();
}

util::Status RecordRegistry::loadAll(Database& db) const {
  for (auto* record : records()) {
    auto st = record->load(db);
    if (!st) return st;
  }
  return util::ok();
}

}  // namespace veyra::store
