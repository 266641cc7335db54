#include "store/database.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "store/paths.hpp"
#include "util/path.hpp"

namespace veyra::store {

std::string sqlText(const SqlValue& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      char buf[64];
      auto res = std::to_chars(buf, buf + sizeof buf, d);
      return std::string(buf, res.ptr);
    }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Blob& b) const { return b.bytes; }
  };
  return std::visit(Visitor{}, v);
}

std::string sqlText(SqlValue&& v) {
  if (auto* text = std::get_if<std::string>(&v)) return std::move(*text);
  if (auto* blob = std::get_if<Blob>(&v)) return std::move(blob->bytes);
  return sqlText(std::as_const(v));
}

util::Error contextError(const util::Context& ctx) {
  return util::Error(ctx.cancelled() ? "context canceled" : "context deadline exceeded");
}

namespace {

using Clock = std::chrono::steady_clock;

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;

struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StmtHandle = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// The progress handler runs every this many virtual-machine instructions:
// often enough that a cancelled query stops within a millisecond or so,
// rarely enough to cost nothing measurable.
constexpr int kProgressInstructions = 1000;

// Prepared statements kept per connection, by SQL text. The daemon runs a
// fixed set of a few dozen texts; texts made per call (IN lists of varying
// length) could otherwise grow the cache without end, so it is emptied when
// it reaches this size.
constexpr std::size_t kMaxCachedStatements = 128;

// While the pool is exhausted a waiter looks at its context this often
// (cancellation has no notification of its own).
constexpr auto kPoolPollInterval = std::chrono::milliseconds(20);

bool isBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ';'; });
}

class SqliteConnection final : public Connection {
 public:
  static util::Result<std::unique_ptr<SqliteConnection>> open(const std::string& path, int busyTimeoutMs,
                                                              DataClock clock) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    DbHandle db(raw);
    if (rc != SQLITE_OK) {
      std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
      return util::fail("open database " + path + ": " + msg, rc);
    }
    auto conn = std::unique_ptr<SqliteConnection>(new SqliteConnection(std::move(db), busyTimeoutMs, std::move(clock)));
    return conn;
  }

  // The context that the work from now on runs under; nullopt for none.
  void bindContext(std::optional<util::Context> ctx) { ctx_ = std::move(ctx); }

  bool inTransaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }

  util::Status execScript(std::string_view sql) override {
    if (auto st = checkContext(); !st) return st;
    std::string_view rest = sql;
    while (!isBlank(rest)) {
      auto stmt = prepare(rest);
      if (!stmt) return util::fail(stmt.error());
      if (!*stmt) break;  // only comments were left
      noteWrite(stmt->get());
      int rc;
      while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
      }
      if (rc != SQLITE_DONE) return util::fail(lastError(rc));
    }
    return util::ok();
  }

  util::Result<std::int64_t> execute(std::string_view sql, const std::vector<SqlValue>& params) override {
    auto stmt = prepareOne(sql, params);
    if (!stmt) return util::fail(stmt.error());
    noteWrite(stmt->get());
    int rc;
    while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return util::fail(lastError(rc));
    return static_cast<std::int64_t>(sqlite3_changes64(db_.get()));
  }

  util::Result<std::vector<SqlRow>> query(std::string_view sql, const std::vector<SqlValue>& params) override {
    auto stmt = prepareOne(sql, params);
    if (!stmt) return util::fail(stmt.error());
    sqlite3_stmt* s = stmt->get();
    noteWrite(s);
    std::vector<SqlRow> rows;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      // Asked after the step: a kept statement is prepared again inside it
      // when the table changed, and "SELECT *" may then have more columns.
      int columns = sqlite3_column_count(s);
      SqlRow row;
      row.reserve(static_cast<std::size_t>(columns));
      for (int k = 0; k < columns; ++k) row.push_back(columnValue(s, k));
      rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) return util::fail(lastError(rc));
    return rows;
  }

  std::int64_t lastInsertRowId() override { return sqlite3_last_insert_rowid(db_.get()); }

  // Whether a statement that may change the database ran since the last
  // call; clears the mark.
  bool takeWriteMark() { return std::exchange(wrote_, false); }

  // Whether another connection or process committed since the last call
  // (always true on the first), from SQLite's per-connection data version.
  util::Result<bool> othersCommitted() {
    auto rows = query("PRAGMA data_version", {});
    if (!rows) return util::fail(rows.error());
    std::int64_t version = rows->empty() || rows->front().empty() ? 0 : std::get<std::int64_t>(rows->front().front());
    bool moved = !seenDataVersion_ || *seenDataVersion_ != version;
    seenDataVersion_ = version;
    return moved;
  }

 private:
  // Every statement that is not read-only counts as a write, committed or
  // not: a spurious change only costs a cached listing its reuse.
  void noteWrite(sqlite3_stmt* s) {
    if (!sqlite3_stmt_readonly(s)) wrote_ = true;
  }

  SqliteConnection(DbHandle db, int busyTimeoutMs, DataClock clock)
      : Connection(std::move(clock)), db_(std::move(db)), busyTimeout_(busyTimeoutMs) {
    sqlite3_extended_result_codes(db_.get(), 1);
    sqlite3_busy_handler(db_.get(), &SqliteConnection::onBusy, this);
    sqlite3_progress_handler(db_.get(), kProgressInstructions, &SqliteConnection::onProgress, this);
  }

  util::Status checkContext() const {
    if (ctx_ && ctx_->done()) return util::fail(contextError(*ctx_));
    return util::ok();
  }

  // The error of the last call; an interrupt or a lock wait that ended
  // because the context ended reads as the context's error.
  util::Error lastError(int rc) const {
    int primary = rc & 0xff;
    if ((primary == SQLITE_INTERRUPT || primary == SQLITE_BUSY) && ctx_ && ctx_->done()) {
      return contextError(*ctx_);
    }
    return util::Error(sqlite3_errmsg(db_.get()), sqlite3_extended_errcode(db_.get()));
  }

  // Prepares the first statement of `sql` and moves `sql` past it. A null
  // handle means nothing but blanks and comments was left.
  util::Result<StmtHandle> prepare(std::string_view& sql) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, &tail);
    StmtHandle stmt(raw);
    if (rc != SQLITE_OK) return util::fail(lastError(rc));
    sql.remove_prefix(static_cast<std::size_t>(tail - sql.data()));
    return stmt;
  }

  // A prepared statement on loan from the connection's cache. When the
  // loan ends it is reset (so it never holds a read snapshot open between
  // calls), unbound and put back.
  class Lease {
   public:
    Lease(SqliteConnection& owner, std::string sql, StmtHandle stmt)
        : owner_(&owner), sql_(std::move(sql)), stmt_(std::move(stmt)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (stmt_) owner_->giveBack(std::move(sql_), std::move(stmt_));
    }
    sqlite3_stmt* get() const { return stmt_.get(); }

   private:
    SqliteConnection* owner_;
    std::string sql_;
    StmtHandle stmt_;
  };

  void giveBack(std::string sql, StmtHandle stmt) {
    sqlite3_reset(stmt.get());
    sqlite3_clear_bindings(stmt.get());
    if (statements_.size() >= kMaxCachedStatements) statements_.clear();
    // A text used twice at once (a nested call) keeps one copy; the other
    // is finalized here.
    statements_.emplace(std::move(sql), std::move(stmt));
  }

  // Exactly one statement with every parameter bound: the cached one for
  // this text, else a freshly prepared one.
  util::Result<Lease> prepareOne(std::string_view sql, const std::vector<SqlValue>& params) {
    if (auto st = checkContext(); !st) return util::fail(st.error());
    std::string key(sql);
    StmtHandle cached;
    if (auto it = statements_.find(key); it != statements_.end()) {
      cached = std::move(it->second);
      statements_.erase(it);
    } else {
      std::string_view rest = sql;
      auto stmt = prepare(rest);
      if (!stmt) return util::fail(stmt.error());
      if (!*stmt) return util::fail("sql: empty statement");
      if (!isBlank(rest)) {
        auto next = prepare(rest);
        if (!next) return util::fail(next.error());
        if (*next) return util::fail("sql: more than one statement in a single call");
      }
      cached = std::move(*stmt);
    }
    Lease stmt(*this, std::move(key), std::move(cached));
    sqlite3_stmt* s = stmt.get();
    int expected = sqlite3_bind_parameter_count(s);
    if (expected != static_cast<int>(params.size())) {
      return util::fail("sql: expected " + std::to_string(expected) + " arguments, got " +
                        std::to_string(params.size()));
    }
    for (int k = 0; k < expected; ++k) {
      int rc = bindValue(s, k + 1, params[static_cast<std::size_t>(k)]);
      if (rc != SQLITE_OK) return util::fail(lastError(rc));
    }
    return stmt;
  }

  static int bindValue(sqlite3_stmt* s, int index, const SqlValue& v) {
    struct Visitor {
      sqlite3_stmt* s;
      int index;
      int operator()(std::monostate) const { return sqlite3_bind_null(s, index); }
      int operator()(std::int64_t i) const { return sqlite3_bind_int64(s, index, i); }
      int operator()(double d) const { return sqlite3_bind_double(s, index, d); }
      int operator()(const std::string& t) const {
        return sqlite3_bind_text64(s, index, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      }
      int operator()(const Blob& b) const {
        // A null pointer would bind NULL; an empty byte string is a
        // zero-length BLOB.
        if (b.bytes.empty()) return sqlite3_bind_zeroblob(s, index, 0);
        return sqlite3_bind_blob64(s, index, b.bytes.data(), b.bytes.size(), SQLITE_TRANSIENT);
      }
    };
    return std::visit(Visitor{s, index}, v);
  }

  static SqlValue columnValue(sqlite3_stmt* s, int k) {
    switch (sqlite3_column_type(s, k)) {
      case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(s, k));
      case SQLITE_FLOAT: return sqlite3_column_double(s, k);
      case SQLITE_TEXT: {
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, k));
        int n = sqlite3_column_bytes(s, k);
        return std::string(p ? p : "", static_cast<std::size_t>(n));
      }
      case SQLITE_BLOB: {
        auto* p = static_cast<const char*>(sqlite3_column_blob(s, k));
        int n = sqlite3_column_bytes(s, k);
        return Blob{std::string(p ? p : "", static_cast<std::size_t>(n))};
      }
      default: return std::monostate{};
    }
  }

  static int onProgress(void* self) {
    auto* c = static_cast<SqliteConnection*>(self);
    return c->ctx_ && c->ctx_->done() ? 1 : 0;
  }

  // Waits for a lock held by another connection, like SQLite's own busy
  // timeout, but gives up as soon as the context ends.
  static int onBusy(void* self, int count) {
    static constexpr int kDelaysMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    auto* c = static_cast<SqliteConnection*>(self);
    if (c->ctx_ && c->ctx_->done()) return 0;
    auto now = Clock::now();
    if (count == 0) c->busyStart_ = now;
    auto limit = c->busyStart_ + std::chrono::milliseconds(c->busyTimeout_);
    if (c->ctx_ && c->ctx_->deadline()) limit = std::min(limit, *c->ctx_->deadline());
    if (now >= limit) return 0;
    auto index = std::min<std::size_t>(static_cast<std::size_t>(count), std::size(kDelaysMs) - 1);
    auto delay = std::min<Clock::duration>(std::chrono::milliseconds(kDelaysMs[index]), limit - now);
    std::this_thread::sleep_for(delay);
    return 1;
  }

  DbHandle db_;
  // After db_: statements are finalized before their connection closes.
  std::unordered_map<std::string, StmtHandle> statements_;
  int busyTimeout_;
  std::optional<util::Context> ctx_;
  Clock::time_point busyStart_{};
  bool wrote_ = false;
  std::optional<std::int64_t> seenDataVersion_;
};

class Pool final : public Database {
 public:
  Pool(std::string path, PoolOptions options)
      : Database(options.clock), path_(std::move(path)), options_(std::move(options)) {
    if (options_.connections == 0) options_.connections = 1;
  }

  // Opens the first connection, switches the file to WAL and checks that it
  // is a database.
  util::Status start() {
    auto conn = SqliteConnection::open(path_, options_.busyTimeoutMs, options_.clock);
    if (!conn) return util::fail(conn.error());
    auto mode = (*conn)->query("PRAGMA journal_mode=WAL", {});
    if (!mode) return util::failWrap("open database " + path_ + ": ", mode.error());
    std::string got = mode->empty() || mode->front().empty() ? "" : sqlText(mode->front().front());
    if (got != "wal") return util::fail("open database " + path_ + ": cannot use WAL journal mode (got \"" + got + "\")");
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(*conn));
    open_ = 1;
    return util::ok();
  }

  util::Status transaction(const util::Context& ctx,
                           const std::function<util::Status(Connection&)>& body) override {
    auto lease = acquire(ctx);
    if (!lease) return util::fail(lease.error());
    SqliteConnection& conn = lease->get();
    conn.bindContext(ctx);
    auto begun = conn.execute("BEGIN IMMEDIATE", {});
    if (!begun) return util::fail(begun.error());
    util::Status result = body(conn);
    if (result && ctx.done()) result = util::fail(contextError(ctx));
    if (result) {
      auto committed = conn.execute("COMMIT", {});
      if (!committed) result = util::fail(committed.error());
    }
    if (!result) {
      // The rollback must run even though the context has ended.
      conn.bindContext(std::nullopt);
      if (conn.inTransaction()) (void)conn.execute("ROLLBACK", {});
    }
    return result;
  }

  util::Status withConnection(const util::Context& ctx,
                              const std::function<util::Status(Connection&)>& body) override {
    auto lease = acquire(ctx);
    if (!lease) return util::fail(lease.error());
    lease->get().bindContext(ctx);
    return body(lease->get());
  }

  util::Result<std::vector<SqlRow>> query(const util::Context& ctx, std::string_view sql,
                                          const std::vector<SqlValue>& params) override {
    auto lease = acquire(ctx);
    if (!lease) return util::fail(lease.error());
    lease->get().bindContext(ctx);
    return lease->get().query(sql, params);
  }

  util::Result<std::int64_t> execute(const util::Context& ctx, std::string_view sql,
                                     const std::vector<SqlValue>& params) override {
    auto lease = acquire(ctx);
    if (!lease) return util::fail(lease.error());
    lease->get().bindContext(ctx);
    return lease->get().execute(sql, params);
  }

  util::Status execScript(const util::Context& ctx, std::string_view sql) override {
    auto lease = acquire(ctx);
    if (!lease) return util::fail(lease.error());
    lease->get().bindContext(ctx);
    return lease->get().execScript(sql);
  }

  util::Result<std::uint64_t> changeCounter(const util::Context& ctx) override {
    auto lease = acquire(ctx);
    if (!lease) return util::fail(lease.error());
    lease->get().bindContext(ctx);
    auto moved = lease->get().othersCommitted();
    if (!moved) return util::fail(moved.error());
    // Commits by this pool's other connections move the data version too:
    // counted twice, which only costs one needless rebuild.
    if (*moved) return changes_.fetch_add(1) + 1;
    return changes_.load();
  }

 private:
  // A connection lent out of the pool; handed back when the lease ends.
  class Lease {
   public:
    Lease(Pool* pool, std::unique_ptr<SqliteConnection> conn) : pool_(pool), conn_(std::move(conn)) {}
    Lease(Lease&& o) noexcept : pool_(o.pool_), conn_(std::move(o.conn_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (conn_) pool_->release(std::move(conn_));
    }
    SqliteConnection& get() { return *conn_; }

   private:
    Pool* pool_;
    std::unique_ptr<SqliteConnection> conn_;
  };

  util::Result<Lease> acquire(const util::Context& ctx) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (ctx.done()) return util::fail(contextError(ctx));
      if (!idle_.empty()) {
        auto conn = std::move(idle_.back());
        idle_.pop_back();
        return Lease(this, std::move(conn));
      }
      if (open_ < options_.connections) {
        ++open_;
        lock.unlock();
        auto conn = SqliteConnection::open(path_, options_.busyTimeoutMs, options_.clock);
        if (!conn) {
          lock.lock();
          --open_;
          cv_.notify_one();
          return util::fail(conn.error());
        }
        return Lease(this, std::move(*conn));
      }
      auto wakeAt = Clock::now() + kPoolPollInterval;
      if (ctx.deadline()) wakeAt = std::min(wakeAt, *ctx.deadline());
      cv_.wait_until(lock, wakeAt);
    }
  }

  void release(std::unique_ptr<SqliteConnection> conn) {
    conn->bindContext(std::nullopt);
    // After the commit: a reader that took the counter before it sees it move.
    if (conn->takeWriteMark()) changes_.fetch_add(1);
    if (conn->inTransaction()) {
      // A body that escaped without finishing its transaction (an
      // exception, say): never hand a half-done transaction to the next
      // borrower.
      (void)conn->execute("ROLLBACK", {});
    }
    std::lock_guard lock(mu_);
    if (conn->inTransaction()) {
      --open_;  // closed below; a fresh one is opened when needed
    } else {
      idle_.push_back(std::move(conn));
    }
    cv_.notify_one();
  }

  std::string path_;
  PoolOptions options_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<SqliteConnection>> idle_;
  std::size_t open_ = 0;  // idle plus lent
  std::atomic<std::uint64_t> changes_{0};
};

}  // namespace

util::Result<std::unique_ptr<Database>> Database::open(const std::string& path, PoolOptions options) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    return util::fail(util::fileError("open database", path, err));
  }
  if (!S_ISREG(st.st_mode)) return util::fail("open database " + path + ": not a regular file");
  auto pool = std::make_unique<Pool>(path, options);
  auto started = pool->start();
  if (!started) return util::fail(started.error());
  return std::unique_ptr<Database>(std::move(pool));
}

}  // namespace veyra::store
