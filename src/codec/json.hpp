// JSON form of records: an object keyed by the JSON names in declaration
// order (fields without a JSON name are left out). Byte strings are Base64,
// text-form values strings, absent optionals null.
//
// Every JSON text the daemon reads goes through parseJson, which checks the
// limits below in one streaming pass before any tree is built.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "codec/detail/json_impl.hpp"
#include "codec/detail/json_writer.hpp"
#include "codec/fields.hpp"
#include "codec/ordered_json.hpp"
#include "util/error.hpp"

namespace veyra::codec {

using Json = nlohmann::ordered_json;

// The largest JSON text read at all: the RPC frame cap, since the largest
// document the daemon reads is an operation argument that arrived in one
// frame (HTTP bodies are capped far lower by the web servers).
inline constexpr std::size_t kMaxJsonBytes = std::size_t{64} << 20;
// Records nest a few levels deep. 64 keeps every recursive walk over a tree
// (copies, dumps, record decoding) far from the end of the stack, and
// matches the MessagePack decoder's limit.
inline constexpr std::size_t kMaxJsonDepth = 64;
// The widest record has a few dozen fields. An ordered object finds a key by
// linear search, so building one costs the square of its keys: 256 keys
// cost 33,000 comparisons, 90,000 keys four billion.
inline constexpr std::size_t kMaxJsonObjectKeys = 256;
// Values (scalars and containers, keys not counted) in one document: bounds
// the tree's memory at some tens of MB. A replicated argument of a few
// thousand records of a few dozen fields each stays far below.
inline constexpr std::size_t kMaxJsonValues = std::size_t{1} << 20;

struct JsonLimits {
  std::size_t maxBytes = kMaxJsonBytes;
  std::size_t maxDepth = kMaxJsonDepth;        // nested objects and arrays; a flat object is depth 1
  std::size_t maxObjectKeys = kMaxJsonObjectKeys;  // members of one object
  std::size_t maxValues = kMaxJsonValues;
};

// Parses one JSON document (nothing but white space may follow it). The
// text is first streamed through a counting pass that stops at the first
// limit crossed, so a refused document never becomes a tree, and the cost
// is linear in the text's length. Fails with one of:
//   "json: document too large"       more than maxBytes
//   "json: nesting too deep"         more than maxDepth
//   "json: too many keys"            an object with more than maxObjectKeys
//   "json: too many values"          more than maxValues
//   "json: text is not valid UTF-8"  a string (or key) with invalid bytes
//   "json: invalid document"         any other syntax error
// Pure and thread-safe; never throws.
util::Result<Json> parseJson(std::string_view text, const JsonLimits& limits = {});

template <Record T>
Json toJson(const T& record) {
  return detail::jsonFromRecord(record);
}

// Texts must be UTF-8, or the writer throws. Every decoder of outside
// input (parseJson, the MessagePack decoder, HTTP binding) refuses other
// bytes, so records filled from them always qualify.
template <Record T>
std::string toJsonText(const T& record) {
  return toJson(record).dump();
}

// Appends the JSON text of `value` (a record, a list of records, any value
// with a JSON form) to `out`: the bytes toJson(value).dump() gives with
// invalid UTF-8 replaced by U+FFFD, as the reply envelope writes it, but
// written directly with no tree in between. For replies of thousands of
// records, where building and dumping the tree costs ten times more.
// Never throws but for running out of memory.
template <class T>
void appendJson(std::string& out, const T& value) {
  detail::appendJsonValue(out, value);
}

// Sets the fields whose JSON names appear in `object` (exact name first,
// then a case-insensitive match); others keep their values.
template <Record T>
util::Status fromJson(const Json& object, T& record) {
  return detail::jsonIntoValue(object, record, "");
}

template <Record T>
util::Status fromJsonText(std::string_view text, T& record) {
  auto parsed = parseJson(text);
  if (!parsed) return util::fail(parsed.error());
  return fromJson(*parsed, record);
}

}  // namespace veyra::codec
