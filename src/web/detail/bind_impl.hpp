// Templates behind web/bind.hpp.
#pragma once

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>

#include "codec/detail/json_impl.hpp"
#include "codec/fields.hpp"
#include "codec/ordered_json.hpp"
#include "util/error.hpp"

namespace veyra::web::detail {

using Params = nlohmann::ordered_json;

// Carried by bindRecord's errors for a missing required field and for a value the decoder refuses.
inline constexpr int kBindFailed = 51;

// "ids[]" -> "ids", "tunnel_ip" -> "tunnelip".
std::string lettersAndDigits(std::string_view name);

// The parameter for a field: exact JSON name first, then the reduced name.
const Params* findParam(const Params& params, std::string_view json, std::string_view name);

util::Error invalidValue(const Params& value, std::string_view field);

// Converts form texts (and JSON scalars sent as another type) to what M's
// JSON decoder accepts; false when the text cannot be M.
template <class M>
bool coerce(Params& j) {
  // Texts compare without regard to case, so "ON" gives true, while a word in neither list, such
  // as "maybe", is refused. From bindRecord the empty text can arrive here only as a list item,
  // because an empty field counts as missing there.
  if constexpr (std::is_same_v<M, bool>) {
    if (j.is_number()) {
      j = j.template get<double>() != 0;
    } else if (j.is_string()) {
      auto s = j.template get<std::string>();
      for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (s == "1" || s == "true" || s == "on" || s == "yes") {
        j = true;
      } else if (s.empty() || s == "0" || s == "false" || s == "off" || s == "no") {
        j = false;
      } else {
        return false;
      }
    }
  } else if constexpr (std::is_integral_v<M>) {
    if (j.is_boolean()) j = j.template get<bool>() ? 1 : 0;
    if (j.is_string()) {
      auto s = j.template get<std::string>();
      if (s.empty()) {
        j = nullptr;
        return true;
      }
      M v{};
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      // Both tests are needed: "12a" parses as 12 but leaves end on the "a", and a number too
      // large for M is reported through ec alone.
      if (ec != std::errc() || end != s.data() + s.size()) return false;
      j = v;
    }
  } else if constexpr (std::is_floating_point_v<M>) {
    if (j.is_string()) {
      auto s = j.template get<std::string>();
      if (s.empty()) {
        j = nullptr;
        return true;
      }
      char* end = nullptr;
      double v = std::strtod(s.c_str(), &end);
      if (end != s.c_str() + s.size()) return false;
      j = v;
    }
  } else if constexpr (std::is_same_v<M, std::string>) {
    if (j.is_number() || j.is_boolean()) j = j.dump();
  } else if constexpr (codec::IsOptional<M>::value) {
    return coerce<typename M::value_type>(j);
  } else if constexpr (codec::IsVector<M>::value && !std::is_same_v<M, codec::Bytes>) {
    if (j.is_null()) return true;
    // A single value becomes a one-item list: "a,b" turns into ["a,b"], still unsplit.
    if (!j.is_array()) j = Params::array({j});
    for (auto& item : j) {
      if (!coerce<typename M::value_type>(item)) return false;
    }
  }
  return true;
}

// 0 and false count as present, so a required number or switch may carry them.
inline bool missing(const Params* p) {
  return p == nullptr || p->is_null() || (p->is_string() && p->get_ref<const std::string&>().empty());
}

// Fields are decoded straight into record, so after a failure it may hold some of the new values.
// A missing optional field leaves its member at the value it had before.
template <codec::Record T>
util::Status bindRecord(const Params& params, T& record) {
  util::Status st;
  codec::forEachField<T>([&](const auto& f) {
    // The callback cannot stop forEachField, so the remaining fields are skipped here and the
    // first error is the one returned.
    if (!st) return;
    std::string_view shown = f.json.empty() ? f.name : f.json;
    const Params* found = findParam(params, f.json, f.name);
    if (missing(found)) {
      if (f.flags & codec::kRequired) {
        st = util::fail("The " + std::string(shown) + " field is required", kBindFailed);
      }
      return;
    }
    using M = std::remove_cvref_t<decltype(record.*(f.member))>;
    // coerce rewrites its argument in place; the copy leaves params intact and lets the error
    // below be built from the value as sent.
    Params value = *found;
    if (!coerce<M>(value)) {
      st = util::fail(invalidValue(*found, shown));
      return;
    }
    auto decoded = codec::detail::jsonIntoValue(value, record.*(f.member), shown);
    if (!decoded) st = util::fail(util::Error(decoded.error().message(), kBindFailed));
  });
  return st;
}

}  // namespace veyra::web::detail
