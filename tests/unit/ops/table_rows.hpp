// Reading a table's rows back in insertion order, for the executor tests.
#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "store/dao.hpp"

namespace veyra::ops::testing {

// Runs one select and returns its rows ordered by rowid. A failed read only records a test failure
// and gives back an empty vector, so a caller that indexes the result without checking its size
// relies on the read having worked.
template <class Row>
std::vector<Row> tableRows(store::Database& db, const store::Table<Row>& table, std::string_view where = {},
                           std::vector<store::SqlValue> params = {}) {
  std::vector<Row> out;
  auto st = db.withConnection(util::Context::background(), [&](store::Connection& conn) -> util::Status {
    auto r = store::select(conn, table, where, params, "ORDER BY rowid");
    if (!r) return util::fail(r.error());
    out = std::move(*r);
    return util::ok();
  });
  EXPECT_TRUE(st) << st.error().message();
  return out;
}

}  // namespace veyra::ops::testing
