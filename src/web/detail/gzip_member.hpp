// One gzip member from a whole buffer with zlib, for the replies made per
// request and for the files packed at build time (which include this
// header without linking the web library).
#pragma once

#include <zlib.h>

#include <climits>
#include <optional>
#include <string>
#include <string_view>

namespace veyra::web::detail {

// `bytes` compressed at zlib `level` as a gzip member; nullopt when zlib
// cannot start or the input does not fit its counters.
inline std::optional<std::string> gzipMember(std::string_view bytes, int level) {
  if (bytes.size() > UINT_MAX) return std::nullopt;
  z_stream z{};
  // 15 window bits plus 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // The bound holds the whole stream, so one call finishes it.
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace veyra::web::detail
