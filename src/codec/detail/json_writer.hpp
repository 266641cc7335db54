// Templates behind codec::appendJson: the JSON text of a value written
// straight into a string, with no tree in between.
#pragma once

#include <charconv>
#include <string>
#include <string_view>
#include <type_traits>

#include "codec/base64.hpp"
#include "codec/fields.hpp"

namespace veyra::codec::detail {

// `text` as a JSON string, escaped as nlohmann's dump escapes it; bytes that
// are not UTF-8 become U+FFFD as under its replacing error handler.
void appendJsonString(std::string& out, std::string_view text);
// A floating-point number as nlohmann's dump prints it.
void appendJsonDouble(std::string& out, double value);

template <Record T>
void appendJsonRecord(std::string& out, const T& record);

template <class M>
void appendJsonValue(std::string& out, const M& v) {
  if constexpr (std::is_same_v<M, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<M>) {
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out.append(buf, end);
  } else if constexpr (std::is_floating_point_v<M>) {
    appendJsonDouble(out, static_cast<double>(v));
  } else if constexpr (std::is_same_v<M, std::string>) {
    appendJsonString(out, v);
  } else if constexpr (std::is_same_v<M, Bytes>) {
    appendJsonString(out, base64Encode(std::string_view(reinterpret_cast<const char*>(v.data()), v.size())));
  } else if constexpr (TextForm<M>) {
    appendJsonString(out, v.toText());
  } else if constexpr (IsOptional<M>::value) {
    if (v) {
      appendJsonValue(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (IsVector<M>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) out.push_back(',');
      first = false;
      appendJsonValue(out, item);
    }
    out.push_back(']');
  } else if constexpr (Record<M>) {
    appendJsonRecord(out, v);
  } else {
    static_assert(sizeof(M) == 0, "type has no JSON form");
  }
}

template <Record T>
void appendJsonRecord(std::string& out, const T& record) {
  out.push_back('{');
  bool first = true;
  forEachField<T>([&](const auto& f) {
    if (f.json.empty()) return;
    const auto& v = record.*(f.member);
    if ((f.flags & kJsonOmitEmpty) && isEmptyValue(v)) return;
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(out, f.json);
    out.push_back(':');
    appendJsonValue(out, v);
  });
  out.push_back('}');
}

}  // namespace veyra::codec::detail
