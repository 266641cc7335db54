// The SQLite database of the process: a small pool of connections in WAL
// mode with a busy timeout. One connection serves one transaction at a time,
// so concurrent transactions never mix; every value is bound as a
// parameter, never spliced into SQL text. Work checks the caller's context
// and is interrupted when it is cancelled or past its deadline.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "store/sql_value.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace veyra::store {

// The error of work stopped by its context: "context canceled" when it was
// cancelled, otherwise "context deadline exceeded".
util::Error contextError(const util::Context& ctx);

// The time stamps the data layer writes (`create_at`, `update_at`, the
// configuration log); empty: the system clock's local time.
using DataClock = std::function<util::Timestamp()>;

class Connection {
 public:
  virtual ~Connection() = default;
  // Its database's clock (PoolOptions::clock).
  util::Timestamp now() const { return clock_ ? clock_() : util::Timestamp::now(); }
  // Runs a script of several statements without parameters.
  virtual util::Status execScript(std::string_view sql) = 0;
  // Runs one statement; returns the number of rows changed.
  virtual util::Result<std::int64_t> execute(std::string_view sql, const std::vector<SqlValue>& params = {}) = 0;
  // Runs one statement and returns every result row.
  virtual util::Result<std::vector<SqlRow>> query(std::string_view sql,
                                                  const std::vector<SqlValue>& params = {}) = 0;
  virtual std::int64_t lastInsertRowId() = 0;

 protected:
  explicit Connection(DataClock clock = {}) : clock_(std::move(clock)) {}

 private:
  DataClock clock_;
};

struct PoolOptions {
  // Four connections: enough for the handful of request handlers, jobs and
  // RPC executors that hit the database at once on a 2-core host; writers
  // serialise on SQLite's lock anyway.
  std::size_t connections = 4;
  int busyTimeoutMs = 5000;
  // The clock of the time stamps written through this database; tests pin
  // it, the service leaves the system's.
  DataClock clock;
};

// Errors are SQLite's own texts ("UNIQUE constraint failed: user.name",
// "no such table: x"), with the extended result code as the error's code,
// or the context's text when the work was stopped by its context. A
// Database must outlive all work on it.
class Database {
 public:
  virtual ~Database() = default;

  // Opens an existing database file (it is not created here; a missing
  // file fails with "open database <path>: no such file or directory").
  // The first connection is opened at once and switches the file to WAL;
  // the others are opened when first needed.
  static util::Result<std::unique_ptr<Database>> open(const std::string& path, PoolOptions options = {});

  // The clock of the time stamps written through this database
  // (PoolOptions::clock).
  util::Timestamp now() const { return clock_ ? clock_() : util::Timestamp::now(); }

  // Runs `body` inside BEGIN IMMEDIATE ... COMMIT on one pooled connection;
  // rolls back when `body` fails or the context ends. Thread-safe.
  virtual util::Status transaction(const util::Context& ctx,
                                   const std::function<util::Status(Connection&)>& body) = 0;

  // Runs `body` on one pooled connection without an explicit transaction
  // (each statement commits on its own). Thread-safe. Inside `body` (and
  // inside a transaction body) use only the connection handed in: asking
  // the pool for a second one can wait for a connection this thread holds.
  virtual util::Status withConnection(const util::Context& ctx,
                                      const std::function<util::Status(Connection&)>& body) = 0;

  // One statement outside an explicit transaction.
  virtual util::Result<std::vector<SqlRow>> query(const util::Context& ctx, std::string_view sql,
                                                  const std::vector<SqlValue>& params = {}) = 0;
  virtual util::Result<std::int64_t> execute(const util::Context& ctx, std::string_view sql,
                                             const std::vector<SqlValue>& params = {}) = 0;
  virtual util::Status execScript(const util::Context& ctx, std::string_view sql) = 0;

  // A number that moves whenever the database may have changed since it was
  // last asked: a write through this pool, or a commit by any other
  // connection or process (an operator's sqlite3, a second program). Equal
  // answers mean nothing was committed in between, so data read after
  // taking the number may be kept under it: a commit racing the read moves
  // the number again.
  virtual util::Result<std::uint64_t> changeCounter(const util::Context& ctx) = 0;

 protected:
  explicit Database(DataClock clock = {}) : clock_(std::move(clock)) {}

 private:
  DataClock clock_;
};

}  // namespace veyra::store
