// Templates behind codec/json.hpp.
#pragma once

#include <limits>
#include <string>
#include <type_traits>

#include "codec/base64.hpp"
#include "codec/fields.hpp"
#include "codec/ordered_json.hpp"
#include "util/error.hpp"

namespace veyra::codec::detail {

using OJson = nlohmann::ordered_json;

// Turns records into ordered JSON trees and back, choosing the form of each member at compile time
// from its type. For output, jsonFromRecord walks the field list and hands members to
// jsonFromValue, which calls it again for nested records. Reading mirrors this with jsonIntoRecord
// and jsonIntoValue, and the first failed status stops the walk. Fields stored before a failure
// keep their new values, so a caller that needs all or nothing must decode into a scratch record.
template <Record T>
OJson jsonFromRecord(const T& record);

template <class M>
OJson jsonFromValue(const M& v) {
  if constexpr (std::is_same_v<M, bool> || std::is_arithmetic_v<M> || std::is_same_v<M, std::string>) {
    return OJson(v);
  } else if constexpr (std::is_same_v<M, Bytes>) {
    // Bytes is itself a vector, so this branch must stay ahead of IsVector, or byte strings would
    // come out as arrays of numbers.
    return OJson(base64Encode(std::string_view(reinterpret_cast<const char*>(v.data()), v.size())));
  } else if constexpr (TextForm<M>) {
    return OJson(v.toText());
  } else if constexpr (IsOptional<M>::value) {
    return v ? jsonFromValue(*v) : OJson(nullptr);
  } else if constexpr (IsVector<M>::value) {
    // Starting from an explicit array makes an empty list print as [] and not as null.
    OJson arr = OJson::array();
    for (const auto& item : v) arr.push_back(jsonFromValue(item));
    return arr;
  } else if constexpr (Record<M>) {
    return jsonFromRecord(v);
  } else {
    // The condition depends on M, so it fires only when this branch is instantiated for an
    // unsupported type.
    static_assert(sizeof(M) == 0, "type has no JSON form");
  }
}

template <Record T>
OJson jsonFromRecord(const T& record) {
  OJson obj = OJson::object();
  forEachField<T>([&](const auto& f) {
    if (f.json.empty()) return;
    const auto& v = record.*(f.member);
    // Without the flag an empty member is still written, for example as "", 0, [] or null.
    if ((f.flags & kJsonOmitEmpty) && isEmptyValue(v)) return;
    // The ordered object appends new keys at its end, which is what keeps the output in
    // declaration order.
    obj[std::string(f.json)] = jsonFromValue(v);
  });
  return obj;
}

// Names the JSON type found and the one wanted, as in "json: cannot unmarshal string into integer
// field weight". An empty `where`, as at the top level, drops the field part.
template <class J>
util::Error jsonTypeError(const J& j, const char* target, std::string_view where) {
  return util::Error("json: cannot unmarshal " + std::string(j.type_name()) + " into " + target +
                     (where.empty() ? std::string() : " field " + std::string(where)));
}

// Folds ASCII letters only; other bytes, including those of multi-byte UTF-8 characters, must
// match exactly.
inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

template <class J, class M>
util::Status jsonIntoValue(const J& j, M& out, std::string_view where);

template <class J, Record T>
util::Status jsonIntoRecord(const J& j, T& record, std::string_view where) {
  if (j.is_null()) return {};
  if (!j.is_object()) return util::fail(jsonTypeError(j, "object", where));
  util::Status st;
  forEachField<T>([&](const auto& f) {
    // forEachField has no early exit, so after a failure the remaining calls return here and the
    // first error survives.
    if (!st || f.json.empty()) return;
    auto it = j.find(std::string(f.json));
    if (it == j.end()) {
      // Runs only when the exact key is absent, so "publicKey" beats "PublicKey" if both are
      // present. Among several inexact matches the first in document order wins.
      for (auto k = j.begin(); k != j.end(); ++k) {
        if (equalsIgnoreCase(k.key(), f.json)) {
          it = k;
          break;
        }
      }
    }
    // A key that is not found leaves the member as it was. Passing this field's own JSON name
    // makes an error in a nested record name the innermost field.
    if (it != j.end()) st = jsonIntoValue(*it, record.*(f.member), f.json);
  });
  return st;
}

template <class J, class M>
util::Status jsonIntoValue(const J& j, M& out, std::string_view where) {
  // bool counts as an integral type, so it has to be handled before the integer branch.
  if constexpr (std::is_same_v<M, bool>) {
    if (j.is_null()) return {};
    if (!j.is_boolean()) return util::fail(jsonTypeError(j, "bool", where));
    out = j.template get<bool>();
  } else if constexpr (std::is_integral_v<M>) {
    if (j.is_null()) return {};
    // The parser stores non-negative literals as unsigned and negative ones as signed, hence two
    // range checks. For a std::uint8_t member, 300 exceeds 255 and is refused. Literals such as
    // 3.0 are floating-point and fail as a type error.
    if (j.is_number_unsigned()) {
      auto u = j.template get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<M>::max())) {
        return util::fail(jsonTypeError(j, "integer (overflow)", where));
      }
      out = static_cast<M>(u);
    } else if (j.is_number_integer()) {
      auto i = j.template get<std::int64_t>();
      if constexpr (std::is_unsigned_v<M>) {
        return util::fail(jsonTypeError(j, "unsigned integer", where));
      } else {
        if (i < static_cast<std::int64_t>(std::numeric_limits<M>::min()) ||
            i > static_cast<std::int64_t>(std::numeric_limits<M>::max())) {
          return util::fail(jsonTypeError(j, "integer (overflow)", where));
        }
        out = static_cast<M>(i);
      }
    } else {
      return util::fail(jsonTypeError(j, "integer", where));
    }
  } else if constexpr (std::is_floating_point_v<M>) {
    if (j.is_null()) return {};
    if (!j.is_number()) return util::fail(jsonTypeError(j, "number", where));
    out = j.template get<M>();
  } else if constexpr (std::is_same_v<M, std::string>) {
    if (j.is_null()) return {};
    if (!j.is_string()) return util::fail(jsonTypeError(j, "string", where));
    out = j.template get<std::string>();
  } else if constexpr (std::is_same_v<M, Bytes>) {
    // For byte strings, optionals and lists null means empty, whereas scalars, text and records
    // keep their current value.
    if (j.is_null()) { out.clear(); return {}; }
    if (!j.is_string()) return util::fail(jsonTypeError(j, "bytes", where));
    auto raw = base64Decode(j.template get<std::string>());
    if (!raw) return util::fail("json: illegal base64 data" + (where.empty() ? std::string() : " in field " + std::string(where)));
    out.assign(raw->begin(), raw->end());
  } else if constexpr (TextForm<M>) {
    if (j.is_null()) return {};
    if (!j.is_string()) return util::fail(jsonTypeError(j, "text value", where));
    auto parsed = M::fromText(j.template get<std::string>());
    if (!parsed) return util::fail("json: invalid value \"" + j.template get<std::string>() + "\"" +
                                   (where.empty() ? std::string() : " for field " + std::string(where)));
    out = std::move(*parsed);
  } else if constexpr (IsOptional<M>::value) {
    if (j.is_null()) { out.reset(); return {}; }
    typename M::value_type inner{};
    // Starting from the current value lets a partial object merge: an optional record {a:1, b:2}
    // given {"b":3} becomes {a:1, b:3}. Working on a copy also leaves `out` untouched on failure.
    if (out) inner = *out;
    auto st = jsonIntoValue(j, inner, where);
    if (!st) return st;
    out = std::move(inner);
  } else if constexpr (IsVector<M>::value) {
    if (j.is_null()) { out.clear(); return {}; }
    if (!j.is_array()) return util::fail(jsonTypeError(j, "array", where));
    // Elements start value-initialised, so [1,null,3] read into integers gives 1, 0, 3. The old
    // list is replaced only once every element has decoded.
    M items(j.size());
    std::size_t k = 0;
    for (const auto& item : j) {
      auto st = jsonIntoValue(item, items[k++], where);
      if (!st) return st;
    }
    out = std::move(items);
  } else if constexpr (Record<M>) {
    return jsonIntoRecord(j, out, where);
  } else {
    static_assert(sizeof(M) == 0, "type has no JSON form");
  }
  return {};
}

}  // namespace veyra::codec::detail
