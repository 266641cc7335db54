// MessagePack form of records: a map keyed by the field names in declaration
// order, shortest integers (9-byte forms for kFixed64 fields), binary for
// byte strings and text-form values, nil for empty lists, empty fields left
// out of records marked kOmitEmpty. Reading sets only the fields present and
// leaves the others as they were.
#pragma once

#include <string>
#include <string_view>

#include "codec/detail/msgpack_impl.hpp"
#include "codec/fields.hpp"
#include "util/error.hpp"

namespace veyra::codec {

template <Record T>
std::string toMsgpack(const T& record) {
  detail::MsgWriter w;
  detail::encodeRecord(w, record);
  return w.take();
}

// Fails with the reader's text: "EOF" for empty input, "unexpected EOF" for
// a truncated value, "msgpack: ..." for a type that does not fit a field,
// and "msgpack: text is not valid UTF-8" when a text field (str or bin)
// would receive bytes that are not UTF-8.
template <Record T>
util::Status fromMsgpack(std::string_view bytes, T& record) {
  auto value = detail::parseMsgpack(bytes);
  if (!value) return util::fail(value.error());
  return detail::decodeValue(*value, record);
}

// Any value the record codec handles (records, texts, integers, lists,
// byte strings) as a bare MessagePack value: the RPC payloads carry plain
// integers and lists as well as records.
template <class T>
std::string toMsgpackValue(const T& value) {
  detail::MsgWriter w;
  detail::encodeValue(w, value, kPlain);
  return w.take();
}

template <class T>
util::Status fromMsgpackValue(std::string_view bytes, T& value) {
  auto parsed = detail::parseMsgpack(bytes);
  if (!parsed) return util::fail(parsed.error());
  return detail::decodeValue(*parsed, value);
}

}  // namespace veyra::codec
