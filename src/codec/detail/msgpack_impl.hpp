// Templates behind codec/msgpack.hpp.
#pragma once

#include <limits>
#include <string>
#include <type_traits>

#include "codec/detail/msg_value.hpp"
#include "codec/fields.hpp"
#include "util/utf8.hpp"

namespace veyra::codec::detail {

// Encodes records as MessagePack maps through MsgWriter and fills them back from a parsed MsgValue
// tree, picking the form of each member at compile time. encodeRecord and encodeValue call each
// other for nested records, as do decodeRecord and decodeValue. Decoding returns the first error,
// and record fields stored before it keep their new values. Several encodings pair up across the
// two directions, such as nil for an empty list, so a change on one side needs its match on the
// other.
template <Record T>
void encodeRecord(MsgWriter& w, const T& record);

template <class M>
void encodeValue(MsgWriter& w, const M& v, unsigned flags) {
  if constexpr (std::is_same_v<M, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
    // The fixed form spends 9 bytes on any value, where the shortest form would write a small
    // number such as 5 in one.
    if (flags & kFixed64) w.fixInt64(v); else w.integer(v);
  } else if constexpr (std::is_integral_v<M>) {
    if (flags & kFixed64) w.fixUint64(v); else w.uinteger(v);
  } else if constexpr (std::is_floating_point_v<M>) {
    w.float64(v);
  } else if constexpr (std::is_same_v<M, std::string>) {
    w.str(v);
  } else if constexpr (std::is_same_v<M, Bytes>) {
    w.bin(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  } else if constexpr (TextForm<M>) {
    w.bin(v.toText());
  } else if constexpr (IsOptional<M>::value) {
    // Flags pass through optionals and list elements, so kFixed64 on a list field applies to every
    // integer in it. Nested records ignore them and use the flags of their own fields.
    if (v) encodeValue(w, *v, flags); else w.nil();
  } else if constexpr (IsVector<M>::value) {
    // An empty list is written as nil and not as a zero-length array; decodeValue turns nil back
    // into an empty list.
    if (v.empty()) {
      w.nil();
    } else {
      w.arrayHeader(static_cast<std::uint32_t>(v.size()));
      for (const auto& item : v) encodeValue(w, item, flags);
    }
  } else if constexpr (Record<M>) {
    encodeRecord(w, v);
  } else {
    static_assert(sizeof(M) == 0, "type has no MessagePack form");
  }
}

template <Record T>
void encodeRecord(MsgWriter& w, const T& record) {
  constexpr bool omit = omitEmptyOf<T>();
  std::uint32_t count = 0;
  // The map header carries its entry count ahead of the entries, so fields are counted first. This
  // test must agree with the skip in the second pass, or the header would promise the wrong number
  // of pairs. With kOmitEmpty and one of three fields empty, the header says 2.
  forEachField<T>([&](const auto& f) {
    if (!omit || !isEmptyValue(record.*(f.member))) ++count;
  });
  w.mapHeader(count);
  forEachField<T>([&](const auto& f) {
    const auto& v = record.*(f.member);
    if (omit && isEmptyValue(v)) return;
    w.str(f.name);
    encodeValue(w, v, f.flags);
  });
}

inline constexpr const char* kInvalidUtf8 = "msgpack: text is not valid UTF-8";

inline util::Error typeError(const MsgValue& v, const char* target) {
  return util::Error(std::string("msgpack: invalid ") + kindName(v.kind) + " decoding " + target);
}

template <class M>
util::Status decodeValue(const MsgValue& v, M& out);

template <Record T>
util::Status decodeRecord(const MsgValue& v, T& record) {
  // Nil leaves the whole record as it was, unlike scalar members, which nil resets to zero.
  if (v.kind == MsgValue::Kind::Nil) return {};
  if (v.kind != MsgValue::Kind::Map) return util::fail(typeError(v, "map"));
  // Walks the received entries and not the field list, so a repeated key is decoded again and the
  // last one wins. Keys that match no field are ignored, but a key that is neither text nor binary
  // fails the record.
  for (const auto& [key, value] : v.entries) {
    if (key.kind != MsgValue::Kind::Str && key.kind != MsgValue::Kind::Bin) {
      return util::fail(typeError(key, "map key"));
    }
    util::Status st;
    forEachField<T>([&](const auto& f) {
      // Names are compared exactly, with no case-insensitive fallback as in the JSON reader.
      if (st && f.name == key.s) st = decodeValue(value, record.*(f.member));
    });
    if (!st) return st;
  }
  return {};
}

template <class M>
util::Status decodeValue(const MsgValue& v, M& out) {
  using K = MsgValue::Kind;
  if constexpr (std::is_same_v<M, bool>) {
    if (v.kind == K::Nil) { out = false; return {}; }
    if (v.kind != K::Bool) return util::fail(typeError(v, "bool"));
    out = v.b;
  } else if constexpr (std::is_integral_v<M>) {
    if (v.kind == K::Nil) { out = 0; return {}; }
    if (v.kind == K::Uint) {
      // Comparing as 64-bit unsigned keeps the limit exact for every width: 300 for a std::uint8_t
      // member exceeds 255 and is refused, not truncated to 44.
      if (v.u > static_cast<std::uint64_t>(std::numeric_limits<M>::max())) {
        return util::fail("msgpack: integer " + std::to_string(v.u) + " overflows field");
      }
      out = static_cast<M>(v.u);
    } else if (v.kind == K::Int) {
      if constexpr (std::is_unsigned_v<M>) {
        return util::fail("msgpack: negative integer " + std::to_string(v.i) + " for unsigned field");
      } else {
        // Only the lower bound is tested, so this branch counts on Int values being negative and
        // positive ones arriving as Uint. For a std::int8_t member, -200 lies below -128 and
        // fails.
        if (v.i < static_cast<std::int64_t>(std::numeric_limits<M>::min())) {
          return util::fail("msgpack: integer " + std::to_string(v.i) + " overflows field");
        }
        out = static_cast<M>(v.i);
      }
    } else {
      return util::fail(typeError(v, "integer"));
    }
  } else if constexpr (std::is_floating_point_v<M>) {
    // Integers are accepted too, since a sender may pack a whole number that way; a double holds
    // them exactly up to 2^53.
    if (v.kind == K::Float) out = static_cast<M>(v.f);
    else if (v.kind == K::Uint) out = static_cast<M>(v.u);
    else if (v.kind == K::Int) out = static_cast<M>(v.i);
    else if (v.kind == K::Nil) out = 0;
    else return util::fail(typeError(v, "float"));
  } else if constexpr (std::is_same_v<M, std::string>) {
    if (v.kind == K::Nil) { out.clear(); return {}; }
    // Text and binary are interchangeable on input, for strings, byte strings and text forms
    // alike.
    if (v.kind != K::Str && v.kind != K::Bin) return util::fail(typeError(v, "string"));
    // A text field's bytes end up in JSON (replies, the configuration log)
    // and in log lines: refused here rather than failing there.
    if (!util::isValidUtf8(v.s)) return util::fail(kInvalidUtf8);
    out = v.s;
  } else if constexpr (std::is_same_v<M, Bytes>) {
    if (v.kind == K::Nil) { out.clear(); return {}; }
    if (v.kind != K::Str && v.kind != K::Bin) return util::fail(typeError(v, "bytes"));
    out.assign(v.s.begin(), v.s.end());
  } else if constexpr (TextForm<M>) {
    if (v.kind == K::Nil) { out = M{}; return {}; }
    if (v.kind != K::Str && v.kind != K::Bin) return util::fail(typeError(v, "text value"));
    auto parsed = M::fromText(v.s);
    // Checked before the next message is built, because that message quotes the received bytes and
    // must itself be valid text.
    if (!parsed && !util::isValidUtf8(v.s)) return util::fail(kInvalidUtf8);
    if (!parsed) return util::fail("msgpack: invalid text value \"" + v.s + "\"");
    out = std::move(*parsed);
  } else if constexpr (IsOptional<M>::value) {
    if (v.kind == K::Nil) { out.reset(); return {}; }
    typename M::value_type inner{};
    // Decoding over a copy of the current value keeps the fields of an optional record that the
    // incoming map doesn't mention, and an error leaves `out` unchanged.
    if (out) inner = *out;
    auto st = decodeValue(v, inner);
    if (!st) return st;
    out = std::move(inner);
  } else if constexpr (IsVector<M>::value) {
    if (v.kind == K::Nil) { out.clear(); return {}; }
    if (v.kind != K::Array) return util::fail(typeError(v, "array"));
    // Decoded into a separate list, so a bad element leaves the old contents in place. A nil
    // element becomes zero or empty, or a default record.
    M items(v.items.size());
    for (std::size_t k = 0; k < v.items.size(); ++k) {
      auto st = decodeValue(v.items[k], items[k]);
      if (!st) return st;
    }
    out = std::move(items);
  } else if constexpr (Record<M>) {
    return decodeRecord(v, out);
  } else {
    static_assert(sizeof(M) == 0, "type has no MessagePack form");
  }
  return {};
}

}  // namespace veyra::codec::detail
