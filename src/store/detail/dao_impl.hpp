// Templates behind store/dao.hpp: converting record fields to and from
// SQL values, and building the statements.
#pragma once

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "codec/fields.hpp"
#include "store/database.hpp"
#include "util/error.hpp"

namespace veyra::store::detail {

// Converts record fields to SQL values and back, choosing the conversion at compile time from the
// field's C++ type, and finds a member's position among its record's fields. Writing through
// toSqlValue returns a plain value, while reading through fromSqlValue returns a status, because a
// stored value may be of another kind than the field; its own failures name the column through
// columnError. Both directions recurse into the held type of an optional.
template <codec::Record Row>
constexpr std::size_t fieldCount() {
  return std::tuple_size_v<decltype(codec::fieldsOf<Row>())>;
}

// "nick_name" -> "\"nick_name\"" (embedded quotes doubled).
std::string quoteIdent(std::string_view name);

// The statements, from column lists already in field order.
std::string selectSql(std::string_view table, const std::vector<std::string>& columns,
                      std::string_view whereSql, std::string_view tail);
std::string countSql(std::string_view table, std::string_view whereSql);
std::string insertSql(std::string_view table, const std::vector<std::string>& columns);
std::string updateSql(std::string_view table, const std::vector<std::string>& columns,
                      std::string_view whereSql);
std::string deleteSql(std::string_view table, std::string_view whereSql);

template <class M>
SqlValue toSqlValue(const M& v) {
  // Tested before the integral branch because bool is itself an integral type; fromSqlValue keeps
  // the same order.
  if constexpr (std::is_same_v<M, bool>) {
    return static_cast<std::int64_t>(v ? 1 : 0);
  } else if constexpr (std::is_integral_v<M>) {
    return static_cast<std::int64_t>(v);
  } else if constexpr (std::is_floating_point_v<M>) {
    return static_cast<double>(v);
  } else if constexpr (std::is_same_v<M, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<M, codec::Bytes>) {
    // Wrapped in Blob rather than passed as a string, so that it is bound as a BLOB and not as
    // TEXT.
    return Blob{std::string(v.begin(), v.end())};
  } else if constexpr (codec::TextForm<M>) {
    return std::string(v.toText());
  } else if constexpr (codec::IsOptional<M>::value) {
    if (!v) return std::monostate{};
    return toSqlValue(*v);
  } else {
    // The condition depends on M, so it fails only when this branch is instantiated for an
    // unsupported type.
    static_assert(sizeof(M) == 0, "type has no SQL form");
  }
}

inline util::Error columnError(std::string_view column, const std::string& what) {
  return util::Error("sql: column \"" + std::string(column) + "\": " + what);
}

// NULL becomes false, zero, empty text or bytes, or a default M{}; only an optional field can tell
// NULL from such a value.
template <class M>
util::Status fromSqlValue(const SqlValue& v, M& out, std::string_view column) {
  const auto* i = std::get_if<std::int64_t>(&v);
  const auto* d = std::get_if<double>(&v);
  const auto* s = std::get_if<std::string>(&v);
  const auto* b = std::get_if<Blob>(&v);
  bool null = std::holds_alternative<std::monostate>(v);
  // Text must match one of these spellings exactly: "True" or "yes" is an error, and so is any
  // Blob, while empty text reads as false.
  if constexpr (std::is_same_v<M, bool>) {
    if (null) out = false;
    else if (i) out = *i != 0;
    else if (d) out = *d != 0;
    else if (s && (*s == "1" || *s == "true" || *s == "TRUE")) out = true;
    else if (s && (*s == "0" || *s == "false" || *s == "FALSE" || s->empty())) out = false;
    else return util::fail(columnError(column, "cannot read \"" + sqlText(v) + "\" as a boolean"));
  } else if constexpr (std::is_integral_v<M>) {
    std::int64_t n = 0;
    if (null) n = 0;
    else if (i) n = *i;
    else if (d) n = static_cast<std::int64_t>(*d);
    else {
      // NULL, integer and double are ruled out by now, so a value that is not text is a Blob and b
      // is not null.
      const std::string& text = s ? *s : b->bytes;
      auto res = std::from_chars(text.data(), text.data() + text.size(), n);
      // The whole text must be consumed: "12abc" parses as 12 but stops at "a" and is refused.
      // Empty text fails too, unlike for a boolean.
      if (res.ec != std::errc() || res.ptr != text.data() + text.size()) {
        return util::fail(columnError(column, "cannot read \"" + text + "\" as an integer"));
      }
    }
    if constexpr (!std::is_same_v<M, std::int64_t>) {
      if (n < static_cast<std::int64_t>(std::numeric_limits<M>::min()) ||
          static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<M>::max())) {
        return util::fail(columnError(column, "integer " + std::to_string(n) + " out of range"));
      }
    }
    out = static_cast<M>(n);
  } else if constexpr (std::is_floating_point_v<M>) {
    if (null) out = 0;
    else if (i) out = static_cast<M>(*i);
    else if (d) out = static_cast<M>(*d);
    else return util::fail(columnError(column, "cannot read text as a number"));
  } else if constexpr (std::is_same_v<M, std::string>) {
    out = sqlText(v);  // NULL reads as ""
  } else if constexpr (std::is_same_v<M, codec::Bytes>) {
    // Numbers are accepted through their text: integer 12 yields the two bytes "1" and "2".
    std::string raw = sqlText(v);
    out.assign(raw.begin(), raw.end());
  } else if constexpr (codec::TextForm<M>) {
    if (null) {
      out = M{};
    } else if (i) {
      // An integer column is readable only for types that offer fromUnix; the check is made at
      // compile time, so other types need not declare it.
      if constexpr (requires { M::fromUnix(std::int64_t{}); }) {
        out = M::fromUnix(*i);
      } else {
        return util::fail(columnError(column, "cannot read an integer as a text value"));
      }
    } else {
      std::string text = sqlText(v);
      auto parsed = M::fromText(text);
      if (!parsed) return util::fail(columnError(column, "cannot read \"" + text + "\""));
      out = std::move(*parsed);
    }
  } else if constexpr (codec::IsOptional<M>::value) {
    if (null) {
      out.reset();
    } else {
      // Read into a local first, so a failed conversion leaves out unchanged.
      typename M::value_type inner{};
      auto st = fromSqlValue(v, inner, column);
      if (!st) return st;
      out = std::move(inner);
    }
  } else {
    static_assert(sizeof(M) == 0, "type has no SQL form");
  }
  return util::ok();
}

// The position of `member` in Row's field list, or -1.
template <codec::Record Row, class M>
int fieldIndex(M Row::*member) {
  int found = -1;
  int index = 0;
  codec::forEachField<Row>([&](const auto& f) {
    // Pointers to members of different types cannot be compared, so such fields are skipped at
    // compile time.
    if constexpr (std::is_same_v<decltype(f.member), M Row::*>) {
      if (found < 0 && f.member == member) found = index;
    }
    // Counts skipped fields too: with fields id (integer), name (string) and age (integer),
    // looking up age gives 2, not 1.
    ++index;
  });
  return found;
}

// Aborts: a member that is not in the record's field list is a programming
// error, not a condition to handle at run time.
[[noreturn]] void unknownField(const char* record);

}  // namespace veyra::store::detail
