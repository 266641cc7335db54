// Named configuration records: one object per process each, kept in memory
// and stored sealed in table `sysconf` (key, value as a BLOB of sealed
// bytes) of the database each call names.
// Each record has its own lock; a change and the sealing of the changed
// value happen under that lock, so a stored value never mixes two changes.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/fields.hpp"
#include "codec/seal.hpp"
#include "util/error.hpp"

namespace veyra::store {

// Only passed along here; the SQL interface (store/database.hpp) stays out
// of the many files that use configuration records.
class Database;
class Connection;

// Upserts the sealed bytes under `key`.
util::Status saveSealed(Database& db, std::string_view key, const std::string& sealed);
// The same on `conn`, inside the transaction it holds.
util::Status saveSealed(Connection& conn, std::string_view key, const std::string& sealed);
// The sealed bytes under `key`; "" when there is no row.
util::Result<std::string> loadSealed(Database& db, std::string_view key);

// Seals `record` and stores it under `key` ("marshal error"/"encode error"
// or the database error).
template <codec::Record T>
util::Status Save(Database& db, std::string_view key, const T& record) {
  auto sealed = codec::EncodeData(record);
  if (!sealed) return util::fail(sealed.error());
  return saveSealed(db, key, *sealed);
}

// Opens the value under `key` into `record`. A missing row or an empty value
// changes nothing; a damaged one fails with "decode error , ..." or
// "marshal error, ...".
template <codec::Record T>
util::Status Get(Database& db, std::string_view key, T& record) {
  auto sealed = loadSealed(db, key);
  if (!sealed) return util::fail(sealed.error());
  return codec::DecodeData(*sealed, record);
}

// Type-erased view used by the registry.
class StoredRecord {
 public:
  virtual ~StoredRecord() = default;
  virtual const std::string& key() const = 0;
  virtual util::Status save(Database& db) = 0;
  virtual util::Status load(Database& db) = 0;
};

// A configuration record. Thread-safe.
template <codec::Record T>
class ConfigRecord : public StoredRecord {
 public:
  ConfigRecord(std::string key, T initial) : key_(std::move(key)), value_(std::move(initial)) {}

  const std::string& key() const override { return key_; }

  // A copy of the current value.
  T snapshot() const {
    std::lock_guard lock(mu_);
    return value_;
  }

  // Changes the in-memory value only (start-up settings, flags).
  template <class F>
  void modify(F&& change) {
    std::lock_guard lock(mu_);
    change(value_);
  }

  // Changes the value and stores it, both under the record's lock. The
  // in-memory change stays even when storing fails, as callers that
  // change then save expect.
  template <class F>
  util::Status update(Database& db, F&& change) {
    std::lock_guard lock(mu_);
    change(value_);
    return Save(db, key_, value_);
  }

  util::Status save(Database& db) override {
    std::lock_guard lock(mu_);
    return Save(db, key_, value_);
  }

  // Reads the stored value over the in-memory one.
  util::Status load(Database& db) override {
    std::lock_guard lock(mu_);
    return Get(db, key_, value_);
  }

 private:
  std::string key_;
  mutable std::mutex mu_;
  T value_;
};

// The records that Init saves at database creation and loads at start: the
// process's own list (daemon::ProcessRecords), or a test's.
class RecordRegistry {
 public:
  // Adding the same key twice replaces the earlier entry.
  void add(StoredRecord& record);
  // Drops the entry under `key`, if any (tests, records that go away).
  void remove(std::string_view key);
  std::vector<StoredRecord*> records() const;
  util::Status saveAll(Database& db) const;  // first error returned
  util::Status loadAll(Database& db) const;  // first error returned

 private:
  mutable std::mutex mu_;
  std::vector<StoredRecord*> records_;
};

}  // namespace veyra::store
