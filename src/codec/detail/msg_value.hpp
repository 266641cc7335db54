// Low-level MessagePack writer and parsed value tree behind the record codec.
// The third-party packer stays in msgpack.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace veyra::codec::detail {

class MsgWriter {
 public:
  void nil();
  void boolean(bool v);
  void integer(std::int64_t v);    // shortest form
  void uinteger(std::uint64_t v);  // shortest form
  void fixInt64(std::int64_t v);   // always 0xd3 + 8 bytes
  void fixUint64(std::uint64_t v); // always 0xcf + 8 bytes
  void float64(double v);
  void str(std::string_view v);
  void bin(std::string_view v);
  void arrayHeader(std::uint32_t n);
  void mapHeader(std::uint32_t n);
  std::string take() { return std::move(buf_); }

 private:
  std::string buf_;
};

struct MsgValue {
  enum class Kind { Nil, Bool, Int, Uint, Float, Str, Bin, Array, Map };
  // Defined out of line: clang cannot define it implicitly while `entries`
  // holds pairs of the class being defined.
  MsgValue();
  Kind kind = Kind::Nil;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  std::string s;  // Str and Bin
  std::vector<MsgValue> items;
  std::vector<std::pair<MsgValue, MsgValue>> entries;
};

const char* kindName(MsgValue::Kind k);

// Parses one MessagePack value from the front of `bytes`; trailing bytes are
// ignored. Empty input fails with "EOF", a truncated value with
// "unexpected EOF".
util::Result<MsgValue> parseMsgpack(std::string_view bytes);

}  // namespace veyra::codec::detail
