// Whole tables as raw stored values, for copying one server's replicated
// state over another's. Every call runs on the caller's connection, inside
// the transaction it holds, so a copy is read at one moment and written
// all or nothing. Table and column names are quoted as identifiers; values
// are bound.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/database.hpp"
#include "util/error.hpp"

namespace veyra::store {

// The column names of `table` in schema order (none for an unknown table).
util::Result<std::vector<std::string>> tableColumns(Connection& conn, std::string_view table);

// Every row of `table`, every column in schema order, in rowid order.
util::Result<std::vector<SqlRow>> tableRows(Connection& conn, std::string_view table);

// Deletes every row of `table`.
util::Status clearTable(Connection& conn, std::string_view table);

// Adds one row: `values` in the order of `columns`.
util::Status insertTableRow(Connection& conn, std::string_view table, const std::vector<std::string>& columns,
                            const std::vector<SqlValue>& values);

}  // namespace veyra::store
