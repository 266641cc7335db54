// Reply compression: gzip for callers whose Accept-Encoding allows it.
// Only replies are ever compressed; request bodies are taken as sent and
// never inflated, so a small request cannot unfold into a large one.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "web/http.hpp"

namespace veyra::web {

// Replies smaller than this go out as they are: they fit in one or two
// packets either way, and each compression costs a fresh deflate state of
// about 256 KiB.
inline constexpr std::size_t kMinGzipBytes = 1024;

// Whether an Accept-Encoding value admits gzip: "gzip" (or "x-gzip", or
// "*") listed with a q-value above zero, and gzip not refused by its own
// "gzip;q=0" ahead of a "*". Header names and tokens are case-insensitive.
bool acceptsGzip(std::string_view acceptEncoding);

// Whether replies of this Content-Type are worth compressing: text, JSON,
// JavaScript, XML and SVG. Images, fonts and archives are compressed
// already.
bool compressibleType(std::string_view contentType);

// `bytes` as a gzip member at zlib's fastest level (replies are made per
// request; the fastest level keeps most of the gain for a fraction of the
// time). Fails only when zlib cannot allocate its state.
util::Result<std::string> gzipFast(std::string_view bytes);

// Compresses a finished reply in place when the request admits gzip, the
// body is at least kMinGzipBytes of a compressible type and carries no
// Content-Encoding yet: sets "Content-Encoding: gzip". Every reply that
// could have been compressed gets "Vary: Accept-Encoding", so caches keep
// the two forms apart. A failure of zlib leaves the reply as it was.
void compressReply(const Request& request, Reply& reply);

// Bodies at least this large are remembered with their gzip form: a kept
// listing goes out unchanged on every console page load, and deflating
// 600 KB costs milliseconds each time.
inline constexpr std::size_t kGzipMemoMinBytes = 64u << 10;
// Bodies remembered at most, the least recently used going first; with
// listings capped at 8 MiB that bounds the memo at a few tens of MiB.
inline constexpr std::size_t kGzipMemoEntries = 4;

// The gzip forms of recently sent large bodies, found by comparing the
// whole body (never a hash alone): a hit is certain to be the same bytes.
class GzipMemo {
 public:
  std::optional<std::string> find(std::string_view plain);
  void keep(std::string_view plain, const std::string& packed);

 private:
  struct Entry {
    std::string plain, packed;
  };
  std::mutex mu_;
  std::list<Entry> entries_;  // most recently used first
};

// compressReply, taking the gzip form of a large body from `memo` when it
// was sent before and remembering it otherwise.
void compressReply(const Request& request, Reply& reply, GzipMemo& memo);

// Adds "Accept-Encoding" to the reply's Vary header unless already named.
void addVaryAcceptEncoding(Reply& reply);

}  // namespace veyra::web
