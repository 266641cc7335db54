/*
 * Copies rows through a small four-column table and checks them coming back, being cleared and
 * being left alone. Each step runs in a transaction of its own, so a later step sees what an
 * earlier one committed and nothing of one that failed. The steps of the first test build on each
 * other: insert, read, a clear that is rolled back, a clear that commits.
 */
#include "store/table_copy.hpp"

#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace veyra::store {
namespace {

using testing::TempDatabase;

class TableCopy : public TempDatabase {
 protected:
  bool withSchema() const override { return false; }
  void SetUp() override {
    TempDatabase::SetUp();
    ASSERT_TRUE(db_->execScript(ctx(), R"(CREATE TABLE "t" ("a" INTEGER, "b" TEXT, "c" BLOB, "d" REAL))"));
  }
  // Runs `body` in one transaction; its status is the transaction's.
  template <class F>
  util::Status tx(F&& body) {
    return db_->transaction(ctx(), [&](Connection& c) -> util::Status { return body(c); });
  }
};

TEST_F(TableCopy, RowsReadBackAsWrittenEveryValueKindIncluded) {
  // The blob is given its length of 2 because a plain literal would end at its leading zero byte.
  // The second row holds null in all four columns, so null has to survive next to each declared
  // type.
  const std::vector<SqlRow> written = {{std::int64_t{1}, std::string("x"), Blob{std::string("\0\1", 2)}, 2.5},
                                       {std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{}}};
  auto st = tx([&](Connection& c) -> util::Status {
    auto columns = tableColumns(c, "t");
    if (!columns) return util::fail(columns.error());
    EXPECT_EQ(*columns, (std::vector<std::string>{"a", "b", "c", "d"}));
    for (const auto& row : written) {
      if (auto added = insertTableRow(c, "t", *columns, row); !added) return added;
    }
    return util::ok();
  });
  ASSERT_TRUE(st) << st.error().message();

  std::vector<SqlRow> read;
  ASSERT_TRUE(tx([&](Connection& c) -> util::Status {
    auto rows = tableRows(c, "t");
    if (!rows) return util::fail(rows.error());
    read = std::move(*rows);
    return util::ok();
  }));
  EXPECT_EQ(read, written);

  // Cleared inside a transaction that then fails: nothing is lost.
  EXPECT_FALSE(tx([&](Connection& c) -> util::Status {
    if (auto cleared = clearTable(c, "t"); !cleared) return cleared;
    return util::fail("stop");
  }));
  // Two rows still present show that the failed transaction undid its clear. This one returns the
  // status of its own clear, so the deletion commits and the next read finds nothing.
  ASSERT_TRUE(tx([&](Connection& c) -> util::Status {
    auto rows = tableRows(c, "t");
    if (!rows) return util::fail(rows.error());
    EXPECT_EQ(rows->size(), 2u);
    return clearTable(c, "t");
  }));
  ASSERT_TRUE(tx([&](Connection& c) -> util::Status {
    auto rows = tableRows(c, "t");
    if (!rows) return util::fail(rows.error());
    EXPECT_TRUE(rows->empty());
    return util::ok();
  }));
}

TEST_F(TableCopy, ANameIsAnIdentifierNeverSqlText) {
  // Put between quotes unescaped, this name would close the identifier after t and start a second
  // statement. Escaped, the whole text is one table name that does not exist, hence the error
  // expected below.
  auto st = tx([&](Connection& c) -> util::Status { return clearTable(c, R"(t"; DROP TABLE "t)"); });
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("no such table"), std::string::npos) << st.error().message();
  ASSERT_TRUE(tx([&](Connection& c) -> util::Status {
    auto rows = tableRows(c, "t");
    if (!rows) return util::fail(rows.error());
    return util::ok();
  })) << "the table is still there";
}

}  // namespace
}  // namespace veyra::store
