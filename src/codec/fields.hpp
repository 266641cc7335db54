// Declarative field lists. A record is a plain struct with a static
// `fields()` returning a tuple of `field(...)` entries, in declaration order:
//
//   struct ServerInfo {
//     std::string PublicKey;
//     int64_t Weight = 0;
//     static constexpr auto fields() {
//       return std::tuple{field("PublicKey", "publicKey", &ServerInfo::PublicKey),
//                         field("Weight", "weight", &ServerInfo::Weight)};
//     }
//   };
//
// The first name is the MessagePack key (and, in snake case, the database
// column), the second the JSON key ("" for none). A record with
// `static constexpr bool kOmitEmpty = true` leaves empty fields out of its
// MessagePack map. Types we cannot edit declare their list through a
// specialisation of RecordTraits.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace veyra::codec {

enum FieldFlag : unsigned {
  kPlain = 0,
  // Integers always in the 9-byte MessagePack int 64 / uint 64 form.
  kFixed64 = 1u << 0,
  // Left out of JSON output when empty.
  kJsonOmitEmpty = 1u << 1,
  // HTTP request binding refuses the request when no value is given.
  kRequired = 1u << 2,
};

template <class Rec, class M>
struct Field {
  using Record = Rec;
  using Member = M;
  std::string_view name;
  std::string_view json;
  M Rec::*member;
  unsigned flags;
};

template <class Rec, class M>
constexpr Field<Rec, M> field(std::string_view name, std::string_view json, M Rec::*member,
                              unsigned flags = kPlain) {
  return Field<Rec, M>{name, json, member, flags};
}

// Raw byte strings: MessagePack binary, JSON Base64.
using Bytes = std::vector<std::uint8_t>;

template <class T>
struct RecordTraits;  // specialise with `static constexpr auto fields()`

template <class T>
concept Record = requires { T::fields(); } || requires { RecordTraits<T>::fields(); };

template <Record T>
constexpr auto fieldsOf() {
  if constexpr (requires { T::fields(); }) {
    return T::fields();
  } else {
    return RecordTraits<T>::fields();
  }
}

template <Record T>
constexpr bool omitEmptyOf() {
  if constexpr (requires { T::kOmitEmpty; }) {
    return T::kOmitEmpty;
  } else {
    return false;
  }
}

// Calls f(fieldDescriptor) for each field of T, in order.
template <Record T, class F>
constexpr void forEachField(F&& f) {
  std::apply([&](const auto&... fs) { (f(fs), ...); }, fieldsOf<T>());
}

// Types with a text form of their own (IP addresses, time stamps): written
// as MessagePack binary holding the text, as a JSON string.
template <class T>
concept TextForm = requires(const T& t, std::string_view s) {
  { t.toText() } -> std::convertible_to<std::string>;
  { T::fromText(s) } -> std::same_as<std::optional<T>>;
};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The zero value test behind omit-empty: empty text, list or byte string,
// 0, false, no address, absent optional. Records are never empty.
template <class T>
bool isEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (Record<T>) {
    return false;
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

// "NickName" -> "nick_name", "ClusterIP" -> "cluster_ip".
std::string snakeCase(std::string_view name);

}  // namespace veyra::codec
