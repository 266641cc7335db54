// The values bound to and read from SQL statements, apart from the
// database itself: a header that only names a key or a row needs no more.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace veyra::store {

// A byte string bound as a BLOB (sealed values), as opposed to TEXT.
struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;
using SqlRow = std::vector<SqlValue>;

// Text of a TEXT or BLOB value, decimal text of a number, "" for NULL.
std::string sqlText(const SqlValue& v);
// The same, taking a TEXT or BLOB value's bytes instead of copying them.
std::string sqlText(SqlValue&& v);

}  // namespace veyra::store
