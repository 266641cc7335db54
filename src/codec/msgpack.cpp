/*
 * Turns MessagePack bytes into a MsgValue tree and appends MessagePack items to a writer's buffer.
 * Reading starts in parseMsgpack, which has the library unpack the input and then copies the
 * result through convert. Writing goes through pack, and successive MsgWriter calls build one byte
 * string, so the caller must follow each header with the items it announced.
 */
#include <msgpack.hpp>

#include "codec/detail/msg_value.hpp"
#include "codec/fields.hpp"

namespace veyra::codec {

// An underscore goes before a capital that follows a lowercase letter or digit, or that follows a
// capital and precedes a lowercase letter. So "HTTPServer2Go" gives "http_server2_go" and
// "ClusterIP" gives "cluster_ip".
std::string snakeCase(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool upper = c >= 'A' && c <= 'Z';
    if (upper && i > 0) {
      bool prevLower = name[i - 1] >= 'a' && name[i - 1] <= 'z';
      bool prevDigit = name[i - 1] >= '0' && name[i - 1] <= '9';
      bool nextLower = i + 1 < name.size() && name[i + 1] >= 'a' && name[i + 1] <= 'z';
      bool prevUpper = name[i - 1] >= 'A' && name[i - 1] <= 'Z';
      if (prevLower || prevDigit || (prevUpper && nextLower)) out += '_';
    }
    out += upper ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

namespace detail {
namespace {

// The sink msgpack::packer writes to; it borrows the string, which must outlive it.
struct StringStream {
  std::string* buf;
  void write(const char* data, std::size_t n) { buf->append(data, n); }
};

// Nesting deeper than this is refused before it can exhaust the stack.
constexpr std::size_t kMaxDepth = 64;

util::Result<MsgValue> convert(const msgpack::object& o, std::size_t depth) {
  // The root has depth 0, so a value at depth 64 still passes and one at 65 fails the whole parse.
  if (depth > kMaxDepth) return util::fail("msgpack: exceeded max depth");
  MsgValue v;
  switch (o.type) {
    case msgpack::type::NIL: v.kind = MsgValue::Kind::Nil; break;
    case msgpack::type::BOOLEAN: v.kind = MsgValue::Kind::Bool; v.b = o.via.boolean; break;
    case msgpack::type::POSITIVE_INTEGER: v.kind = MsgValue::Kind::Uint; v.u = o.via.u64; break;
    // The library reports non-negative numbers as POSITIVE_INTEGER even when encoded as signed, so
    // Kind::Int holds only negative values here.
    case msgpack::type::NEGATIVE_INTEGER: v.kind = MsgValue::Kind::Int; v.i = o.via.i64; break;
    // The library has already widened a 32-bit float into f64, so both widths read the same
    // member.
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64: v.kind = MsgValue::Kind::Float; v.f = o.via.f64; break;
    case msgpack::type::STR: v.kind = MsgValue::Kind::Str; v.s.assign(o.via.str.ptr, o.via.str.size); break;
    case msgpack::type::BIN: v.kind = MsgValue::Kind::Bin; v.s.assign(o.via.bin.ptr, o.via.bin.size); break;
    case msgpack::type::ARRAY:
      v.kind = MsgValue::Kind::Array;
      v.items.reserve(o.via.array.size);
      for (std::uint32_t k = 0; k < o.via.array.size; ++k) {
        auto item = convert(o.via.array.ptr[k], depth + 1);
        if (!item) return item;
        v.items.push_back(std::move(*item));
      }
      break;
    case msgpack::type::MAP:
      v.kind = MsgValue::Kind::Map;
      v.entries.reserve(o.via.map.size);
      // Entries keep their wire order, duplicates are not merged, and a key may be any kind that
      // converts.
      for (std::uint32_t k = 0; k < o.via.map.size; ++k) {
        auto key = convert(o.via.map.ptr[k].key, depth + 1);
        if (!key) return key;
        auto val = convert(o.via.map.ptr[k].val, depth + 1);
        if (!val) return val;
        v.entries.emplace_back(std::move(*key), std::move(*val));
      }
      break;
    case msgpack::type::EXT:
      return util::fail("msgpack: unsupported ext type");
  }
  return v;
}

// The packer keeps no state between items, so a new one for each call simply continues the bytes
// already in buf.
template <class F>
void pack(std::string& buf, F&& f) {
  StringStream stream{&buf};
  msgpack::packer<StringStream> p(stream);
  f(p);
}

}  // namespace

MsgValue::MsgValue() = default;

void MsgWriter::nil() { pack(buf_, [](auto& p) { p.pack_nil(); }); }
void MsgWriter::boolean(bool v) { pack(buf_, [&](auto& p) { v ? p.pack_true() : p.pack_false(); }); }
void MsgWriter::integer(std::int64_t v) { pack(buf_, [&](auto& p) { p.pack_int64(v); }); }
void MsgWriter::uinteger(std::uint64_t v) { pack(buf_, [&](auto& p) { p.pack_uint64(v); }); }
// The fixed forms take nine bytes whatever the value, where integer(5) takes one.
void MsgWriter::fixInt64(std::int64_t v) { pack(buf_, [&](auto& p) { p.pack_fix_int64(v); }); }
void MsgWriter::fixUint64(std::uint64_t v) { pack(buf_, [&](auto& p) { p.pack_fix_uint64(v); }); }
void MsgWriter::float64(double v) { pack(buf_, [&](auto& p) { p.pack_double(v); }); }
void MsgWriter::str(std::string_view v) {
  pack(buf_, [&](auto& p) {
    p.pack_str(static_cast<std::uint32_t>(v.size()));
    p.pack_str_body(v.data(), static_cast<std::uint32_t>(v.size()));
  });
}
void MsgWriter::bin(std::string_view v) {
  pack(buf_, [&](auto& p) {
    p.pack_bin(static_cast<std::uint32_t>(v.size()));
    p.pack_bin_body(v.data(), static_cast<std::uint32_t>(v.size()));
  });
}
void MsgWriter::arrayHeader(std::uint32_t n) { pack(buf_, [&](auto& p) { p.pack_array(n); }); }
// The count is of pairs: mapHeader(2) must be followed by four values, key before value.
void MsgWriter::mapHeader(std::uint32_t n) { pack(buf_, [&](auto& p) { p.pack_map(n); }); }

const char* kindName(MsgValue::Kind k) {
  switch (k) {
    case MsgValue::Kind::Nil: return "nil";
    case MsgValue::Kind::Bool: return "bool";
    case MsgValue::Kind::Int:
    case MsgValue::Kind::Uint: return "integer";
    case MsgValue::Kind::Float: return "float";
    case MsgValue::Kind::Str: return "string";
    case MsgValue::Kind::Bin: return "binary";
    case MsgValue::Kind::Array: return "array";
    case MsgValue::Kind::Map: return "map";
  }
  return "unknown";
}

util::Result<MsgValue> parseMsgpack(std::string_view bytes) {
  if (bytes.empty()) return util::fail("EOF");
  // Every element takes at least one byte, so no count may exceed the input
  // length; this keeps a forged length from reserving gigabytes.
  auto n = bytes.size();
  msgpack::unpack_limit limit(n, n, n, n, n, kMaxDepth);
  try {
    // The handle owns the memory the unpacked object points into, so it must live until convert
    // has copied everything.
    msgpack::object_handle oh = msgpack::unpack(bytes.data(), bytes.size(), nullptr, nullptr, limit);
    return convert(oh.get(), 0);
  } catch (const msgpack::insufficient_bytes&) {
    return util::fail("unexpected EOF");
  } catch (const std::exception& e) {
    return util::fail(std::string("msgpack: ") + e.what());
  }
}

}  // namespace detail
}  // namespace veyra::codec
