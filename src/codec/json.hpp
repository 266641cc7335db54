// JSON form of records: an object keyed by the JSON names in declaration
// order (fields without a JSON name are left out). Byte strings are Base64,
// text-form values strings, absent optionals null.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "codec/detail/json_impl.hpp"
#include "codec/fields.hpp"
#include "util/error.hpp"

namespace veyra::codec {

using Json = nlohmann::ordered_json;

template <Record T>
Json toJson(const T& record) {
  return detail::jsonFromRecord(record);
}

template <Record T>
std::string toJsonText(const T& record) {
  return toJson(record).dump();
}

// Sets the fields whose JSON names appear in `object` (exact name first,
// then a case-insensitive match); others keep their values.
template <Record T>
util::Status fromJson(const Json& object, T& record) {
  return detail::jsonIntoValue(object, record, "");
}

template <Record T>
util::Status fromJsonText(std::string_view text, T& record) {
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return util::fail("json: invalid document");
  return fromJson(parsed, record);
}

}  // namespace veyra::codec
