// The text form of an operation's argument, as stored in the configuration
// log and read back by the replay: a text as it is, an integer in decimal,
// a record or list as JSON text keyed by the record's JSON names, or by the
// field name where a field declares no JSON name (so such fields survive
// the round trip instead of vanishing from the log).
#pragma once

#include <charconv>
#include <string>
#include <string_view>
#include <type_traits>

#include "codec/json.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace veyra::cluster::detail {

template <class T>
codec::Json argJson(const T& value) {
  if constexpr (codec::Record<T>) {
    codec::Json obj = codec::Json::object();
    codec::forEachField<T>([&](const auto& f) {
      const auto& v = value.*(f.member);
      if ((f.flags & codec::kJsonOmitEmpty) && codec::isEmptyValue(v)) return;
      std::string key(f.json.empty() ? f.name : f.json);
      obj[key] = argJson(v);
    });
    return obj;
  } else if constexpr (codec::IsVector<T>::value && !std::is_same_v<T, codec::Bytes>) {
    codec::Json arr = codec::Json::array();
    for (const auto& item : value) arr.push_back(argJson(item));
    return arr;
  } else if constexpr (codec::IsOptional<T>::value) {
    return value ? argJson(*value) : codec::Json(nullptr);
  } else {
    return codec::detail::jsonFromValue(value);
  }
}

template <class T>
util::Status argFromJson(const codec::Json& j, T& out, std::string_view where) {
  if constexpr (codec::Record<T>) {
    if (j.is_null()) return {};
    if (!j.is_object()) return util::fail(codec::detail::jsonTypeError(j, "object", where));
    util::Status st;
    codec::forEachField<T>([&](const auto& f) {
      if (!st) return;
      std::string_view key = f.json.empty() ? f.name : f.json;
      auto it = j.find(std::string(key));
      if (it == j.end()) {
        // Either name, in any letter case.
        for (auto k = j.begin(); k != j.end(); ++k) {
          if (codec::detail::equalsIgnoreCase(k.key(), key) || codec::detail::equalsIgnoreCase(k.key(), f.name)) {
            it = k;
            break;
          }
        }
      }
      if (it != j.end()) st = argFromJson(*it, out.*(f.member), key);
    });
    return st;
  } else if constexpr (codec::IsVector<T>::value && !std::is_same_v<T, codec::Bytes>) {
    if (j.is_null()) {
      out.clear();
      return {};
    }
    if (!j.is_array()) return util::fail(codec::detail::jsonTypeError(j, "array", where));
    T items(j.size());
    for (std::size_t k = 0; k < j.size(); ++k) {
      auto st = argFromJson(j[k], items[k], where);
      if (!st) return st;
    }
    out = std::move(items);
    return {};
  } else {
    return codec::detail::jsonIntoValue(j, out, where);
  }
}

// The text form of `value`. Fails, instead of throwing from the JSON
// writer, with "argument text is not valid UTF-8" when a text in it is not
// UTF-8: such a row could not be replayed, so it must not be written. The
// decoders refuse such texts at the edge; this keeps a path they miss from
// taking the server down.
template <class T>
util::Result<std::string> argumentText(const T& value) {
  constexpr const char* kNotUtf8 = "argument text is not valid UTF-8";
  if constexpr (std::is_same_v<T, std::string>) {
    if (!util::isValidUtf8(value)) return util::fail(kNotUtf8);
    return value;
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(value);
  } else {
    try {
      return argJson(value).dump();
    } catch (const codec::Json::exception&) {
      return util::fail(kNotUtf8);  // dump() throws only on such texts
    }
  }
}

template <class T>
util::Status argumentFromText(std::string_view text, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!util::isValidUtf8(text)) return util::fail("argument text is not valid UTF-8");
    out = std::string(text);
    return {};
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc() || end != text.data() + text.size()) {
      return util::fail("strconv: parsing \"" + std::string(text) + "\": invalid syntax");
    }
    return {};
  } else {
    auto parsed = codec::parseJson(text);
    if (!parsed) return util::fail(parsed.error());
    return argFromJson(*parsed, out, "");
  }
}

}  // namespace veyra::cluster::detail
