/*
 * Tests the pooled SQLite layer: opening, parameter binding, error texts, transactions, deadlines
 * and cancellation, the change counter and the reuse of kept statements. Apart from the two tests
 * of open, they run on a temporary database without the usual schema and create the small tables
 * they need. The context passed to a pool call carries its deadline or cancel signal, which must
 * end a running query as well as a wait for a connection. Where it matters which connection serves
 * a call, the pool is cut down to one.
 */
#include "store/database.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "store_fixture.hpp"

namespace veyra::store {
namespace {

using namespace std::chrono_literals;
using testing::TempDatabase;
using testing::TempRoot;

// Counts to a billion: minutes of work unless something stops it.
constexpr char kLongQuery[] =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000000) "
    "SELECT count(*) FROM c";

// Builds on TempRoot and not on TempDatabase because these tests call Database::open themselves,
// on paths under root_.
class DatabaseOpenTest : public TempRoot {};

class DatabaseTest : public TempDatabase {
 protected:
  // Without the schema, tests are free to create tables such as t and counter under names of their
  // own.
  bool withSchema() const override { return false; }
};

TEST_F(DatabaseOpenTest, OpenFailsClearlyWhenTheFileIsMissing) {
  std::string path = (root_ / "missing.db").string();
  auto db = Database::open(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "open database " + path + ": no such file or directory");
  EXPECT_FALSE(std::filesystem::exists(path));  // open never creates the file
}

TEST_F(DatabaseOpenTest, OpenFailsOnAFileThatIsNotADatabase) {
  std::string path = (root_ / "junk.db").string();
  // The stream is a temporary that closes at the end of this statement, so the 4096 bytes are
  // written out before open reads the file.
  std::ofstream(path) << std::string(4096, 'x');
  EXPECT_FALSE(Database::open(path));
}

TEST_F(DatabaseTest, UsesWalJournalMode) {
  auto rows = db_->query(ctx(), "PRAGMA journal_mode");
  ASSERT_TRUE(rows);
  EXPECT_EQ(sqlText(rows->at(0).at(0)), "wal");
}

TEST_F(DatabaseTest, BindsBlobAndTextAsTheirOwnTypes) {
  // The column has no declared type, so SQLite stores each value in the class it was bound with. A
  // TEXT column would turn the numbers into text.
  ASSERT_TRUE(db_->execScript(ctx(), "CREATE TABLE t (v);"));
  // The length is given because the first byte is zero; built from the literal alone, the string
  // would be empty.
  std::string bytes("\x00\x01\xff", 3);
  ASSERT_TRUE(db_->execute(ctx(), "INSERT INTO t (v) VALUES (?), (?), (?), (?), (?), (?)",
                           {Blob{bytes}, std::string("text"), std::int64_t{7}, 1.5, std::monostate{}, Blob{}}));
  // Rows come back in the order of insertion, so the row index below matches the position of the
  // parameter: 0 is the blob, 5 the empty blob.
  auto rows = db_->query(ctx(), "SELECT typeof(v), v FROM t ORDER BY rowid");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 6u);
  EXPECT_EQ(sqlText((*rows)[0][0]), "blob");
  EXPECT_EQ((*rows)[0][1], SqlValue(Blob{bytes}));
  EXPECT_EQ(sqlText((*rows)[1][0]), "text");
  EXPECT_EQ((*rows)[1][1], SqlValue(std::string("text")));
  EXPECT_EQ((*rows)[2][1], SqlValue(std::int64_t{7}));
  EXPECT_EQ((*rows)[3][1], SqlValue(1.5));
  EXPECT_EQ(sqlText((*rows)[4][0]), "null");
  EXPECT_EQ(sqlText((*rows)[5][0]), "blob");  // an empty byte string is not NULL
}

TEST_F(DatabaseTest, ParametersAreBoundNeverSpliced) {
  ASSERT_TRUE(db_->execScript(ctx(), "CREATE TABLE t (v TEXT);"));
  // Spliced into the statement, this text would close the literal and drop the table. Bound, it is
  // plain data: the WHERE clause matches it and it reads back unchanged.
  std::string hostile = "x'); DROP TABLE t; --";
  ASSERT_TRUE(db_->execute(ctx(), "INSERT INTO t (v) VALUES (?)", {hostile}));
  auto rows = db_->query(ctx(), "SELECT v FROM t WHERE v = ?", {hostile});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(sqlText(rows->at(0).at(0)), hostile);
}

TEST_F(DatabaseTest, RefusesWrongParameterCountsAndSeveralStatements) {
  ASSERT_TRUE(db_->execScript(ctx(), "CREATE TABLE t (v TEXT);"));
  auto few = db_->execute(ctx(), "INSERT INTO t (v) VALUES (?)", {});
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().message(), "sql: expected 1 arguments, got 0");
  // The first statement is valid by itself, so the call must notice the text left over after it
  // and not silently skip the DELETE.
  auto two = db_->execute(ctx(), "INSERT INTO t (v) VALUES ('a'); DELETE FROM t", {});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "sql: more than one statement in a single call");
  // A trailing semicolon or comment is still one statement.
  EXPECT_TRUE(db_->execute(ctx(), "INSERT INTO t (v) VALUES ('a'); -- done", {}));
}

TEST_F(DatabaseTest, ReportsSqliteErrorsWithTheirText) {
  auto bad = db_->query(ctx(), "SELECT * FROM nowhere");
  ASSERT_FALSE(bad);
  // This is SQLite's own wording, with no prefix or statement text added.
  EXPECT_EQ(bad.error().message(), "no such table: nowhere");
}

TEST_F(DatabaseTest, TransactionCommitsOrRollsBackWhole) {
  ASSERT_TRUE(db_->execScript(ctx(), "CREATE TABLE t (v INTEGER);"));
  auto failed = db_->transaction(ctx(), [](Connection& c) -> util::Status {
    if (auto r = c.execute("INSERT INTO t (v) VALUES (1)"); !r) return util::fail(r.error());
    // The insert has succeeded by now; returning an error from the body is what makes the
    // transaction roll back.
    return util::fail("body failed");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "body failed");
  auto committed = db_->transaction(ctx(), [](Connection& c) -> util::Status {
    if (auto r = c.execute("INSERT INTO t (v) VALUES (2)"); !r) return util::fail(r.error());
    // The rolled back insert used no number, so this row, the first to be kept, gets row id 1.
    EXPECT_EQ(c.lastInsertRowId(), 1);
    return util::ok();
  });
  ASSERT_TRUE(committed) << committed.error().message();
  auto rows = db_->query(ctx(), "SELECT v FROM t");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->at(0).at(0), SqlValue(std::int64_t{2}));
}

// Four threads each add one N times, each time reading the counter and
// writing it back in one transaction. Any mixing of transactions loses
// increments.
TEST_F(DatabaseTest, ConcurrentTransactionsDoNotInterfere) {
  // execScript takes several statements in one call, which execute refuses.
  ASSERT_TRUE(db_->execScript(ctx(), "CREATE TABLE counter (n INTEGER NOT NULL); INSERT INTO counter VALUES (0);"));
  constexpr int kThreads = 4;
  constexpr int kIncrements = 100;
  // Shared by the four threads, hence atomic. A failed transaction would also leave the total
  // short, so failures are counted apart to tell the two causes from each other.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < kIncrements; ++k) {
        auto st = db_->transaction(util::Context::background(), [](Connection& c) -> util::Status {
          auto rows = c.query("SELECT n FROM counter");
          if (!rows) return util::fail(rows.error());
          auto n = std::get<std::int64_t>(rows->at(0).at(0));
          // Giving up the processor between the read and the write widens the window for mixing.
          // If two threads both read 5, both would write 6 and one increment would be lost.
          std::this_thread::yield();
          auto done = c.execute("UPDATE counter SET n = ?", {n + 1});
          if (!done) return util::fail(done.error());
          return util::ok();
        });
        if (!st) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto rows = db_->query(ctx(), "SELECT n FROM counter");
  ASSERT_TRUE(rows);
  // Four threads with 100 increments each must end at exactly 400.
  EXPECT_EQ(rows->at(0).at(0), SqlValue(std::int64_t{kThreads * kIncrements}));
}

TEST_F(DatabaseTest, ExpiredDeadlineInterruptsALongQuery) {
  auto start = std::chrono::steady_clock::now();
  auto rows = db_->query(util::Context::background().withTimeout(100ms), kLongQuery);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(), "context deadline exceeded");
  // The bound is far above the 100 ms deadline, which leaves room for a slow machine, yet far
  // below the time the full count would take.
  EXPECT_LT(took, 5s);
}

TEST_F(DatabaseTest, ContextAlreadyPastItsDeadlineRunsNothing) {
  ASSERT_TRUE(db_->execScript(ctx(), "CREATE TABLE t (v INTEGER);"));
  // A negative timeout puts the deadline one second in the past before the call is made.
  auto expired = util::Context::background().withTimeout(-1s);
  auto done = db_->execute(expired, "INSERT INTO t (v) VALUES (1)");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "context deadline exceeded");
  auto rows = db_->query(ctx(), "SELECT count(*) FROM t");
  EXPECT_EQ(rows->at(0).at(0), SqlValue(std::int64_t{0}));
}

TEST_F(DatabaseTest, DeadlineInsideATransactionRollsItBack) {
  ASSERT_TRUE(db_->execScript(ctx(), "CREATE TABLE t (v INTEGER);"));
  // The insert fits well within the deadline and the long query does not, so the time runs out
  // with an uncommitted row in place. The count of 0 below shows that the row was taken back.
  auto st = db_->transaction(util::Context::background().withTimeout(100ms), [](Connection& c) -> util::Status {
    if (auto r = c.execute("INSERT INTO t (v) VALUES (1)"); !r) return util::fail(r.error());
    auto rows = c.query(kLongQuery);
    if (!rows) return util::fail(rows.error());
    return util::ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  auto rows = db_->query(ctx(), "SELECT count(*) FROM t");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->at(0).at(0), SqlValue(std::int64_t{0}));
  // The connection went back to the pool in a usable state.
  EXPECT_TRUE(db_->execute(ctx(), "INSERT INTO t (v) VALUES (2)"));
}

TEST_F(DatabaseTest, CancellationFromAnotherThreadInterrupts) {
  auto context = util::Context::background();
  // The context is captured by value, yet cancelling the copy must stop the query, so copies have
  // to share their cancel state.
  std::thread canceller([context] {
    std::this_thread::sleep_for(100ms);
    context.cancel();
  });
  auto rows = db_->query(context, kLongQuery);
  // Join before the fatal check: leaving the test with a joinable thread would end the whole
  // process through std::terminate.
  canceller.join();
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(), "context canceled");
}

// Reads leave the counter where it is; a write by any path of this pool,
// or a commit through another pool on the same file (as by another
// process), moves it. A cached listing is only as good as this.
TEST_F(DatabaseTest, ChangeCounterMovesOnEveryKindOfWriteAndOnlyThen) {
  ASSERT_TRUE(db_->execScript(ctx(), "CREATE TABLE t (a INTEGER);"));
  auto other = Database::open(dbPath_);
  ASSERT_TRUE(other);
  // Reduces results of different types to a plain Status, so that the writes listed below fit one
  // function type.
  auto done = [](const auto& r) -> util::Status {
    if (!r) return util::fail(r.error());
    return util::ok();
  };
  // A lambda that returns a value cannot use ASSERT_TRUE, so a failed read marks the test as
  // failed and yields 0.
  auto counter = [&] {
    auto c = db_->changeCounter(ctx());
    EXPECT_TRUE(c);
    return c ? *c : 0;
  };
  // Each pooled connection sees the earlier commits once: settle them all.
  std::vector<std::thread> readers;
  // Asking from eight threads at once lets several pooled connections take part, where calls in
  // sequence could be served by the same one.
  for (int k = 0; k < 8; ++k) readers.emplace_back([&] { (void)counter(); });
  for (auto& r : readers) r.join();
  std::uint64_t last = counter();
  for (int k = 0; k < 4; ++k) (void)counter();
  ASSERT_TRUE(db_->query(ctx(), "SELECT * FROM t"));
  // withConnection lends a connection that could also write, so lending it for a read must not
  // count as a change.
  ASSERT_TRUE(db_->withConnection(ctx(), [&](Connection& c) { return done(c.query("SELECT count(*) FROM t")); }));
  EXPECT_EQ(counter(), last) << "reads moved the counter";

  struct Write {
    const char* name;
    std::function<util::Status()> run;
  };
  // The entries run in order on one table. The first leaves a row with 1 and the second raises it
  // to 2, so the DELETE of values above 5 matches no row, and the counter is still expected to
  // move. Likewise the script creates and drops u, which leaves the tables as they were. The
  // closures hold references to done and other, so the list must not outlive them.
  std::vector<Write> writes = {
      {"execute", [&] { return done(db_->execute(ctx(), "INSERT INTO t (a) VALUES (1)")); }},
      {"transaction",
       [&] { return db_->transaction(ctx(), [&](Connection& c) { return done(c.execute("UPDATE t SET a = a + 1")); }); }},
      {"withConnection",
       [&] { return db_->withConnection(ctx(), [&](Connection& c) { return done(c.execute("DELETE FROM t WHERE a > 5")); }); }},
      {"execScript", [&] { return db_->execScript(ctx(), "CREATE TABLE u (b); DROP TABLE u;"); }},
      {"another pool", [&] { return done((*other)->execute(ctx(), "INSERT INTO t (a) VALUES (9)")); }},
  };
  for (const auto& w : writes) {
    ASSERT_TRUE(w.run()) << w.name;
    std::uint64_t now = counter();
    EXPECT_NE(now, last) << w.name << " did not move the counter";
    // Each write is compared with the state just before it, so one that left the counter alone
    // cannot hide behind an earlier move.
    last = now;
  }
}

// With a single connection, successive calls share its kept statements, and a caller has to wait
// while it is lent out.
class SingleConnectionTest : public TempDatabase {
 protected:
  PoolOptions options() const override { return PoolOptions{.connections = 1, .busyTimeoutMs = 5000, .clock = {}}; }
  bool withSchema() const override { return false; }
};

// Statements are kept per connection and used again; each use must start
// from a fresh snapshot with its own parameters, and a changed table must
// not leave an old plan behind.
TEST_F(SingleConnectionTest, KeptStatementsSeeNewRowsParametersAndColumns) {
  ASSERT_TRUE(db_->execScript(ctx(), "CREATE TABLE t (a INTEGER);"));
  ASSERT_TRUE(db_->execute(ctx(), "INSERT INTO t (a) VALUES (1), (2), (3)"));
  // The same text is passed each time, so that later calls can reuse the statement prepared by the
  // first one.
  const char* select = "SELECT * FROM t WHERE a >= ? ORDER BY a";
  auto first = db_->query(ctx(), select, {std::int64_t{2}});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 2u);
  // A write through a second pool on the same file: the kept statement
  // must not read from the snapshot of its first use.
  auto other = Database::open(dbPath_);
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->execute(ctx(), "INSERT INTO t (a) VALUES (4)"));
  // With 4 added, a parameter of 1 must give four rows. A parameter left over from the first call
  // would give 2, 3 and 4, and an old snapshot 1, 2 and 3, so either mistake shows as three rows.
  auto second = db_->query(ctx(), select, {std::int64_t{1}});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size(), 4u);
  ASSERT_TRUE(db_->execScript(ctx(), "ALTER TABLE t ADD COLUMN b TEXT DEFAULT 'x';"));
  // Only the row with 4 matches. It was written before column b existed, so its second value must
  // be the default, and a stale plan would return just one column.
  auto widened = db_->query(ctx(), select, {std::int64_t{4}});
  ASSERT_TRUE(widened);
  ASSERT_EQ(widened->size(), 1u);
  EXPECT_EQ(widened->at(0).size(), 2u);
  EXPECT_EQ(sqlText(widened->at(0).at(1)), "x");
  // A wrong parameter count is still refused for a kept text.
  EXPECT_FALSE(db_->query(ctx(), select, {}));
  // More distinct texts than are kept: every one still answers.
  for (int k = 0; k < 300; ++k) {
    // Each text, from SELECT 0 to SELECT 299, has a different answer, so a result from the wrong
    // kept statement would be noticed.
    auto rows = db_->query(ctx(), "SELECT " + std::to_string(k));
    ASSERT_TRUE(rows);
    EXPECT_EQ(sqlText(rows->at(0).at(0)), std::to_string(k));
  }
}


TEST_F(SingleConnectionTest, CheckoutWaitsForABusyConnection) {
  ASSERT_TRUE(db_->execScript(ctx(), "CREATE TABLE t (v INTEGER);"));
  std::atomic<bool> holding{false};
  std::thread holder([&] {
    auto st = db_->transaction(util::Context::background(), [&](Connection& c) -> util::Status {
      // Set inside the body, when the connection is already lent out, so the main thread cannot
      // get to it first.
      holding = true;
      // Sleeping before the insert gives the main thread time to ask while the table is still
      // empty. A query that did not wait for the commit would count 0.
      std::this_thread::sleep_for(150ms);
      auto r = c.execute("INSERT INTO t (v) VALUES (1)");
      if (!r) return util::fail(r.error());
      return util::ok();
    });
    EXPECT_TRUE(st);
  });
  while (!holding) std::this_thread::yield();
  // The only connection is lent out: this waits, then sees the commit.
  auto rows = db_->query(ctx(), "SELECT count(*) FROM t");
  holder.join();
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->at(0).at(0), SqlValue(std::int64_t{1}));
}

TEST_F(SingleConnectionTest, WaitingForAConnectionEndsWithTheContext) {
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    (void)db_->withConnection(util::Context::background(), [&](Connection&) -> util::Status {
      // The holder keeps the connection until release is set, so the query below cannot obtain it
      // however slowly the threads are scheduled.
      holding = true;
      while (!release) std::this_thread::sleep_for(1ms);
      return util::ok();
    });
  });
  while (!holding) std::this_thread::yield();
  // SELECT 1 needs almost no time to run, so the 50 ms pass while waiting for the connection and
  // not in the query.
  auto rows = db_->query(util::Context::background().withTimeout(50ms), "SELECT 1");
  // Release must come before the join, or the holder would loop for ever, and both come before the
  // fatal check so that no thread is left joinable.
  release = true;
  holder.join();
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(), "context deadline exceeded");
}

}  // namespace
}  // namespace veyra::store
